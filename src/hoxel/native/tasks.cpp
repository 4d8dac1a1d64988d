// Background tasks of a session: the task list shown to the client, stopping
// and moving tasks, the notes that tell the model a task ended, the automatic
// turn that takes such a note in while the session is idle, and the
// task_output and task_stop tools.
//
// Every list operation takes the session lock `mu` only around the maps; task
// lists are sent and stop functions called after it is released.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/format.h"
#include "base/io.h"
#include "base/log.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/native/agent.h"
#include "hoxel/native/session.h"
#include "hoxel/native/tasks.h"
#include "hoxel/native/tools.h"
#include "platform/process.h"

namespace hoxel::native {

namespace platform = pelmar::platform;

namespace {

constexpr size_t kTaskOutputTail = 30000;
constexpr size_t kNoteTail = 8000;

// The last max bytes of a text, starting at a whole character.
std::string tailText(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t at = s.size() - max;
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return s.substr(at);
}

// A duration as the model reads it: 45s, 2m0s, 1h2m5s.
std::string span(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) return base::Format("%dh%dm%ds", h, m, s);
  if (m > 0) return base::Format("%dm%ds", m, s);
  return base::Format("%ds", s);
}

}  // namespace

std::string lastLine(const std::string& text) {
  std::string t = base::TrimSpace(text);
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

size_t waitFirst(const std::vector<base::Context>& signals) {
  base::Context any = base::Context::WithCancel(base::Context::Background());
  std::vector<uint64_t> ties;
  for (const base::Context& c : signals) ties.push_back(c.OnCancel([any] { any.Cancel(); }));
  while (any.Wait(std::chrono::hours(1))) {
  }
  for (size_t i = 0; i < signals.size(); ++i) signals[i].RemoveOnCancel(ties[i]);
  for (size_t i = 0; i < signals.size(); ++i)
    if (signals[i].Done()) return i;
  return signals.size();
}

// --- the engine's background threads ---

void Agent::spawn(std::function<void()> fn) {
  {
    std::lock_guard l(bgMu_);
    ++bgN_;
  }
  std::thread([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      base::Logf("background task: agent=native err=%s", e.what());
    }
    std::lock_guard l(bgMu_);
    if (--bgN_ == 0) bgCv_.notify_all();
  }).detach();
}

// --- the task list ---

void session::pushTasks() {
  std::vector<acpx::Task> list;
  {
    std::lock_guard l(mu);
    for (const auto& [tid, t] : tasks) list.push_back(t);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const acpx::Task& x, const acpx::Task& y) { return x.startedAt < y.startedAt; });
  bj::array arr;
  for (const acpx::Task& t : list) arr.push_back(acp::Encode(t));
  send(acp::SessionUpdate::Info("", bj::object{{"tasks", arr}}));
}

void session::track(const std::string& taskId, const std::string& type, const std::string& description,
                    std::function<void()> stop) {
  {
    std::lock_guard l(mu);
    auto [it, fresh] = tasks.try_emplace(taskId);
    acpx::Task& t = it->second;
    if (fresh) {
      t.id = taskId;
      t.toolCallId = taskId;
      t.type = type;
      t.description = oneLine(description, 160);
      t.startedAt = nowMillis();
    }
    t.status = "running";
    t.background = true;
    stops[taskId] = std::move(stop);
  }
  pushTasks();
}

void session::finishTask(const std::string& taskId, const std::string& status, const std::string& summary) {
  {
    std::lock_guard l(mu);
    stops.erase(taskId);
    if (auto it = tasks.find(taskId); it != tasks.end()) {
      it->second.status = status;
      it->second.endedAt = nowMillis();
      it->second.summary = oneLine(summary, 200);
    }
  }
  pushTasks();
}

bool session::stopTask(const std::string& taskId) {
  std::function<void()> stop;
  {
    std::lock_guard l(mu);
    auto it = stops.find(taskId);
    if (it == stops.end()) return false;
    stop = it->second;
  }
  if (stop) stop();
  return true;
}

void session::stopAll() {
  std::vector<std::function<void()>> all;
  {
    std::lock_guard l(mu);
    for (const auto& [tid, f] : stops) all.push_back(f);
  }
  for (auto& f : all)
    if (f) f();
}

std::pair<base::Context, std::function<void()>> session::detachable(const std::string& callId) {
  base::Context sig = base::Context::WithCancel(base::Context::Background());
  uint64_t n = 0;
  {
    std::lock_guard l(mu);
    n = ++fgSeq;
    fg.insert_or_assign(callId, std::make_pair(n, sig));
  }
  std::weak_ptr<session> ws = weak_from_this();
  auto cleanup = [ws, callId, n] {
    auto s = ws.lock();
    if (!s) return;
    std::lock_guard l(s->mu);
    if (auto it = s->fg.find(callId); it != s->fg.end() && it->second.first == n) s->fg.erase(it);
  };
  return {sig, cleanup};
}

