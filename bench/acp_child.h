// For the benchmarks that drive an engine adapter through acp-stdio: the
// child started and connected as a client with one session, a client that
// counts the updates, and the child's figures (resident size and CPU time
// from /proc, a sampler of its resident size while it runs), and the figures
// of one streamed turn.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "hoxel/acp/conn.h"
#include "hoxel/jsonrpc/stream.h"
#include "platform/process.h"

namespace pelmar::bench {

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"), -1 when absent.
inline long statusKiB(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// User plus system CPU time of a process, in seconds.
inline double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Samples a process's resident size while it runs.
struct Sampler {
  int pid;
  std::atomic<bool> stop{false};
  std::atomic<long> maxKiB{0}, minKiB{1L << 40};
  std::thread t;
  explicit Sampler(int p)
      : pid(p), t([this] {
          while (!stop) {
            long v = statusKiB(pid, "VmRSS:");
            if (v > maxKiB) maxKiB = v;
            if (v > 0 && v < minKiB) minKiB = v;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~Sampler() {
    stop = true;
    t.join();
  }
};

// A client that counts a turn's updates: all of them, the text chunks and the
// output-token progress reports, then hands each to Counted; it cancels every
// permission request.
struct UpdateCounts : hoxel::acp::Client {
  std::atomic<long> updates{0}, chunks{0}, progress{0};
  void SessionUpdate(const hoxel::acp::SessionNotification& n) override {
    ++updates;
    if (n.update.Kind() == "agent_message_chunk") ++chunks;
    if (auto* h = n.update.HoxelMeta();
        h && h->contains("progress") && h->at("progress").as_object().contains("outputTokens"))
      ++progress;
    Counted(n);
  }
  virtual void Counted(const hoxel::acp::SessionNotification&) {}
  base::Result<hoxel::acp::RequestPermissionResponse> RequestPermission(
      const base::Context&, const hoxel::acp::RequestPermissionRequest&) override {
    return hoxel::acp::RequestPermissionResponse::Cancelled();
  }
};

// acp-stdio <engine> as a child, its environment this program's plus env,
// connected with client, initialised, with one new session in cwd.
struct AcpChild {
  std::unique_ptr<platform::Process> proc;
  std::unique_ptr<hoxel::acp::ClientSideConnection> conn;
  std::string sessionId;
  int pid = 0;

  static base::Result<AcpChild> Start(const std::string& engine, const std::vector<std::string>& env,
                                      hoxel::acp::Client* client, const std::string& cwd,
                                      hoxel::acp::ConnOptions options = {}) {
    platform::Command cmd(ACP_STDIO, {engine});
    auto all = base::Environ();
    all.insert(all.end(), env.begin(), env.end());
    cmd.env = all;
    cmd.in = cmd.out = platform::Stdio::kPipe;
    cmd.err = platform::Stdio::kInherit;
    AcpChild c;
    auto proc = platform::RealLauncher().Start(cmd);
    if (!proc.ok()) return base::Error::Wrap("start acp-stdio: ", proc.error());
    c.proc = std::move(*proc);
    c.pid = c.proc->Pid();
    hoxel::jsonrpc::Stream stream{hoxel::jsonrpc::FdInput(std::move(c.proc->Stdout())),
                                  hoxel::jsonrpc::FdOutput(std::move(c.proc->Stdin()))};
    c.conn = std::make_unique<hoxel::acp::ClientSideConnection>(client, stream, options);
    if (auto r = c.conn->Initialize(Ctx(), hoxel::acp::InitializeRequest{}); !r.ok())
      return base::Error::Wrap("initialize: ", r.error());
    hoxel::acp::NewSessionRequest ns;
    ns.cwd = cwd;
    auto sess = c.conn->NewSession(Ctx(), ns);
    if (!sess.ok()) return base::Error::Wrap("session/new: ", sess.error());
    c.sessionId = sess->sessionId;
    return c;
  }
  // A context for one call: ten minutes.
  static base::Context Ctx() {
    return base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(10));
  }
  base::Result<hoxel::acp::PromptResponse> Prompt(const char* text) {
    hoxel::acp::PromptRequest req;
    req.sessionId = sessionId;
    req.prompt = {hoxel::acp::ContentBlock::Text(text)};
    return conn->Prompt(Ctx(), req);
  }
  // Closes the connection and waits for the child to end.
  void Stop() {
    conn.reset();
    (void)proc->Wait(Ctx());
  }
};

// One streamed turn of `deltas` text deltas in `lines` protocol lines: runs
// the prompt text while sampling the child, then prints lines/s, updates/s,
// the CPU per line, the child's resident size before and during the turn and
// the output-token progress updates against the 400 ms throttle (one at the
// start, one per 400 ms, and the exact one). False when the prompt failed.
inline bool streamedTurn(const char* label, AcpChild& child, const UpdateCounts& counts, const char* text, long deltas,
                         long lines, long rssBefore) {
  const double cpu0 = cpuSeconds(child.pid);
  const long u0 = counts.updates, c0 = counts.chunks, p0 = counts.progress;
  const auto t0 = std::chrono::steady_clock::now();
  long maxRss, minRss;
  {
    Sampler sample(child.pid);
    auto r = child.Prompt(text);
    if (!r.ok()) {
      std::fprintf(stderr, "prompt %s: %s\n", text, r.error().Message().c_str());
      return false;
    }
    maxRss = sample.maxKiB;
    minRss = sample.minKiB;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds(child.pid) - cpu0;
  const long updates = counts.updates - u0;
  std::printf("%s: %ld deltas, %ld lines in %.2f s: %.0f lines/s, %.0f updates/s (%ld updates, %ld text chunks)\n",
              label, deltas, lines, secs, lines / secs, updates / secs, updates, counts.chunks - c0);
  std::printf("  adapter CPU %.2f s: %.2f us per line\n", cpu, cpu * 1e6 / lines);
  std::printf("  adapter RSS: %ld KiB before, %ld..%ld KiB during the turn\n", rssBefore, minRss, maxRss);
  std::printf("  output-token progress updates: %ld (at most 1 + elapsed/0.4 s + 1 exact = %.0f)\n",
              counts.progress - p0, 1 + std::floor(secs / 0.4) + 1);
  return true;
}

}  // namespace pelmar::bench
