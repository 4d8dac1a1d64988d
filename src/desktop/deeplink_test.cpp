/*
 * Runs DeepLinkURL over a table of links and compares the whole resulting string, so parameter
 * order and escaping are pinned along with acceptance. The function is pure, so the cases need no
 * shell or service and may stand in any order. A second test varies the scheme list instead of the
 * link.
 */
#include "desktop/deeplink.h"

#include <gtest/gtest.h>

namespace pelmar::desktop {
namespace {

// Must end in a slash, because DeepLinkURL appends the action to it directly.
const std::string kBase = "http://127.0.0.1:7799/_velmont/";
const std::vector<std::string> kSchemes{"pelmar", "velmont"};

TEST(DeepLinkURL, GrammarAndEncoding) {
  // Lengths at the limits, counted in bytes: a path of 2048 passes and 2049 does not, and 301 is
  // one too many for a name.
  const std::string name301(301, 'n'), path2048(2048, 'p'), path2049(2049, 'p');
  // Some cases differ by little: "new?" has an empty query and passes, while "new?&" has a query
  // that yields no parameter and is refused. A raw line break fails the first scan of the link;
  // "%0A" gets past that scan and is caught only once the value is decoded.
  struct Case {
    std::string link;
    std::string want;  // empty: refused
  } cases[] = {
      {"pelmar://new?template=blog&name=My%20Site&cluster=cn", kBase + "new?cluster=cn&name=My+Site&template=blog"},
      {"PELMAR://open/?project=demo&path=a%2Fb#files", kBase + "open?path=a%2Fb&project=demo#files"},
      {"velmont://open?project=demo", kBase + "open?project=demo"},
      {"pelmar://settings", kBase + "settings"},
      {"pelmar://settings/", kBase + "settings"},
      {"pelmar://new?", kBase + "new"},
      {"pelmar://new?name=a+b", kBase + "new?name=a+b"},
      {"pelmar://open?project=a&project=b", kBase + "open?project=b"},
      {"pelmar://open?project=demo#", kBase + "open?project=demo"},
      // Values stay values of the web application's own address.
      {"pelmar://new?template=../x", kBase + "new?template=..%2Fx"},
      {"pelmar://new?name=javascript:alert(1)", kBase + "new?name=javascript%3Aalert%281%29"},
      {"pelmar://open?path=%3Cscript%3E%22", kBase + "open?path=%3Cscript%3E%22"},
      {"pelmar://new?name=%E4%BD%A0%E5%A5%BD", kBase + "new?name=%E4%BD%A0%E5%A5%BD"},
      // A pair that does not decode is dropped, as the query parser drops it.
      {"pelmar://new?name=%zz&template=blog", kBase + "new?template=blog"},
      {"pelmar://open?path=" + path2048, kBase + "open?path=" + path2048},
      {"pelmar://new?name=" + std::string(300, 'n'), kBase + "new?name=" + std::string(300, 'n')},
      // Refused.
      {"pelmar://settings?x=1", ""},
      {"pelmar://open?project=demo&token=1", ""},
      {"pelmar://open/sub?project=demo", ""},
      {"pelmar://Open", ""},
      {"pelmar://open:80?project=demo", ""},
      {"pelmar://user@open", ""},
      {"pelmar://open#Top", ""},
      {"pelmar://open#a%zz", ""},
      {"pelmar://open.x", ""},
      {"pelmar://", ""},
      {"pelmar:open", ""},
      {"mailto:someone", ""},
      {"https://open?project=demo", ""},
      {"other://open?project=demo", ""},
      {"pelmar://new?&", ""},
      {"pelmar://new?name=" + name301, ""},
      {"pelmar://open?project=" + std::string(301, 'p'), ""},
      {"pelmar://open?path=" + path2049, ""},
      {"pelmar://new?name=a%09b", ""},
      {"pelmar://new?name=a%0Ab", ""},
      {"pelmar://new?name=a%00", ""},
      {"pelmar://new?name=a\nb", ""},
      {"pelmar://new?name=ok&name=bad%0A", ""},
      {"pelmar://javascript:alert(1)", ""},
  };
  // The failure message cuts the link, since the longest path cases exceed 2000 bytes.
  for (const auto& c : cases) EXPECT_EQ(DeepLinkURL(c.link, kBase, kSchemes), c.want) << c.link.substr(0, 120);
}

TEST(DeepLinkURL, OnlyTheGivenSchemes) {
  // The accepted schemes come from the argument alone, so "pelmar" has no standing of its own in
  // the next check.
  EXPECT_EQ(DeepLinkURL("quendor://settings", kBase, {"quendor"}), kBase + "settings");
  EXPECT_EQ(DeepLinkURL("pelmar://settings", kBase, {"quendor"}), "");
  EXPECT_EQ(DeepLinkURL("pelmar://settings", kBase, {}), "") << "an edition with a main view has none";
}

}  // namespace
}  // namespace pelmar::desktop
