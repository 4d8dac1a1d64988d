// Webhook handlers after a burst, the service beside a Node peer that
// verifies, stores and runs (bench/inbox/handlers_peer.mjs): 50 senders post
// --events signed bodies of 1 KiB (15,000 unless given) as fast as they can,
// each on a connection of its own, to an inbox whose handler is a local
// function; then the backlog is watched until every event was handled. Each
// side gets --rounds bursts (3 unless given), alternating, over the same
// inbox, so that it grows by a burst each round. Printed per round and side:
// the seconds the burst took to be accepted, the seconds until the backlog
// was empty, the handlers run per second from the burst's start, and the CPU
// time per event of the whole process tree; then the medians and the ratios.
// Everything listens on 127.0.0.1 and lives in a temporary folder removed at
// the end. Run by hand from a Release build:
//   bench_inbox_handlers <pelmar program> [--events N] [--rounds N]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/context.h"
#include "base/json.h"
#include "bench/loopback.h"
#include "bench/timing.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace pelmar;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSenders = 50;
const std::string kSecret = "bench-secret";

// The handler, for the service (local/leads.ts) and for the peer (CommonJS).
const char kHandlerBody[] =
    "  const body = input.payload.json;\n"
    "  return { id: input.id, n: body ? body.i : null };\n";

// What a failure must end and remove: the programs started and the folder.
std::vector<platform::Process*> gStarted;
bench::ScratchFolder* gScratch = nullptr;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_inbox_handlers: %s\n", why.c_str());
  for (platform::Process* p : gStarted) {
    (void)p->KillTree();
    (void)p->Wait(base::Context::Background());
  }
  if (gScratch) gScratch->Remove();
  std::exit(1);
}

// CPU seconds (user and system) of pid and every process below it, and of
// their children already reaped.
double treeCPU(int root) {
  std::map<int, int> parent;
  std::map<int, double> cpu;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string w; rest >> w;) fields.push_back(w);
    if (fields.size() < 15) continue;
    // After the name: state, ppid, ... utime (12th), stime, cutime, cstime.
    parent[pid] = std::atoi(fields[1].c_str());
    cpu[pid] = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str()) + std::atof(fields[13].c_str()) +
                std::atof(fields[14].c_str())) /
               tick;
  }
  ::closedir(d);
  double sum = 0;
  for (const auto& [pid, c] : cpu) {
    for (int p = pid; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == root) {
        sum += c;
        break;
      }
  }
  return sum;
}

struct Round {
  double accepted = 0, empty = 0, rate = 0, cpuPerEvent = 0;
  int failed = 0;
};

