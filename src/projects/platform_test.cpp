// The platform's side of the project list against a fake platform: the
// signed-in user's projects (kept 30 s), their rows, the merged list, and
// pulling a platform project into a new folder.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "config/config.h"
#include "projects/projects.h"
#include "templates/platform_fixture_test.h"
#include "templates/templates.h"
#include "testkit/need.h"

namespace pelmar::projects {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using templates::testing::PlatformWorld;

// The day in created_at is the last character of id, so "tpl1" is dated 2026-03-01 and "../x5"
// 2026-03-05. An id has to end in a digit from 1 to 9 to give a real date, and an empty one makes
// substr throw.
bj::object record(const std::string& id, const std::string& name, const std::string& from, bj::array sites) {
  return bj::object{{"id", id},
                    {"name", name},
                    {"from_project_id", from},
                    {"created_at", "2026-03-0" + id.substr(id.size() - 1) + "T00:00:00Z"},
                    {"kind", "ops_console"},
                    {"site_list", std::move(sites)}};
}
// Already the whole site_list of a record with one site; a project without a site passes an empty
// array instead.
bj::array site(const std::string& id) { return bj::array{bj::object{{"id", id}, {"name", "main"}}}; }

// Puts the id and both flags of a row into one text, so a single comparison checks which rows came
// back, their order and their marks.
std::vector<std::string> idsOf(const std::vector<backendInfo>& rows) {
  std::vector<std::string> out;
  for (const backendInfo& r : rows)
    out.push_back(r.ProjectID + (r.Local ? " local" : "") + (r.Legacy ? " legacy" : ""));
  return out;
}

class PlatformProjects : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands before world is made. TearDown never dereferences world, so it also works if set-up
    // ends here.
    PELMAR_NEED_PART(templates::testing::platformMissing());
    world = std::make_unique<PlatformWorld>();
    // Only the address of the clock is handed over, and the clock lives inside world, so TearDown
    // has to take it back before the fixture destroys world.
    UseClockForTest(&world->clock);
    // The cache outlives a single test; an answer left from an earlier one would hide this test's
    // records and upset the request counts.
    resetOpsCache();
    cfg.Dir = world->data.str();
    world->signIn();
    // Each record stands for one case: the template itself, a plain project, one without a site,
    // one made from an unknown template, one that gets a folder here, and one whose id would lead
    // out of the backends folder.
    world->fake.State(
        {{"templates", bj::array{PlatformWorld::platformTemplate("shop", "tpl1", "ts1", "Shop")}},
         {"projects",
          bj::array{record("tpl1", "The template", "", site("ts1")), record("pa1", "From shop", "tpl1", site("sa1")),
                    record("pb2", "No site", "tpl1", bj::array{}), record("pc3", "Unknown", "other", site("sc3")),
                    record("pd4", "Legacy here", "tpl1", site("sd4")),
                    record("../x5", "Hostile id", "tpl1", site("sx5"))}}});
  }
  void TearDown() override {
    resetOpsCache();
    UseClockForTest(nullptr);
  }
  // Counts requests that reached the fake platform, failed ones included; an answer from the cache
  // adds nothing.
  int listings() { return world->fake.Count("/api/u/project_list"); }

  std::unique_ptr<PlatformWorld> world;
  config::Config cfg;
};

// The rows: projects made from a known template that have a site, a
// platform-only folder here marked local; the answer is kept 30 s per host.
TEST_F(PlatformProjects, RowsAndTheirCache) {
  // The state file names pd4, the same id as its folder, and there is no identity file, which is
  // what makes this the platform-only layout.
  world->data.Write("backends/pd4/.lumbra/state.json", R"({"site_id":"pd4/sd4"})");
  auto rows = listBackends(cfg, base::Context::Background(), world->host);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // Three of the six records remain, in the order the platform gave them: tpl1 is a template, pb2
  // has no site and pc3 comes from "other", which no template has as its id.
  EXPECT_EQ(idsOf(*rows), (std::vector<std::string>{"pa1", "pd4 local", "../x5"}));
  const backendInfo& a = rows->front();
  EXPECT_EQ(a.SiteID, "sa1");
  EXPECT_EQ(a.Name, "From shop");
  EXPECT_EQ(a.Remote, "pa1/sa1");
  EXPECT_EQ(a.RemoteHost, world->host);
  EXPECT_TRUE(a.RemoteConnected);
  EXPECT_EQ(a.Template, "shop");
  EXPECT_EQ(a.TemplateName, "Shop");
  EXPECT_EQ((*rows)[1].Dir, cfg.DirFor("pd4"));
  // The row is still shown, but an id that climbs out with ".." must not be turned into a folder
  // path.
  EXPECT_TRUE((*rows)[2].Dir.empty());

  EXPECT_TRUE(listBackends(cfg, base::Context::Background(), world->host).ok());
  EXPECT_EQ(listings(), 1);
  // The clock has not moved until here, so the second call was served from the cache; 31 s is just
  // past the 30 s limit.
  world->clock.Advance(31s);
  EXPECT_TRUE(listBackends(cfg, base::Context::Background(), world->host).ok());
  EXPECT_EQ(listings(), 2);
  resetOpsCache();
  EXPECT_TRUE(opsProjects(base::Context::Background(), world->host).ok());
  EXPECT_EQ(listings(), 3);

  // A failure is answered and not kept.
  resetOpsCache();
  // The fault answers one request only, which is why the second call below succeeds.
  world->fake.Fault({{"path", "/api/u/project_list"}, {"status", 500}, {"body", "{\"message\":\"busy\"}"}});
  EXPECT_FALSE(listBackends(cfg, base::Context::Background(), world->host).ok());
  EXPECT_TRUE(listBackends(cfg, base::Context::Background(), world->host).ok());
  // Three requests came before, the failed fetch is the fourth and the repeat the fifth. A kept
  // failure would have stopped the count at four.
  EXPECT_EQ(listings(), 5);
}

