// The driven page's operations on a real headless browser: clicks by
// selector and by text, typing, keys, scripts, reading, screenshots, the
// address check, and revealing windows under a virtual display.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/format.h"
#include "browser/chrome/chrome.h"
#include "browser/chrome/internal.h"
#include "httpc/policy.h"
#include "i18n/i18n.h"
#include "testkit/chromium.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "testkit/xvfb.h"

namespace pelmar::browser {
namespace {

using namespace std::chrono_literals;

// Put in front of each test page. It listens in the capture phase, so a click is recorded before
// the element's own handlers run. composedPath()[0] is the innermost element the document may see,
// recorded by its id or, without one, by its tag name.
const char* kHits =
    "<script>window.hits = []; document.addEventListener('click', (e) => hits.push(e.composedPath()[0].id || "
    "e.composedPath()[0].tagName.toLowerCase()), true);</script>";

// An unknown path gives an empty string, which the server below turns into a 404.
std::string pageFor(const std::string& path) {
  if (path == "/save.html") return "<button id=saveall>Save all</button><button id=save>Save</button>";
  if (path == "/saveall.html") return "<button id=saveall>Save all</button>";
  if (path == "/li.html") return "<ul><li id=item><span id=label>Save</span></li></ul>";
  // The root is closed, so the document sees a click on the button as one on the host. The
  // button's own listener then adds "inner", and the hits read "host,inner".
  if (path == "/shadow.html")
    return "<div id=host></div><script>const r = document.getElementById('host').attachShadow({mode: 'closed'});"
           "r.innerHTML = '<button id=inner>Open</button>';"
           "r.querySelector('button').addEventListener('click', () => hits.push('inner'));</script>";
  // The first button has the same text but lies wholly to the left of the page, where scrolling
  // can't reach; the text search must pass over it.
  if (path == "/decoy.html")
    return "<button id=decoy style='position:absolute;left:-9999px'>Buy</button><p style='margin-top:40px'>"
           "<button id=buy>Buy</button></p>";
  if (path == "/later.html")
    return "<p>wait</p><script>setTimeout(() => document.body.insertAdjacentHTML('beforeend', "
           "'<button id=later>Later</button>'), 2000);</script>";
  if (path == "/form.html")
    return "<input id=i value=old><textarea id=t>old</textarea><input type=file id=f><p id=para>Hello <b>page</b></p>";
  if (path == "/long.html") return "<div style='height:5000px;background:linear-gradient(red,blue)'>long</div>";
  return "";
}

// Drives a real browser against a local test server. SetUp makes the manager, open() takes a lease
// on a page and stores it in lease_, and TearDown gives it back. A test that releases or keeps its
// page itself must clear lease_, or TearDown would release it again.
class DrivenPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare whole messages in English, so the locale is fixed first.
    i18n::SetLocale([] { return std::string("en"); });
    PELMAR_NEED_PART(testkit::Chromium::Unavailable());
    m_ = NewChromeManager(options());
  }
  ManagerOptions options() {
    ManagerOptions opts;
    opts.Dir = dir_.str("browser");
    opts.ExtraSwitches = testkit::Chromium::QuietSwitches();
    // The service's own outbound-address check, with loopback allowed
    // unless a test says otherwise.
    opts.CheckHost = [this](const std::string& host) { return httpc::checkTarget(host, allowPrivate_); };
    return opts;
  }
  void TearDown() override {
    // The lease is returned before the kept pages are closed. Both checks are needed: a test may
    // end without a page, and SetUp may end before there is a manager.
    if (lease_.page) lease_.Release();
    if (m_) m_->CloseKept();
  }
  // Returns null after recording the failure, so callers assert on the result before using it.
  // Without a profile the page belongs to "shop", a name that also shows up in the message for a
  // closed page.
  std::shared_ptr<Page> open(const std::string& path = "", Options o = {}) {
    if (o.Profile.empty()) o.Profile = "shop";
    if (!path.empty()) o.URL = server_.URL(path);
    auto l = m_->Acquire(o);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    if (!l.ok()) return nullptr;
    lease_ = *l;
    return lease_.page;
  }
  // The "?" marks a failed read and differs from the empty string, which means that no click was
  // recorded.
  std::string hits(Page& p) {
    auto v = p.Eval(ctx(), "hits.join(',')");
    return v.ok() && v->is_string() ? std::string(v->as_string()) : "?";
  }
  // Each call starts a new 60 s, so the steps of a long test don't share one limit; it also ends
  // an operation that would otherwise hang.
  base::Context ctx() { return base::Context::WithTimeout(base::Context::Background(), 60s); }

