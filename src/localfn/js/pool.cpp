// The service side of the engine: the workers, the queue of jobs waiting for
// a place, and the conversation of one job with its worker.
//
// One thread at a time reads a worker's output and hands every line to the
// job it names: the worker's reading thread, or the thread of a job that is
// alone on its worker, which reads its own first answer (most often its end)
// and so gets it without a hand-off between threads. The job's own thread
// (the caller of Evaluate) answers its host calls and reads its events and
// its end. Workers are started on one thread that lives as long as the
// engine, because a worker's death signal follows the thread that started it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/clock.h"
#include "base/codec.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json_write.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "localfn/js/engine.h"
#include "localfn/js/protocol.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace pelmar::localfn::js {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// Jobs at work (not waiting for the service) on one worker before another
// worker is preferred: the jobs of one process share its allocator and its
// compiled sources, so working jobs spread over processes run faster.
constexpr int kAtWork = 4;
// How long a stopped job may take to end before it is given up.
constexpr auto kStopGrace = std::chrono::milliseconds(1000);
// How long a job alone on its worker reads the worker's output itself while
// nothing comes for it (a longer job then gets its lines from the reading
// thread), and how often it looks at its own cancellation meanwhile.
constexpr auto kLeadFor = std::chrono::milliseconds(50);
constexpr auto kLeadSlice = std::chrono::milliseconds(10);
// How long a worker with no job is kept beyond those the recent load needs,
// how long it has no job before it is asked to collect its garbage, and how
// often the engine looks at its workers with no job otherwise (on the
// engine's clock).
constexpr auto kIdleWorker = std::chrono::seconds(60);
constexpr auto kCollectAfter = std::chrono::seconds(2);
constexpr auto kHousekeeping = std::chrono::seconds(20);

// The lines of one job from its worker.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;      // guarded by mu
  bool ended = false;                 // guarded by mu: the worker is gone
  bool cancelled = false;             // guarded by mu: the job's context ended
  std::optional<base::Context> call;  // guarded by mu: the host call being answered
  bool abandoned = false;             // guarded by mu: its caller gave up on it
};

struct Worker {
  std::unique_ptr<platform::Process> proc;
  base::Fd out;  // non-blocking; read by the holder of the reading role

  // The reading role's own state: only the thread that holds it touches it.
  std::string buf;  // the start of a line not yet whole
  std::unique_ptr<char[]> chunk{new char[kChunk]};
  std::string fatal;     // the message of a fatal line
  bool tooLong = false;  // it sent a line beyond kMaxLine
  static constexpr size_t kChunk = 1 << 16;

  std::mutex inMu;
  base::Fd in;      // guarded by inMu; closed to let the worker go
  SourceKeys keys;  // guarded by inMu: the sources the worker holds
  // Guarded by inMu: the last text of each kind of source and its key, so
  // that the same text is not hashed again for every job.
  std::unordered_map<std::string, std::pair<std::string, std::string>> lastKey;

  std::mutex mu;
  std::unordered_map<int64_t, std::shared_ptr<Channel>> jobs;  // guarded by mu
  bool reading = false;                                        // guarded by mu: a thread holds the reading role
  bool outEnded = false;  // guarded by mu: its output ended (read by the role's holder)
  // Guarded by mu: the reading thread reads even while no job is there, until
  // the output ends (the worker is being ended).
  bool rouse = false;
  // Guarded by mu: the reading thread takes one look with no job there (the
  // worker said something while it had none).
  bool peek = false;
  bool readerWaits = false;  // guarded by mu: the reading thread waits for the role
  // Only the reading thread waits on it: the role came free while it waits
  // for it, there is something to read for it, or the output ended.
  std::condition_variable roleCv;
  bool dead = false;      // guarded by mu
  std::string why;        // guarded by mu: how it ended
  bool cpuLimit = false;  // guarded by mu: it ended at its CPU-time limit

  // Of its jobs, those waiting for the service to answer a host call (a
  // sleep, a fetch): they hold a thread there but no processor.
  std::atomic<int> waiting{0};

  // Guarded by the engine's lock.
  int runs = 0;                 // jobs placed on it and not yet released
  int stuck = 0;                // of those, jobs that did not stop when asked
  int64_t done = 0;             // jobs it ran
  bool retiring = false;        // takes no more jobs; goes once its jobs are over
  bool gone = false;            // left the engine's list
  Clock::time_point idleSince;  // on the engine's clock: when its last job ended (or it started)
  bool collected = true;        // asked to collect its garbage since its last job

