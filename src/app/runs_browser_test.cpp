// Functions that open a browser, through the running service with a real
// headless Chromium: profiles scoped by project, the run's page list, the
// show asked before a page exists, off-screen runs, and a failed run's window
// kept open for the user.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "app/service_fixture.h"
#include "base/file.h"
#include "base/format.h"
#include "base/scope.h"
#include "testkit/chromium.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "testkit/xvfb.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;

class RunBrowsers : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::Chromium::Unavailable());
    PELMAR_NEED_PART(testkit::Xvfb::Unavailable());
    ASSERT_TRUE(xvfb.Start().ok());
    dir.Write("config.json", R"({"backend":"shop-a","language":"en","lumbra":"http://127.0.0.1:9"})");
    for (const char* p : {"shop-a", "shop-b"}) {
      dir.Write(
          base::Format("backends/%s/.velmont/project.json", p),
          base::Format(R"({"project_id":"%s","name":"%s","template":"","created_at":"2026-01-01T00:00:00Z"})", p, p));
      dir.Write(base::Format("backends/%s/local/web.ts", p), script());
      dir.Write(base::Format("backends/%s/local/shop.ts", p), shop());
    }
    live.prepare(dir, env);
    env.Set("PELMAR_FETCH_ALLOW_PRIVATE", "1");
    env.Set("DISPLAY", xvfb.Display());
    auto st = live.start(kWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  void TearDown() override {
    gate1.Set();
    gate2.Set();
    live.stop();
  }

  std::string script() {
    return "export async function open(input: any, ctx: any) {\n"
           "  if (input.gate) await fetch(input.gate + '/1');\n"
           "  const page = await ctx.browser.open(input.open);\n"
           "  const id = ctx.browser.profile(input.open.profile).id;\n"
           "  const out: any = { id, title: await page.text('h1'), x: await page.eval('window.screenX') };\n"
           "  if (input.mark) await page.eval(`window.mark = ${JSON.stringify(input.mark)}`);\n"
           "  out.mark = await page.eval('window.mark');\n"
           "  if (input.gate) {\n"
           "    for (let i = 0; i < 300 && (await page.eval('window.screenX')) !== 80; i++) await ctx.sleep(100);\n"
           "    out.x = await page.eval('window.screenX');\n"
           "    await fetch(input.gate + '/2');\n"
           "  }\n"
           "  if (input.fail) throw new Error('stuck');\n"
           "  return out;\n"
           "}\n"
           "export async function hold(input: any, ctx: any) {\n"
           "  await ctx.browser.open(input.open);\n"
           "  for (;;) await ctx.sleep(100);\n"
           "}\n"
           "export async function bad(input: any, ctx: any) {\n"
           "  try { await ctx.browser.open({ profile: input.profile }); return 'opened'; } catch (e: any) { return "
           "e.message; }\n"
           "}\n";
  }
  // The profile answers at once; a name never opened has no id.
  std::string shop() {
    return "export async function open(input: any, ctx: any) {\n"
           "  const b = await ctx.browser.open({ profile: 'main', url: input.url });\n"
           "  const p = ctx.browser.profile('main');\n"
           "  const out: any = { id: p.id, promise: p instanceof Promise, never: ctx.browser.profile('never'),\n"
           "                     h1: await b.text('h1'), url: b.url() };\n"
           "  try { await ctx.browser.open({ profile: 'other', keep_open: true }); } catch (e: any) { out.keep = "
           "e.message; }\n"
           "  return out;\n"
           "}\n";
  }
  std::string body(const bj::object& input, const std::string& extra = "") {
    return "{\"fn\":\"web.open\",\"input\":" + bj::serialize(input) + extra + "}";
  }

  testkit::Xvfb xvfb;
  testkit::TempDir dir{"runs-browser"};
  testkit::ScopedEnv env;
  LiveService live;
  testkit::Signal gate1, gate2;
  testkit::TestServer pages{[this](const testkit::TestRequest& r, testkit::TestConn& c) {
                              if (r.target == "/gate/1") gate1.Wait(kWait);
                              if (r.target == "/gate/2") gate2.Wait(kWait);
                              c.Respond(200, {{"Content-Type", "text/html"}}, "<h1>Fixture</h1>");
                            },
                            true};
};

TEST_F(RunBrowsers, ProfilesArePerProject) {
  bj::object open{{"profile", "main"}, {"url", pages.URL("/")}};
  auto a = live.runStream(body({{"open", open}}), "shop-a", kWait);
  ASSERT_EQ(a.Types().back(), "result") << a.body;
  auto b = live.runStream(body({{"open", open}}), "shop-b", kWait);
  ASSERT_EQ(b.Types().back(), "result") << b.body;
  EXPECT_EQ(a.Last().at("value").at("title"), "Fixture");
  EXPECT_TRUE(fs::is_directory(dir.str("browser/shop-a/main")));
  EXPECT_TRUE(fs::is_directory(dir.str("browser/shop-b/main")));
  const std::string idA = base::TrimSpace(*base::ReadFile(dir.str("browser/shop-a/main/velmont-profile-id")));
  EXPECT_EQ(a.Last().at("value").at("id"), bj::value(idA));
  EXPECT_NE(b.Last().at("value").at("id"), a.Last().at("value").at("id"));
  EXPECT_NE(a.Last().at("value").at("x"), -32000);  // headless: no window placed off screen

  for (const char* bad : {"a/b", "a\\b"}) {
    auto r =
        live.runStream(bj::serialize(bj::object{{"fn", "web.bad"}, {"input", {{"profile", bad}}}}), "shop-a", kWait);
    ASSERT_EQ(r.Types().back(), "result") << r.body;
    EXPECT_EQ(r.Last().at("value"), bj::value(base::Format("Invalid profile name: %s (use lowercase letters, digits, - "
                                                           "and _)",
                                                           base::Quote(bad))));
  }
}

TEST_F(RunBrowsers, AShopFunctionOpensItsProfile) {
  auto r = live.runStream(bj::serialize(bj::object{{"fn", "shop.open"}, {"input", {{"url", pages.URL("/")}}}}),
                          "shop-a", kWait);
  ASSERT_EQ(r.Types().back(), "result") << r.body;
  const std::string id = base::TrimSpace(*base::ReadFile(dir.str("browser/shop-a/main/velmont-profile-id")));
  const bj::value& v = r.Last().at("value");
  EXPECT_EQ(v.at("id"), bj::value(id));
  EXPECT_EQ(v.at("promise"), false);
  EXPECT_TRUE(v.at("never").is_null());
  EXPECT_EQ(v.at("h1"), "Fixture");
  EXPECT_EQ(v.at("url"), bj::value(pages.URL("/")));
  EXPECT_EQ(v.at("keep"), "keep_open requires a visible browser window (show: true)");
  EXPECT_FALSE(fs::exists(dir.str("browser/shop-a/other")));
}

TEST_F(RunBrowsers, AShowAskedBeforeThePageRevealsItAndThePageIsListed) {
  // An off-screen run, asked to be shown before its page exists (it waits
  // at the first gate for that), then holding its page at the second.
  std::string runID;
  std::mutex mu;
  LiveService::RunStream s;
  std::thread reader([&] {
    s = live.runStream(
        body({{"open", {{"profile", "main"}, {"url", pages.URL("/page")}}}, {"gate", pages.URL("/gate")}},
             ",\"browser\":\"offscreen\""),
        "shop-a", kWait, [&](const bj::value& e) {
          std::lock_guard<std::mutex> lk(mu);
          if (e.at("type") == "start") runID = std::string(e.at("data").at("id").as_string());
        });
  });
  // A failed assertion below still lets the run end and joins its reader.
  auto finish = base::Defer([&] {
    if (!reader.joinable()) return;
    gate1.Set();
    gate2.Set();
    reader.join();
  });
  std::string id;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        std::lock_guard<std::mutex> lk(mu);
        id = runID;
        return !id.empty();
      },
      kWait));
  auto show = live.call("POST", "local/runs/" + id + "/show", "", "shop-a", kWait);
  EXPECT_EQ(show.body, (bj::object{{"ok", true}, {"pending", true}}));
  gate1.Set();
  bj::value list;
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        list = live.call("GET", "local/browsers", "", "shop-a", kWait).body;
        return bj::serialize(list).find(pages.URL("/page")) != std::string::npos;
      },
      kWait))
      << bj::serialize(list);
  EXPECT_NE(bj::serialize(list).find("main"), std::string::npos) << bj::serialize(list);
  gate2.Set();
  reader.join();
  ASSERT_EQ(s.Types().back(), "result") << s.body;
  EXPECT_EQ(s.Last().at("value").at("x"), 80);  // revealed: moved on screen at (80, 60)
  EXPECT_EQ(live.call("GET", "local/browsers", "", "shop-a", kWait).body, (bj::object{{"list", bj::array{}}}));
}

