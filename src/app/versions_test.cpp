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
    huge = std::make_unique<testkit::RepoBuilder>();
    huge->ImportTag("v1.0.0", 1ull << 30, 0);
    Start();
  }
  // The peak of the process's memory since the level before, in MiB.
  long peakOverMiB() const { return (statusKiB("VmHWM:") - before) / 1024; }
  void markBefore() {
    resetPeak();
    before = statusKiB("VmRSS:");
  }

  std::unique_ptr<testkit::RepoBuilder> huge;
  long before = 0;
};

TEST_F(VersionsService, HugeVersionsRefused) {
  const std::string tooLarge = " at v1.0.0 holds more than 200 MiB, so it wasn't used";
  markBefore();
  Reply added = call("POST", "settings/templates", base::json::Write(bj::object{{"source", huge->Bare()}}));
  EXPECT_EQ(added.status, 400) << added.text;
  EXPECT_NE(added.text.find("The template repository " + huge->Bare() + tooLarge), std::string::npos) << added.text;
  EXPECT_LT(peakOverMiB(), 100) << "adding the template source";

  markBefore();
  Reply installed = call("POST", "plugins/install", base::json::Write(bj::object{{"source", huge->Bare()}}));
  EXPECT_EQ(installed.status, 502) << installed.text;
  EXPECT_NE(installed.text.find("The plugin repository " + huge->Bare() + tooLarge), std::string::npos)
      << installed.text;
  EXPECT_LT(peakOverMiB(), 100) << "installing the plugin";
  EXPECT_FALSE(fs::exists(dir.path() / "backends/demo/plugins"));

  // A project whose list names it: the background install on opening.
  testkit::LogCapture log;
  dir.Write("backends/other/.velmont/project.json",
            R"({"project_id":"other","name":"Other","template":"","created_at":"2026-01-01T00:00:00Z"})");
  dir.Write("backends/other/pelmar.json",
            base::json::Write(bj::object{{"plugins", bj::object{{"bare", huge->Bare()}}}}));
  markBefore();
  ASSERT_EQ(call("GET", "local/functions", "", "other").status, 200);  // opens it
  ASSERT_TRUE(testkit::Eventually([&] { return log.text().find("装模板要的插件 bare 失败") != std::string::npos; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kServiceWait)))
      << log.text();
  EXPECT_NE(log.text().find(huge->Bare() + tooLarge), std::string::npos) << log.text();
  EXPECT_LT(peakOverMiB(), 100) << "opening the project";
  EXPECT_FALSE(fs::exists(dir.path() / "backends/other/plugins"));
}

}  // namespace
}  // namespace pelmar::app
