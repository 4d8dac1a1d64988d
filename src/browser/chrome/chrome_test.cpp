/*
 * Tests the Chrome manager, first its pure text helpers and then whole sessions with a real
 * Chromium. In the latter the ChromeManager fixture hands out leases on profiles kept in a
 * temporary folder, and the browser loads its pages from a local server that also records request
 * headers. A lease holds its profile until Release, so most tests acquire, act on the page,
 * release and then acquire again to show that the profile came free. Some reach below the page to
 * its DevTools tab or process id, to watch events or to kill the browser. Waits that must run out
 * use a manual clock instead of real time.
 */
#include "browser/chrome/chrome.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "browser/chrome/internal.h"
#include "browser/chrome/options_fixture.h"
#include "cdp/cdp.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "platform/proc_info.h"
#include "testkit/chromium.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "testkit/xvfb.h"

namespace pelmar::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Texts -------------------------------------------------------------------

TEST(ProfileNames, WhichNamesPassAndWhatTheRefusalSays) {
  // A name has one part, or a project and a profile part separated by one slash. Each part starts
  // with a letter or digit. Capitals pass in the project part ("Proj-1/shop_2") but not in the
  // profile part ("p/Shop", "A"), and a 64-character name is the longest accepted here.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"shop", true},
      {"Proj-1/shop_2", true},
      {"xiaohongshu-2", true},
      {"0", true},
      {"A", false},
      {"a/b/c", false},
      {"-x", false},
      {"_x", false},
      {std::string(65, 'a'), false},
      {std::string(64, 'a'), true},
      {"", false},
      {"p/", false},
      {"/shop", false},
      {"p/Shop", false},
      {"a\\b", false},
      {"shop ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(chrome::validProfileName(c.name), c.ok) << c.name;
  // The expectation goes through T as well, so it holds in whatever language is current.
  EXPECT_EQ(chrome::invalidProfileName("A").Message(),
            i18n::T("profile 名不对：\"A\"（只能用小写字母、数字、- 和 _，比如 xiaohongshu 或 xiaohongshu-2）",
                    "Invalid profile name: \"A\" (use lowercase letters, digits, - and _, e.g. xiaohongshu or "
                    "xiaohongshu-2)"));
  // The last part is the name shown to users, with trailing slashes ignored. Empty input gives "."
  // and a text of slashes only gives "/", never an empty string.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"shop", "shop"}, {"p1/shop", "shop"}, {"p1/shop/", "shop"}, {"", "."}, {"///", "/"}})
    EXPECT_EQ(chrome::profileName(in), out) << in;
}

TEST(FixMojibake, RepairsOnlyWhatWasMisDecoded) {
  // The damage is UTF-8 read as Windows-1252 and encoded again: the bytes C3 A9 of "é" became the
  // two characters U+00C3 and U+00A9, stored as C3 83 C2 A9. Repair turns each character back into
  // one byte and keeps the result only if it is valid UTF-8. Correct "café" would yield a lone E9,
  // and Chinese characters have no single byte, so both stay unchanged.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii {\"a\":1}", "plain ascii {\"a\":1}"},
      {"caf\xc3\x83\xc2\xa9 cr\xc3\x83\xc2\xa8me", "caf\xc3\xa9 cr\xc3\xa8me"},  // "cafÃ© crÃ¨me"
      {"\xc3\xa2\xe2\x82\xac\xe2\x84\xa2", "\xe2\x80\x99"},                      // "â€™" is a right quote
      {"caf\xc3\xa9", "caf\xc3\xa9"},                                            // "café" is right as it is
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},                  // Chinese
      {"\xc3\x83\xc2\x81", "\xc3\x83\xc2\x81"},                                  // "Ã" and U+0081
      {"\xc3\x83", "\xc3\x83"},                                                  // one byte 0xC3: no UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(chrome::fixMojibake(c.in), c.out) << c.in;
}

