// Chat record figures, run by hand:
//   build/bench/chatlog/chatlog_bench [chunks] [chunks per message] [rounds]
// Streams chunk updates through Session::Update into a log file (100,000 by
// default, 1,000 per message, each message followed by a tool call) and
// prints events/s, the file's size and line count, the write calls made and
// the resident memory before and after.
//
// Then the cost of one event as written: the same number of updates with one
// chunk per message, so that every event is a line of its own (no chunk
// merges into the line before), against a by-hand writer of the same lines:
// one descriptor opened once with O_APPEND, each line's envelope formatted
// with snprintf around the update as the same JSON writer gives it, one
// write(2) of the same bytes per tool call, as the record makes; and the
// same writer keeping each update in memory, as the record keeps its events.
// The record and the keeping writer take the updates over, as the protocol
// connection hands them on; the record is also run on updates its caller
// keeps (each one copied). They run in alternating rounds, each on its own
// copy of the same updates made before the clock starts; medians and their
// ratios are printed, with the load average before and after.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "bench/memory.h"
#include "hoxel/chatlog/session.h"

namespace {

using namespace hoxel;
namespace base = pelmar::base;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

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

size_t lineCount(const std::string& file) {
  size_t lines = 0;
  std::ifstream in(file);
  std::string l;
  while (std::getline(in, l)) lines++;
  return lines;
}

std::string numbered(char prefix, int n) {
  char buf[16];
  int len = std::snprintf(buf, sizeof buf, "%c%d", prefix, n);
  return std::string(buf, static_cast<size_t>(len));
}

// The updates of a run, made before the clock starts: what the engine's
// connection hands the record, not part of its cost.
std::vector<acp::SessionUpdate> makeUpdates(int chunks, int perMessage) {
  std::vector<acp::SessionUpdate> out;
  out.reserve(static_cast<size_t>(chunks + chunks / perMessage));
  for (int i = 0; i < chunks; i++) {
    int msg = i / perMessage;
    out.push_back(
        acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text("token "), numbered('m', msg)));
    if ((i + 1) % perMessage == 0)
      out.push_back(acp::SessionUpdate(bj::object{{"sessionUpdate", "tool_call"},
                                                  {"toolCallId", numbered('t', msg)},
                                                  {"title", "Read a file"},
                                                  {"status", "completed"}}));
  }
  return out;
}

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/chatlog-bench-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Our record: seconds for all updates, moved into the record (consumes
// updates) or, with keep, handed over as the caller's own.
double ours(std::vector<acp::SessionUpdate>& updates, bool keep, bool report, int chunks, int perMessage) {
  Dir d;
  std::string file = d.path + "/chat.events.jsonl";
  NoAgent agent;
  chatlog::Options o;
  o.File = file;
  auto s = *chatlog::Session::New(&agent, "s1", o);
  pelmar::bench::resetPeak();
  long rssBefore = pelmar::bench::statusKiB("VmRSS:");
  long writesBefore = writeCalls();
  auto start = Clock::now();
  if (keep)
    for (const auto& u : updates) s->Update(u);
  else
    for (auto& u : updates) s->Update(std::move(u));
  s->Close();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (report) {
    long writes = writeCalls() - writesBefore;
    std::printf(
        "%d chunk updates (%d per message): %.2f s, %.0f updates/s, %.2f µs per update; file %ju bytes, "
        "%zu lines (%zu events in memory); %ld write calls; RSS %ld KiB before, %ld KiB after, peak %ld KiB\n",
        chunks, perMessage, secs, updates.size() / secs, secs * 1e6 / updates.size(),
        static_cast<uintmax_t>(std::filesystem::file_size(file)), lineCount(file), s->Events().size(), writes,
        rssBefore, pelmar::bench::statusKiB("VmRSS:"), pelmar::bench::statusKiB("VmHWM:"));
  }
  return secs;
}

// The by-hand writer of the same lines; with keep, it also keeps each
// update (moved from updates), as the record keeps its events in memory.
double byHand(std::vector<acp::SessionUpdate>& updates, bool keep) {
  Dir d;
  std::vector<bj::value> kept;
  std::string file = d.path + "/chat.events.jsonl";
  auto start = Clock::now();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::string buf;
  int64_t seq = 0;
  for (auto& u : updates) {
    int64_t ts =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    char head[96];
    int n = std::snprintf(head, sizeof head,
                          "{\"seq\":%" PRId64 ",\"ts\":%" PRId64 ",\"kind\":\"update\",\"update\":", ++seq, ts);
    buf.append(head, static_cast<size_t>(n));
    base::json::AppendWrite(buf, u.Raw(), {.escape_html = false});
    buf += "}\n";
    bool toolCall = u.Kind() == "tool_call";
    if (keep) kept.emplace_back(std::move(u.Raw()));
    if (!toolCall) continue;
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::perror("write");
    buf.clear();
  }
  if (!buf.empty() && ::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::perror("write");
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double loadAverage() {
  double l = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int perMessage = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  {
    auto updates = makeUpdates(chunks, perMessage);
    ours(updates, false, true, chunks, perMessage);
  }

  // Every event a line of its own, against the by-hand writer.
  const auto updates = makeUpdates(chunks, 1);
  {
    auto own = updates;
    ours(own, false, true, chunks, 1);
  }
  const double loadBefore = loadAverage();
  std::vector<double> moved, copied, plain, keeping;
  for (int r = 0; r < rounds; r++) {
    auto own = updates;
    moved.push_back(ours(own, false, false, chunks, 1));
    own = updates;
    plain.push_back(byHand(own, false));
    own = updates;
    copied.push_back(ours(own, true, false, chunks, 1));
    own = updates;
    keeping.push_back(byHand(own, true));
  }
  const double n = static_cast<double>(updates.size());
  const double peer = median(plain);
  std::printf(
      "one event per line, median of %d alternating rounds (load %.1f before, %.1f after): by hand %.2f µs "
      "per event; record, updates handed over %.2f µs (%.2fx); record, updates copied %.2f µs (%.2fx); "
      "by hand keeping each update %.2f µs (%.2fx)\n",
      rounds, loadBefore, loadAverage(), peer * 1e6 / n, median(moved) * 1e6 / n, median(moved) / peer,
      median(copied) * 1e6 / n, median(copied) / peer, median(keeping) * 1e6 / n, median(keeping) / peer);
  return 0;
}
