// Moving platform-only folders in against the fake platform: the tables are
// copied whole, the identity file comes last, and nothing changes while the
// user is signed out or the platform fails part-way.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "config/config.h"
#include "localdb/localdb.h"
#include "lumbra/workspace.h"
#include "projects/projects.h"
#include "templates/platform_fixture_test.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::projects {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using templates::testing::PlatformWorld;

// The MoveIn tests use this one id as the backends folder name, as the first half of site_id and
// as the key of the fake platform's tables and records. Those places have to agree, or the move
// finds nothing to copy.
constexpr const char* kID = "abc123def456";

// Makes n records whose ids are zero-padded to five digits, so text order equals number order: 0
// gives r00000 and 1499 gives r01499. The fixed dates lie in the past, which lets a test tell a
// copied timestamp from one made during the move.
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

// The fake platform, with the projects store's clock and cache its own.
class platformTest : public ::testing::Test {
 protected:
  // The skip inside this method ends only this method, leaving world null. A derived SetUp
  // therefore has to test IsSkipped() before it touches world.
  void SetUp() override {
    PELMAR_NEED_PART(templates::testing::platformMissing());
    world = std::make_unique<PlatformWorld>();
    // The store keeps a pointer into world, so TearDown has to take it back before world is
    // destroyed.
    UseClockForTest(&world->clock);
    // The cached project list outlives a single test and its age is measured on the clock just
    // replaced, so an entry from an earlier test must not be judged by this one.
    resetOpsCache();
  }
  // GoogleTest runs this even when SetUp skipped, so it must not dereference world.
  void TearDown() override {
    resetOpsCache();
    UseClockForTest(nullptr);
  }

  std::unique_ptr<PlatformWorld> world;
};

// Starts each test with a platform-only folder: backends/<id> has a link in .lumbra/state.json and
// some code, but no identity file. That combination is what IsLegacyDir reports as true, and
// moveIn ends it by writing the identity file.
class MoveIn : public platformTest {
 protected:
  void SetUp() override {
    platformTest::SetUp();
    if (IsSkipped()) return;
    cfg.Dir = world->data.str();
    dir = cfg.DirFor(kID);
    world->data.Write("backends/" + std::string(kID) + "/.lumbra/state.json",
                      bj::serialize(bj::object{{"site_id", std::string(kID) + "/s1"}, {"api_host", world->host}}));
    world->data.Write("backends/" + std::string(kID) + "/index.html", "<p>site</p>");
    // Tables are listed under the project id, while records are keyed by "<project id>/<table
    // id>". The local store is later asked by the table's key, so the records of t1 must turn up
    // under "orders".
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
  // Counts what the local store holds, through a fresh openRecords call. A store that can't be
  // opened or dumped also gives 0, so only a non-zero expectation proves that the copy is there
  // and readable.
  size_t rows(const std::string& table) {
    auto db = openRecords(cfg, kID);
    if (!db.ok()) return 0;
    auto dump = (*db)->Dump(table);
    return dump.ok() ? dump->size() : 0;
  }

  config::Config cfg;
  std::string dir;
};

// Calls moveIn three times on the same folder: signed out, signed in, and once more after the
// move. The first must leave no trace, the second must copy everything, and the third must not
// read the records from the platform again.
TEST_F(MoveIn, CopiesEveryTableThenWritesTheIdentityFile) {
  // Signed out: the data stays on the platform and nothing changes here.
  auto out = moveIn(cfg, base::Context::Background(), dir);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "This project's data is still on lumbra (" + world->host +
                                       "): connect lumbra in Settings → Connections first, and it will be moved to "
                                       "this computer when you open it");
  EXPECT_TRUE(lumbra::IsLegacyDir(dir));
  // Not even an empty workspaces folder may appear, so the sign-in check has to come before the
  // local store is opened.
  EXPECT_FALSE(fs::exists(world->data.str("workspaces")));

