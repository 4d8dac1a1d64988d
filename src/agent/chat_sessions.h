// The chat sessions of an assistant as the chat HTTP API (agent/acp/<chat>)
// reaches them: open a chat and take its whole state, follow its changes, and
// act on it (send a message as the user wrote it, stop, answer, rewind,
// withdraw, background tasks). Values
// cross this seam as JSON in the shapes the web application reads: the
// snapshot {engine, events, state, pending}, the push {events?, replace?,
// state?}, the stop result {content, rolledBack?, withdrawn?}.
//
// Every operation may be called from any thread. A subscriber function runs
// on whatever thread delivers the chat's change, sometimes while the
// assistant's lock is held: it must neither block nor call back into the
// assistant.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"

namespace pelmar::refs {
class Project;  // refs/refs.h
}  // namespace pelmar::refs

namespace pelmar::agent {

// The whole state of one open chat, taken at one moment. A long chat log is
// never held as one JSON tree: WriteJSON writes it event by event.
class ChatSnapshot {
 public:
  virtual ~ChatSnapshot() = default;
  // Writes the snapshot as compact JSON, in pieces, to out; stops at the first
  // piece that out refuses (false) and answers false then.
  virtual bool WriteJSON(const std::function<bool(std::string_view)>& out) const = 0;
};

// The answer of a send.
struct ChatSent {
  std::string messageId;
  bool steered = false;  // the message went into the running turn
};

// Who sent a message in a server deployment: the signed-in account (never
// the command-line user) and the engine that account's chats run on (a node
// engine string; empty for the server's own assistant).
struct ChatSender {
  std::string user;
  std::string engine;
};

// A message as the user wrote it in a chat: its text, its content blocks
// (agent-protocol JSON; an image block may carry its bytes in "data"), the
// addresses of images uploaded before, and whether it interrupts the running
// turn at once; the sentence on the page the desktop shell's main view
// showed as it was sent (empty: none); and its sender in a server
// deployment (none elsewhere).
struct ChatMessage {
  std::string messageId;
  std::string text;
  std::vector<boost::json::value> content;
  std::vector<std::string> images;
  bool now = false;
  std::string mainView;
  std::optional<ChatSender> sender;
};

// How a chat's turn ended: the assistant's final text (after its last tool
// call) and the turn's failure, if any.
struct TurnAnswer {
  std::string text;
  base::Status err;
};

class ChatSessions {
 public:
  virtual ~ChatSessions() = default;

  // Opens the chat if needed (resuming the engine session its file records,
  // else a new one) and answers its whole state.
  virtual base::Result<std::shared_ptr<const ChatSnapshot>> OpenChat(const base::Context& ctx,
                                                                     const std::string& id) = 0;
  // Adds a subscriber to the chat's changes without opening it; fn gets each
  // push as compact JSON. Calling the answer removes the subscriber again.
  virtual base::Result<std::function<void()>> SubscribeChat(const base::Context& ctx, const std::string& id,
                                                            std::function<void(std::string push)> fn) = 0;
  // The chat file loads.
  virtual bool HasChat(const std::string& id) = 0;
  // The text of the last user message that started a turn; empty when the
  // chat is not open.
  virtual std::string ChatPrompt(const std::string& id) = 0;
  // Marks the chat as running without a user, or as attended again.
  virtual void SetChatUnattended(const std::string& id, bool on) = 0;
  // Records the engine the chat's next turns run on (empty: the assistant's
  // own); nothing is written when it is already that one.
  virtual base::Status SetChatEngine(const std::string& id, const std::string& engine) = 0;
  // Records the account that sent the chat's messages; the chat must exist.
  virtual base::Status SetChatUser(const std::string& id, const std::string& user) = 0;

  // Sends a message as the user wrote it: its blocks are assembled in their
  // order (the text, the content with inline images stored as uploads, the
  // addressed images, the note of the attached files, the record references
  // of its text read through refs and their images, the main view's
  // sentence), all images of the message under one budget, and sent as
  // SendChatContent sends them; a sender's engine and account are recorded
  // on the chat first (a failure to record the engine sends nothing); the
  // chat is attended again, and a new chat's first message also starts its
  // automatic title. Bad content, a bad image or one over the budget sends
  // nothing.
  virtual base::Result<ChatSent> SendMessage(const base::Context& ctx, const std::string& id, const ChatMessage& msg,
                                             const refs::Project& refs) = 0;
  // Content blocks (agent-protocol JSON) as one user message: a new turn, or
  // a message steered into the running one (now: interrupt the model at once).
  virtual base::Result<ChatSent> SendChatContent(const base::Context& ctx, const std::string& id,
                                                 const std::string& messageID, bool now,
                                                 const std::vector<boost::json::value>& blocks) = 0;
  // The stop result; on a chat that is not open its content is null.
  virtual base::Result<boost::json::value> StopChat(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<boost::json::value> WithdrawChat(const base::Context& ctx, const std::string& id,
                                                        const std::string& messageID) = 0;
  virtual base::Result<boost::json::value> WithdrawLastChat(const base::Context& ctx, const std::string& id) = 0;
  // The blocks of the message rewound to, given back to the user.
  virtual base::Result<std::vector<boost::json::value>> RewindChat(const base::Context& ctx, const std::string& id,
                                                                   const std::string& messageID) = 0;
  virtual base::Status AnswerChat(const std::string& id, const std::string& reqID,
                                  const boost::json::value& response) = 0;
  virtual base::Status StopChatTask(const base::Context& ctx, const std::string& id, const std::string& taskID) = 0;
  // Whether the running tool call was moved to the background.
  virtual base::Result<bool> BackgroundChatTool(const base::Context& ctx, const std::string& id,
                                                const std::string& toolCallID) = 0;
  // Waits until the open chat is idle or failed and answers how its last
  // turn ended; when ctx ends first the chat's turn is stopped and the answer
  // carries ctx's error. A chat that is not open fails at once.
  virtual TurnAnswer WaitTurn(const base::Context& ctx, const std::string& id) = 0;
  // The chat's own thinking level for its next turns, in place of the
  // configured one; an empty level removes it. Kept in memory only; any text
  // is taken.
  virtual void SetChatThinking(const std::string& id, const std::string& level) = 0;

  // Whether an automatic title should be made for the chat.
  virtual bool NeedsTitle(const std::string& id) = 0;
  // A title for a chat from its first message, asked of the title model; may
  // be empty.
  virtual base::Result<std::string> GenerateTitle(const base::Context& ctx, const std::string& firstMessage) = 0;
};

}  // namespace pelmar::agent
