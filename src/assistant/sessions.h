// Chat sessions: what the web application and the background tasks see of a
// chat open on an engine (the whole state as a snapshot, each change as a
// push), and the texts taken from a chat log (the final answer of a turn, the
// text of a message's blocks). The operations themselves are methods of
// Assistant (sessions.cpp).
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_members.h"
#include "hoxel/acp/schema.h"
#include "hoxel/chatlog/event.h"
#include "hoxel/chatlog/session.h"

namespace pelmar::assistant {

// The full state of one open chat. Its events are shared with the chat's
// record (no copy of the log): a writer goes over them one by one, e.g.
// hoxel::chatlog::AppendEvent for each into its own buffer.
struct ChatSnapshot {
  std::string Engine;  // base engine of the chat's kind: native, claude-code or codex
  hoxel::chatlog::EventList Events;
  hoxel::chatlog::State State;
  std::vector<hoxel::chatlog::Pending> Pending;
};

constexpr auto JSONMembers(const ChatSnapshot*) {
  using namespace pelmar::base::json;
  return Members(Member("engine", &ChatSnapshot::Engine), Member("events", &ChatSnapshot::Events, kNullEmpty),
                 Member("state", &ChatSnapshot::State), Member("pending", &ChatSnapshot::Pending, kNullEmpty));
}

// One change of a chat: new events, the whole log (Replace), or a new state.
struct ChatPush {
  hoxel::chatlog::EventList Events;  // shared with the chat's record
  bool Replace = false;
  std::optional<hoxel::chatlog::State> State;
};

constexpr auto JSONMembers(const ChatPush*) {
  using namespace pelmar::base::json;
  return Members(Member("events", &ChatPush::Events, kOmitEmpty), Member("replace", &ChatPush::Replace, kOmitEmpty),
                 Member("state", &ChatPush::State, kOmitEmpty));
}

// The push's JSON text, byte for byte base::json::Write(base::json::ToValue(p)),
// its events written one by one (hoxel::chatlog::AppendEvent) without a tree
// of their values.
std::string PushJSON(const ChatPush& p);

// The final answer of a chat's last turn and that turn's failure, if any.
struct TurnAnswer {
  std::string Text;
  base::Status Err;
};

// A chat record's status is running or waiting for the user.
bool inTurn(const std::string& status);

// The texts of the text blocks joined without separator, trimmed.
std::string BlocksText(const std::vector<hoxel::acp::ContentBlock>& blocks);

// The assistant's text after the last tool call of the last turn, with the
// error text of that turn's turn_end as a plain error.
TurnAnswer lastAnswer(const hoxel::chatlog::EventList& events);

// Claude Code's effort for a thinking level: low, medium or high.
std::string claudeEffort(const std::string& level);

// The media type of an image file by its extension (case-insensitive);
// image/png when it has none the system knows.
std::string imageType(const std::string& path);

}  // namespace pelmar::assistant