  // Sends one line; false when the worker no longer reads.
  bool Send(const std::string& line) {
    std::lock_guard<std::mutex> lock(inMu);
    return sendLocked(line);
  }
  bool sendLocked(const std::string& line) {
    if (!in) return false;
    std::string l = line;
    l.push_back('\n');
    return platform::WriteToChild(in.get(), l).ok();
  }
  // Closes its input: a worker that reads the end exits at once.
  void Close() {
    std::lock_guard<std::mutex> lock(inMu);
    in.reset();
  }
  // Whether the reading thread has work (mu held): with no job there and no
  // end coming it rests, so that a job alone there reads its answer itself
  // without waking it.
  bool readerWanted() const { return outEnded || (!reading && (rouse || peek || !jobs.empty() || readerWaits)); }
  // Makes the reading thread read, also with no job, until the output ends:
  // the worker is being ended.
  void Rouse() { raise(rouse); }
  // Makes the reading thread look once, also with no job: the worker has
  // something to say.
  void Peek() { raise(peek); }
  // Sets one of the reading thread's flags (guarded by mu) and tells it.
  void raise(bool& flag) {
    {
      std::lock_guard<std::mutex> lock(mu);
      flag = true;
    }
    roleCv.notify_all();
  }
};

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

// The id a worker's line names: lines begin {"op":"…","id":N; -1 for none.
int64_t lineID(const std::string& line, bool* done) {
  *done = line.compare(0, 14, "{\"op\":\"done\",\"") == 0;
  size_t at = line.find("\"id\":");
  if (at == std::string::npos || at > 32) return -1;
  return std::strtoll(line.c_str() + at + 5, nullptr, 10);
}

// Appends a job's source to its line: its key always, its text only when the
// worker does not hold it yet (inMu held).
void appendSource(std::string& line, Worker& w, const std::string& kind, const std::string& text) {
  auto& [lastText, key] = w.lastKey[kind];
  if (key.empty() || lastText != text) {
    key = base::SHA256Hex(kind + '\n' + text).substr(0, 32);
    lastText = text;
  }
  line += "{\"k\":";
  base::json::WriteString(line, key, false);
  if (!w.keys.Use(key, nullptr)) {
    line += ",\"t\":";
    base::json::WriteString(line, text, false);
  }
  line += '}';
}

// The time the job's lines carry (ms since the epoch): its clock's, unless
// that is the system clock, whose time the worker keeps itself.
std::optional<int64_t> jobTime(const Job& job) {
  if (!job.clock || job.clock == &base::SystemClock()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(job.clock->Now().time_since_epoch()).count();
}

}  // namespace

std::string WorkerProgram() {
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return "";
  std::string dir = *exe;
  dir.resize(dir.rfind('/') + 1);
  std::string program = dir + kWorkerProgram;
  return ::access(program.c_str(), X_OK) == 0 ? program : "";
}

int DefaultWorkers(uint64_t memoryBytes) {
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  uint64_t mem = platform::PhysicalMemory();
  int byMemory = mem && memoryBytes ? static_cast<int>(std::min<uint64_t>(mem / memoryBytes, 1u << 20)) : cores;
  return std::max(1, std::min(cores, byMemory));
}

namespace {

class EngineImpl : public Engine, public std::enable_shared_from_this<EngineImpl> {
 public:
  explicit EngineImpl(EngineOptions o) : opts_(std::move(o)) {
    if (opts_.program.empty() && opts_.args.empty()) opts_.program = WorkerProgram();
    if (opts_.program.empty()) {
      auto exe = platform::ExecutablePath();
      opts_.program = exe.ok() ? *exe : "/proc/self/exe";
      if (opts_.args.empty()) opts_.args = {"js-worker"};
    }
    if (opts_.maxWorkers <= 0) opts_.maxWorkers = DefaultWorkers(opts_.memoryBytes);
    opts_.runsPerWorker = std::max(1, opts_.runsPerWorker);
    uint64_t heap = opts_.heapBytes ? opts_.heapBytes : opts_.memoryBytes / 4;
    opts_.args.push_back("--memory=" + std::to_string(opts_.memoryBytes));
    opts_.args.push_back("--heap=" + std::to_string(heap));
    opts_.args.push_back("--cpu=" + std::to_string(opts_.cpu.count()));
    opts_.args.push_back("--runs=" + std::to_string(opts_.runsPerWorker));
    opts_.args.push_back("--parent=" + std::to_string(::getpid()));
    launcher_ = opts_.launcher ? opts_.launcher : &platform::RealLauncher();
    clock_ = opts_.clock ? opts_.clock : &base::SystemClock();
    peakSince_ = clock_->Monotonic();
    starter_ = std::thread([this] { starterLoop(); });
  }

  ~EngineImpl() override {
    Close();
    {
      std::lock_guard<std::mutex> lock(startMu_);
      startEnd_ = true;
      startCv_.notify_all();
    }
    starter_.join();
  }

  uint64_t Started() const override { return started_.load(); }

  int Workers() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(workers_.size());
  }

