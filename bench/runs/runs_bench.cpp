// Runs through the running service, run by hand:
//   build/bench/runs/runs_bench [runs [live]]   (default 200 runs, 16 live)
//
// The service is started in this process as the program starts it (a data
// folder, a free port, one project with a trivial function).
// - POST local/run of the trivial function, the whole event stream read:
//    p50/p95 from one client and with 32 clients at once, against node
//    running the same bundle as a fresh process. Goal: p50 at most 0.5x
//    node's.
// - Memory per live run: [live] runs that wait in ctx.sleep, the service's
//    own resident memory and that of its engine workers, per run.
// This binary is also its own engine worker (js-worker, as the program is).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/file.h"
#include "http/http.h"
#include "httpc/client.h"
#include "localfn/js/engine.h"
#include "localfn/run/runtime.h"
#include "memory.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
namespace base = pelmar::base;
namespace localfn = pelmar::localfn;
namespace platform = pelmar::platform;
namespace httpc = pelmar::httpc;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double p50 = 0, p95 = 0;
};
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

void write(const fs::path& p, const std::string& text) {
  (void)base::MkdirAll(p.parent_path());
  if (!base::WriteFileAtomic(p, text).ok()) {
    std::fprintf(stderr, "cannot write %s\n", p.c_str());
    std::exit(1);
  }
}

int freePort() {
  // The kernel's next free port, taken and given back at once.
  auto l = pelmar::http::Listen("127.0.0.1", 0);
  return l.ok() ? (*l)->Port() : 0;
}

// Resident KiB of a process (VmRSS), 0 when gone.
long rssOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Resident KiB of every child of this process (the engine workers).
std::pair<int, long> childrenRSS() {
  std::set<int> kids;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "children");
    int pid;
    while (in >> pid) kids.insert(pid);
  }
  long sum = 0;
  for (int pid : kids) sum += rssOf(pid);
  return {static_cast<int>(kids.size()), sum};
}

