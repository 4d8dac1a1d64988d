// Template and plugin versions through the running service: a repository
// whose tag holds a gigabyte of zeros (about a megabyte of repository) is
// refused when it is added as a template source, installed as a plugin, or
// named by the plugin list of a project that is opened, while the service's
// memory stays within 100 MiB of its level before.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/service_fixture.h"
#include "base/json.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/git.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}
// Starts the peak (VmHWM) afresh at the present level.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class VersionsService : public ServiceTest {
 protected:
  VersionsService() : ServiceTest("versions-service") {}
  void SetUp() override {
    PELMAR_NEED_PART(testkit::GitMissing());
    // git reads none of the machine's configuration (the home folder is the
    // service's own).
    env.Set("GIT_CONFIG_NOSYSTEM", "1");
    env.Set("GIT_CONFIG_GLOBAL", std::nullopt);
    env.Set("XDG_CONFIG_HOME", std::nullopt);
    env.Set("PELMAR_FETCH_ALLOW_PRIVATE", std::nullopt);
    Start();
  }
  // The peak of the process's memory since the level before, in MiB.
  long peakOverMiB() const { return (statusKiB("VmHWM:") - before) / 1024; }
  void markBefore() {
    resetPeak();
    before = statusKiB("VmRSS:");
  }
  // Opens project `id` whose pelmar.json names `plugins`, and waits until
  // its background install has tried each of ids.
  void openWithPlugins(testkit::LogCapture& log, const std::string& id, const bj::object& plugins,
                       const std::vector<std::string>& ids) {
    dir.Write("backends/" + id + "/.velmont/project.json",
              R"({"project_id":")" + id + R"(","name":"P","template":"","created_at":"2026-01-01T00:00:00Z"})");
    dir.Write("backends/" + id + "/pelmar.json", base::json::Write(bj::object{{"plugins", plugins}}));
    ASSERT_EQ(call("GET", "local/functions", "", id).status, 200);  // opens it
    for (const std::string& plugin : ids)
      ASSERT_TRUE(testkit::Eventually(
          [&] { return log.text().find("装模板要的插件 " + plugin + " 失败") != std::string::npos; },
          std::chrono::duration_cast<std::chrono::milliseconds>(kServiceWait)))
          << plugin << "\n"
          << log.text();
  }

  long before = 0;
};

TEST_F(VersionsService, HugeVersionsRefused) {
  testkit::RepoBuilder huge;
  huge.ImportTag("v1.0.0", 1ull << 30, 0);
  const std::string tooLarge = " at v1.0.0 holds more than 200 MiB, so it wasn't used";
  markBefore();
  Reply added = call("POST", "settings/templates", base::json::Write(bj::object{{"source", huge.Bare()}}));
  EXPECT_EQ(added.status, 400) << added.text;
  EXPECT_NE(added.text.find("The template repository " + huge.Bare() + tooLarge), std::string::npos) << added.text;
  EXPECT_LT(peakOverMiB(), 100) << "adding the template source";

  markBefore();
  Reply installed = call("POST", "plugins/install", base::json::Write(bj::object{{"source", huge.Bare()}}));
  EXPECT_EQ(installed.status, 502) << installed.text;
  EXPECT_NE(installed.text.find("The plugin repository " + huge.Bare() + tooLarge), std::string::npos)
      << installed.text;
  EXPECT_LT(peakOverMiB(), 100) << "installing the plugin";
  EXPECT_FALSE(fs::exists(dir.path() / "backends/demo/plugins"));

  // A project whose list names it: the background install on opening.
  testkit::LogCapture log;
  markBefore();
  openWithPlugins(log, "other", bj::object{{"bare", huge.Bare()}}, {"bare"});
  EXPECT_NE(log.text().find(huge.Bare() + tooLarge), std::string::npos) << log.text();
  EXPECT_LT(peakOverMiB(), 100) << "opening the project";
  EXPECT_FALSE(fs::exists(dir.path() / "backends/other/plugins"));
}

// Sources that a project's plugin list names take https or ssh: plain http
// and git:// towards this computer are never fetched on opening it or
// listing its plugins. A source the user enters may use plain http, through
// the outbound-address policy.
TEST_F(VersionsService, NamedSourcesTakeHttpsOrSsh) {
  testkit::TestServer peer([](const testkit::TestRequest&, testkit::TestConn&) {});  // closes unanswered
  const std::string port = std::to_string(peer.port());
  testkit::LogCapture log;
  openWithPlugins(log, "other",
                  bj::object{{"one", "http://127.0.0.1:" + port + "/one.git"},
                             {"two", "http://localhost:" + port + "/two.git"},
                             {"three", "git://127.0.0.1:" + port + "/three.git"}},
                  {"one", "two", "three"});
  EXPECT_NE(log.text().find("isn't https or ssh: a source that a project, template or plugin names must use one of "
                            "them"),
            std::string::npos)
      << log.text();
  Reply listed = call("GET", "plugins", "", "other");
  ASSERT_EQ(listed.status, 200) << listed.text;
  ASSERT_EQ(listed.body.at("missing").as_array().size(), 3u) << listed.text;
  for (const bj::value& row : listed.body.at("missing").as_array())
    EXPECT_NE(std::string(row.at("error").as_string()).find("isn't https or ssh"), std::string::npos) << row;
  EXPECT_EQ(peer.connections(), 0);

  const std::string typed = base::json::Write(bj::object{{"source", "http://127.0.0.1:" + port + "/four.git"}});
  Reply refused = call("POST", "plugins/install", typed, "other");
  EXPECT_EQ(refused.status, 502) << refused.text;
  EXPECT_NE(refused.text.find("Access to localhost or private network addresses isn't allowed"), std::string::npos)
      << refused.text;
  EXPECT_EQ(peer.connections(), 0);
  env.Set("PELMAR_FETCH_ALLOW_PRIVATE", "1");
  EXPECT_EQ(call("POST", "plugins/install", typed, "other").status, 502);  // the peer answers nothing
  EXPECT_GT(peer.connections(), 0);
}

}  // namespace
}  // namespace pelmar::app
