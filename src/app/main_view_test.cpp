// The desktop shell's main-view reports to the running service, under an
// edition folder that names the main view: the site's own MCP server (an SDK
// peer that checks and records the Cookie header) connected through the real
// hub, and the site's platform account compared at the fake platform.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/service_fixture.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "brand/brand.h"
#include "httpc/client.h"
#include "lumbra/host.h"
#include "lumbra/token.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

class MainViewService : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    site = std::make_unique<testkit::Listener>(testkit::NodePeer("mcp-hub-peer.mjs", {"http", "--cookie", "a=1; b=2"}));
    ASSERT_FALSE(site->url().empty()) << site->error();
    fake = std::make_unique<testkit::FakeLumbra>("127.0.0.5");
    ASSERT_FALSE(fake->url().empty()) << fake->error();
    host = lumbra::NormHost(fake->url());
    fake->State({{"tokens", bj::array{bj::object{{"access", "pat-a"}}, bj::object{{"access", "site-b"}}}},
                 {"selves", bj::object{{"site-b", {{"id", "u2"}, {"username", "bee"}, {"email", "b@example.com"}}}}}});
    dir.Write("config.json", R"({"language":"en"})");
  }
  void TearDown() override {
    live.stop();
    env.Set("PELMAR_EDITION", std::nullopt);
    brand::ResetForTest();
  }

  // Starts the service under an edition of these contents.
  void start(const bj::object& edition) {
    dir.Write("edition/edition.json", base::json::Write(edition));
    live.prepare(dir, env);
    env.Set("PELMAR_EDITION", dir.str("edition"));
    brand::ResetForTest();
    ASSERT_TRUE(lumbra::StoreStaticToken(host, "pat-a").ok());
    auto st = live.start(kWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return live.call(method, path, body, "", kWait);
  }
  // The hub's status of the site server, or empty when it is not listed.
  std::string siteStatus() {
    Reply r = call("GET", "settings/mcp");
    if (r.status != 200 || !r.body.is_object()) return "?";
    for (const bj::value& s : r.body.at("servers").as_array())
      if (s.at("name") == "shop") return std::string(s.at("status").as_string());
    return "";
  }
  // What the site peer saw last.
  bj::value seen(const std::string& path) {
    auto r = httpc::Client().Get(base::Context::WithTimeout(base::Context::Background(), kWait), site->url() + path);
    return r.ok() ? parseOr(r->body) : bj::value();
  }

  testkit::TempDir dir;
  testkit::ScopedEnv env;
  LiveService live;
  std::unique_ptr<testkit::Listener> site;
  std::unique_ptr<testkit::FakeLumbra> fake;
  std::string host;
};

TEST_F(MainViewService, Reports) {
  start({{"lumbra_host", host},
         {"main_view",
          {{"url", site->url() + "/app"},
           {"mcp", {{"name", "shop"}, {"path", "/mcp"}, {"cookies", {"a", "b"}}}},
           {"account_cookie", "sid"}}}});
  const std::string ok = R"({"ok":true,"account_switched":false})";
  struct Case {
    const char* name;
    bj::object report;
    int code;
    std::string answer;
    std::string server;  // the site server's hub status afterwards; empty: not listed
    bool signedIn;       // the service's platform sign-in afterwards
  };
  const Case cases[] = {
      {"not an http address", {{"url", "ftp://x"}}, 400, R"({"error":"Invalid URL"})", "", true},
      {"another origin registers nothing",
       {{"url", "http://127.0.0.1:1/app"}, {"cookies", {{"a", "1"}, {"b", "2"}}}},
       200,
       ok,
       "",
       true},
      {"the listed cookies register the site server",
       {{"url", site->url() + "/app/orders"}, {"title", "Orders"}, {"cookies", {{"b", "2"}, {"a", "1"}, {"c", "3"}}}},
       200,
       ok,
       "connected",
       true},
      {"the account cookie of another platform user",
       {{"url", host + "/account"}, {"cookies", {{"sid", "site-b"}}}},
       200,
       R"({"ok":true,"account_switched":true})",
       "",
       false},
      {"back on the site",
       {{"url", site->url() + "/app"}, {"cookies", {{"a", "1"}, {"b", "2"}}}},
       200,
       ok,
       "connected",
       false},
      {"an empty address removes the site server", {{"url", ""}}, 200, ok, "", false},
  };
  for (const Case& c : cases) {
    Reply r = call("POST", "settings/main_view", base::json::Write(c.report));
    EXPECT_EQ(r.status, c.code) << c.name << ": " << r.text;
    EXPECT_EQ(base::TrimSpace(r.text), c.answer) << c.name;
    // Cookies never reach an answer or a file.
    EXPECT_EQ(r.text.find("a=1"), std::string::npos) << c.name;
    EXPECT_EQ(base::ReadFile(dir.str("mcp.json")).value_or("").find("a=1"), std::string::npos) << c.name;
    std::string status;
    EXPECT_TRUE(testkit::Eventually([&] { return (status = siteStatus()) == c.server; }, kWait))
        << c.name << ": " << status;
    EXPECT_EQ(lumbra::Connected(host), c.signedIn) << c.name;
    if (c.server == "connected") {
      EXPECT_EQ(seen("/_seen").at("cookie"), "a=1; b=2") << c.name;
    }
    if (std::string(c.name) == "another origin registers nothing") {
      EXPECT_EQ(seen("/_count").at("posts"), 0);
    }
  }
  // The status answer names the site's account while the service is signed out.
  Reply st = call("GET", "status");
  EXPECT_EQ(st.body.at("lumbra").at("logged_in"), false);
  EXPECT_EQ(st.body.at("lumbra").at("switched_to"), "b@example.com");
}

TEST_F(MainViewService, AnEditionWithoutAMainView) {
  start({{"lumbra_host", host}});
  for (const char* method : {"GET", "POST"}) {
    Reply r = call(method, "settings/main_view", R"({"url":"https://a.example/"})");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body.at("error"), "This edition has no main view") << method;
  }
}

}  // namespace
}  // namespace pelmar::app
