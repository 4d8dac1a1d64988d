// The memory that function runs leave behind in the running service, run by
// hand from a Release build:
//   build-release/bench/runs/runs_memory_bench [--only=burst|soak] [--rounds=N]
//     [--burst=<seconds>] [--rest=<seconds>] [--soak=<runs>]
//   (defaults: 3 rounds, a 4 s burst, 60 s of rest, a soak of 100,000 runs;
//   RUNS_BENCH_PELMAR=<program> measures that pelmar program instead)
//
// The service is the pelmar program of the same build with its default
// engine settings; the peer is the warm Node server of the runs benchmark,
// which runs the same bundle in a fresh `vm` context per run (vm_peer.js).
// Both take POST local/run of the trivial function, the whole event stream
// read, as a user's client does.
// - One warm worker: the workers' proportional share (PSS, from
//    /proc/<pid>/smaps_rollup) right after 500 runs from one client and 10 s
//    later, at rest.
// - Burst: 32 clients run the function as fast as they can for the burst's
//    seconds, first through the service, then through the peer. For each
//    side: the runs a second, and the memory before, right after, 10 s after,
//    `rest` seconds after and a second later: the service's resident size
//    (RSS) and its engine workers' PSS, the peer's RSS and PSS. Medians of the
//    rounds. Goals: `rest` seconds after (the workers' idle minute), the
//    workers' PSS within 2x one warm worker's at rest and the service's RSS
//    within 10% of its level before the burst.
// - Soak: `soak` runs from 32 clients through each side, the resident size
//    sampled every tenth of them. Goal: the service's RSS levels off (the
//    growth per run over the second half is about none).
// The machine's load average is printed before and after.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "bench/runs/service.h"
#include "bench/timing.h"
#include "httpc/client.h"
#include "localfn/js/engine.h"

