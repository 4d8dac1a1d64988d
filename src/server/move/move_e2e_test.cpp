// A project moved from a computer to a team server, end to end: two built
// services on loopback, the computer linked to the server with an admin's
// node token; the bundle, a work folder with a skipped part, and local
// files either linked to their pushed twins or uploaded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "lumbra/workdir.h"
#include "lumbra/workspace.h"
#include "testkit/api_call.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/service.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::server::move {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProject = "local-aaaaaaaaaaaa";
constexpr const char* kPassword = "correct horse";
const std::string kTwinned = std::string(32, 'a') + ".pdf";  // hard-linked into out/
const std::string kLoose = std::string(32, 'b') + ".txt";    // only among the local files

using Reply = testkit::APIReply;

Reply call(const testkit::Service& svc, const std::string& method, const std::string& path,
           const std::string& body = "", const std::string& session = "") {
  return testkit::CallAPI(svc, method, path, body, session);
}

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ProjectMove : public ::testing::Test {
 protected:
  void SetUp() override {
    top.Write("server/config.json", R"({"language":"en"})");
    testkit::Service::Options so;
    so.program = PELMAR_PROGRAM;
    so.dataDir = top.str("server");
    so.server = true;
    server = std::make_unique<testkit::Service>(so);
    ASSERT_FALSE(server->url().empty()) << server->error();
    Reply setup = testkit::SetUpFirstAdmin(*server, top.path() / "server", "root", kPassword);
    ASSERT_EQ(setup.status, 200) << setup.text;
    Reply mine = call(*server, "POST", "nodes/mine", R"({"name":"My laptop"})", setup.cookie);
    ASSERT_EQ(mine.status, 200) << mine.text;
    const std::string token(mine.body.at("token").as_string());

    // The computer: a project whose code names both local files, its work
    // folder with a report (the twin of one local file) and raw material.
    const std::string desk = top.str("desk");
    top.Write("desk/config.json",
              bj::serialize(bj::object{{"language", "en"},
                                       {"backend", kProject},
                                       {"nodes", bj::array{bj::object{{"url", server->url()}, {"token", token}}}}}));
    const std::string project = desk + "/backends/" + kProject;
    ASSERT_TRUE(lumbra::WriteProject(project, kProject, "Shop", "", "").ok());
    top.Write(std::string("desk/backends/") + kProject + "/src/app.ts",
              "export const a = 'local:" + kTwinned + "', b = 'local:" + kLoose + "';\n");
    {
      testkit::ScopedEnv home("HOME", top.str("home"));
      work = lumbra::WorkFilesDir(desk, false, "Shop", kProject);
    }
    ASSERT_FALSE(work.empty());
    testkit::WriteFile(work + "/out/report.pdf", "%PDF report, longer than the notes");
    testkit::WriteFile(work + "/out/raw/scan.bin", std::string(4096, 'r'));
    testkit::WriteFile(desk + "/files/" + kProject + "/" + kLoose, "loose notes");
    fs::create_directories(desk + "/files/" + kProject);
    fs::create_hard_link(work + "/out/report.pdf", desk + "/files/" + kProject + "/" + kTwinned);

    testkit::Service::Options dopts;
    dopts.program = PELMAR_PROGRAM;
    dopts.dataDir = desk;
    dopts.home = top.str("home");
    this->desk = std::make_unique<testkit::Service>(dopts);
    ASSERT_FALSE(this->desk->url().empty()) << this->desk->error();
  }

  // Follows the job to its end: the phases it showed, and its last state.
  std::pair<std::vector<std::string>, bj::value> follow() {
    std::vector<std::string> phases;
    bj::value last;
    testkit::Eventually(
        [&] {
          last = call(*desk, "GET", "setup/move").body;
          if (!last.is_object()) return false;
          const std::string phase(last.at("phase").as_string());
          if (phases.empty() || phases.back() != phase) phases.push_back(phase);
          return last.at("running") == false;
        },
        120s);
    return {phases, last};
  }

  testkit::TempDir top{"move-e2e"};
  std::unique_ptr<testkit::Service> server, desk;
  std::string work;
};

