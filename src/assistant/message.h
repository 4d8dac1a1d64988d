// A chat message as the user wrote it, made into the content blocks its chat
// gets: the text first, then the content blocks (an inline image stored as an
// upload in the data folder and kept), the images addressed by their upload
// address, the note of the attached files, and the record references of the
// message with their images; every image of the message under one budget.
// The chat sessions' send (chat_api.cpp) calls SendMessage; it reaches the
// chat through the agent's own sessions, so it runs on any thread as they do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/chat_sessions.h"
#include "base/context.h"
#include "base/error.h"
#include "refs/refs.h"

namespace pelmar::assistant {

// Assembles msg (uploads stored under dataDir, references read through refs)
// and sends it to the chat of ag's sessions (ag has them), marked attended
// again; a new
// chat's first message that is not a command also starts its automatic
// title in the background, which holds its own reference to ag. Bad content,
// a bad image or images over the budget send nothing.
base::Result<agent::ChatSent> SendMessage(const base::Context& ctx, const std::shared_ptr<agent::Agent>& ag,
                                          const std::string& dataDir, const refs::Project& refs,
                                          const std::string& chatID, const agent::ChatMessage& msg);

// The attachments note of a message: how many images the user attached and
// their files on this computer, after prefix and two line feeds when prefix
// is not empty; prefix alone when there are no paths.
std::string promptFor(const std::string& prefix, const std::vector<std::string>& paths);

}  // namespace pelmar::assistant
