// Each pass of the scheduler lists every project of the data folder, takes
// the signature of its schedule folders and override files (listings and
// file information, never contents) and decides every schedule's next time;
// a project is parsed again only when its signature changed. This times
// passes over an unchanged tree and counts the parses they made, with the
// machine's load before and after.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench/timing.h"
#include "lumbra/workspace.h"
#include "server/automation/automation.h"
#include "server/automation/scheduler.h"
#include "server/handler_names.h"
#include "server/test_util.h"
#include "testkit/file.h"

namespace {

using namespace pelmar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::loadAverage;
using bench::median;
using bench::ms;

double cpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  int projects = 200, rounds = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--projects") == 0) projects = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  server::testing::TestServer ts{[](server::Registry& r) {
    server::registerCore(r);
    server::automation::registerAutomation(r);
    r.tasks.erase(server::kRunSchedules);  // passes are made by hand here
  }};
  for (int p = 0; p < projects; ++p) {
    const std::string id = "p" + std::to_string(p);
    const fs::path dir = ts.dir / "backends" / id;
    if (!lumbra::WriteProject(dir.string(), id, id, "", "2026-01-01T00:00:00Z").ok()) return 1;
    for (int k = 0; k < 10; ++k) {
      const std::string timing = k % 2 ? R"("every":"1h","jitter":"10m")" : R"("at":"09:00,18:00","jitter":"30m")";
      testkit::WriteFile(dir / "schedules" / ("s" + std::to_string(k) + ".json"),
                         R"({"fn":"jobs.run)" + std::to_string(k) + R"(",)" + timing + "}");
    }
  }
  server::automation::scheduler& sc = server::automation::schedulerOf(ts.s);
  // Runs end at once, so after the first passes every schedule has run and
  // waits for its next time, as on a service that has been up a while.
  std::atomic<int> ran{0};
  sc.runTask = [&](const server::Server& s, const base::Context&, server::automation::startedRun r) {
    r.run.OK = true;
    server::automation::recordScheduled(s, r.project.ID, r.def.ID, r.run);
    ran.fetch_add(1);
  };
  auto parses = [&] {
    std::lock_guard<std::mutex> lock(sc.mu);
    int n = 0;
    for (auto& [id, ps] : sc.projects) n += ps.reads;
    return n;
  };
  auto schedulesKnown = [&] {
    std::lock_guard<std::mutex> lock(sc.mu);
    size_t n = 0;
    for (auto& [id, ps] : sc.projects) n += ps.defs.size();
    return n;
  };

  const std::string before = loadAverage();
  auto t0 = Clock::now();
  server::automation::tickSchedules(ts.s);  // the first pass reads everything and starts every schedule
  const double first = ms(Clock::now() - t0);
  auto runningNow = [&] {
    std::lock_guard<std::mutex> lock(sc.mu);
    size_t n = 0;
    for (auto& [id, ps] : sc.projects) n += ps.running.size();
    return n;
  };
  while (runningNow() > 0) std::this_thread::yield();
  server::automation::tickSchedules(ts.s);
  const int afterFirst = parses();
  const int started = ran.load();
  std::vector<double> wall, cpu;
  for (int r = 0; r < rounds; ++r) {
    const double c0 = cpuMs();
    auto w0 = Clock::now();
    server::automation::tickSchedules(ts.s);
    wall.push_back(ms(Clock::now() - w0));
    cpu.push_back(cpuMs() - c0);
  }
  std::printf("projects: %d, schedules: %zu; rounds: %d\n", projects, schedulesKnown(), rounds);
  std::printf("load average before %s, after %s\n", before.c_str(), loadAverage().c_str());
  std::printf("first pass (reads every file): %.1f ms, %d parses\n", first, afterFirst);
  std::printf("unchanged pass: median %.2f ms wall, %.2f ms CPU; in %d passes: %d parses, %d runs started\n",
              median(wall), median(cpu), rounds, parses() - afterFirst, ran.load() - started);
  return 0;
}
