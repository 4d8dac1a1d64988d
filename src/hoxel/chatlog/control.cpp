// Stop, withdraw and rewind: what the user may take back of a chat.
#include <algorithm>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "hoxel/chatlog/rules.h"
#include "hoxel/chatlog/session.h"
#include "hoxel/i18n/i18n.h"

namespace hoxel::chatlog {

// Returns the ids the engine confirmed, which may be fewer than were asked for. An answer that
// cannot be decoded counts as no confirmation, so callers leave those messages in the log.
std::vector<std::string> Session::withdraw(const base::Context& ctx, const std::vector<std::string>& ids) {
  acpx::WithdrawRequest req;
  req.sessionId = sid();
  req.messageIds = ids;
  auto r = agent_->CallExtension(ctx, acpx::kWithdraw, acp::Encode(req));
  if (!r.ok()) return {};  // a failed call confirms none
  auto resp = acp::DecodeParams<acpx::WithdrawResponse>(*r);
  return resp.ok() ? resp->withdrawn : std::vector<std::string>{};
}

// Moves the content of the given user messages from the log into result. It adds to what result
// already holds and counts events, not ids.
void Session::dropUsers(const std::vector<std::string>& ids, StopResult& result) {
  std::set<std::string> drop(ids.begin(), ids.end());
  std::vector<bj::value> blocks;
  int64_t count = 0;
  {
    std::lock_guard lock(mu_);
    EventList kept;
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      // The kind is checked too, so other events with the same id, such as a steer_state, stay in
      // the log.
      if (it->Kind == "user" && drop.count(it->MessageID)) {
        blocks.insert(blocks.end(), it->Content.begin(), it->Content.end());
        count++;
        continue;
      }
      kept.push_back(it.Shared());
    }
    events_ = std::move(kept);
  }
  result.Content.insert(result.Content.end(), blocks.begin(), blocks.end());
  result.Withdrawn += count;
  replaced();
}

// Cuts the log without asking the engine. The message itself goes too: found at index 4, events 0
// to 3 remain. If it is not found, the events stay, but the error is still cleared and both
// notifications still run.
void Session::truncateFrom(const std::string& messageId) {
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < events_.size(); i++)
      if (events_[i].Kind == "user" && events_[i].MessageID == messageId) {
        events_.resize(i);
        break;
      }
    st_.Error.clear();
  }
  replaced();
  changed();
}

// Ends the running turn and hands back what the user may edit again. A turn that has brought
// nothing but user messages is rolled back whole through Rewind; otherwise the messages the engine
// gives up are removed one by one. escMu_ keeps two stops from overlapping, while mu_ is held just
// for short looks at the state, because the turn needs it to finish.
base::Result<StopResult> Session::Stop(const base::Context& ctx) {
  std::lock_guard esc(escMu_);
  std::string turnMsg;
  bool running, isAuto;
  EventList copy;
  {
    std::lock_guard lock(mu_);
    // A wait between retries is ended even when no turn is running, so this comes before the early
    // return.
    if (retrying_) {
      retryEnded_ = true;
      retryCv_.notify_all();
    }
    turnMsg = turnMsg_;
    running = running_;
    isAuto = auto_;
    copy = events_;
  }
  StopResult result;
  if (!running) return result;
  StopPlanResult plan = StopPlan(copy);
  // An automatic turn, or one without an opening message, has nothing to roll back to and takes
  // the other path.
  bool rewind = plan.onlyUsers && !isAuto && !turnMsg.empty();
  std::vector<std::string> confirmed;
  if (!rewind && !plan.users.empty()) {
    std::vector<std::string> ids;
    for (const Event& u : plan.users) ids.push_back(u.MessageID);
    confirmed = withdraw(ctx, ids);
  }
  if (auto st = agent_->Cancel(ctx, acp::CancelNotification{{}, sid()}); !st.ok()) return st.error();
  // Polls up to 200 times with mu_ released during the sleep, so that running_ can change. If the
  // turn is still running after that, the code goes on, and Rewind refuses by its own check.
  for (int i = 1; i <= 200; i++) {
    {
      std::lock_guard lock(mu_);
      if (!running_) break;
    }
    std::this_thread::sleep_for(o_.StopPoll);
    // A stop right after a send can reach the engine before the turn's prompt
    // does, and the engine then has nothing to cancel: say it again now and then.
    if (i % 10 == 0) (void)agent_->Cancel(ctx, acp::CancelNotification{{}, sid()});  // the first one was delivered
  }
  if (rewind) {
    auto r = Rewind(ctx, turnMsg);
    bool done = r.ok();
    if (!done && r.error().Message().find("not found") != std::string::npos) {
      truncateFrom(turnMsg);  // the engine no longer has the message: cut the log here
      done = true;
    }
    if (done) {
      result.RolledBack = true;
      // The content comes from the copy made at the start, since the log has been cut by now. The
      // opening message comes first and the others follow in plan order, without repeating it.
      for (const Event& e : copy)
        if (e.Kind == "user" && e.MessageID == turnMsg) result.Content = e.Content;
      for (const Event& u : plan.users)
        if (u.MessageID != turnMsg) result.Content.insert(result.Content.end(), u.Content.begin(), u.Content.end());
      return result;
    }
    base::Logf("stop: rewind failed: %v", r.error());
  }
  if (!confirmed.empty()) dropUsers(confirmed, result);
  return result;
}