// The merged list: local rows first; platform rows of linked projects and of
// local folders left out; a legacy row takes its platform row's details.
TEST(WithLumbra, Merges) {
  auto row = [](std::string id, std::string name, bool local, bool legacy, std::string remote) {
    backendInfo r;
    r.ProjectID = std::move(id);
    r.Name = std::move(name);
    r.Local = local;
    r.Legacy = legacy;
    r.Remote = std::move(remote);
    return r;
  };
  // One row linked to a platform site, one legacy row that knows nothing but its id, and one
  // without any link.
  std::vector<backendInfo> local = {row("local-1", "Linked", true, false, "pl/s1"), row("pg", "pg", true, true, ""),
                                    row("local-2", "Plain", true, false, "")};
  // Has the same id as the local legacy row but Legacy false, so the check on pg.Legacy below
  // shows that the flag stays that of the local row.
  backendInfo legacyInfo = row("pg", "Legacy name", false, false, "pg/s2");
  legacyInfo.CreatedAt = "2026-01-01T00:00:00Z";
  legacyInfo.Template = "shop";
  legacyInfo.TemplateName = "Shop";
  legacyInfo.RemoteHost = "https://h";
  legacyInfo.RemoteConnected = true;
  // Of these, pl goes because local-1 links to pl/s1, pf because it is marked local, and pg merges
  // into its legacy row; only pn is added.
  std::vector<backendInfo> platform = {row("pl", "Linked on platform", false, false, "pl/s1"), legacyInfo,
                                       row("pn", "Only there", false, false, "pn/s3"),
                                       row("pf", "Folder here", true, false, "pf/s4")};
  auto merged = withLumbra(local, platform);
  std::vector<std::string> names;
  for (const backendInfo& r : merged) names.push_back(r.ProjectID + "=" + r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"local-1=Linked", "pg=Legacy name", "local-2=Plain", "pn=Only there"}));
  // The legacy row is filled in where it stood, so pg keeps index 1 instead of moving to the
  // platform rows at the end.
  const backendInfo& pg = merged[1];
  EXPECT_TRUE(pg.Legacy);
  EXPECT_EQ(pg.CreatedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(pg.Template, "shop");
  EXPECT_EQ(pg.Remote, "pg/s2");
  EXPECT_EQ(pg.RemoteHost, "https://h");
  EXPECT_TRUE(pg.RemoteConnected);
}

// Pulling a platform project: a folder with files is refused; a failed pull
// leaves no folder; a good one leaves the site's files and .lumbraignore.
TEST_F(PlatformProjects, Pull) {
  world->fake.State(
      {{"sites", bj::object{{"pa1/sa1", bj::object{{"files", bj::array{bj::object{{"path", "/pages/index.tsx"},
                                                                                  {"body", "page"}}}}}}}}});
  world->data.Write("backends/taken/keep.txt", "mine");
  auto st = pullBackend(base::Context::Background(), world->host, "pa1", "sa1", cfg.DirFor("taken"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), cfg.DirFor("taken") + " already has other files; move them away first");
  // The refusal must come before anything in the folder is written or removed.
  EXPECT_EQ(*base::ReadFile(fs::path(cfg.DirFor("taken")) / "keep.txt"), "mine");

  // The fault covers 100 requests, so a pull that tries again still cannot succeed.
  world->fake.Fault(
      {{"path", "/api/u/project/nope/*"}, {"status", 500}, {"body", "{\"message\":\"down\"}"}, {"times", 100}});
  st = pullBackend(base::Context::Background(), world->host, "nope", "none", cfg.DirFor("nope"));
  ASSERT_FALSE(st.ok());
  // Only the beginning is compared, since the text after it depends on the error underneath.
  EXPECT_TRUE(base::HasPrefix(st.error().Message(), "Failed to pull the project code: ")) << st.error().Message();
  EXPECT_FALSE(fs::exists(cfg.DirFor("nope")));

  st = pullBackend(base::Context::Background(), world->host, "pa1", "sa1", cfg.DirFor("pa1"));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(*base::ReadFile(fs::path(cfg.DirFor("pa1")) / "pages/index.tsx"), "page");
  EXPECT_EQ(*base::ReadFile(fs::path(cfg.DirFor("pa1")) / ".lumbraignore"), "AGENTS.md\n");
  // A pulled folder has its site state but no identity file yet, so it counts as the platform-only
  // layout.
  EXPECT_TRUE(lumbra::IsLegacyDir(cfg.DirFor("pa1")));
}

}  // namespace
}  // namespace pelmar::projects