  world->signIn();
  auto ws = moveIn(cfg, base::Context::Background(), dir);
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  EXPECT_EQ(ws->ProjectID, kID);
  // Moving in keeps the link to the platform site; it is the new identity file that ends the
  // platform-only state.
  EXPECT_EQ(ws->Remote, std::string(kID) + "/s1");
  EXPECT_FALSE(lumbra::IsLegacyDir(dir));
  auto meta = lumbra::ReadProject(dir);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->name, "Old shop");
  // The creation time comes from the platform's project list, not from the moment of the move.
  EXPECT_EQ(meta->created_at, "2024-05-06T07:08:09Z");
  EXPECT_EQ(rows("orders"), 1500u);  // more than one page
  EXPECT_EQ(rows("customers"), 3u);
  EXPECT_TRUE(fs::exists(world->data.str("workspaces/" + std::string(kID) + "/data.db")));
  auto db = openRecords(cfg, kID);
  ASSERT_TRUE(db.ok());
  auto dump = (*db)->Dump("orders");
  ASSERT_TRUE(dump.ok());
  // The first record keeps its platform id and its own created_at, so the copy doesn't stamp new
  // ones.
  EXPECT_EQ(dump->front().id, "r00000");
  EXPECT_EQ(dump->front().created_at, "2025-01-01T00:00:00Z");

  // Moved in: the next call only opens it.
  world->fake.Reset();
  auto again = moveIn(cfg, base::Context::Background(), dir);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The request counters were cleared just before the call, so 0 means that this call read no
  // records of t1. The row count below is then answered from the local store.
  EXPECT_EQ(world->fake.Count("/api/p/project/" + std::string(kID) + "/table/t1/record_list"), 0);
  EXPECT_EQ(rows("orders"), 1500u);
}