bool session::detach(const std::string& callId) {
  std::optional<base::Context> sig;
  {
    std::lock_guard l(mu);
    auto it = fg.find(callId);
    if (it == fg.end()) return false;
    sig = it->second.second;
    fg.erase(it);
  }
  sig->Cancel();
  return true;
}

void session::setBgOut(const std::string& taskId, std::function<std::string()> output) {
  std::lock_guard l(mu);
  bgOut[taskId] = std::move(output);
}

// --- telling the model ---

void session::notifyDone(const std::string& text) {
  const std::string note = "<background-task-notification>\n" + text + "\n</background-task-notification>";
  {
    std::lock_guard l(mu);
    // After the engine's close no turn starts by itself: the note waits for
    // the next turn the client begins.
    if (busy || a->closed()) {
      queue.push_back(queued{"", {}, note, false});
      return;
    }
  }
  std::shared_ptr<session> self = shared_from_this();
  a->spawn([self, note] { self->autoTurn(note); });
}

void session::autoTurn(const std::string& note) {
  auto turn = begin();
  if (!turn.ok() || a->closed()) {
    // A turn started meanwhile and takes the note in, or the engine closed
    // after the note was sent here (its Close did not see this turn).
    if (turn.ok()) turn->second();
    std::lock_guard l(mu);
    queue.push_back(queued{"", {}, note, false});
    return;
  }
  auto [ctx, finish] = *turn;
  send(acp::SessionUpdate::Info("", bj::object{{"autoTurn", true}}));
  struct atEnd {
    session& s;
    const finishFn& f;
    ~atEnd() {
      f();
      s.send(acp::SessionUpdate::Info("", bj::object{{"autoTurn", false}}));
    }
  } end{*this, finish};

  llm::Message m;
  m.Role = "user";
  m.Content.push_back(llm::TextPart(note));
  addMsg("", std::nullopt, m);

  std::shared_ptr<run> r = a->newRun(shared_from_this());
  base::Status st;
  if (!r->model) {
    st = Available(a->config());
    if (st.ok()) st = base::Other("no model is configured");
  } else {
    a->addMCPTools(ctx, *r);
    for (;;) {
      st = r->loop(ctx);
      if (!st.ok() || endIfIdle(finish)) break;
    }
  }
  if (!st.ok() && !base::Is(st.error(), ErrStopped()) && !ctx.Done()) {
    std::string text = std::string(i18n::T("处理后台任务的结果时出错：", "Error handling a background task's result: ")) +
                       oneLine(st.error().Message(), 200);
    send(acp::SessionUpdate::Info("", bj::object{{"notice", text}}));
  }
}

// --- a command in the background ---

void bgBash(const toolInvocation& inv, bgProc p, const std::string& description) {
  std::shared_ptr<session> s = inv.r->s;
  const std::string id = inv.callId;
  base::Context stop = base::Context::WithCancel(base::Context::Background());
  s->track(id, "local_bash", description, [stop] { stop.Cancel(); });
  auto shared = std::make_shared<bgProc>(std::move(p));
  s->a->spawn([s, id, stop, shared, description] {
    bgProc& p = *shared;
    const bool byItself = p.wait(stop);
    if (!byItself) p.kill();
    stop.Cancel();
    const std::string output = p.output();
    const int code = p.exitCode();
    std::string status = "completed", verb = "completed";
    if (!byItself) {
      status = "killed";
      verb = "was stopped";
    } else if (code != 0) {
      status = "failed";
      verb = base::Format("failed with exit code %d", code);
    }
    s->finishTask(id, status, lastLine(output));
    const auto took = std::chrono::steady_clock::now() - p.start;
    const int64_t secs = (std::chrono::duration_cast<std::chrono::milliseconds>(took).count() + 500) / 1000;
    s->notifyDone(base::Format("Background command %q (task id %s) %s after %s.\nOutput (tail):\n%s",
                               oneLine(description, 200), id, verb, span(secs), tailText(output, kNoteTail)));
  });
}

// --- the tools ---