namespace pelmar::bench::runs {
namespace {

constexpr int kClients = 32;

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// What one side holds: the service's RSS and its workers' PSS, or the peer's
// RSS and its own PSS (in the workers' place), in KiB.
struct Held {
  long rss = 0;
  long pss = 0;
  int workers = 0;
};

Held heldByService(int pid) {
  Memory m = memoryOf(pid);
  return {m.service, m.workersPSS, m.workers};
}

Held heldByPeer(int pid) { return {kib(pid, "status", "VmRSS:"), kib(pid, "smaps_rollup", "Pss:"), 1}; }

// Runs from kClients clients at once until `total` runs are done or `until`
// passes (whichever is given); every `every` runs, sample() is called by the
// client that finished that run. The runs done.
template <typename Sample>
long hammer(const Peer& p, long total, Clock::time_point until, long every, Sample sample) {
  std::atomic<long> next{0}, done{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < kClients; c++)
    ts.emplace_back([&] {
      auto client = httpc::NewClient(300s);
      for (;;) {
        if (total > 0 && next.fetch_add(1) >= total) return;
        if (total == 0 && Clock::now() >= until) return;
        p.Run(client);
        long n = done.fetch_add(1) + 1;
        if (every > 0 && n % every == 0) sample(n);
      }
    });
  for (auto& t : ts) t.join();
  return done.load();
}

// The moments after a burst at which each side's memory is taken: right
// after (before the other side's burst), once the idle collection has come,
// and once the idle minute (the rest) has passed, and a second later.
std::vector<std::chrono::seconds> moments(std::chrono::seconds rest) {
  return {std::chrono::seconds(0), std::chrono::seconds(10), rest, rest + std::chrono::seconds(1)};
}

struct Burst {
  double perSecond = 0;
  Held before;
  std::vector<Held> after;  // at each of the moments
  Clock::time_point ended;
};

// One side's burst: its runs a second and what it holds before and right
// after (the later moments are taken by the caller).
Burst burst(const Peer& p, const std::function<Held()>& held, std::chrono::seconds length) {
  Burst b;
  b.before = held();
  auto t0 = Clock::now();
  long runs = hammer(p, 0, t0 + length, 0, [](long) {});
  b.ended = Clock::now();
  b.perSecond = static_cast<double>(runs) / std::chrono::duration<double>(b.ended - t0).count();
  b.after.push_back(held());
  return b;
}

// Takes both sides' memory at each later moment after their bursts, in the
// order the moments come.
void takeMoments(Burst& a, const std::function<Held()>& heldA, Burst& b, const std::function<Held()>& heldB,
                 const std::vector<std::chrono::seconds>& at) {
  struct Due {
    Clock::time_point when;
    Burst* burst;
    const std::function<Held()>* held;
    size_t index;
  };
  std::vector<Due> due;
  for (size_t i = 1; i < at.size(); i++) {
    due.push_back({a.ended + at[i], &a, &heldA, i});
    due.push_back({b.ended + at[i], &b, &heldB, i});
  }
  std::sort(due.begin(), due.end(), [](const Due& x, const Due& y) { return x.when < y.when; });
  a.after.resize(at.size());
  b.after.resize(at.size());
  for (const Due& d : due) {
    std::this_thread::sleep_until(d.when);
    d.burst->after[d.index] = (*d.held)();
  }
}

double ratio(long a, long b) { return static_cast<double>(a) / static_cast<double>(std::max(1L, b)); }

int benchMain(int argc, char** argv) {
  std::string only;
  int rounds = 3;
  long soak = 100000;
  std::chrono::seconds length(4), rest(60);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char* prefix) -> const char* {
      return a.rfind(prefix, 0) == 0 ? a.c_str() + std::string(prefix).size() : nullptr;
    };
    if (const char* v = value("--only="))
      only = v;
    else if (const char* v = value("--rounds="))
      rounds = std::max(1, std::atoi(v));
    else if (const char* v = value("--burst="))
      length = std::chrono::seconds(std::max(1, std::atoi(v)));
    else if (const char* v = value("--rest="))
      rest = std::chrono::seconds(std::max(0, std::atoi(v)));
    else if (const char* v = value("--soak="))
      soak = std::max(10L, std::atol(v));
    else
      die("unknown argument " + a);
  }
  if (!only.empty() && only != "burst" && only != "soak") die("--only takes burst or soak");
  fs::path dir = fs::temp_directory_path() / ("pelmar-runs-memory-bench-" + base::RandomHex(6));
  std::printf("load average at start: %s (%u cores)\n", loadAverage().c_str(), std::thread::hardware_concurrency());
  {
    Service svc(dir / "svc");
    NodePeer node(dir / "node", svc);
    Peer ours{"service", svc.api("local/run")}, peer{"node vm", node.URL()};
    std::function<Held()> ourHeld = [&] { return heldByService(svc.Pid()); };
    std::function<Held()> peerHeld = [&] { return heldByPeer(node.Pid()); };
    {
      // Warm: the bundle is made and the warm worker has run from one client.
      auto client = httpc::NewClient(300s);
      for (int i = 0; i < 500; i++) ours.Run(client), peer.Run(client);
    }
    const Held inUse = ourHeld();
    // A warm worker at rest has had its idle collection.
    std::this_thread::sleep_for(10s);
    const Held warm = ourHeld();
    std::printf("one warm worker after 500 runs from one client: PSS %.1f MiB right after, %.1f MiB 10s later\n",
                mib(inUse.pss), mib(warm.pss));

    if (only.empty() || only == "burst") {
      const std::vector<std::chrono::seconds> at = moments(rest);
      std::vector<Burst> ourBursts, peerBursts;
      for (int r = 0; r < rounds; r++) {
        // The peer's burst runs at the start of the service's rest.
        Burst mine = burst(ours, ourHeld, length);
        Burst theirs = burst(peer, peerHeld, length);
        takeMoments(mine, ourHeld, theirs, peerHeld, at);
        std::printf("   round %d: service %.0f runs/s, workers' PSS %.1f ->", r + 1, mine.perSecond,
                    mib(mine.before.pss));
        for (const Held& h : mine.after) std::printf(" %.1f", mib(h.pss));
        std::printf(" MiB, service RSS %.1f ->", mib(mine.before.rss));
        for (const Held& h : mine.after) std::printf(" %.1f", mib(h.rss));
        std::printf(" MiB; node vm %.0f runs/s\n", theirs.perSecond);
        ourBursts.push_back(std::move(mine));
        peerBursts.push_back(std::move(theirs));
      }
      std::vector<double> os, ps;
      for (const Burst& b : ourBursts) os.push_back(b.perSecond);
      for (const Burst& b : peerBursts) ps.push_back(b.perSecond);
      std::printf("1. burst: %d clients for %lds, POST local/run of a trivial function (medians of %d rounds)\n",
                  kClients, static_cast<long>(length.count()), rounds);
      std::printf("   service %6.0f runs/s   node vm %6.0f runs/s   ratio (time per run) %.2fx\n", median(os),
                  median(ps), median(ps) / median(os));
      auto row = [&](const char* side, const std::vector<Burst>& bs) {
        const bool mine = side[0] == 's';
        auto line = [&](const std::string& when, auto pick) {
          std::vector<double> rss, pss, workers;
          for (const Burst& b : bs) {
            const Held& h = pick(b);
            rss.push_back(mib(h.rss)), pss.push_back(mib(h.pss)), workers.push_back(h.workers);
          }
          std::printf("   %-8s %-13s RSS %7.1f MiB   %s %7.1f MiB", side, when.c_str(), median(rss),
                      mine ? "workers' PSS" : "own PSS     ", median(pss));
          if (mine) std::printf(" (%.0f workers)", median(workers));
          std::printf("\n");
        };
        line("before", [](const Burst& b) -> const Held& { return b.before; });
        for (size_t i = 0; i < at.size(); i++)
          line(i == 0 ? std::string("right after") : std::to_string(at[i].count()) + "s after",
               [i](const Burst& b) -> const Held& { return b.after[i]; });
      };
      row("service", ourBursts);
      row("node vm", peerBursts);
      for (size_t i = 2; i < at.size(); i++) {
        std::vector<double> pssRatio, rssRatio, peerRatio, totalRatio;
        for (size_t k = 0; k < ourBursts.size(); k++) {
          const Burst &b = ourBursts[k], &n = peerBursts[k];
          pssRatio.push_back(ratio(b.after[i].pss, warm.pss));
          rssRatio.push_back(ratio(b.after[i].rss, b.before.rss));
          peerRatio.push_back(ratio(n.after[i].rss, n.before.rss));
          totalRatio.push_back(ratio(b.after[i].rss + b.after[i].pss, n.after[i].pss));
        }
        std::printf(
            "   %lds after: workers' PSS %.2fx one warm worker's at rest (goal: at most 2x); service RSS %.2fx "
            "its level before (goal: at most 1.10x), node vm RSS %.2fx; service RSS + workers' PSS %.2fx node "
            "vm's PSS\n",
            static_cast<long>(at[i].count()), median(pssRatio), median(rssRatio), median(peerRatio),
            median(totalRatio));
      }
      std::printf("   load average now: %s\n", loadAverage().c_str());
    }

    if (only.empty() || only == "soak") {
      std::printf("2. soak: %ld runs from %d clients, RSS every %ld runs\n", soak, kClients, soak / 10);
      for (const Peer* p : {&ours, &peer}) {
        const bool mine = p == &ours;
        auto rssNow = [&] { return mine ? ourHeld().rss : peerHeld().rss; };
        std::vector<long> samples(11, 0);
        samples[0] = rssNow();
        std::mutex mu;
        auto t0 = Clock::now();
        hammer(*p, soak, Clock::time_point{}, soak / 10, [&](long n) {
          long at = n / (soak / 10);
          long v = rssNow();
          std::lock_guard<std::mutex> lock(mu);
          if (at >= 0 && at < 11) samples[static_cast<size_t>(at)] = v;
        });
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("   %-8s %6.0f runs/s; RSS MiB:", mine ? "service" : "node vm", static_cast<double>(soak) / secs);
        for (long s : samples) std::printf(" %.1f", mib(s));
        const double first = static_cast<double>(samples[5] - samples[0]) * 1024.0 / static_cast<double>(soak / 2);
        const double second = static_cast<double>(samples[10] - samples[5]) * 1024.0 / static_cast<double>(soak / 2);
        std::printf("\n            growth per run: first half %.0f B, second half %.0f B\n", first, second);
      }
      std::printf("   load average at the end: %s\n", loadAverage().c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace pelmar::bench::runs

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "js-worker")
    return pelmar::localfn::js::WorkerMain(std::vector<std::string>(argv + 2, argv + argc));
  return pelmar::bench::runs::benchMain(argc, argv);
}