// Breaks the move while it reads the first table, then repeats it with no clean-up in between. The
// folder has to stay platform-only after the failure, because that state is what makes the next
// call copy again.
TEST_F(MoveIn, AFailurePartWayLeavesThePlatformOnlyLayout) {
  world->signIn();
  // Not in the platform's list: the remembered name, and no template.
  world->fake.State({{"projects", bj::array{}}});
  world->data.Write("project-names.json", bj::serialize(bj::object{{kID, "Remembered"}}));
  // The fault is never cleared here, yet the second moveIn must succeed, so the test relies on it
  // answering one request only.
  world->fake.Fault({{"path", "/api/p/project/" + std::string(kID) + "/table/t1/record_list"},
                     {"status", 500},
                     {"body", "{\"message\":\"busy\"}"}});
  auto failed = moveIn(cfg, base::Context::Background(), dir);
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // platform's own wording open.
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

// Puts a second platform-only folder beside the first, linked to a host with no sign-in. moveInAll
// must move the one and leave the other as it was, without either getting in the other's way.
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

namespace pelmar::projects {
namespace {

// Each case gets its own file, f0 to f5. The line counts as present only when a whole line equals
// it after trimming, which is why AGENTS.md.bak doesn't stop it from being added.
TEST(EnsureIgnore, AddsALineOnce) {
  testkit::TempDir tmp{"pelmar-ignore"};
  struct Case {
    const char *before, *after;  // null: no file
  } cases[] = {
      {nullptr, "AGENTS.md\n"},
      {"", "AGENTS.md\n"},
      {"dist/", "dist/\nAGENTS.md\n"},  // no line break at the end
      {"dist/\n", "dist/\nAGENTS.md\n"},
      {"dist/\n  AGENTS.md \t\nx\n", "dist/\n  AGENTS.md \t\nx\n"},  // there already, with spaces around
      {"AGENTS.md.bak\n", "AGENTS.md.bak\nAGENTS.md\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string file = tmp.str("f" + std::to_string(i++));
    // A null before leaves the file missing, so that ensureIgnore has to create it; an empty
    // string makes an empty file first.
    if (c.before) tmp.Write(fs::path(file).filename().string(), c.before);
    ensureIgnore(file, "AGENTS.md");
    EXPECT_EQ(*base::ReadFile(file), c.after) << (c.before ? c.before : "(none)");
  }
}

// The reverse of MoveIn's starting point: the project has its identity file and code but no
// .lumbra link, and addCodeRemote has to create the platform side and the link.
class CodeRemote : public platformTest {
 protected:
  void SetUp() override {
    platformTest::SetUp();
    if (IsSkipped()) return;
    world->signIn();
    dir = world->data.str("backends/local-0123456789ab");
    world->data.Write("backends/local-0123456789ab/index.html", "<p>mine</p>");
    ASSERT_TRUE(lumbra::WriteProject(dir, "local-0123456789ab", "Mine", "", "2026-01-01T00:00:00Z").ok());
    // Two templates are offered so that the choice of trade shows, and trade's site holds a file
    // the project lacks, so leftovers of the template can be noticed after the push.
    world->fake.State(
        {{"templates", bj::array{PlatformWorld::platformTemplate("shop", "tshop", "sshop", "Shop"),
                                 PlatformWorld::platformTemplate("trade", "ttrade", "strade", "Trade")}},
         {"sites", bj::object{{"ttrade/strade", bj::object{{"files", bj::array{bj::object{{"path", "/template.txt"},
                                                                                          {"body", "t"}}}}}}}}});
  }
  // The platform projects deleted so far.
  std::vector<std::string> deleted() {
    std::vector<std::string> out;
    bj::value counters = world->fake.Control("GET", "/_fake/counters");
    for (const auto& [path, n] : counters.at("paths").as_object()) {
      std::string p(path);
      // The prefix is 15 characters long. "/api/u/project/p1" yields "p1", while
      // "/api/u/project/p1/x" has a slash after position 15 and is passed over as something below
      // a project.
      if (p.rfind("/api/u/project/", 0) != 0 || p.find('/', 15) != std::string::npos) continue;
      // Other methods may hit the same path, so each logged request is checked; a project deleted
      // twice would be listed twice.
      for (const bj::value& r : world->fake.Requests(p))
        if (r.at("method") == "DELETE") out.push_back(p.substr(15));
    }
    return out;
  }

  std::string dir;
};

TEST_F(CodeRemote, CopiesTradeAndPushesTheCode) {
  auto site = addCodeRemote(base::Context::Background(), dir, world->host);
  ASSERT_TRUE(site.ok()) << site.error().Message();
  // The body is compared as exact text: the new project takes the local project's name and is
  // copied from trade's project, not from shop's.
  EXPECT_EQ(world->fake.Last("/api/p/project").at("body").as_string(), R"({"name":"Mine","from_id":"ttrade"})");
  auto linked = lumbra::ReadRemote(dir);
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->first, *site);
  EXPECT_EQ(linked->second, world->host);
  EXPECT_EQ(*base::ReadFile(fs::path(dir) / ".lumbraignore"), "AGENTS.md\n");
  // The site holds the project's code, not the template's.
  bj::value remote = world->fake.Site(*site);
  ASSERT_TRUE(remote.is_object());
  std::vector<std::string> paths;
  for (const bj::value& f : remote.at("files").as_array()) paths.push_back(std::string(f.at("path").as_string()));
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/index.html"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "/template.txt"), paths.end());
  // On success the project just made on the platform must survive; deletion belongs to the failure
  // path tested next.
  EXPECT_TRUE(deleted().empty());
  EXPECT_FALSE(lumbra::IsLegacyDir(dir));
}

// Makes the push of /index.html fail after the platform project has been created. Undoing then has
// two sides: one platform project is deleted and the local .lumbra folder goes, while the
// project's own code stays untouched.
TEST_F(CodeRemote, AFailedPushUndoesTheLink) {
  world->fake.State({{"sites", bj::object{{"ttrade/strade", bj::object{{"files", bj::array{}},
                                                                       {"fail_paths", bj::array{"/index.html"}}}}}}});
  auto site = addCodeRemote(base::Context::Background(), dir, world->host);
  ASSERT_FALSE(site.ok());
  EXPECT_EQ(site.error().Message().rfind("Failed to push the code to lumbra: ", 0), 0u) << site.error().Message();
  EXPECT_FALSE(fs::exists(fs::path(dir) / ".lumbra"));
  EXPECT_EQ(deleted().size(), 1u);
  EXPECT_EQ(*base::ReadFile(fs::path(dir) / "index.html"), "<p>mine</p>");

  // A host with no templates makes nothing.
  world->fake.State({{"templates", bj::array{}}});
  // The call above has already read the template list, so the cached copy has to go before the
  // empty list can be seen.
  templates::resetTemplateCache();
  auto none = addCodeRemote(base::Context::Background(), dir, world->host);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Message().find("has no templates"), std::string::npos) << none.error().Message();
}

}  // namespace
}  // namespace pelmar::projects