  int Queued() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(queue_.size());
  }

  void Close() override {
    std::vector<std::shared_ptr<Worker>> all;
    life_.Cancel();  // no more housekeeping
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      all.assign(workers_.begin(), workers_.end());
      cv_.notify_all();
    }
    for (auto& w : all) {
      w->Rouse();
      (void)w->proc->KillTree(std::chrono::milliseconds(0));  // ended either way; its reader sees the end
    }
  }

  base::Result<Outcome> Evaluate(const base::Context& ctx, const Job& job, const HostCall& call,
                                 const HostEvent& event) override {
    Outcome out;
    out.end = Outcome::End::kStopped;
    if (ctx.Done()) return out;
    // The first job starts the warm workers; nothing starts before one is asked for.
    std::call_once(warmed_, [this] { std::thread([self = shared_from_this()] { self->keepWarm(); }).detach(); });
    const int64_t id = nextID_.fetch_add(1);

    // A place on a worker; a worker that died before it read the job gives one more try.
    std::shared_ptr<Worker> w;
    auto ch = std::make_shared<Channel>();
    for (int attempt = 0;; attempt++) {
      std::optional<base::Result<std::shared_ptr<Worker>>> got = place(ctx);
      if (!got) return out;  // stopped in the queue
      if (!got->ok()) return got->error();
      w = std::move(**got);
      bool sent = false, gone = false;
      {
        std::lock_guard<std::mutex> lock(w->mu);
        // With no job there its reading thread rests: a worker that ended
        // meanwhile shows by its output's hang-up.
        if (!w->dead && w->jobs.empty() && !w->reading) {
          pollfd p{w->out.get(), POLLIN, 0};
          gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
        }
        if (!w->dead && !gone) {
          w->jobs[id] = ch;
          sent = true;
        }
      }
      if (gone) w->Rouse();  // its reading thread sees the end and lets it go
      if (sent) {
        std::lock_guard<std::mutex> lock(w->inMu);
        sent = w->sendLocked(jobLine(*w, job, id));
      }
      if (sent) break;
      forget(*w, id);
      release(w, false);
      if (attempt > 0) return base::IOError("cannot hand the job to the engine's worker");
    }

    uint64_t token = ctx.OnCancel([ch] {
      std::lock_guard<std::mutex> lock(ch->mu);
      ch->cancelled = true;
      ch->cv.notify_all();
    });
    struct Unregister {
      const base::Context& ctx;
      uint64_t token;
      ~Unregister() { ctx.RemoveOnCancel(token); }
    } unregister{ctx, token};

    std::optional<Clock::time_point> watchdog;
    if (job.watchdog) watchdog = Clock::now() + *job.watchdog;
    // Alone on its worker, the job waits for its first line by reading the
    // worker's output itself, and keeps the reading role while it takes that
    // line in if it is its end.
    struct Role {
      Worker& w;
      bool held = false;
      // Gives the role back; forgets the job id too when it is not 0.
      void Release(int64_t forgetID = 0) {
        if (held) giveRoleBack(w, forgetID);
        held = false;
      }
      ~Role() { Release(); }
    } role{*w};
    if (takeRoleAlone(*w)) role.held = readOwn(w, *ch, watchdog);
    std::optional<Outcome::End> stopped;  // why the stop was sent
    Clock::time_point giveUpAt{};
    auto stop = [&](Outcome::End why) {
      if (stopped) return;
      stopped = why;
      giveUpAt = Clock::now() + kStopGrace;
      (void)w->Send("{\"op\":\"stop\",\"id\":" + std::to_string(id) + "}");  // a dead worker shows as its end
    };

    for (;;) {
      std::string l;
      bool ended = false, cancelled = false, timedOut = false;
      {
        std::unique_lock<std::mutex> lock(ch->mu);
        std::optional<Clock::time_point> until = stopped ? std::optional(giveUpAt) : watchdog;
        auto ready = [&] { return !ch->lines.empty() || ch->ended || (!stopped && ch->cancelled); };
        if (until)
          timedOut = !ch->cv.wait_until(lock, *until, ready);
        else
          ch->cv.wait(lock, ready);
        if (!ch->lines.empty()) {
          l = std::move(ch->lines.front());
          ch->lines.pop_front();
          timedOut = false;
        } else {
          ended = ch->ended;
          cancelled = ch->cancelled;
        }
      }
      if (l.empty()) {
        if (ended) {
          forget(*w, id);
          release(w, false);
          if (stopped) {
            out.end = *stopped;
            return out;
          }
          return crashed(*w);
        }
        if (timedOut && !stopped) {
          stop(Outcome::End::kWatchdog);
          continue;
        }
        if (timedOut) {
          // It does not stop: give it up, and let its worker go once nothing
          // else runs there.
          abandon(w, ch, id);
          out.end = *stopped;
          return out;
        }
        if (cancelled) stop(Outcome::End::kStopped);
        continue;
      }

      boost::system::error_code ec;
      bj::value v = bj::parse(l, ec);
      if (ec || !v.is_object()) {
        role.Release();
        continue;
      }
      const bj::object& o = v.as_object();
      std::string op = str(o, "op");
      if (op != "done") role.Release();  // a host call or an event may take long
      if (op == "call") {
        const bj::value* args = o.if_contains("args");
        base::Result<Value> a = base::Other("Stopped");
        if (!stopped) {
          if (call) {
            w->waiting++;
            a = callWatched(ctx, *ch, call, str(o, "method"), args ? *args : Value());
            w->waiting--;
          } else {
            a = base::Unsupported("no host here");
          }
        }
        if (ctx.Done()) stop(Outcome::End::kStopped);
        bj::object ans;
        ans["op"] = "answer";
        ans["id"] = id;
        if (auto now = jobTime(job)) ans["now"] = *now;
        ans["ok"] = a.ok();
        if (a.ok()) {
          ans["value"] = *a;
        } else {
          ans["message"] = a.error().Message();
          if (const auto* props = base::DetailOf<ErrorProps>(a.error())) ans["props"] = props->props;
        }
        (void)w->Send(base::json::Write(ans));  // a worker that no longer reads shows as its end
        continue;
      }
      if (op == "event") {
        if (event) {
          const bj::value* d = o.if_contains("data");
          event(str(o, "type"), d ? *d : Value());
        }
        continue;
      }
      if (op != "done") continue;
      if (role.held)
        role.Release(id);
      else
        forget(*w, id);
      out.end = endOf(str(o, "end"));
      if (const bj::value* val = o.if_contains("value")) out.value = *val;
      out.message = str(o, "message");
      out.stack = str(o, "stack");
      if (const bj::value* b = o.if_contains("object"); b && b->is_bool()) out.isObject = b->get_bool();
      if (const bj::value* b = o.if_contains("hasStack"); b && b->is_bool()) out.hasStack = b->get_bool();
      if (out.end == Outcome::End::kStopped && stopped) out.end = *stopped;
      // A worker whose job ran out of memory takes no more jobs: the others
      // it holds end as they would.
      release(w, out.end != Outcome::End::kMemory);
      return out;
    }
  }

 private:
  bool isClosed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // The job's line, written in pieces: its input and data are not copied.
  std::string jobLine(Worker& w, const Job& job, int64_t id) const {
    base::json::WriteOptions wo;
    wo.escape_html = false;
    std::string line = "{\"op\":\"job\",\"id\":" + std::to_string(id) + ",\"script\":";
    appendSource(line, w, "script", job.script);
    if (!job.prelude.empty()) {
      line += ",\"prelude\":";
      appendSource(line, w, "globals", job.prelude);
    }
    if (!job.ctx.empty()) {
      line += ",\"ctx\":";
      appendSource(line, w, "ctx", job.ctx);
    }
    line += ",\"requireMessage\":";
    base::json::WriteString(line, job.requireMessage, false);
    line += job.globals ? ",\"globals\":true,\"call\":" : ",\"globals\":false,\"call\":";
    base::json::WriteString(line, job.call, false);
    line += ",\"input\":";
    base::json::AppendWrite(line, job.input, wo);
    line += ",\"data\":";
    base::json::AppendWrite(line, job.data, wo);
    line += ",\"lists\":[";
    for (size_t i = 0; i < job.lists.size(); i++) {
      if (i) line += ',';
      base::json::WriteString(line, job.lists[i], false);
    }
    line += ']';
    if (auto now = jobTime(job)) line += ",\"now\":" + std::to_string(*now);
    line += '}';
    return line;
  }

  // Calls the host with a context that also ends when the worker dies during
  // the call, so a long call (a sleep, a fetch) ends with it.
  static base::Result<Value> callWatched(const base::Context& ctx, Channel& ch, const HostCall& call,
                                         const std::string& method, const Value& args) {
    base::Context callCtx = base::Context::WithCancel(ctx);
    {
      std::lock_guard<std::mutex> lock(ch.mu);
      if (ch.ended) callCtx.Cancel();
      ch.call = callCtx;
    }
    base::Result<Value> r = call(callCtx, method, args);
    std::lock_guard<std::mutex> lock(ch.mu);
    ch.call.reset();
    return r;
  }

  // --- Places and the queue ----------------------------------------------------

  // A place on a worker for one job: waits in the queue, in order, while
  // every place is taken. None when the context ended first (or the engine
  // closed); an error when no worker could be started or the wait was too long.
  std::optional<base::Result<std::shared_ptr<Worker>>> place(const base::Context& ctx) {
    uint64_t token = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    struct Unregister {
      const base::Context& ctx;
      uint64_t token;
      ~Unregister() { ctx.RemoveOnCancel(token); }
    } unregister{ctx, token};

    const auto deadline = Clock::now() + opts_.queueWait;
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t ticket = nextTicket_++;
    queue_.push_back(ticket);
    auto leave = [&] {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      cv_.notify_all();
    };
    for (;;) {
      if (closed_ || ctx.Done()) {
        leave();
        return std::nullopt;
      }
      if (queue_.front() == ticket) {
        auto [fit, roomy] = pickWorker();
        const bool mayStart = static_cast<int>(workers_.size()) + starting_ < opts_.maxWorkers;
        if (auto w = fit ? fit : (mayStart ? nullptr : roomy)) {
          w->runs++;
          noteRuns();
          leave();
          return base::Result<std::shared_ptr<Worker>>(std::move(w));
        }
        // The warm worker being started serves this job: it is not started twice.
        if (mayStart && warming_ == 0) {
          starting_++;
          lock.unlock();
          auto s = startWorker();
          lock.lock();
          starting_--;
          if (!s.ok()) {
            leave();
            return base::Result<std::shared_ptr<Worker>>(
                base::Error::Wrap("cannot start the engine's worker: ", s.error()));
          }
          if (closed_) {
            (void)(*s)->proc->KillTree(std::chrono::milliseconds(0));  // closed meanwhile
          } else {
            houseKeepBy((*s)->idleSince + kIdleWorker);
            workers_.push_back(std::move(*s));
          }
          continue;
        }
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        leave();
        return base::Result<std::shared_ptr<Worker>>(
            i18n::KindErrorf(base::Kind::kTimeout, "同时在跑的函数太多：这次运行排队等了 %s 还没轮到，已放弃",
                             "Too many functions are running at once: this run waited %s in the queue and was given up",
                             base::DurationText(opts_.queueWait)));
      }
    }
  }

  // The workers for one more job (mu_ held). fit: the fullest one with room
  // whose jobs at work (those not waiting for the service) are fewer than
  // kAtWork, so that waiting jobs gather on few processes while working ones
  // spread over several; roomy: of those with room, the one with the fewest
  // jobs at work. Either is null when there is none.
  std::pair<std::shared_ptr<Worker>, std::shared_ptr<Worker>> pickWorker() {
    std::shared_ptr<Worker> fit, roomy;
    int roomyAtWork = 0;
    for (auto& w : workers_) {
      if (w->retiring || w->runs >= opts_.runsPerWorker) continue;
      {
        std::lock_guard<std::mutex> wl(w->mu);
        if (w->dead) continue;
      }
      const int atWork = std::max(0, w->runs - w->waiting.load());
      if (atWork < kAtWork && (!fit || w->runs > fit->runs)) fit = w;
      if (!roomy || atWork < roomyAtWork) roomy = w, roomyAtWork = atWork;
    }
    return {fit, roomy};
  }

  // Notes the jobs running now into the most of this minute (mu_ held).
  void noteRuns() {
    int now = 0;
    for (auto& w : workers_) now += w->runs;
    auto t = clock_->Monotonic();
    if (t - peakSince_ > std::chrono::minutes(1)) {
      lastPeak_ = peak_;
      peak_ = now;
      peakSince_ = t;
    }
    peak_ = std::max(peak_, now);
  }

  // Gives a job's place back. reusable false: the worker takes no more jobs.
  void release(const std::shared_ptr<Worker>& w, bool reusable) {
    std::lock_guard<std::mutex> lock(mu_);
    w->runs--;
    w->done++;
    if (!reusable || w->done >= opts_.jobsPerWorker) w->retiring = true;
    if (w->runs == 0) {
      w->idleSince = clock_->Monotonic();
      w->collected = false;
      houseKeepBy(w->idleSince + kCollectAfter);
    }
    letGoIfDone(w);
    cv_.notify_all();
  }

  // A retiring worker goes once nothing but stuck jobs runs there (mu_ held):
  // with none it is let go (its input closed, it exits), else it is killed.
  void letGoIfDone(const std::shared_ptr<Worker>& w) {
    if (!w->retiring || w->gone || w->runs > w->stuck) return;
    drop(w);
    w->Rouse();
    if (w->stuck > 0)
      (void)w->proc->KillTree(std::chrono::milliseconds(0));  // its reader sees the end
    else
      w->Close();
  }

  // Takes a worker off the list (mu_ held).
  void drop(const std::shared_ptr<Worker>& w) {
    if (w->gone) return;
    w->gone = true;
    workers_.erase(std::remove(workers_.begin(), workers_.end(), w), workers_.end());
    cv_.notify_all();
  }

  // A job whose caller gave up on it: its place stays taken until it ends.
  void abandon(const std::shared_ptr<Worker>& w, const std::shared_ptr<Channel>& ch, int64_t) {
    bool over;
    {
      std::lock_guard<std::mutex> lock(ch->mu);
      ch->abandoned = true;
      over = ch->ended;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (over) {
      w->runs--;
      return;
    }
    w->stuck++;
    w->retiring = true;
    letGoIfDone(w);
  }

  // An abandoned job ended after all (its worker's reading thread).
  void abandonedEnded(const std::shared_ptr<Worker>& w) {
    std::lock_guard<std::mutex> lock(mu_);
    w->stuck--;
    w->runs--;
    letGoIfDone(w);
    cv_.notify_all();
  }

  void forget(Worker& w, int64_t id) {
    std::lock_guard<std::mutex> lock(w.mu);
    w.jobs.erase(id);
  }

  // The end of a job whose worker died: the engine's closing stops it.
  Outcome crashed(Worker& w) {
    Outcome out;
    out.end = isClosed() ? Outcome::End::kStopped : Outcome::End::kCrashed;
    std::lock_guard<std::mutex> lock(w.mu);
    out.message = w.why;
    if (w.cpuLimit && out.end == Outcome::End::kCrashed) out.end = Outcome::End::kWatchdog;
    return out;
  }

  // --- Workers --------------------------------------------------------------------

  // Starts a worker on the starting thread and its reading thread.
  base::Result<std::shared_ptr<Worker>> startWorker() {
    std::packaged_task<base::Result<std::unique_ptr<platform::Process>>()> task([this] {
      platform::Command cmd(opts_.program, opts_.args);
      cmd.in = platform::Stdio::kPipe;
      cmd.out = platform::Stdio::kPipe;
      cmd.err = platform::Stdio::kInherit;
      // Project code runs there: none of the service's environment (its
      // secrets among it) goes along.
      cmd.env = std::vector<std::string>{};
      return launcher_->Start(cmd);
    });
    auto result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(startMu_);
      if (startEnd_) return base::Canceled("the engine is closing");
      starts_.push_back(std::move(task));
      startCv_.notify_all();
    }
    PELMAR_ASSIGN(auto proc, result.get());
    auto w = std::make_shared<Worker>();
    w->in = std::move(proc->Stdin());
    w->out = std::move(proc->Stdout());
    w->proc = std::move(proc);
    // Whoever holds the reading role reads what is there and then polls.
    if (int fl = ::fcntl(w->out.get(), F_GETFL); fl < 0 || ::fcntl(w->out.get(), F_SETFL, fl | O_NONBLOCK) < 0) {
      base::Error err = base::FromErrno(errno, "fcntl");
      (void)w->proc->KillTree(std::chrono::milliseconds(0));  // not used either way
      return err;
    }
    w->idleSince = clock_->Monotonic();
    started_.fetch_add(1);
    std::weak_ptr<EngineImpl> engine = weak_from_this();
    std::thread([w, engine] { readLoop(w, engine); }).detach();
    return w;
  }

  // The starting thread: starts workers in turn.
  void starterLoop() {
    std::unique_lock<std::mutex> lock(startMu_);
    for (;;) {
      startCv_.wait(lock, [this] { return startEnd_ || !starts_.empty(); });
      while (!starts_.empty()) {
        auto task = std::move(starts_.front());
        starts_.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
      if (startEnd_) return;
    }
  }

  // Makes the housekeeping run by `at` on the engine's clock (mu_ held).
  void houseKeepBy(Clock::time_point at) {
    if (closed_ || (houseKeepAt_ && *houseKeepAt_ <= at)) return;
    houseTimer_.Stop();  // replaced by the earlier one
    houseKeepAt_ = at;
    std::weak_ptr<EngineImpl> engine = weak_from_this();
    houseTimer_ = clock_->AfterFunc(life_, std::max(Clock::duration(0), at - clock_->Monotonic()), [engine] {
      if (auto e = engine.lock()) e->houseKeep();
    });
  }

  // The workers with no job: each is asked to collect its garbage once it
  // has had none for kCollectAfter, and after kIdleWorker it goes, beyond
  // those the recent load needs (the most jobs at once in the last minute or
  // two, in workers) and the warm ones. Runs on the clock's timer.
  void houseKeep() {
    std::vector<std::shared_ptr<Worker>> collect;
    bool allIdle = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      houseKeepAt_.reset();
      if (closed_) return;
      noteRuns();
      const int need = std::max<int>(static_cast<int>(opts_.warm),
                                     (std::max(peak_, lastPeak_) + opts_.runsPerWorker - 1) / opts_.runsPerWorker);
      const auto now = clock_->Monotonic();
      auto next = now + kHousekeeping;
      std::vector<std::shared_ptr<Worker>> idle;
      for (auto& w : workers_) {
        if (w->runs != 0) allIdle = false;
        if (w->runs != 0 || w->retiring) continue;
        // The reading thread of a worker with no job rests: one that ended or
        // said something meanwhile is read now.
        pollfd p{w->out.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) w->Peek();
        if (!w->collected && now - w->idleSince >= kCollectAfter) {
          w->collected = true;
          collect.push_back(w);
        } else if (!w->collected) {
          next = std::min(next, w->idleSince + kCollectAfter);
        }
        if (now - w->idleSince >= kIdleWorker)
          idle.push_back(w);
        else
          next = std::min(next, w->idleSince + kIdleWorker);
      }
      for (auto& w : idle) {
        if (static_cast<int>(workers_.size()) <= need) break;
        w->retiring = true;
        letGoIfDone(w);
      }
      if (!workers_.empty()) houseKeepBy(next);
    }
    for (auto& w : collect) (void)w->Send("{\"op\":\"collect\"}");  // a worker that no longer reads shows as its end
    // No job runs: what the jobs' lines and their callers left in this
    // process's allocator goes back to the system too.
    if (!collect.empty() && allIdle) platform::ReleaseFreeMemory();
  }

  // Starts the warm workers (on a task of its own, after the first job came).
  void keepWarm() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_ || static_cast<int>(workers_.size()) + starting_ >= std::min<int>(opts_.warm, opts_.maxWorkers))
          return;
        starting_++;
        warming_++;
      }
      auto s = startWorker();
      std::lock_guard<std::mutex> lock(mu_);
      starting_--;
      warming_--;
      cv_.notify_all();  // a job waiting for it starts one of its own when it failed
      if (!s.ok()) {
        base::Logf("启动 JavaScript 工作进程失败：%v", s.error());
        return;
      }
      houseKeepBy((*s)->idleSince + kIdleWorker);
      workers_.push_back(std::move(*s));
      cv_.notify_all();
    }
  }

  // Takes the reading role of a worker for a job that is alone there; false
  // when another thread holds it, another job runs there or the output ended.
  // (The reading thread then has work, and is told.)
  static bool takeRoleAlone(Worker& w) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(w.mu);
      if (!w.reading && !w.outEnded && w.jobs.size() == 1) {
        w.reading = true;
        return true;
      }
      wake = w.readerWanted();
    }
    if (wake) w.roleCv.notify_all();
    return false;
  }

  // Gives the reading role back (and forgets the job forgetID when not 0);
  // the reading thread is woken only when it has work.
  static void giveRoleBack(Worker& w, int64_t forgetID = 0) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(w.mu);
      w.reading = false;
      if (forgetID) w.jobs.erase(forgetID);
      wake = w.readerWanted();
    }
    if (wake) w.roleCv.notify_all();
  }

  // Reads what the worker sent (the reading role held) and hands each whole
  // line to its job. False at the end of its output: the worker closed it, or
  // broke the protocol and was killed.
  static bool readSome(const std::shared_ptr<Worker>& w, const std::weak_ptr<EngineImpl>& engine) {
    for (;;) {
      ssize_t got = ::read(w->out.get(), w->chunk.get(), Worker::kChunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (got <= 0) return false;
      std::string& buf = w->buf;
      buf.append(w->chunk.get(), static_cast<size_t>(got));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
        deliver(w, engine, buf.substr(start, nl - start));
      buf.erase(0, start);
      if (buf.size() > kMaxLine) {
        // The worker breaks the protocol: it cannot be talked to any more.
        w->tooLong = true;
        (void)w->proc->KillTree(std::chrono::milliseconds(0));  // it is dropped either way
        return false;
      }
      // A short read most often took all there was: poll tells of the rest.
      if (static_cast<size_t>(got) < Worker::kChunk) return true;
    }
  }

  // Hands one line of a worker to the job it names.
  static void deliver(const std::shared_ptr<Worker>& w, const std::weak_ptr<EngineImpl>& engine, std::string line) {
    bool done = false;
    int64_t id = lineID(line, &done);
    if (id < 0) {
      boost::system::error_code ec;
      bj::value v = bj::parse(line, ec);
      if (!ec && v.is_object() && str(v.as_object(), "op") == "fatal") w->fatal = str(v.as_object(), "message");
      return;
    }
    std::shared_ptr<Channel> ch;
    {
      std::lock_guard<std::mutex> lock(w->mu);
      auto it = w->jobs.find(id);
      if (it != w->jobs.end()) ch = it->second;
      if (ch && done) {
        std::lock_guard<std::mutex> cl(ch->mu);
        if (ch->abandoned) w->jobs.erase(it);
      }
    }
    if (!ch) return;  // a job that is over
    bool abandonedEnd = false;
    {
      std::lock_guard<std::mutex> lock(ch->mu);
      if (ch->abandoned) {
        abandonedEnd = done;
      } else {
        ch->lines.push_back(std::move(line));
        ch->cv.notify_all();
      }
    }
    if (abandonedEnd)
      if (auto e = engine.lock()) e->abandonedEnded(w);
  }

  // A job alone on its worker reads the worker's output itself (the reading
  // role taken) until a line for it came, the worker's output ended, the job
  // was cancelled or its watchdog is due, or for kLeadFor at most. Lines for
  // jobs that came meanwhile are handed to them. True when a line came for
  // it: it still holds the role; else the role is given back.
  bool readOwn(const std::shared_ptr<Worker>& w, Channel& ch, std::optional<Clock::time_point> watchdog) {
    const auto until = std::min(Clock::now() + kLeadFor, watchdog.value_or(Clock::time_point::max()));
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(ch.mu);
        if (!ch.lines.empty()) return true;
        if (ch.ended || ch.cancelled) break;
      }
      const auto now = Clock::now();
      if (now >= until) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
      pollfd p{w->out.get(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kLeadSlice).count()));
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      if (!readSome(w, weak_from_this())) {
        outputEnded(w, weak_from_this());  // tells every job, this one too
        return false;
      }
    }
    giveRoleBack(*w);
    return false;
  }

  // A worker's reading thread: reads its output while it has work (jobs
  // that do not read it themselves, or the worker's end to see); at the
  // output's end, tells every job and the engine.
  static void readLoop(std::shared_ptr<Worker> w, std::weak_ptr<EngineImpl> engine) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(w->mu);
        w->roleCv.wait(lock, [&] { return w->readerWanted(); });
        if (w->outEnded) return;  // the job that read the end told everyone
        w->peek = false;          // the poll below is the look it asked for
      }
      pollfd p{w->out.get(), POLLIN, 0};
      int n = ::poll(&p, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      {
        std::unique_lock<std::mutex> lock(w->mu);
        w->readerWaits = true;
        w->roleCv.wait(lock, [&] { return !w->reading; });
        w->readerWaits = false;
        if (w->outEnded) return;
        w->reading = true;
      }
      if (n < 0 || !readSome(w, engine)) break;
      std::lock_guard<std::mutex> lock(w->mu);
      w->reading = false;  // only this thread waits for the role
    }
    outputEnded(w, engine);
  }

  // The worker has closed its output (the reading role held, and kept): it
  // ends now or is made to, and every job and the engine hear of it.
  static void outputEnded(const std::shared_ptr<Worker>& w, const std::weak_ptr<EngineImpl>& engine) {
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->outEnded = true;
      w->reading = false;
    }
    w->roleCv.notify_all();
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    auto st = w->proc->Wait(ctx);
    if (!st.ok()) {
      (void)w->proc->KillTree(std::chrono::milliseconds(0));  // it is dropped either way
      st = w->proc->Wait(base::Context::Background());
    }
    std::vector<std::shared_ptr<Channel>> jobs;
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->dead = true;
      if (w->tooLong)
        w->why = "it sent more than 64 MiB at once";
      else if (!w->fatal.empty())
        w->why = w->fatal;
      else if (st.ok())
        w->why = st->String();
      w->cpuLimit = st.ok() && st->signal == SIGXCPU;
      for (auto& [id, ch] : w->jobs) jobs.push_back(ch);
    }
    int abandonedJobs = 0;
    for (auto& ch : jobs) {
      std::lock_guard<std::mutex> lock(ch->mu);
      ch->ended = true;
      if (ch->abandoned) abandonedJobs++;
      if (ch->call) ch->call->Cancel();
      ch->cv.notify_all();
    }
    if (auto e = engine.lock()) e->workerEnded(w, abandonedJobs);
  }

  void workerEnded(const std::shared_ptr<Worker>& w, int abandonedJobs) {
    std::lock_guard<std::mutex> lock(mu_);
    w->stuck -= abandonedJobs;
    w->runs -= abandonedJobs;
    drop(w);
  }

  EngineOptions opts_;
  platform::Launcher* launcher_;
  base::Clock* clock_;
  // Ends with Close: the housekeeping's timer goes with it.
  base::Context life_ = base::Context::WithCancel(base::Context::Background());
  std::atomic<uint64_t> started_{0};
  std::atomic<int64_t> nextID_{1};
  std::once_flag warmed_;

  mutable std::mutex mu_;                         // the engine's lock: the list of workers, their places and the queue
  std::condition_variable cv_;                    // a place may have freed up
  std::vector<std::shared_ptr<Worker>> workers_;  // guarded by mu_
  int starting_ = 0;                              // guarded by mu_: workers being started
  int warming_ = 0;                               // guarded by mu_: of those, warm ones (keepWarm)
  std::deque<uint64_t> queue_;                    // guarded by mu_: jobs waiting, in order
  uint64_t nextTicket_ = 0;                       // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
  int peak_ = 0, lastPeak_ = 0;                   // guarded by mu_: the most jobs at once, this minute and the last
  Clock::time_point peakSince_;                   // guarded by mu_, on the engine's clock
  base::Timer houseTimer_;                        // guarded by mu_: the next housekeeping
  std::optional<Clock::time_point> houseKeepAt_;  // guarded by mu_: when it is due; none: not armed

  std::mutex startMu_;  // the starting thread's queue
  std::condition_variable startCv_;
  std::deque<std::packaged_task<base::Result<std::unique_ptr<platform::Process>>()>> starts_;  // guarded by startMu_
  bool startEnd_ = false;                                                                      // guarded by startMu_
  std::thread starter_;
};

}  // namespace

std::shared_ptr<Engine> NewEngine(EngineOptions opts) { return std::make_shared<EngineImpl>(std::move(opts)); }

}  // namespace pelmar::localfn::js
