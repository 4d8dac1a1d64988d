// Runs whose ctx.browser opens real pages: a headless Chrome manager over a
// profile folder of the test, pages served by a loopback server from a table
// the test fills, and the run's Host pointing at both, with the run's time on
// a manual clock that the test moves on to each of the run's waits.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "browser/chrome/chrome.h"
#include "localfn/run/chrome_fixture.h"
#include "localfn/run/ctx_fixture.h"
#include "testkit/chromium.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::localfn::run {

class BrowserRun : public RunFixture {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::Chromium::Unavailable());
    RunFixture::SetUp();
    browser::ManagerOptions o;
    o.Dir = dir.str("browser");
    o.ExtraSwitches = testkit::Chromium::QuietSwitches();
    o.CheckHost = [](const std::string&) { return base::Ok(); };
    manager = browser::NewChromeManager(o);
    host = std::make_shared<chromeHost>(manager);
    h.WorkDir = dir.str("project");
    h.Browser = host;
    h.Clock = &clock;
  }
  void TearDown() override {
    if (manager) manager->CloseKept();
  }
  // Runs start (a run of the test, under the context it is given) on a
  // thread of its own and moves the clock on to each wait of the run until
  // it returns, so that the run's sleeps and polls take no real time. A run
  // that does not end within two minutes is stopped.
  base::Result<Value> onTheClock(const std::function<base::Result<Value>(const base::Context&)>& start) {
    base::Result<Value> got = base::Other("not run");
    std::atomic<bool> done{false};
    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::thread run([&] {
      got = start(ctx);
      done = true;
    });
    const bool ended = testkit::AdvanceUntil(
        clock, [&] { return done.load(); }, std::chrono::minutes(2));
    if (!ended) ctx.Cancel();
    run.join();
    EXPECT_TRUE(ended) << "the run did not end";
    return got;
  }
  // The address of a page of the table.
  std::string url(const std::string& path) const { return server.URL(path); }
  // The page the run opened last.
  chromePage& last() {
    std::lock_guard<std::mutex> lk(host->mu);
    return *host->opened.back();
  }

  base::ManualClock clock;  // the run's
  testkit::TempDir dir{"browser-run"};
  std::shared_ptr<browser::Manager> manager;
  std::shared_ptr<chromeHost> host;
  std::mutex pagesMu;
  std::map<std::string, std::string> pages;  // path -> HTML; guarded by pagesMu
  testkit::TestServer server{[this](const testkit::TestRequest& r, testkit::TestConn& c) {
                               std::string path = r.target.substr(0, r.target.find('?'));
                               std::string body;
                               {
                                 std::lock_guard<std::mutex> lk(pagesMu);
                                 auto it = pages.find(path);
                                 if (it == pages.end()) return c.Respond(404, {}, "");
                                 body = it->second;
                               }
                               c.Respond(200, {{"Content-Type", "text/html; charset=utf-8"}}, body);
                             },
                             true};
};

}  // namespace pelmar::localfn::run
