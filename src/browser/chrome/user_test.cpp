// Pages in the user's own Chrome, through the Chrome manager and a real
// extension bridge with fake extensions: which profile answers, the texts of
// each refusal, starting Chrome when no extension is there, and (with a
// headless chromium behind the fake) tabs that are released or blocked.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "base/file.h"
#include "base/format.h"
#include "browser/chrome/chrome.h"
#include "browser/chrome/options_fixture.h"
#include "cdp/cdp.h"
#include "extbridge/ws/bridge.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "testkit/chromium.h"
#include "testkit/env.h"
#include "testkit/fake_extension.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::browser {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

const char kID1[] = "pelmar-11111111-2222-3333-4444-555555555555";
const char kID2[] = "pelmar-aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class UserPages : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
    auto ln = http::Listen("127.0.0.1", 0);
    ASSERT_TRUE(ln.ok());
    url_ = "ws://" + (*ln)->Addr() + "/ext";
    serving_ = std::thread([this, l = std::move(*ln)]() mutable { (void)srv_.Serve(std::move(l)); });
    // The Chrome the manager would start for the user: a script that notes
    // each start.
    dir.Write("chrome.sh", "#!/bin/sh\necho started >> " + dir.str("starts") + "\n");
    std::filesystem::permissions(dir.str("chrome.sh"), std::filesystem::perms::owner_all);
    env.Set("PELMAR_CHROME", dir.str("chrome.sh"));
  }
  void TearDown() override {
    exts_.clear();
    srv_.Shutdown(2s);
    serving_.join();
    if (browser) browser->Close(2000ms);
    i18n::SetLocale(nullptr);
  }

  std::shared_ptr<Manager> manager(std::chrono::milliseconds wait = 15s, bool withBridge = true) {
    ManagerOptions o;
    o.Dir = dir.str("browser");
    o.UserChromeWait = wait;
    auto m = NewChromeManager(o);
    if (withBridge) m->SetExt(bridge_);
    return m;
  }
  testkit::FakeExtension* connect(testkit::FakeExtension::Hello hello) {
    auto ext = std::make_unique<testkit::FakeExtension>(std::move(hello));
    if (browser) ext->UseBrowser(browser->Connection());
    if (!ext->Dial(url_, {}).ok()) return nullptr;
    exts_.push_back(std::move(ext));
    return exts_.back().get();
  }
  bool registered(const std::string& id) {
    return testkit::Eventually([&] { return bridge_->ConnOf(id) != nullptr; });
  }
  int starts() {
    auto text = base::ReadFile(dir.str("starts"));
    if (!text.ok()) return 0;
    return static_cast<int>(std::count(text->begin(), text->end(), '\n'));
  }
  void startBrowser() {
    cdp::LaunchOptions lo;
    lo.program = *platform::LookPath("chromium");
    lo.args = testkit::Chromium::Switches(dir.str("chromium"));
    lo.args.push_back("about:blank");
    auto b = cdp::Browser::Launch(base::Context::WithTimeout(base::Context::Background(), 60s), lo);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    browser = *b;
  }
  static std::string errorOf(const base::Result<Lease>& r) { return r.ok() ? "(opened)" : r.error().Message(); }

  testkit::TempDir dir{"user-pages"};
  testkit::ScopedEnv env;
  std::shared_ptr<extbridge::WsBridge> bridge_ = std::make_shared<extbridge::WsBridge>();
  http::Server srv_{[this](http::ResponseWriter& w, http::Request& r) { bridge_->ServeRequest(r.ctx, w, r); }};
  std::thread serving_;
  std::string url_;
  std::shared_ptr<cdp::Browser> browser;
  std::vector<std::unique_ptr<testkit::FakeExtension>> exts_;
};

