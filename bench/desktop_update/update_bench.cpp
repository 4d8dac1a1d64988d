// The updater's download of an installer (fetched over loopback, hashed and
// written to disk, as Fetch does it) beside `curl -o` of the same file from
// the same server, in alternating rounds; and the main-view watcher's CPU time over an idle spell
// (its ticks against a window that shows the site and never changes).
//
//   desktop_update_bench [MiB] [idle seconds]      (default: 200, 600)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/codec.h"
#include "base/context.h"
#include "bench/timing.h"
#include "desktop/launcher.h"
#include "desktop/mainview.h"
#include "desktop/updater.h"
#include "platform/process.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"
#include "webview/fake.h"

using namespace pelmar;
using namespace std::chrono_literals;

namespace {

// User plus system CPU seconds of the calling thread alone, so both readings of a difference must
// be taken on the thread being measured.
double threadCPU() {
  struct rusage u;
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 600;
  testkit::TempDir dir("update-bench");
  // The shift turns MiB into bytes: 200 becomes 209,715,200.
  std::string body(mib << 20, '\0');
  // The product is taken before the shift, so each byte is bits 13 to 20 of it: i = 1 gives 187.
  // The content varies along the file yet is the same on every run.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 2654435761u >> 13);
  const std::string sha = base::SHA256Hex(body);
  // The handler holds body by reference, so body has to outlive the server. Both downloaders get
  // the same bytes; any other target is answered with an empty JSON object.
  testkit::TestServer server([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    if (r.target == "/pelmar.run") return c.Respond(200, {}, body);
    c.Respond(200, {{"Content-Type", "application/json"}}, "{}");
  });
  const std::string url = server.URL("/pelmar.run");

  // Download: five rounds each, alternating which goes first, the median.
  desktop::Edition ed;
  ed.UpdateFeed = "off";
  desktop::Updater u(ed, dir.str(), "");
  std::vector<double> ours, curl;
  auto runOurs = [&]() -> bool {
    // Earlier downloads are removed before the clock starts, so that neither a leftover file nor
    // its deletion enters the figure.
    std::filesystem::remove_all(dir / "updates");
    auto t0 = std::chrono::steady_clock::now();
    auto got = u.Fetch(base::Context::Background(), url, sha, static_cast<int64_t>(body.size()), nullptr);
    ours.push_back(bench::ms(std::chrono::steady_clock::now() - t0));
    if (!got.ok()) std::fprintf(stderr, "fetch: %s\n", got.error().Message().c_str());
    return got.ok();
  };
  auto runCurl = [&]() -> bool {
    std::filesystem::remove(dir / "curl.run");
    auto t0 = std::chrono::steady_clock::now();
    // The time includes starting the curl process. The limit of 600 s keeps a stuck transfer from
    // holding up the bench for good.
    auto out = platform::Run(base::Context::WithTimeout(base::Context::Background(), 600s), platform::RealLauncher(),
                             platform::Command("curl", {"-s", "-o", dir / "curl.run", url}));
    curl.push_back(bench::ms(std::chrono::steady_clock::now() - t0));
    if (!out.ok() || !out->status.Success()) std::fprintf(stderr, "curl failed\n");
    return out.ok() && out->status.Success();
  };
  for (int round = 0; round < 5; ++round) {
    // Even rounds run ours first, odd ones curl, so neither gains from a fixed place in the order.
    // A failure of the first skips the second and ends the bench.
    const bool ok = round % 2 == 0 ? runOurs() && runCurl() : runCurl() && runOurs();
    if (!ok) return 1;
    std::printf("round %d: ours %.0f ms, curl -o %.0f ms\n", round + 1, ours.back(), curl.back());
  }
  // Milliseconds become seconds first: 200 MiB at a median of 400 ms is 500 MiB/s.
  const double oursRate = static_cast<double>(mib) / (bench::median(ours) / 1000);
  const double curlRate = static_cast<double>(mib) / (bench::median(curl) / 1000);
  std::printf("download %zu MiB: ours %.0f MiB/s (%.0f ms), curl -o %.0f MiB/s (%.0f ms), ratio %.2f (goal >= 0.9)\n",
              mib, oursRate, bench::median(ours), curlRate, bench::median(curl), oursRate / curlRate);

  // The watcher, idle: its CPU over the spell against the wall time.
  webview::FakeApp app;
  app.AddWindow("https://site.example/a");
  // The fake page gives constant answers: a fixed address and title for the one expression that
  // asks for both, "dark" for any other. Nothing the watcher reads this way changes during the
  // spell.
  app.AnswerMethod("Runtime.evaluate", [](const std::string&, const boost::json::object& params) {
    boost::json::value v = std::string(params.at("expression").as_string()) == "[location.href, document.title]"
                               ? boost::json::value(boost::json::array{"https://site.example/a", "Site"})
                               : boost::json::value("dark");
    return base::Result<boost::json::value>(boost::json::object{{"result", boost::json::object{{"value", v}}}});
  });
  // The view has to be assigned before its fields are set through the arrow, and all of it before
  // backend and view are built from ed.
  ed.MainView = brand::MainView{};
  ed.MainView->URL = "https://site.example/";
  ed.MainView->AccountCookie = "acct";
  desktop::Backend backend(dir.str(), dir.str(), ed, server.port());
  desktop::MainView view(backend, ed);
  // This deadline sets the length of the spell; the join below waits until Watch returns.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(idle));
  double cpu = 0;
  // Watch gets a thread of its own so that threadCPU leaves out the rest of the program; work it
  // hands to other threads is not counted. cpu is read only after the join, so it needs no lock.
  std::thread watch([&] {
    const double c0 = threadCPU();
    view.Watch(app, ctx);
    cpu = threadCPU() - c0;
  });
  watch.join();
  // The share is CPU seconds over the requested spell: 0.6 s in 600 s prints as 0.1000%.
  std::printf(
      "watcher idle %d s: %.3f s CPU, %.4f%% of one core (goal < 1%%); peer: none (no watcher without a main "
      "view)\n",
      idle, cpu, 100 * cpu / idle);
  std::printf("load average %s\n", bench::loadAverage().c_str());
}
