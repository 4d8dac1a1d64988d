// Rated replies as feedback records: building one from a chat's messages,
// settling a quick series of ratings, delivery, the queue file and its
// flush. Shared by the family's route and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "server/family.h"

namespace pelmar::server::lumbra {

// One message of the condensed conversation.
struct fbMessage {
  std::string role;  // "user" or "assistant"
  std::string text;
  std::vector<std::string> tools;
};

constexpr auto JSONMembers(const fbMessage*) {
  using namespace pelmar::base::json;
  return Members(Member("role", &fbMessage::role), Member("text", &fbMessage::text),
                 Member("tools", &fbMessage::tools, kOmitEmpty));
}

// A feedback record as the platform takes it, keys in this order.
struct fbPayload {
  std::string source = "velmont";
  std::string rating;  // "up", "down" or "none"
  std::string conversation_id;
  std::string message_id;
  std::string project_id;
  std::string model;
  boost::json::value context;  // an object, or null (left out)
  std::vector<fbMessage> messages;
  std::string comment;
};

constexpr auto JSONMembers(const fbPayload*) {
  using namespace pelmar::base::json;
  return Members(Member("source", &fbPayload::source), Member("rating", &fbPayload::rating),
                 Member("conversation_id", &fbPayload::conversation_id), Member("message_id", &fbPayload::message_id),
                 Member("project_id", &fbPayload::project_id, kOmitEmpty),
                 Member("model", &fbPayload::model, kOmitEmpty), Member("context", &fbPayload::context, kOmitEmpty),
                 Member("messages", &fbPayload::messages), Member("comment", &fbPayload::comment));
}

// The record of a rating of reply messageID, from the chat's messages (UI
// form, oldest first): the last 40 messages up to the reply. "No such reply
// in this chat: %s" when messageID names no message or not a reply.
base::Result<fbPayload> buildFeedback(const std::string& chatID, const std::vector<boost::json::value>& messages,
                                      const std::string& messageID, const std::string& rating);
// A reply's text in short: code blocks as "(code)", one line, at most limit
// characters and "…".
std::string replySummary(std::string_view text, size_t limit);
// "<tool name>: <its main argument>" of a tool part, or the name alone.
std::string toolLine(const boost::json::value& part);

// The settle step: the record is delivered after delay unless another rating
// of the same reply comes first; a rating equal to the last one sent (or a
// "none" with nothing sent) is not sent again.
void settleFeedback(const Server& s, fbPayload record, base::Clock::Duration delay);
// Sends the record to the view's platform host; queues it when that fails.
// Nothing happens without a sign-in.
void deliverFeedback(const Server& s, fbPayload record);
// Appends the record to the queue file.
void queueFeedback(const Server& s, const fbPayload& record);
// Sends what the queue file holds (the last record of each reply, in the
// order of first appearance) and keeps only what failed.
void flushFeedback(const Server& s, const base::Context& ctx);
// The retry loop: a flush 60 s after each pass or at each 10-minute tick.
void retryFeedback(const Server& s, const base::Context& ctx);

// The queue file of the data folder.
std::string feedbackQueuePath(const Server& s);

}  // namespace pelmar::server::lumbra
