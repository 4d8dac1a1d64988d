/*
 * Tests the text check for answer bodies, then the fetch and image proxies through their handlers.
 * A local peer answers by path and keeps the last request, so the tests can compare what was asked
 * of the proxy with what arrived outside. The peer is on a loopback address, which the outbound
 * policy refuses unless an environment variable allows it; the fixture sets that variable, and the
 * refusal tests clear it again. The peer's request count shows whether an answer came from the
 * network, the cache or the disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "server/handler_names.h"
#include "server/pages/test_fixture.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"

namespace pelmar::server::pages {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Compared as the start of a message, so further detail may follow it.
constexpr const char* kPrivateRefusal = "Access to localhost or private network addresses isn't allowed";

// A readable type decides alone: "\xff" under text/html is text, while "plain words" under
// octet-stream isn't. With a missing or malformed type the bytes decide, and "\xff\xfe" fails as
// it isn't valid UTF-8.
TEST(Codec, WhatIsText) {
  struct Case {
    const char* type;
    std::string body;
    bool text;
  } cases[] = {
      {"text/html; charset=utf-8", "\xff", true},
      {"application/json", "{}", true},
      {"application/ld+json", "{}", true},
      {"image/svg+xml", "<svg/>", true},
      {"application/javascript", "x", true},
      {"application/x-www-form-urlencoded", "a=1", true},
      {"APPLICATION/OCTET-STREAM", "plain words", false},
      {"image/png", "\x89PNG", false},
      {"", "plain words", true},
      {"", "\xff\xfe", false},
      {"garbage", "plain", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isText(c.type, c.body), c.text) << c.type;
}

class Proxies : public ::testing::Test, public PagesFixture {
 protected:
  // The members are constructed before this body runs, so env can be used here.
  Proxies() { allowPrivate(true); }
  void allowPrivate(bool on) {
    // Clearing the second name as well leaves the first as the one that decides, whatever the
    // machine's environment holds.
    env.Set("PELMAR_FETCH_ALLOW_PRIVATE", on ? std::optional<std::string>("1") : std::nullopt);
    env.Set("VELMONT_FETCH_ALLOW_PRIVATE", std::nullopt);
  }
  http::Recorder fetch(const bj::object& body) { return api(kApiFetch, "POST", base::json::Write(body)); }
  http::Recorder image(const std::string& url, const std::string& site = "") {
    // Escaping keeps the image's own query, such as ?size=2, inside the url parameter.
    http::Request r = testing::localRequest("GET", "/_velmont/img?url=" + http::QueryEscape(url));
    // An empty site sends no Sec-Fetch-Site field at all, as a client that doesn't know the field
    // would.
    if (!site.empty()) r.header.Set("Sec-Fetch-Site", site);
    return path(kHandleImage, std::move(r));
  }

  testkit::ScopedEnv env;
  // Declared before peer, so it exists before the server's handler can write to it and outlives
  // the server.
  testkit::TestRequest seen;
  testkit::TestServer peer{[this](const testkit::TestRequest& r, testkit::TestConn& c) {
    seen = r;
    // 6 MiB, one more than fetch keeps of a body.
    if (r.target == "/big") return c.Respond(200, {{"Content-Type", "text/plain"}}, std::string(6 << 20, 'a'));
    if (r.target == "/bin")
      return c.Respond(200, {{"Content-Type", "application/octet-stream"}}, "valid utf-8 all the same");
    // Written by hand to send an answer without a Content-Type. The void() after the comma gives
    // the return the same type as the others.
    if (r.target == "/untyped")
      return c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"), void();
    if (r.target == "/cookies")
      return c.Respond(404, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Vary", "Origin"}, {"Vary", "Accept"}}, "");
    if (r.target == "/page.html") return c.Respond(200, {{"Content-Type", "text/html"}}, "<html></html>");
    if (r.target == "/gone.png") return c.Respond(404, {{"Content-Type", "image/png"}}, "");
    // Matches by prefix, so a test can add a query and get a new address, and with it a new cache
    // key, for the same image.
    if (r.target.rfind("/cat.png", 0) == 0) return c.Respond(200, {{"Content-Type", "image/png"}}, "\x89PNG cat");
    c.Respond(200, {{"Content-Type", "application/json"}}, R"({"echo":")" + r.method + " " + r.body + R"("})");
  }};
};

TEST_F(Proxies, FetchAnswers) {
  // Several rules in one request: the fragment is dropped, the method is trimmed and put in
  // capitals, body_base64 wins over body, and the connection's own fields are not taken from the
  // page while user-agent and x-custom are.
  auto w = fetch({{"url", peer.URL("/echo#frag")},
                  {"method", " post "},
                  {"headers",
                   {{"host", "evil.test"},
                    {"content-length", "3"},
                    {"Connection", "close"},
                    {"user-agent", "page/1"},
                    {"x-custom", "v"}}},
                  {"body", "ignored"},
                  {"body_base64", base::Base64Encode("raw\x01")}});
  ASSERT_EQ(w.code(), 200) << w.body();
  bj::value v = jsonOf(w);
  EXPECT_EQ(v.at("ok"), true);
  EXPECT_EQ(v.at("status"), 200);
  EXPECT_EQ(v.at("status_text"), "OK");
  EXPECT_EQ(v.at("url"), bj::value(peer.URL("/echo")));
  EXPECT_EQ(v.at("body"), bj::value(std::string(R"({"echo":"POST raw)") + "\x01" + R"("})"));
  // The field is there only when the body was cut.
  EXPECT_FALSE(v.as_object().contains("truncated"));
  EXPECT_EQ(seen.header["host"], "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(seen.header["user-agent"], "page/1");
  EXPECT_EQ(seen.header["x-custom"], "v");
  EXPECT_NE(seen.header["connection"], "close");

  // With nothing but a URL the method and the user agent take their defaults.
  fetch({{"url", peer.URL("/echo")}});
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header["user-agent"], "Mozilla/5.0 (Pelmar)");

  bj::value big = jsonOf(fetch({{"url", peer.URL("/big")}}));
  EXPECT_EQ(big.at("truncated"), true);
  // 5 << 20 is 5242880 characters, cut from the 6291456 the peer sent.
  EXPECT_EQ(big.at("body").as_string().size(), 5u << 20);

  bj::value bin = jsonOf(fetch({{"url", peer.URL("/bin")}}));
  // The bytes are valid UTF-8, but the declared binary type decides, so they come as base64.
  EXPECT_FALSE(bin.as_object().contains("body"));
  EXPECT_EQ(*base::Base64Decode(std::string(bin.at("body_base64").as_string())), "valid utf-8 all the same");
  EXPECT_EQ(jsonOf(fetch({{"url", peer.URL("/untyped")}})).at("body"), "hello");

  bj::value cookies = jsonOf(fetch({{"url", peer.URL("/cookies")}}));
  // An outside 404 is a result to report to the page, not a failure of the proxy.
  EXPECT_EQ(cookies.at("ok"), false);
  EXPECT_EQ(cookies.at("status"), 404);
  // Repeated fields are joined into one text; Set-Cookie is left out instead, so the page doesn't
  // see outside cookies.
  EXPECT_EQ(cookies.at("headers").at("vary"), "Origin, Accept");
  EXPECT_FALSE(cookies.at("headers").as_object().contains("set-cookie"));
  EXPECT_FALSE(cookies.as_object().contains("body"));
}

// The first table runs with private addresses allowed, so its refusals come from the request
// itself; the second part turns the permission off.
TEST_F(Proxies, FetchRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not JSON", "{", 400, "The request body must be JSON: {url, method, headers, body}"},
      {"a header that is not a text", R"({"url":"http://a.test","headers":{"x":1}})", 400,
       "The request body must be JSON: {url, method, headers, body}"},
      {"no scheme", R"({"url":"example.com/x"})", 400, R"(url must be a full http(s) URL; got "example.com/x")"},
      {"another scheme", R"({"url":"file:///etc/passwd"})", 400,
       R"(url must be a full http(s) URL; got "file:///etc/passwd")"},
      {"bad base64", R"({"url":"http://a.test","body_base64":"%%"})", 400, "body_base64 isn't valid base64"},
      {"bad method", R"({"url":")" + peer.URL("/") + R"(","method":"GE T"})", 400, R"(invalid method "GE T")"},
  };
  for (const auto& c : cases) {
    auto w = api(kApiFetch, "POST", c.body);
    EXPECT_EQ(w.code(), c.status) << c.name;
    EXPECT_EQ(jsonOf(w).at("error"), bj::value(c.error)) << c.name;
  }

  allowPrivate(false);
  const int before = peer.requests();
  // The same peer by number and by name: localhost has to be refused too, although its text isn't
  // an address.
  for (const std::string& url : {peer.URL("/echo"), "http://localhost:" + std::to_string(peer.port()) + "/echo"}) {
    auto w = fetch({{"url", url}});
    EXPECT_EQ(w.code(), 502) << url;
    const std::string msg(jsonOf(w).at("error").as_string());
    EXPECT_EQ(msg.rfind("Request to " + url.substr(7, url.find('/', 7) - 7) + " failed: " + kPrivateRefusal, 0), 0u)
        << msg;
  }
  // An unchanged count proves that the refusal came before any request reached the peer.
  EXPECT_EQ(peer.requests(), before);
}

TEST_F(Proxies, ImagesAreCachedForAWeek) {
  const std::string url = peer.URL("/cat.png?size=2");
  auto first = image(url);
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(first.body(), "\x89PNG cat");
  EXPECT_EQ(first.sentHeader().Get("Content-Type"), "image/png");
  // 604800 seconds are 7 * 24 * 3600, the same week the server keeps the file.
  EXPECT_EQ(first.sentHeader().Get("Cache-Control"), "private, max-age=604800");
  EXPECT_EQ(first.sentHeader().Get("X-Content-Type-Options"), "nosniff");
  // An SVG can carry scripts; opened directly under this policy it can't run them or load
  // anything.
  EXPECT_EQ(first.sentHeader().Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(seen.header["user-agent"], "Velmont-image-proxy");
  EXPECT_EQ(seen.header["accept"], "image/avif,image/webp,image/png,image/jpeg,image/*;q=0.8");
  EXPECT_EQ(peer.requests(), 1);

  const fs::path dir = fs::path(ts.cfg->Dir) / "cache" / "img";
  // The key is the hash of the whole address, query included, so it is a plain file name whatever
  // the address contains.
  const std::string key = base::SHA256Hex(url);
  // Folder and files are for the owner alone (0700 and 0600), as they show which images were
  // viewed.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto meta = base::json::Parse(*base::ReadFile(dir / (key + ".json")));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->at("content_type"), "image/png");
  EXPECT_EQ(meta->at("url"), bj::value(url));

  // Same-origin and the browser's own requests are served, from the cache.
  for (const char* site : {"", "same-origin", "none"}) EXPECT_EQ(image(url, site).code(), 200) << site;
  EXPECT_EQ(peer.requests(), 1);
  // The fixture's clock moves, so nothing waits. At exactly seven days the copy still counts; one
  // second later it is fetched again.
  clock.Advance(std::chrono::hours(24 * 7));
  EXPECT_EQ(image(url).code(), 200);
  EXPECT_EQ(peer.requests(), 1);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(image(url).code(), 200);
  EXPECT_EQ(peer.requests(), 2);

  // A damaged record is fetched again and overwritten.
  ASSERT_TRUE(base::WriteFileAtomic(dir / (key + ".json"), "{").ok());
  EXPECT_EQ(image(url).code(), 200);
  EXPECT_EQ(peer.requests(), 3);
  // The count stays at 3, so the fetch before it has written a usable record again.
  EXPECT_EQ(image(url).code(), 200);
  EXPECT_EQ(peer.requests(), 3);
}

// The service's own uploaded assets are read from disk, never fetched.
TEST_F(Proxies, OwnAssetsComeFromDisk) {
  const std::string name = "0123456789abcdef0123456789abcdef.png";
  ASSERT_TRUE(base::MkdirAll(fs::path(ts.cfg->Dir) / "assets").ok());
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(ts.cfg->Dir) / "assets" / name, "\x89PNG own").ok());
  // The address may be a bare path or a full URL of this machine. Port 1 shows that the port isn't
  // compared, and both path prefixes lead to the same folder.
  for (const std::string& url : {"/_pelmar/uploaded/" + name, "http://127.0.0.1:7799/_velmont/uploaded/" + name,
                                 "http://localhost:1/_pelmar/uploaded/" + name}) {
    auto w = image(url);
    EXPECT_EQ(w.code(), 200) << url;
    EXPECT_EQ(w.body(), "\x89PNG own") << url;
    EXPECT_EQ(w.sentHeader().Get("Content-Type"), "image/png") << url;
    EXPECT_EQ(w.sentHeader().Get("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    EXPECT_EQ(w.sentHeader().Get("X-Content-Type-Options"), "nosniff");
  }
  // A well-formed name without a file ends in 404; it doesn't fall back to a fetch.
  EXPECT_EQ(image("/_pelmar/uploaded/ffffffffffffffffffffffffffffffff.png").code(), 404);
  // Only the whole address counts: anything else is an outside address.
  EXPECT_EQ(image("/_pelmar/uploaded/" + name + "/../x").code(), 400);
  // Holds for the refused addresses above as well as for the served ones.
  EXPECT_EQ(peer.requests(), 0);
}

TEST_F(Proxies, ImageRefusals) {
  // The first two rows name an image the peer would serve, so only the Sec-Fetch-Site value can be
  // the reason for the 403.
  struct Case {
    const char* name;
    std::string url;
    std::string site;
    int status;
    std::string body;
  } cases[] = {
      {"another site", peer.URL("/cat.png"), "cross-site", 403, "The image proxy is only for Pelmar's own pages\n"},
      {"a sibling site", peer.URL("/cat.png"), "same-site", 403, "The image proxy is only for Pelmar's own pages\n"},
      {"not a URL", "cat.png", "", 400, "url must be an http / https image URL\n"},
      {"another scheme", "ftp://a.test/cat.png", "", 400, "url must be an http / https image URL\n"},
      {"a page", peer.URL("/page.html"), "", 502, "This URL isn't an image (text/html)\n"},
      {"missing", peer.URL("/gone.png"), "", 502, "The image URL returned 404\n"},
  };
  for (const auto& c : cases) {
    auto w = image(c.url, c.site);
    EXPECT_EQ(w.code(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
  }
  http::Request post = testing::localRequest("POST", "/_velmont/img?url=x");
  auto w = path(kHandleImage, std::move(post));
  // url=x alone would give 400, so 405 shows that the method is checked first.
  EXPECT_EQ(w.code(), 405);
  EXPECT_EQ(w.body(), "Only GET is supported\n");

  allowPrivate(false);
  auto refused = image(peer.URL("/cat.png?other"));
  EXPECT_EQ(refused.code(), 502);
  EXPECT_EQ(refused.body().rfind(kPrivateRefusal, 0), 0u) << refused.body();
  // A refused fetch must leave no file behind that a later request could be served from.
  EXPECT_FALSE(fs::exists(fs::path(ts.cfg->Dir) / "cache" / "img" / base::SHA256Hex(peer.URL("/cat.png?other"))));
}

}  // namespace
}  // namespace pelmar::server::pages
