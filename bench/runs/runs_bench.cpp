// Runs through the running service, run by hand from a Release build:
//   build-release/bench/runs/runs_bench [--only=1|32|wait] [rounds [runs]]
//   (default 5 rounds of 200 runs; --only=1 measures the 1-client figure
//   alone, --only=32 the 32-client one, --only=wait the waiting runs;
//   RUNS_BENCH_PELMAR=<program> measures that pelmar program instead)
//
// The service is the pelmar program of the same build, started as a child
// (its own data folder, a free port, one project with a trivial function);
// the peer is a warm Node server that runs the same bundle in a fresh `vm`
// context per run (vm_peer.js), as a Node user would isolate runs.
// - POST local/run of the trivial function, the whole event stream read,
//    from one client and from 32 clients at once: in alternating rounds, the
//    service then the peer, and the median of the rounds' figures. Goal: at
//    most 1.5x the peer's time at 1 and at 32 clients.
// - 200 and 1,000 runs at once that wait in ctx.sleep: the service's resident
//    memory and that of its engine workers (proportional share, PSS), the
//    workers, and the memory per waiting run (goal: under 1 MiB). The server
//    takes at most 256 streams from one client address, so the waiting runs'
//    connections come from 127.0.0.1, 127.0.0.2, ... (200 from each); the
//    service gets enough engine workers for 1,000 runs at once.
// The machine's load average is printed before and after.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "bench/runs/service.h"
#include "bench/timing.h"
#include "httpc/client.h"
#include "localfn/js/engine.h"

namespace {

namespace base = pelmar::base;
namespace localfn = pelmar::localfn;
namespace httpc = pelmar::httpc;
using namespace pelmar::bench::runs;
using pelmar::bench::loadAverage;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

// One round from one client: the p50 of n runs.
double oneClient(const Peer& p, int n) {
  auto client = httpc::NewClient(300s);
  std::vector<double> v;
  for (int i = 0; i < n; i++) v.push_back(p.Run(client));
  return median(v);
}

struct Many {
  double p50 = 0, p95 = 0, perSecond = 0;
};
// One round from 32 clients at once, each making n/8 runs.
Many manyClients(const Peer& p, int n) {
  std::vector<double> all;
  std::mutex mu;
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int c = 0; c < 32; c++)
    ts.emplace_back([&] {
      auto client = httpc::NewClient(300s);
      std::vector<double> mine;
      for (int i = 0; i < std::max(1, n / 8); i++) mine.push_back(p.Run(client));
      std::lock_guard<std::mutex> lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  for (auto& t : ts) t.join();
  double wall = ms(Clock::now() - t0);
  return {median(all), p95(all), 1000.0 * static_cast<double>(all.size()) / wall};
}

// The connections of waiting runs, each a POST local/run of t.wait from a
// loopback address of its own group (127.0.0.1, 127.0.0.2, ...: the server
// takes at most 256 streams from one address), read on one thread.
constexpr int kPerAddress = 200;

class Waiters {
 public:
  explicit Waiters(int port) : port_(port) {}
  ~Waiters() {
    for (const auto& c : conns_) ::close(c.fd);
  }
  // Opens n more connections and sends their runs; false when one could not be made.
  bool Open(int n, std::string* why) {
    const std::string body = R"({"fn":"t.wait","input":{}})";
    const std::string req =
        "POST /_velmont/api/local/run HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < n; i++) {
      const int index = static_cast<int>(conns_.size());
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return *why = std::strerror(errno), false;
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000001u + static_cast<uint32_t>(index / kPerAddress));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port_));
      to.sin_addr.s_addr = htonl(0x7f000001u);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
          ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        *why = std::strerror(errno);
        ::close(fd);
        return false;
      }
      conns_.push_back({fd, {}, false, false});
    }
    return true;
  }
  // Reads what has come for up to `wait`; the runs that have logged (they
  // are in their sleep) so far.
  int Poll(std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    std::vector<size_t> at;
    for (size_t i = 0; i < conns_.size(); i++)
      if (!conns_[i].closed) fds.push_back({conns_[i].fd, POLLIN, 0}), at.push_back(i);
    if (!fds.empty() && ::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) > 0) {
      char buf[4096];
      for (size_t k = 0; k < fds.size(); k++) {
        if (!fds[k].revents) continue;
        Conn& c = conns_[at[k]];
        ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) {
          if (got == 0 || (errno != EAGAIN && errno != EINTR)) c.closed = true;
          continue;
        }
        c.seen.append(buf, static_cast<size_t>(got));
        if (!c.logged && c.seen.find("\"type\":\"log\"") != std::string::npos) c.logged = true, logged_++;
        if (c.seen.size() > 8192) c.seen.erase(0, c.seen.size() - 64);  // only the tail can hold a split match
      }
    }
    return logged_;
  }
  int Closed() const {
    return static_cast<int>(std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.closed; }));
  }

 private:
  struct Conn {
    int fd;
    std::string seen;
    bool logged, closed;
  };
  int port_;
  std::vector<Conn> conns_;
  int logged_ = 0;
};