TEST_F(UserPages, WhatIsRefusedBeforeAnyTabOpens) {
  auto m = manager();
  struct Case {
    Options o;
    std::string error;
  };
  const std::string missing = "pelmar-00000000-0000-0000-0000-000000000000";
  auto* ext = connect({kID1, "1.2", {"https://*.example.com/*"}, 5});
  ASSERT_NE(ext, nullptr);
  ASSERT_TRUE(registered(kID1));
  const Case cases[] = {
      {opt("@user/x"), "Invalid profile: \"@user/x\" (use @user for your own browser)"},
      {opt("@user/pelmar-ABC"), "Invalid profile: \"@user/pelmar-ABC\" (use @user for your own browser)"},
      {opt("@user", "ftp://a.test/"), "The browser can only open http / https URLs: \"ftp://a.test/\""},
      {opt("@user", "https://"), "The browser can only open http / https URLs: \"https://\""},
      {opt("@user", "", false, true), "Keeping a window open requires show: true"},
      // Named and not connected: never another profile.
      {opt("@user/" + missing),
       "That Chrome isn't connected (" + missing + "): open it and make sure the Pelmar extension is on"},
      // Not allowed, and no question may be asked.
      {opt("@user", "https://badexample.com/"),
       "Pelmar isn't allowed on badexample.com in your browser yet: run this once from a page and click Allow in "
       "the window that pops up"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(m->Acquire(c.o)), c.error) << c.o.Profile << " " << c.o.URL;
  EXPECT_TRUE(ext->Calls("open").empty());
  EXPECT_EQ(starts(), 0);

  // The profile ids of user names.
  EXPECT_EQ(*m->ProfileID("@user"), kID1);
  EXPECT_EQ(*m->ProfileID(std::string("@user/") + kID1), kID1);
  EXPECT_EQ(*m->ProfileID("@user/" + missing), "");
  EXPECT_FALSE(m->ProfileID("@user/x").ok());

  // A manager that has no bridge.
  auto bare = manager(15s, false);
  EXPECT_EQ(errorOf(bare->Acquire(opt("@user"))), "This version of Pelmar can't work in your own browser");
  EXPECT_EQ(*bare->ProfileID("@user"), "");
}

TEST_F(UserPages, WithNoExtensionChromeIsStartedOnceAndWaitedFor) {
  // Nobody connects: the couldn't-reach text once the wait is over.
  auto m = manager(300ms);
  EXPECT_EQ(*m->ProfileID("@user"), "");  // asking for the id starts nothing
  EXPECT_EQ(errorOf(m->Acquire(opt("@user", "https://a.test/"))),
            "Couldn't reach your Chrome: install the Pelmar extension in Chrome, keep Chrome open, and try again");
  EXPECT_EQ(starts(), 1);

  // The extension of the Chrome just started connects while the opener
  // waits, and is the one that answers.
  auto patient = manager(60s);
  std::thread chrome([&] {
    if (testkit::Eventually([&] { return starts() == 2; }, 30s)) connect({kID2, "1.2", {}, 1});
  });
  EXPECT_EQ(errorOf(patient->Acquire(opt("@user", "https://a.test/"))),
            "Pelmar isn't allowed on a.test in your browser yet: run this once from a page and click Allow in the "
            "window that pops up");
  chrome.join();
  EXPECT_EQ(starts(), 2);

  // Without any Chrome to start, the same text.
  env.Set("PELMAR_CHROME", std::nullopt);
  env.Set("PATH", dir.str("nowhere"));
  exts_.clear();
  ASSERT_TRUE(testkit::Eventually([&] { return bridge_->Connected() == 0; }));
  EXPECT_EQ(errorOf(m->Acquire(opt("@user"))),
            "Couldn't reach your Chrome: install the Pelmar extension in Chrome, keep Chrome open, and try again");
}

TEST_F(UserPages, TabsAreReleasedToTheUserOrStopAtABlockedSite) {
  PELMAR_NEED_PART(testkit::Chromium::Unavailable());
  startBrowser();
  testkit::TestServer pages{[](const testkit::TestRequest&, testkit::TestConn& c) {
                              c.Respond(200, {{"Content-Type", "text/html"}}, "<h1>Fixture</h1>");
                            },
                            true};
  auto m = manager();
  auto* ext = connect({kID1, "1.2", {"http://127.0.0.1/*"}, 5});
  ASSERT_NE(ext, nullptr);
  ASSERT_TRUE(registered(kID1));
  const auto ctx = base::Context::Background();

  // A page kept open for the user: its tab is released, not closed.
  auto kept = m->Acquire(opt("@user", pages.URL("/"), true, true));
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(kept->page->Profile(), std::string("Chrome · ") + kID1);
  EXPECT_EQ(*kept->page->Text(ctx, "h1"), "Fixture");
  EXPECT_EQ(bj::serialize(ext->Calls("open")[0].at("args")), R"({"url":"about:blank","focused":true})");
  kept->Release();
  EXPECT_TRUE(testkit::Eventually([&] { return !ext->Calls("release").empty(); }));
  EXPECT_TRUE(ext->Calls("close").empty());

  // Keep after a failed run hands the tab over the same way.
  auto seen = m->Acquire(opt(std::string("@user/") + kID1, pages.URL("/"), true));
  ASSERT_TRUE(seen.ok()) << seen.error().Message();
  EXPECT_TRUE(m->Keep(seen->page));
  EXPECT_TRUE(testkit::Eventually([&] { return ext->Calls("release").size() == 2; }));
  EXPECT_TRUE(ext->Calls("close").empty());

  // The tab goes to a site the profile does not allow: the page stops and
  // says why.
  auto plain = m->Acquire(opt("@user", pages.URL("/")));
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  ASSERT_FALSE(ext->Tabs().empty());
  const int64_t tab = ext->Tabs().back();
  ext->Emit(bj::object{{"event", "blocked"}, {"tab", tab}, {"url", "https://evil.test/"}});
  base::Result<std::string> after = std::string();
  EXPECT_TRUE(testkit::Eventually([&] { return !(after = plain->page->Text(ctx, "h1")).ok(); }));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(),
            "The page went to a site Pelmar isn't allowed on (https://evil.test/), so Pelmar stopped");
  plain->Release();
  EXPECT_TRUE(testkit::Eventually([&] { return !ext->Calls("close").empty(); }));
}

}  // namespace
}  // namespace pelmar::browser
