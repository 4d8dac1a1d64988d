// What the benchmarks of runs through the running service share: the service
// (the pelmar program of this build, started as a child with its own data
// folder, a free port and one project with a trivial function), the warm Node
// peer that runs the same bundle in a fresh `vm` context per run
// (vm_peer.js), one run through either, and the memory of a process and of
// its children from /proc. A program that uses it is its own engine worker
// in its "js-worker" mode, as the program is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "http/http.h"
#include "httpc/client.h"
#include "localfn/run/runtime.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace pelmar::bench::runs {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline void write(const fs::path& p, const std::string& text) {
  (void)base::MkdirAll(p.parent_path());
  if (!base::WriteFileAtomic(p, text).ok()) die("cannot write " + p.string());
}

inline int freePort() {
  // The kernel's next free port, taken and given back at once.
  auto l = http::Listen("127.0.0.1", 0);
  return l.ok() ? (*l)->Port() : 0;
}

// A field of /proc/<pid>/<file> in KiB ("VmRSS:", "Pss:"), 0 when gone.
inline long kib(int pid, const char* file, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

inline std::set<int> childrenOf(int pid) {
  std::set<int> kids;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "children");
    for (int k; in >> k;) kids.insert(k);
  }
  return kids;
}

// Resident memory of a process, and its children's count and PSS.
struct Memory {
  long service = 0;  // KiB
  int workers = 0;
  long workersPSS = 0;  // KiB
};
inline Memory memoryOf(int pid) {
  Memory m;
  m.service = kib(pid, "status", "VmRSS:");
  for (int k : childrenOf(pid)) {
    m.workers++;
    m.workersPSS += kib(k, "smaps_rollup", "Pss:");
  }
  return m;
}

// One POST to a base address with the whole answer read; its status, and the
// body in *out.
inline int post(const httpc::Client& client, const std::string& url, const std::string& body,
                std::string* out = nullptr) {
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.header.Set("X-Pelmar", "1");
  req.header.Set("Content-Type", "application/json");
  req.body = body;
  auto r = client.Do(base::Context::WithTimeout(base::Context::Background(), 300s), req);
  if (!r.ok()) return 0;
  if (out) *out = r->body;
  return r->status;
}

// A server that answers POST <url> with a run's event stream.
struct Peer {
  std::string name;
  std::string url;
  // One trivial run, its stream read to the end; its time in ms.
  double Run(const httpc::Client& client) const {
    std::string body;
    auto t = Clock::now();
    int st = post(client, url, R"({"fn":"t.f","input":{"n":1}})", &body);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    if (st != 200 || body.find(R"("type":"result","data":{"value":{"n":2})") == std::string::npos)
      die(name + " run: " + std::to_string(st) + " " + body);
    return took;
  }
};

class Service {
 public:
  // env: more of the service's environment ("NAME=value").
  explicit Service(const fs::path& dir, const std::vector<std::string>& more = {}) : dir_(dir) {
    write(dir_ / "data/config.json", R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9"})");
    write(dir_ / "data/backends/demo/.velmont/project.json",
          R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
    write(dir_ / "data/backends/demo/local/t.ts",
          "export async function f(input: { n: number }) { return { n: input.n + 1 }; }\n"
          "export async function wait(input: any, ctx: any) { ctx.log('waiting'); await ctx.sleep(120000); return 1; "
          "}\n");
    fs::create_directories(dir_ / "home");
    port_ = freePort();
    // RUNS_BENCH_PELMAR names another build's program to measure instead (to compare two builds).
    std::string bin = base::Getenv("RUNS_BENCH_PELMAR");
    platform::Command cmd(bin.empty() ? std::string(PELMAR_BIN) : bin);
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(),
                                    "PELMAR_DIR=" + (dir_ / "data").string(),
                                    "PELMAR_PORT=" + std::to_string(port_),
                                    "PELMAR_SYSTEM_LANGUAGE=en",
                                    "PELMAR_MAX_CONNECTIONS=8192",
                                    "NO_PROXY=*",
                                    "no_proxy=*",
                                    "PATH=" + base::Getenv("PATH")};
    env.insert(env.end(), more.begin(), more.end());
    cmd.env = env;
    cmd.out = platform::Stdio::kNull;
    cmd.err = platform::Stdio::kNull;
    auto p = platform::RealLauncher().Start(cmd);
    if (!p.ok()) die("start pelmar: " + p.error().Message());
    proc_ = std::move(*p);
    auto deadline = Clock::now() + 30s;
    httpc::Request req;
    req.url = api("status");
    req.header.Set("X-Pelmar", "1");
    for (;;) {
      auto r = client_.Do(base::Context::WithTimeout(base::Context::Background(), 2s), req);
      if (r.ok() && r->status == 200) break;
      if (Clock::now() > deadline) die("the service did not answer");
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Service() { Stop(); }
  // Ends the service (and with it every run); the data folder goes with the bench's folder.
  void Stop() {
    if (proc_) (void)proc_->KillTree(2s);  // ended either way
    proc_.reset();
  }
  std::string api(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/_velmont/api/" + path;
  }
  int Pid() const { return proc_->Pid(); }
  int Port() const { return port_; }
  fs::path Project() const { return dir_ / "data/backends/demo"; }

 private:
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<platform::Process> proc_;
  httpc::Client client_ = httpc::NewClient(30s);
};

class NodePeer {
 public:
  // Runs the service's trivial function, bundled as the service bundles it.
  NodePeer(const fs::path& dir, const Service& svc) {
    localfn::run::Options o;
    o.engine.program = *platform::ExecutablePath();
    o.engine.args = {"js-worker"};  // (no run starts one)
    auto bundle = localfn::run::NewRuntime(o)->Bundle(svc.Project().string(), "t.f");
    if (!bundle.ok()) die("bundle: " + bundle.error().Message());
    write(dir / "bundle.js", *bundle);
    fs::path portFile = dir / "node-port";
    platform::Command cmd("node", {VM_PEER, (dir / "bundle.js").string(), portFile.string()});
    cmd.err = platform::Stdio::kInherit;
    auto p = platform::RealLauncher().Start(cmd);
    if (!p.ok()) die("start node: " + p.error().Message());
    proc_ = std::move(*p);
    auto deadline = Clock::now() + 20s;
    while (!fs::exists(portFile) || fs::file_size(portFile) == 0) {
      if (Clock::now() > deadline) die("the node peer did not start");
      std::this_thread::sleep_for(20ms);
    }
    auto text = base::ReadFile(portFile);
    url_ = "http://127.0.0.1:" + (text.ok() ? *text : std::string("0")) + "/run";
  }
  ~NodePeer() { (void)proc_->KillTree(2s); }
  const std::string& URL() const { return url_; }
  int Pid() const { return proc_->Pid(); }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::string url_;
};

}  // namespace pelmar::bench::runs
