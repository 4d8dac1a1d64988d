// Chat list figures, run by hand:
//   build/bench/chats/chats_bench [chats] [MiB of chat log per chat] [warm calls]
// Makes a chats folder in a temporary folder (500 chats with 2 MiB of chat log
// each by default, 1 GiB in all, mostly Base64 images inside user events),
// lists it the way GET agent/chats does, and prints the time and the bytes
// read per call: the first listing of a fresh store (every file read), warm
// listings of the same store, and warm listings while one chat's log grows
// between calls (a running chat). The folder is removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/chats/chats.h"
#include "hoxel/chatlog/event.h"
#include "log_line.h"

namespace {

namespace fs = std::filesystem;
using namespace pelmar;
using Clock = std::chrono::steady_clock;

// Bytes this process read through read calls so far (/proc/self/io "rchar").
long long bytesRead() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long v;
  while (in >> key >> v)
    if (key == "rchar:") return v;
  return -1;
}

struct Figures {
  std::vector<double> ms;
  long long bytes = 0;
};

void print(const char* what, Figures f, size_t chats) {
  std::sort(f.ms.begin(), f.ms.end());
  const double p50 = f.ms[f.ms.size() / 2], worst = f.ms.back();
  std::printf("%-34s calls %3zu  p50 %8.2f ms  max %8.2f ms  read/call %12lld B  (%zu chats)\n", what, f.ms.size(), p50,
              worst, f.bytes / static_cast<long long>(f.ms.size()), chats);
}

std::string event(int64_t seq, const char* kind, const std::string& extra) { return bench::logLine(seq, kind, extra); }

}  // namespace

int main(int argc, char** argv) {
  const size_t chats = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  const size_t mibPerChat = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2;
  const size_t warmCalls = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 50;
  char tmpl[] = "/tmp/chats-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = std::string(tmpl) + "/chats";
  fs::create_directories(dir);

  // One chat log: pairs of a user message with a 256 KiB image and a turn.
  const std::string image(256 << 10, 'Q');
  const std::string user = event(
      0, "user",
      R"("content":[{"type":"text","text":"look"},{"type":"image","data":")" + image + R"(","mimeType":"image/png"}])");
  std::string log;
  int64_t seq = 0;
  while (log.size() < (mibPerChat << 20)) {
    log += user;
    log += event(++seq, "turn_start", "");
    log += event(++seq, "update",
                 R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"fine"}})");
    log += event(++seq, "turn_end", R"("stopReason":"end_turn")");
  }
  const auto genStart = Clock::now();
  for (size_t i = 0; i < chats; ++i) {
    const std::string id = "chat-" + std::to_string(i);
    std::ofstream(dir + "/" + id + ".jsonl")
        << R"({"type":"meta","timestamp":)" << 1700000000000 + i << R"(,"id":")" << id << R"(","title":"Chat )" << i
        << R"(","acp_engine":"native","acp_session":"s-)" << i << "\"}\n";
    std::ofstream(dir + "/" + id + ".events.jsonl", std::ios::binary) << log;
  }
  std::printf("made %zu chats, %zu B of chat log each (%.2f GiB) in %.1f s\n", chats, log.size(),
              static_cast<double>(log.size()) * chats / (1 << 30),
              std::chrono::duration<double>(Clock::now() - genStart).count());

  auto call = [&](assistant::ChatFiles& files, Figures& f) {
    const long long before = bytesRead();
    const auto t0 = Clock::now();
    auto list = files.ListChats([](const std::string&) { return std::string(); });
    f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    f.bytes += bytesRead() - before;
    if (!list.ok() || list->size() != chats) {
      std::fprintf(stderr, "listing failed\n");
      std::exit(1);
    }
  };

  assistant::ChatFiles::Options o;
  o.Dir = dir;
  Figures cold, warm, running;
  for (int i = 0; i < 3; ++i) {
    assistant::ChatFiles fresh(o);
    call(fresh, cold);
  }
  assistant::ChatFiles files(o);
  Figures first;
  call(files, first);
  for (size_t i = 0; i < warmCalls; ++i) call(files, warm);
  const std::string growing = dir + "/chat-0.events.jsonl";
  for (size_t i = 0; i < warmCalls; ++i) {
    std::ofstream(growing, std::ios::app)
        << event(++seq, "update", R"("update":{"sessionUpdate":"agent_message_chunk"})");
    call(files, running);
  }
  print("first listing (no cache)", cold, chats);
  print("warm", warm, chats);
  print("warm, one chat's log growing", running, chats);

  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
