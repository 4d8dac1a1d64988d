/*
 * Checks what the web application's addresses answer, from redirects and cache headers to byte
 * ranges, the manifest and an edition's replacements. The fixture builds a small web folder inside
 * a TestServer's directory and hangs it on the core, and requests then go through the whole
 * handler chain to handleStatic or handleManifest. Whether a request is marked as a document
 * navigation decides between a redirect and the file itself. The last test calls rootShellURL
 * directly, without a server.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "brand/brand.h"
#include "http/content.h"
#include "server/core.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "webui/webui.h"

namespace pelmar::server {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::localRequest;
using testing::TestServer;
using testkit::WriteFile;

// The title must be exactly this text, because handleStatic searches for it when an edition
// renames the page. Tests compare the whole page byte for byte.
constexpr const char* kPage = "<html><head><title>Pelmar</title></head><body>app</body></html>";

// A core whose web files are a folder like the one given with --web.
class WebFiles : public ::testing::Test {
 protected:
  // The server comes first because the web folder lies in its directory, and the files are in
  // place before the core gets the folder.
  void SetUp() override {
    ts = std::make_unique<TestServer>([](Registry& reg) { registerCore(reg); });
    web = ts->dir / "web";
    WriteFile(web / "index.html", kPage);
    WriteFile(web / "assets" / "app.js", "console.log(1)\n");
    WriteFile(web / "icon-192.png", "\x89PNG");
    // The dot makes this count as a file path, so a request for it can't fall back to index.html
    // and must end in 404.
    fs::create_directories(web / "folder.d");
    ts->s.C().web = webui::DirFS(web.string());
  }

  // Without the navigation flag no Sec-Fetch-Dest header is sent, so handleStatic treats the
  // request as a plain fetch and never redirects it.
  http::Recorder get(const std::string& target, bool navigation = false) {
    http::Request r = localRequest("GET", target);
    if (navigation) r.header.Set("Sec-Fetch-Dest", "document");
    return ts->serve(std::move(r));
  }

  std::unique_ptr<TestServer> ts;
  fs::path web;
};

// A navigation to a page path under the prefix is sent to "/", with the screen carried as a query
// key. For "/_velmont/settings?tab=llm" the key "settings" joins tab=llm, and the "=" after it is
// dropped: "/?settings&tab=llm".
TEST_F(WebFiles, NavigationsGoToTheRootAddress) {
  struct Case {
    const char* target;
    const char* location;
  };
  // A path parameter becomes the new address when sameOriginPath accepts it, as with "/orders".
  // Otherwise it stays an encoded parameter of "/". "/%252F/evil.example" is decoded once by the
  // query to "/%2F/evil.example", which looks plain; decoding it again gives a leading "//", so it
  // is refused.
  const Case cases[] = {
      {"/_velmont/", "/"},
      {"/_velmont/index.html", "/"},
      {"/_velmont/settings", "/?settings"},
      {"/_velmont/settings?tab=llm", "/?settings&tab=llm"},
      {"/_velmont/?path=/orders", "/orders"},
      {"/_velmont/?path=//other", "/?path=%2F%2Fother"},
      {"/_velmont/?path=/%5Cother", "/?path=%2F%5Cother"},
      // Browsers drop tabs and line breaks, and read "\\" as "/".
      {"/_velmont/?path=/%09/evil.example", "/?path=%2F%09%2Fevil.example"},
      {"/_velmont/?path=/%09%5Cevil.example", "/?path=%2F%09%5Cevil.example"},
      {"/_velmont/?path=/%0A/evil.example", "/?path=%2F%0A%2Fevil.example"},
      {"/_velmont/?path=/%252F/evil.example", "/?path=%2F%252F%2Fevil.example"},
      {"/_velmont/?path=/orders%3Fx%3D1%09", "/?path=%2Forders%3Fx%3D1%09"},
      {"/_pelmar/chats/abc/", "/?chats%2Fabc="},
  };
  for (const Case& c : cases) {
    auto w = get(c.target, true);
    EXPECT_EQ(w.code(), 302) << c.target;
    EXPECT_EQ(w.sentHeader().Get("Location"), c.location) << c.target;
  }
  // A navigation to a file is not a page: it gets the file.
  auto js = get("/_velmont/assets/app.js", true);
  EXPECT_EQ(js.code(), 200);
  EXPECT_EQ(js.body(), "console.log(1)\n");
}

// A path without a dot in its last segment falls back to index.html when no such file exists,
// which lets the application route it.
TEST_F(WebFiles, FilesAndThePage) {
  // A fetch of a page path gets the application's page.
  auto page = get("/_velmont/anything");
  EXPECT_EQ(page.code(), 200);
  EXPECT_EQ(page.body(), kPage);
  EXPECT_EQ(page.sentHeader().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(page.sentHeader().Get("Content-Type"), "text/html; charset=utf-8");

  // Files under assets/ may be cached for a year, while the page must be checked again each time.
  // The icon lies outside assets/ and gets no Cache-Control.
  auto js = get("/_velmont/assets/app.js");
  EXPECT_EQ(js.sentHeader().Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(js.sentHeader().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(js.sentHeader().Get("Last-Modified").empty());

  auto icon = get("/_velmont/icon-192.png");
  EXPECT_EQ(icon.sentHeader().Get("Content-Type"), "image/png");
  EXPECT_EQ(icon.sentHeader().Get("Cache-Control"), "");

  // A missing name with an extension must not get the page, or a script or style request would
  // receive HTML with status 200.
  for (const char* target : {"/_velmont/missing.js", "/_velmont/assets/gone.css", "/_velmont/folder.d"}) {
    auto w = get(target);
    EXPECT_EQ(w.code(), 404) << target;
    EXPECT_EQ(w.body(), "404 page not found\n") << target;
  }
}

TEST_F(WebFiles, MissingPageAndNoFiles) {
  // Now the fall-back itself fails: "anything" isn't found, and neither is index.html after it.
  fs::remove(web / "index.html");
  auto w = get("/_velmont/anything");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");

  // The check for a missing web tree comes first in handleStatic, so the answer is 503 whatever
  // the path.
  ts->s.C().web = nullptr;
  auto none = get("/_velmont/");
  EXPECT_EQ(none.code(), 503);
  EXPECT_EQ(none.sentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(none.body(), "The frontend isn't built: run make web first, or pass a directory with --web\n");
}

// app.js has 15 bytes, the line break included. Both ends of a range count, so 0-6 is the seven
// bytes of "console", and -3 means the last three. A start of 99 lies past the end and gives 416
// with the real size.
TEST_F(WebFiles, RangesAndConditions) {
  http::Request r = localRequest("GET", "/_velmont/assets/app.js");
  r.header.Set("Range", "bytes=0-6");
  auto part = ts->serve(r);
  EXPECT_EQ(part.code(), 206);
  EXPECT_EQ(part.body(), "console");
  EXPECT_EQ(part.sentHeader().Get("Content-Range"), "bytes 0-6/15");

  r.header.Set("Range", "bytes=-3");
  EXPECT_EQ(ts->serve(r).body(), "1)\n");

  r.header.Set("Range", "bytes=99-");
  auto bad = ts->serve(r);
  EXPECT_EQ(bad.code(), 416);
  EXPECT_EQ(bad.sentHeader().Get("Content-Range"), "bytes */15");

  auto first = get("/_velmont/assets/app.js");
  http::Request again = localRequest("GET", "/_velmont/assets/app.js");
  // Sends back the server's own Last-Modified text, so the file counts as unchanged. The 1990 date
  // below is older than the file and brings the full answer again.
  again.header.Set("If-Modified-Since", first.sentHeader().Get("Last-Modified"));
  auto same = ts->serve(again);
  EXPECT_EQ(same.code(), 304);
  EXPECT_EQ(same.body(), "");

  again.header.Set("If-Modified-Since", "Mon, 01 Jan 1990 00:00:00 GMT");
  EXPECT_EQ(ts->serve(again).code(), 200);
}

