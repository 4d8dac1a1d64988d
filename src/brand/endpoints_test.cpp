/*
 * Checks the built-in addresses and their override in both kinds of build, with TestHooks()
 * choosing at run time which expectations apply to the same file.
 */
#include "brand/endpoints.h"

#include <gtest/gtest.h>

#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace pelmar::brand {
namespace {

TEST(Endpoints, OverrideFileOnlyInTestBuilds) {
  testkit::TempDir dir("endpoints");
  // The rows cover both ways to a domain: the first and third have none and show their host
  // without the scheme, the second brings its own. Only the Google token is given, so the other
  // Google addresses must stay built in.
  dir.Write("endpoints.json", R"({"lumbra_regions": [{"host": "http://127.0.0.2:4100"},
      {"host": "http://127.0.0.3:4100", "domain": "intl.test"}, {"host": "http://127.0.0.4:4100"}],
      "google": {"token": "http://127.0.0.7:4200/token"}})");
  testkit::ScopedEnv env("PELMAR_TEST_ENDPOINTS", dir.str("endpoints.json"));
  const Endpoints e = BuiltinEndpoints();
  // A fatal check, since the lines below index three rows.
  ASSERT_EQ(e.LumbraRegions.size(), 3u);
  if (TestHooks()) {
    EXPECT_EQ(e.LumbraRegions[0].Host, "http://127.0.0.2:4100");
    EXPECT_EQ(e.LumbraRegions[0].Domain, "127.0.0.2:4100");
    EXPECT_EQ(e.LumbraRegions[1].Domain, "intl.test");
    EXPECT_EQ(e.LumbraRegions[2].Host, "http://127.0.0.4:4100");
    EXPECT_EQ(e.Google.Token, "http://127.0.0.7:4200/token");
    EXPECT_EQ(e.Google.Auth, "https://accounts.google.com/o/oauth2/v2/auth");  // not given: built in
  } else {
    // Without the hooks the setting is still present but must have no effect.
    EXPECT_EQ(e.LumbraRegions[0].Host, "https://lumbra.cn");
    EXPECT_EQ(e.LumbraRegions[1].Host, "https://lumbra.com");
    EXPECT_EQ(e.LumbraRegions[2].Host, "https://quendor.com");
  }
}

TEST(Endpoints, BuiltInWithoutTheSetting) {
  // Clears any value from the surrounding environment, which a test build would otherwise follow.
  testkit::ScopedEnv env("PELMAR_TEST_ENDPOINTS", std::nullopt);
  const Endpoints e = BuiltinEndpoints();
  ASSERT_EQ(e.LumbraRegions.size(), 3u);
  EXPECT_EQ(e.LumbraRegions[0].Host, "https://lumbra.cn");
  EXPECT_EQ(e.LumbraRegions[0].Domain, "lumbra.cn");
}

TEST(Endpoints, WithoutScheme) {
  // Ports and IPv6 brackets survive, and schemes other than http and https are left in place.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://lumbra.cn", "lumbra.cn"},
      {"http://127.0.0.2:4100", "127.0.0.2:4100"},
      {"http://[::1]:41761", "[::1]:41761"},
      {"lumbra.cn", "lumbra.cn"},
      {"wss://x.test", "wss://x.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutScheme(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelmar::brand