TEST(Secs, DurationsAsMessagesShowThem) {
  EXPECT_EQ(chrome::secsEn(30s), "30s");
  EXPECT_EQ(chrome::secsZh(30s), "30 秒");
  // A fraction is shown for the short 2.5 seconds but cut off, not rounded, for the longer 12.9
  // seconds.
  EXPECT_EQ(chrome::secsEn(2500ms), "2.5s");
  EXPECT_EQ(chrome::secsEn(5s), "5s");
  EXPECT_EQ(chrome::secsEn(12900ms), "12s");
}

// ---- A real browser ----------------------------------------------------------

bool alive(int pid) {
  // A process can still be listed after it has ended, so being in the table is not enough; a pid
  // that is not listed counts as ended too.
  for (const auto& e : platform::ProcessTable())
    if (e.pid == pid) return !e.Ended();
  return false;
}

// The pages the browser opens.
class fixture {
 public:
  fixture() : server_([this](const testkit::TestRequest& r, testkit::TestConn& c) { serve(r, c); }, true) {}

  std::string URL(const std::string& path) const { return server_.URL(path); }
  // The User-Agent and Accept-Language of the last request for a page.
  std::pair<std::string, std::string> lastPageHeaders() {
    // Requests are handled while the test's own thread is running, so the recorded headers are
    // shared under this mutex.
    std::lock_guard<std::mutex> lk(mu_);
    return {ua_, lang_};
  }

 private:
  void serve(const testkit::TestRequest& r, testkit::TestConn& c) {
    // The query is cut off for choosing the answer; without a "?" find gives npos and substr keeps
    // the whole target.
    const std::string path = r.target.substr(0, r.target.find('?'));
    auto html = [&](const std::string& body) { c.Respond(200, {{"Content-Type", "text/html; charset=utf-8"}}, body); };
    // Only page requests are recorded, before the answer goes out. A page's own fetches therefore
    // can't overwrite the headers, and they are in place by the time the page has loaded.
    if (base::HasSuffix(path, ".html")) {
      std::lock_guard<std::mutex> lk(mu_);
      ua_ = r.header.count("user-agent") ? r.header.at("user-agent") : "";
      lang_ = r.header.count("accept-language") ? r.header.at("accept-language") : "";
    }
    if (path == "/blank.html") return html("<p>blank</p>");
    // A closed shadow root can't be reached through the element's shadowRoot, so its content is
    // visible only to a hook that was present when the page made it.
    if (path == "/shadow.html")
      return html(
          "<div id=host></div><script>const r = document.getElementById('host').attachShadow({mode: "
          "'closed'}); r.innerHTML = '<b>inside</b>';</script>");
    // Mixes what a listener on "/api/list" must keep, one fetch and one XMLHttpRequest, with an
    // image whose address contains the same text and must be left out.
    if (path == "/list.html")
      return html(
          "<img src='/api/list-image.png'><script>"
          "fetch('/api/list?page=1').then(r => r.text());"
          "const x = new XMLHttpRequest(); x.open('GET', '/api/list?page=2'); x.send();"
          "fetch('/api/latin').then(r => r.text());"
          "</script>");
    if (path == "/one.html") return html("<script>fetch('/api/one').then(r => r.text())</script>");
    if (path == "/api/list-doc.html") return html("<p>a document under the fragment</p>");
    if (path == "/poll.html")
      return html(
          "<script>let n = 0; const go = () => { if (n++ < 1500) fetch('/api/poll?n=' + n).then(r => "
          "r.text()).then(go); }; go();</script>");
    // The body fills the window's height, so the click the test sends at (20, 20) lands on the
    // page.
    if (path == "/leave.html")
      return html(
          "<body style='height:100vh'><script>addEventListener('beforeunload', (e) => { e.preventDefault(); "
          "e.returnValue = 'stay?'; });</script><p>leave me</p></body>");
    if (path == "/api/list") {
      // Echoes the number after "page=", which is 5 characters long: "/api/list?page=2" gives
      // {"page":2}, so a test can tell the two responses apart.
      const std::string page = r.target.substr(r.target.find("page=") + 5);
      return c.Respond(200, {{"Content-Type", "application/json"}}, "{\"page\":" + page + "}");
    }
    if (path == "/api/latin")  // UTF-8 bytes labelled as Latin-1
      return c.Respond(200, {{"Content-Type", "text/plain; charset=iso-8859-1"}}, "caf\xc3\xa9");
    if (path == "/api/one" || path == "/api/poll")
      return c.Respond(200, {{"Content-Type", "text/plain"}}, std::string(1024, 'x'));
    if (path == "/api/list-image.png") {
      // Just the 8-byte PNG signature, not a complete picture; the request matters here, not the
      // image.
      static const std::string png("\x89PNG\r\n\x1a\n", 8);
      return c.Respond(200, {{"Content-Type", "image/png"}}, png);
    }
    c.Respond(404, {{"Content-Type", "text/plain"}}, "no");
  }

