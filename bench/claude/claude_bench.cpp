// The Claude Code adapter's translation under load, measured through
// acp-stdio with fake_child as the claude program:
//   1. one turn of N streamed text deltas (200,000 by default) as fast as the
//      fake writes them: lines/s, updates/s, CPU per line, the adapter's
//      resident memory over the turn, and the output-token progress updates
//      against the 400 ms throttle;
//   2. one tool result line of M MiB (64 by default): the adapter's peak
//      resident memory against the line's size.
// Usage: claude_bench [deltas] [MiB]. Loopback and local files only.
#include <unistd.h>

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
#include "platform/process.h"
#include "testkit/temp_dir.h"

namespace acp = hoxel::acp;
namespace bj = boost::json;
namespace base = pelmar::base;
namespace platform = pelmar::platform;
using namespace std::chrono_literals;

using pelmar::bench::Sampler;
using pelmar::bench::statusKiB;

namespace {

bj::object streamEvent(bj::object event) {
  return bj::object{{"type", "stream_event"}, {"api_message_id", "m1"}, {"event", std::move(event)}};
}

}  // namespace

int main(int argc, char** argv) {
  long deltas = argc > 1 ? std::stol(argv[1]) : 200000;
  long mib = argc > 2 ? std::stol(argv[2]) : 64;
  pelmar::testkit::TempDir dir("claude-bench");
  const std::string text = "word ";

  bj::array turn1{
      bj::object{
          {"emit", streamEvent(bj::object{{"type", "message_start"},
                                          {"message", bj::object{{"usage", bj::object{{"input_tokens", 100}}}}}})}},
      bj::object{{"emit", streamEvent(bj::object{{"type", "content_block_delta"},
                                                 {"delta", bj::object{{"type", "text_delta"}, {"text", text}}}})},
                 {"repeat", deltas}},
      bj::object{{"emit", streamEvent(bj::object{{"type", "message_delta"},
                                                 {"usage", bj::object{{"output_tokens", deltas}}}})}},
      bj::object{
          {"emit",
           bj::object{{"type", "assistant"},
                      {"message", bj::object{{"id", "m1"},
                                             {"content", bj::array{bj::object{{"type", "text"}, {"text", "…"}}}}}}}}},
      bj::object{{"emit", bj::object{{"type", "result"}, {"subtype", "success"}, {"is_error", false}}}},
  };
  bj::object toolUse{
      {"type", "tool_use"}, {"id", "tu1"}, {"name", "Bash"}, {"input", bj::object{{"command", "cat big"}}}};
  bj::object call{{"type", "assistant"}, {"message", bj::object{{"id", "m2"}, {"content", bj::array{toolUse}}}}};
  bj::object resultBlock{
      {"type", "tool_result"}, {"tool_use_id", "tu1"}, {"content", "$repeat:" + std::to_string(mib << 20) + ":x"}};
  bj::object user{{"type", "user"},
                  {"message", bj::object{{"role", "user"}, {"content", bj::array{resultBlock}}}},
                  {"tool_use_result", bj::object{{"stdout", "(big)"}}}};
  bj::array turn2{
      bj::object{{"emit", call}},
      bj::object{{"emit", user}},
      bj::object{{"emit", bj::object{{"type", "result"}, {"subtype", "success"}, {"is_error", false}}}},
  };
  dir.Write("scenario.json", base::json::Write(bj::object{{"turns", bj::array{turn1, turn2}}}));

  pelmar::bench::UpdateCounts counts;
  acp::ConnOptions co;
  co.maxLine = size_t{256} << 20;
  auto child = pelmar::bench::AcpChild::Start(
      "claude",
      {std::string("HOXEL_CLAUDE_BIN=") + FAKE_CHILD, "FAKE_SCENARIO=" + dir.str("scenario.json"),
       "CLAUDE_CONFIG_DIR=" + dir.str("config")},
      &counts, dir.str(), co);
  if (!child.ok()) {
    std::fprintf(stderr, "%s\n", child.error().Message().c_str());
    return 1;
  }
  int pid = child->pid;
  // A first short wait lets the child start before the clock runs.
  std::this_thread::sleep_for(300ms);
  long rssBefore = statusKiB(pid, "VmRSS:");

  // 1. Streamed deltas.
  if (!pelmar::bench::streamedTurn("streamed turn", *child, counts, "stream", deltas, deltas + 4, rssBefore)) return 1;

  // 2. One big tool result line.
  long hwm0 = statusKiB(pid, "VmHWM:");
  const auto t0 = std::chrono::steady_clock::now();
  long maxRss2;
  {
    Sampler sample(pid);
    auto r = child->Prompt("big");
    if (!r.ok()) {
      std::fprintf(stderr, "prompt 2: %s\n", r.error().Message().c_str());
      return 1;
    }
    maxRss2 = sample.maxKiB;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long hwm = statusKiB(pid, "VmHWM:");
  std::printf(
      "big line: %ld MiB tool result in %.2f s; adapter peak RSS %ld KiB (sampled max %ld KiB, peak before %ld KiB): "
      "%.1f x the line\n",
      mib, secs, hwm, maxRss2, hwm0, static_cast<double>(hwm) / static_cast<double>(mib << 10));
  child->Stop();
  return 0;
}
