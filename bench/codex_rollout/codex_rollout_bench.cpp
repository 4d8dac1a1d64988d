// The Codex adapter's rollout follower under a busy turn: a rollout file that
// grows by a steady stream of mixed lines (default 2,000 a second for 60 s)
// while the session's poller and a stream of notifications read it.
//
//   codex_rollout_bench [seconds] [lines-per-second] [notifications-per-second]
//
// Reports the CPU the reading side used (the process minus the writer
// thread), the bytes each poll read next to what was appended since the poll
// before, and the latency from a cell's line reaching the file to its card
// reaching the client.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/codex/internal.h"
#include "hoxel/codex/rollout.h"
#include "hoxel/jsonrpc/stream.h"

namespace codex = hoxel::codex;
namespace acp = hoxel::acp;
namespace bj = boost::json;
namespace bjson = pelmar::base::json;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Records when each cell's card arrived, against the time written into its code.
struct Sink : acp::Client {
  std::mutex m;
  std::vector<double> latencyMs;
  size_t updates = 0;
  void SessionUpdate(const acp::SessionNotification& n) override {
    int64_t at = nowNs();
    const bj::object& u = n.update.Raw();
    std::lock_guard l(m);
    updates++;
    const bj::value* kind = u.if_contains("sessionUpdate");
    if (!kind || *kind != "tool_call") return;
    std::string title(u.at("title").as_string());
    size_t p = title.find("t=");
    if (p != std::string::npos) latencyMs.push_back((at - std::stoll(title.substr(p + 2))) / 1e6);
  }
  pelmar::base::Result<acp::RequestPermissionResponse> RequestPermission(
      const pelmar::base::Context&, const acp::RequestPermissionRequest&) override {
    return acp::RequestPermissionResponse::Cancelled();
  }
};

std::string noise(size_t n) { return std::string(n, 'x'); }

