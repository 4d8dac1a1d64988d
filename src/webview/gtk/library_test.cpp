#include "webview/gtk/gtk.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/json.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "testkit/xvfb.h"

namespace pelmar::webview::gtk {
namespace {

using namespace std::chrono_literals;

// The value of an expression in a window, through the DevTools call.
std::string valueOf(App& app, const std::string& window, const std::string& expr) {
  auto r = app.Call(window, "Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}});
  if (!r.ok()) return "error: " + r.error().Message();
  const boost::json::value* v = r->as_object().at("result").as_object().if_contains("value");
  return v ? base::json::Write(*v) : "undefined";
}

// One application run under Xvfb: the splash, the start address, the
// scripts, the DevTools calls, a second window, links and the end.
TEST(Library, RunsTheWindowAndItsHooks) {
  PELMAR_NEED_PART(testkit::Xvfb::Unavailable());
  testkit::Xvfb x;
  ASSERT_TRUE(x.Start().ok());
  testkit::TempDir d;
  // GTK reads the display from the C library's environment: set it before GTK starts.
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  testkit::ScopedEnv home({{"HOME", d.str()}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
  testkit::TestServer page([](const testkit::TestRequest& r, testkit::TestConn& c) {
    std::string title = r.target == "/two" ? "two" : "served";
    c.Respond(200, {{"Content-Type", "text/html"}},
              "<html><head><title>" + title + "</title></head><body></body></html>");
  });

  Options o;
  o.name = "Pelmar";
  o.appID = "test.pelmar.Library";
  o.splash = "<html><head><title>splash</title></head></html>";
  o.ownScript = "window.ownMark = 1;";
  o.everyScript = "window.everyMark = 1;";
  o.userAgentSuffix = " Pelmar/test";
  o.schemes = {"pelmar"};
  o.args = {"--flag", "PELMAR://settings", "other://x", "pelmar://a\nb"};
  o.profileDir = d / "profile";
  testkit::Signal startMayAnswer;
  o.start = [&](const base::Context&) -> base::Result<std::string> {
    startMayAnswer.Wait(30s);
    return page.URL("/");
  };
  std::mutex mu;
  std::vector<std::string> links, report;
  o.onLink = [&](App&, const std::string& link, const base::Context&) {
    std::lock_guard<std::mutex> lk(mu);
    links.push_back(link);
  };
  o.ready = [&](App& app, const base::Context&) {
    auto note = [&](std::string s) {
      std::lock_guard<std::mutex> lk(mu);
      report.push_back(std::move(s));
    };
    // The splash shows while the start function runs.
    testkit::Eventually([&] { return valueOf(app, "1", "document.title") == "\"splash\""; }, 30s);
    note("splash " + valueOf(app, "1", "document.title"));
    startMayAnswer.Set();
    testkit::Eventually([&] { return valueOf(app, "1", "document.title") == "\"served\""; }, 30s);
    note("start " + valueOf(app, "1", "document.title"));
    note("own " + valueOf(app, "1", "typeof ownMark") + " every " + valueOf(app, "1", "typeof everyMark"));
    note("agent " + valueOf(app, "1", "navigator.userAgent.endsWith(' Pelmar/test')"));
    // Another origin (localhost is not 127.0.0.1): the every-page script only.
    note(app.Open("http://localhost:" + std::to_string(page.port()) + "/").ok() ? "opened" : "not opened");
    testkit::Eventually(
        [&] { return app.Windows().size() == 2 && valueOf(app, "2", "document.title") == "\"served\""; }, 30s);
    note("other own " + valueOf(app, "2", "typeof ownMark") + " every " + valueOf(app, "2", "typeof everyMark"));
    note(app.Call("1", "Page.navigate", {{"url", page.URL("/two")}}).ok() ? "navigated" : "not navigated");
    testkit::Eventually([&] { return valueOf(app, "1", "document.title") == "\"two\""; }, 30s);
    note("now " + valueOf(app, "1", "document.title"));
    note(app.Call("1", "Network.getAllCookies", {}).ok() ? "unexpected" : "unknown method refused");
    note(app.Evaluate("9", "1").ok() ? "unexpected" : "no window 9");
    note(app.Focus("2").ok() ? "focused" : "not focused");
    app.Quit();
  };

  auto lib = NewLibrary();
  auto end = lib->Run(o);
  ASSERT_TRUE(end.ok()) << end.error().Message();
  EXPECT_EQ(*end, End::kClosed);
  EXPECT_EQ(report,
            (std::vector<std::string>{"splash \"splash\"", "start \"served\"", "own \"number\" every \"number\"",
                                      "agent true", "opened", "other own \"undefined\" every \"number\"", "navigated",
                                      "now \"two\"", "unknown method refused", "no window 9", "focused"}));
  EXPECT_EQ(links, std::vector<std::string>{"PELMAR://settings"});
  EXPECT_TRUE(std::filesystem::exists(d / "profile/cookies.sqlite") || std::filesystem::exists(d / "profile/data"));

  // A start function's error ends the run with it.
  Options failing = o;
  failing.ready = nullptr;
  failing.onLink = nullptr;
  failing.start = [](const base::Context&) -> base::Result<std::string> { return base::Other("no service"); };
  auto failed = lib->Run(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "no service");
}

}  // namespace
}  // namespace pelmar::webview::gtk