  std::mutex mu_;
  std::string ua_, lang_;
  // Declared last, so it is built after the mutex and strings that its handler uses and destroyed
  // before them.
  testkit::TestServer server_;
};

class ChromeManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare messages with their English texts.
    i18n::SetLocale([] { return std::string("en"); });
    PELMAR_NEED_PART(testkit::Chromium::Unavailable());
    m_ = NewChromeManager(options());
  }
  ManagerOptions options() {
    ManagerOptions opts;
    opts.Dir = dir_.str("browser");
    opts.ExtraSwitches = testkit::Chromium::QuietSwitches();
    return opts;
  }
  // A manager whose pages' time-outs are on clock_ instead.
  void useClock() {
    // Replaces the manager made in SetUp, so it has to be called before the first acquire.
    ManagerOptions opts = options();
    opts.Clock = &clock_;
    m_ = NewChromeManager(opts);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp stopped early, and then there is no manager yet.
    if (m_) m_->CloseKept();
  }
  Lease acquire(Options o) {
    // Failure is reported without ending the test, and an empty lease comes back; callers that use
    // the page therefore assert it first. The error text is evaluated only if the check fails.
    auto l = m_->Acquire(o);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? *l : Lease{};
  }
  std::string dir(const std::string& rel) { return dir_.str("browser/" + rel); }
  base::Context deadline(std::chrono::seconds s = 60s) {
    // The time starts at each call, so every operation gets a full limit of its own.
    return base::Context::WithTimeout(base::Context::Background(), s);
  }

  testkit::TempDir dir_{"chrome"};
  base::ManualClock clock_;  // outlives the manager's pages
  std::shared_ptr<Manager> m_;
  fixture pages_;
};

TEST_F(ChromeManager, ProfilesTheirFoldersAndIds) {
  // Never opened: no id, and nothing made.
  auto none = m_->ProfileID("p1/shop");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  // Asking for the id of a profile that was never opened is a plain question: it succeeds with an
  // empty string and creates neither the id nor the folder.
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(fs::exists(dir("p1")));

  // A folder from before profiles were scoped is taken over.
  ASSERT_TRUE(base::MkdirAll(dir("shop"), 0700).ok());
  ASSERT_TRUE(base::WriteFileAtomic(dir("shop/Cookies"), "old", 0600).ok());
  Lease l = acquire(opt("p1/shop"));
  ASSERT_TRUE(l.page);
  // The old folder is moved, not copied, so a second project can't take over the same cookies
  // later.
  EXPECT_FALSE(fs::exists(dir("shop")));
  EXPECT_EQ(*base::ReadFile(dir("p1/shop/Cookies")), "old");
  struct stat st;
  ASSERT_EQ(::stat(dir("p1/shop").c_str(), &st), 0);
  // The mask keeps just the permission bits. The folder is open to its owner only, and the id file
  // below is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir("p1/shop/velmont-profile-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string id = *base::ReadFile(dir("p1/shop/velmont-profile-id"));
  // 24 hexadecimal digits and a newline. The first character outside the digit set is therefore at
  // index 24, the newline itself.
  ASSERT_EQ(id.size(), 25u);
  EXPECT_EQ(id.back(), '\n');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 24u);
  l.Release();
  EXPECT_EQ(*m_->ProfileID("p1/shop"), id.substr(0, 24));
  // Another project gets a folder of its own.
  Lease other = acquire(opt("p2/shop"));
  other.Release();
  // The id belongs to the full name, so two projects with a profile called "shop" get different
  // ones.
  EXPECT_NE(*m_->ProfileID("p2/shop"), id.substr(0, 24));

  auto bad = m_->Acquire(opt("a/b/c"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), chrome::invalidProfileName("a/b/c").Message());
}

