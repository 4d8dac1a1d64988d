// Sub-agents: the task tool hands a self-contained piece of work to a second
// run of the turn loop inside the same session, with its own conversation,
// the parent's model and tools (without task and ask_user), and its updates
// relayed into the parent's tool card. In the foreground the parent's call
// waits for its report; in the background it reports through the task list
// and a completion note.
//
// The sub-agent's loop runs on a thread of its own (Agent::spawn) and reaches
// the session only through its locked operations.
#include <mutex>

#include "base/format.h"
#include "base/scope.h"
#include "base/text.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/prompt.h"
#include "hoxel/native/session.h"
#include "hoxel/native/tasks.h"
#include "hoxel/native/tools.h"

namespace hoxel::native {

namespace {

using namespace std::chrono_literals;

const char kSubagentPrompt[] =
    "You are a sub-agent of a coding agent running inside Hoxel. You were given one self-contained task. Work on it "
    "with the tools, and when you are done, end with a concise report of what you found or did: that final message "
    "is the only thing the parent agent sees, so include the concrete facts (paths, line numbers, commands, results) "
    "it needs. Do not ask the user questions.";

toolResult failure(std::string text) { return toolResult{std::move(text), {}, true, std::nullopt}; }

// Where the sub-agent's loop leaves its outcome, once.
struct doneSlot {
  base::Context sig = base::Context::WithCancel(base::Context::Background());
  std::mutex mu;
  base::Status st;            // guarded by mu
  bool stoppedFirst = false;  // the stop context ended before the loop returned; guarded by mu
};

// The sub-agent's outcome as its task status and the parent's tool result.
// note, when given, makes the model's note of a background sub-agent from
// them; it is recorded with the task's end.
std::pair<std::string, toolResult> finish(
    session& s, run& child, const base::Context& stop, doneSlot& done,
    const std::function<std::string(const std::string& status, const toolResult& res)>& note = nullptr) {
  base::Status st;
  bool stopped = false;
  {
    std::lock_guard l(done.mu);
    st = done.st;
    stopped = done.stoppedFirst;
  }
  std::string status = "completed";
  if (!st.ok()) status = base::Is(st.error(), ErrStopped()) || stopped ? "killed" : "failed";
  stop.Cancel();
  int64_t uses = 0;
  for (const llm::Message& m : child.msgs)
    if (m.Role == "assistant") uses += static_cast<int64_t>(m.ToolCalls.size());
  const std::string id = child.sub->toolCall;
  {
    std::lock_guard l(s.mu);
    if (auto it = s.tasks.find(id); it != s.tasks.end()) it->second.toolUses = uses;
  }
  toolResult res;
  if (status == "failed")
    res = failure(base::Format("The sub-agent failed: %v", englishText(st.error())));
  else if (status == "killed")
    res = failure("The sub-agent was stopped.");
  else if (base::TrimSpace(child.last).empty())
    res = failure("The sub-agent finished without a report.");
  else
    res = toolResult{
        child.last,
        {},
        false,
        bj::array{bj::object{{"type", "content"}, {"content", bj::object{{"type", "text"}, {"text", child.last}}}}}};
  s.finishTask(id, status, child.last, note ? note(status, res) : "");
  return {status, std::move(res)};
}

// Answers the parent at once and lets a waiter report the sub-agent's end.
toolResult background(const std::shared_ptr<session>& s, const std::shared_ptr<run>& child, const base::Context& stop,
                      const std::shared_ptr<doneSlot>& done, const std::string& description, const char* lead) {
  const std::string id = child->sub->toolCall;
  s->a->spawn([s, child, stop, done, description, id] {
    waitFirst({done->sig});
    finish(*s, *child, stop, *done, [&](const std::string& status, const toolResult& res) {
      return taskNote(base::Format("Background sub-agent %q (task id %s) %s. Its report:\n%s",
                                   base::OneLine(description, 200), id, status, res.text));
    });
  });
  return toolResult{base::Format("%s (task id %s). You will be notified with its report when it finishes; task_stop "
                                 "stops it.",
                                 lead, id),
                    {},
                    false,
                    bj::array{}};
}

}  // namespace

void subRun::out(run& r, const acp::SessionUpdate& u) {
  const std::string_view kind = u.Kind();
  acp::SessionUpdate v = u;
  auto mark = [&](const char* key) { v.Raw()["_meta"] = bj::object{{"hoxel", bj::object{{key, toolCall}}}}; };
  if (kind == "tool_call") {
    mark("parentToolCallId");
  } else if (kind == "agent_message_chunk") {
    mark("subagent");
    std::optional<acp::ContentBlock> c = u.Content();
    if (c && c->type == "text" && c->text) {
      std::string all;
      {
        std::lock_guard l(mu);
        text += *c->text;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastPush > 1s) {
          lastPush = now;
          all = text;
        }
      }
      if (!all.empty()) {
        {
          std::lock_guard l(r.s->mu);
          if (auto it = r.s->tasks.find(toolCall); it != r.s->tasks.end())
            it->second.progress = base::OneLine(lastLine(all), 120);
        }
        r.s->pushTasks();
      }
    }
  } else if (kind == "agent_thought_chunk") {
    mark("subagent");
  } else if (kind != "tool_call_update") {
    return;  // the sub-agent's own messages, plans, commands and settings stay inside it
  }
  r.s->send(v);
}

