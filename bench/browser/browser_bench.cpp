// The Chrome manager against puppeteer-core, run by hand after `npm ci` in
// bench/browser:  browser_bench [rounds]   (default 5)
//
// - Launch to the first page ready: Acquire with the page's address against
//   puppeteer.launch + newPage + goto, each on a fresh profile (median of the
//   rounds). Goal: at most 1.1x.
// - 1,000 evaluations of 1 + 1 on that page (median). Goal: at most 1.0x.
// - 100 clicks by selector (goal: at most 1.0x) and 100 by text, against
//   puppeteer's ::-p-text() selector (goal: at most 1.5x).
// - A full-page screenshot of a page 8,000 px long (five a round). Goal: at most 1.0x.
// - Memory of a page capturing 10,000 responses (16 KiB each: the count
//   bound), then 1,000 of 128 KiB (the byte bound): how many stay, and this
//   process's resident memory before and after.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "base/json.h"
#include "browser/chrome/chrome.h"
#include "memory.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testkit/chromium.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace pelmar;
using Clock = std::chrono::steady_clock;

// Keeps the fraction: 1,500 µs comes out as 1.5, where a cast to whole milliseconds would drop the
// half.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy, so sorting leaves the caller's samples in order. With an even count it picks
// the upper middle value: {1, 2, 3, 4} gives 3. An empty list gives 0, which the table relies on
// when puppeteer-core did not run.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The one-minute average, or -1 when the system reports none.
double loadAverage() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number parses as 0 and is raised to 1, so at least one round runs.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The capture's counts are divided by this (a quick look).
  const int scale = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  if (!testkit::Chromium::Unavailable().empty()) {
    std::fprintf(stderr, "%s\n", testkit::Chromium::Unavailable().c_str());
    return 1;
  }
  testkit::TempDir dir("browser-bench");
  testkit::TestServer pages(
      [](const testkit::TestRequest& r, testkit::TestConn& c) {
        // Routes on the path alone. Without a '?' find gives npos, and substr then takes the whole
        // target.
        const std::string path = r.target.substr(0, r.target.find('?'));
        if (path == "/page.html")
          return c.Respond(200, {{"Content-Type", "text/html"}}, "<h1>Hello</h1><p>A small page.</p>");
        if (path == "/click.html")
          return c.Respond(200, {{"Content-Type", "text/html"}},
                           "<script>window.clicks = 0;</script><p>Some text</p>"
                           "<button id=b onclick='clicks++'>Press me</button><p>More text</p>");
        if (path == "/long.html")
          return c.Respond(200, {{"Content-Type", "text/html"}},
                           "<body style='margin:0'><div style='height:8000px;background:linear-gradient(#c33,#33c)'>"
                           "<h1>A long page</h1></div></body>");
        if (path == "/poll.html")
          // ?n=<count>&size=<bytes>: fetches one after another.
          return c.Respond(200, {{"Content-Type", "text/html"}},
                           "<script>const q = new URLSearchParams(location.search); const n = +q.get('n'); let i = 0;"
                           "const go = () => { if (i++ < n) fetch('/api/poll?size=' + q.get('size') + '&i=' + i)"
                           ".then(r => r.text()).then(go); }; go();</script>");
        // The poll page raises i before building the address, so its requests carry i=1 up to i=n,
        // each sent after the previous body was read.
        if (path == "/api/poll") {
          // One write for head and body: in two, the second waits for the
          // peer's delayed acknowledgement (40 ms a response).
          size_t size = std::stoul(r.target.substr(r.target.find("size=") + 5));
          // stoul stops at the first non-digit: "size=16384&i=3" yields 16384.
          c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(size) +
                  "\r\n\r\n" + std::string(size, 'x'));
          // Without this return the request would run on into the 404 below and get a second
          // response.
          return;
        }
        c.Respond(404, {}, "");
      },
      true);

  // dir and pages are declared ahead of the manager, so on return the manager is destroyed first,
  // while the folder and the server its pages use still exist.
  browser::ManagerOptions opts;
  opts.Dir = dir.str("browser");
  opts.ExtraSwitches = testkit::Chromium::QuietSwitches();
  auto m = browser::NewChromeManager(opts);

  // Ours.
  std::vector<double> launch, eval, click, textClick, shot;
  // One round on the manager's side. Navigations between the timed blocks are left out of the
  // figures, and a false return ends the program with status 1. The profile name carries the round
  // number, so no round starts on a profile an earlier one has filled.
  auto oursRound = [&](int r) {
    browser::Options o;
    o.Profile = "bench" + std::to_string(r);
    o.URL = pages.URL("/page.html");
    auto t0 = Clock::now();
    auto lease = m->Acquire(o);
    if (!lease.ok()) {
      std::fprintf(stderr, "Acquire: %s\n", lease.error().Message().c_str());
      return false;
    }
    launch.push_back(ms(Clock::now() - t0));
    auto ctx = base::Context::Background();
    auto t1 = Clock::now();
    // Each evaluation waits for the one before, so the sample is the sum of 1,000 round trips, not
    // a measure of throughput.
    for (int i = 0; i < 1000; ++i)
      if (auto v = lease->page->Eval(ctx, "1 + 1"); !v.ok()) {
        std::fprintf(stderr, "Eval: %s\n", v.error().Message().c_str());
        return false;
      }
    eval.push_back(ms(Clock::now() - t1));
    // Loading the page sets window.clicks to 0, which the count after both click loops depends on.
    if (auto st = lease->page->Goto(ctx, pages.URL("/click.html"), "", {}); !st.ok()) return false;
    t1 = Clock::now();
    for (int i = 0; i < 100; ++i)
      if (auto st = lease->page->Click(ctx, "#b", "", {}); !st.ok()) {
        std::fprintf(stderr, "Click: %s\n", st.error().Message().c_str());
        return false;
      }
    click.push_back(ms(Clock::now() - t1));
    t1 = Clock::now();
    // An empty selector with a text given: the button is found by its label, which is the path
    // compared with ::-p-text().
    for (int i = 0; i < 100; ++i)
      if (auto st = lease->page->Click(ctx, "", "Press me", {}); !st.ok()) {
        std::fprintf(stderr, "Click by text: %s\n", st.error().Message().c_str());
        return false;
      }
    textClick.push_back(ms(Clock::now() - t1));
    // 100 clicks by selector and 100 by text must add up to 200. This catches clicks that reported
    // success without reaching the button, which would make the timings meaningless.
    if (auto n = lease->page->Eval(ctx, "window.clicks"); !n.ok() || n->to_number<int>() != 200) {
      std::fprintf(stderr, "clicks went missing\n");
      return false;
    }
    if (auto st = lease->page->Goto(ctx, pages.URL("/long.html"), "", {}); !st.ok()) return false;
    // Every screenshot is a sample of its own, so 5 rounds give 25 here but 5 in the other lists.
    for (int i = 0; i < 5; ++i) {
      t1 = Clock::now();
      if (auto png = lease->page->Screenshot(ctx, "", true); !png.ok()) return false;
      shot.push_back(ms(Clock::now() - t1));
    }
    lease->Release();
    return true;
  };

  // puppeteer-core.
  std::vector<double> pLaunch, pEval, pClick, pTextClick, pShot;
  const fs::path benchDir = BROWSER_BENCH_DIR;
  const bool havePeer = fs::exists(benchDir / "node_modules/puppeteer-core");
  if (!havePeer)
    std::fprintf(stderr, "puppeteer-core is missing: run `npm ci` in %s for its figures\n", benchDir.c_str());
  boost::json::array sw;
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) sw.emplace_back("--no-sandbox");
  for (const auto& s : testkit::Chromium::QuietSwitches()) sw.emplace_back(s);
  // Runs the peer's whole round in a node process of its own. The timings are the ones it prints
  // as JSON, so starting node is not measured from here. The switches travel as one JSON argument.
  auto theirsRound = [&](int r) {
    platform::Command cmd("node",
                          {(benchDir / "peer.mjs").string(), *platform::LookPath("chromium"),
                           dir.str("puppeteer" + std::to_string(r)), pages.URL(""), boost::json::serialize(sw)});
    auto out = platform::Run(base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2)),
                             platform::RealLauncher(), cmd);
    if (!out.ok() || !out->status.Success()) {
      // When node ran but failed, its stderr says why; when it could not be run, the launcher's
      // error does.
      std::fprintf(stderr, "puppeteer: %s\n", out.ok() ? out->err.c_str() : out.error().Message().c_str());
      return false;
    }
    auto v = base::json::Parse(out->out);
    if (!v.ok() || !v->is_object()) return false;
    // to_number also accepts integers, so a timing printed as 12 reads as well as 12.5.
    pLaunch.push_back(v->at("launchMs").to_number<double>());
    pEval.push_back(v->at("evalMs").to_number<double>());
    pClick.push_back(v->at("clickMs").to_number<double>());
    pTextClick.push_back(v->at("textClickMs").to_number<double>());
    for (const auto& t : v->at("shotMs").as_array()) pShot.push_back(t.to_number<double>());
    return true;
  };

  // Rounds alternate, so that both see the same load.
  for (int r = 0; r < rounds; ++r) {
    if (!oursRound(r)) return 1;
    if (havePeer && !theirsRound(r)) return 1;
  }

  std::printf("load average %.1f, %d rounds, medians\n", loadAverage(), rounds);
  std::printf("%-34s %10s %12s %7s\n", "", "ours ms", "puppeteer ms", "ratio");
  // Below 1 means ours is faster. With no peer figures the median is 0, and the ratio prints as
  // 0.00 instead of dividing by zero.
  auto row = [](const char* what, double ours, double theirs) {
    std::printf("%-34s %10.1f %12.1f %7.2f\n", what, ours, theirs, theirs > 0 ? ours / theirs : 0);
  };
  row("launch to first page ready", median(launch), median(pLaunch));
  // The total for all 1,000, so the milliseconds also read as microseconds per evaluation.
  row("1,000 evaluations of 1 + 1", median(eval), median(pEval));
  row("100 clicks by selector", median(click), median(pClick));
  row("100 clicks by text (::-p-text)", median(textClick), median(pTextClick));
  row("full-page screenshot, 8,000 px", median(shot), median(pShot));

  // Capture bounds.
  struct Load {
    int n;
    size_t size;
  };
  // At scale 1 the loads send about 156 MiB and 125 MiB of bodies; a scale of 10 cuts the counts
  // to 1,000 and 100.
  for (Load load : {Load{10000 / scale, 16 << 10}, Load{1000 / scale, 128 << 10}}) {
    browser::Options o;
    o.Profile = "capture";
    auto lease = m->Acquire(o);
    if (!lease.ok()) return 1;
    // Comes before the navigation because the page starts fetching as soon as its script runs.
    lease->page->Listen("/api/poll");
    // Read once the page is open, so the growth shown leaves out acquiring it. In the second load
    // it includes whatever the first left behind.
    const long before = bench::statusKiB("VmRSS:");
    auto t0 = Clock::now();
    auto ctx = base::Context::Background();
    (void)lease->page->Goto(ctx,
                            pages.URL("/poll.html?n=" + std::to_string(load.n) + "&size=" + std::to_string(load.size)),
                            "", std::chrono::seconds(30));
    // Done when the page's last fetch came back.
    const std::string last = "i=" + std::to_string(load.n);
    if (auto got = lease->page->Responses(ctx, last, 1, std::chrono::minutes(5)); !got.ok()) {
      std::fprintf(stderr, "capture: %s\n", got.error().Message().c_str());
      return 1;
    }
    auto all = lease->page->Responses(ctx, "/api/poll", 0, std::chrono::seconds(1));
    // Counts only bodies still held: 1,000 kept at 16 KiB would show as 15.6 MiB.
    size_t bytes = 0;
    for (const auto& r : *all) bytes += r.at("text").as_string().size();
    std::printf("capture of %d responses of %zu KiB in %.1f s: %zu kept, %.1f MiB of bodies; RSS %ld -> %ld KiB\n",
                load.n, load.size >> 10, ms(Clock::now() - t0) / 1000, all->size(), bytes / 1048576.0, before,
                bench::statusKiB("VmRSS:"));
    // Both loads use the profile "capture", so the lease is given back before the next Acquire.
    lease->Release();
  }
  return 0;
}
