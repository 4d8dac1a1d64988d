// The Codex adapter's translation under load:
//   1. command output: N outputDelta notifications (10,000 by default) of one
//      command spread over 3 s, fed straight to the notification handler:
//      pushes to the client against the 300 ms throttle (at most
//      1 + 3 s / 300 ms = 11), the largest pushed text against 16 KiB + "…",
//      and how long the notification task spends per delta;
//   2. through acp-stdio with fake_child as the codex program: one turn of M
//      agent-message deltas (200,000 by default) as fast as the fake writes
//      them: lines/s, updates/s, CPU per line, the adapter's resident memory
//      over the turn, and the output-token progress updates against the
//      400 ms throttle.
// Usage: codex_bench [outputDeltas] [messageDeltas]. Loopback and local files only.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "acp_child.h"
#include "base/env.h"
#include "base/json_write.h"
#include "hoxel/acp/conn.h"
#include "hoxel/codex/internal.h"
#include "hoxel/jsonrpc/stream.h"
#include "platform/process.h"
#include "testkit/temp_dir.h"

namespace acp = hoxel::acp;
namespace codex = hoxel::codex;
namespace bj = boost::json;
namespace base = pelmar::base;
namespace platform = pelmar::platform;
using namespace std::chrono_literals;

using pelmar::bench::statusKiB;

namespace {

// Also the command-output pushes: how many, the longest text, whether one was cut.
struct Counts : pelmar::bench::UpdateCounts {
  std::atomic<long> pushes{0};
  std::atomic<size_t> maxPush{0};
  std::atomic<bool> ellipsis{false};
  void Counted(const acp::SessionNotification& n) override {
    if (n.update.Kind() != "tool_call_update") return;
    ++pushes;
    const bj::object& raw = n.update.Raw();
    if (const bj::value* c = raw.if_contains("content"); c && c->is_array() && !c->get_array().empty()) {
      std::string_view text = c->get_array()[0].at("content").at("text").as_string();
      if (text.size() > maxPush) maxPush = text.size();
      if (text.rfind("…", 0) == 0) ellipsis = true;
    }
  }
};

// Waits until pred holds, at most 60 s.
template <typename F>
bool until(F pred) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

int commandOutput(long n) {
  codex::Agent agent(codex::Options{});
  Counts counts;
  auto [a, b] = hoxel::jsonrpc::PipePair();
  acp::AgentSideConnection agentConn(&agent, std::move(a));
  acp::ClientSideConnection clientConn(&counts, std::move(b));
  auto s = std::make_shared<codex::Session>();
  s->id = "t1";
  agent.AddSession("t1", s);
  agent.HandleNotification(
      "item/started",
      bj::object{{"threadId", "t1"},
                 {"item", {{"type", "commandExecution"}, {"id", "c1"}, {"command", "make"}, {"cwd", "/w"}}}});
  if (!until([&] { return counts.updates == 1; })) return 1;
  const std::string delta(2048, 'x');
  bj::value params{{"threadId", "t1"}, {"itemId", "c1"}, {"delta", delta}};
  std::vector<double> took;
  took.reserve(n);
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; i++) {
    // Spread evenly over 3 s.
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(3000000 * i / n));
    auto a0 = std::chrono::steady_clock::now();
    agent.HandleNotification("item/commandExecution/outputDelta", params);
    took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a0).count());
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The marker goes out after every push, so all pushes have arrived with it.
  agent.send("end", {{"sessionUpdate", "session_info_update"}});
  long want = counts.pushes;
  (void)until([&] { return counts.updates >= want + 2; });
  std::sort(took.begin(), took.end());
  double mean = 0;
  for (double t : took) mean += t;
  mean /= static_cast<double>(took.size());
  std::printf(
      "command output: %ld outputDelta notifications of %zu bytes in %.2f s: %ld pushes (at most 1 + elapsed/300 ms = "
      "%.0f; 11 for 3 s), "
      "largest pushed text %zu bytes (16384 + \"…\" = %zu)%s\n",
      n, delta.size(), secs, counts.pushes.load(), 1 + std::floor(secs / 0.3 + 1e-6), counts.maxPush.load(),
      16384 + std::string("…").size(), counts.ellipsis ? ", cut with \"…\"" : "");
  std::printf("  notification task per delta: mean %.1f us, p99 %.1f us, max %.1f us\n", mean,
              took[took.size() * 99 / 100], took.back());
  return 0;
}

bj::object note(const char* method, bj::object params) {
  params["threadId"] = "$threadId";
  return bj::object{{"method", method}, {"params", std::move(params)}};
}

int messageDeltas(long deltas) {
  pelmar::testkit::TempDir dir("codex-bench");
  bj::array then{
      bj::object{{"emit", note("turn/started", {{"turn", {{"id", "turn-1"}}}})}},
      bj::object{
          {"emit", note("item/agentMessage/delta", {{"turnId", "turn-1"}, {"itemId", "m1"}, {"delta", "word "}})},
          {"repeat", deltas}},
      bj::object{
          {"emit", note("thread/tokenUsage/updated", {{"tokenUsage",
                                                       {{"last", {{"outputTokens", deltas}, {"inputTokens", 100}}},
                                                        {"modelContextWindow", 200000}}}})}},
      bj::object{{"emit", note("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "…"}}}})}},
      bj::object{{"emit", note("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}})}},
  };
  bj::object scenario{{"methods", {{"turn/start", {{"result", {{"turn", {{"id", "turn-1"}}}}}, {"then", then}}}}}};
  dir.Write("scenario.json", base::json::Write(scenario));

  Counts counts;
  auto child =
      pelmar::bench::AcpChild::Start("codex",
                                     {std::string("HOXEL_CODEX_BIN=") + FAKE_CHILD,
                                      "FAKE_SCENARIO=" + dir.str("scenario.json"), "CODEX_HOME=" + dir.str("home")},
                                     &counts, dir.str());
  if (!child.ok()) {
    std::fprintf(stderr, "%s\n", child.error().Message().c_str());
    return 1;
  }
  int pid = child->pid;
  std::this_thread::sleep_for(300ms);
  long rssBefore = statusKiB(pid, "VmRSS:");
  if (!pelmar::bench::streamedTurn("message deltas through acp-stdio", *child, counts, "stream", deltas, deltas + 5,
                                   rssBefore))
    return 1;
  child->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long outputs = argc > 1 ? std::stol(argv[1]) : 10000;
  long deltas = argc > 2 ? std::stol(argv[2]) : 200000;
  if (int rc = commandOutput(outputs)) return rc;
  return messageDeltas(deltas);
}
