/*
 * Two tests run the GTK library against a local HTTP server, on one virtual X display that the
 * fixture shares between them. Run holds the test's thread, so the checks on the live application
 * happen in the ready hook, which puts what it sees into report as strings. The hook ends with
 * Quit, which lets Run return. Only then does the test body compare report with the expected list,
 * so one comparison shows both the values and their order.
 */
#include "webview/gtk/gtk.h"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/format.h"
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
  // returnByValue asks for the value itself, which comes back inside the call's own "result"
  // object. The answer here is its JSON text, so a string keeps its quotes: a title of splash
  // gives "\"splash\"", and the comparisons below have to include them.
  auto r = app.Call(window, "Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}});
  if (!r.ok()) return "error: " + r.error().Message();
  // JSON has no undefined, so a result without a "value" member stands for it.
  const boost::json::value* v = r->as_object().at("result").as_object().if_contains("value");
  return v ? base::json::Write(*v) : "undefined";
}

// Runs under one Xvfb for the whole binary: GTK opens its display once per
// process.
class Library : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With Xvfb unavailable x_ stays null, and so it does after a failed start. SetUp tells the
    // two apart by asking Unavailable again before it looks at the pointer.
    if (!testkit::Xvfb::Unavailable().empty()) return;
    x_ = new testkit::Xvfb();
    if (!x_->Start().ok()) {
      delete x_;
      x_ = nullptr;
      return;
    }
    // GTK reads the display from the C library's environment: set it before GTK starts.
    ::setenv("DISPLAY", x_->Display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also suits a suite whose display never started.
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    PELMAR_NEED_PART(testkit::Xvfb::Unavailable());
    // A fatal failure in SetUp keeps the test body from running, so no test reaches GTK without
    // the display.
    ASSERT_NE(x_, nullptr) << "Xvfb did not start";
  }
  static testkit::Xvfb* x_;
};
testkit::Xvfb* Library::x_ = nullptr;

// One application run under Xvfb: the splash, the start address, the
// scripts, the DevTools calls, a second window, links and the end.
TEST_F(Library, RunsTheWindowAndItsHooks) {
  testkit::TempDir d;
  // Scheme registration writes below HOME unless the XDG variables name other folders. Clearing
  // both sends the files to the temporary folder instead of the settings of whoever runs the test.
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
  // One argument for each case of the link filter: no scheme, a scheme in other letter case, a
  // foreign scheme, and a known scheme with a line break. Only the second is a link.
  o.args = {"--flag", "PELMAR://settings", "other://x", "pelmar://a\nb"};
  o.profileDir = d / "profile";
  // Holds the start function back until the ready hook has looked at the splash. Without it the
  // served page could replace the splash before its title was read.
  testkit::Signal startMayAnswer;
  o.start = [&](const base::Context&) -> base::Result<std::string> {
    startMayAnswer.Wait(30s);
    return page.URL("/");
  };
  // The ready and link hooks run on tasks of the library's own, so both vectors are filled under
  // this lock. The checks after Run need no lock, because the hooks have returned by then.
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
    // typeof gives "undefined" for a name that was never set, where reading the bare name would
    // throw in the page.
    note("own " + valueOf(app, "1", "typeof ownMark") + " every " + valueOf(app, "1", "typeof everyMark"));
    note("agent " + valueOf(app, "1", "navigator.userAgent.endsWith(' Pelmar/test')"));
    // Another origin (localhost is not 127.0.0.1): the every-page script only.
    note(app.Open("http://localhost:" + std::to_string(page.port()) + "/").ok() ? "opened" : "not opened");
    // The count is tested first, so window 2 is asked for its title only once two windows are
    // open. The title then shows that the page itself has loaded, not just the window.
    testkit::Eventually(
        [&] { return app.Windows().size() == 2 && valueOf(app, "2", "document.title") == "\"served\""; }, 30s);
    note("other own " + valueOf(app, "2", "typeof ownMark") + " every " + valueOf(app, "2", "typeof everyMark"));
    note(app.Call("1", "Page.navigate", {{"url", page.URL("/two")}}).ok() ? "navigated" : "not navigated");
    testkit::Eventually([&] { return valueOf(app, "1", "document.title") == "\"two\""; }, 30s);
    note("now " + valueOf(app, "1", "document.title"));
    // Here and in the next call success is the wrong outcome: it would put "unexpected" into
    // report and fail the comparison.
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
  // The link arrives as it was typed: letter case is ignored for matching but kept in what onLink
  // receives.
  EXPECT_EQ(links, std::vector<std::string>{"PELMAR://settings"});
  // Either name will do as a sign that the view kept its storage in profileDir.
  EXPECT_TRUE(std::filesystem::exists(d / "profile/cookies.sqlite") || std::filesystem::exists(d / "profile/data"));

  // A start function's error ends the run with it.
  Options failing = o;
  // The copied hooks capture this test's locals and expect a served page, which this run never
  // gets to. The same library object is used again, so a second Run in one process is covered too.
  failing.ready = nullptr;
  failing.onLink = nullptr;
  failing.start = [](const base::Context&) -> base::Result<std::string> { return base::Other("no service"); };
  auto failed = lib->Run(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "no service");
}

