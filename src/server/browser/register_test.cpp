/*
 * Checks which programs get registered, what is written and how failures surface, all inside a
 * temporary folder. The fixture points HOME and the edition at that folder, so the manifests land
 * there and can be counted. Most tests call the functions directly; the last goes through a test
 * server and the registered start task.
 */
#include "server/browser/register.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "brand/brand.h"
#include "extbridge/host_token.h"
#include "extbridge/register.h"
#include "platform/platform.h"
#include "server/handler_names.h"
#include "server/test_util.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::server::browser {
namespace {

namespace fs = std::filesystem;

const char* const kManifests[] = {
    "home/.config/google-chrome/NativeMessagingHosts/com.pelmar.browser.json",
    "home/.config/chromium/NativeMessagingHosts/com.pelmar.browser.json",
    "home/.config/microsoft-edge/NativeMessagingHosts/com.pelmar.browser.json",
    "home/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.pelmar.browser.json",
};

class RegisterHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The edition supplies the extension id for the tests.
    tmp_.Write("edition/edition.json", R"({"extension_ids":["abcdefghijklmnopabcdefghijklmnop"]})");
    // An empty marker is enough, since inBuildTree only asks whether the file exists.
    tmp_.Write("build/CMakeCache.txt", "");
    env_.Set("HOME", tmp_ / "home");
    // Left set, this variable could send the manifests outside the temporary HOME.
    env_.Set("XDG_CONFIG_HOME", std::nullopt);
    env_.Set("PELMAR_EDITION", tmp_ / "edition");
    env_.Set("VELMONT_EDITION", std::nullopt);
    // Drops brand state from before the environment changed; TearDown does the same so that this
    // edition does not reach later tests.
    brand::ResetForTest();
  }
  void TearDown() override { brand::ResetForTest(); }

  // How many of the five manifests exist.
  int manifests(const fs::path& data) {
    // Each exists() adds 0 or 1: the data folder's own manifest first, then the four browser ones.
    int n = fs::exists(extbridge::HostManifestFile(data));
    for (const char* m : kManifests) n += fs::exists(tmp_.path() / m);
    return n;
  }

  // Declared before env_, so it is destroyed after it and the folder outlasts the changed
  // environment.
  testkit::TempDir tmp_{"pelmar-reghost"};
  testkit::ScopedEnv env_;
};

// The program paths under the temporary folder need not exist: only their parent folders are
// searched for the marker.
TEST_F(RegisterHost, BuildFoldersAreRecognised) {
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);
  struct Case {
    fs::path exe;
    bool inBuild;
  } cases[] = {
      {tmp_.path() / "build/src/cmd/pelmar/pelmar", true},
      {tmp_.path() / "build/pelmar", true},
      {tmp_.path() / "opt/pelmar/bin/pelmar", false},
      {"/usr/bin/pelmar", false},
      {*self, true},  // this test, in the build folder
  };
  for (const Case& c : cases) EXPECT_EQ(inBuildTree(c.exe), c.inBuild) << c.exe;
}

TEST_F(RegisterHost, AnInstalledProgramIsRegisteredWithAFreshToken) {
  const std::string exe = tmp_ / "opt/pelmar/bin/pelmar";
  const fs::path data = tmp_.path() / "data";
  registerBrowserHost(data.string(), exe);
  auto first = extbridge::ReadHostToken(data);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(extbridge::HostTokenFile(data).c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(manifests(data), 5);
  auto text = base::ReadFile(tmp_.path() / kManifests[0]);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"path\": \"" + exe + "\""), std::string::npos) << *text;

  // Every start writes a new token.
  registerBrowserHost(data.string(), exe);
  auto second = extbridge::ReadHostToken(data);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
}

TEST_F(RegisterHost, ADevelopmentBuildOrAnUnknownProgramOnlyGetsTheToken) {
  // The empty string stands for a program whose path is not known.
  for (const std::string& exe : {tmp_ / "build/src/cmd/pelmar/pelmar", std::string()}) {
    const fs::path data = tmp_.path() / "data";
    registerBrowserHost(data.string(), exe);
    EXPECT_TRUE(extbridge::ReadHostToken(data)) << exe;
    EXPECT_EQ(manifests(data), 0) << exe;
  }
}

TEST_F(RegisterHost, AFailureIsLoggedAndTheStartGoesOn) {
  // A plain file where a folder is needed makes registration fail for this one browser.
  tmp_.Write("home/.config/chromium", "not a folder");
  testkit::LogCapture log;
  registerBrowserHost(tmp_ / "data", tmp_ / "opt/pelmar");
  EXPECT_NE(log.text().find("登记浏览器插件的 native host 失败："), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("chromium"), std::string::npos) << log.text();
}

// The task as the core starts it: on this computer it writes the token (this
// test program lies in the build folder, so no manifest), on a server
// deployment nothing.
TEST_F(RegisterHost, TheStartTaskRunsOnASingleComputerOnly) {
  testing::TestServer ts{[](Registry& r) { registerBrowserHostTask(r); }};
  ASSERT_TRUE(ts.s.CorePtr());
  // The start task runs apart from this thread, so the token is polled for.
  EXPECT_TRUE(testkit::Eventually([&] { return extbridge::ReadHostToken(ts.dir).ok(); }));
  EXPECT_EQ(manifests(ts.dir), 0);

  const Task* task = ts.reg.FindTask(kRegisterBrowserHost);
  ASSERT_NE(task, nullptr);
  // Removes what the first run wrote; otherwise its leftovers would hide whether the server run
  // wrote anything.
  fs::remove_all(ts.dir / "browser-extension");
  // Changed after start, which works because the task looks at the configuration on each call;
  // called directly, it has finished before the check below.
  ts.cfg->Server = true;
  (*task)(ts.s, base::Context::Background());
  EXPECT_FALSE(fs::exists(ts.dir / "browser-extension"));
}

}  // namespace
}  // namespace pelmar::server::browser
