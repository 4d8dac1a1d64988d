// The main view's reports on a test core: the site's MCP server as the hub is
// given it, and the site's platform account followed against the fake
// platform, under an edition folder that names the main view.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "agent/fake.h"
#include "base/context.h"
#include "base/json.h"
#include "brand/brand.h"
#include "lumbra/host.h"
#include "lumbra/regions.h"
#include "lumbra/token.h"
#include "server/handler_names.h"
#include "server/lumbra/platform_family.h"
#include "server/lumbra/test_hub.h"
#include "server/project/main_view.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::server::lumbra {
namespace {

namespace bj = boost::json;

// Runs a whole test server with the core and lumbra families registered, and swaps its neighbours
// for recorders: the hub notes what is registered, the assistant can be set running, and the fake
// platform counts requests. A test sends a report and then reads its effects from these objects,
// from the stored token and from the answers.
class MainView : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    fake = std::make_unique<testkit::FakeLumbra>("127.0.0.5");
    ASSERT_FALSE(fake->url().empty()) << fake->error();
    // Normalised because this one string becomes the `lumbra` setting, the key of the stored token
    // and the start of the page addresses on the platform.
    host = pelmar::lumbra::NormHost(fake->url());
    // Only site-b has an entry of its own under "selves", so pat-a and site-a sign in as the same
    // account and site-b as another (u2). A token outside this list, such as "nope", is refused.
    fake->State({{"tokens", bj::array{bj::object{{"access", "pat-a"}}, bj::object{{"access", "site-a"}},
                                      bj::object{{"access", "site-b"}}}},
                 {"selves", bj::object{{"site-b", {{"id", "u2"}, {"username", "bee"}, {"email", "b@example.com"}}}}},
                 {"system_info", bj::object{{"data", {{"capabilities", {{"pat", {{"version", 1}}}}}}}}}});
    // Written to differ from the reports on purpose: "Site.example" has a capital where the
    // reports have none, the cookies are listed as b, a but come out sorted, and the page path
    // /app must not end up in the server's address.
    useEdition(R"({"main_view":{"url":"https://Site.example/app","mcp":{"name":"shop","path":"/mcp",)"
               R"("cookies":["b","a"],"headers":{"X-Site":"1"}},"account_cookie":"sid"}})");
    ts = std::make_unique<testing::TestServer>(
        [](Registry& r) {
          registerCore(r);
          registerLumbra(r);
        },
        [this](config::Config& c) { testing::tweakSettings(c, [&](config::Settings& st) { st.Lumbra = host; }); },
        [this](Services& sv) {
          sv.mcp = hub;
          sv.root = assistant;
        });
    // Makes the fake's address a known region. The list belongs to the process and not to the
    // server, so TearDown has to empty it again for the next test.
    pelmar::lumbra::SetCustom({{host, "Fake"}});
  }
  void TearDown() override {
    pelmar::lumbra::SetCustom({});
    env.Set("PELMAR_EDITION", std::nullopt);
    brand::ResetForTest();
  }

  // Overwrites the one edition.json, then resets the brand, in that order, so that the next read
  // finds the new text. Tests call it again while the server runs, and the following request must
  // already obey the new edition.
  void useEdition(const std::string& json) {
    edition.Write("edition.json", json);
    env.Set("PELMAR_EDITION", edition.str());
    brand::ResetForTest();
  }
  http::Recorder report(const bj::object& body) {
    return ts->serve(testing::apiRequest("POST", "/_velmont/api/settings/main_view", base::json::Write(body)));
  }
  http::Recorder get() { return ts->serve(testing::apiRequest("GET", "/_velmont/api/settings/main_view")); }
  // The Cookie header the hub would get for that server, fetched through its Token function. An
  // unregistered server gives "", and a failure gets the prefix "error: " so that it cannot pass
  // for an expected value.
  std::string cookieOf(const std::string& name) {
    auto m = hub->find(name);
    if (!m) return "";
    auto t = m->Token(base::Context::Background());
    return t.ok() ? *t : "error: " + t.error().Message();
  }

  testkit::TempDir data{"main-view"};
  testkit::TempDir edition{"main-view-edition"};
  // Members are built in the order they are declared, so data must stay above env, whose
  // initialiser reads its path.
  testkit::ScopedEnv env{testkit::ScopedEnv::Vars{{"PELMAR_DIR", data.str()}}};
  std::unique_ptr<testkit::FakeLumbra> fake;
  std::string host;
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  std::shared_ptr<pelmar::agent::FakeAgent> assistant = std::make_shared<pelmar::agent::FakeAgent>();
  // Declared last and therefore destroyed first, while the hub, the assistant, the fake platform
  // and the folders the server uses still exist.
  std::unique_ptr<testing::TestServer> ts;
};

