// Opening a long chat, run by hand:
//   build/bench/chats/chat_open_bench [MiB of chat log] [rounds]
// Writes a chat log of 20 MiB by default in a temporary data folder, in two
// shapes (answers and tool output as text; user messages with Base64 images),
// and opens the chat the way GET agent/acp/<chat> does: the assistant reads
// the log into a new chat record, resumes the recorded engine session (on a
// scripted in-process engine), pushes the whole log to a subscriber and
// answers the snapshot, which is then written as JSON: streamed event by
// event in 64 KiB pieces (as a route writes it), and as one JSON tree.
// Printed per shape: the time to the snapshot, the time the streamed JSON
// adds, the time to the tree's text, and the peak resident memory each
// added, against the log's size. The folder is removed at the end.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/assistant.h"
#include "assistant/testengine/testengine.h"
#include "base/json.h"
#include "bench/memory.h"
#include "hoxel/chatlog/event.h"
#include "i18n/i18n.h"
#include "log_line.h"

namespace {

namespace fs = std::filesystem;
using namespace pelmar;
using Clock = std::chrono::steady_clock;

std::string line(int64_t seq, const char* kind, const std::string& extra) { return bench::logLine(seq, kind, extra); }

// A log of about `bytes`: turns of a question, a tool call with its output
// and an answer; with images, every user message also carries a 192 KiB image.
std::string makeLog(size_t bytes, bool images) {
  const std::string answer(1500, 'a');
  const std::string output(3000, 'o');
  const std::string image(192 << 10, 'Q');
  std::string log;
  int64_t seq = 0;
  while (log.size() < bytes) {
    std::string m = "m" + std::to_string(seq);
    const std::string call = "t" + std::to_string(seq);
    std::string content = R"("content":[{"type":"text","text":"please look at this and fix it"})";
    if (images) content += R"(,{"type":"image","data":")" + image + R"(","mimeType":"image/png"})";
    log += line(++seq, "user", R"("messageId":")" + m + "\"," + content + "]");
    log += line(++seq, "turn_start", R"("messageId":")" + m + "\"");
    log += line(
        ++seq, "update",
        R"("update":{"sessionUpdate":"tool_call","toolCallId":")" + call + R"(","title":"bash","status":"pending"})");
    log += line(++seq, "update",
                R"("update":{"sessionUpdate":"tool_call_update","toolCallId":")" + call +
                    R"(","status":"completed","content":[{"type":"content","content":{"type":"text","text":")" +
                    output + R"("}}]})");
    log += line(
        ++seq, "update",
        R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + answer + R"("}})");
    log += line(++seq, "turn_end", R"("stopReason":"end_turn","durationMs":1200,"outputTokens":300)");
  }
  return log;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (argc <= 3) {
    // Each shape in a process of its own, so that memory freed by one does not hide the next one's.
    for (const char* shape : {"text", "images"}) {
      std::string cmd = "'" + fs::read_symlink("/proc/self/exe").string() + "' " + std::to_string(mib) + " " +
                        std::to_string(rounds) + " " + shape;
      if (std::system(cmd.c_str()) != 0) return 1;
    }
    return 0;
  }
  const std::string shape = argv[3];
  char tmpl[] = "/tmp/chat-open-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string data = tmpl;
  i18n::SetLocale([] { return std::string("en"); });

  for (bool images : {shape == "images"}) {
    const std::string log = makeLog(mib << 20, images);
    std::vector<double> toSnapshot, toJSON, toStream;
    long peakKiB = 0, snapKiB = 0, streamKiB = 0;
    size_t jsonBytes = 0;
    for (int r = 0; r < rounds; ++r) {
      const std::string dir = data + "/round-" + std::to_string(r) + (images ? "-img" : "-txt");
      fs::create_directories(dir + "/chats");
      std::ofstream(dir + "/chats/long.jsonl")
          << R"({"type":"meta","timestamp":1700000000000,"id":"long","title":"Long","acp_engine":"native","acp_session":"s-1"})"
          << "\n";
      std::ofstream(dir + "/chats/long.events.jsonl", std::ios::binary) << log;

      auto cfg = std::make_shared<config::Config>();
      cfg->Dir = dir;
      assistant::Options o;
      o.NewEngine = [](const std::string&) -> std::unique_ptr<hoxel::acp::Agent> {
        assistant::testengine::Script s;
        s.resumable = {"s-1"};
        return std::make_unique<assistant::testengine::Engine>(s);
      };
      auto a = std::static_pointer_cast<assistant::Assistant>(assistant::New(cfg, o));
      // The event stream subscribes first, so the opening push is made too.
      size_t pushed = 0;
      auto unsub = a->SubscribeChat(base::Context::Background(), "long",
                                    [&](const assistant::ChatPush& p) { pushed += p.Events.size(); });
      ::malloc_trim(0);
      const long before = bench::statusKiB("VmRSS:");
      bench::resetPeak();
      const auto t0 = Clock::now();
      auto snap = a->OpenChat(base::Context::Background(), "long");
      const auto t1 = Clock::now();
      if (r == 0) snapKiB = bench::statusKiB("VmHWM:") - before;
      if (!snap.ok()) {
        std::fprintf(stderr, "open failed: %s\n", snap.error().Message().c_str());
        return 1;
      }
      // The snapshot written event by event in 64 KiB pieces, as a route
      // streams it (the pieces only counted here), then as one JSON tree.
      size_t streamed = 0;
      auto piece = [&](std::string_view p) {
        streamed += p.size();
        return base::Status{};
      };
      (void)piece(R"({"engine":)" + base::json::Write(base::json::ToValue(snap->Engine)) + R"(,"events":)");
      if (snap->Events.empty())
        (void)piece("null");
      else
        (void)hoxel::chatlog::WriteEventsJSON(snap->Events, piece);
      (void)piece(
          R"(,"state":)" + base::json::Write(base::json::ToValue(snap->State)) + R"(,"pending":)" +
          (snap->Pending.empty() ? std::string("null") : base::json::Write(base::json::ToValue(snap->Pending))) + "}");
      const auto ts = Clock::now();
      if (r == 0) streamKiB = bench::statusKiB("VmHWM:") - before;
      std::string body = base::json::Write(base::json::ToValue(*snap));
      const auto t2 = Clock::now();
      // Later rounds reuse the memory the first one freed: they give times only.
      if (r == 0) peakKiB = bench::statusKiB("VmHWM:") - before;
      if (streamed != body.size()) {
        std::fprintf(stderr, "streamed %zu bytes, the tree %zu\n", streamed, body.size());
        return 1;
      }
      toStream.push_back(ms(ts - t1));
      toSnapshot.push_back(ms(t1 - t0));
      toJSON.push_back(ms(t2 - ts + t1 - t0));
      jsonBytes = body.size();
      if (pushed == 0 || snap->Events.empty()) {
        std::fprintf(stderr, "nothing pushed\n");
        return 1;
      }
      (*unsub)();
      a->Reset();
    }
    std::sort(toSnapshot.begin(), toSnapshot.end());
    std::sort(toJSON.begin(), toJSON.end());
    std::sort(toStream.begin(), toStream.end());
    const double logMiB = static_cast<double>(log.size()) / (1 << 20);
    std::printf(
        "%-7s log %5.1f MiB  snapshot p50 %6.1f ms, peak +%6.1f MiB = %.2fx the log;  "
        "its JSON (%.1f MiB) streamed: +%5.1f ms, peak +%6.1f MiB = %.2fx;  "
        "as one tree: p50 %6.1f ms, peak +%6.1f MiB = %.2fx\n",
        images ? "images" : "text", logMiB, toSnapshot[toSnapshot.size() / 2], static_cast<double>(snapKiB) / 1024,
        static_cast<double>(snapKiB) / 1024 / logMiB, static_cast<double>(jsonBytes) / (1 << 20),
        toStream[toStream.size() / 2], static_cast<double>(streamKiB) / 1024,
        static_cast<double>(streamKiB) / 1024 / logMiB, toJSON[toJSON.size() / 2], static_cast<double>(peakKiB) / 1024,
        static_cast<double>(peakKiB) / 1024 / logMiB);
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
