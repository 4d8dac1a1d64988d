// The user's own Chrome through the running service: fake extensions dial
// the extension's route as the native host does, and relay the DevTools
// commands of functions' "@user" pages to their own sessions on a headless
// chromium. Connections and their list, the site patterns at work, the
// permission question, revoking a site.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "app/service_fixture.h"
#include "base/format.h"
#include "cdp/cdp.h"
#include "extbridge/host_token.h"
#include "platform/platform.h"
#include "testkit/chromium.h"
#include "testkit/env.h"
#include "testkit/fake_extension.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;
const char kID1[] = "pelmar-11111111-2222-3333-4444-555555555555";
const char kID2[] = "pelmar-aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class UserChrome : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::Chromium::Unavailable());
    dir.Write("config.json", R"({"backend":"shop","language":"en","lumbra":"http://127.0.0.1:9"})");
    dir.Write("backends/shop/.velmont/project.json",
              R"({"project_id":"shop","name":"shop","template":"","created_at":"2026-01-01T00:00:00Z"})");
    dir.Write("backends/shop/local/web.ts",
              "export async function user(input: any, ctx: any) {\n"
              "  try {\n"
              "    const page = await ctx.browser.open({ profile: input.profile || '@user', url: input.url });\n"
              "    await page.click('#go');\n"
              "    return { title: await page.text('h1'), out: await page.text('#out') };\n"
              "  } catch (e: any) { return { error: e.message }; }\n"
              "}\n");
    live.prepare(dir, env);
    env.Set("XDG_CONFIG_HOME", dir.str("home/.config"));
    env.Set("PELMAR_FETCH_ALLOW_PRIVATE", "1");
    auto st = live.start(kWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    // A local start writes a fresh token for the native host, after the
    // listener is up.
    ASSERT_TRUE(testkit::Eventually([&] {
      auto token = extbridge::ReadHostToken(dir.str());
      if (token.ok()) token_ = *token;
      return token.ok();
    }));
  }
  void TearDown() override {
    exts.clear();
    live.stop();
    if (browser) browser->Close(2000ms);
  }

  // The browser whose pages the fakes' tabs are.
  void startBrowser() {
    cdp::LaunchOptions lo;
    lo.program = *platform::LookPath("chromium");
    lo.args = testkit::Chromium::Switches(dir.str("chromium"));
    lo.args.push_back("about:blank");
    auto b = cdp::Browser::Launch(base::Context::WithTimeout(base::Context::Background(), kWait), lo);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    browser = *b;
  }

  std::string extURL() const { return "ws://127.0.0.1:" + std::to_string(live.port) + "/_pelmar/api/browser/ext"; }

  // A fake extension dialled in with the native host's headers; null when
  // the service refused it.
  testkit::FakeExtension* connect(testkit::FakeExtension::Hello hello, bool withToken = true) {
    auto ext = std::make_unique<testkit::FakeExtension>(std::move(hello));
    if (browser) ext->UseBrowser(browser->Connection());
    std::vector<std::pair<std::string, std::string>> headers{{"X-Pelmar", "1"}};
    if (withToken) headers.emplace_back(std::string(extbridge::kHostTokenHeader), token_);
    if (!ext->Dial(extURL(), headers).ok()) return nullptr;
    exts.push_back(std::move(ext));
    return exts.back().get();
  }
  bj::value profiles() { return live.call("GET", "settings/browser", "", "", kWait).body.at("profiles"); }
  bool listed(const std::string& id) {
    return testkit::Eventually([&] {
      bj::value p = profiles();
      for (const auto& e : p.as_array())
        if (e.at("id") == bj::value(id)) return true;
      return false;
    });
  }
  bj::object runUser(const std::string& url, const std::string& profile = "") {
    bj::object input{{"url", url}};
    if (!profile.empty()) input["profile"] = profile;
    auto r = live.runStream(bj::serialize(bj::object{{"fn", "web.user"}, {"input", input}}), "shop", kWait);
    EXPECT_EQ(r.Types().back(), "result") << r.body;
    if (r.events.empty() || r.Types().back() != "result") return {};
    return r.Last().at("value").as_object();
  }

  testkit::TempDir dir{"user-chrome"};
  testkit::ScopedEnv env;
  LiveService live;
  std::string token_;
  std::shared_ptr<cdp::Browser> browser;
  std::vector<std::unique_ptr<testkit::FakeExtension>> exts;
  testkit::TestServer pages{[](const testkit::TestRequest&, testkit::TestConn& c) {
                              c.Respond(
                                  200, {{"Content-Type", "text/html"}},
                                  "<h1>Fixture</h1><button id=go onclick=\"out.textContent='clicked'\">go</button>"
                                  "<p id=out>waiting</p>");
                            },
                            true};
};

