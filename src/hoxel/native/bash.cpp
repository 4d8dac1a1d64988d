/*
 * Runs shell commands for the bash tool and turns their output and exit into its answer. startProc
 * launches the shell with one copier thread per output pipe and a detached thread that waits for
 * the process, joins the copiers, flushes and only then sets proc::done. runBash sleeps in
 * waitChange until that result, a poke from a cancelled context or its next tick, then checks
 * every condition itself. A command that leaves the call is handed to bgBash through callbacks
 * that share the same proc.
 */
#include "hoxel/native/bash.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/io.h"
#include "base/log.h"
#include "base/scope.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/tasks.h"
#include "hoxel/native/tools.h"

namespace hoxel::native {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr auto kDefaultLimit = 120s;
constexpr auto kMaxLimit = 600s;
constexpr auto kTick = 400ms;
// How long a command may still finish by itself after an urgent message before it is moved to the
// background.
constexpr auto kUrgentGrace = 1500ms;
constexpr auto kWaitDelay = 2s;
constexpr auto kStopGrace = 2s;
constexpr size_t kProgressText = 16384;
constexpr size_t kModelText = 30000;
constexpr size_t kMovedText = 15000;
constexpr size_t kCardText = 65536;

bj::array textDisplay(const std::string& text) {
  return bj::array{bj::object{{"type", "content"}, {"content", bj::object{{"type", "text"}, {"text", text}}}}};
}

// Copies fd into sink until its end, a read error, or until stop becomes
// readable (the wait delay ran out).
void copyOut(base::Fd fd, int stop, byteSink* sink) {
  std::string buf(65536, '\0');
  bool sinkOK = true;
  for (;;) {
    pollfd p[2] = {{fd.get(), POLLIN, 0}, {stop, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the data: a process that never stops writing would otherwise keep this loop,
    // and the join that waits for it, going forever.
    if (p[1].revents) return;
    ssize_t k = ::read(fd.get(), buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    // A sink that fails is not written to again; the pipe is still drained
    // so that the command never blocks on it.
    if (sinkOK) sinkOK = sink->Write(std::string_view(buf.data(), static_cast<size_t>(k))).ok();
  }
}

// The command as the session's background tasks drive it, its output
// buffer registered for task_output.
void toBackground(const toolInvocation& inv, const std::shared_ptr<proc>& p, const std::string& description) {
  // Readers of a background command's output want its tail (task_output,
  // the note, the summary line): no more is copied.
  auto tail = [p] { return p->buf->tail(lockedBuf::kRingMax); };
  // The call id doubles as the task id that the model is told.
  inv.r->s->setBgOut(inv.callId, tail);
  bgProc b;
  b.output = tail;
  b.wait = [p](const base::Context& stop) {
    // Without this hook a stop would go unnoticed until the wait below runs out. It holds the
    // proc, so it is removed again after the loop.
    uint64_t tie = stop.OnCancel([p] { p->poke(); });
    uint64_t gen = 0;
    bool byItself = false;
    for (;;) {
      // The result is looked at before the stop, so a command that ended just as it was being
      // stopped still counts as ended by itself.
      if (p->waitFor(0s)) {
        byItself = true;
        break;
      }
      if (stop.Done()) break;
      gen = p->waitChange(gen, steady::now() + 1h);
    }
    stop.RemoveOnCancel(tie);
    return byItself;
  };
  b.kill = [p] { (void)p->kill(); };
  b.exitCode = [p] {
    auto r = p->waitFor(0s);
    return r ? exitCode(*r) : -1;
  };
  b.start = p->start;
  bgBash(inv, std::move(b), description);
}

}  // namespace

int exitCode(const waitResult& w) {
  if (!w.status) return -1;
  if (w.status->signal != 0) return -1;
  return w.status->code;
}

bool leftRunning(const waitResult& w) { return w.leftRunning && w.status && w.status->Success(); }

std::optional<waitResult> proc::waitFor(steady::duration d) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, d, [&] { return done.has_value(); });
  return done;
}

waitResult proc::wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done.has_value(); });
  return *done;
}

