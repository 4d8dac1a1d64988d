// Put stores an event through a temporary file and a hard link, so that of
// two writers of one key exactly one wins without a lock. This times it
// against the plain form a store without deduplication would use (write a
// temporary file, rename it into place), writing the same bytes to the same
// names, in alternating rounds, with the machine's load before and after.
// Then what a processing pass asks of the store (the 50 oldest pending
// events, then each one's outcome recorded) as the inbox grows: the CPU time
// per event with 0, 15,000 and 45,000 handled events beside the backlog.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "bench/timing.h"
#include "inbox/inbox.h"

namespace {

using namespace pelmar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 16;

inbox::Event makeEvent(const std::string& key) {
  inbox::Event e;
  e.Inbox = "leads";
  e.Source = {"hook", "webhook"};
  e.DedupeKey = key;
  e.Payload = boost::json::object{{"method", "POST"}, {"body", std::string(1024, 'x')}};
  return e;
}

// Runs fn(i) for i in [0, n) over kThreads threads; the wall time in ms.
template <typename F>
double spread(int n, F fn) {
  std::atomic<int> next{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i; (i = next++) < n;) fn(i);
    });
  for (auto& t : threads) t.join();
  return bench::ms(Clock::now() - t0);
}

// The plain form: the event written as JSON to a temporary file, renamed
// over its name (the last writer wins).
void plainPut(const std::string& folder, inbox::Event e) {
  e.ID = inbox::EventID(e.Inbox, e.DedupeKey);
  e.Status = "pending";
  e.ReceivedAt.at = std::chrono::system_clock::now();
  const std::string text = base::json::Write(base::json::ToValue(e));
  const std::string tmp = folder + "/.tmp-" + base::RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
  if (::rename(tmp.c_str(), (folder + "/" + e.ID + ".json").c_str()) != 0) std::abort();
}

// CPU seconds (user and system) of this process so far.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A backlog of 1,000 pending events beside `handled` done ones: the CPU
// microseconds per event of the passes that empty it.
double passCost(const std::string& dir, int handled) {
  inbox::FileStore store(dir);
  spread(handled, [&](int i) {
    inbox::Event e = makeEvent("done" + std::to_string(i));
    e.Status = "done";
    if (!store.Put(e).ok()) std::abort();
  });
  for (int i = 0; i < 1000; ++i) {
    inbox::Event e = makeEvent("p" + std::to_string(i));
    if (!store.Put(e).ok()) std::abort();
  }
  const double t0 = cpuSeconds();
  int n = 0;
  for (;;) {
    auto batch = store.Pending("leads", 50);
    if (!batch.ok()) std::abort();
    if (batch->empty()) break;
    for (const inbox::Event& e : *batch) {
      if (!store
               .Change("leads", e.ID,
                       [](inbox::Event& now) {
                         now.Status = "done";
                         now.Attempts = 1;
                       })
               .ok())
        std::abort();
      ++n;
    }
  }
  return (cpuSeconds() - t0) / n * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int events = 10000, rounds = 5;
  const int storm = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--events") == 0) events = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/bench-inbox-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  std::printf("load before: %s\n", bench::loadAverage().c_str());

  std::vector<double> oursPut, plainPutMs, oursStorm, plainStorm;
  std::atomic<int> dups{0};
  for (int r = 0; r < rounds; ++r) {
    {  // ours
      const std::string dir = root + "/ours-" + std::to_string(r);
      inbox::FileStore store(dir);
      oursPut.push_back(spread(events, [&](int i) {
        inbox::Event e = makeEvent("k" + std::to_string(i));
        if (!store.Put(e).ok()) std::abort();
      }));
      oursStorm.push_back(spread(storm, [&](int) {
        inbox::Event e = makeEvent("storm");
        auto d = store.Put(e);
        if (!d.ok()) std::abort();
        if (*d) dups++;
      }));
      fs::remove_all(dir);
    }
    {  // plain
      const std::string dir = root + "/plain-" + std::to_string(r);
      const std::string folder = dir + "/leads/events";
      fs::create_directories(folder);
      plainPutMs.push_back(spread(events, [&](int i) { plainPut(folder, makeEvent("k" + std::to_string(i))); }));
      plainStorm.push_back(spread(storm, [&](int) { plainPut(folder, makeEvent("storm")); }));
      fs::remove_all(dir);
    }
  }
  std::vector<double> pass0, pass15, pass45;
  for (int r = 0; r < 3; ++r) {
    pass0.push_back(passCost(root + "/pass-0-" + std::to_string(r), 0));
    pass15.push_back(passCost(root + "/pass-15-" + std::to_string(r), 15000));
    pass45.push_back(passCost(root + "/pass-45-" + std::to_string(r), 45000));
    for (const char* k : {"0", "15", "45"}) fs::remove_all(root + "/pass-" + k + "-" + std::to_string(r));
  }
  fs::remove_all(root);
  const double a = bench::median(oursPut), b = bench::median(plainPutMs);
  const double c = bench::median(oursStorm), d = bench::median(plainStorm);
  std::printf("%d events of 1 KiB from %d threads, median of %d rounds:\n", events, kThreads, rounds);
  std::printf("  Put (temporary file + hard link): %8.1f ms  (%.0f events/s)\n", a, events / a * 1e3);
  std::printf("  write + rename:                   %8.1f ms  (%.0f events/s)\n", b, events / b * 1e3);
  std::printf("  ratio: %.2fx\n", a / b);
  std::printf("a storm of %d duplicates of one key:\n", storm);
  std::printf("  Put: %8.1f ms, duplicates reported %d of %d\n", c, dups.load() / rounds, storm);
  std::printf("  write + rename: %8.1f ms (one file, the last writer's)\n", d);
  std::printf("  ratio: %.2fx\n", c / d);
  std::printf(
      "a processing pass's store work, CPU per event (median of 3), with handled events stored beside a "
      "backlog of 1,000: none %.0f us, 15,000 %.0f us, 45,000 %.0f us\n",
      bench::median(pass0), bench::median(pass15), bench::median(pass45));
  std::printf("load after: %s\n", bench::loadAverage().c_str());
  return 0;
}
