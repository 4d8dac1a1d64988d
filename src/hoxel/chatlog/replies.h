// A chat log as the web application's messages: what rating a reply and the
// feedback built from it read. Each user event is one user message with the
// event's messageId; each turn is one assistant message whose id is
// ReplyID(the turn's messageId), with the turn's streamed text and its tool
// calls. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "hoxel/chatlog/event.h"

namespace hoxel::chatlog {

// The id of the reply to the turn that the user message messageId started.
std::string ReplyID(std::string_view messageId);

// The messages of the log, oldest first, each {id, role, parts}: a user
// message's parts are its text blocks ({type "text", text}); a reply's parts
// are its text ({type "text", text}, consecutive chunks joined) and its tool
// calls ({type "dynamic-tool", toolName, input}, the call's raw input, kept
// from its first update that has one). A reply is written where its turn
// ends, or at the end of the log while the turn still runs; a turn that
// produced nothing still counts as a reply. Steered messages of a turn come
// before its reply.
std::vector<boost::json::value> UIMessages(const std::vector<Event>& events);

}  // namespace hoxel::chatlog