// The project has to be ready, the request local and the host without a project name before a
// navigation is moved to the project's origin.
TEST_F(WebFiles, ProjectOriginNavigation) {
  testing::tweakSettings(*ts->cfg, [](config::Settings& s) { s.Backend = "shop"; });
  ts->readyProject("shop");
  // A navigation on the shared address shows the page, then moves to the
  // project's own origin with the same path and query.
  auto w = get("/orders?x=1", true);
  EXPECT_EQ(w.code(), 302);
  // projectURL ends in "/" and the target starts with one, so handleStatic drops the first before
  // joining them.
  EXPECT_EQ(w.sentHeader().Get("Location"), "http://shop.localhost:7799/orders?x=1");

  // On the project's origin the page itself is served.
  http::Request own = localRequest("GET", "/orders");
  own.host = "shop.localhost:7799";
  own.header.Set("Sec-Fetch-Dest", "document");
  own.header.Set("X-Pelmar-Project", "shop");
  auto page = ts->serve(own);
  EXPECT_EQ(page.code(), 200);
  EXPECT_EQ(page.body(), kPage);

  // With one origin for all projects it stays.
  std::optional<testkit::ScopedEnv> oneOrigin(std::in_place, "PELMAR_SINGLE_ORIGIN", "1");
  auto single = get("/orders", true);
  oneOrigin.reset();
  EXPECT_EQ(single.code(), 200);
  EXPECT_EQ(single.body(), kPage);
}

