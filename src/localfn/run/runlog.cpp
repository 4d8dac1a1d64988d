// The run log: <LogDir>/<run id>.jsonl, one JSON object a line, written by
// one thread of the process so that making and writing the files never
// holds up a run or its answer.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

// One run's log. The run's side (its sink and finish) builds the lines and
// counts them under mu; the writer thread alone touches the file.
struct Log {
  std::string dir, path;
  std::chrono::steady_clock::time_point opened;

  std::mutex mu;
  int64_t written = 0;   // guarded by mu: bytes handed to the writer
  bool closed = false;   // guarded by mu
  bool dropped = false;  // guarded by mu: the "dropped" line stands for capped lines

  base::Fd fd;          // the writer's
  bool failed = false;  // the writer's: the file could not be made, nothing is written

  // The text of one line unless the log is closed, or capped for this type
  // (the first capped line is replaced by one "dropped" line); mu held.
  std::optional<std::string> line(const std::string& type, const bj::value& data, bool capped) {
    if (closed) return std::nullopt;
    if (capped && written > kLogCap) {
      if (dropped) return std::nullopt;
      dropped = true;
      return text("dropped", bj::object{{"message", i18n::T("输出太多，后面的日志没有保留",
                                                            "Too much output: later log lines were dropped")}});
    }
    return text(type, data);
  }

  std::string text(const std::string& type, const bj::value& data) {
    bj::object o;
    o["at"] = base::RFC3339Nano(SysClock::now());
    o["data"] = data;
    o["type"] = type;
    base::json::WriteOptions w;
    w.sort_keys = true;
    std::string t = base::json::Write(o, w) + "\n";
    written += static_cast<int64_t>(t.size());
    return t;
  }
};

// The one thread that writes the run logs of the process, off the runs' way:
// it makes each log's file, appends its lines in the order they came and
// closes it. Lines wait in memory up to kQueued bytes; beyond that a run
// waits for the disk.
class Writer {
 public:
  enum class Op { kOpen, kLine, kClose };

  void Put(std::shared_ptr<Log> log, Op op, std::string text) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return bytes_ < kQueued; });
    bytes_ += text.size();
    queue_.push_back({std::move(log), op, std::move(text)});
    put_++;
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();  // lives as long as the process
    }
    // Told once the lock is free, so that it does not wake only to wait for it.
    lock.unlock();
    work_.notify_one();
  }

  // Returns once everything put before the call is written.
  void Sync() {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t want = put_;
    written_.wait(lock, [&] { return done_ >= want; });
  }

 private:
  static constexpr size_t kQueued = 16u << 20;
  struct Item {
    std::shared_ptr<Log> log;
    Op op;
    std::string text;
  };

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Item it = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      apply(it);
      lock.lock();
      bytes_ -= it.text.size();
      done_++;
      room_.notify_all();
      written_.notify_all();
    }
  }

  static void apply(Item& it) {
    Log& log = *it.log;
    if (it.op == Op::kOpen) {
      // A log that cannot be made leaves the run without one.
      if (!base::MkdirAll(log.dir, 0700).ok()) {
        log.failed = true;
        return;
      }
      int fd = ::open(log.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        log.failed = true;
        return;
      }
      log.fd = base::Fd(fd);
      writeAll(log.fd.get(), it.text);
      prune(log.dir);
      return;
    }
    if (log.failed || !log.fd) return;
    writeAll(log.fd.get(), it.text);
    if (it.op == Op::kClose) log.fd = base::Fd();
  }

  // A line that cannot be written is lost; the run goes on.
  static void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  std::mutex mu_;
  std::condition_variable work_, room_, written_;
  std::deque<Item> queue_;       // guarded by mu_
  size_t bytes_ = 0;             // guarded by mu_: of the texts waiting
  uint64_t put_ = 0, done_ = 0;  // guarded by mu_: items put and written
  bool started_ = false;         // guarded by mu_
};

Writer& writer() {
  static Writer* w = new Writer();  // lives for the process, as its thread does
  return *w;
}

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
  auto log = std::make_shared<Log>();
  std::string id = runID(host);
  log->dir = host.LogDir;
  log->path = (fs::path(host.LogDir) / (id + ".jsonl")).string();
  log->opened = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(log->mu);
    writer().Put(log, Writer::Op::kOpen, *log->line("start", bj::object{{"fn", name}, {"run_id", id}}, false));
  }

  out.sink = [log, sink](const Event& e) {
    if (e.Type == "log" || e.Type == "progress") {
      std::lock_guard<std::mutex> lock(log->mu);
      if (auto t = log->line(e.Type, e.Data, true)) writer().Put(log, Writer::Op::kLine, std::move(*t));
    }
    if (sink) sink(e);
  };
  out.finish = [log](const base::Error* err) {
    std::lock_guard<std::mutex> lock(log->mu);
    if (log->closed) return;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - log->opened).count();
    bj::object d;
    d["ms"] = ms;
    std::optional<std::string> t;
    if (err) {
      d["message"] = err->Message();
      if (const Error* se = AsScriptError(*err)) d["stack"] = se->Stack;
      t = log->line("error", d, false);
    } else {
      t = log->line("result", d, false);
    }
    log->closed = true;
    writer().Put(log, Writer::Op::kClose, std::move(*t));
  };
  return out;
}

void SyncRunLogs() { writer().Sync(); }

}  // namespace pelmar::localfn::run
