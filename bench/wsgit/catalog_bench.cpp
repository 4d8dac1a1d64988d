// The makers' catalog answered while its refresh runs: list() on a known list
// (a disk copy eleven minutes old, so the first call starts a refresh) whose
// repository hangs, so the refresh lasts the whole measurement. Prints the
// median, p99 and worst call from one thread and from eight at once, and the
// load average before and after.
//   bench_wsgit_catalog [--calls N]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "bench/timing.h"
#include "templates/templates.h"
#include "testkit/git.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"

namespace {

using namespace pelmar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_wsgit_catalog: %s\n", what.c_str());
  std::exit(1);
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The calls' times of `threads` threads making `calls` calls each.
std::vector<double> measure(templates::catalog& c, const std::string& data, int threads, int calls) {
  std::vector<std::vector<double>> per(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      per[t].reserve(calls);
      for (int i = 0; i < calls; ++i) {
        auto a = Clock::now();
        if (c.list(data).size() != 2) fail("the list changed");
        per[t].push_back(us(Clock::now() - a));
      }
    });
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 100000;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
  std::printf("load average at start: %s (%u cores)\n", bench::loadAverage().c_str(),
              std::thread::hardware_concurrency());
  testkit::GitSandbox sandbox;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  testkit::TestServer hang([&](const testkit::TestRequest&, testkit::TestConn& conn) {
    std::unique_lock<std::mutex> lock(mu);
    while (!released && !conn.Stopping()) cv.wait_for(lock, 50ms);
  });
  const std::string repo = hang.URL("/templates.git");
  testkit::TempDir data("bench-catalog");
  boost::json::object copy;
  copy["repo"] = repo;
  copy["dirs"] = boost::json::array{"blank", "creator"};
  copy["at"] = base::RFC3339Nano(std::chrono::system_clock::now() - 11min, false);
  if (!base::WriteFileAtomic(data.path() / "catalog-templates.json", base::json::WriteFile(copy), 0600).ok())
    fail("cannot write the disk copy");
  templates::catalog c("templates", repo, {"pelmar.json", "velmont.json"}, {"blank", "creator"});
  if (c.list(data.str()).size() != 2) fail("the disk copy was not read");
  if (!c.Refreshing()) fail("no refresh runs");
  for (int threads : {1, 8}) {
    std::vector<double> t = measure(c, data.str(), threads, calls / threads);
    std::printf("list() while a refresh runs, %d thread(s), %zu calls: median %.2f us, p99 %.2f us, worst %.1f us\n",
                threads, t.size(), t[t.size() / 2], t[t.size() * 99 / 100], t.back());
  }
  if (!c.Refreshing()) fail("the refresh ended during the measurement");
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  for (int i = 0; i < 4000 && c.Refreshing(); ++i) std::this_thread::sleep_for(10ms);
  std::printf("load average at end: %s\n", bench::loadAverage().c_str());
  return 0;
}