waitResult proc::kill() {
  tree->kill(false);
  // When the result is already there, this returns at once.
  if (auto r = waitFor(kStopGrace)) return *r;
  tree->kill(true);
  return wait();
}

void proc::poke() {
  std::lock_guard lock(mu);
  // Counting the pokes, rather than only notifying, keeps one that comes while nobody waits from
  // being lost.
  ++gen;
  cv.notify_all();
}

uint64_t proc::waitChange(uint64_t seen, steady::time_point until) {
  std::unique_lock lock(mu);
  // If the caller saw 3 and a poke has since made it 4, this returns at once. It also does so
  // whenever done is set, so a loop must check for the result first or it will spin.
  cv.wait_until(lock, until, [&] { return done.has_value() || gen != seen; });
  return gen;
}

std::vector<std::string> plainOutputEnv(const std::string& sh) {
  std::vector<std::string> e{"NO_COLOR=1", "PAGER=cat", "GIT_PAGER=cat"};
  if (!isPowerShell(sh)) e.push_back("TERM=dumb");
  return e;
}

std::vector<std::string> plainOutputEnv() { return plainOutputEnv(shell()); }

base::Result<std::shared_ptr<proc>> startProc(const std::string& sh, const std::string& command, const std::string& dir,
                                              std::vector<std::string> env) {
  // The engine adopts what a command's processes orphan, so that the whole
  // tree can be ended; without it (an old kernel) the process group and the
  // shell's descendants are still ended.
  static std::once_flag adopt;
  // Adoption is a setting of the whole process, so it is tried once; a failure is only logged and
  // commands still run.
  std::call_once(adopt, [] {
    if (auto st = platform::AdoptOrphans(); !st.ok()) base::Logf("无法收养命令留下的子进程：%s", st.error().Message());
  });
  platform::ReapAdopted();
  static std::atomic<uint64_t> serial{0};
  // Child processes inherit this variable, so it marks the command's whole tree. Pid and serial
  // keep it unique: the second command of process 412 gets HOXEL_COMMAND_TREE=412-2.
  const std::string mark =
      base::Format("HOXEL_COMMAND_TREE=%d-%d", static_cast<int64_t>(::getpid()), static_cast<int64_t>(++serial));
  env.push_back(mark);

  auto p = std::make_shared<proc>();
  p->buf = std::make_shared<lockedBuf>();
  auto [cmd, flush] = ShellCommand(sh, command, p->buf.get());
  p->cmd = std::move(cmd);
  p->cmd.cmd.dir = dir;
  p->cmd.cmd.env = std::move(env);
  p->cmd.cmd.in = platform::Stdio::kNull;
  p->start = steady::now();
  PELMAR_ASSIGN(p->process, platform::RealLauncher().Start(p->cmd.cmd));
  p->tree = std::make_unique<procTree>(p->process.get(), mark);

  // The copiers stop early only when the wait delay runs out.
  int stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) {
    // The error is taken first because ending the process could change errno. The shell is already
    // running here and must not outlive the failed start.
    auto err = base::FromErrno(errno, "eventfd");
    (void)p->process->KillTree(0ms);
    return err;
  }
  struct copying {
    std::mutex mu;
    std::condition_variable cv;
    int left = 0;
  };
  // Shared ownership, because the threads using it go on after startProc has returned.
  auto c = std::make_shared<copying>();
  std::vector<std::thread> copiers;
  auto copier = [&](base::Fd fd, byteSink* sink) {
    if (!fd.ok()) return;
    {
      std::lock_guard lock(c->mu);
      // Counted before the thread exists, so the waiting thread cannot see zero while a copier is
      // still about to start.
      c->left++;
    }
    copiers.emplace_back([c, fd = std::move(fd), stopFd, sink]() mutable {
      copyOut(std::move(fd), stopFd, sink);
      std::lock_guard lock(c->mu);
      c->left--;
      c->cv.notify_all();
    });
  };
  copier(std::move(p->process->Stdout()), p->cmd.out);
  copier(std::move(p->process->Stderr()), p->cmd.err);

  // The thread holds p, so the proc, its buffer and its sinks live until the end is recorded, even
  // if every other owner has let go.
  std::thread([p, c, copiers = std::move(copiers), stopFd, flush = std::move(flush)]() mutable {
    waitResult w;
    auto st = p->process->Wait(base::Context::Background());
    if (st.ok()) {
      w.status = *st;
    } else {
      w.err = st.error();
    }
    {
      std::unique_lock lock(c->mu);
      // The shell is gone, but a child may still hold the pipes: after "sleep 60 &" the copiers
      // see no end, and after 2 s leftRunning is set.
      if (!c->cv.wait_for(lock, kWaitDelay, [&] { return c->left == 0; })) {
        w.leftRunning = true;
        // An eventfd takes an 8-byte value. Nobody reads it back, so it stays readable and stops
        // both copiers.
        uint64_t one = 1;
        (void)base::WriteAllErrno(stopFd, &one, sizeof one);
      }
    }
    // Joined before stopFd is closed, since a copier may still poll it, and before flush, so that
    // no more output is being written.
    for (auto& t : copiers) t.join();
    ::close(stopFd);
    p->tree->close();
    flush();
    std::lock_guard lock(p->mu);
    // Set last: whoever sees the result can rely on the output being complete.
    p->done = w;
    p->cv.notify_all();
  }).detach();
  return p;
}

