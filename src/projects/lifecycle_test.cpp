// Renaming projects and moving deleted ones to the trash.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/workspace.h"
#include "projects/projects.h"
#include "testkit/temp_dir.h"

namespace pelmar::projects {
namespace {

namespace fs = std::filesystem;

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
    UseClockForTest(&clock);
    cfg.Dir = data.str();
  }
  void TearDown() override { UseClockForTest(nullptr); }

  // A project folder with its identity file and a workspace folder.
  void project(const std::string& id, const std::string& name) {
    ASSERT_TRUE(lumbra::WriteProject(cfg.DirFor(id), id, name, "", "").ok());
    data.Write("backends/" + id + "/pages/index.tsx", "page");
    data.Write("workspaces/" + id + "/data.db", "rows");
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const backendInfo& r : offlineBackends(cfg)) ids.push_back(r.ProjectID);
    return ids;
  }
  // The trash folder a delete now makes for id.
  fs::path trashOf(const std::string& id) {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return data.path() / "trash" / (id + "-" + stamp);
  }

  testkit::TempDir data{"lifecycle"};
  base::ManualClock clock;
  config::Config cfg;
};

// Renaming writes the new name and keeps the rest; ids from outside that name
// no project of this computer are refused without touching anything.
TEST_F(Lifecycle, Rename) {
  ASSERT_TRUE(lumbra::WriteProject(cfg.DirFor("local-abc"), "local-abc", "Old", "git:x", "2026-01-02T03:04:05Z").ok());
  ASSERT_TRUE(renameOffline(cfg, "local-abc", "New").ok());
  auto meta = lumbra::ReadProject(cfg.DirFor("local-abc"));
  EXPECT_EQ(meta->name, "New");
  EXPECT_EQ(meta->templ, "git:x");
  EXPECT_EQ(meta->created_at, "2026-01-02T03:04:05Z");
  data.Write("x/.velmont/project.json", R"({"project_id":"x","name":"Outside"})");
  for (const std::string& id : std::vector<std::string>{"local-missing", "../x", "A", std::string(64, 'a'), ""}) {
    auto st = renameOffline(cfg, id, "New");
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_EQ(st.error().Message(), "No project " + id + " on this computer");
  }
  EXPECT_EQ(lumbra::ReadProject(data.str("x"))->name, "Outside");
}

// A delete needs the project's very name; then the folder and the workspace
// move to the trash; a folder in the platform-only layout is confirmed with
// its id; the assistant's own workspace stays.
TEST_F(Lifecycle, DeleteToTheTrash) {
  project("local-abc", "Shop");
  struct Refusal {
    std::string id, name, error;
  } refusals[] = {
      {"local-abc", "Sho", "The project name doesn't match; type the full project name to delete it"},
      {"local-abc", "shop", "The project name doesn't match; type the full project name to delete it"},
      {"local-none", "Shop", "No project local-none on this computer"},
      {"../x", "x", "No project ../x on this computer"},
      {"workspace", "workspace", "The assistant's own workspace can't be deleted"},
  };
  for (const Refusal& r : refusals) {
    auto st = deleteOffline(cfg, r.id, r.name, nullptr);
    ASSERT_FALSE(st.ok()) << r.id << " " << r.name;
    EXPECT_EQ(st.error().Message(), r.error);
  }
  EXPECT_EQ(listed(), std::vector<std::string>{"local-abc"});

  std::vector<std::string> removed;
  auto st = deleteOffline(cfg, "local-abc", " Shop ", [&](const std::string& id) {
    removed.push_back(id);
    return base::Ok();
  });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(removed, std::vector<std::string>{"local-abc"});
  const fs::path trash = trashOf("local-abc");
  EXPECT_EQ(*base::ReadFile(trash / "backend/pages/index.tsx"), "page");
  EXPECT_EQ(*base::ReadFile(trash / "workspace/data.db"), "rows");
  EXPECT_EQ(fs::status(trash).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(data.path() / "backends/local-abc"));
  EXPECT_TRUE(listed().empty());

  // The platform-only layout, by its id.
  data.Write("backends/abcdefabcdef/.lumbra/state.json", R"({"site_id":"abcdefabcdef/s1"})");
  EXPECT_EQ(listed(), std::vector<std::string>{"abcdefabcdef"});
  ASSERT_TRUE(deleteOffline(cfg, "abcdefabcdef", "abcdefabcdef", nullptr).ok());
  EXPECT_TRUE(fs::exists(trashOf("abcdefabcdef") / "backend/.lumbra/state.json"));
  EXPECT_TRUE(listed().empty());
}

// What fails leaves the project where it was: connections that can't be
// removed move nothing; a trash that can't be made, or a move that fails
// half-way, fails the delete and puts back what had moved.
TEST_F(Lifecycle, AFailedMoveIsNoDelete) {
  project("local-abc", "Shop");
  auto st = deleteOffline(cfg, "local-abc", "Shop", [](const std::string&) {
    return base::Status(i18n::New("项目仍有托管连接", "This project still has managed connections"));
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "This project still has managed connections");
  EXPECT_FALSE(fs::exists(data.path() / "trash"));

  // The trash is a file: nothing can move into it.
  data.Write("trash", "not a folder");
  st = deleteOffline(cfg, "local-abc", "Shop", nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrTrashMove()));
  EXPECT_TRUE(base::HasPrefix(st.error().Message(), "Couldn't move " + cfg.DirFor("local-abc") + " to the trash: "))
      << st.error().Message();
  EXPECT_EQ(listed(), std::vector<std::string>{"local-abc"});
  fs::remove(data.path() / "trash");

  // The workspace can't follow the project folder: the folder comes back.
  data.Write(fs::relative(trashOf("local-abc") / "workspace" / "taken", data.path()).string(), "x");
  st = deleteOffline(cfg, "local-abc", "Shop", nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrTrashMove()));
  EXPECT_EQ(listed(), std::vector<std::string>{"local-abc"});
  EXPECT_EQ(*base::ReadFile(data.path() / "backends/local-abc/pages/index.tsx"), "page");
  EXPECT_EQ(*base::ReadFile(data.path() / "workspaces/local-abc/data.db"), "rows");

  // Read-only for an ordinary user (root writes anyway).
  if (::geteuid() != 0) {
    fs::remove_all(data.path() / "trash");
    fs::create_directories(data.path() / "trash");
    fs::permissions(data.path() / "trash", fs::perms::owner_read | fs::perms::owner_exec);
    st = deleteOffline(cfg, "local-abc", "Shop", nullptr);
    EXPECT_TRUE(!st.ok() && base::Is(st.error(), ErrTrashMove()));
    EXPECT_EQ(listed(), std::vector<std::string>{"local-abc"});
    fs::permissions(data.path() / "trash", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace pelmar::projects
