// The platforms' template catalogues and the built-in records against a fake
// platform: what a host offers, how long a catalogue is kept, and the lookups
// by site and by platform project.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "lumbra/api_types.h"
#include "lumbra/client.h"
#include "templates/platform_fixture_test.h"
#include "templates/templates.h"
#include "testkit/capture.h"
#include "testkit/need.h"
#include "testkit/wait.h"

namespace pelmar::templates {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using testing::PlatformWorld;

std::vector<std::string> keysOf(const std::vector<templateDef>& defs) {
  std::vector<std::string> out;
  for (const templateDef& d : defs) out.push_back(d.Key);
  return out;
}

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override { PELMAR_NEED_PART(testing::platformMissing()); }
  int reads() { return world->fake.Count("/api/p/ops_tpl_list"); }
  std::unique_ptr<PlatformWorld> world =
      testing::platformMissing().empty() ? std::make_unique<PlatformWorld>() : nullptr;
};

// Signed out, a host offers the git templates alone, although a built-in
// record lives there; signed in, its catalogue comes first; a host that does
// not offer templates offers the git templates alone again.
TEST_F(Catalogue, WhatAHostOffers) {
  world->fake.State({{"templates", bj::array{PlatformWorld::platformTemplate("shop", "p1", "s1", "Shop")}}});
  ASSERT_EQ(builtinTemplates().front().Host, world->host);
  EXPECT_TRUE(templatesOn(world->host).empty());
  EXPECT_EQ(reads(), 0);

  world->signIn();
  EXPECT_EQ(keysOf(templatesOn(world->host)), std::vector<std::string>{"shop"});

  testkit::FakeLumbra other("127.0.0.3");
  other.State({{"system_info", bj::object{{"data", {{"capabilities", {{"mcp", bj::object{}}}}}}}},
               {"tokens", bj::array{bj::object{{"access", "pat"}}}},
               {"templates", bj::array{PlatformWorld::platformTemplate("shop", "p1", "s1", "Shop")}}});
  ASSERT_TRUE(lumbra::StoreStaticToken(other.url(), "pat").ok());
  EXPECT_TRUE(templatesOn(other.url()).empty());
  EXPECT_EQ(other.Count("/api/p/ops_tpl_list"), 0);
}

// A good read is kept for 5 minutes; a failure on the first read offers the
// built-in records and is tried again after a minute; a failure after a good
// read keeps the last list another 5 minutes; emptying the cache reads again.
TEST_F(Catalogue, KeptFiveMinutesAfterAGoodReadOneAfterAFailure) {
  world->signIn();
  world->fake.Fault({{"path", "/api/p/ops_tpl_list"}, {"status", 500}, {"body", "{\"message\":\"down\"}"}});
  {
    testkit::LogCapture log;
    EXPECT_EQ(keysOf(lumbraTemplatesOn(world->host)), std::vector<std::string>{"trade"});
    EXPECT_NE(log.text().find("读 " + world->host + " 的 Pelmar 模板失败，用内置的"), std::string::npos) << log.text();
  }
  world->fake.State({{"templates", bj::array{PlatformWorld::platformTemplate("shop", "p1", "s1", "Shop")}}});
  world->clock.Advance(59s);
  EXPECT_EQ(keysOf(lumbraTemplatesOn(world->host)), std::vector<std::string>{"trade"});
  EXPECT_EQ(reads(), 1);
  world->clock.Advance(2s);
  EXPECT_EQ(keysOf(lumbraTemplatesOn(world->host)), std::vector<std::string>{"shop"});
  EXPECT_EQ(reads(), 2);

  world->fake.Fault({{"path", "/api/p/ops_tpl_list"}, {"status", 500}, {"times", 2}});
  world->clock.Advance(5min);
  {
    testkit::LogCapture log;
    EXPECT_EQ(keysOf(lumbraTemplatesOn(world->host)), std::vector<std::string>{"shop"});
    EXPECT_NE(log.text().find("用上次读到的"), std::string::npos) << log.text();
  }
  world->clock.Advance(4min);
  EXPECT_EQ(keysOf(lumbraTemplatesOn(world->host)), std::vector<std::string>{"shop"});
  EXPECT_EQ(reads(), 3);

  const uint64_t gen = templateCacheGeneration();
  resetTemplateCache();
  EXPECT_NE(templateCacheGeneration(), gen);
  EXPECT_EQ(keysOf(lumbraTemplatesOn(world->host)), std::vector<std::string>{"trade"});  // the second failure
  EXPECT_EQ(reads(), 4);
}