std::vector<std::string> commandEnv(session& s, const std::string& sh) {
  const Options& opt = s.a->options();
  std::vector<std::string> extra = plainOutputEnv(sh);
  if (opt.BashEnv) {
    auto more = opt.BashEnv(s.currentID(), s.clientMetaMap());
    extra.insert(extra.end(), more.begin(), more.end());
  }
  return shellEnv(opt, s.a->config(), extra);
}

base::Result<std::shared_ptr<proc>> startProc(const toolInvocation& inv, const std::string& command) {
  session& s = *inv.r->s;
  // Read once, so that the environment is made for the same shell that is then started.
  std::string sh = shell();
  return startProc(sh, command, s.cwd(), commandEnv(s, sh));
}

std::string span(std::chrono::seconds d) { return base::DurationText(std::max(d, std::chrono::seconds(0))); }

void progress(const toolInvocation& inv, const std::string& text) {
  inv.r->out(acp::SessionUpdate(
      bj::object{{"sessionUpdate", "tool_call_update"}, {"toolCallId", inv.callId}, {"content", textDisplay(text)}}));
}

std::chrono::seconds bashLimit(const bj::object& args) {
  std::chrono::seconds limit(num(args, "timeout"));
  // A timeout of 0 or -5 gives 120 s, 45 stays 45 s, and 900 is cut to 600 s.
  if (limit <= 0s) return kDefaultLimit;
  return std::min<std::chrono::seconds>(limit, kMaxLimit);
}

