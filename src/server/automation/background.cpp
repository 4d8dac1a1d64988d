/*
 * Runs an assistant turn in two phases: sending the message, then waiting for the answer. The
 * first phase returns a closure, so a caller can start the chat on one thread and wait on another;
 * the one-call form does both in place. The time limit counts from the closure's call, not from
 * the send.
 */
#include "server/automation/background.h"

#include <atomic>
#include <memory>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "i18n/unavailable.h"
#include "server/family.h"

namespace pelmar::server::automation {

namespace bj = boost::json;

base::Result<chatWaiter> beginBackgroundChat(const Server& s, const std::string& chatID, const std::string& title,
                                             const std::string& message) {
  std::shared_ptr<pelmar::agent::Agent> a = projectAgent(s);
  pelmar::agent::ChatSessions* sessions = a ? a->Sessions() : nullptr;
  if (!sessions) return i18n::Unavailable();

  // Set before the send, so the turn can't start while the chat still lacks the mark.
  sessions->SetChatUnattended(chatID, true);
  std::vector<bj::value> blocks{bj::object{{"type", "text"}, {"text", message}}};
  auto sent = sessions->SendChatContent(base::Context::Background(), chatID, "u" + chatID, false, blocks);
  if (!sent.ok()) {
    sessions->SetChatUnattended(chatID, false);
    return sent.error();
  }
  // The message is already sent here, so a title failure must not cost the caller its waiter.
  if (auto titled = a->SetTitle(chatID, title, "auto"); !titled.ok())
    base::Logf("给对话 %s 起名失败：%v", chatID, titled.error());

  // The waiter keeps the assistant (and so its sessions) alive.
  return chatWaiter([a, sessions, chatID](const Server& view, const base::Context& parent) {
    base::Context ctx = base::Context::WithCancel(parent);
    auto late = std::make_shared<std::atomic<bool>>(false);
    clockOf(view)->AfterFunc(ctx, kBackgroundTurnLimit, [ctx, late] {
      // Stored before the cancel: a wait ended by this timer then finds the flag set.
      late->store(true);
      ctx.Cancel();
    });
    pelmar::agent::TurnAnswer answer = sessions->WaitTurn(ctx, chatID);
    ctx.Cancel();  // takes the timer out of the clock's queue
    // Only the error is replaced; when the parent context ends the wait, WaitTurn's own error
    // stays.
    if (late->load())
      answer.err = i18n::Errorf("超过 %s 没跑完，已停止", "Not finished after %s, so it was stopped",
                                base::DurationText(kBackgroundTurnLimit));
    return answer;
  });
}

pelmar::agent::TurnAnswer runBackgroundChat(const Server& s, const base::Context& ctx, const std::string& chatID,
                                            const std::string& title, const std::string& message) {
  auto wait = beginBackgroundChat(s, chatID, title, message);
  if (!wait.ok()) return pelmar::agent::TurnAnswer{"", wait.error()};
  return (*wait)(s, ctx);
}

}  // namespace pelmar::server::automation
