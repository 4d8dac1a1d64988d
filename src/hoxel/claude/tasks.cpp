// A session's background tasks: the task table kept from the child's task
// events, the list sent to the client, automatic turns and what woke them,
// and the client's requests to stop a task, move a tool call to the
// background and take back queued messages.
#include "hoxel/claude/tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>

#include "base/fd.h"
#include "base/format.h"
#include "hoxel/childio/childio.h"
#include "hoxel/claude/history.h"
#include "hoxel/claude/members.h"
#include "hoxel/claude/session.h"
#include "hoxel/claude/transcript.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/peer.h"

namespace hoxel::claude {

namespace {

// This is 262144 bytes. A notification that begins further back from the end of the transcript is
// not found.
constexpr size_t kWakeTail = 256 << 10;
// Larger than kWakeTail, so a line lying within the tail stays below this limit.
constexpr size_t kWakeLine = 64 << 20;
// Counted separately for agent tasks and for the others, so up to 40 finished tasks can stay.
// Running ones are not counted.
constexpr size_t kKeepFinished = 20;

// One task event as the child sends it. A member of the wrong type makes the
// event unreadable.
struct taskMsg {
  // A member the event lacks keeps its default, so taskEvent cannot tell a missing text from an
  // empty one. patchStatus comes from the nested `patch`, status from the event itself.
  std::string taskID, toolUseID, taskType, description, subagentType, status, summary, handback, patchStatus;
  bool backgrounded = false;
  int64_t toolUses = 0;
  struct listed {
    std::string taskID, taskType, description, subagentType;
  };
  std::vector<listed> tasks;
};

// Null members count as absent. On false, m may already be partly filled and must not be used.
bool decodeTaskMsg(const std::string& line, taskMsg& m) {
  boost::system::error_code ec;
  auto v = bj::parse(line, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.as_object();
  if (!optString(o, "task_id", m.taskID) || !optString(o, "tool_use_id", m.toolUseID) ||
      !optString(o, "task_type", m.taskType) || !optString(o, "description", m.description) ||
      !optString(o, "subagent_type", m.subagentType) || !optString(o, "status", m.status) ||
      !optString(o, "summary", m.summary) || !optString(o, "handback", m.handback))
    return false;
  if (auto* b = o.if_contains("is_backgrounded"); b && !b->is_null()) {
    if (!b->is_bool()) return false;
    m.backgrounded = b->as_bool();
  }
  const bj::object* patch;
  if (!optObject(o, "patch", patch)) return false;
  if (patch && !optString(*patch, "status", m.patchStatus)) return false;
  const bj::object* usage;
  if (!optObject(o, "usage", usage)) return false;
  if (usage)
    if (auto* n = usage->if_contains("tool_uses"); n && !n->is_null()) {
      // A count written as 3.0 parses as a double and, like a text, makes the whole event
      // unreadable.
      if (n->is_int64())
        m.toolUses = n->as_int64();
      else if (n->is_uint64() && n->as_uint64() <= uint64_t(INT64_MAX))
        m.toolUses = static_cast<int64_t>(n->as_uint64());
      else
        return false;
    }
  if (auto* t = o.if_contains("tasks"); t && !t->is_null()) {
    if (!t->is_array()) return false;
    // One bad entry rejects the whole list. Skipping just that entry would make taskEvent take its
    // task as gone and mark it completed.
    for (const auto& e : t->as_array()) {
      if (!e.is_object()) return false;
      taskMsg::listed l;
      const auto& eo = e.as_object();
      if (!optString(eo, "task_id", l.taskID) || !optString(eo, "task_type", l.taskType) ||
          !optString(eo, "description", l.description) || !optString(eo, "subagent_type", l.subagentType))
        return false;
      m.tasks.push_back(std::move(l));
    }
  }
  return true;
}

// Either sign is enough: a local_agent may come without a sub-agent name. The answer decides both
// whether a summary is sent as a message and which of the two pruning quotas a task counts
// against.
bool isAgentTask(const acpx::Task& t) { return t.type == "local_agent" || !t.subagent.empty(); }

// The trimmed text between open and close at their first occurrence where
// the text holds no "<" (allowLt false), or at the first close after open.
std::optional<std::string> capture(std::string_view text, std::string_view open, std::string_view close, bool allowLt) {
  // With allowLt false, an opening tag followed by some other tag is passed over and the search
  // goes on one character later: "<status><b><status>done</status>" gives "done".
  for (size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
    size_t from = at + open.size();
    size_t end = allowLt ? text.find(close, from) : text.find('<', from);
    // Giving up here loses nothing: a search from a later opening tag would cover only a part of
    // the same text.
    if (end == std::string_view::npos) return std::nullopt;
    if (!allowLt && text.substr(end, close.size()) != close) continue;
    return base::TrimSpace(text.substr(from, end - from));
  }
  return std::nullopt;
}

}  // namespace

bj::array taskListJSON(const std::vector<acpx::Task>& list) {
  bj::array out;
  for (const auto& t : list) out.push_back(acp::Encode(t));
  return out;
}

// Reads the clock from the options, so a test can set the time. It takes no lock, which lets
// taskEvent call it while holding mu.
int64_t Agent::session::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(a->opts_.clock->Now().time_since_epoch()).count();
}

// The table changes under mu, and the updates go out after it is released. An unreadable line
// sends nothing, but each readable one sends the list, even when no task changed.
void Agent::session::taskEvent(const std::string& subtype, const std::string& line) {
  taskMsg m;
  if (!decodeTaskMsg(line, m)) return;
  std::optional<bj::object> summary;
  std::vector<acpx::Task> list;
  {
    std::lock_guard lock(mu);
    int64_t now = nowMs();
    // Events may arrive in any order: whichever names a task first creates it as running, with the
    // present moment as its start.
    auto entry = [&](const std::string& tid) -> acpx::Task& {
      auto [it, made] = tasks.try_emplace(tid);
      if (made) {
        it->second.id = tid;
        it->second.status = "running";
        it->second.startedAt = now;
      }
      return it->second;
    };
    // Each kind of task message updates its task.
    if (subtype == "task_started") {
      // On an entry that an earlier event already made, this fills in the descriptive fields but
      // leaves status and startedAt alone.
      auto& t = entry(m.taskID);
      t.type = m.taskType;
      t.description = m.description;
      t.subagent = m.subagentType;
      t.toolCallId = m.toolUseID;
      t.background = m.backgrounded;
      // The parent is looked up only here, so the tool call has to be in `tools` before its task
      // starts.
      if (auto it = tools.find(m.toolUseID); it != tools.end()) t.parent = it->second.parent;
    } else if (subtype == "task_updated") {
      if (!m.patchStatus.empty()) {
        auto& t = entry(m.taskID);
        t.status = m.patchStatus;
        // endedAt is 0 until the task ends. The first end time stays, so a later event about the
        // same task does not move it in the order that pruning uses.
        if (t.status != "running" && t.endedAt == 0) t.endedAt = now;
      }
    } else if (subtype == "task_progress") {
      auto& t = entry(m.taskID);
      // In a progress event the description tells the current step, so it must not overwrite the
      // task's own description.
      t.progress = m.description;
      t.toolUses = m.toolUses;
      if (t.toolCallId.empty()) t.toolCallId = m.toolUseID;
    } else if (subtype == "task_notification") {
      auto& t = entry(m.taskID);
      if (!m.status.empty()) t.status = m.status;
      // A non-empty handback blanks the summary here and also holds back the message below.
      t.summary = m.handback.empty() ? m.summary : "";
      // The background flag and the tool call id are the ones stored by earlier events. The id is
      // required because it names the sub-agent in the message's `_meta`.
      if (t.background && m.handback.empty() && isAgentTask(t) && !t.toolCallId.empty() && !m.summary.empty())
        summary = bj::object{{"sessionUpdate", "agent_message_chunk"},
                             {"content", bj::object{{"type", "text"}, {"text", m.summary}}},
                             {"_meta", bj::object{{"hoxel", bj::object{{"subagent", t.toolCallId}}}}}};
      if (t.endedAt == 0) t.endedAt = now;
    } else if (subtype == "background_tasks_changed") {
      // The event lists the background tasks that still exist, so those that ended are found by
      // their absence.
      std::set<std::string> named;
      for (const auto& l : m.tasks) {
        auto& t = entry(l.taskID);
        // Only entries without a type, such as one just made, are filled in. What task_started
        // stored is kept.
        if (t.type.empty()) {
          t.type = l.taskType;
          t.description = l.description;
          t.subagent = l.subagentType;
        }
        t.background = true;
        named.insert(l.taskID);
      }
      // Foreground tasks are left alone, since the event does not speak of them. If b1 runs in the
      // background, b2 in the foreground and the event names only b3, then b1 becomes completed
      // and b2 keeps running.
      for (auto& [tid, t] : tasks)
        if (!named.count(tid) && t.background && t.status == "running") {
          t.status = "completed";
          t.endedAt = now;
        }
    }
    // The list, with old finished tasks trimmed.
    list = taskListLocked();
  }
  // A background agent's summary, then the task list.
  if (summary) update(*summary);
  update(infoUpdate(bj::object{{"tasks", taskListJSON(list)}}));
}

// The caller holds mu. Besides building the list this erases old finished tasks from the table, so
// calling it changes the session.
std::vector<acpx::Task> Agent::session::taskListLocked() {
  std::vector<acpx::Task> out, finished;
  // The tasks are copied, so erasing from the table below does not disturb the loop.
  for (const auto& [tid, t] : tasks) (t.status == "running" ? out : finished).push_back(t);
  // Latest end first, so that the tasks met after a quota is full are the oldest ones.
  std::stable_sort(finished.begin(), finished.end(),
                   [](const acpx::Task& x, const acpx::Task& y) { return x.endedAt > y.endedAt; });
  size_t agents = 0, plain = 0;
  for (auto& t : finished) {
    // With 25 finished plain tasks and 3 finished agents, the 5 plain ones that ended first are
    // erased and all 3 agents stay.
    size_t& n = isAgentTask(t) ? agents : plain;
    if (n >= kKeepFinished) {
      tasks.erase(t.id);
      continue;
    }
    ++n;
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const acpx::Task& x, const acpx::Task& y) { return x.startedAt < y.startedAt; });
  return out;
}

