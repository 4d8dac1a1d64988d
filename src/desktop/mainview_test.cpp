#include "desktop/mainview.h"

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "webview/fake.h"

namespace pelmar::desktop {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

Edition siteEdition() {
  Edition ed;
  brand::MainView mv;
  mv.URL = "https://Site.Example/start";
  mv.MCP = brand::MainViewMCP{};
  mv.MCP->Cookies = {"sid", "lang"};
  mv.AccountCookie = "acct";
  ed.MainView = mv;
  return ed;
}

TEST(MainViewScripts, ValuesGoIntoScriptsAsSafeLiterals) {
  struct Case {
    std::string text, literal;
  } cases[] = {
      {"plain", R"("plain")"},
      {"</script><!--", R"("\u003c/script\u003e\u003c!--")"},
      {"a&b", R"("a\u0026b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"\n", R"("\n")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSString(c.text), c.literal) << c.text;

  struct Origin {
    const char* url;
    const char* origin;
  } origins[] = {
      {"https://Site.Example/start", "https://site.example"},
      {"https://site.example:443/", "https://site.example"},
      {"http://127.0.0.1:8080/x?y", "http://127.0.0.1:8080"},
      {"http://site.example:80", "http://site.example"},
      {"not an address", ""},
      {"", ""},
  };
  for (const auto& c : origins) {
    Edition ed;
    ed.MainView = brand::MainView{};
    ed.MainView->URL = c.url;
    EXPECT_EQ(HomeOrigin(ed), c.origin) << c.url;
  }
  EXPECT_EQ(HomeOrigin(Edition{}), "");
}

TEST(MainViewScripts, WithoutAMainViewOnlyTheDesktopObject) {
  testkit::TempDir d;
  Edition plain;
  Backend b(d.str(), d.str(), plain, 7799);
  MainView none(b, plain);
  EXPECT_EQ(none.DockScript(), "");
  EXPECT_NE(none.CompatScript().find("var HOME = \"\";"), std::string::npos);
  EXPECT_NE(none.CompatScript().find("window[\"__pelmarPathOf\"]"), std::string::npos);

  Edition ed = siteEdition();
  Backend sb(d.str(), d.str(), ed, 7801);
  MainView site(sb, ed);
  EXPECT_NE(site.CompatScript().find("var HOME = \"https://Site.Example/start\";"), std::string::npos);
  EXPECT_NE(site.DockScript().find("var HOME = \"https://site.example\", PANEL = "
                                   "\"http://127.0.0.1:7801/_velmont/?pelmar-side=1\";"),
            std::string::npos);
  for (const char* placeholder : {"__HOME__", "__PANEL__", "__HOME_URL__", "__PATH_OF__"}) {
    EXPECT_EQ(site.DockScript().find(placeholder), std::string::npos) << placeholder;
    EXPECT_EQ(site.CompatScript().find(placeholder), std::string::npos) << placeholder;
  }
}

// The watcher over the fake web view: each window's page (address, title,
// theme choice, cookies) as the test sets it, and the service on loopback
// taking the reports.
struct WatchTest : ::testing::Test {
  struct page {
    std::string title, theme;
    std::vector<std::pair<std::string, std::string>> cookies;
  };
  std::mutex mu;
  std::map<std::string, page> pages;          // by window; guarded by mu
  std::vector<testkit::TestRequest> reports;  // guarded by mu
  std::string answer = "{}";                  // guarded by mu; "drop": no answer at all
  testkit::TestServer service{[this](const testkit::TestRequest& r, testkit::TestConn& c) {
    std::lock_guard<std::mutex> lk(mu);
    if (answer == "drop") return;
    reports.push_back(r);
    c.Respond(200, {{"Content-Type", "application/json"}}, answer);
  }};
  testkit::TempDir d;
  Edition ed = siteEdition();
  Backend backend{d.str(), d.str(), ed, service.port()};
  webview::FakeApp app;
  MainView view{backend, ed};

  WatchTest() {
    app.AnswerMethod("Runtime.evaluate", [this](const std::string& w, const bj::object& params) {
      std::lock_guard<std::mutex> lk(mu);
      const std::string expr = base::json::StringAt(params, "expression");
      bj::value v;
      if (expr == "[location.href, document.title]")
        v = bj::array{bj::value(app.URL(w)), bj::value(pages[w].title)};
      else if (expr == "document.documentElement.dataset.pelmarTheme || ''")
        v = bj::value(pages[w].theme);
      return base::Result<bj::value>(bj::object{{"result", bj::object{{"type", "object"}, {"value", v}}}});
    });
    app.AnswerMethod("Network.getCookies", [this](const std::string& w, const bj::object&) {
      std::lock_guard<std::mutex> lk(mu);
      bj::array list;
      for (auto& [n, v] : pages[w].cookies) list.push_back(bj::object{{"name", n}, {"value", v}});
      return base::Result<bj::value>(bj::object{{"cookies", list}});
    });
  }
  void set(const std::string& w, page p) {
    std::lock_guard<std::mutex> lk(mu);
    pages[w] = std::move(p);
  }
  // The bodies reported since the last call.
  std::vector<std::string> tick() {
    view.Tick(app, base::Context::Background());
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    for (auto& r : reports) out.push_back(r.body);
    reports.clear();
    return out;
  }
  using bodies = std::vector<std::string>;
};

TEST_F(WatchTest, ReportsTheSitePageOncePerChange) {
  const std::string app1 = app.AddWindow(backend.AppURL());
  set(app1, {"web app", "", {{"sid", "x"}}});
  EXPECT_EQ(tick(), bodies{}) << "no window shows the site";

  const std::string site = app.AddWindow("https://site.example/a");
  set(site, {"Site", "", {{"other", "1"}, {"sid", "old"}, {"acct", "u1"}, {"sid", "s1"}, {"lang", ""}}});
  EXPECT_EQ(tick(),
            bodies{R"({"cookies":{"acct":"u1","lang":"","sid":"s1"},"title":"Site","url":"https://site.example/a"})"});
  EXPECT_EQ(tick(), bodies{}) << "nothing changed";

  set(site, {"Site 2", "", {{"sid", "s1"}, {"acct", "u1"}}});
  view.Tick(app, base::Context::Background());
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].target, "/_velmont/api/settings/main_view");
    EXPECT_EQ(reports[0].method, "POST");
    EXPECT_EQ(reports[0].header["x-pelmar"], "1");
    EXPECT_EQ(reports[0].header["x-velmont"], "1");
    EXPECT_EQ(reports[0].header["content-type"], "application/json");
    reports.clear();
  }

  // The account cookie goes: one report says so, the next ones don't.
  set(site, {"Site 2", "", {{"sid", "s1"}}});
  EXPECT_EQ(
      tick(),
      bodies{R"({"account_logout":true,"cookies":{"sid":"s1"},"title":"Site 2","url":"https://site.example/a"})"});
  EXPECT_EQ(tick(), bodies{R"({"cookies":{"sid":"s1"},"title":"Site 2","url":"https://site.example/a"})"});
  EXPECT_EQ(tick(), bodies{});
  set(site, {"Site 3", "", {{"sid", "s1"}, {"acct", ""}}});
  EXPECT_EQ(tick(), bodies{R"({"cookies":{"acct":"","sid":"s1"},"title":"Site 3","url":"https://site.example/a"})"});

  // A page of another origin is not the site.
  (void)app.Evaluate(site, "location.href = \"https://site.example.evil/a\"");
  EXPECT_EQ(tick(), bodies{});
}

TEST_F(WatchTest, AFailedReportIsSentAgainAndASwitchSendsEveryWindowBack) {
  const std::string site = app.AddWindow("https://site.example/a");
  const std::string other = app.AddWindow("https://elsewhere.example/");
  set(site, {"Site", "", {{"acct", "u1"}}});
  {
    std::lock_guard<std::mutex> lk(mu);
    answer = "drop";
  }
  EXPECT_EQ(tick(), bodies{});
  {
    std::lock_guard<std::mutex> lk(mu);
    answer = "not json";
  }
  EXPECT_EQ(tick().size(), 1u) << "again after the failure";
  EXPECT_EQ(tick(), bodies{});
  EXPECT_EQ(app.URL(site), "https://site.example/a") << "an answer that isn't JSON is no switch";

  {
    std::lock_guard<std::mutex> lk(mu);
    answer = R"({"account_switched":true})";
  }
  set(site, {"Site", "", {}});
  EXPECT_EQ(tick().size(), 1u);
  EXPECT_EQ(app.URL(site), backend.AppURL());
  EXPECT_EQ(app.URL(other), backend.AppURL());
  EXPECT_EQ(backend.AppURL(), "http://127.0.0.1:" + std::to_string(service.port()) + "/_velmont/");
}

TEST_F(WatchTest, EachWindowFollowsItsPagesTheme) {
  const std::string a = app.AddWindow("https://site.example/a");
  const std::string b = app.AddWindow(backend.AppURL());
  auto media = [&] {
    std::vector<std::string> out;
    for (const auto& c : app.Calls())
      if (c.method == "Emulation.setEmulatedMedia") out.push_back(c.window + " " + base::json::Write(c.params));
    return out;
  };
  set(a, {"Site", "dark", {}});
  set(b, {"App", "", {}});
  tick();
  tick();
  set(a, {"Site", "light", {}});
  tick();
  EXPECT_EQ(media(), (std::vector<std::string>{
                         a + R"( {"features":[{"name":"prefers-color-scheme","value":"dark"}]})",
                         a + R"( {"features":[{"name":"prefers-color-scheme","value":"light"}]})",
                     }));

  // A failed call is tried again on the next tick.
  set(b, {"App", "dark", {}});
  app.FailMethod("Emulation.setEmulatedMedia");
  tick();
  tick();
  size_t tried = 0;
  for (const auto& c : app.Calls()) tried += c.method == "Emulation.setEmulatedMedia" && c.window == b;
  EXPECT_EQ(tried, 2u);
}

TEST_F(WatchTest, TheFirstTickComesAfterOneAndAHalfSeconds) {
  base::ManualClock clock;
  MainView timed(backend, ed, clock);
  app.AddWindow("https://site.example/a");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread watch([&] { timed.Watch(app, ctx); });
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() > 0; }));
  clock.Advance(1499ms);
  EXPECT_TRUE(app.Calls().empty());
  clock.Advance(1ms);
  ASSERT_TRUE(testkit::Eventually([&] { return !app.Calls().empty(); }));
  ctx.Cancel();
  watch.join();
}

}  // namespace
}  // namespace pelmar::desktop
