// Moving platform-only folders in against the fake platform: the tables are
// copied whole, the identity file comes last, and nothing changes while the
// user is signed out or the platform fails part-way.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "config/config.h"
#include "localdb/localdb.h"
#include "lumbra/workspace.h"
#include "projects/projects.h"
#include "templates/platform_fixture_test.h"
#include "testkit/need.h"

namespace pelmar::projects {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using templates::testing::PlatformWorld;

constexpr const char* kID = "abc123def456";

bj::array records(int n) {
  bj::array out;
  for (int i = 0; i < n; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r%05d", i);
    out.push_back(bj::object{{"id", id},
                             {"body", bj::object{{"n", i}}},
                             {"created_at", "2025-01-01T00:00:00Z"},
                             {"updated_at", "2025-01-02T00:00:00Z"}});
  }
  return out;
}

class MoveIn : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(templates::testing::platformMissing());
    world = std::make_unique<PlatformWorld>();
    UseClockForTest(&world->clock);
    resetOpsCache();
    cfg.Dir = world->data.str();
    dir = cfg.DirFor(kID);
    world->data.Write("backends/" + std::string(kID) + "/.lumbra/state.json",
                      bj::serialize(bj::object{{"site_id", std::string(kID) + "/s1"}, {"api_host", world->host}}));
    world->data.Write("backends/" + std::string(kID) + "/index.html", "<p>site</p>");
    world->fake.State(
        {{"projects", bj::array{bj::object{{"id", kID},
                                           {"name", "Old shop"},
                                           {"created_at", "2024-05-06T07:08:09Z"},
                                           {"kind", "ops_console"},
                                           {"site_list", bj::array{bj::object{{"id", "s1"}}}}}}},
         {"tables", bj::object{{kID, bj::array{bj::object{{"id", "t1"}, {"key", "orders"}},
                                               bj::object{{"id", "t2"}, {"key", "customers"}}}}}},
         {"records", bj::object{{std::string(kID) + "/t1", records(1500)}, {std::string(kID) + "/t2", records(3)}}}});
  }
  void TearDown() override {
    resetOpsCache();
    UseClockForTest(nullptr);
  }
  size_t rows(const std::string& table) {
    auto db = openRecords(cfg, kID);
    if (!db.ok()) return 0;
    auto dump = (*db)->Dump(table);
    return dump.ok() ? dump->size() : 0;
  }

  std::unique_ptr<PlatformWorld> world;
  config::Config cfg;
  std::string dir;
};

TEST_F(MoveIn, CopiesEveryTableThenWritesTheIdentityFile) {
  // Signed out: the data stays on the platform and nothing changes here.
  auto out = moveIn(cfg, base::Context::Background(), dir);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "This project's data is still on lumbra (" + world->host +
                                       "): connect lumbra in Settings → Connections first, and it will be moved to "
                                       "this computer when you open it");
  EXPECT_TRUE(lumbra::IsLegacyDir(dir));
  EXPECT_FALSE(fs::exists(world->data.str("workspaces")));

  world->signIn();
  auto ws = moveIn(cfg, base::Context::Background(), dir);
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  EXPECT_EQ(ws->ProjectID, kID);
  EXPECT_EQ(ws->Remote, std::string(kID) + "/s1");
  EXPECT_FALSE(lumbra::IsLegacyDir(dir));
  auto meta = lumbra::ReadProject(dir);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->name, "Old shop");
  EXPECT_EQ(meta->created_at, "2024-05-06T07:08:09Z");
  EXPECT_EQ(rows("orders"), 1500u);  // more than one page
  EXPECT_EQ(rows("customers"), 3u);
  EXPECT_TRUE(fs::exists(world->data.str("workspaces/" + std::string(kID) + "/data.db")));
  auto db = openRecords(cfg, kID);
  ASSERT_TRUE(db.ok());
  auto dump = (*db)->Dump("orders");
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(dump->front().id, "r00000");
  EXPECT_EQ(dump->front().created_at, "2025-01-01T00:00:00Z");

  // Moved in: the next call only opens it.
  world->fake.Reset();
  auto again = moveIn(cfg, base::Context::Background(), dir);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(world->fake.Count("/api/p/project/" + std::string(kID) + "/table/t1/record_list"), 0);
  EXPECT_EQ(rows("orders"), 1500u);
}

TEST_F(MoveIn, AFailurePartWayLeavesThePlatformOnlyLayout) {
  world->signIn();
  // Not in the platform's list: the remembered name, and no template.
  world->fake.State({{"projects", bj::array{}}});
  world->data.Write("project-names.json", bj::serialize(bj::object{{kID, "Remembered"}}));
  world->fake.Fault({{"path", "/api/p/project/" + std::string(kID) + "/table/t1/record_list"},
                     {"status", 500},
                     {"body", "{\"message\":\"busy\"}"}});
  auto failed = moveIn(cfg, base::Context::Background(), dir);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().rfind("Failed to read table orders: ", 0), 0u) << failed.error().Message();
  EXPECT_TRUE(lumbra::IsLegacyDir(dir));

  // The next attempt copies everything again, replacing what was copied.
  auto ws = moveIn(cfg, base::Context::Background(), dir);
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  auto meta = lumbra::ReadProject(dir);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->name, "Remembered");
  EXPECT_EQ(meta->templ, "");
  EXPECT_EQ(rows("orders"), 1500u);
  EXPECT_EQ(rows("customers"), 3u);
}

TEST_F(MoveIn, AtStartOnlyFoldersOfSignedInHostsMove) {
  world->signIn();
  const std::string other = cfg.DirFor("fed654cba321");
  world->data.Write("backends/fed654cba321/.lumbra/state.json",
                    bj::serialize(bj::object{{"site_id", "fed654cba321/s9"}, {"api_host", "http://127.0.0.1:1"}}));
  moveInAll(cfg);
  EXPECT_FALSE(lumbra::IsLegacyDir(dir));
  EXPECT_EQ(rows("orders"), 1500u);
  EXPECT_TRUE(lumbra::IsLegacyDir(other));
}

}  // namespace
}  // namespace pelmar::projects