// A caller whose context ends gets what was known at once; the fetch goes on
// on its own limit of 10 s, and one fetch serves every caller of the host.
TEST_F(Catalogue, AHangingPlatformKeepsNoCallerWaiting) {
  world->fake.Fault({{"path", "/api/p/ops_tpl_list"}, {"delay_ms", 30000}});
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::vector<templateDef> got;
  std::thread caller([&] { got = lumbraTemplatesOn(world->host, ctx); });
  ASSERT_TRUE(testkit::Eventually([&] { return reads() == 1; }));
  std::vector<templateDef> second;
  std::thread other([&] { second = lumbraTemplatesOn(world->host, ctx); });
  ctx.Cancel();
  caller.join();
  other.join();
  EXPECT_EQ(keysOf(got), std::vector<std::string>{"trade"});
  EXPECT_EQ(keysOf(second), std::vector<std::string>{"trade"});
  EXPECT_EQ(reads(), 1);
  // The fetch ends at its own limit and counts as a failed read.
  const uint64_t gen = templateCacheGeneration();
  world->clock.Advance(10s);
  ASSERT_TRUE(testkit::Eventually([&] { return templateCacheGeneration() != gen; }));
  world->clock.Advance(30s);
  EXPECT_EQ(keysOf(lumbraTemplatesOn(world->host)), std::vector<std::string>{"trade"});
  EXPECT_EQ(reads(), 1);
}

// The platform's records as template records: names fall back between the
// languages; a built-in record's project takes its key and origins unless the
// platform names a key of its own.
TEST(FromPlatform, NamesKeysAndOrigins) {
  const templateDef trade = builtinTemplates().front();
  const templateDef ops = retiredTemplates().front();
  struct Case {
    lumbra::OpsTemplate record;
    std::string key, zh, en;
    std::vector<std::string> origins;
  } cases[] = {
      {{"", "p1", "s1", {{"zh-CN", "店"}, {"en", "Shop"}}, {}, 0, 0, ""}, "p1", "店", "Shop", {}},
      {{"", "p1", "s1", {{"en", "Shop"}}, {}, 0, 0, ""}, "p1", "Shop", "Shop", {}},
      {{"", "p1", "s1", {{"zh-CN", "店"}}, {}, 0, 0, ""}, "p1", "店", "店", {}},
      {{"", trade.ProjectID, "s9", {}, {}, 0, 0, ""}, "trade", "", "", trade.Origins},
      {{"", ops.ProjectID, "s9", {}, {}, 0, 0, ""}, "ops", "", "", {}},
      {{"export", trade.ProjectID, "s9", {}, {}, 0, 0, ""}, "export", "", "", trade.Origins},
  };
  for (const Case& c : cases) {
    const std::vector<templateDef> got = fromPlatform("HTTPS://Lumbra.Example/", {c.record});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Key, c.key) << c.record.project_id;
    EXPECT_EQ(got[0].name, std::make_pair(c.zh, c.en)) << c.record.project_id;
    EXPECT_EQ(got[0].Origins, c.origins) << c.record.project_id;
    EXPECT_EQ(got[0].Host, "https://lumbra.example");
    EXPECT_EQ(got[0].Site(), c.record.project_id + "/" + c.record.site_id);
  }
}

// Lookups by site find the platform's record before the built-in one, the
// retired records too, and a git template no list holds; by platform
// project, a template project itself has none, and a project's origin or the
// project it was copied from names its template.
TEST_F(Catalogue, LookupsBySiteAndByProject) {
  const templateDef trade = builtinTemplates().front();
  const templateDef ops = retiredTemplates().front();
  bj::object own = PlatformWorld::platformTemplate("", trade.ProjectID, trade.SiteID, "Platform trade");
  world->fake.State({{"templates", bj::array{own, PlatformWorld::platformTemplate("shop", "p1", "s1", "Shop")}}});

  auto found = templateBySite(trade.Site());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name(), "Platform trade");
  EXPECT_EQ(found->Key, "trade");
  ASSERT_TRUE(templateBySite(ops.Site()));
  EXPECT_EQ(templateBySite(ops.Site())->Key, "ops");
  EXPECT_FALSE(templateBySite("nope/none"));
  EXPECT_FALSE(templateBySite(""));
  auto git = templateBySite("git:https://example.com/t.git#shop");
  ASSERT_TRUE(git);
  EXPECT_EQ(git->Git, "git:https://example.com/t.git#shop");

  struct Case {
    lumbra::ProjectInfo project;
    std::string key;  // empty: none
  } cases[] = {
      {{"p1", "Shop template", "", "", {}}, ""},
      {{trade.ProjectID, "Trade template", "", "", {}}, ""},
      {{"x1", "Copy", "p1", "", {}}, "shop"},
      {{trade.Origins.front(), "Origin", "", "", {}}, "trade"},
      {{"x2", "Old copy", ops.ProjectID, "", {}}, "ops"},
      {{"x3", "Unrelated", "q9", "", {}}, ""},
  };
  for (const Case& c : cases) {
    auto def = templateOf(c.project);
    EXPECT_EQ(def ? def->Key : "", c.key) << c.project.name;
  }
  // Each lookup read the catalogue of every region once, within its minute.
  EXPECT_EQ(world->fake.Count("/api/p/ops_tpl_list"), 1);
}

}  // namespace
}  // namespace pelmar::templates