// Takes back one steered message. An unknown id, a message that was not steered or one the engine
// does not confirm gives an empty result, not an error.
base::Result<StopResult> Session::Withdraw(const base::Context& ctx, const std::string& messageId) {
  bool found = false;
  {
    std::lock_guard lock(mu_);
    for (const Event& e : events_)
      if (e.Kind == "user" && e.MessageID == messageId && e.Steer) found = true;
  }
  StopResult result;
  if (!found) return result;
  auto confirmed = withdraw(ctx, {messageId});
  if (std::find(confirmed.begin(), confirmed.end(), messageId) != confirmed.end()) dropUsers({messageId}, result);
  return result;
}

base::Result<StopResult> Session::WithdrawLast(const base::Context& ctx) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    // Read under mu_, which is released before Withdraw takes it again. Outside a running turn
    // nothing counts as queued.
    if (running_) id = LastQueued(events_);
  }
  if (id.empty()) return StopResult{};
  return Withdraw(ctx, id);
}

// Cuts the conversation before a user message, first in the engine and then in the log, and
// returns that message's content. If the engine refuses, the log stays as it was.
base::Result<std::vector<bj::value>> Session::Rewind(const base::Context& ctx, const std::string& messageId) {
  RewindAt at;
  {
    std::lock_guard lock(mu_);
    if (running_) return base::Error(base::Kind::kPrecondition, "stop the turn before rewinding");
    PELMAR_ASSIGN(at, RewindPoint(events_, messageId));
  }
  if (at.steer && !o_.SteerRewind)
    return base::Error(base::Kind::kRefused,
                       std::string(i18n::T("插话的消息不能单独回退，回退它所在那一轮开头的那条",
                                           "A message sent mid-turn can't be rewound on its own; rewind to the "
                                           "message that started its turn")));
  acpx::RewindRequest req;
  req.sessionId = sid();
  req.messageId = messageId;
  auto r = agent_->CallExtension(ctx, acpx::kRewind, acp::Encode(req));
  if (!r.ok())
    return base::Error(
        base::Kind::kOther,
        base::Text::Plain(base::Format(
            std::string(i18n::T("回退对话失败：%s", "rewinding the conversation failed: %s")), ErrText(r.error()))),
        r.error());
  auto resp = acp::DecodeParams<acpx::RewindResponse>(*r);
  {
    std::lock_guard lock(mu_);
    // The engine may continue under another session id, and later requests have to use that one.
    // An empty id keeps the current session.
    if (resp.ok() && !resp->sessionId.empty()) st_.SessionID = resp->sessionId;
    // The point is looked up again because mu_ was free during the call and events_ may have
    // changed, which would make the first index stale.
    if (auto again = RewindPoint(events_, messageId); again.ok()) {
      events_.resize(again->index);
      if (again->steer) {
        // The cut log would otherwise end inside the turn the message was steered into.
        Event end;
        end.Kind = "turn_end";
        end.StopReason = "end_turn";
        // The added event takes the next number of the log's own sequence instead of reusing one
        // from the events just cut.
        end.Seq = ++seq_;
        end.TS =
            std::chrono::duration_cast<std::chrono::milliseconds>(pelmar::base::SystemClock().Now().time_since_epoch())
                .count();
        events_.push_back(std::move(end));
      }
    }
    st_.Error.clear();
  }
  replaced();
  changed();
  return at.content;
}

// Success means the engine accepted the request. Its answer is not read, and the log is not
// touched here.
base::Status Session::StopTask(const base::Context& ctx, const std::string& taskId) {
  acpx::TaskStopRequest req;
  req.sessionId = sid();
  req.taskId = taskId;
  auto r = agent_->CallExtension(ctx, acpx::kTaskStop, acp::Encode(req));
  if (!r.ok()) return r.error();
  return {};
}

base::Result<bool> Session::BackgroundTool(const base::Context& ctx, const std::string& toolCallId) {
  acpx::TaskBackgroundRequest req;
  req.sessionId = sid();
  req.toolCallId = toolCallId;
  auto r = agent_->CallExtension(ctx, acpx::kTaskBackground, acp::Encode(req));
  if (!r.ok()) return r.error();
  auto resp = acp::DecodeParams<acpx::TaskBackgroundResponse>(*r);
  // False covers both a refusal by the engine and an answer that cannot be decoded; a failed call
  // is returned as an error above.
  return resp.ok() && resp->backgrounded;
}

}  // namespace hoxel::chatlog