TEST_F(UserChrome, ConnectionsAndTheirList) {
  // Without the native host's token the socket is refused.
  EXPECT_EQ(connect({kID1, "1.2", {"https://*.example.com/*"}, 5}, false), nullptr);

  auto* first = connect({kID1, "1.2", {"https://*.example.com/*"}, 5});
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(listed(kID1));
  auto settings = live.call("GET", "settings/browser", "", "", kWait);
  EXPECT_EQ(bj::serialize(settings.body),
            std::string(R"({"profiles":[{"id":")") + kID1 +
                R"(","version":"1.2","sites":["https://*.example.com/*"],"last_active":5}],"chrome":true})");

  // An extension that does not say who it is.
  auto* nameless = connect({"abc", "1.2", {}, 9});
  ASSERT_NE(nameless, nullptr);
  EXPECT_TRUE(testkit::Eventually([&] { return nameless->Closed().first != 0; }));
  EXPECT_EQ(nameless->Closed(), std::make_pair(1008, std::string("hello failed")));

  // The same id again takes the place of the first.
  auto* second = connect({kID1, "1.3", {}, 6});
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(testkit::Eventually([&] { return first->Closed().first != 0; }));
  EXPECT_EQ(first->Closed(), std::make_pair(1001, std::string("replaced")));
  EXPECT_TRUE(testkit::Eventually([&] {
    bj::value p = profiles();
    return p.as_array().size() == 1 && p.as_array()[0].at("version") == "1.3";
  }));
}

TEST_F(UserChrome, RevokeAnswersSoonWhenTheExtensionIsSlowToReport) {
  auto* ext = connect({kID1, "1.2", {"https://*.example.com/*", "https://a.test/*"}, 5});
  ASSERT_NE(ext, nullptr);
  ASSERT_TRUE(listed(kID1));
  ext->SetRevokeDelay(10s);
  const auto began = std::chrono::steady_clock::now();
  auto r = live.call("POST", "settings/browser/revoke",
                     std::string(R"({"id":")") + kID1 + R"(","site":"https://a.test/*"})", "", kWait);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_LT(took, 10s);  // it did not wait for the extension's report
  ASSERT_EQ(ext->Calls("revoke").size(), 1u);
  EXPECT_EQ(bj::serialize(ext->Calls("revoke")[0].at("args")), R"({"origin":"https://a.test/*"})");
  EXPECT_EQ(r.body.at("chrome"), true);

  // A profile that is not connected.
  auto gone = live.call("POST", "settings/browser/revoke", R"({"id":"pelmar-x","site":"https://a.test/*"})", "", kWait);
  EXPECT_EQ(gone.status, 409);
}

TEST_F(UserChrome, FunctionsDriveTabsOfTheUsersChrome) {
  startBrowser();
  // The page's host is allowed: no question.
  auto* ext = connect({kID1, "1.2", {"http://127.0.0.1/*"}, 5});
  ASSERT_NE(ext, nullptr);
  ASSERT_TRUE(listed(kID1));
  bj::object got = runUser(pages.URL("/"));
  EXPECT_EQ(bj::serialize(got), R"({"title":"Fixture","out":"clicked"})");
  EXPECT_TRUE(ext->Calls("grant").empty());
  ASSERT_FALSE(ext->Calls("cdp").empty());
  // The run's end closed its tab.
  EXPECT_TRUE(testkit::Eventually([&] { return !ext->Calls("close").empty(); }));

  // Another host: the user is asked, and says no.
  const std::string other = "http://localhost:" + std::to_string(pages.port()) + "/";
  got = runUser(other);
  EXPECT_EQ(got["error"], "You didn't allow Pelmar on localhost");
  ASSERT_EQ(ext->Calls("grant").size(), 1u);
  const bj::object args = ext->Calls("grant")[0].at("args").as_object();
  EXPECT_EQ(args.at("url"), bj::value(other));
  EXPECT_EQ(args.at("why"), "web.user");
  EXPECT_EQ(args.at("multi"), false);
  const std::string key(args.at("key").as_string());
  EXPECT_EQ(key.size(), 22u);
  EXPECT_EQ(key.rfind("grant-", 0), 0u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 6), std::string::npos) << key;

  // Two profiles, neither allowing the host: both are asked; the first
  // more recently active one never answers, the other allows, and the
  // first's question is withdrawn.
  auto* quiet = connect({kID2, "1.2", {}, 50});
  ASSERT_NE(quiet, nullptr);
  ASSERT_TRUE(listed(kID2));
  quiet->OnGrant([](const bj::object&) { return std::nullopt; });
  ext->OnGrant([](const bj::object&) { return true; });
  got = runUser(other);
  EXPECT_EQ(bj::serialize(got), R"({"title":"Fixture","out":"clicked"})");
  ASSERT_EQ(quiet->Calls("grant").size(), 1u);
  EXPECT_EQ(quiet->Calls("grant")[0].at("args").at("multi"), true);
  const bj::value key2 = quiet->Calls("grant")[0].at("args").at("key");
  EXPECT_TRUE(testkit::Eventually([&] { return !quiet->Calls("cancel_grant").empty(); }));
  EXPECT_EQ(quiet->Calls("cancel_grant")[0].at("args").at("key"), key2);
  EXPECT_TRUE(ext->Calls("cancel_grant").empty());
  EXPECT_TRUE(quiet->Tabs().empty());  // the page opened in the profile that allowed it

  // A named profile that is not connected fails, naming it.
  const std::string missing = "pelmar-00000000-0000-0000-0000-000000000000";
  got = runUser(pages.URL("/"), "@user/" + missing);
  EXPECT_EQ(got["error"], bj::value("That Chrome isn't connected (" + missing +
                                    "): open it and make sure the Pelmar extension is on"));
}

}  // namespace
}  // namespace pelmar::app