toolResult runTask(const toolInvocation& inv, const bj::object& args) {
  run& parent = *inv.r;
  if (parent.sub) return failure("sub-agents cannot start sub-agents");
  const std::string description = str(args, "description");
  const std::string prompt = str(args, "prompt");
  if (base::TrimSpace(prompt).empty()) return failure("prompt is empty");

  const std::string id = inv.callId;
  std::shared_ptr<session> s = parent.s;
  auto child = std::make_shared<run>();
  child->s = s;
  child->sub = std::make_shared<subRun>(id);
  child->model = parent.model;
  child->effort = parent.effort;
  child->decide = parent.decide;
  child->system = kSubagentPrompt + envSection(s->cwd(), parent.model);
  llm::Message first;
  first.Role = "user";
  first.Content.push_back(llm::TextPart(prompt));
  child->msgs.push_back(std::move(first));
  for (const tool& t : parent.tools)
    if (t.name != "task" && t.name != "ask_user") child->tools.push_back(t);

  // Stopped by task_stop, the engine's close or the end of the parent's call;
  // not tied to the parent's turn, so a sub-agent in the background outlives it.
  base::Context stop = base::Context::WithCancel(base::Context::Background());
  auto cancel = [stop] { stop.Cancel(); };
  {
    std::lock_guard l(s->mu);
    acpx::Task t;
    t.id = id;
    t.toolCallId = id;
    t.type = "local_agent";
    t.description = base::OneLine(description, 160);
    t.status = "running";
    t.startedAt = nowMillis();
    s->tasks[id] = std::move(t);
    s->stops[id] = cancel;
  }
  const bool bg = flag(args, "run_in_background");
  if (bg)
    s->track(id, "local_agent", description, cancel);
  else
    s->pushTasks();

  acp::SessionUpdate shown = acp::SessionUpdate::Chunk("user_message_chunk", acp::ContentBlock::Text(prompt));
  shown.Raw()["_meta"] = bj::object{{"hoxel", bj::object{{"subagent", id}}}};
  s->send(shown);

  auto done = std::make_shared<doneSlot>();
  s->a->spawn([child, stop, done] {
    base::Status st = child->loop(stop);
    {
      std::lock_guard l(done->mu);
      done->st = std::move(st);
      done->stoppedFirst = stop.Done();
    }
    done->sig.Cancel();
  });
  if (bg) return background(s, child, stop, done, description, "The sub-agent is running in the background");

  auto [moved, cleanup] = s->detachable(id);
  auto withdraw = base::Defer(cleanup);
  switch (waitFirst({done->sig, moved, inv.ctx})) {
    case 0:
      return finish(*s, *child, stop, *done).second;
    case 1:
      s->track(id, "local_agent", description, cancel);
      return background(s, child, stop, done, description,
                        "The user moved this sub-agent to the background; it is still running");
    default:
      // The parent's turn was cancelled: the sub-agent goes with it.
      stop.Cancel();
      waitFirst({done->sig});
      return finish(*s, *child, stop, *done).second;
  }
}

}  // namespace hoxel::native