TEST_F(WebFiles, Manifest) {
  auto w = get("/_velmont/manifest.webmanifest");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "application/manifest+json; charset=utf-8");
  EXPECT_EQ(w.sentHeader().Get("Cache-Control"), "no-cache");
  // The text is compared whole, so the order in which handleManifest sets its keys matters too.
  // With no project chosen, the name is the product's.
  EXPECT_EQ(w.body(),
            R"({"id":"/","name":"Pelmar","short_name":"Pelmar","description":"Pelmar","start_url":"/","scope":"/",)"
            R"("display":"standalone","background_color":"#0a0a0a","theme_color":"#0a0a0a","icons":[)"
            R"({"src":"/_velmont/icon-192.png","sizes":"192x192","type":"image/png"},)"
            R"({"src":"/_velmont/icon-512.png","sizes":"512x512","type":"image/png"},)"
            R"({"src":"/_velmont/icon-maskable-512.png","sizes":"512x512","type":"image/png","purpose":"maskable"}]})"
            "\n");

  Server shop = ts->readyProject("shop");
  // Written after the project is ready, so the manifest has to pick up the name as it stands on
  // disk. The description stays the product name.
  WriteFile(fs::path(shop.P().ws.Dir) / ".pelmar" / "project.json", R"({"project_id":"shop","name":"My Shop"})");
  http::Request r = localRequest("GET", "/_velmont/manifest.webmanifest");
  r.host = "shop.localhost:7799";
  auto m = base::json::Parse(ts->serve(r).body());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("name"), "My Shop");
  EXPECT_EQ(m->at("description"), "Pelmar");
}

// An edition renames the page's title and may replace files.
TEST_F(WebFiles, EditionOverrides) {
  fs::path ed = ts->dir / "edition";
  // The name holds "&", "<" and ">" to show that it is escaped both in the title and in the meta
  // attribute.
  WriteFile(ed / "edition.json", R"({"name":"Acme & <Co>","port":8123})");
  WriteFile(ed / "web" / "icon-192.png", "acme icon");
  // handleStatic never takes index.html from the edition folder. It edits the title of the normal
  // page instead, so this text must not appear.
  WriteFile(ed / "web" / "index.html", "not used");
  std::optional<testkit::ScopedEnv> edition(std::in_place, "PELMAR_EDITION", ed.string());
  // The brand data is kept once loaded, so it has to be reset after the variable changes. The same
  // order is needed below when the edition is removed.
  brand::ResetForTest();

  auto page = get("/_velmont/");
  EXPECT_EQ(page.body(),
            "<html><head><title>Acme &amp; &lt;Co&gt;</title><meta name=\"pelmar-product\" "
            "content=\"Acme &amp; &lt;Co&gt;\"></head><body>app</body></html>");
  EXPECT_EQ(page.sentHeader().Get("Cache-Control"), "no-cache");
  auto icon = get("/_velmont/icon-192.png");
  EXPECT_EQ(icon.body(), "acme icon");
  // An edition's file is sent with no-cache, unlike the same icon from the web folder, which has
  // no such header.
  EXPECT_EQ(icon.sentHeader().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(brand::DefaultPort(), 8123);

  edition.reset();
  brand::ResetForTest();
  EXPECT_EQ(get("/_velmont/").body(), kPage);
}

TEST(RootShellURL, PathParameter) {
  struct Case {
    const char* target;
    const char* want;
  };
  // A path that passes replaces the whole address, its own query included. "relative" has no
  // leading slash, so it stays a parameter and the screen "x" is added beside it. The query is
  // encoded in key order, which puts a and b before settings.
  const Case cases[] = {
      {"/_velmont/?path=/", "/"},
      {"/_velmont/x?path=/a?b=1", "/a?b=1"},
      {"/_velmont/x?path=relative", "/?path=relative&x="},
      {"/_velmont/settings/?b=2&a=1", "/?a=1&b=2&settings"},
  };
  for (const Case& c : cases) EXPECT_EQ(rootShellURL(http::NewRequest("GET", c.target)), c.want) << c.target;
}

}  // namespace
}  // namespace pelmar::server