class Service {
 public:
  Service() {
    dir_ = fs::temp_directory_path() / ("pelmar-runs-bench-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    write(dir_ / "config.json", R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9"})");
    write(dir_ / "backends/demo/.velmont/project.json",
          R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
    write(dir_ / "backends/demo/local/t.ts",
          "export async function f(input: { n: number }) { return { n: input.n + 1 }; }\n"
          "export async function wait(input: any, ctx: any) { await ctx.sleep(60000); return 1; }\n");
    fs::create_directories(dir_ / "home");
    port_ = freePort();
    setenv("PELMAR_DIR", dir_.c_str(), 1);
    setenv("PELMAR_PORT", std::to_string(port_).c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    auto inst = pelmar::app::Start("");
    if (!inst.ok()) {
      std::fprintf(stderr, "start: %s\n", inst.error().Message().c_str());
      std::exit(1);
    }
    inst_ = std::move(*inst);
    serving_ = std::thread([this] { (void)inst_->Serve(); });
    auto deadline = Clock::now() + 20s;
    while (post("GET", "status", "") != 200 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  }
  ~Service() {
    Shutdown();
    fs::remove_all(dir_);
  }
  void Shutdown() {
    if (!inst_) return;
    inst_->Shutdown();
    serving_.join();
    inst_.reset();
  }
  // One API call; answers its status, and its body in *out.
  int post(const std::string& method, const std::string& path, const std::string& body, std::string* out = nullptr) {
    return postWith(client_, method, path, body, out);
  }
  int postWith(const httpc::Client& client, const std::string& method, const std::string& path,
               const std::string& body, std::string* out = nullptr) {
    httpc::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/_velmont/api/" + path;
    req.header.Set("X-Pelmar", "1");
    req.body = body;
    auto r = client.Do(base::Context::WithTimeout(base::Context::Background(), 120s), req);
    if (!r.ok()) return 0;
    if (out) *out = r->body;
    return r->status;
  }
  // One trivial run, its stream read to the end; its time.
  double run() {
    std::string body;
    auto t = Clock::now();
    int st = post("POST", "local/run", R"({"fn":"t.f","input":{"n":1}})", &body);
    double took = ms(Clock::now() - t);
    if (st != 200 || body.find(R"("type":"result","data":{"value":{"n":2})") == std::string::npos) {
      std::fprintf(stderr, "run: %d %s\n", st, body.c_str());
      std::exit(1);
    }
    return took;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<pelmar::app::Instance> inst_;
  std::thread serving_;
  httpc::Client client_ = httpc::NewClient(120s);
};

std::vector<double> nodeRuns(const fs::path& dir, int n) {
  localfn::run::Options o;
  o.engine.program = *platform::ExecutablePath();
  o.engine.args = {"js-worker"};
  auto rt = localfn::run::NewRuntime(o);
  auto script = rt->Bundle((dir / "backends/demo").string(), "t.f");
  if (!script.ok()) {
    std::fprintf(stderr, "bundle: %s\n", script.error().Message().c_str());
    std::exit(1);
  }
  write(dir / "node-run.js", "const module = { exports: {} }; const exports = module.exports;\n"
                             "const require = (n) => { throw new TypeError('no require: ' + n); };\n" +
                                 *script +
                                 "\nPromise.resolve(module.exports.f({ n: 1 }, {})).then((v) => "
                                 "process.stdout.write(JSON.stringify(v)));\n");
  std::vector<double> out;
  auto ctx = base::Context::Background();
  for (int i = 0; i < n; i++) {
    auto t = Clock::now();
    auto r = platform::Run(ctx, platform::RealLauncher(), platform::Command("node", {(dir / "node-run.js").string()}));
    out.push_back(ms(Clock::now() - t));
    if (!r.ok() || r->out != "{\"n\":2}") {
      std::fprintf(stderr, "node: %s\n", r.ok() ? r->out.c_str() : r.error().Message().c_str());
      std::exit(1);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "js-worker")
    return localfn::js::WorkerMain(std::vector<std::string>(argv + 2, argv + argc));
  const int runs = argc > 1 ? std::max(32, std::atoi(argv[1])) : 200;
  const int live = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;

  Service svc;
  for (int i = 0; i < 3; i++) svc.run();  // warm: the bundle is made, a worker is warm

  std::vector<double> one;
  for (int i = 0; i < runs; i++) one.push_back(svc.run());

  std::vector<double> many;
  std::mutex mu;
  std::vector<std::thread> clients;
  auto t32 = Clock::now();
  for (int c = 0; c < 32; c++)
    clients.emplace_back([&] {
      std::vector<double> mine;
      for (int i = 0; i < runs / 8; i++) mine.push_back(svc.run());
      std::lock_guard<std::mutex> lock(mu);
      many.insert(many.end(), mine.begin(), mine.end());
    });
  for (auto& t : clients) t.join();
  double wall32 = ms(Clock::now() - t32);

  std::vector<double> node = nodeRuns(svc.dir(), std::max(10, runs / 4));
  Figures f1 = figures(one), f32 = figures(many), fn = figures(node);
  std::printf("1. POST local/run, trivial function, whole stream read\n");
  std::printf("   1 client    %4d runs  p50 %7.2f ms  p95 %7.2f ms\n", runs, f1.p50, f1.p95);
  std::printf("   32 clients  %4zu runs  p50 %7.2f ms  p95 %7.2f ms  (%.0f runs/s)\n", many.size(), f32.p50, f32.p95,
              1000.0 * static_cast<double>(many.size()) / wall32);
  std::printf("   node fresh  %4zu runs  p50 %7.2f ms  p95 %7.2f ms\n", node.size(), fn.p50, fn.p95);
  std::printf("   p50 1 client / node = %.3fx (goal: at most 0.5x)\n", f1.p50 / fn.p50);

  // Live runs waiting in ctx.sleep.
  std::this_thread::sleep_for(500ms);  // idle workers settle before the baseline
  long before = pelmar::bench::statusKiB("VmRSS:");
  auto [kidsBefore, kidsRSSBefore] = childrenRSS();
  std::vector<std::thread> waiting;
  std::atomic<int> started{0};
  for (int i = 0; i < live; i++)
    waiting.emplace_back([&] {
      started++;
      svc.postWith(httpc::NewClient(120s), "POST", "local/run", R"({"fn":"t.wait","input":{}})");
    });
  // Each run is registered as soon as its request arrives; its worker takes
  // a moment more to be in the sleep.
  auto deadline = Clock::now() + 30s;
  while (childrenRSS().first < kidsBefore + live && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  long after = pelmar::bench::statusKiB("VmRSS:");
  auto [kidsAfter, kidsRSSAfter] = childrenRSS();
  std::printf("2. %d live runs (waiting in ctx.sleep)\n", live);
  std::printf("   service  %+8ld KiB  (%.1f KiB per run)\n", after - before,
              static_cast<double>(after - before) / live);
  std::printf("   workers  %d -> %d processes, %+ld KiB  (%.1f KiB per run)\n", kidsBefore, kidsAfter,
              kidsRSSAfter - kidsRSSBefore, static_cast<double>(kidsRSSAfter - kidsRSSBefore) / live);
  // The service's shutdown ends the waiting runs and their streams.
  svc.Shutdown();
  for (auto& t : waiting) t.join();
  return 0;
}
