// Conversions between the older chat format and the chat log: the `message`
// lines of an older chat file become the events of a chat log the first time
// the chat is opened (its file keeps them untouched), and a chat log becomes a
// plain transcript to hand a chat's history to a new engine session.
//
// Pure functions apart from the attachment reads of legacyEvents and the
// file writes of ensureEventsFile; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/chats/chats.h"
#include "base/error.h"
#include "hoxel/chatlog/event.h"

namespace pelmar::assistant {

namespace chatlog = hoxel::chatlog;

// Maps an attachment's file name (the part of its address after
// "/_velmont/uploads/") to its path on disk; empty for a name it does not
// accept. The assistant passes its UploadPath.
using UploadLookup = std::function<std::string(std::string_view name)>;

// The events of a chat kept as legacy messages, numbered 1, 2, 3 … and
// stamped from the messages' start times, beginning at createdAt (ms).
// Messages that do not read, unknown roles and part types produce nothing;
// an attachment that is gone becomes the text "[图片]".
std::vector<chatlog::Event> legacyEvents(const std::vector<bj::value>& messages, int64_t createdAt,
                                         const UploadLookup& uploadPath);

// The text of a legacy tool output: empty for none or null, a string's value,
// else the value's JSON text.
std::string legacyOutput(const bj::value& output);

// The decimal digits of n.
std::string itoa(int64_t n);

// The most characters of a transcript handed to a new engine session.
inline constexpr size_t kHistoryLimit = 60000;

// A plain transcript of the chat: "用户：" and "助手：" paragraphs and one line
// per tool call. When it has more than limit characters (code points), only
// the last limit are kept, after "…".
std::string historyText(const chatlog::EventList& events, size_t limit);

// Makes sure a chat kept as legacy messages has its chat log: when
// "<id>.events.jsonl" does not exist and the chat loads with at least one
// message, its converted events are written as the log in one piece. A write
// error is returned; a chat that does not load is left as it is.
base::Status ensureEventsFile(const ChatFiles& files, std::string_view id, const UploadLookup& uploadPath);

}  // namespace pelmar::assistant