// Starts `count` more runs that wait in ctx.sleep and measures the memory
// once every run that could start is waiting; the runs are left waiting.
void waitingRuns(const Service& svc, Waiters& waiters, int count, int total) {
  Memory before = memoryOf(svc.Pid());
  int start = waiters.Poll(std::chrono::milliseconds(0));
  std::string why;
  if (!waiters.Open(count, &why)) die("cannot open a waiting run's connection: " + why);
  // Runs beyond the engine's places wait in its queue and log nothing: wait
  // until the count of waiting runs stops growing.
  auto deadline = Clock::now() + 120s;
  int last = -1;
  auto stableSince = Clock::now();
  while (Clock::now() < deadline) {
    int now = waiters.Poll(100ms) - start;
    if (now == count) break;
    if (now != last) {
      last = now;
      stableSince = Clock::now();
    } else if (now > 0 && Clock::now() - stableSince > 5s) {
      break;
    }
  }
  // The last runs settle into their sleep.
  for (auto until = Clock::now() + 1s; Clock::now() < until;) waiters.Poll(100ms);
  Memory after = memoryOf(svc.Pid());
  int live = waiters.Poll(std::chrono::milliseconds(0)) - start;
  double perRun = static_cast<double>((after.service - before.service) + (after.workersPSS - before.workersPSS)) /
                  std::max(1, live);
  std::printf(
      "   %4d runs at once: %4d more waiting, %4d not (queued or refused: %d streams closed); workers %d -> %d\n",
      total, live, count - live, waiters.Closed(), before.workers, after.workers);
  std::printf("        service RSS %+8ld KiB, workers PSS %+8ld KiB: %.0f KiB per waiting run (goal: under 1024)\n",
              after.service - before.service, after.workersPSS - before.workersPSS, perRun);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "js-worker")
    return localfn::js::WorkerMain(std::vector<std::string>(argv + 2, argv + argc));
  std::string only;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--only=", 0) == 0)
      only = a.substr(7);
    else
      rest.push_back(a);
  }
  if (!only.empty() && only != "1" && only != "32" && only != "wait") die("--only takes 1, 32 or wait");
  const bool one = only.empty() || only == "1", many = only.empty() || only == "32",
             wait = only.empty() || only == "wait";
  const int rounds = rest.size() > 0 ? std::max(1, std::atoi(rest[0].c_str())) : 5;
  const int runs = rest.size() > 1 ? std::max(32, std::atoi(rest[1].c_str())) : 200;
  // A descriptor for each waiting run's connection, and more.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);  // best effort: too few shows as a failed connection
  }
  fs::path dir = fs::temp_directory_path() / ("pelmar-runs-bench-" + base::RandomHex(6));
  std::printf("load average at start: %s (%u cores)\n", loadAverage().c_str(), std::thread::hardware_concurrency());
  {
    // Places for 1,000 waiting runs at 64 a worker, on any count of cores.
    Service svc(dir / "svc",
                {"PELMAR_FUNCTION_WORKERS=" + std::to_string(std::max(16u, std::thread::hardware_concurrency()))});
    NodePeer node(dir / "node", svc);
    Peer ours{"service", svc.api("local/run")}, peer{"node vm", node.URL()};
    {
      auto client = httpc::NewClient(300s);
      for (int i = 0; i < 5; i++) ours.Run(client), peer.Run(client);  // warm: the bundle is made, workers are warm
    }

    if (one || many) {
      std::vector<double> o1, n1, o32, n32, o32p95, n32p95, o32s, n32s;
      for (int r = 0; r < rounds; r++) {
        if (one) {
          o1.push_back(oneClient(ours, runs));
          n1.push_back(oneClient(peer, runs));
        }
        if (many) {
          Many a = manyClients(ours, runs), b = manyClients(peer, runs);
          o32.push_back(a.p50), o32p95.push_back(a.p95), o32s.push_back(a.perSecond);
          n32.push_back(b.p50), n32p95.push_back(b.p95), n32s.push_back(b.perSecond);
        }
      }
      std::printf("1. POST local/run, trivial function, whole stream read (medians of %d alternating rounds)\n",
                  rounds);
      if (one)
        std::printf("   1 client    service p50 %7.3f ms   node vm p50 %7.3f ms   ratio %.2fx (goal: at most 1.5x)\n",
                    median(o1), median(n1), median(o1) / median(n1));
      if (many) {
        std::printf("   32 clients  service p50 %7.2f ms p95 %7.2f ms %6.0f runs/s\n", median(o32), median(o32p95),
                    median(o32s));
        std::printf(
            "               node vm p50 %7.2f ms p95 %7.2f ms %6.0f runs/s   ratio (p50) %.2fx (goal: at most 1.5x)\n",
            median(n32), median(n32p95), median(n32s), median(o32) / median(n32));
      }
      std::printf("   load average now: %s\n", loadAverage().c_str());
    }

    if (wait) {
      std::printf("2. runs waiting in ctx.sleep\n");
      Waiters waiters(svc.Port());
      waitingRuns(svc, waiters, 200, 200);
      waitingRuns(svc, waiters, 800, 1000);
      std::printf("   load average at the end: %s\n", loadAverage().c_str());
      // Ending the service ends the waiting runs and their streams.
      svc.Stop();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
