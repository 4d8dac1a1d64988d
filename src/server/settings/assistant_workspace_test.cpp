#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "brand/brand.h"
#include "lumbra/workspace.h"
#include "server/settings/settings.h"
#include "server/test_util.h"
#include "testkit/env.h"

namespace pelmar::server::settings {
namespace {

namespace fs = std::filesystem;
using testing::TestServer;

// An edition folder with the workspace flag for the life of the object.
class WorkspaceEdition {
 public:
  explicit WorkspaceEdition(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "edition.json") << R"({"name":"Helper","workspace":true})";
    env_.Set("PELMAR_EDITION", dir.string());
    brand::ResetForTest();
  }
  ~WorkspaceEdition() {
    env_.Set("PELMAR_EDITION", std::nullopt);
    brand::ResetForTest();
  }

 private:
  testkit::ScopedEnv env_;
};

TEST(AssistantWorkspace, NothingWithoutTheEditionFlag) {
  TestServer ts;
  ASSERT_TRUE(EnsureAssistantWorkspace(*ts.cfg).ok());
  EXPECT_FALSE(fs::exists(ts.dir / "backends" / "workspace"));
  EXPECT_EQ(ts.cfg->Current()->Backend, "");
}

TEST(AssistantWorkspace, MadeOnceAndMadeTheDefault) {
  TestServer ts;
  WorkspaceEdition ed(ts.dir / "edition");
  ASSERT_TRUE(EnsureAssistantWorkspace(*ts.cfg).ok());
  fs::path dir = ts.dir / "backends" / "workspace";
  auto meta = pelmar::lumbra::ReadProject(dir.string());
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->project_id, "workspace");
  EXPECT_EQ(meta->name, "Helper");
  EXPECT_EQ(*base::ReadFile(dir / "README.md"), "这是助手自己的工作空间：脚本、下载的文件、做到一半的东西放在这里。\n");
  EXPECT_EQ(ts.cfg->Current()->Backend, "workspace");
  auto saved = base::ReadFile(ts.dir / "config.json");
  ASSERT_TRUE(saved.ok());
  EXPECT_NE(saved->find("\"backend\": \"workspace\""), std::string::npos) << *saved;

  // The user's own README and metadata are kept.
  std::ofstream(dir / "README.md") << "mine";
  ASSERT_TRUE(pelmar::lumbra::WriteProject(dir.string(), "workspace", "Renamed", "", "").ok());
  ASSERT_TRUE(EnsureAssistantWorkspace(*ts.cfg).ok());
  EXPECT_EQ(*base::ReadFile(dir / "README.md"), "mine");
  EXPECT_EQ(pelmar::lumbra::ReadProject(dir.string())->name, "Renamed");
}

TEST(AssistantWorkspace, AttachGivesNoProjectToolsAndNoTableMigration) {
  std::vector<std::string> steps;
  TestServer ts([&](Registry& reg) {
    reg.attach["migrateTablesFile"] = [&](const Server& v) -> base::Status {
      steps.push_back(v.P().ws.ProjectID);
      return base::Ok();
    };
    reg.tools["dbTools"] = [](const Server&) { return pelmar::agent::ToolList(1); };
  });
  WorkspaceEdition ed(ts.dir / "edition");
  ASSERT_TRUE(EnsureAssistantWorkspace(*ts.cfg).ok());
  auto ws = pelmar::lumbra::OpenWorkspaceOn(ts.cfg->DirFor("workspace"), "");
  ASSERT_TRUE(ws.ok());
  Server v = activate(ts.s, *ws);
  EXPECT_TRUE(v.P().ready);
  EXPECT_TRUE(projectTools(v).empty());
  fs::create_directories(ts.dir / "backends" / "other" / ".pelmar");
  std::ofstream(ts.dir / "backends" / "other" / ".pelmar" / "project.json") << R"({"project_id":"other"})";
  ASSERT_TRUE(projectView(ts.s, "other").ok());
  EXPECT_EQ(steps, std::vector<std::string>{"other"});
}

}  // namespace
}  // namespace pelmar::server::settings