toolResult taskOutput(const toolInvocation& inv, const bj::object& args) {
  const std::string id = str(args, "id");
  session& s = *inv.r->s;
  std::optional<acpx::Task> t;
  std::function<std::string()> out;
  {
    std::lock_guard l(s.mu);
    if (auto it = s.tasks.find(id); it != s.tasks.end()) t = it->second;
    if (auto it = s.bgOut.find(id); it != s.bgOut.end()) out = it->second;
  }
  if (!t) return toolResult{base::Format("no task %s", id), {}, true, std::nullopt};
  std::string text = "Status: " + t->status;
  if (out) text += "\nOutput (tail):\n" + tailText(out(), kTaskOutputTail);
  else if (!t->progress.empty()) text += "\nLatest: " + t->progress;
  return toolResult{text, {}, false, std::nullopt};
}

toolResult taskStop(const toolInvocation& inv, const bj::object& args) {
  const std::string id = str(args, "id");
  if (inv.r->s->stopTask(id)) return toolResult{"Stopped.", {}, false, std::nullopt};
  return toolResult{base::Format("no running task %s", id), {}, true, std::nullopt};
}

// --- a background command started here ---

namespace {

// Output of a command: everything up to about 8 MiB; what comes later is
// dropped. Its own lock.
struct outBuf {
  std::mutex mu;
  std::string b;
  void write(const char* p, size_t n) {
    std::lock_guard l(mu);
    if (b.size() <= (8u << 20)) b.append(p, n);
  }
  std::string text() {
    std::lock_guard l(mu);
    return b;
  }
};

struct runningCmd {
  std::unique_ptr<platform::Process> p;
  outBuf buf;
  std::vector<std::thread> copiers;
  std::mutex mu;  // guards status
  std::optional<platform::ExitStatus> status;
  std::atomic<int64_t> exitedAt{0};  // when the shell exited, 0 before
  base::Context ended = base::Context::WithCancel(base::Context::Background());
};

}  // namespace

toolResult startBackground(const toolInvocation& inv, const std::string& command, const std::string& description) {
  session& s = *inv.r->s;
  const Options& opt = s.a->options();
  std::vector<std::string> extra = {"NO_COLOR=1", "PAGER=cat", "GIT_PAGER=cat", "TERM=dumb"};
  if (opt.BashEnv)
    for (std::string& e : opt.BashEnv(s.currentID(), s.clientMetaMap())) extra.push_back(std::move(e));
  platform::Command cmd("bash", {"-c", command});
  cmd.env = shellEnv(opt, s.a->config(), extra);
  cmd.dir = s.cwd();
  cmd.out = platform::Stdio::kPipe;
  cmd.err = platform::Stdio::kPipe;
  auto started = platform::RealLauncher().Start(cmd);
  if (!started.ok()) return toolResult{started.error().Message(), {}, true, std::nullopt};
  auto rc = std::make_shared<runningCmd>();
  rc->p = std::move(*started);
  for (base::Fd* fd : {&rc->p->Stdout(), &rc->p->Stderr()}) {
    rc->copiers.emplace_back([rc = rc.get(), f = std::move(*fd)] {
      char chunk[65536];
      for (;;) {
        // Something the command left running may hold the pipe open: 2 s
        // after the shell's exit the rest is not read.
        pollfd pfd{f.get(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, 100);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) {
          if (rc->ended.Done() || (rc->exitedAt.load() != 0 && nowMillis() - rc->exitedAt.load() > 2000)) return;
          continue;
        }
        auto n = base::ReadSome(f.get(), chunk, sizeof chunk);
        if (!n.ok() || *n == 0) return;
        rc->buf.write(chunk, *n);
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  s.setBgOut(inv.callId, [rc] { return rc->buf.text(); });
  // The process's own waiter: the exit status once its output is copied.
  s.a->spawn([rc] {
    auto st = rc->p->Wait(base::Context::Background());
    rc->exitedAt = nowMillis();
    for (auto& t : rc->copiers) t.join();
    {
      std::lock_guard l(rc->mu);
      rc->status = st.ok() ? *st : platform::ExitStatus{};
    }
    rc->ended.Cancel();
  });
  bgProc bp;
  bp.output = [rc] { return rc->buf.text(); };
  bp.wait = [rc](const base::Context& stop) { return waitFirst({rc->ended, stop}) == 0; };
  bp.kill = [rc] {
    if (auto st = rc->p->KillTree(std::chrono::seconds(2)); !st.ok())
      base::Logf("stop background command: err=%s", st.error().Message());
    waitFirst({rc->ended});
  };
  bp.exitCode = [rc] {
    std::lock_guard l(rc->mu);
    return rc->status ? rc->status->code : -1;
  };
  bp.start = start;
  bgBash(inv, std::move(bp), description.empty() ? command : description);
  return toolResult{base::Format("Started in the background (task id %s). You will be notified when it finishes; use "
                                 "task_output to check on it, task_stop to stop it.",
                                 inv.callId),
                    {}, false, bj::array{}};
}

}  // namespace hoxel::native