// One burst of n events numbered from base, then the backlog watched with
// left() (events not handled yet) until it is empty.
Round burst(int port, const std::string& path, int n, int base, int cpuRoot, const std::function<long()>& left) {
  std::vector<std::string> bodies(static_cast<size_t>(n)), sigs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string head = "{\"i\":" + std::to_string(base + i) + ",\"pad\":\"";
    bodies[static_cast<size_t>(i)] = head + std::string(1024 - head.size() - 2, 'x') + "\"}";
    sigs[static_cast<size_t>(i)] =
        "sha256=" + base::HexEncode(base::HMAC(base::Digest::kSHA256, kSecret, bodies[static_cast<size_t>(i)]));
  }
  const double cpu0 = treeCPU(cpuRoot);
  std::atomic<int> next{0}, failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&] {
      for (int i; (i = next++) < n;) {
        auto [status, text] =
            bench::request(port, "POST", path,
                           "Content-Type: application/json\r\nX-Signature: " + sigs[static_cast<size_t>(i)] + "\r\n",
                           bodies[static_cast<size_t>(i)]);
        if (status != 200) failed++;
      }
    });
  for (auto& t : senders) t.join();
  Round r;
  r.accepted = bench::ms(Clock::now() - t0) / 1e3;
  r.failed = failed.load();
  const auto until = Clock::now() + std::chrono::minutes(30);
  while (left() > 0) {
    if (Clock::now() > until) die("the backlog was not empty after 30 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.empty = bench::ms(Clock::now() - t0) / 1e3;
  r.rate = n / r.empty;
  r.cpuPerEvent = (treeCPU(cpuRoot) - cpu0) / n * 1e6;
  return r;
}

std::unique_ptr<platform::Process> start(platform::Command cmd) {
  auto child = platform::RealLauncher().Start(cmd);
  if (!child.ok()) die("start " + cmd.program + ": " + child.error().Message());
  gStarted.push_back(child->get());
  return std::move(*child);
}

void print(const char* who, int k, const Round& r) {
  std::printf(
      "  round %d %-8s accepted in %6.2f s, backlog empty after %6.2f s: %7.0f handlers/s, %7.0f us CPU/event%s\n", k,
      who, r.accepted, r.empty, r.rate, r.cpuPerEvent,
      r.failed ? (" (" + std::to_string(r.failed) + " not accepted)").c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_inbox_handlers <pelmar program> [--events N] [--rounds N]");
  const std::string program = fs::absolute(argv[1]).string();
  int events = 15000, rounds = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const int v = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--events")
      events = v;
    else if (k == "--rounds")
      rounds = v;
    else
      die("unknown option " + k);
  }
  auto node = platform::LookPath("node");
  if (!node.ok()) die("Node.js is needed for the peer");

  bench::ScratchFolder scratch("pelmar-handlers-bench");
  if (scratch.path().empty()) die("mkdtemp");
  gScratch = &scratch;
  const fs::path t = scratch.path();

  const int port = bench::freePort();
  if (port == 0) die("no free port");
  fs::create_directories(t / "edition");
  fs::create_directories(t / "home");
  std::ofstream(t / "edition/edition.json") << "{\"port\": " << port << "}\n";
  const fs::path project = t / "data/backends/p0";
  fs::create_directories(project / ".velmont");
  fs::create_directories(project / "inboxes");
  fs::create_directories(project / "local");
  std::ofstream(t / "data/config.json") << R"({"backend":"p0","language":"en","lumbra":"http://127.0.0.1:9"})"
                                        << "\n";
  std::ofstream(t / "data/secrets.json") << R"({"HOOK":")" << kSecret << "\"}\n";
  fs::permissions(t / "data/secrets.json", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(project / ".velmont/project.json")
      << R"({"project_id":"p0","name":"P","template":"","created_at":"2026-01-01T00:00:00Z"})"
      << "\n";
  std::ofstream(project / "inboxes/leads.json")
      << R"({"handler":"leads.receive","sources":[{"id":"hook","type":"webhook","auth":{"kind":"hmac",)"
         R"("header":"X-Signature","prefix":"sha256=","secret":"secret:HOOK"}}]})"
      << "\n";
  std::ofstream(project / "local/leads.ts") << "export async function receive(input: any, ctx: any) {\n"
                                            << kHandlerBody << "}\n";
  std::ofstream(t / "peer_leads.js") << "exports.receive = async function (input, ctx) {\n" << kHandlerBody << "};\n";

  // The service.
  platform::Command cmd(program, {"--no-open"});
  cmd.env = bench::serviceEnv(t);
  auto service = start(cmd);
  const std::string api = "X-Pelmar: 1\r\nX-Pelmar-Project: p0\r\n";
  if (!bench::waitAnswer(port, "/_velmont/api/status", api)) die("no answer at /_velmont/api/status within 30 s");
  auto [st, listText] = bench::request(port, "GET", "/_velmont/api/local/inboxes", api, "");
  auto list = base::json::Parse(listText);
  if (st != 200 || !list.ok()) die("GET local/inboxes answered " + std::to_string(st) + ": " + listText);
  const std::string path(list->at("list").at(0).at("sources").at(0).at("path").as_string());
  auto oursLeft = [&]() -> long {
    auto [status, text] = bench::request(port, "GET", "/_velmont/api/local/inboxes", api, "");
    auto v = base::json::Parse(text);
    if (status != 200 || !v.ok()) die("GET local/inboxes answered " + std::to_string(status) + ": " + text);
    return static_cast<long>(v->at("list").at(0).at("pending").as_int64());
  };

  // The peer.
  platform::Command peerCmd(*node, {HANDLERS_PEER, (t / "peer_leads.js").string(), (t / "peer-events").string(),
                                    kSecret, (t / "peer-port").string()});
  peerCmd.env = bench::serviceEnv(t);
  auto peer = start(peerCmd);
  int peerPort = 0;
  for (auto until = Clock::now() + std::chrono::seconds(30); peerPort == 0;) {
    if (Clock::now() > until) die("the peer did not start");
    std::ifstream f(t / "peer-port");
    f >> peerPort;
    if (peerPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  long peerStored = 0;
  auto peerLeft = [&]() -> long {
    auto [status, text] = bench::request(peerPort, "GET", "/stats", "", "");
    auto v = base::json::Parse(text);
    if (status != 200 || !v.ok()) die("the peer's /stats answered " + std::to_string(status) + ": " + text);
    peerStored = static_cast<long>(v->at("stored").as_int64());
    return peerStored - static_cast<long>(v->at("handled").as_int64());
  };

  // A first event each, so that neither side's first run (bundling, a
  // worker's start) is in the figures.
  burst(port, path, 1, -1, service->Pid(), oursLeft);
  burst(peerPort, "/hook", 1, -1, peer->Pid(), peerLeft);

  std::printf("%d events a burst, %d senders, %d rounds; load before: %s\n", events, kSenders, rounds,
              bench::loadAverage().c_str());
  std::vector<double> ourRate, peerRate, ourCPU, peerCPU;
  int base = 0;
  for (int k = 1; k <= rounds; ++k) {
    const Round ours = burst(port, path, events, base, service->Pid(), oursLeft);
    base += events;
    const Round theirs = burst(peerPort, "/hook", events, base, peer->Pid(), peerLeft);
    base += events;
    print("service", k, ours);
    print("peer", k, theirs);
    ourRate.push_back(ours.rate);
    peerRate.push_back(theirs.rate);
    ourCPU.push_back(ours.cpuPerEvent);
    peerCPU.push_back(theirs.cpuPerEvent);
  }
  const double r = bench::median(ourRate) / bench::median(peerRate);
  std::printf("handlers/s median: service %.0f, peer %.0f: %.2fx the peer's rate (goal >= 0.5x)\n",
              bench::median(ourRate), bench::median(peerRate), r);
  std::printf("CPU/event median: service %.0f us, peer %.0f us: %.2fx; the service's by round (inbox growing):",
              bench::median(ourCPU), bench::median(peerCPU), bench::median(ourCPU) / bench::median(peerCPU));
  for (double c : ourCPU) std::printf(" %.0f", c);
  std::printf(" us\nload after: %s\n", bench::loadAverage().c_str());
  (void)peer->KillTree();
  (void)service->KillTree();
  (void)peer->Wait(base::Context::Background());
  (void)service->Wait(base::Context::Background());
  return 0;
}
