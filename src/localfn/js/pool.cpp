// The service side of the engine: a pool of worker processes and the
// conversation of one job with its worker.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/format.h"
#include "base/io.h"
#include "base/json_write.h"
#include "base/log.h"
#include "localfn/js/engine.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace pelmar::localfn::js {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// How long a stopped job may take to end before its worker is killed.
constexpr auto kStopGrace = std::chrono::milliseconds(1000);
// The longest line a worker may send (a result, an event, a call).
constexpr size_t kMaxLine = 64u << 20;

struct Worker {
  std::unique_ptr<platform::Process> proc;
  base::Fd in, out;
  std::string buf;  // what was read beyond the last line
  int jobs = 0;
};

enum class Read { kLine, kTimeout, kWake, kEnd, kTooLong };

// Reads one line from the worker, waiting until the deadline (none: no
// limit) or until wake is readable.
Read readLine(Worker& w, std::string& line, std::optional<Clock::time_point> deadline, int wake) {
  for (;;) {
    size_t nl = w.buf.find('\n');
    if (nl != std::string::npos) {
      line.assign(w.buf, 0, nl);
      w.buf.erase(0, nl + 1);
      return Read::kLine;
    }
    if (w.buf.size() > kMaxLine) return Read::kTooLong;
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Read::kTimeout;
      timeout = static_cast<int>(std::min<int64_t>(left, 60'000));
    }
    pollfd fds[2] = {{w.out.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, wake >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Read::kEnd;
    }
    if (n == 0) continue;  // the deadline is checked above
    if (wake >= 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      (void)::read(wake, &v, sizeof v);  // only the wake-up matters
      return Read::kWake;
    }
    char chunk[1 << 16];
    ssize_t got = ::read(w.out.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Read::kEnd;
    w.buf.append(chunk, static_cast<size_t>(got));
  }
}

bool send(Worker& w, const std::string& line) {
  std::string l = line;
  l.push_back('\n');
  return platform::WriteToChild(w.in.get(), l).ok();
}

std::string str(const bj::object& o, const char* key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

Outcome::End endOf(const std::string& s) {
  if (s == "done") return Outcome::End::kDone;
  if (s == "threw") return Outcome::End::kThrew;
  if (s == "pending") return Outcome::End::kPending;
  if (s == "noexport") return Outcome::End::kNoExport;
  if (s == "stopped") return Outcome::End::kStopped;
  if (s == "memory") return Outcome::End::kMemory;
  return Outcome::End::kCrashed;
}

class EngineImpl : public Engine, public std::enable_shared_from_this<EngineImpl> {
 public:
  explicit EngineImpl(EngineOptions o) : opts_(std::move(o)) {
    if (opts_.program.empty()) {
      auto exe = platform::ExecutablePath();
      opts_.program = exe.ok() ? *exe : "/proc/self/exe";
      if (opts_.args.empty()) opts_.args = {"js-worker"};
    }
    opts_.args.push_back("--memory=" + std::to_string(opts_.memoryBytes));
    opts_.args.push_back("--cpu=" + std::to_string(opts_.cpu.count()));
    launcher_ = opts_.launcher ? opts_.launcher : &platform::RealLauncher();
  }

  uint64_t Started() const override { return started_.load(); }

  base::Result<Outcome> Evaluate(const base::Context& ctx, const Job& job, const HostCall& call,
                                 const HostEvent& event) override {
    Outcome out;
    if (ctx.Done()) {
      out.end = Outcome::End::kStopped;
      return out;
    }
    // The first job warms the pool up; nothing starts before one is asked for.
    std::call_once(warmed_, [this] { fill(); });
    int64_t id = nextID_.fetch_add(1);
    std::string line = jobLine(job, id);
    // A warm worker may have died while it waited: one more try with a fresh one.
    std::unique_ptr<Worker> w;
    for (int attempt = 0;; attempt++) {
      PELMAR_ASSIGN(w, take(attempt > 0));
      if (send(*w, line)) break;
      w.reset();
      if (attempt > 0) return base::IOError("cannot hand the job to the engine's worker");
    }
    w->jobs++;

    base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int wakeFd = wake.get();
    uint64_t token = ctx.OnCancel([wakeFd] {
      uint64_t one = 1;
      (void)::write(wakeFd, &one, sizeof one);  // a full counter still wakes the reader
    });
    struct Unregister {
      const base::Context& ctx;
      uint64_t token;
      ~Unregister() { ctx.RemoveOnCancel(token); }
    } unregister{ctx, token};

    std::optional<Clock::time_point> watchdog;
    if (job.watchdog) watchdog = Clock::now() + *job.watchdog;
    std::optional<Outcome::End> stopped;  // why the stop was sent
    Clock::time_point killAt{};
    auto stop = [&](Outcome::End why) {
      if (stopped) return;
      stopped = why;
      killAt = Clock::now() + kStopGrace;
      (void)send(*w, "{\"op\":\"stop\",\"id\":" + std::to_string(id) + "}");  // a dead worker shows as its end
    };
    if (ctx.Done()) stop(Outcome::End::kStopped);

    for (;;) {
      std::optional<Clock::time_point> until = stopped ? std::optional(killAt) : watchdog;
      std::string l;
      Read r = readLine(*w, l, until, stopped ? -1 : wakeFd);
      if (r == Read::kWake) {
        stop(Outcome::End::kStopped);
        continue;
      }
      if (r == Read::kTimeout) {
        if (!stopped) {
          stop(Outcome::End::kWatchdog);
          continue;
        }
        (void)w->proc->KillTree(std::chrono::milliseconds(0));  // the worker is dropped either way
        out.end = *stopped;
        return out;
      }
      if (r == Read::kTooLong) {
        (void)w->proc->KillTree(std::chrono::milliseconds(0));  // the worker is dropped either way
        fill();
        out.end = Outcome::End::kCrashed;
        out.message = "it sent more than 64 MiB at once";
        return out;
      }
      if (r == Read::kEnd) {
        if (stopped) {
          out.end = *stopped;
          return out;
        }
        return crashed(*w);
      }
      boost::system::error_code ec;
      bj::value v = bj::parse(l, ec);
      if (ec || !v.is_object()) continue;
      const bj::object& o = v.as_object();
      std::string op = str(o, "op");
      if (op == "call") {
        const bj::value* args = o.if_contains("args");
        base::Result<Value> a = base::Other("Stopped");
        if (!stopped) {
          if (call) a = callWatched(ctx, *w, call, str(o, "method"), args ? *args : Value());
          else a = base::Unsupported("no host here");
        }
        if (ctx.Done()) stop(Outcome::End::kStopped);
        bj::object ans;
        ans["op"] = "answer";
        ans["id"] = id;
        ans["ok"] = a.ok();
        if (a.ok()) {
          ans["value"] = *a;
        } else {
          ans["message"] = a.error().Message();
          if (const auto* props = base::DetailOf<ErrorProps>(a.error())) ans["props"] = props->props;
        }
        if (!send(*w, base::json::Write(ans))) return crashed(*w);
        continue;
      }
      if (op == "event") {
        if (event) {
          const bj::value* d = o.if_contains("data");
          event(str(o, "type"), d ? *d : Value());
        }
        continue;
      }
      if (op == "fatal") {
        out.end = Outcome::End::kCrashed;
        out.message = str(o, "message");
        return out;
      }
      if (op != "done") continue;
      out.end = endOf(str(o, "end"));
      if (const bj::value* val = o.if_contains("value")) out.value = *val;
      out.message = str(o, "message");
      out.stack = str(o, "stack");
      if (const bj::value* b = o.if_contains("object"); b && b->is_bool()) out.isObject = b->get_bool();
      if (const bj::value* b = o.if_contains("hasStack"); b && b->is_bool()) out.hasStack = b->get_bool();
      if (out.end == Outcome::End::kStopped && stopped) out.end = *stopped;
      bool reuse = !stopped && out.end != Outcome::End::kStopped && out.end != Outcome::End::kMemory &&
                   out.end != Outcome::End::kCrashed && w->jobs < opts_.jobsPerWorker;
      if (reuse) give(std::move(w));
      else fill();
      return out;
    }
  }

 private:
  std::string jobLine(const Job& job, int64_t id) const {
    bj::object o;
    o["op"] = "job";
    o["id"] = id;
    o["script"] = job.script;
    o["requireMessage"] = job.requireMessage;
    o["globals"] = job.globals;
    o["call"] = job.call;
    o["input"] = job.input;
    o["ctx"] = job.ctx;
    o["data"] = job.data;
    o["prelude"] = job.prelude;
    bj::array lists;
    for (const auto& l : job.lists) lists.emplace_back(l);
    o["lists"] = std::move(lists);
    base::json::WriteOptions wo;
    wo.escape_html = false;
    return base::json::Write(o, wo);
  }

  // Calls the host while watching the worker: a worker that dies meanwhile
  // cancels the call's context, so a long call (a sleep, a fetch) ends too.
  static base::Result<Value> callWatched(const base::Context& ctx, Worker& w, const HostCall& call,
                                         const std::string& method, const Value& args) {
    base::Context callCtx = base::Context::WithCancel(ctx);
    base::Fd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int doneFd = done.get(), outFd = w.out.get();
    std::thread watch([callCtx, doneFd, outFd] {
      // The worker writes nothing while it waits for the answer: only its
      // end makes its output ready.
      pollfd fds[2] = {{outFd, 0, 0}, {doneFd, POLLIN, 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR))) callCtx.Cancel();
        return;
      }
    });
    base::Result<Value> r = call(callCtx, method, args);
    uint64_t one = 1;
    (void)::write(doneFd, &one, sizeof one);  // the watcher ends on it
    watch.join();
    return r;
  }

  base::Result<std::unique_ptr<Worker>> start() {
    platform::Command cmd(opts_.program, opts_.args);
    cmd.in = platform::Stdio::kPipe;
    cmd.out = platform::Stdio::kPipe;
    cmd.err = platform::Stdio::kInherit;
    // Project code runs there: none of the service's environment (its
    // secrets among it) goes along.
    cmd.env = std::vector<std::string>{};
    PELMAR_ASSIGN(auto proc, launcher_->Start(cmd));
    auto w = std::make_unique<Worker>();
    w->in = std::move(proc->Stdin());
    w->out = std::move(proc->Stdout());
    w->proc = std::move(proc);
    started_.fetch_add(1);
    return w;
  }

  // An idle worker, or a fresh one.
  base::Result<std::unique_ptr<Worker>> take(bool fresh) {
    std::unique_ptr<Worker> w;
    if (!fresh) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        w = std::move(idle_.front());
        idle_.pop_front();
      }
    }
    if (!w) {
      auto s = start();
      if (!s.ok()) return base::Error::Wrap("cannot start the engine's worker: ", s.error());
      w = std::move(*s);
    }
    return w;
  }

  void give(std::unique_ptr<Worker> w) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < opts_.warm) idle_.push_back(std::move(w));
  }

  // Starts workers until warm ones are idle (a start is a fork and an exec;
  // the worker sets its engine up on its own). Called at the start and when
  // a worker is dropped; a busy pool starts more workers on demand.
  void fill() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (idle_.size() >= opts_.warm) return;
      }
      auto s = start();
      if (!s.ok()) {
        base::Logf("启动 JavaScript 工作进程失败：%v", s.error());
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      idle_.push_back(std::move(*s));
    }
  }

  Outcome crashed(Worker& w) {
    Outcome out;
    out.end = Outcome::End::kCrashed;
    // The worker has closed its output; it ends now or is made to.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    auto st = w.proc->Wait(ctx);
    if (!st.ok()) {
      (void)w.proc->KillTree(std::chrono::milliseconds(0));  // it is dropped either way
      st = w.proc->Wait(base::Context::Background());
    }
    if (st.ok()) {
      out.message = st->String();
      if (st->signal == SIGXCPU) out.end = Outcome::End::kWatchdog;
    }
    fill();
    return out;
  }

  EngineOptions opts_;
  platform::Launcher* launcher_;
  std::atomic<uint64_t> started_{0};
  std::atomic<int64_t> nextID_{1};
  std::once_flag warmed_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Worker>> idle_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Engine> NewEngine(EngineOptions opts) { return std::make_shared<EngineImpl>(std::move(opts)); }

}  // namespace pelmar::localfn::js
