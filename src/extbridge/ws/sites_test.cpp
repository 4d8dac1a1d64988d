// The site patterns of the extension's profiles and the choice of a profile
// for a page.
#include "extbridge/ws/sites.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"

namespace pelmar::extbridge {
namespace {

TEST(Sites, PatternsAllowByHostAndScheme) {
  struct Case {
    const char* pattern;
    const char* url;
    bool allowed;
  } cases[] = {
      {"*://*/*", "https://shop.test/cart", true},
      {"*://*/*", "http://127.0.0.1:8080/", true},
      {"https://*.example.com/*", "https://example.com/", true},
      {"https://*.example.com/*", "https://a.example.com/x", true},
      {"https://*.example.com/*", "https://a.b.example.com/x", true},
      {"https://*.example.com/*", "https://badexample.com/", false},
      {"https://*.example.com/*", "http://a.example.com/", false},               // another scheme
      {"HTTPS://*.example.com/*", "https://a.example.com/", false},              // schemes compare exactly
      {"https://*.EXAMPLE.com/*", "https://A.Example.COM/", true},               // hosts do not
      {"https://example.com:8443/*", "https://example.com:8443/", false},        // a port matches nothing
      {"https://example.com/only/here", "https://example.com/elsewhere", true},  // the path plays no part
      {"https://example.com", "https://example.com/", true},
      {"example.com", "https://example.com/", false},  // no scheme part
      {"*://*/*", "not a url", false},
      {"*://*/*", "file:///etc/passwd", false},  // no host name
  };
  for (const auto& c : cases) EXPECT_EQ(Allows({c.pattern}, c.url), c.allowed) << c.pattern << " " << c.url;
  EXPECT_FALSE(Allows({}, "https://example.com/"));
  EXPECT_TRUE(Allows({"https://a.test/*", "https://*.example.com/*"}, "https://www.example.com/"));
}

TEST(Sites, PickByNameSitesAndActivity) {
  i18n::SetLocale([] { return std::string("en"); });
  const std::vector<Candidate> conns = {
      {"pelmar-a", {"https://*.example.com/*"}, 3},
      {"pelmar-b", {"https://shop.test/*"}, 9},
      {"pelmar-c", {}, 9},
  };
  struct Case {
    const char* id;
    const char* url;
    size_t index;
    bool grant;
  } cases[] = {
      {"", "https://a.example.com/", 0, false},  // only the less active one allows it: no grant needed
      {"", "https://shop.test/", 1, false},
      {"", "https://other.test/", 1, true},  // nobody allows it: the most recently active, first of a tie
      {"", "", 1, false},
      {"pelmar-c", "https://a.example.com/", 2, true},
      {"pelmar-a", "https://a.example.com/", 0, false},
      {"pelmar-a", "", 0, false},
  };
  for (const auto& c : cases) {
    auto got = Pick(conns, c.id, c.url);
    ASSERT_TRUE(got.ok()) << c.id << " " << c.url;
    EXPECT_EQ(got->index, c.index) << c.id << " " << c.url;
    EXPECT_EQ(got->needsGrant, c.grant) << c.id << " " << c.url;
  }
  EXPECT_EQ(Pick(conns, "pelmar-x", "").error().Message(),
            "That Chrome isn't connected (pelmar-x): open it and make sure the Pelmar extension is on");
  auto none = Pick({}, "", "https://a.example.com/");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), ErrNotConnected()));
  EXPECT_EQ(none.error().Message(), "browser extension not connected");
}

}  // namespace
}  // namespace pelmar::extbridge
