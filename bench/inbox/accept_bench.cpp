// Webhook acceptance, the service beside Debian's `webhook` (2.8.0): 50
// senders at once post signed bodies of 1 KiB (--small, 2,000 unless given)
// and of 5 MiB (--large, 100) to an inbox of one of 200 projects under
// backends/, whose notify rule posts to a bot that sleeps 10 s; `webhook`
// has one hook checking the same HMAC-SHA256 header and running /bin/true.
// Each request goes on a connection of its own for both sides. Printed: p50
// and p99 of the time to the answer, requests per second, and the ratios.
// Then GET local/inboxes over an inbox of 7 days × 2,000 events (--list
// rounds, 10). Everything listens on 127.0.0.1 and lives in a temporary
// folder removed at the end. Run by hand from a Release build:
//   bench_inbox_accept <pelmar program> [--small N] [--large N] [--list N] [--notify off]
// (--notify off leaves the rule out, to see what the bot's tasks cost).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/context.h"
#include "base/json.h"
#include "bench/loopback.h"
#include "bench/timing.h"
#include "inbox/inbox.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace pelmar;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSenders = 50;
constexpr int kProjects = 200;
// Shared by three places that must agree: the service's secrets file, the hook's rule and the
// signatures the senders compute.
const std::string kSecret = "bench-secret";

// Being noreturn, it lets callers use a result straight after the check that guards it.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_inbox_accept: %s\n", why.c_str());
  std::exit(1);
}

// A bot that takes each post and answers it 10 s later (or at the end).
class SleepyBot {
 public:
  // Starts two threads that share conns_: one accepts connections and stamps each with the time
  // its answer is due, the other answers those whose time has come. Many posts can so be kept
  // waiting without a thread for each.
  SleepyBot() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port is left at 0, so the system picks a free one and getsockname reads it back. The
    // long backlog leaves room for bursts of connections.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      die("bot socket");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The way out of the loop: the destructor shuts the listening socket down, which makes
        // accept fail.
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back({c, Clock::now() + std::chrono::seconds(10)});
      }
    });
    answerer_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      while (!stop_) {
        // Waiting releases the lock, so the acceptor can add connections meanwhile. The due times
        // are checked about every 100 ms, so an answer may go out that much later than its 10 s.
        cv_.wait_for(lock, std::chrono::milliseconds(100));
        const auto now = Clock::now();
        for (auto it = conns_.begin(); it != conns_.end();) {
          // Once stop_ is set, nothing counts as too early, and the last pass answers every
          // connection still held.
          if (it->second > now && !stop_) {
            ++it;
            continue;
          }
          static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          (void)!::write(it->first, ok, sizeof ok - 1);
          ::close(it->first);
          // erase gives the position of the next element, so the loop goes on from there without
          // skipping one.
          it = conns_.erase(it);
        }
      }
    });
  }
  ~SleepyBot() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The acceptor has to end first; after this join no connection can be added behind the
    // answerer's last pass.
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the lock, so the change cannot fall between the answerer's test of stop_ and its
      // wait and go unnoticed.
      stop_ = true;
      cv_.notify_all();
    }
    answerer_.join();
    // Both threads have ended, so no lock is needed here.
    for (auto& [c, t] : conns_) ::close(c);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  // Open sockets with the time each answer is due, guarded by mu_. An entry owns its socket until
  // it is answered and closed.
  std::vector<std::pair<int, Clock::time_point>> conns_;
  bool stop_ = false;
  std::thread acceptor_, answerer_;
};

struct Figures {
  double p50 = 0, p99 = 0, rps = 0;
  int failed = 0;
};

// n bodies of about size bytes from 50 senders; each body differs, so none
// is a duplicate.
Figures load(int port, const std::string& path, size_t size, int n, int base, int want) {
  std::vector<std::string> bodies(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The number base + i makes each body unique across calls too, provided the caller moves base
    // on. The padding brings the body to exactly size bytes: for number 0 the head is 14
    // characters, so 1024 - 14 - 2 = 1008 x's and the two closing characters make 1024.
    std::string head = "{\"i\":" + std::to_string(base + i) + ",\"pad\":\"";
    bodies[static_cast<size_t>(i)] = head + std::string(size - head.size() - 2, 'x') + "\"}";
  }
  // Signed before the clock starts, so the cost of hashing large bodies on the sending side stays
  // out of the figures.
  std::vector<std::string> sigs(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i)
    sigs[i] = "sha256=" + base::HexEncode(base::HMAC(base::Digest::kSHA256, kSecret, bodies[i]));
  // One slot per request. Each index goes to a single sender, so the threads write here without a
  // lock.
  std::vector<double> lat(bodies.size());
  std::atomic<int> next{0}, failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&] {
      // The shared counter hands out the work, so a sender held up by a slow answer simply takes
      // fewer requests and the others go on.
      for (int i; (i = next++) < n;) {
        const auto a = Clock::now();
        auto [status, text] =
            bench::request(port, "POST", path,
                           "Content-Type: application/json\r\nX-Signature: " + sigs[static_cast<size_t>(i)] + "\r\n",
                           bodies[static_cast<size_t>(i)]);
        lat[static_cast<size_t>(i)] = bench::ms(Clock::now() - a);
        // A wrong status is counted, but its latency stays in the percentiles, so the times mean
        // little when many requests failed.
        if (status != want) failed++;
      }
    });
  for (auto& t : senders) t.join();
  const double wall = bench::ms(Clock::now() - t0);
  std::sort(lat.begin(), lat.end());
  Figures f;
  f.p50 = lat[lat.size() / 2];
  // For 2,000 requests this is index 1980; for 100 it is index 99, the slowest request of all.
  f.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  // The wall time is in milliseconds: 2,000 requests in 500 ms are 2000 / 500 * 1000 = 4,000 per
  // second.
  f.rps = n / wall * 1e3;
  f.failed = failed.load();
  return f;
}