// One line of the mix: 1 in 20 a cell call, 1 in 20 its output, the rest
// lines the follower skips (token counts, reasoning, shell calls and outputs).
std::string mixLine(uint64_t i, std::vector<std::string>& openCells) {
  bj::object payload;
  std::string type = "response_item";
  switch (i % 20) {
    case 0: {
      std::string id = "cell-" + std::to_string(i);
      openCells.push_back(id);
      payload = {{"type", "custom_tool_call"},
                 {"name", "exec"},
                 {"call_id", id},
                 {"input", "// t=" + std::to_string(nowNs()) + "\nconst r = await tools.exec_command({cmd: 'ls'});\n" +
                               noise(200)}};
      break;
    }
    case 10:
      if (!openCells.empty()) {
        payload = {{"type", "custom_tool_call_output"},
                   {"call_id", openCells.front()},
                   {"output", "Script completed\nWall time 0.1s\nOutput:\n\n" + noise(400)}};
        openCells.erase(openCells.begin());
        break;
      }
      [[fallthrough]];
    case 3:
    case 13:
      payload = {{"type", "function_call"},
                 {"name", "shell"},
                 {"call_id", "sh-" + std::to_string(i)},
                 {"arguments", "{\"command\":[\"ls\"]}"}};
      break;
    case 4:
    case 14:
      payload = {{"type", "function_call_output"}, {"call_id", "sh-" + std::to_string(i - 1)}, {"output", noise(800)}};
      break;
    default:
      type = "event_msg";
      payload = {{"type", i % 2 ? "token_count" : "agent_reasoning"}, {"text", noise(150 + i % 300)}};
  }
  return bjson::Write(bj::object{{"timestamp", "2025-01-02T03:04:05.123Z"}, {"type", type}, {"payload", payload}}) +
         "\n";
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  int rate = argc > 2 ? std::atoi(argv[2]) : 2000;
  int notes = argc > 3 ? std::atoi(argv[3]) : 20;
  std::string home = std::filesystem::temp_directory_path() / ("codex-rollout-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home + "/sessions/2025/01/02");
  const std::string path = home + "/sessions/2025/01/02/rollout-2025-01-02T03-04-05-T.jsonl";
  std::ofstream(path).close();
  pelmar::base::SetEnv("CODEX_HOME", home);

  codex::Agent agent(codex::Options{});
  Sink sink;
  auto [a, b] = hoxel::jsonrpc::PipePair();
  acp::AgentSideConnection agentConn(&agent, std::move(a));
  acp::ClientSideConnection clientConn(&sink, std::move(b));
  auto s = std::make_shared<codex::Session>();
  s->id = "T";
  s->roll = std::make_shared<codex::RollTail>("T", false);
  agent.AddSession("T", s);

  // A second follower of the same file, read the same way every 400 ms, to
  // count bytes per poll against what was appended meanwhile.
  codex::RollTail counter("T", false);
  std::vector<std::pair<size_t, int64_t>> perPoll;  // (bytes read, bytes appended since the last poll)

  std::atomic<bool> done{false};
  std::atomic<uint64_t> written{0};
  double writerCpu = 0;
  std::thread writer([&] {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    std::vector<std::string> open;
    auto start = Clock::now();
    uint64_t i = 0;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
      // Each line in one write, at its time.
      auto due = start + std::chrono::microseconds(static_cast<int64_t>(1e6 * i / rate));
      if (Clock::now() < due) {
        std::this_thread::sleep_until(due);
        continue;
      }
      std::string line = mixLine(i++, open);
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
      out.flush();
      written += line.size();
    }
    writerCpu = cpuSeconds(RUSAGE_THREAD);
  });

  double cpu0 = cpuSeconds(RUSAGE_SELF);
  auto t0 = Clock::now();
  agent.rollStartTurn(s);
  std::thread notifier([&] {
    // The notification task polls at every notification that is not a delta.
    if (notes <= 0) return;
    auto period = std::chrono::microseconds(1000000 / notes);
    while (!done) {
      std::this_thread::sleep_for(period);
      agent.HandleNotification("item/started",
                               bj::object{{"threadId", "T"}, {"item", {{"type", "reasoning"}, {"id", "r"}}}});
    }
  });
  int64_t lastSize = 0;
  double counterSecs = 0;
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
    auto c0 = cpuSeconds(RUSAGE_THREAD);
    std::lock_guard l(counter.mu);
    codex::PollRead r = codex::rollRead(counter, Clock::now(), std::chrono::milliseconds(1000), [&] { return path; });
    counterSecs += cpuSeconds(RUSAGE_THREAD) - c0;
    perPoll.emplace_back(r.bytes, size - lastSize);
    lastSize = size;
    if (Clock::now() - t0 > std::chrono::seconds(seconds)) done = true;
  }
  writer.join();
  notifier.join();
  agent.rollEndTurn(pelmar::base::Context::Background(), *s);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds(RUSAGE_SELF) - cpu0 - writerCpu - counterSecs;

  std::vector<double> lat;
  size_t updates;
  {
    std::lock_guard l(sink.m);
    lat = sink.latencyMs;
    updates = sink.updates;
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))];
  };
  size_t maxRead = 0;
  double sumRead = 0, sumAppended = 0;
  for (auto& [r, app] : perPoll) {
    maxRead = std::max(maxRead, r);
    sumRead += static_cast<double>(r);
    sumAppended += static_cast<double>(app);
  }
  std::printf("rollout grew %.1f MB in %d s (%d lines/s, %.0f KB/s); %d notifications/s polled too\n", written / 1e6,
              seconds, rate, written / 1e3 / seconds, notes);
  std::printf(
      "reading side CPU: %.2f s in %.1f s wall = %.1f %% of one core (poller, notification polls, sends, client)\n",
      cpu, wall, 100 * cpu / wall);
  std::printf("bytes per 400 ms poll: mean %.0f read vs %.0f appended, max %zu read; total read %.1f MB of %.1f MB\n",
              sumRead / static_cast<double>(perPoll.size()), sumAppended / static_cast<double>(perPoll.size()), maxRead,
              sumRead / 1e6, written / 1e6);
  std::printf("cards: %zu cells, %zu updates; latency line→card ms: p50 %.1f p90 %.1f p99 %.1f max %.1f\n", lat.size(),
              updates, pct(0.5), pct(0.9), pct(0.99), lat.empty() ? 0.0 : lat.back());
  std::filesystem::remove_all(home);
  return 0;
}
