// Following a thread's rollout file while a turn runs, replaying its cells on
// session/load, and the rollout file's status for _hoxel/transcript_stat.
#include <sys/stat.h>

#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/codex/internal.h"
#include "hoxel/codex/rollout.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/peer.h"

namespace hoxel::codex {

namespace bjson = pelmar::base::json;

// Turns the code-mode calls recorded in a thread's rollout file into tool cards, live during a
// turn and again on replay. rollStartTurn runs a poller thread that reads appended lines through
// rollPollAs; rollEmit opens a card for a call and closes it when the output line arrives, keeping
// the call in RollTail::open in between. rollEndTurn reads once more, fails what is still open and
// then stops the poller. The follower's own mu guards its state, while the agent's mu_ guards the
// session table. transcriptStat looks at the same file but touches no follower.
std::string Agent::rolloutPath(const std::string& thread) const { return FindRollout(CodexHome(opts_.Env), thread); }

void Agent::rollStartTurn(const std::shared_ptr<Session>& s) {
  std::shared_ptr<RollTail> t = s->roll;
  if (!t) return;
  std::lock_guard l(t->mu);
  if (t->stop) return;  // one runs already
  // Each poller has a flag of its own. rollStop drops t->stop and a later turn makes a new one, so
  // an old thread still reads true from its copy and ends.
  auto stop = std::make_shared<bool>(false);
  t->stop = stop;
  t->poller.emplace([this, t, stop] {
    for (;;) {
      std::string thread;  // /clear may move the follower to another thread
      {
        std::unique_lock l(t->mu);
        if (t->stopCv.wait_for(l, timing_.rolloutPoll, [&] { return *stop; })) return;
        thread = t->thread;
      }
      // The record that owns this follower now (an attach may have replaced it).
      std::shared_ptr<Session> owner;
      {
        // t->mu was released above, so this thread never holds both locks here. owner keeps the
        // session alive during the poll.
        std::lock_guard al(mu_);
        if (auto it = sessions_.find(thread); it != sessions_.end() && it->second->roll == t) owner = it->second;
      }
      if (!owner) return;  // the session was closed
      try {
        rollPollAs(base::Context::Background(), *owner, true);
      } catch (const std::exception& e) {
        logf(std::string("rollout poll failed: ") + e.what());
      }
    }
  });
}

void Agent::rollPoll(const base::Context& ctx, Session& s) { rollPollAs(ctx, s, false); }

void Agent::rollPollAs(const base::Context& ctx, Session& s, bool poller) {
  std::shared_ptr<RollTail> t = s.roll;
  if (!t) return;
  // Held through reading and emitting, so the poller and the last poll of rollEndTurn can't take
  // the same bytes twice or send cards out of order.
  std::lock_guard l(t->mu);
  if (poller && !t->stop) return;  // told to stop while it waited for the lock
  PollRead r = rollRead(*t, clock_->Monotonic(), timing_.rolloutLook, [&] { return rolloutPath(t->thread); });
  for (const std::string& line : r.lines) {
    auto [rl, ok] = parseRollLine(line);
    if (ok) rollEmit(ctx, s, *t, rl);
  }
}

void Agent::rollStop(RollTail& t) {
  std::optional<std::thread> poller;
  {
    std::lock_guard l(t.mu);
    if (t.stop) *t.stop = true;
    t.stop.reset();
    poller.swap(t.poller);
  }
  // Outside t.mu on purpose: the poller needs that lock to wake and see its flag, so joining while
  // holding it would deadlock.
  t.stopCv.notify_all();
  if (poller && poller->joinable()) {
    if (poller->get_id() == std::this_thread::get_id())
      poller->detach();
    else
      poller->join();
  }
}

void Agent::rollEndTurn(const base::Context& ctx, Session& s) {
  std::shared_ptr<RollTail> t = s.roll;
  if (!t) return;
  // Comes first so that a call whose output is already in the file completes instead of being
  // failed below. rollPoll and rollStop lock t->mu themselves, hence the narrow block between
  // them.
  rollPoll(ctx, s);
  {
    std::lock_guard l(t->mu);
    rollFailOpen(ctx, s, *t);
  }
  rollStop(*t);
}

// Needs t.mu held, or a t no other thread can see, as in replayTurns. Swapping the map out leaves
// nothing open, so an output read later finds no card to update.
void Agent::rollFailOpen(const base::Context&, Session& s, RollTail& t) {
  std::map<std::string, RollCall> open;
  open.swap(t.open);
  for (auto& [id, call] : open) {
    bj::object u{{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "failed"}};
    if (bj::array c = callContent(call, ""); !c.empty()) u["content"] = std::move(c);
    out(s, std::move(u));
  }
}

void Agent::rollEmit(const base::Context&, Session& s, RollTail& t, const RollLine& line) {
  const RollPayload& p = line.payload;
  if (p.type == "function_call" || p.type == "custom_tool_call") {
    RollCall call{p.name, p.input};
    std::string title;
    if (p.name == "wait") {
      std::string cell;
      if (auto args = bjson::Parse(p.arguments); args.ok() && args->is_object())
        if (const bj::value* c = args->get_object().if_contains("cell_id"); c && c->is_string()) cell = c->get_string();
      title = "Wait for JS cell " + cell;
    } else {
      // For the code "// @exec: x\nlet a = 1;" the first line is skipped and the title becomes
      // "Run JS · let a = 1;".
      std::string first = firstCodeLine(call.code);
      title = first.empty() ? "Run JS" : "Run JS · " + first;
    }
    bj::object u{{"sessionUpdate", "tool_call"},
                 {"toolCallId", p.call_id},
                 {"title", title},
                 {"kind", "other"},
                 {"status", "in_progress"}};
    if (bj::array c = callContent(call, ""); !c.empty()) u["content"] = std::move(c);
    t.open[p.call_id] = std::move(call);
    out(s, std::move(u));
    return;
  }
  auto it = t.open.find(p.call_id);
  if (it == t.open.end()) return;  // not a code-mode call, or one already finished
  RollCall call = std::move(it->second);
  t.open.erase(it);
  auto [text, failed] = cellOutput(p.output);
  bj::object u{
      {"sessionUpdate", "tool_call_update"}, {"toolCallId", p.call_id}, {"status", failed ? "failed" : "completed"}};
  // The code goes out again with the output, because content in an ACP update replaces what the
  // card held.
  if (bj::array c = callContent(call, text); !c.empty()) u["content"] = std::move(c);
  out(s, std::move(u));
}

void Agent::replayTurns(const base::Context& ctx, Session& s, const bj::array& turns) {
  std::string thread;
  {
    std::lock_guard sl(s.mu);
    thread = s.id;
  }
  std::vector<RollEvent> events;
  if (std::string path = rolloutPath(thread); !path.empty()) events = rolloutCalls(path);
  // A follower of the replay's own: the session's live follower is left as it is.
  RollTail scratch(thread, false);
  // The steps point into events and turns, so both must stay unchanged until the loop ends.
  for (const ReplayStep& step : replayOrder(events, turns)) {
    if (step.event)
      rollEmit(ctx, s, scratch, step.event->line);
    else
      itemCompleted(s, *step.item, true);
  }
  // A call with no output in the file would otherwise stay in progress in the replayed chat.
  rollFailOpen(ctx, s, scratch);
}

base::Result<bj::value> Agent::transcriptStat(const bj::value& params) {
  acpx::TranscriptStatRequest req;
  if (auto st = bjson::Bind(params, req); !st.ok()) return jsonrpc::InvalidParams(bj::value(st.error().Message()));
  std::string path = rolloutPath(req.sessionId);
  if (path.empty())
    return base::Other(
        base::Format(std::string(i18n::T("找不到 thread %s 的记录", "no record of thread %s")), req.sessionId));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::FromErrno(errno, "stat " + path);
  acpx::TranscriptStatResponse r;
  r.size = st.st_size;
  // Milliseconds since the epoch: 12 s and 345678901 ns give 12000 + 345 = 12345.
  r.modTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  if (req.since >= 0) r.newUserTexts = rolloutUserTexts(path, req.since);
  return bjson::ToValue(r);
}

}  // namespace hoxel::codex
