// Background tasks of a session: the task list shown to the client, stopping
// and moving tasks, the notes that tell the model a task ended, the automatic
// turn that takes such a note in while the session is idle, and the
// task_output and task_stop tools.
//
// Every list operation takes the session lock `mu` only around the maps; task
// lists are sent and stop functions called after it is released.
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/text.h"
#include "hoxel/childio/childio.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/native/bash.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"
#include "hoxel/native/tasks.h"
#include "hoxel/native/tools.h"

namespace hoxel::native {

namespace {

// How much of the end of a command's output task_output returns; the note sent when a command ends
// carries only kNoteTail, as it enters the conversation unasked.
constexpr size_t kTaskOutputTail = 30000;
constexpr size_t kNoteTail = 8000;

}  // namespace

// Trimming first keeps a final line feed from giving an empty line: "one\noops\n" gives "oops".
// Blank text gives "".
std::string lastLine(const std::string& text) {
  std::string t = base::TrimSpace(text);
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Ties all signals to one context of its own and sleeps on that, so whichever ends first wakes the
// caller.
size_t waitFirst(const std::vector<base::Context>& signals) {
  base::Context any = base::Context::WithCancel(base::Context::Background());
  std::vector<uint64_t> ties;
  for (const base::Context& c : signals) ties.push_back(c.OnCancel([any] { any.Cancel(); }));
  while (any.Wait(std::chrono::hours(1))) {
  }
  // Unhooked again so that a signal outliving this wait does not gather one callback per call.
  for (size_t i = 0; i < signals.size(); ++i) signals[i].RemoveOnCancel(ties[i]);
  // When several have ended, the lowest index wins. runTask puts the sub-agent's end first, so a
  // report that is ready counts even if the turn was cancelled at the same moment.
  for (size_t i = 0; i < signals.size(); ++i)
    if (signals[i].Done()) return i;
  return signals.size();
}

// --- the engine's background threads ---

void Agent::spawn(std::function<void()> fn) {
  {
    // Counted before the thread exists, so a wait for zero also covers work that was handed over
    // but has not begun to run.
    std::lock_guard l(bgMu_);
    ++bgN_;
  }
  std::thread([this, fn = std::move(fn)]() mutable {
    // An exception leaving the thread's function would end the whole process.
    try {
      fn();
    } catch (const std::exception& e) {
      base::Logf("background task: agent=native err=%s", e.what());
    }
    // What the work holds (sessions, runs, commands) goes while the engine
    // is still there to wait for it.
    fn = nullptr;
    // Notified under the lock: a waiter cannot see zero and go on to destroy the engine while this
    // thread still uses bgCv_.
    std::lock_guard l(bgMu_);
    if (--bgN_ == 0) bgCv_.notify_all();
  }).detach();
}

// --- the task list ---

void session::pushTasks() {
  // Held across both the copy and the send, so an older list cannot reach the client after a newer
  // one. The order is pushMu, then mu; callers must not hold mu.
  std::lock_guard order(pushMu);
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

// A foreground sub-agent moved to the background is already listed: it keeps its start time and
// description and only gains the background mark. Must come before the task's finishTask, or an
// ended task would show as running again.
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
      t.description = base::OneLine(description, 160);
      t.startedAt = nowMillis();
    }
    t.status = "running";
    t.background = true;
    stops[taskId] = std::move(stop);
  }
  pushTasks();
}

// Status, stop function and the choice of where the note goes change under one lock. The list is
// pushed before an automatic turn is spawned, so the client sees the task end before that turn
// begins.
void session::finishTask(const std::string& taskId, const std::string& status, const std::string& summary,
                         const std::string& note) {
  bool ownTurn = false;
  {
    std::lock_guard l(mu);
    stops.erase(taskId);
    if (auto it = tasks.find(taskId); it != tasks.end()) {
      it->second.status = status;
      it->second.endedAt = nowMillis();
      it->second.summary = base::OneLine(summary, 200);
    }
    if (!note.empty()) ownTurn = queueNoteLocked(note);
  }
  pushTasks();
  if (ownTurn) {
    // The detached thread holds the session itself, since the caller may drop its reference before
    // the turn is over.
    std::shared_ptr<session> self = shared_from_this();
    a->spawn([self, note] { self->autoTurn(note); });
  }
}

// True means the stop was requested, not that the task is gone: the entry stays until finishTask
// erases it, so a second call in between is also true.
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

// Registers a waiting call so that detach can end its signal. The number ties cleanup to its own
// registration: if the same call id is registered as 1 and then as 2, the cleanup of 1 leaves 2 in
// place.
std::pair<base::Context, std::function<void()>> session::detachable(const std::string& callId) {
  base::Context sig = base::Context::WithCancel(base::Context::Background());
  uint64_t n = 0;
  {
    std::lock_guard l(mu);
    n = ++fgSeq;
    fg.insert_or_assign(callId, std::make_pair(n, sig));
  }
  // Weak, so a cleanup kept by a tool does not hold the session alive.
  std::weak_ptr<session> ws = weak_from_this();
  auto cleanup = [ws, callId, n] {
    auto s = ws.lock();
    if (!s) return;
    std::lock_guard l(s->mu);
    if (auto it = s->fg.find(callId); it != s->fg.end() && it->second.first == n) s->fg.erase(it);
  };
  return {sig, cleanup};
}