TEST_F(RunBrowsers, AnOffscreenRunGetsAWindowThatShowMoves) {
  auto s = live.runStream(
      body({{"open", {{"profile", "main"}, {"url", pages.URL("/")}}}}, ",\"browser\":\"offscreen\""), "shop-a", kWait);
  ASSERT_EQ(s.Types().back(), "result") << s.body;
  EXPECT_EQ(s.Last().at("value").at("x"), -32000);  // a real window, off screen
}

TEST_F(RunBrowsers, AFailedRunLeavesItsSeenWindowForTheUser) {
  bj::object open{{"profile", "main"}, {"url", pages.URL("/")}, {"show", true}};
  auto failed = live.runStream(body({{"open", open}, {"mark", "first"}, {"fail", true}}), "shop-a", kWait);
  ASSERT_FALSE(failed.events.empty()) << failed.body;
  EXPECT_NE(failed.Types().back(), "result");
  std::string all;
  for (const auto& e : failed.events) all += bj::serialize(e);
  EXPECT_NE(all.find("Failed: the browser window stays open so you can see where it got stuck; close it when "
                     "you're done"),
            std::string::npos)
      << all;
  EXPECT_EQ(live.call("GET", "local/browsers", "", "shop-a", kWait).body, (bj::object{{"list", bj::array{}}}));
  // The next run of the profile reuses the window, mark and all.
  auto next = live.runStream(body({{"open", {{"profile", "main"}}}}), "shop-a", kWait);
  ASSERT_EQ(next.Types().back(), "result") << next.body;
  EXPECT_EQ(next.Last().at("value").at("mark"), "first");
}