// What the desktop shell asks of a window beyond navigation: the cookies of
// an address, a colour scheme the views cannot show refused, and the page
// function for files' paths, which knows no file the user did not choose.
// (The colour scheme itself is seen by a site page in the shell's own test.)
TEST_F(Library, CookiesColourSchemeAndFilePaths) {
  testkit::TempDir d;
  testkit::ScopedEnv home({{"HOME", d.str()}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
  testkit::TestServer page([&](const testkit::TestRequest&, testkit::TestConn& c) {
    // Two Set-Cookie headers, so that the answer to the cookie call has to hold more than one
    // entry.
    c.Respond(200, {{"Content-Type", "text/html"}, {"Set-Cookie", "sid=s1; Path=/"}, {"Set-Cookie", "acct=u1; Path=/"}},
              "<html><head><title>own</title></head><body>own</body></html>");
  });

  Options o;
  o.name = "Pelmar";
  o.appID = "test.pelmar.Library";
  o.ownScript = "window.ownMark = 1;";
  o.profileDir = d / "profile";
  o.start = [&](const base::Context&) -> base::Result<std::string> { return page.URL("/own"); };
  std::vector<std::string> report;
  o.ready = [&](App& app, const base::Context&) {
    // ownScript goes only into pages of the start address's origin, not into the splash. Once its
    // mark is there, the served page has replaced the splash and its response has brought the
    // cookies.
    testkit::Eventually([&] { return valueOf(app, "1", "typeof ownMark") == "\"number\""; }, 30s);

    auto jar = app.Call("1", "Network.getCookies", {{"urls", boost::json::array{page.URL("/own")}}});
    std::vector<std::string> names;
    // A refused call leaves names empty, so the report line becomes "cookies " and the comparison
    // fails without a separate check.
    if (jar.ok())
      for (const auto& c : jar->as_object().at("cookies").as_array())
        names.push_back(base::json::StringAt(c.as_object(), "name") + "=" +
                        base::json::StringAt(c.as_object(), "value"));
    // The test relies on no order among the cookies; sorted, acct=u1 comes before sid=s1.
    std::sort(names.begin(), names.end());
    report.push_back("cookies " + base::Join(names, " "));

    auto scheme = [&](const boost::json::object& params) {
      return app.Call("1", "Emulation.setEmulatedMedia", params).ok() ? "set" : "refused";
    };
    // Builds the parameters for a single media feature: {"features": [{"name": ..., "value":
    // ...}]}.
    auto feature = [](const std::string& name, const std::string& value) {
      return boost::json::object{
          {"features", boost::json::array{boost::json::object{{"name", name}, {"value", value}}}}};
    };
    // scheme returns a plain C string, so the left side must be a std::string for + to join them.
    report.push_back(std::string("dark ") + scheme(feature("prefers-color-scheme", "dark")));
    report.push_back(std::string("blue ") + scheme(feature("prefers-color-scheme", "blue")));
    report.push_back(std::string("motion ") + scheme(feature("prefers-reduced-motion", "reduce")));
    report.push_back(std::string("print ") + scheme({{"media", "print"}}));
    // An empty value is accepted where "blue" is not: it takes the place of a scheme name and sets
    // none.
    report.push_back(std::string("system ") + scheme(feature("prefers-color-scheme", "")));
    // The argument is a plain object with a file's fields, not a File the user picked, so the page
    // function answers with the empty string, written as "" in JSON.
    report.push_back("unknown " + valueOf(app, "1", "__pelmarPathOf({name: 'other.txt', size: 1})"));
    app.Quit();
  };

  auto end = NewLibrary()->Run(o);
  ASSERT_TRUE(end.ok()) << end.error().Message();
  EXPECT_EQ(report, (std::vector<std::string>{"cookies acct=u1 sid=s1", "dark set", "blue refused", "motion refused",
                                              "print refused", "system set", "unknown \"\""}));
}

}  // namespace
}  // namespace pelmar::webview::gtk
