// Chat record figures, run by hand:
//   build/bench/chatlog/chatlog_bench [chunks] [chunks per message]
// Streams chunk updates through Session::Update into a log file (100,000 by
// default, 1,000 per message, each message followed by a tool call) and
// prints events/s, the file's size and line count, the write calls made and
// the resident memory before and after. Then the same number of updates
// with one chunk per message, so that every event is a line of its own (no
// chunk merges into the line before): the cost of one event as written.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../memory.h"
#include "hoxel/chatlog/session.h"

namespace {

using namespace hoxel;
namespace base = pelmar::base;
namespace bj = boost::json;

struct NoAgent : chatlog::Agent {
  base::Result<bj::value> CallExtension(const base::Context&, std::string_view, const bj::value&) override {
    return bj::value();
  }
  base::Status Cancel(const base::Context&, const acp::CancelNotification&) override { return {}; }
  base::Result<acp::PromptResponse> Prompt(const base::Context&, const acp::PromptRequest&) override {
    return acp::PromptResponse{{}, "end_turn", nullptr};
  }
};

// Write system calls of this process so far (/proc/self/io "syscw").
long writeCalls() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long v;
  while (in >> key >> v)
    if (key == "syscw:") return v;
  return -1;
}

void run(int chunks, int perMessage) {
  char tmpl[] = "/tmp/chatlog-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  std::string file = std::string(tmpl) + "/chat.events.jsonl";
  NoAgent agent;
  chatlog::Options o;
  o.File = file;
  auto s = *chatlog::Session::New(&agent, "s1", o);
  pelmar::bench::resetPeak();
  long rssBefore = pelmar::bench::statusKiB("VmRSS:");
  long writesBefore = writeCalls();
  auto start = std::chrono::steady_clock::now();
  int events = 0;
  for (int i = 0; i < chunks; i++) {
    int msg = i / perMessage;
    s->Update(acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text("token "),
                                        "m" + std::to_string(msg)));
    ++events;
    if ((i + 1) % perMessage == 0) {
      s->Update(acp::SessionUpdate(bj::object{{"sessionUpdate", "tool_call"},
                                              {"toolCallId", "t" + std::to_string(msg)},
                                              {"title", "Read a file"},
                                              {"status", "completed"}}));
      ++events;
    }
  }
  s->Close();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long writes = writeCalls() - writesBefore;
  long rssAfter = pelmar::bench::statusKiB("VmRSS:");
  long peak = pelmar::bench::statusKiB("VmHWM:");
  size_t lines = 0;
  {
    std::ifstream in(file);
    std::string l;
    while (std::getline(in, l)) lines++;
  }
  std::printf("%d chunk updates (%d per message): %.2f s, %.0f updates/s, %.2f µs per update; file %ju bytes, "
              "%zu lines (%zu events in memory); %ld write calls; RSS %ld KiB before, %ld KiB after, peak %ld KiB\n",
              chunks, perMessage, secs, events / secs, secs * 1e6 / events,
              static_cast<uintmax_t>(std::filesystem::file_size(file)), lines, s->Events().size(), writes, rssBefore,
              rssAfter, peak);
  std::filesystem::remove_all(tmpl);
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int perMessage = argc > 2 ? std::atoi(argv[2]) : 1000;
  run(chunks, perMessage);
  run(chunks, 1);  // every event a line of its own
  return 0;
}