// The caller owns the process it gets and has to kill it and wait for it, as main does at its end.
std::unique_ptr<platform::Process> start(platform::Command cmd) {
  auto child = platform::RealLauncher().Start(cmd);
  if (!child.ok()) die("start " + cmd.program + ": " + child.error().Message());
  return std::move(*child);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_inbox_accept <pelmar program> [--small N] [--large N] [--list N] [--notify off]");
  const std::string program = fs::absolute(argv[1]).string();
  int small = 2000, large = 100, listRounds = 10;
  bool notify = true;
  // Options come in pairs of name and value, so a last option without a value is ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    // At least 1, so load and the list's median always have a time to work on. For --notify the
    // number is computed but not used.
    const int v = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--notify")
      notify = std::string(argv[i + 1]) != "off";
    else if (k == "--small")
      small = v;
    else if (k == "--large")
      large = v;
    else if (k == "--list")
      listRounds = v;
    else
      die("unknown option " + k);
  }
  auto webhookBin = platform::LookPath("webhook");
  if (!webhookBin.ok()) die("Debian's webhook is needed: run bench/inbox/setup.sh");

  bench::ScratchFolder scratch("pelmar-inbox-bench");
  if (scratch.path().empty()) die("mkdtemp");
  const fs::path t = scratch.path();

  SleepyBot bot;
  const int port = bench::freePort(), hookPort = bench::freePort();
  if (port == 0 || hookPort == 0) die("no free port");
  const std::string bot_url = "http://127.0.0.1:" + std::to_string(bot.port()) + "/bot";
  fs::create_directories(t / "edition");
  fs::create_directories(t / "home");
  std::ofstream(t / "edition/edition.json") << "{\"port\": " << port << "}\n";
  fs::create_directories(t / "data");
  std::ofstream(t / "data/config.json") << R"({"backend":"p0","language":"en","lumbra":"http://127.0.0.1:9"})"
                                        << "\n";
  std::ofstream(t / "data/secrets.json") << R"({"HOOK":")" << kSecret << R"(","BOT":")" << bot_url << "\"}\n";
  // The file holds secrets, so only its owner may read or write it.
  fs::permissions(t / "data/secrets.json", fs::perms::owner_read | fs::perms::owner_write);
  // All projects get the same inbox, but only two are used: p0 receives the posts and p1 holds the
  // events for the list.
  for (int p = 0; p < kProjects; ++p) {
    const fs::path dir = t / "data/backends" / ("p" + std::to_string(p));
    fs::create_directories(dir / ".velmont");
    fs::create_directories(dir / "inboxes");
    std::ofstream(dir / ".velmont/project.json")
        << R"({"project_id":"p)" << p << R"(","name":"P","template":"","created_at":"2026-01-01T00:00:00Z"})"
        << "\n";
    // The inbox names its secrets as secret:HOOK and secret:BOT, which are the keys written to
    // secrets.json above. With --notify off the whole notify field is left out, so a post gives
    // the bot nothing to do.
    std::ofstream(dir / "inboxes/leads.json")
        << R"({"handler":"leads.receive","sources":[{"id":"hook","type":"webhook","auth":{"kind":"hmac",)"
           R"("header":"X-Signature","prefix":"sha256=","secret":"secret:HOOK"}}])"
        << (notify ? R"(,"notify":[{"when":"received","to":"secret:BOT","text":"New lead {{id}}"}])" : "") << "}\n";
  }
  // 7 days × 2,000 events in project p1's inbox, for the list.
  {
    // Filled through the store directly and before the service starts, so the preparation neither
    // loads the service nor competes with it for the files.
    inbox::FileStore store((t / "data/workspaces/p1/inbox").string());
    const auto now = std::chrono::system_clock::now();
    std::vector<std::thread> writers;
    std::atomic<int> next{0};
    for (int w = 0; w < 16; ++w)
      writers.emplace_back([&] {
        for (int i; (i = next++) < 14000;) {
          inbox::Event e;
          e.Inbox = "leads";
          e.Source = {"hook", "webhook"};
          e.DedupeKey = "k" + std::to_string(i);
          // Spreads the events evenly backwards from now, 0.72 minutes apart and rounded down:
          // event 100 is 72 minutes old and event 13,999 is 10,079 minutes old, just under 7 days.
          e.ReceivedAt.at = now - std::chrono::minutes(i * 7 * 24 * 60 / 14000);
          // Every tenth event is failed, 1,400 of the 14,000, so the list meets both states.
          e.Status = i % 10 == 0 ? "failed" : "done";
          e.Payload = boost::json::object{{"method", "POST"}, {"body", std::string(512, 'x')}};
          if (!store.Put(e).ok()) die("put");
        }
      });
    for (auto& w : writers) w.join();
  }

  // The service.
  platform::Command cmd(program, {"--no-open"});
  cmd.env = bench::serviceEnv(t);
  auto service = start(cmd);
  const std::string api = "X-Pelmar: 1\r\nX-Pelmar-Project: p0\r\n";
  if (!bench::waitAnswer(port, "/_velmont/api/status", api)) die("no answer at /_velmont/api/status within 30 s");
  auto [st, listText] = bench::request(port, "GET", "/_velmont/api/local/inboxes", api, "");
  auto list = base::json::Parse(listText);
  if (st != 200 || !list.ok()) die("GET local/inboxes answered " + std::to_string(st) + ": " + listText);
  // The address to post to is taken from the service's own answer, not put together here, so the
  // senders use what the service reports for the source.
  const std::string path(list->at("list").at(0).at("sources").at(0).at("path").as_string());

  // The peer: one hook, the same HMAC, /bin/true.
  std::ofstream(t / "hooks.json")
      << R"([{"id":"leads","execute-command":"/bin/true","trigger-rule":{"match":{"type":"payload-hmac-sha256",)"
         R"("secret":")"
      << kSecret << R"(","parameter":{"source":"header","name":"X-Signature"}}}}])"
      << "\n";
  platform::Command hook(
      *webhookBin, {"-hooks", (t / "hooks.json").string(), "-ip", "127.0.0.1", "-port", std::to_string(hookPort)});
  auto peer = start(hook);
  // hooks.json defines only leads, so this probe runs no command.
  if (!bench::waitAnswer(hookPort, "/hooks/none", "")) die("no answer at /hooks/none within 30 s");

  std::printf("load before: %s\n", bench::loadAverage().c_str());
  struct Row {
    const char* name;
    size_t size;
    int n;
  } rows[] = {{"1 KiB", 1024, small}, {"5 MiB", 5 * 1024 * 1024 - 64, large}};
  // Counts the bodies sent so far, so no two loads share a number. With the default sizes the four
  // loads start at 0, 2000, 4000 and 4100.
  int base = 0;
  for (const Row& r : rows) {
    // The two sides run one after the other, so neither takes processor time from the other's
    // senders.
    const Figures ours = load(port, path, r.size, r.n, base, 200);
    base += r.n;
    const Figures theirs = load(hookPort, "/hooks/leads", r.size, r.n, base, 200);
    base += r.n;
    std::printf("%s bodies, %d requests from %d senders:\n", r.name, r.n, kSenders);
    std::printf("  service:  p50 %7.2f ms  p99 %7.2f ms  %8.0f req/s  (%d failed)\n", ours.p50, ours.p99, ours.rps,
                ours.failed);
    std::printf("  webhook:  p50 %7.2f ms  p99 %7.2f ms  %8.0f req/s  (%d failed)\n", theirs.p50, theirs.p99,
                theirs.rps, theirs.failed);
    // Both ratios are service over webhook: throughput above 1 and p99 below 1 are in the
    // service's favour.
    std::printf("  throughput %.2fx, p99 %.2fx\n", ours.rps / theirs.rps, ours.p99 / theirs.p99);
  }

  // The list over 14,000 events.
  std::vector<double> times;
  // The headers name p1, the project with the prepared events; p0 holds only what the loads above
  // posted.
  const std::string p1 = "X-Pelmar: 1\r\nX-Pelmar-Project: p1\r\n";
  for (int i = 0; i < listRounds; ++i) {
    const auto a = Clock::now();
    auto [status, text] = bench::request(port, "GET", "/_velmont/api/local/inboxes", p1, "");
    times.push_back(bench::ms(Clock::now() - a));
    if (status != 200) die("GET local/inboxes of p1 answered " + std::to_string(status) + ": " + text);
  }
  std::printf("GET local/inboxes over 14,000 events: median %.1f ms of %d\n", bench::median(times), listRounds);
  std::printf("load after: %s\n", bench::loadAverage().c_str());
  (void)peer->KillTree();
  (void)service->KillTree();
  (void)peer->Wait(base::Context::Background());
  (void)service->Wait(base::Context::Background());
  // Both processes have been waited for by now. The bot and then the scratch folder are destroyed
  // in reverse order of declaration, when neither process is left to use them.
  return 0;
}