// Removes the entry as it signals, so a second request for the same call returns false.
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

// finishTask leaves this entry alone, which is why task_output can still read the output of an
// ended command.
void session::setBgOut(const std::string& taskId, std::function<std::string()> output) {
  std::lock_guard l(mu);
  bgOut[taskId] = std::move(output);
}

// --- telling the model ---

bool session::queueNoteLocked(const std::string& note) {
  // After the engine's close no turn starts by itself: the note waits for
  // the next turn the client begins.
  if (busy || a->closed()) {
    queue.push_back(queued{"", {}, note, false});
    return false;
  }
  // The caller starts the turn after releasing mu, which autoTurn may lock again.
  return true;
}

std::string taskNote(const std::string& text) {
  return "<background-task-notification>\n" + text + "\n</background-task-notification>";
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
  // Runs on every way out. finish comes before the false flag, so a client that prompts on seeing
  // the flag finds the session idle.
  auto end = base::Defer([&] {
    finish();
    send(acp::SessionUpdate::Info("", bj::object{{"autoTurn", false}}));
  });

  llm::Message m;
  m.Role = "user";
  m.Content.push_back(llm::TextPart(note));
  addMsg("", std::nullopt, m);

  std::shared_ptr<run> r = a->newRun(shared_from_this());
  base::Status st;
  // A run without a model ends in the same notice as a failed turn, with the reason Available
  // gives or, if it gives none, the general one.
  if (!r->model) {
    st = Available(a->config());
    if (st.ok()) st = base::Other("no model is configured");
  } else {
    a->addMCPTools(ctx, *r);
    // A note queued while the turn was ending needs another round; the loop ends once endIfIdle
    // agrees or the run fails.
    for (;;) {
      st = r->loop(ctx);
      if (!st.ok() || endIfIdle(finish)) break;
    }
  }
  if (!st.ok() && !base::Is(st.error(), ErrStopped()) && !ctx.Done()) {
    std::string text =
        std::string(i18n::T("处理后台任务的结果时出错：", "Error handling a background task's result: ")) +
        base::OneLine(st.error().Message(), 200);
    send(acp::SessionUpdate::Info("", bj::object{{"notice", text}}));
  }
}

// --- a command in the background ---

void bgBash(const toolInvocation& inv, bgProc p, const std::string& description) {
  std::shared_ptr<session> s = inv.r->s;
  const std::string id = inv.callId;
  base::Context stop = base::Context::WithCancel(base::Context::Background());
  // Listed before the waiter starts, so even a command that ends at once is found by finishTask.
  s->track(id, "local_bash", description, [stop] { stop.Cancel(); });
  auto shared = std::make_shared<bgProc>(std::move(p));
  s->a->spawn([s, id, stop, shared, description] {
    bgProc& p = *shared;
    // kill returns only when the process tree is gone, so the output and exit code below are read
    // after the end in both cases.
    const bool byItself = p.wait(stop);
    if (!byItself) p.kill();
    stop.Cancel();
    const std::string output = p.output();
    const int code = p.exitCode();
    std::string status = "completed", verb = "completed";
    // A stop outranks the exit code: a killed command is not reported as failed.
    if (!byItself) {
      status = "killed";
      verb = "was stopped";
    } else if (code != 0) {
      status = "failed";
      verb = base::Format("failed with exit code %d", code);
    }
    const auto took = std::chrono::steady_clock::now() - p.start;
    // Rounds to the nearest second: 1499 ms gives 1, 1500 ms gives 2.
    const int64_t secs = (std::chrono::duration_cast<std::chrono::milliseconds>(took).count() + 500) / 1000;
    s->finishTask(id, status, lastLine(output),
                  taskNote(base::Format("Background command %q (task id %s) %s after %s.\nOutput (tail):\n%s",
                                        base::OneLine(description, 200), id, verb, span(std::chrono::seconds(secs)),
                                        childio::tailStr(output, kNoteTail))));
  });
}

// --- the tools ---

toolResult taskOutput(const toolInvocation& inv, const bj::object& args) {
  const std::string id = str(args, "id");
  session& s = *inv.r->s;
  std::optional<acpx::Task> t;
  std::function<std::string()> out;
  {
    // Only copies are taken under the lock; the output function runs after its release.
    std::lock_guard l(s.mu);
    if (auto it = s.tasks.find(id); it != s.tasks.end()) t = it->second;
    if (auto it = s.bgOut.find(id); it != s.bgOut.end()) out = it->second;
  }
  if (!t) return toolResult{base::Format("no task %s", id), {}, true, std::nullopt};
  std::string text = "Status: " + t->status;
  // Commands have an output function; a sub-agent without one shows its latest progress line
  // instead.
  if (out)
    text += "\nOutput (tail):\n" + std::string(childio::tailStr(out(), kTaskOutputTail));
  else if (!t->progress.empty())
    text += "\nLatest: " + t->progress;
  return toolResult{text, {}, false, std::nullopt};
}

// An unknown id and an ended task get the same answer, since neither has a stop function.
toolResult taskStop(const toolInvocation& inv, const bj::object& args) {
  const std::string id = str(args, "id");
  if (inv.r->s->stopTask(id)) return toolResult{"Stopped.", {}, false, std::nullopt};
  return toolResult{base::Format("no running task %s", id), {}, true, std::nullopt};
}

}  // namespace hoxel::native