const char kOK[] = "{\"ok\":true,\"account_switched\":false}\n";

// One report after another; each case says what the hub holds afterwards.
TEST_F(MainView, SiteServerFollowsTheReports) {
  EXPECT_EQ(get().body(), "{\"url\":\"\",\"title\":\"\"}\n");
  struct Case {
    const char* name;
    // Raw text and not a JSON object, since one case needs a body that does not parse.
    std::string body;
    int code;
    // When empty, the body is not compared, only the code.
    std::string answer;
    std::string cookie;  // the registered server's Cookie header; empty: no server
    // A running total in which a removal counts too: it goes from 2 to 3 when another origin takes
    // the server away, and stays 3 on the next foreign origin because nothing is left to remove.
    int hubCalls;        // registrations of "shop" so far
  };
  // The rows share one server and build on each other, so their order matters. The first three
  // accepted reports all yield "a=1; b=2" and leave the total at 1: neither the order of the
  // cookies, nor the unlisted c, nor another path on the same origin causes a new registration.
  const Case cases[] = {
      {"not http", R"({"url":"ftp://x"})", 400, "{\"error\":\"Invalid URL\"}\n", "", 0},
      {"no host", R"({"url":"http://"})", 400, "{\"error\":\"Invalid URL\"}\n", "", 0},
      {"bad body", R"({"url":)", 400, "", "", 0},
      {"the listed cookies, sorted; others left out",
       R"({"url":"https://site.example/app/orders","title":"  Orders ","cookies":{"a":"1","b":"2","c":"3"}})", 200, kOK,
       "a=1; b=2", 1},
      {"the same page again", R"({"url":"https://site.example/app/orders","cookies":{"b":"2","a":"1"}})", 200, kOK,
       "a=1; b=2", 1},
      {"another page of the site", R"({"url":"https://site.example/other","cookies":{"a":"1","b":"2"}})", 200, kOK,
       "a=1; b=2", 1},
      {"an empty cookie is left out", R"({"url":"https://site.example/","cookies":{"a":"","b":"2"}})", 200, kOK, "b=2",
       2},
      {"another origin gets no server", R"({"url":"https://evil.example/","cookies":{"a":"1","b":"2"}})", 200, kOK, "",
       3},
      {"another port is another origin", R"({"url":"https://site.example:8443/","cookies":{"a":"1"}})", 200, kOK, "",
       3},
      {"back on the site", R"({"url":"https://site.example/","cookies":{"a":"1"}})", 200, kOK, "a=1", 4},
      {"no listed cookie", R"({"url":"https://site.example/","cookies":{"c":"3"}})", 200, kOK, "", 5},
      {"back again", R"({"url":"https://site.example/","cookies":{"a":"9"}})", 200, kOK, "a=9", 6},
      {"an empty address", R"({"url":""})", 200, kOK, "", 7},
  };
  for (const Case& c : cases) {
    auto w = ts->serve(testing::apiRequest("POST", "/_velmont/api/settings/main_view", c.body));
    EXPECT_EQ(w.code(), c.code) << c.name << ": " << w.body();
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body(), c.answer) << c.name;
    }
    EXPECT_EQ(cookieOf("shop"), c.cookie) << c.name;
    EXPECT_EQ(hub->callsOf("shop"), c.hubCalls) << c.name;
    // Without a server, find returns nothing to dereference below.
    if (c.cookie.empty()) continue;
    auto m = hub->find("shop");
    // The "mcp" path is joined to the site's origin, so /app is dropped.
    EXPECT_EQ(m->URL, "https://site.example/mcp") << c.name;
    EXPECT_TRUE(m->Cookie) << c.name;
    EXPECT_EQ(m->Headers, (std::map<std::string, std::string>{{"X-Site", "1"}})) << c.name;
    // Unlike the regions' sibling servers, this one is open to the assistant and not just to local
    // functions.
    EXPECT_FALSE(m->FuncsOnly) << c.name;
  }
  // The page last reported, its title trimmed; a refused report changes
  // nothing. The assistant is told of the page with each message.
  EXPECT_EQ(mainViewSentence(ts->s), "");
  report({{"url", "https://site.example/app/orders"}, {"title", "  Orders  "}});
  EXPECT_EQ(get().body(), "{\"url\":\"https://site.example/app/orders\",\"title\":\"Orders\"}\n");
  report({{"url", "ftp://x"}, {"title", "no"}});
  EXPECT_EQ(get().body(), "{\"url\":\"https://site.example/app/orders\",\"title\":\"Orders\"}\n");
  EXPECT_EQ(mainViewSentence(ts->s),
            "用户发这条消息时，左侧主区域打开的页面是 https://site.example/app/orders（标题：Orders）。"
            "用户说「这个」「这里」「当前」时，多半指这个页面上的东西。");
  // A title of blanks is trimmed to nothing, and the sentence then drops its title part.
  report({{"url", "https://site.example/"}, {"title", " "}});
  EXPECT_EQ(mainViewSentence(ts->s),
            "用户发这条消息时，左侧主区域打开的页面是 https://site.example/。"
            "用户说「这个」「这里」「当前」时，多半指这个页面上的东西。");
  // No cookie ever reaches an answer.
  EXPECT_EQ(get().body().find("a=1"), std::string::npos);
}

TEST_F(MainView, EditionsWithoutAMainViewOrItsServer) {
  useEdition(R"({"name":"Pelmar"})");
  for (const char* method : {"GET", "POST"}) {
    // The address is valid, so the 404 comes from the edition and not from the body.
    auto w = ts->serve(testing::apiRequest(method, "/_velmont/api/settings/main_view", R"({"url":"https://a.b/"})"));
    EXPECT_EQ(w.code(), 404) << method;
    EXPECT_EQ(w.body(), "{\"error\":\"This edition has no main view\"}\n") << method;
  }
  // A main view without a site server or an account cookie: the page is
  // remembered, the hub is not asked, and no account is compared.
  useEdition(R"({"main_view":{"url":"https://site.example/"}})");
  // The page is on the platform's host and carries the sid cookie; with an "account_cookie" in the
  // edition, this report would start an account lookup.
  EXPECT_EQ(report({{"url", host + "/x"}, {"cookies", {{"sid", "site-b"}}}}).body(), kOK);
  EXPECT_EQ(get().body(), "{\"url\":\"" + host + "/x\",\"title\":\"\"}\n");
  {
    // The counter is a plain member guarded by the hub's mutex. The inner block frees the lock
    // before the next calls into the server.
    std::lock_guard<std::mutex> lock(hub->mu);
    EXPECT_EQ(hub->calls, 0);
  }
  EXPECT_EQ(fake->Count("/api/p/self"), 0);
  EXPECT_NE(mainViewSentence(ts->s), "");
  // A main view without an address of its own tells the assistant nothing,
  // nor does an edition without one.
  useEdition(R"({"main_view":{"ask_url":true}})");
  // The page reported above is still remembered; the edition in force at the time of the call
  // decides whether it is mentioned.
  EXPECT_EQ(mainViewSentence(ts->s), "");
  useEdition(R"({"name":"Pelmar"})");
  EXPECT_EQ(mainViewSentence(ts->s), "");
}

TEST(MainViewCookies, Header) {
  const std::map<std::string, std::string> jar = {{"b", "2"}, {"a", "1"}, {"c", ""}, {"z", "26"}};
  // Each name shows one rule: c has no value, d is not in the jar, and z is in the jar but not
  // listed.
  EXPECT_EQ(cookieHeader(jar, {"b", "a", "c", "d"}), "a=1; b=2");
  EXPECT_EQ(cookieHeader(jar, {"c"}), "");
  EXPECT_EQ(cookieHeader({}, {"a"}), "");
}

// The site's account against the service's, one report after another.
TEST_F(MainView, AccountFollowsTheSite) {
  ASSERT_TRUE(pelmar::lumbra::StoreStaticToken(host, "pat-a").ok());
  const std::string page = host + "/dashboard";
  int selfCalls = 0;
  struct Case {
    const char* name;
    std::string url;
    std::string sid;  // empty: no account cookie
    bool logout;
    bool switched;
    bool signedIn;  // afterwards
    // The first comparison costs 2, one for the site's cookie and one for the service's token.
    // Later ones cost 1, as the service's own account is not asked for again.
    int lookups;    // new self lookups (the site's and the service's)
    std::function<void()> before;
  };
  // Each row starts from what the row before left behind. A refused cookie counts as dealt with,
  // so sending it again costs no lookup. A switch held back by a running chat does not: site-b is
  // looked up again in the last row, and only then is the service signed out.
  const Case cases[] = {
      {"a site on another host", "https://site.example/", "site-b", false, false, true, 0, {}},
      {"the same account", page, "site-a", false, false, true, 2, {}},
      {"the same cookie again is not compared", page, "site-a", false, false, true, 0, {}},
      {"a refused cookie", page, "nope", false, false, true, 1, {}},
      {"a refused cookie stays remembered", page, "nope", false, false, true, 0, {}},
      {"another account while a chat runs", page, "site-b", false, false, true, 1,
       [&] { assistant->SetRunning({"c1"}); }},
      {"tried again once the chat ended", page, "site-b", false, true, false, 1, [&] { assistant->SetRunning({}); }},
  };
  for (const Case& c : cases) {
    // Most rows leave this empty, and calling an empty std::function throws.
    if (c.before) c.before();
    bj::object body{{"url", c.url}, {"account_logout", c.logout}};
    if (!c.sid.empty()) body["cookies"] = {{"sid", c.sid}};
    auto w = report(body);
    ASSERT_EQ(w.code(), 200) << c.name << ": " << w.body();
    EXPECT_EQ(w.body(), std::string("{\"ok\":true,\"account_switched\":") + (c.switched ? "true" : "false") + "}\n")
        << c.name;
    // A switch does not take over the site's account; it removes the service's token, so ReadToken
    // fails afterwards.
    EXPECT_EQ(pelmar::lumbra::ReadToken(host).ok(), c.signedIn) << c.name;
    const int now = fake->Count("/api/p/self");
    EXPECT_EQ(now - selfCalls, c.lookups) << c.name;
    selfCalls = now;
  }
  // The status answer names the site's account while the service is signed out.
  const auto* hook = ts->reg.Status(kMainViewSwitchedTo);
  ASSERT_NE(hook, nullptr);
  auto to = (*hook)(ts->s, testing::apiRequest("GET", "/_velmont/api/status"));
  ASSERT_TRUE(to.has_value());
  // The email from site-b's "selves" entry, not its username or id.
  EXPECT_EQ(*to, "b@example.com");

  // Signed out, the cookie is remembered and not compared; a new sign-in
  // forgets the switched-to account, and the same cookie stays uncompared.
  EXPECT_EQ(report({{"url", page}, {"cookies", {{"sid", "site-a"}}}}).body(), kOK);
  EXPECT_EQ(fake->Count("/api/p/self"), selfCalls);
  auto in = ts->serve(testing::apiRequest("POST", "/_velmont/api/settings/lumbra/token", R"({"token":"pat-a"})"));
  ASSERT_EQ(in.code(), 200) << in.body();
  EXPECT_FALSE((*hook)(ts->s, testing::apiRequest("GET", "/_velmont/api/status")).has_value());
  // Counted afresh, so that lookups made by the sign-in itself are not blamed on the next report.
  selfCalls = fake->Count("/api/p/self");
  EXPECT_EQ(report({{"url", page}, {"cookies", {{"sid", "site-a"}}}}).body(), kOK);
  EXPECT_EQ(fake->Count("/api/p/self"), selfCalls);

  // The site signs out: the service signs out of its host too, once.
  const std::string out = "{\"ok\":true,\"account_switched\":true}\n";
  EXPECT_EQ(report({{"url", "https://site.example/"}, {"account_logout", true}}).body(), kOK);  // another host
  EXPECT_TRUE(pelmar::lumbra::ReadToken(host).ok());
  // The logout flag has no effect while the report still carries an account cookie.
  EXPECT_EQ(report({{"url", page}, {"account_logout", true}, {"cookies", {{"sid", "site-a"}}}}).body(), kOK);
  EXPECT_TRUE(pelmar::lumbra::ReadToken(host).ok());
  // On the platform's host, with the flag and no account cookie, the sign-out happens and is
  // answered as a switch. The same report once more answers false, because no sign-in is left to
  // end.
  EXPECT_EQ(report({{"url", page}, {"account_logout", true}}).body(), out);
  EXPECT_FALSE(pelmar::lumbra::ReadToken(host).ok());
  EXPECT_EQ(report({{"url", page}, {"account_logout", true}}).body(), kOK);
}

}  // namespace
}  // namespace pelmar::server::lumbra