// False also when no task belongs to the tool call.
bool Agent::session::backgroundTask(const std::string& toolUseID) {
  std::lock_guard lock(mu);
  for (const auto& [id, t] : tasks)
    if (t.toolCallId == toolUseID) return t.background;
  return false;
}

// The turn is announced even when nothing is found to have woken it. The update waits for wakeOf,
// which may pause between attempts.
void Agent::session::autoStart() {
  bj::object h{{"autoTurn", true}};
  if (auto w = wakeOf()) h["autoTurnWake"] = acp::Encode(*w);
  update(infoUpdate(std::move(h)));
}

// mu is held only to copy the inputs and to record the outcome, not during the file reads and
// waits.
std::optional<acpx::Wake> Agent::session::wakeOf() {
  std::string sid, dir, last;
  {
    std::lock_guard lock(mu);
    sid = id;
    dir = cwd;
    last = lastWake;
  }
  auto path = findTranscript(a->projectsDir(), sid, dir);
  if (!path.ok()) return std::nullopt;
  // The newest task notification not yet reported, tried a few times while the transcript catches up.
  const Timing& timing = a->opts_.timing;
  notification found;
  // The wait comes only between attempts: 3 attempts with a gap of 5 ms wait 10 ms at most.
  for (int i = 0; i < timing.wakeAttempts; ++i) {
    if (i > 0 && !a->stopCtx_.Wait(timing.wakeGap)) return std::nullopt;  // the adapter is closing
    auto n = lastTaskNotification(*path, a->opts_.clock->Now() - timing.wakeWindow);
    // The uuid reported last time means that the new entry is not in the file yet, so the search
    // goes on.
    if (!n.uuid.empty() && n.uuid != last) {
      found = std::move(n);
      break;
    }
  }
  if (found.uuid.empty()) return std::nullopt;
  // Its task id, status and event.
  auto task = capture(found.text, "<task-id>", "</task-id>", false);
  if (!task) return std::nullopt;
  acpx::Wake w;
  w.task = *task;
  if (auto st = capture(found.text, "<status>", "</status>", false)) w.status = *st;
  // Unlike the id and the status, the event text may itself contain "<", so it runs to the first
  // closing tag.
  if (auto ev = capture(found.text, "<event>", "</event>", true)) w.event = *ev;
  // Remembered, so that it is reported once.
  std::lock_guard lock(mu);
  lastWake = found.uuid;
  // A task already pruned from the table, or never in it, leaves the description unset.
  if (auto it = tasks.find(w.task); it != tasks.end()) w.description = it->second.description;
  return w;
}