TEST_F(ProjectMove, TheProjectItsFolderAndItsLocalFilesReachTheServer) {
  Reply check =
      call(*desk, "POST", "setup/move",
           bj::serialize(bj::object{{"action", "check"}, {"project_id", kProject}, {"server", server->url()}}));
  ASSERT_EQ(check.status, 200) << check.text;
  EXPECT_EQ(check.body.at("conflicts"), bj::array{});
  EXPECT_GT(check.body.at("free").as_int64(), 0);

  Reply estimate = call(*desk, "GET", std::string("setup/move/estimate?project_id=") + kProject);
  ASSERT_EQ(estimate.status, 200) << estimate.text;
  const bj::value& items = estimate.body.at("local_files").at("items");
  ASSERT_EQ(items.as_array().size(), 2u) << estimate.text;
  EXPECT_EQ(items.at(0).at("name"), bj::value(kTwinned));  // the larger first
  EXPECT_EQ(items.at(0).at("twin"), "out/report.pdf");
  EXPECT_EQ(items.at(1).at("twin"), "");
  EXPECT_TRUE(items.at(1).at("refs").is_array());
  EXPECT_EQ(estimate.body.at("local_files").at("count"), 2);

  Reply started = call(*desk, "POST", "setup/move",
                       bj::serialize(bj::object{{"project_id", kProject},
                                                {"server", server->url() + "/"},
                                                {"paths", bj::array{"out"}},
                                                {"skip", bj::array{"out/raw"}},
                                                {"local_files", bj::array{kTwinned}}}));
  ASSERT_EQ(started.status, 200) << started.text;
  auto [phases, end] = follow();
  ASSERT_EQ(end.at("phase"), "done") << end << "\n" << desk->log();
  EXPECT_EQ(end.at("result").at("folders"), (bj::array{"out"}));
  EXPECT_EQ(end.at("result").at("server"), bj::value(server->url()));
  // Phases come in their order; the import's poll makes it last long enough to see.
  const std::vector<std::string> order = {"prepare", "pack", "upload", "import", "files", "done"};
  size_t at = 0;
  for (const std::string& p : phases) {
    while (at < order.size() && order[at] != p) ++at;
    EXPECT_LT(at, order.size()) << "phase " << p << " out of order";
  }
  EXPECT_NE(std::find(phases.begin(), phases.end(), "import"), phases.end());

  // The server: the project, the folder without its skipped part, and the
  // twinned local file as a link to the pushed report.
  const fs::path srv = top.path() / "server";
  EXPECT_TRUE(fs::exists(srv / "backends" / kProject / "src/app.ts"));
  EXPECT_EQ(testkit::ReadFile(srv / "work/Shop/out/report.pdf"), "%PDF report, longer than the notes");
  EXPECT_FALSE(fs::exists(srv / "work/Shop/out/raw"));
  const fs::path linked = srv / "files" / kProject / kTwinned;
  ASSERT_TRUE(fs::exists(linked));
  EXPECT_EQ(inode(linked), inode(srv / "work/Shop/out/report.pdf"));
  EXPECT_FALSE(fs::exists(srv / "files" / kProject / kLoose));

  // The computer: where the project went, and the skip as a rule.
  const bj::value moved = base::json::Parse(testkit::ReadFile(top.path() / "desk/workspaces" / kProject / "moved.json"))
                              .value_or(bj::value());
  EXPECT_EQ(moved.at("server"), bj::value(server->url()));
  EXPECT_EQ(moved.at("project_id"), kProject);
  Reply status = call(*desk, "GET", "status");
  EXPECT_EQ(status.body.at("moved_to").at("server"), bj::value(server->url())) << status.text;
  EXPECT_NE(testkit::ReadFile(work + "/out/.pelmarignore").find("\n/raw/\n"), std::string::npos);
  for (const auto& e : fs::directory_iterator(top.path() / "desk/cache"))
    EXPECT_EQ(e.path().filename().string().rfind("move-", 0), std::string::npos) << e.path();

  // An upload job sends the other local file to the moved project.
  Reply upload = call(*desk, "POST", "setup/move",
                      bj::serialize(bj::object{{"action", "upload"},
                                               {"project_id", kProject},
                                               {"server", server->url()},
                                               {"local_files", bj::array{kLoose}}}));
  ASSERT_EQ(upload.status, 200) << upload.text;
  auto [uphases, uend] = follow();
  ASSERT_EQ(uend.at("phase"), "done") << uend;
  EXPECT_EQ(uend.at("result").at("local_files"), 1);
  EXPECT_EQ(testkit::ReadFile(srv / "files" / kProject / kLoose), "loose notes");
}

}  // namespace
}  // namespace pelmar::server::move