toolResult runBash(const toolInvocation& inv, const bj::object& args) {
  // The command starts.
  const std::string command = str(args, "command");
  if (base::TrimSpace(command).empty()) return toolResult{"empty command", {}, true, std::nullopt};
  std::string description = str(args, "description");
  if (description.empty()) description = command;
  auto started = startProc(inv, command);
  if (!started.ok()) return toolResult{englishText(started.error()), {}, true, std::nullopt};
  std::shared_ptr<proc> p = *started;

  // Asked for the background: the answer comes at once.
  if (flag(args, "run_in_background")) {
    toBackground(inv, p, description);
    return toolResult{base::Format("Started in the background (task id %s). You will be notified when it finishes; "
                                   "use task_output to check on it, task_stop to stop it.",
                                   inv.callId),
                      {},
                      false,
                      bj::array{}};
  }

  // The time limit.
  const std::chrono::seconds limit = bashLimit(args);
  // Derived from the call's own context, so it is done both when the limit passes and when the
  // user interrupts.
  base::Context timed = base::Context::WithTimeout(inv.ctx, limit);

  // Every signal only wakes the loop below, which looks at them all.
  auto [moved, cleanup] = inv.r->s->detachable(inv.callId);
  auto atEnd = base::Defer(cleanup);
  // A sub-agent's commands are never moved for an urgent message: that is
  // for the main turn to take in.
  std::optional<base::Context> urgent;
  if (!inv.r->sub) urgent = inv.r->s->urgentWait();
  std::vector<std::pair<base::Context, uint64_t>> watched;
  auto watch = [&](const base::Context& c) { watched.emplace_back(c, c.OnCancel([p] { p->poke(); })); };
  watch(timed);
  watch(moved);
  if (urgent) watch(*urgent);
  // Takes watched by reference, so contexts added later in the loop are unhooked too.
  auto unwatchAtEnd = base::Defer([&watched] {
    for (auto& [c, t] : watched) c.RemoveOnCancel(t);
  });

  auto moveAway = [&](const char* why) {
    // From here the loop no longer runs, so this call's time limit stops applying to the command.
    toBackground(inv, p, description);
    return toolResult{base::Format(std::string(why), inv.callId) + p->buf->headTail(kMovedText),
                      {},
                      false,
                      textDisplay(p->buf->tail(kCardText))};
  };

  // Wait for the end, the time limit, a move to the background or an urgent message.
  std::optional<std::string> note;
  std::optional<waitResult> result;
  constexpr auto kNever = steady::time_point::max();
  steady::time_point urgentAt = kNever;  // when the urgent grace ends
  uint64_t gen = 0;
  auto nextTick = steady::now() + kTick;
  for (;;) {
    // Checked first, so a command that finishes just as the limit passes is reported with its own
    // exit code, not as timed out.
    if ((result = p->waitFor(0s))) break;
    if (timed.Done()) {
      result = p->kill();
      // Both cases end timed; only an interruption also ends the call's own context.
      note = inv.ctx.Done() ? std::string("interrupted by the user")
                            : "timed out after " + span(limit) + "; for long-running commands use run_in_background";
      break;
    }
    if (moved.Done()) {
      return moveAway(
          "The user moved this command to the background (task id %s); it is still running. You will be "
          "notified when it finishes. Output so far:\n");
    }
    if (urgent && urgent->Done()) {
      // A context that is done stays done; keeping it would start the grace again on each pass and
      // the move would never come.
      urgent.reset();
      urgentAt = steady::now() + kUrgentGrace;
    }
    auto now = steady::now();
    if (now >= urgentAt) {
      urgentAt = kNever;
      if (inv.r->s->isUrgent()) {
        return moveAway(
            "Moved to the background because the user sent a message mid-turn (task id %s); it is still "
            "running. You will be notified when it finishes. Output so far:\n");
      } else {
        // The urgent state passed during the grace. The old context is used up, so a new one is
        // needed to hear of the next message.
        urgent = inv.r->s->urgentWait();
        watch(*urgent);
      }
    }
    if (now >= nextTick) {
      // The card is updated at most once per tick, and only when there is new output.
      if (p->buf->checkGrew()) progress(inv, p->buf->tail(kProgressText));
      nextTick = now + kTick;
    }
    gen = p->waitChange(gen, std::min(nextTick, urgentAt));
  }

  // The answer: exit code and output.
  const int code = exitCode(*result);
  const size_t size = p->buf->size();
  std::string text = size == 0 ? "(no output)" : p->buf->headTail(kModelText);
  if (note) {
    // The note replaces the exit code, which after a kill says nothing about the command itself.
    text += "\n[command " + *note + "]";
  } else if (code != 0) {
    text += base::Format("\n[exit code %d]", code);
  }
  if (!note && leftRunning(*result))
    text +=
        "\n[something the command started is still running; its output from here on is not captured. For servers "
        "and watchers use run_in_background]";
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - p->start);
  // Rounded to the nearest second: 12499 ms shows as 12s, 12500 ms as 13s.
  if (took > 10s) text += "\n[took " + span(std::chrono::seconds((took.count() + 500) / 1000)) + "]";
  toolResult res;
  res.text = std::move(text);
  res.isError = note.has_value() || code != 0;
  // The card shows the latest output only, while the model's text keeps the head and the tail.
  res.display = size == 0 ? bj::array{} : textDisplay(p->buf->tail(kCardText));
  return res;
}

}  // namespace hoxel::native
