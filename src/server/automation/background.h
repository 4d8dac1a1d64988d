// Background chats: the one way automation runs an unattended assistant
// turn. The chat is an ordinary chat of the view's project, marked
// unattended, with the caller's id, first message and title.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/chat_sessions.h"
#include "base/context.h"
#include "base/error.h"
#include "server/server.h"

namespace pelmar::server::automation {

// How long a background turn may run before it is stopped.
inline constexpr std::chrono::minutes kBackgroundTurnLimit{30};

// Waits for the chat's turn, at most kBackgroundTurnLimit on the core's
// clock, stopping it then; ctx (the caller's life, for instance the service's)
// ends it earlier. Called once, with any view of the same project.
using chatWaiter = std::function<pelmar::agent::TurnAnswer(const Server& s, const base::Context& ctx)>;

// Marks the chat unattended, sends the message as its user's and titles it
// ("auto": a title the user set stays; a failure is only logged). A failed
// send removes the mark again and is returned.
base::Result<chatWaiter> beginBackgroundChat(const Server& s, const std::string& chatID, const std::string& title,
                                             const std::string& message);

// Begins the chat and waits for its answer.
pelmar::agent::TurnAnswer runBackgroundChat(const Server& s, const base::Context& ctx, const std::string& chatID,
                                            const std::string& title, const std::string& message);

}  // namespace pelmar::server::automation
