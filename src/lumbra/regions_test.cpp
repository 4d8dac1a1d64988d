#include "lumbra/regions.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "brand/endpoints.h"
#include "lumbra/client.h"
#include "lumbra/platform_fixture_test.h"

namespace pelmar::lumbra {
namespace {

using namespace testing;  // the fixture, deadline, bj and the time literals

TEST_F(PlatformTest, CapabilitiesAndTheirCache) {
  PELMAR_NEED_PART(testkit::NodePeersMissing());
  auto fake = startFake();
  const std::string h = fake->url();
  // Each case is read anew: the clock moves past the 10 minutes a known host is kept.
  struct Case {
    const char* name;
    bj::value answer;
    bool hasMCP, hasPat, declaresMCP;
    double ratio;
  };
  const Case cases[] = {
      {"mcp declared at the top level", bj::object{{"capabilities", {{"mcp", {{"version", 1}}}}}}, true, false, true,
       10.0},
      {"in data, another letter case", bj::object{{"data", {{"capabilities", {{"MCP", {{"version", 2}}}}}}}}, true,
       false, true, 10.0},
      {"none declared", bj::object{{"data", {{"capabilities", bj::object{}}}}}, true, true, false, 10.0},
      {"the quendor edition", bj::object{{"data", {{"edition", "quendor"}}}}, true, true, false, 1.0},
  };
  for (const Case& c : cases) {
    fake->State({{"system_info", c.answer}});
    clock.Advance(10min + 1s);
    EXPECT_EQ(Has(h, "mcp"), c.hasMCP) << c.name;
    EXPECT_EQ(Has(h, "pat"), c.hasPat) << c.name;
    EXPECT_EQ(Declares(h, "mcp"), c.declaresMCP) << c.name;
    EXPECT_EQ(CreditRatio(h), c.ratio) << c.name;
  }
  // The four questions of each case asked the host once.
  EXPECT_EQ(fake->Count("/api/tr/system_info"), 4);

  // A known host that then fails keeps its info, and is asked again 10 minutes later.
  fake->Fault({{"path", "/api/tr/system_info"}, {"status", 503}, {"times", 100}});
  clock.Advance(9min);
  EXPECT_EQ(CreditRatio(h), 1.0);
  EXPECT_EQ(fake->Count("/api/tr/system_info"), 4);
  clock.Advance(61s);
  EXPECT_EQ(CreditRatio(h), 1.0);
  EXPECT_EQ(fake->Count("/api/tr/system_info"), 5);
  clock.Advance(9min);
  EXPECT_EQ(CreditRatio(h), 1.0);
  EXPECT_EQ(fake->Count("/api/tr/system_info"), 5);
}

TEST_F(PlatformTest, UnreadableHostHasEverythingAndIsAskedAgainAfterAMinute) {
  PELMAR_NEED_PART(testkit::NodePeersMissing());
  auto fake = startFake("127.0.0.3");
  const std::string h = fake->url();
  fake->Fault({{"path", "/api/tr/system_info"}, {"status", 503}, {"times", 100}});
  EXPECT_TRUE(Has(h, "pat"));
  EXPECT_FALSE(Declares(h, "mcp"));
  EXPECT_EQ(CreditRatio(h), 10.0);
  EXPECT_FALSE(systemInfo(h));
  EXPECT_EQ(fake->Count("/api/tr/system_info"), 1);
  clock.Advance(59s);
  EXPECT_TRUE(Has(h, "llm"));
  EXPECT_EQ(fake->Count("/api/tr/system_info"), 1);
  clock.Advance(2s);
  EXPECT_TRUE(Has(h, "llm"));
  EXPECT_EQ(fake->Count("/api/tr/system_info"), 2);

  // FetchSystemInfo is one uncached reading with the status in its error.
  auto got = FetchSystemInfo(deadline(), h);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "system_info: HTTP 503");
  EXPECT_EQ(fake->Count("/api/tr/system_info"), 3);
}

// The start's first reading goes on in the background: meanwhile the host is
// answered at once as one that cannot be read, and once it ends its info is
// there for every caller, without another reading.
TEST_F(PlatformTest, WarmedHostAnswersAtOnceUntilItsFirstReadingEnds) {
  PELMAR_NEED_PART(testkit::NodePeersMissing());
  auto fake = startFake("127.0.0.4");
  const std::string h = fake->url();
  fake->State({{"system_info", bj::object{{"data", {{"edition", "quendor"}}}}}});
  fake->Fault({{"path", "/api/tr/system_info"},
               {"status", 200},
               {"delay_ms", 3000},
               {"times", 1},
               {"body", R"({"data":{"edition":"quendor"}})"}});
  WarmSystemInfo(h);
  WarmSystemInfo(h);  // already under way: no second reading
  EXPECT_FALSE(systemInfo(h));
  EXPECT_EQ(CreditRatio(h), 10.0);
  EXPECT_TRUE(Has(h, "pat"));
  auto end = std::chrono::steady_clock::now() + 30s;
  while (CreditRatio(h) != 1.0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(CreditRatio(h), 1.0);
  EXPECT_EQ(fake->Count("/api/tr/system_info"), 1);
  WarmSystemInfo(h);  // read already: nothing more
  EXPECT_EQ(fake->Count("/api/tr/system_info"), 1);
}

TEST_F(PlatformTest, AWarmedHostIsReadOnlyAfterItsCue) {
  // The start gives the reading a cue (its first answer out): until the cue,
  // the host is not asked and answers as unread; after it, it is read once.
  PELMAR_NEED_PART(testkit::NodePeersMissing());
  auto fake = startFake("127.0.0.5");
  const std::string h = fake->url();
  fake->State({{"system_info", bj::object{{"data", {{"edition", "quendor"}}}}}});
  std::promise<void> cue;
  std::shared_future<void> given = cue.get_future().share();
  WarmSystemInfo(h, [given] { given.wait(); });
  EXPECT_FALSE(systemInfo(h));
  EXPECT_EQ(CreditRatio(h), 10.0);
  EXPECT_EQ(fake->Count("/api/tr/system_info"), 0);
  cue.set_value();
  auto end = std::chrono::steady_clock::now() + 30s;
  while (CreditRatio(h) != 1.0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(CreditRatio(h), 1.0);
  EXPECT_EQ(fake->Count("/api/tr/system_info"), 1);
}

TEST_F(PlatformTest, OpsTemplatesWorkSignedOut) {
  PELMAR_NEED_PART(testkit::NodePeersMissing());
  auto fake = startFake();
  fake->State({{"templates", bj::array{bj::object{{"key", "crm"},
                                                  {"project_id", "p1"},
                                                  {"site_id", "s1"},
                                                  {"name_locales", {{"en", "CRM"}}},
                                                  {"sort", 2},
                                                  {"version_no", 7}}}}});
  auto list = NewClient(fake->url()).OpsTemplates(deadline());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].key, "crm");
  EXPECT_EQ((*list)[0].name_locales.at("en"), "CRM");
  EXPECT_EQ((*list)[0].version_no, 7);
  EXPECT_FALSE(fake->Last("/api/p/ops_tpl_list").at("headers").as_object().contains("authorization"));
}

// In a test build the endpoint file moves the built-in regions onto the fakes
// (a build without the override ignores the file: brand_endpoints_release).
TEST_F(PlatformTest, EndpointFileMovesTheRegionsInTestBuilds) {
  PELMAR_NEED_PART(brand::TestHooks() ? std::string()
                                      : std::string("this build has no test address override "
                                                    "(configure with -DPELMAR_TEST_HOOKS=ON, as make test does)"));
  PELMAR_NEED_PART(testkit::NodePeersMissing());
  auto main = startFake("127.0.0.2");
  auto intl = startFake("127.0.0.3");
  auto quendor = startFake("127.0.0.4");
  data.Write("endpoints.json",
             bj::serialize(bj::object{
                 {"lumbra_regions", bj::array{bj::object{{"host", main->url()}}, bj::object{{"host", intl->url()}},
                                              bj::object{{"host", quendor->url()}}}}}));
  testkit::ScopedEnv moved("PELMAR_TEST_ENDPOINTS", data.str("endpoints.json"));
  auto rows = AllClusters();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Host, main->url());
  EXPECT_EQ(rows[1].Host, intl->url());
  EXPECT_EQ(rows[2].Host, quendor->url());
  EXPECT_EQ(BuiltinHost(), main->url());
  EXPECT_EQ(DefaultHost(), main->url());
  EXPECT_TRUE(FetchSystemInfo(deadline(), rows[1].Host).ok());
  EXPECT_EQ(intl->Count("/api/tr/system_info"), 1);

  // The connections scope is for the main region only.
  auto ok = StartConnectionsOAuth(deadline(), main->url(), "http://127.0.0.1:1/_velmont/oauth/callback");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_NE(ok->URL.find("scope=profile+templates+projects+tables+llm+remote+site%3Aread+site%3Awrite+connections"),
            std::string::npos)
      << ok->URL;
  auto refused = StartConnectionsOAuth(deadline(), intl->url(), "http://127.0.0.1:1/_velmont/oauth/callback");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "connections preview is only available on " + main->url().substr(7));
}

}  // namespace
}  // namespace pelmar::lumbra