TEST_F(ChromeManager, BusyProfilesAndRefusals) {
  // Keeping needs a shown window, refused before anything starts.
  auto keep = m_->Acquire(opt("shop", "", false, true));
  // The last two arguments of opt are show and keep; this request asks to keep a window that is
  // not shown.
  ASSERT_FALSE(keep.ok());
  EXPECT_EQ(keep.error().Message(), "Keeping a window open requires show: true");
  // No folder means the request was turned down before the profile was touched.
  EXPECT_FALSE(fs::exists(dir("shop")));

  Lease first = acquire(opt("shop"));
  const auto before = std::chrono::steady_clock::now();
  auto second = m_->Acquire(opt("shop"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "The shop browser is being used by another task; try again when it finishes");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);  // at once, nothing waited
  first.Release();
  // Succeeds only if the refused attempt left no claim of its own on the profile.
  Lease again = acquire(opt("shop"));
  again.Release();
}

TEST_F(ChromeManager, AStrayBrowserOnTheProfileIsStoppedFirst) {
  cdp::LaunchOptions lo;
  lo.program = *platform::LookPath("chromium");
  // Launched around the manager but on the exact folder it will use, like a browser left over from
  // an earlier run.
  lo.args = testkit::Chromium::Switches(dir("stray"));
  auto stray = cdp::Browser::Launch(deadline(), lo);
  ASSERT_TRUE(stray.ok()) << stray.error().Message();
  Lease l = acquire(opt("stray"));
  ASSERT_TRUE(l.page);
  EXPECT_FALSE(alive((*stray)->Pid()));  // it was ended before the launch
  // The process is already gone at this point, but its connection notices the closed pipe a little
  // later, hence the polling.
  EXPECT_TRUE(testkit::Eventually([&] { return (*stray)->Connection()->Done().Done(); }));
  // Proves that the new browser works on the same folder after the old one was stopped.
  auto v = l.page->Eval(deadline(), "1 + 1");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->to_number<int>(), 2);
  l.Release();
}

TEST_F(ChromeManager, AProfileHeldElsewhereSaysSoAndIsFreeAgain) {
  // Held by a browser the stop of leftovers does not match (another
  // spelling of the folder).
  cdp::LaunchOptions lo;
  lo.program = *platform::LookPath("chromium");
  // The trailing slash names the same folder in a different spelling. The search for leftovers
  // misses it, so the launch runs into a profile that is in use and has to report that.
  lo.args = testkit::Chromium::Switches(dir("held") + "/");
  auto holder = cdp::Browser::Launch(deadline(), lo);
  ASSERT_TRUE(holder.ok()) << holder.error().Message();
  auto held = m_->Acquire(opt("held"));
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().Message(),
            "The held browser is already open elsewhere (e.g. an earlier sign-in window); close it and try again");
  (*holder)->Close();              // the profile is let go
  Lease l = acquire(opt("held"));  // not left busy
  l.Release();
}

