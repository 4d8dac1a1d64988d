// Sub-agents: threads a Codex thread starts on the same server. The client has
// no session for them, so each shows inside its parent's chat as a
// "Sub-agent" card and a "local_agent" task, and its own cards, messages and
// reasoning are relayed into the parent's session tagged with that card.
//
// Runs on the notification task (and on a session/load task for replays).
// Locks: the adapter lock only around the session table; then the parent's
// lock for its tasks, wake record and the sub-agent's last text; the
// sub-agent record's lock for its item states. Never two at once, none held
// while sending.
#include <algorithm>
#include <boost/json.hpp>

#include "base/text.h"
#include "hoxel/codex/internal.h"
#include "hoxel/codex/rollout.h"
#include "hoxel/codex/texts.h"
#include "hoxel/codex/wire.h"

namespace hoxel::codex {

namespace {

int64_t millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bj::object hoxelMeta(const char* key, const std::string& value) {
  return bj::object{{"hoxel", bj::object{{key, value}}}};
}

acpx::Task* taskByCard(Session& parent, const std::string& card) {
  for (auto& [id, t] : parent.tasks)
    if (t.toolCallId == card) return &t;
  return nullptr;
}

}  // namespace

std::shared_ptr<Session> Agent::subRecord(const std::shared_ptr<Session>& parent, const std::string& threadId) {
  auto s = std::make_shared<Session>(clock_);
  {
    std::lock_guard pl(parent->mu);
    s->id = parent->id;
    s->cwd = parent->cwd;
  }
  s->sub = std::make_shared<SubInfo>();
  s->sub->parent = parent;
  s->sub->toolCall = "subagent-" + threadId;
  s->roll = std::make_shared<RollTail>(threadId, false);
  return s;
}

void Agent::TrackSubagent(const std::string& threadId, const std::string& parentId) {
  std::shared_ptr<Session> parent;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(parentId); it != sessions_.end()) parent = it->second;
  }
  if (!parent) return;
  auto s = subRecord(parent, threadId);
  std::lock_guard lock(mu_);
  sessions_.emplace(threadId, std::move(s));
}

void Agent::subAgentActivity(const std::shared_ptr<Session>& parent, const bj::value& item) {
  const bj::object* o = item.if_object();
  if (!o) return;
  std::string thread = str(o, "agentThreadId"), kind = str(o, "kind"), path = str(o, "agentPath");
  if (thread.empty() || parent->sub) return;  // sub-agents of sub-agents are not tracked
  bool ends = kind == "completed" || kind == "interrupted";
  // The sub-agent's record, made on its first activity.
  const std::string card = "subagent-" + thread;
  std::shared_ptr<Session> sub;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(thread); it != sessions_.end()) sub = it->second;
  }
  if (!sub && !ends) {
    auto made = subRecord(parent, thread);
    std::lock_guard lock(mu_);
    sub = sessions_.emplace(thread, std::move(made)).first->second;  // a record entered meanwhile wins
  }
  // Its task in the parent, ended with a wake when the sub-agent ends.
  bool isNew = false;
  std::string status, lastText, parentId;
  {
    std::lock_guard pl(parent->mu);
    parentId = parent->id;
    auto it = parent->tasks.find(thread);
    if (it == parent->tasks.end()) {
      acpx::Task t;
      t.id = thread;
      t.type = "local_agent";
      t.subagent = path;
      t.toolCallId = card;
      t.status = "running";
      t.startedAt = millis(clock_->Now());
      it = parent->tasks.emplace(thread, std::move(t)).first;
      isNew = true;
    }
    acpx::Task& t = it->second;
    if (ends && t.status == "running") {
      t.status = kind == "completed" ? "completed" : "killed";
      t.endedAt = millis(clock_->Now());
      acpx::Wake w;
      w.task = thread;
      w.description = path;
      w.status = t.status;
      parent->woke = std::move(w);
    }
    if (sub && sub->sub) lastText = sub->sub->lastText;
    t.summary = base::OneLine(lastText, 200);
    status = t.status;
  }
  // A card for a new sub-agent; an ended one shows its last text.
  if (isNew)
    send(parentId, {{"sessionUpdate", "tool_call"},
                    {"toolCallId", card},
                    {"title", "Sub-agent"},
                    {"kind", "other"},
                    {"status", "in_progress"},
                    {"rawInput", bj::object{{"agentThreadId", thread}}}});
  if (status != "running") {
    bj::object u{{"sessionUpdate", "tool_call_update"},
                 {"toolCallId", card},
                 {"status", status == "completed" ? "completed" : "failed"}};
    if (!lastText.empty())
      u["content"] = bj::array{bj::object{{"type", "content"}, {"content", {{"type", "text"}, {"text", lastText}}}}};
    send(parentId, std::move(u));
  }
  pushTasks(*parent);
}

