/*
 * Checks fetching, caching and falling back against a test platform whose switches make it go
 * down, lose a path, redirect or send a given body. Time is a manual clock, so minutes pass at
 * once and the expected number of requests is exact. With the platform down a fetch costs two
 * requests, one for each path, which is how the tests tell a new attempt from an answer out of
 * memory.
 */
#include "localsite/siteconf/system_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "i18n/i18n.h"
#include "localsite/siteconf/test_platform.h"
#include "testkit/temp_dir.h"

namespace pelmar::localsite::siteconf {
namespace {

class SystemConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  std::string file() const { return systemConfigPath(cache.str(), platform.address()); }
  // Each call gives a new object with empty memory on the same file and clock, which is how a
  // restart is played. Loopback http is allowed because the platform's address isn't https.
  std::unique_ptr<SystemConfig> make() {
    return std::make_unique<SystemConfig>(
        platform.address(), "", file(),
        [](const base::Context& ctx, const std::string& host) {
          FetchOptions o;
          o.allowLoopbackHTTP = true;
          return fetchRenderConfig(ctx, host, o);
        },
        clock);
  }
  TestPlatform platform;
  testkit::TempDir cache;
  base::ManualClock clock;
  base::Context ctx = base::Context::Background();
};

TEST_F(SystemConfigTest, PlatformDownFallsBackAndRetriesAMinuteLater) {
  platform.down = true;
  auto sys = make();
  RenderConfig first = sys->get(ctx);
  EXPECT_EQ(first.import_map, builtinRenderConfig("").import_map);
  EXPECT_EQ(platform.requests(), 2);  // both paths tried
  // The built-in fallback isn't written to disk, so a later start can't take it for the platform's
  // answer.
  EXPECT_FALSE(std::filesystem::exists(file()));

  // The fallback was dated 9 minutes back, so at 59 seconds it is still fresh; the one second
  // added further down brings its age to 10 minutes and causes a new request.
  clock.Advance(std::chrono::seconds(59));
  sys->get(ctx);
  EXPECT_EQ(platform.requests(), 2);

  {
    std::lock_guard<std::mutex> lock(platform.mu);
    platform.down = false;
  }
  clock.Advance(std::chrono::seconds(1));
  RenderConfig fetched = sys->get(ctx);
  EXPECT_EQ(fetched.import_map.at("gsap"), "https://cdn.example/gsap@3");
  EXPECT_EQ(fetched.CDN, "");
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(std::filesystem::path(file()).filename(), "system-" + hostKey(platform.address()) + ".json");
  EXPECT_EQ(hostKey(platform.address()).size(), 8u);

  // Fresh for ten minutes, then asked again; a failure keeps what is held.
  int before = platform.requests();
  clock.Advance(std::chrono::minutes(9));
  sys->get(ctx);
  EXPECT_EQ(platform.requests(), before);
  {
    std::lock_guard<std::mutex> lock(platform.mu);
    platform.down = true;
  }
  // 9 + 1 minutes make the age exactly 10, which no longer counts as fresh; both paths fail and
  // the held map stays.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(sys->get(ctx).import_map, fetched.import_map);
  EXPECT_EQ(platform.requests(), before + 2);

  // A restart with the platform down takes the disk copy.
  auto restarted = make();
  EXPECT_EQ(restarted->get(ctx).import_map, fetched.import_map);
  // The platform's address for react stays although the extra entry names another one.
  EXPECT_EQ(mergeImportMap(&fetched, {{"react", "https://x.example/r"}}).at("react"), "https://cdn.example/react@19");
}

TEST_F(SystemConfigTest, SecondPathAndBadAnswers) {
  {
    std::lock_guard<std::mutex> lock(platform.mu);
    platform.trMissing = true;
  }
  // The trailing slash must be dropped, or the recorded paths would begin with two slashes. {true}
  // sets allowLoopbackHTTP and leaves the limit at its default.
  base::Result<RenderConfig> got = fetchRenderConfig(ctx, platform.address() + "/", {true});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(platform.paths, (std::vector<std::string>{"/api/tr/system_info", "/api/r/system_info"}));

  struct Case {
    std::string body, error;
  };
  // The errors name the second path, since the failure of the last attempt is returned. The latter
  // two cases fix just the start and leave the decoder's wording open.
  const Case cases[] = {
      {R"({"render_config":{"import_map":{}}})", "/api/r/system_info: render_config.import_map is empty"},
      {"not json", "/api/r/system_info: "},
      {R"({"render_config":{"import_map":{"a":1}}})", "/api/r/system_info: "},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(platform.mu);
      platform.body = c.body;
      platform.trMissing = false;
    }
    base::Result<RenderConfig> r = fetchRenderConfig(ctx, platform.address(), {true});
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
  }
  {
    std::lock_guard<std::mutex> lock(platform.mu);
    platform.down = true;
  }
  base::Result<RenderConfig> r = fetchRenderConfig(ctx, platform.address(), {true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "/api/r/system_info: HTTP 503");
}

TEST_F(SystemConfigTest, OnlyHttpsUnlessLoopbackIsAllowed) {
  // Without the option even the loopback platform is refused, and the count of 0 below shows that
  // nothing reached it.
  for (const std::string& address : {platform.address(), std::string("http://example.com"), std::string("ftp://x")}) {
    base::Result<RenderConfig> r = fetchRenderConfig(ctx, address);
    ASSERT_FALSE(r.ok()) << address;
    EXPECT_EQ(r.error().Message(), "The platform address must use https: " + address);
  }
  base::Result<RenderConfig> r = fetchRenderConfig(ctx, "http://example.com", {true});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kRefused));
  EXPECT_EQ(platform.requests(), 0);

  // Nor may a redirect lead to plain http elsewhere.
  {
    std::lock_guard<std::mutex> lock(platform.mu);
    platform.redirect = "http://example.com/api/r/system_info";
  }
  r = fetchRenderConfig(ctx, platform.address(), {true});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kRefused)) << r.error().Message();
  // Each path reaches the platform once; the redirect is refused, and the loop then goes on to the
  // second path.
  EXPECT_EQ(platform.requests(), 2);
}

TEST_F(SystemConfigTest, NoPlatformHoldsTheBuiltinOnThePublicCDN) {
  int fetches = 0;
  SystemConfig sys(
      "", "", cache / "system-x.json",
      [&](const base::Context&, const std::string&) -> base::Result<RenderConfig> {
        fetches++;
        return base::IOError("unused");
      },
      clock);
  RenderConfig rc = sys.get(ctx);
  EXPECT_EQ(rc.CDN, kPublicCDN);
  EXPECT_EQ(rc.import_map.at("react"), std::string(kPublicCDN) + "/react@19.2.4");
  // Two hours is far past the freshness limit, yet without a platform address the fetch isn't
  // called.
  clock.Advance(std::chrono::hours(2));
  sys.get(ctx);
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(hostKey(""), "e3b0c442");
}

}  // namespace
}  // namespace pelmar::localsite::siteconf