TEST_F(ChromeManager, HeadlessPagesLookLikeAnOrdinaryBrowser) {
  Lease l = acquire(opt("shop", pages_.URL("/blank.html")));
  ASSERT_TRUE(l.page);
  // The lease opened the page, so its request has already been recorded.
  auto [ua, lang] = pages_.lastPageHeaders();
  EXPECT_NE(ua.find("Chrome/"), std::string::npos) << ua;
  EXPECT_EQ(ua.find("HeadlessChrome"), std::string::npos) << ua;
  // The header and navigator.languages must tell the same story: zh-CN, zh and en, in this order.
  EXPECT_EQ(lang, "zh-CN,zh;q=0.9,en;q=0.8");
  auto langs = l.page->Eval(deadline(), "navigator.languages.join(' ')");
  ASSERT_TRUE(langs.ok()) << langs.error().Message();
  EXPECT_EQ(*langs, "zh-CN zh en");
  EXPECT_TRUE(l.page->Headless());

  // The hook's function gives the closed root the page made.
  ASSERT_TRUE(l.page->Goto(deadline(), pages_.URL("/shadow.html"), "", 0s).ok());
  // Quoted so that the key can stand as a string literal in the scripts below.
  const std::string key = base::Quote(chrome::shadowKey());
  // The function under the key returns the recorded roots as a list; this page made one, with
  // "inside" in its <b> element.
  auto inside = l.page->Eval(deadline(), "window[" + key + "]().map((r) => r.querySelector('b').textContent)");
  ASSERT_TRUE(inside.ok()) << inside.error().Message();
  ASSERT_TRUE(inside->is_array());
  ASSERT_EQ(inside->as_array().size(), 1u);
  EXPECT_EQ(inside->as_array()[0], "inside");
  // The function has to be callable without being enumerable, so that a page listing the keys of
  // window does not come across it.
  auto hidden = l.page->Eval(deadline(), "Object.keys(window).includes(" + key + ")");
  ASSERT_TRUE(hidden.ok());
  EXPECT_EQ(*hidden, false);
  l.Release();
}

