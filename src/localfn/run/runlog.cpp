// The run log: <LogDir>/<run id>.jsonl, one JSON object a line.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <boost/json/object.hpp>

#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json_write.h"
#include "i18n/i18n.h"
#include "localfn/run/internal.h"

namespace pelmar::localfn::run {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using SysClock = std::chrono::system_clock;

// log and progress lines stop once this much has been written.
constexpr int64_t kLogCap = 4 << 20;
constexpr auto kPruneEvery = std::chrono::hours(1);
constexpr auto kKeep = std::chrono::hours(24 * 30);

struct PruneTimes {
  std::mutex mu;
  std::map<std::string, SysClock::time_point> last;  // guarded by mu
};
PruneTimes& pruneTimes() {
  static PruneTimes* p = new PruneTimes();  // lives for the process
  return *p;
}

// Deletes the folder's .jsonl files older than 30 days, at most once an hour
// per folder.
void prune(const std::string& dir) {
  auto now = SysClock::now();
  {
    PruneTimes& p = pruneTimes();
    std::lock_guard<std::mutex> lock(p.mu);
    auto it = p.last.find(dir);
    if (it != p.last.end() && now - it->second < kPruneEvery) return;
    p.last[dir] = now;
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) || e2) continue;
    if (it->path().extension() != ".jsonl") continue;
    auto t = fs::last_write_time(it->path(), e2);
    if (e2) continue;  // details that cannot be read: the entry stays
    auto age = std::chrono::file_clock::now() - t;
    if (age > kKeep) fs::remove(it->path(), e2);  // a failed delete is tried again at the next prune
  }
}

struct Log {
  std::mutex mu;
  base::Fd fd;             // guarded by mu
  int64_t written = 0;     // guarded by mu
  bool closed = false;     // guarded by mu
  bool dropped = false;    // guarded by mu: the "dropped" line stands for capped lines
  std::chrono::steady_clock::time_point opened;

  // Writes one line unless the log is closed, or capped for this type (the
  // first capped line is replaced by one "dropped" line).
  void line(const std::string& type, const bj::value& data, bool capped) {
    if (closed) return;
    if (capped && written > kLogCap) {
      if (dropped) return;
      dropped = true;
      write("dropped", bj::object{{"message", i18n::T("输出太多，后面的日志没有保留",
                                                       "Too much output: later log lines were dropped")}});
      return;
    }
    write(type, data);
  }

  void write(const std::string& type, const bj::value& data) {
    bj::object o;
    o["at"] = base::RFC3339Nano(SysClock::now());
    o["data"] = data;
    o["type"] = type;
    base::json::WriteOptions w;
    w.sort_keys = true;
    std::string text = base::json::Write(o, w) + "\n";
    // A line that cannot be written is lost; the run goes on.
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    written += static_cast<int64_t>(done);
  }
};

std::string runID(const Host& h) {
  if (!h.RunID.empty()) return h.RunID;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SysClock::now().time_since_epoch()).count();
  return "r" + std::to_string(ns);
}

}  // namespace

RunLog runLogger(const std::string& name, EventSink sink, const Host& host) {
  RunLog out;
  out.sink = sink;
  out.finish = [](const base::Error*) {};
  if (host.LogDir.empty()) return out;
  if (!base::MkdirAll(host.LogDir, 0700).ok()) return out;
  std::string id = runID(host);
  std::string path = (fs::path(host.LogDir) / (id + ".jsonl")).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return out;  // a run without its log still runs
  auto log = std::make_shared<Log>();
  log->fd = base::Fd(fd);
  log->opened = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(log->mu);
    log->line("start", bj::object{{"fn", name}, {"run_id", id}}, false);
  }
  prune(host.LogDir);

  out.sink = [log, sink](const Event& e) {
    if (e.Type == "log" || e.Type == "progress") {
      std::lock_guard<std::mutex> lock(log->mu);
      log->line(e.Type, e.Data, true);
    }
    if (sink) sink(e);
  };
  out.finish = [log](const base::Error* err) {
    std::lock_guard<std::mutex> lock(log->mu);
    if (log->closed) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - log->opened)
                  .count();
    bj::object d;
    d["ms"] = ms;
    if (err) {
      d["message"] = err->Message();
      if (const Error* se = AsScriptError(*err)) d["stack"] = se->Stack;
      log->line("error", d, false);
    } else {
      log->line("result", d, false);
    }
    log->fd = base::Fd();
    log->closed = true;
  };
  return out;
}

}  // namespace pelmar::localfn::run