notification lastTaskNotification(const std::string& path, std::chrono::system_clock::time_point since) {
  notification result;
  auto f = base::Open(path, O_RDONLY);
  if (!f.ok()) return result;
  // Only the tail of the transcript is read.
  struct stat st {};
  // The seek usually lands inside a line. The cut piece does not parse as an entry and is skipped.
  if (::fstat(f->get(), &st) == 0 && st.st_size > static_cast<off_t>(kWakeTail))
    if (::lseek(f->get(), st.st_size - static_cast<off_t>(kWakeTail), SEEK_SET) < 0) return result;
  // An over-long line or a read error ends the reading with what was found so far.
  (void)childio::ReadLines(
      std::move(*f),
      [&](std::string_view line) {
        // Only user entries count.
        if (line.find("\"type\":\"user\"") == std::string_view::npos) return;
        // A line that fails to decode leaves an earlier find in place, whereas a readable user
        // entry of another kind clears it.
        entry e;
        if (!decodeEntry(line, e)) return;
        // The entry record read here also has `origin` with its `kind`.
        boost::system::error_code ec;
        auto v = bj::parse(line, ec);
        if (ec || !v.is_object()) return;
        std::string kind;
        const bj::object* origin;
        if (!optObject(v.as_object(), "origin", origin) || (origin && !optString(*origin, "kind", kind))) return;
        // The last user entry decides: anything but a recent task notification clears the find.
        auto at = base::ParseRFC3339(e.timestamp);
        if (kind != "task-notification" || !at.ok() || *at < since) {
          result = {};
          return;
        }
        result.uuid = e.uuid;
        // The text of an earlier notification may still be here, and the blocks below are appended
        // to it.
        result.text.clear();
        if (e.message.is_object())
          if (auto* c = e.message.as_object().if_contains("content")) {
            if (c->is_string()) {
              result.text = c->as_string();
            } else if (c->is_array()) {
              for (const auto& b : c->as_array())
                if (b.is_object())
                  if (auto* t = b.as_object().if_contains("text"); t && t->is_string()) result.text += t->as_string();
            }
          }
      },
      childio::kFirstLine, kWakeLine);
  return result;
}