TEST_F(ChromeManager, CapturesTheListenedScriptResponses) {
  // From here on the page's time-outs pass only when the test moves the clock, and deadline()
  // limits a wait that gets no answer.
  useClock();
  Lease l = acquire(opt("shop"));
  ASSERT_TRUE(l.page);
  auto early = l.page->Responses(deadline(), "", 0, 0s);
  // Asking for responses without a listener is an error at once, since nothing has been recorded
  // that could ever satisfy the wait.
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(),
            "Not listening yet: call b.listen('part of the API URL') before opening the page, then wait for responses");

  l.page->Listen("/api/list");
  l.page->Listen("/api/latin");
  ASSERT_TRUE(l.page->Goto(deadline(), pages_.URL("/list.html"), "", 0s).ok());
  // Before the page is left: leaving it cancels a request still on its way.
  auto latin = l.page->Responses(deadline(), "/api/latin", 1, 0s);
  ASSERT_TRUE(latin.ok()) << latin.error().Message();
  // The server labels UTF-8 bytes as Latin-1, so the browser decodes "é" as two characters, and
  // the capture has to turn them back.
  EXPECT_EQ(latin->at(0).at("text"), "caf\xc3\xa9");  // repaired
  EXPECT_FALSE(latin->at(0).contains("json"));
  // The second round runs after the page was left. The same two responses must still be there,
  // with no third one added for the new document, although its address contains "/api/list".
  for (int round = 0; round < 2; ++round) {
    // A document under the fragment is not a script's response.
    if (round == 1) {
      ASSERT_TRUE(l.page->Goto(deadline(), pages_.URL("/api/list-doc.html"), "", 0s).ok());
    }
    auto got = l.page->Responses(deadline(), "/api/list", 2, 0s);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), 2u);  // not the image, not the document
    // A set, because the two requests run side by side and may finish in either order.
    std::set<std::string> pages;
    for (const auto& r : *got) {
      EXPECT_EQ(r.at("status"), 200);
      ASSERT_TRUE(r.contains("json")) << r.at("text");
      pages.insert(base::Format("%v", r.at("json").at("page").to_number<int>()));
      EXPECT_NE(r.at("url").as_string().find("/api/list?page="), std::string::npos);
    }
    EXPECT_EQ(pages, (std::set<std::string>{"1", "2"}));
  }

  // Fewer than asked for within the time-out.
  auto tab = chrome::pageTab(*l.page);
  std::mutex mu;
  std::string oneID;
  // Notes the request id of /api/one, which the page's own interface does not give and which is
  // needed further down to ask for the body directly. Subscribed before the page opens, so the
  // event can't be missed.
  uint64_t sub = tab->Connection()->Subscribe([&](const cdp::Event& e) {
    if (e.method != "Network.responseReceived") return;
    const auto* resp = e.params.if_contains("response");
    if (!resp || resp->as_object().at("url").as_string().find("/api/one") == std::string_view::npos) return;
    std::lock_guard<std::mutex> lk(mu);
    oneID = e.params.at("requestId").as_string();
  });
  l.page->Listen("/api/one");
  ASSERT_TRUE(l.page->Goto(deadline(), pages_.URL("/one.html"), "", 0s).ok());
  ASSERT_TRUE(l.page->Responses(deadline(), "/api/one", 1, 0s).ok());  // the one there is, before the clock moves
  // The call blocks until it has three responses or its time is up, so it runs on another thread
  // while this one moves the clock.
  auto short3 = std::async(std::launch::async, [&] { return l.page->Responses(deadline(), "/api/one", 3, 5s); });
  // One pending timer means that the wait has begun. Advancing earlier would let the timer start
  // after the jump, and its 5 seconds would never pass.
  const bool timed = testkit::Eventually([&] { return clock_.Pending() == 1; });  // else deadline() ends it
  EXPECT_EQ(clock_.NextIn(), base::Clock::Duration(5s));
  clock_.Advance(5s);
  auto got3 = short3.get();
  // Checked only after get(), so the background call has ended before the test can be left.
  ASSERT_TRUE(timed);
  ASSERT_FALSE(got3.ok());
  EXPECT_EQ(got3.error().Message(), "Waited 5s but got only 1 response(s) with \"/api/one\" in the URL (need 3)");
  // The callback refers to local variables of this test, so it has to go before they do.
  tab->Connection()->Unsubscribe(sub);

  // A body the capture has not read yet when the page is left is still
  // there to read: the renderer drops its copy as the next document commits.
  ASSERT_TRUE(l.page->Goto(deadline(), pages_.URL("/blank.html"), "", 0s).ok());
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_FALSE(oneID.empty());
  auto body = tab->Call(deadline(), "Network.getResponseBody", {{"requestId", oneID}});
  ASSERT_TRUE(body.ok()) << body.error().Message();
  // The server's complete 1024-byte body, read after the page that requested it was left.
  EXPECT_EQ(body->at("body").as_string(), std::string(1024, 'x'));
  l.Release();
}

TEST_F(ChromeManager, ABeforeUnloadPromptDoesNotStopTheNavigation) {
  Lease l = acquire(opt("shop", pages_.URL("/leave.html")));
  ASSERT_TRUE(l.page);
  auto tab = chrome::pageTab(*l.page);
  // Counted from the event callback and read here, possibly on different threads.
  std::atomic<int> prompts{0};
  uint64_t sub = tab->Connection()->Subscribe([&](const cdp::Event& e) {
    if (e.method == "Page.javascriptDialogOpening") ++prompts;
  });
  // The prompt only comes once the user has touched the page.
  for (const char* type : {"mousePressed", "mouseReleased"})
    ASSERT_TRUE(tab->Call(deadline(), "Input.dispatchMouseEvent",
                          {{"type", type}, {"x", 20}, {"y", 20}, {"button", "left"}, {"clickCount", 1}})
                    .ok());
  auto st = l.page->Goto(deadline(), pages_.URL("/blank.html"), "", 20s);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(*l.page->URL(deadline()), pages_.URL("/blank.html"));
  // Exactly one prompt shows that the page really raised it and the navigation got past it; with
  // none, the test would prove nothing.
  EXPECT_EQ(prompts.load(), 1);
  tab->Connection()->Unsubscribe(sub);
  l.Release();
}