  bool allowPrivate_ = true;
  testkit::TempDir dir_{"driven-page"};
  testkit::TestServer server_{[](const testkit::TestRequest& r, testkit::TestConn& c) {
                                // Drops the query: "/a?b=1" becomes "/a". Without a question mark
                                // find gives npos and substr keeps the whole target.
                                const std::string path = r.target.substr(0, r.target.find('?'));
                                if (path == "/slow.png") {
                                  std::this_thread::sleep_for(500ms);  // an image that takes its time
                                  // Only the eight bytes of the PNG signature, so the image can't
                                  // be decoded and ends in an error event. SetContent has to treat
                                  // that as finished too.
                                  static const std::string png("\x89PNG\r\n\x1a\n", 8);
                                  return c.Respond(200, {{"Content-Type", "image/png"}}, png);
                                }
                                std::string body = pageFor(path);
                                if (body.empty()) return c.Respond(404, {}, "");
                                c.Respond(200, {{"Content-Type", "text/html; charset=utf-8"}}, kHits + body);
                              },
                              true};
  // Members are destroyed in reverse order, so the lease and the manager go before the server and
  // the directory that the browser uses.
  std::shared_ptr<Manager> m_;
  Lease lease_;
};

TEST_F(DrivenPage, ClicksByTextAndBySelector) {
  struct Case {
    std::string page, text, hit;
  } cases[] = {
      {"/save.html", "Save", "save"},          // the exact text wins over a longer one
      {"/saveall.html", "Save", "saveall"},    // else the longer one
      {"/li.html", "Save", "label"},           // the innermost match
      {"/shadow.html", "Open", "host,inner"},  // inside a closed shadow root, by its point (the
                                               // document sees the host)
      {"/decoy.html", "Buy", "buy"},           // never the element planted off the page
  };
  auto p = open();
  ASSERT_TRUE(p);
  for (const auto& c : cases) {
    // A new load starts with an empty hits list, so the clicks of one case don't show in the next.
    ASSERT_TRUE(p->Goto(ctx(), server_.URL(c.page), "", 0s).ok()) << c.page;
    auto st = p->Click(ctx(), "", c.text, 5s);
    ASSERT_TRUE(st.ok()) << c.page << ": " << st.error().Message();
    EXPECT_EQ(hits(*p), c.hit) << c.page;
  }
  // A text that shows up after 2 s.
  ASSERT_TRUE(p->Goto(ctx(), server_.URL("/later.html"), "", 0s).ok());
  // The button is added 2 s after the load, so this passes only if the search is repeated.
  auto late = p->Click(ctx(), "", "Later", 10s);
  ASSERT_TRUE(late.ok()) << late.error().Message();
  EXPECT_EQ(hits(*p), "later");
  // One that never does.
  auto nope = p->Click(ctx(), "", "Nope", 2s);
  ASSERT_FALSE(nope.ok());
  EXPECT_EQ(nope.error().Message(),
            "Clicking the button labeled \"Nope\" (no such text on the page): still not done after 2s");
  // By selector.
  ASSERT_TRUE(p->Goto(ctx(), server_.URL("/save.html"), "", 0s).ok());
  // With a selector the text is not used, so it stays empty.
  ASSERT_TRUE(p->Click(ctx(), "#saveall", "", 0s).ok());
  EXPECT_EQ(hits(*p), "saveall");
}

