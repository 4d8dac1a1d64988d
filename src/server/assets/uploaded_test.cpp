/*
 * Checks GET /_velmont/uploaded/<name> on a server that registerAssets has set up. Files are put
 * into the store directly with saveOfflineAsset, past the upload route, and fetched by the name
 * left when /_pelmar/uploaded/ is cut from the returned address. The first half looks at the body
 * and headers of stored files, the second at paths that must not lead to a file outside the store.
 */
#include "server/assets/uploaded.h"

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/assets.h"
#include "server/test_util.h"

namespace pelmar::server::assets {
namespace {

using pelmar::assets::saveOfflineAsset;
using testing::TestServer;

// The detour through unsigned char keeps bytes above 0x7f from reaching toupper as negative
// numbers, for which it is undefined.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(AssetStore, ServedUnderTheServicesPrefix) {
  TestServer t([](Registry& r) { registerAssets(r); });
  auto a = saveOfflineAsset(t.dir.string(), "pic.png", "image/png", "\x89PNG\r\n\x1a\nrest");
  ASSERT_TRUE(a.ok());
  const std::string name = a->url.substr(std::string("/_pelmar/uploaded/").size());

  auto ok = t.serve(testing::localRequest("GET", "/_velmont/uploaded/" + name));
  EXPECT_EQ(ok.code(), 200);
  EXPECT_EQ(ok.body(), "\x89PNG\r\n\x1a\nrest");
  EXPECT_EQ(ok.header().Get("Content-Type"), "image/png");
  EXPECT_EQ(ok.header().Get("Cache-Control"), "public, max-age=31536000, immutable");

  // Whatever was stored, it is never sniffed, and what could run (a page, a
  // drawing with scripts, XML, a script, or bytes without a known type) runs
  // in a sandbox; a PDF goes to the browser's viewer as it is.
  struct Case {
    const char *name, *type, *bytes, *served;
    bool sandboxed;
  } cases[] = {
      {"a.html", "text/html", "<script>1</script>", "text/html; charset=utf-8", true},
      {"a.svg", "image/svg+xml", "<svg><script>1</script></svg>", "image/svg+xml", true},
      {"a.xml", "application/xml", "<x/>", "", true},
      {"a.js", "text/javascript", "alert(1)", "", true},
      {"a", "", "<html><script>1</script>", "", true},
      {"a.pdf", "application/pdf", "%PDF-1.4", "application/pdf", false},
  };
  for (const Case& c : cases) {
    auto stored = saveOfflineAsset(t.dir.string(), c.name, c.type, c.bytes);
    ASSERT_TRUE(stored.ok()) << c.name;
    auto got = t.serve(testing::localRequest(
        "GET", "/_velmont/uploaded/" + stored->url.substr(std::string("/_pelmar/uploaded/").size())));
    EXPECT_EQ(got.code(), 200) << c.name;
    // An empty served means that the type is not compared for this case.
    if (*c.served) {
      EXPECT_EQ(got.header().Get("Content-Type"), c.served) << c.name;
    }
    EXPECT_EQ(got.header().Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(got.header().Get("Content-Security-Policy"), c.sandboxed ? "sandbox" : "") << c.name;
  }

  // Placed beside the assets directory, so that a path escaping by one level would find it; its
  // text is then looked for in the answers.
  std::ofstream(t.dir / "secret.txt") << "outside the store";
  for (const std::string& path : std::vector<std::string>{
           "/_velmont/uploaded/" + std::string(32, 'b'),  // missing
           "/_velmont/uploaded/../secret.txt", "/_velmont/uploaded/%2e%2e/secret.txt",
           "/_velmont/uploaded/" + upper(name.substr(0, 32)), "/_velmont/uploaded/" + name.substr(0, 32) + "..png",
           "/_velmont/uploaded/..%5csecret.txt"}) {
    auto r = t.serve(testing::localRequest("GET", path));
    // The service's mux sends a path with ".." to its clean form first.
    EXPECT_TRUE(r.code() == 404 || r.code() == 301) << path << ": " << r.code();
    EXPECT_EQ(r.body().find("outside"), std::string::npos) << path;
    // A refused name and a missing file get the same text, so the answer does not tell them apart.
    // A redirect is not held to that text.
    if (r.code() == 404) {
      EXPECT_EQ(r.body(), "404 page not found\n") << path;
    }
  }
}

}  // namespace
}  // namespace pelmar::server::assets
