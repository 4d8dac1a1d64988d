/*
 * Checks, with real files in a temporary home folder, what the manifest says, where its copies
 * land and what is reported when a folder can't be made. The fixture points the environment at
 * that folder and at an edition with two extension ids; the tests then call Register or
 * BrowserHostFolders and compare the result. Failures are provoked by placing a plain file where a
 * directory is needed.
 */
#include "extbridge/register.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "brand/brand.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace pelmar::extbridge {
namespace {

namespace fs = std::filesystem;

const std::string kIDA = "abcdefghijklmnopabcdefghijklmnop";
const std::string kIDB = "ponmlkjihgfedcbaponmlkjihgfedcba";

const char* const kBrowsers[] = {"google-chrome", "chromium", "microsoft-edge", "BraveSoftware/Brave-Browser"};

// A home folder, no XDG configuration folder, and an edition naming two
// extension ids, for the scope.
class RegisterTest : public ::testing::Test {
 protected:
  // The edition reset comes last, after the file and variables are in place, so the next lookup
  // doesn't return an edition loaded earlier.
  void SetUp() override {
    tmp_.Write("edition/edition.json", R"({"extension_ids":[")" + kIDA + R"(",")" + kIDB + R"("]})");
    env_.Set("HOME", tmp_ / "home");
    env_.Set("XDG_CONFIG_HOME", std::nullopt);
    env_.Set("PELMAR_EDITION", tmp_ / "edition");
    env_.Set("VELMONT_EDITION", std::nullopt);
    brand::ResetForTest();
  }
  void TearDown() override { brand::ResetForTest(); }

  // An unreadable file gives its error text in angle brackets, so a comparison with the manifest
  // fails and shows the reason.
  std::string read(const fs::path& p) {
    auto t = base::ReadFile(p);
    return t ? *t : "<" + t.error().Message() + ">";
  }
  // Gives 0 when stat fails, which equals none of the expected modes; the mask drops the file-type
  // bits.
  unsigned mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  // Spelled out by hand instead of calling HostManifest, so a change in key order, indentation or
  // the final newline shows up.
  std::string manifest(const std::string& exe) {
    return "{\n"
           "  \"allowed_origins\": [\n"
           "    \"chrome-extension://" +
           kIDA +
           "/\",\n"
           "    \"chrome-extension://" +
           kIDB +
           "/\"\n"
           "  ],\n"
           "  \"description\": \"Pelmar\",\n"
           "  \"name\": \"com.pelmar.browser\",\n"
           "  \"path\": \"" +
           exe +
           "\",\n"
           "  \"type\": \"stdio\"\n"
           "}\n";
  }

  // Declared before env_, so it is destroyed after it and the folder outlives the object that set
  // the variables naming it.
  testkit::TempDir tmp_;
  testkit::ScopedEnv env_;
};

TEST_F(RegisterTest, ManifestInTheDataFolderAndEveryBrowserFolder) {
  const std::string exe = "/opt/pelmar/bin/pelmar";
  fs::path data = tmp_ / "data";
  ASSERT_TRUE(Register(exe, data)) << "register";
  const std::string want = manifest(exe);
  EXPECT_EQ(read(HostManifestFile(data)), want);
  EXPECT_EQ(HostManifestFile(data), data / "browser-extension" / "com.pelmar.browser.json");
  EXPECT_EQ(mode(data / "browser-extension"), 0755u);
  EXPECT_EQ(mode(HostManifestFile(data)), 0644u);
  for (const char* b : kBrowsers) {
    fs::path f = fs::path(tmp_ / "home") / ".config" / b / "NativeMessagingHosts" / "com.pelmar.browser.json";
    EXPECT_EQ(read(f), want) << b;
    EXPECT_EQ(mode(f), 0644u) << b;
    EXPECT_EQ(mode(f.parent_path()), 0755u) << b;
  }
  // A second start rewrites the same text.
  ASSERT_TRUE(Register(exe, data));
  EXPECT_EQ(read(HostManifestFile(data)), want);
}

TEST_F(RegisterTest, BrowserFoldersFollowTheXDGConfigurationFolder) {
  struct Case {
    std::optional<std::string> xdg;
    std::string root;
  } cases[] = {
      {tmp_ / "xdg", tmp_ / "xdg"},
      {"", tmp_ / "home/.config"},
      {"relative/config", tmp_ / "home/.config"},  // not an absolute path: ignored
  };
  for (const Case& c : cases) {
    env_.Set("XDG_CONFIG_HOME", c.xdg);
    std::vector<fs::path> want;
    for (const char* b : kBrowsers) want.push_back(fs::path(c.root) / b / "NativeMessagingHosts");
    EXPECT_EQ(BrowserHostFolders(), want) << c.xdg.value_or("unset");
  }
  env_.Set("XDG_CONFIG_HOME", tmp_ / "xdg");
  ASSERT_TRUE(Register("/usr/bin/pelmar", tmp_ / "data"));
  EXPECT_EQ(read(tmp_ / "xdg/chromium/NativeMessagingHosts/com.pelmar.browser.json"), manifest("/usr/bin/pelmar"));
  // The XDG folder replaces ~/.config; it isn't written in addition.
  EXPECT_FALSE(fs::exists(tmp_ / "home/.config"));
}

TEST_F(RegisterTest, EveryBrowserFolderIsTriedAndTheFirstFailureGiven) {
  // Files where the chromium and Edge folders should be.
  tmp_.Write("home/.config/chromium", "x");
  // A directory can't be made below a plain file, so indexes 1 and 2 of the list fail while 0 and
  // 3 can succeed.
  tmp_.Write("home/.config/microsoft-edge", "x");
  auto st = Register("/usr/bin/pelmar", tmp_ / "data");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("chromium"), std::string::npos) << st.error().Message();
  EXPECT_EQ(st.error().Message().find("microsoft-edge"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(fs::exists(HostManifestFile(tmp_ / "data")));
  EXPECT_TRUE(fs::exists(tmp_ / "home/.config/google-chrome/NativeMessagingHosts/com.pelmar.browser.json"));
  // Brave comes after both failing folders, so its file proves that the loop went on.
  EXPECT_TRUE(
      fs::exists(tmp_ / "home/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.pelmar.browser.json"));
}

TEST_F(RegisterTest, DataFolderFailureWritesNoBrowserFolder) {
  // The data folder is written first, so its failure must end Register before a browser folder is
  // created.
  tmp_.Write("data/browser-extension", "x");
  EXPECT_FALSE(Register("/usr/bin/pelmar", tmp_ / "data"));
  EXPECT_FALSE(fs::exists(tmp_ / "home/.config"));
}

TEST_F(RegisterTest, WithoutExtensionIDsNoOriginIsAllowed) {
  env_.Set("PELMAR_EDITION", std::nullopt);
  // SetUp has already reset once; a second reset makes the cleared variable count.
  brand::ResetForTest();
  ASSERT_TRUE(Register("/usr/bin/pelmar", tmp_ / "data"));
  EXPECT_NE(read(HostManifestFile(tmp_ / "data")).find("\"allowed_origins\": [],\n"), std::string::npos)
      << read(HostManifestFile(tmp_ / "data"));
}

}  // namespace
}  // namespace pelmar::extbridge