TEST_F(DrivenPage, TypingKeysScriptsAndReading) {
  auto p = open("/form.html");
  ASSERT_TRUE(p);
  auto value = [&](const char* sel) {
    auto v = p->Eval(ctx(), base::Format("document.querySelector('%s').value", sel));
    return v.ok() && v->is_string() ? std::string(v->as_string()) : "?";
  };
  // The caret goes to the end of "old", and the line break becomes a space because the field has
  // one line: "old" and "a b" give "olda b".
  ASSERT_TRUE(p->Type(ctx(), "#i", "a\nb", false, 0s).ok());
  EXPECT_EQ(value("#i"), "olda b");
  ASSERT_TRUE(p->Type(ctx(), "#i", "a\nb", true, 0s).ok());
  EXPECT_EQ(value("#i"), "a b");
  // A text area takes Enter between the lines, so the break survives here.
  ASSERT_TRUE(p->Type(ctx(), "#t", "a\nb", true, 0s).ok());
  EXPECT_EQ(value("#t"), "a\nb");

  // Key names are case-sensitive, and five characters are not a single one either.
  auto bad = p->Press(ctx(), "enter");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "Unknown key: \"enter\" (use Enter, Tab, Escape, Backspace, Delete, ArrowUp/Down/Left/Right, Space or a "
            "single character)");
  ASSERT_TRUE(p->Type(ctx(), "#i", "x", true, 0s).ok());
  // A character of two bytes must count as one key. Starting from "x", it is typed, removed by one
  // Backspace and typed again, which leaves it once behind the "x".
  ASSERT_TRUE(p->Press(ctx(), "\xc3\xa9").ok());
  ASSERT_TRUE(p->Press(ctx(), "Backspace").ok());
  ASSERT_TRUE(p->Press(ctx(), "\xc3\xa9").ok());
  EXPECT_EQ(value("#i"), "x\xc3\xa9");

  struct Eval {
    std::string script;
    // undefined has no JSON form and arrives as null; the promise shows that the result is
    // awaited.
    boost::json::value want;
  } evals[] = {{"1 + 1", 2}, {"undefined", nullptr}, {"new Promise((r) => setTimeout(() => r('x'), 100))", "x"}};
  for (const auto& e : evals) {
    auto v = p->Eval(ctx(), e.script);
    ASSERT_TRUE(v.ok()) << e.script << ": " << v.error().Message();
    EXPECT_EQ(*v, e.want) << e.script;
  }
  auto thrown = p->Eval(ctx(), "(() => { throw new Error('boom') })()");
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().Message(), "Running the page script：Error: boom");

  auto body = p->Text(ctx(), "");
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find("Hello page"), std::string::npos) << *body;
  EXPECT_EQ(*p->Text(ctx(), "#para"), "Hello page");
  // The browser writes the element out anew, so the id has quotes here although the page's source
  // has none.
  EXPECT_EQ(*p->HTML(ctx(), "#para"), "<p id=\"para\">Hello <b>page</b></p>");
  // A wait for the missing element would last up to its time-out; less than 5 s shows that reading
  // reports it at once.
  const auto before = std::chrono::steady_clock::now();
  auto none = p->Text(ctx(), "#none");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "\"#none\" isn't on the page");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // no waiting
  EXPECT_EQ(*p->Exists(ctx(), "#t"), true);
  EXPECT_EQ(*p->Exists(ctx(), "#none"), false);

  // Only the number of files in the input is checked, so the path itself doesn't matter beyond
  // being accepted.
  ASSERT_TRUE(p->Upload(ctx(), "#f", {dir_.str("browser")}, 0s).ok());
  auto files = p->Eval(ctx(), "document.querySelector('#f').files.length");
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->to_number<int>(), 1);
  ASSERT_TRUE(p->Hover(ctx(), "#para").ok());
  auto hover = p->Hover(ctx(), "#none");
  ASSERT_FALSE(hover.ok());
  EXPECT_EQ(hover.error().Message(), "No \"#none\" on the page");
}

TEST_F(DrivenPage, ScreenshotsAndRenderedHTML) {
  auto p = open("/long.html");
  ASSERT_TRUE(p);
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  // An element, the viewport and the whole page; the first eight bytes show that the base64 was
  // decoded into a PNG.
  for (auto [sel, full] : std::vector<std::pair<std::string, bool>>{{"div", false}, {"", false}, {"", true}}) {
    auto png = p->Screenshot(ctx(), sel, full);
    ASSERT_TRUE(png.ok()) << png.error().Message();
    EXPECT_EQ(png->substr(0, 8), signature) << sel << full;
  }
  auto viewport = p->Screenshot(ctx(), "", false);
  auto whole = p->Screenshot(ctx(), "", true);
  // The gradient makes the picture differ from row to row, so the 5000 px page needs more bytes
  // than the part in the viewport.
  EXPECT_GT(whole->size(), viewport->size());  // the whole 5000 px

  // The server holds the image back for 500 ms. That it is complete right afterwards shows that
  // SetContent waited for it.
  auto st = p->SetContent(ctx(), "<img src='" + server_.URL("/slow.png") + "'><p>rendered</p>");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(*p->Eval(ctx(), "document.images[0].complete"), true);
  EXPECT_EQ(*p->Text(ctx(), "p"), "rendered");
}