// Whether a process of this computer has `needle` in its command line.
bool anyProcessNaming(const std::string& needle) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::ReadFile((e.path() / "cmdline").string());
    if (cmdline.ok() && cmdline->find(needle) != std::string::npos) return true;
  }
  return false;
}

// A run that the shutdown stops ends as failed, and so keeps its seen window
// for the user: the shutdown closes that window as well, leaving no browser
// of the run behind.
TEST_F(RunBrowsers, AShutdownClosesTheWindowOfARunItStops) {
  const std::string profile = dir.str("browser/shop-a/main");
  std::thread reader([&] {
    (void)live.runStream(
        bj::serialize(bj::object{
            {"fn", "web.hold"}, {"input", {{"open", {{"profile", "main"}, {"url", pages.URL("/")}, {"show", true}}}}}}),
        "shop-a", kWait);
  });
  bj::value list;
  const bool listed = testkit::Eventually(
      [&] {
        list = live.call("GET", "local/browsers", "", "shop-a", kWait).body;
        return bj::serialize(list).find(pages.URL("/")) != std::string::npos;
      },
      kWait);
  EXPECT_TRUE(listed) << bj::serialize(list);
  const bool open = listed && anyProcessNaming(profile);
  EXPECT_TRUE(open) << "no browser runs with " << profile;
  live.shutdown();
  reader.join();
  if (!open) return;
  EXPECT_TRUE(testkit::Eventually([&] { return !anyProcessNaming(profile); }, 10s))
      << "the browser of the stopped run is still open";
}

}  // namespace
}  // namespace pelmar::app