namespace {
base::Error notRunning() {
  return jsonrpc::InvalidRequest(
      bj::value(std::string(i18n::T("claude 进程没在跑", "the claude process isn't running"))));
}
}  // namespace

// The shared pointer keeps the child alive during the request without holding mu. The task table
// is not touched here; it changes when the child's task events arrive.
base::Status Agent::session::stopTask(const base::Context& ctx, const std::string& taskID) {
  std::shared_ptr<proc> child;
  {
    std::lock_guard lock(mu);
    child = p;
  }
  if (!child) return notRunning();
  auto r = child->control(ctx, bj::object{{"subtype", "stop_task"}, {"task_id", taskID}});
  if (!r.ok()) return r.error();
  return base::Ok();
}

base::Result<bool> Agent::session::backgroundTool(const base::Context& ctx, const std::string& toolCallID) {
  std::shared_ptr<proc> child;
  {
    std::lock_guard lock(mu);
    child = p;
  }
  if (!child) return notRunning();
  auto r = child->control(ctx, bj::object{{"subtype", "background_tasks"}, {"tool_use_id", toolCallID}});
  if (!r.ok()) return r.error();
  if (r->is_object())
    if (auto* b = r->as_object().if_contains("backgrounded"); b && b->is_bool()) return b->as_bool();
  // A reply without a boolean `backgrounded` counts as success.
  return true;
}

// Returns only the ids the child confirmed as cancelled, in the order asked. Without a child the
// result is empty rather than an error.
std::vector<std::string> Agent::session::withdraw(const base::Context& ctx,
                                                  const std::vector<std::string>& messageIDs) {
  std::shared_ptr<proc> child;
  {
    std::lock_guard lock(mu);
    child = p;
  }
  std::vector<std::string> out;
  if (!child) return out;
  for (const auto& mid : messageIDs) {
    auto r = child->control(ctx, bj::object{{"subtype", "cancel_async_message"}, {"message_uuid", mid}});
    if (!r.ok() || !r->is_object()) continue;  // this one stays queued; the next is tried
    auto* c = r->as_object().if_contains("cancelled");
    if (c && c->is_bool() && c->as_bool()) out.push_back(mid);
  }
  return out;
}

}  // namespace hoxel::claude