void Agent::pushTasks(Session& s) {
  std::vector<acpx::Task> tasks;
  std::string id;
  {
    std::lock_guard l(s.mu);
    id = s.id;
    for (auto& [key, t] : s.tasks) tasks.push_back(t);
  }
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const acpx::Task& a, const acpx::Task& b) { return a.startedAt < b.startedAt; });
  bj::array list;
  for (const acpx::Task& t : tasks) list.push_back(acp::Encode(t));
  send(id, {{"sessionUpdate", "session_info_update"},
            {"_meta", bj::object{{"hoxel", bj::object{{"tasks", std::move(list)}}}}}});
}

void Agent::relay(Session& s, bj::object update) {
  const std::string card = s.sub->toolCall;
  std::string kind = str(&update, "sessionUpdate");
  std::string id;
  {
    std::lock_guard l(s.mu);
    id = s.id;
  }
  if (kind == "tool_call") {
    update["_meta"] = hoxelMeta("parentToolCallId", card);
  } else if (kind == "agent_thought_chunk") {
    update["_meta"] = hoxelMeta("subagent", card);
  } else if (kind == "agent_message_chunk") {
    // Quick replies of a sub-agent's message stay with it.
    update["_meta"] = hoxelMeta("subagent", card);
    trackText(s, update);
  } else if (kind != "tool_call_update") {
    return;  // the sub-agent's plans, notices, renames and own prompts are its own
  }
  send(id, std::move(update));
}

void Agent::trackText(Session& s, const bj::object& chunk) {
  std::string text;
  if (const bj::value* c = chunk.if_contains("content"); c && c->is_object()) text = str(&c->get_object(), "text");
  std::string messageId = str(&chunk, "messageId");
  if (text.empty() || messageId.empty()) return;
  std::shared_ptr<Session> parent = s.sub->parent;
  // The message so far, in the sub-agent's record.
  std::shared_ptr<ItemState> st = s.state(messageId);
  std::string current;
  bool due = false;
  {
    std::lock_guard l(s.mu);
    if (st->sawDelta)
      st->output += text;
    else
      st->output = text;
    current = st->output;
    auto now = clock_->Monotonic();
    if (!st->lastPush || now - *st->lastPush > timing_.subagentPush) {
      st->lastPush = now;
      due = true;
    }
  }
  if (!parent) return;
  // The parent's view of it.
  {
    std::lock_guard pl(parent->mu);
    s.sub->lastText = current;
    if (acpx::Task* t = taskByCard(*parent, s.sub->toolCall)) t->progress = base::OneLine(current, 120);
  }
  // The parent's task list, at most once per push interval.
  if (due) pushTasks(*parent);
}

void Agent::subPrompt(Session& s, const bj::value& item) {
  // The prompt's text.
  const bj::object* o = item.if_object();
  std::string text;
  if (const bj::value* c = o ? o->if_contains("content") : nullptr; c && c->is_array())
    for (const bj::value& in : c->get_array())
      if (str(in.if_object(), "type") == "text") text += str(in.if_object(), "text");
  const std::string card = s.sub->toolCall;
  std::string id;
  {
    std::lock_guard l(s.mu);
    id = s.id;
  }
  // Shown in the sub-agent's card.
  send(id, {{"sessionUpdate", "user_message_chunk"},
            {"content", {{"type", "text"}, {"text", text}}},
            {"_meta", hoxelMeta("subagent", card)}});
  // The first prompt describes the parent's task.
  std::shared_ptr<Session> parent = s.sub->parent;
  if (!parent) return;
  bool first = false;
  std::string parentId;
  {
    std::lock_guard pl(parent->mu);
    parentId = parent->id;
    acpx::Task* t = taskByCard(*parent, card);
    if (t && t->description.empty() && !text.empty()) {
      t->description = base::OneLine(text, 160);
      first = true;
    }
  }
  // And titles the card.
  if (!first) return;
  send(parentId, {{"sessionUpdate", "tool_call_update"},
                  {"toolCallId", card},
                  {"title", "Sub-agent: " + base::OneLine(text, 80)},
                  {"rawInput", bj::object{{"prompt", text}}}});
  pushTasks(*parent);
}

}  // namespace hoxel::codex