TEST_F(ChromeManager, KillingTheBrowserFreesTheProfileAndWakesTheWait) {
  Lease l = acquire(opt("shop"));
  ASSERT_TRUE(l.page);
  // No page requests this address, so the wait can end only by time-out or by the browser's death.
  l.page->Listen("/api/never");
  auto waiting = std::async(std::launch::async,
                            [p = l.page] { return p->Responses(base::Context::Background(), "/api/never", 1, 60s); });
  // Makes sure the call is really waiting before the browser is killed.
  ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // SIGKILL leaves the browser no chance to say goodbye, so the manager has to notice the loss by
  // itself.
  ASSERT_EQ(::kill(chrome::pagePid(*l.page), SIGKILL), 0);
  // 20 seconds is well below the wait's own 60, so a result in this time comes from the browser's
  // end and not from the time-out.
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "The shop browser was closed");
  // The page closes itself and the profile is free for the next task.
  std::shared_ptr<Page> next;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        // Tried repeatedly, because the waiting call may wake up before the profile has been
        // freed.
        auto a = m_->Acquire(opt("shop"));
        if (!a.ok()) return false;
        next = a->page;
        a->Release();
        return true;
      },
      20s));
  // The lease of the killed browser is still released as usual.
  l.Release();
}

TEST_F(ChromeManager, ClosingTwiceClosesOnce) {
  Lease l = acquire(opt("shop"));
  ASSERT_TRUE(l.page);
  l.Release();
  Lease next = acquire(opt("shop"));
  ASSERT_TRUE(next.page);
  // The old lease's second release and its page's Close touch nothing of
  // the new holder.
  l.Release();
  // Closing a page that is already closed is a success, not an error.
  EXPECT_TRUE(l.page->Close().ok());
  auto v = next.page->Eval(deadline(), "1 + 1");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  // The refusal is the point: had the old lease's second release freed the profile by name, this
  // would succeed while `next` is still in use.
  auto busy = m_->Acquire(opt("shop"));
  EXPECT_FALSE(busy.ok());
  next.Release();
}

TEST_F(ChromeManager, KeptWindowsUnderAVirtualDisplay) {
  PELMAR_NEED_PART(testkit::Xvfb::Unavailable());
  testkit::Xvfb x;
  ASSERT_TRUE(x.Start().ok());
  // Set after the display has started, since its name is asked for here, and before a window is
  // shown.
  testkit::ScopedEnv display("DISPLAY", x.Display());

  // A headless page is never kept.
  Lease headless = acquire(opt("bg"));
  ASSERT_TRUE(headless.page);
  // Keep answers false, and the ordinary release below then closes the page.
  EXPECT_FALSE(m_->Keep(headless.page));
  headless.Release();

  Lease shown = acquire(opt("shop", pages_.URL("/blank.html"), true, true));
  ASSERT_TRUE(shown.page);
  EXPECT_FALSE(shown.page->Headless());
  // Noted while the browser is running, to check at the end that this very process is gone.
  const int pid = chrome::pagePid(*shown.page);
  shown.Release();
  // The window stays, and the next task on the profile reuses it.
  Lease reused = acquire(opt("shop", pages_.URL("/shadow.html")));
  // The same page object, not merely another window on the same profile. It has also moved on to
  // the address the new task asked for, as checked below.
  EXPECT_EQ(reused.page, shown.page);
  auto busy = m_->Acquire(opt("shop"));
  ASSERT_FALSE(busy.ok());
  // A profile with a kept window that is in use gives a different text from the ordinary busy
  // message.
  EXPECT_EQ(busy.error().Message(), "This account's browser is running another task. Wait for it to finish.");
  EXPECT_EQ(*reused.page->URL(deadline()), pages_.URL("/shadow.html"));
  reused.Release();

  // A second kept window on another profile, so that CloseKept has more than one to close.
  Lease other = acquire(opt("shop2", "", true, true));
  other.Release();
  m_->CloseKept();
  // Checked without polling, so CloseKept must not return before the browser process has ended.
  EXPECT_FALSE(alive(pid));
  // Both profiles are free again.
  Lease after = acquire(opt("shop"));
  after.Release();
}

}  // namespace
}  // namespace pelmar::browser