TEST_F(DrivenPage, TheAddressCheckComesFirst) {
  auto p = open("/save.html");
  ASSERT_TRUE(p);
  // Three schemes that are not http or https, and an http URL without a host; all four give the
  // same message.
  for (const char* bad : {"file:///x", "javascript:1", "ftp://example.com/", "http://"}) {
    auto st = p->Goto(ctx(), bad, "", 0s);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().Message(), base::Format("The browser can only open http / https URLs: \"%s\"", bad));
  }
  EXPECT_EQ(*p->URL(ctx()), server_.URL("/save.html"));  // nothing reached the browser
  // The same loopback server is refused from here on. The expected message is taken from the check
  // itself, so the test doesn't repeat its wording.
  allowPrivate_ = false;
  auto refused = p->Goto(ctx(), server_.URL("/form.html"), "", 0s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), httpc::checkTarget("127.0.0.1", false).error().Message());
  EXPECT_EQ(*p->URL(ctx()), server_.URL("/save.html"));
}

TEST_F(DrivenPage, ATimeOutOfZeroMeansThirtySeconds) {
  // The steps' time-outs on a manual clock: the 30 s pass when the test says.
  base::ManualClock clock;
  ManagerOptions o = options();
  o.Clock = &clock;
  // Replaces the manager from SetUp before a page is opened, so the page's operations use the
  // manual clock.
  m_ = NewChromeManager(o);
  auto p = open("/save.html");
  ASSERT_TRUE(p);
  base::Status st;
  // WaitFor blocks until the clock moves, so it runs on a thread of its own. st is written there
  // and read only after join.
  std::thread waiting([&] { st = p->WaitFor(ctx(), "#never", false, 0s); });
  // The time may move only once the wait has set its timer; advancing earlier would leave nothing
  // to expire. The result is asserted after join, because leaving the test with a thread still
  // joinable would terminate the program.
  const bool timed = testkit::Eventually([&] { return clock.Pending() == 1; });  // else ctx() ends it
  EXPECT_EQ(clock.NextIn(), base::Clock::Duration(30s));
  clock.Advance(30s);
  waiting.join();
  ASSERT_TRUE(timed);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Waiting for \"#never\" to appear: still not done after 30s");
}

TEST_F(DrivenPage, ClosedPagesAndRevealingWindows) {
  auto p = open("/save.html");
  ASSERT_TRUE(p);
  auto headless = p->Reveal(ctx());
  ASSERT_FALSE(headless.ok());
  EXPECT_EQ(headless.error().Message(),
            "This task's browser runs headless in the background, so there's nothing to show");
  // A headless page has no window to leave to the user, so the manager declines to keep it.
  EXPECT_FALSE(m_->Keep(p));
  // The lease is cleared after the release so that TearDown doesn't release it a second time. p
  // still holds the page object, whose next operation must report that the browser is closed.
  lease_.Release();
  lease_ = {};
  auto closed = p->Text(ctx(), "");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "The shop browser was closed (the window was closed, or the task ended)");

  // The part above needs no display; only what follows depends on a virtual one.
  PELMAR_NEED_PART(testkit::Xvfb::Unavailable());
  testkit::Xvfb x;
  ASSERT_TRUE(x.Start().ok());
  // Set before open(), because a browser reads DISPLAY when it starts. Being declared after x, it
  // is restored before the display goes away.
  testkit::ScopedEnv display("DISPLAY", x.Display());
  Options o;
  o.Profile = "shown";
  o.Offscreen = true;
  auto off = open("/save.html", o);
  ASSERT_TRUE(off);
  EXPECT_FALSE(m_->Keep(off));  // never seen yet
  auto tab = chrome::pageTab(*off);
  // Asks the browser itself for the window's place, so the test checks the real window and not
  // what Reveal believes it did. A failed call gives an empty object, on which at() throws.
  auto bounds = [&] {
    auto w = tab->Connection()->Call(ctx(), "Browser.getWindowForTarget", {{"targetId", tab->TargetID()}});
    return w.ok() ? w->at("bounds").as_object() : boost::json::object();
  };
  // An offscreen window starts far to the left of the display; Reveal must bring it to 80, 60.
  EXPECT_EQ(bounds().at("left").to_number<int>(), -32000);
  auto shown = off->Reveal(ctx());
  ASSERT_TRUE(shown.ok()) << shown.error().Message();
  EXPECT_EQ(bounds().at("left").to_number<int>(), 80);
  EXPECT_EQ(bounds().at("top").to_number<int>(), 60);
  // Keeping works only now that Reveal has succeeded. The kept page is closed by CloseKept in
  // TearDown.
  EXPECT_TRUE(m_->Keep(off));  // seen: it may stay for the user
  lease_ = {};                 // kept: nobody releases it
}

}  // namespace
}  // namespace pelmar::browser
