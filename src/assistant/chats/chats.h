// Chat files: the metadata of every chat of a project's assistant, kept as an
// append-only JSON Lines file `<id>.jsonl` in the assistant's chats folder,
// beside the chat's event log `<id>.events.jsonl` (hoxel/chatlog). Reading a
// chat folds its lines in order into a Chat; every change of a chat's
// metadata is one more line. Older chat files also carry the conversation
// itself as `message` lines (see legacy.h for their conversion).
//
// ChatFiles serves one chats folder for the assistant (Agent) that owns it:
// loading, appending, listing, titles, ratings and removal of a chat's files.
// Whether a chat is open or running is the Agent's; it passes the status to
// ListChats and checks it before DeleteChatFiles.
//
// Thread safety: every method may be called from any thread. LoadChat,
// AppendLines, ListChats, SetFeedback and DeleteChatFiles take no lock of the
// assistant: each append is one write of whole lines to a file opened for
// appending, so concurrent writers never interleave within a line, and a
// reader that meets a torn last line skips it. NeedsTitle and SetTitle hold
// the assistant's lock (Options::Mu) across their load and append, so two
// title writes never interleave their decisions; callers must not hold it.
// The list cache has a lock of its own, never held across a callback.
#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_members.h"

namespace pelmar::assistant {

namespace bj = boost::json;

// A chat id: 1 to 96 letters, digits, "_" or "-" (so a chat log
// "<id>.events.jsonl" is never taken for a chat file).
bool ValidChatID(std::string_view id);
// Ok for a valid id, else "对话 id 不合法" / "Invalid chat id" (kInvalid).
base::Status CheckChatID(std::string_view id);

// One line of a chat file. Keys in this order; all but type and timestamp
// are left out when empty.
struct ChatLine {
  std::string Type;       // "meta", "message" or "feedback"; other kinds are ignored when read
  int64_t Timestamp = 0;  // ms since the Unix epoch
  std::string ID;         // only on the session record that carries the first title; ignored when read
  std::string Title;
  std::string TitleBy;     // "auto" or "user"; absent on a title taken from the first message
  std::string PiSession;   // older files: a former engine's session file
  bj::value Message;       // older files: one message in the legacy format
  std::string MessageID;   // feedback
  std::string Rating;      // feedback: "up", "down" or "none"
  std::string CLIEngine;   // older files
  std::string CLISession;  // older files; "-" means none
  std::string Engine;      // node engine of the chat; "-" clears it
  std::string By;          // the user who sends in this chat
  std::string ACPEngine;   // engine kind of the recorded engine session
  std::string ACPSession;  // that engine's session id
};

constexpr auto JSONMembers(const ChatLine*) {
  using namespace pelmar::base::json;
  return Members(
      Member("type", &ChatLine::Type), Member("timestamp", &ChatLine::Timestamp),
      Member("id", &ChatLine::ID, kOmitEmpty), Member("title", &ChatLine::Title, kOmitEmpty),
      Member("title_by", &ChatLine::TitleBy, kOmitEmpty), Member("pi_session", &ChatLine::PiSession, kOmitEmpty),
      Member("message", &ChatLine::Message, kOmitEmpty), Member("message_id", &ChatLine::MessageID, kOmitEmpty),
      Member("rating", &ChatLine::Rating, kOmitEmpty), Member("cli_engine", &ChatLine::CLIEngine, kOmitEmpty),
      Member("cli_session", &ChatLine::CLISession, kOmitEmpty), Member("engine", &ChatLine::Engine, kOmitEmpty),
      Member("by", &ChatLine::By, kOmitEmpty), Member("acp_engine", &ChatLine::ACPEngine, kOmitEmpty),
      Member("acp_session", &ChatLine::ACPSession, kOmitEmpty));
}

// A chat folded from its file; also the answer of GET agent/chats/<id>.
struct Chat {
  std::string ID;  // from the file name
  std::string Title;
  std::string TitleBy;
  int64_t CreatedAt = 0;  // the first non-zero timestamp
  int64_t UpdatedAt = 0;  // the largest timestamp
  std::string PiSession;
  std::vector<bj::value> Messages;              // the legacy messages in file order; [] when none
  std::map<std::string, std::string> Feedback;  // message id -> "up" or "down"
  std::string CLIEngine;
  std::string CLISession;
  std::string Engine;
  std::string By;
  std::string ACPEngine;
  std::string ACPSession;
};

constexpr auto JSONMembers(const Chat*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &Chat::ID), Member("title", &Chat::Title), Member("title_by", &Chat::TitleBy, kOmitEmpty),
                 Member("created_at", &Chat::CreatedAt), Member("updated_at", &Chat::UpdatedAt),
                 Member("pi_session", &Chat::PiSession, kOmitEmpty), Member("messages", &Chat::Messages),
                 Member("feedback", &Chat::Feedback, kOmitEmpty), Member("cli_engine", &Chat::CLIEngine, kOmitEmpty),
                 Member("cli_session", &Chat::CLISession, kOmitEmpty), Member("engine", &Chat::Engine, kOmitEmpty),
                 Member("by", &Chat::By, kOmitEmpty), Member("acp_engine", &Chat::ACPEngine, kOmitEmpty),
                 Member("acp_session", &Chat::ACPSession, kOmitEmpty));
}

// One entry of the chat list.
struct ChatSummary {
  std::string ID;
  std::string Title;
  int64_t UpdatedAt = 0;
  int64_t Messages = 0;
  std::string Status;  // "running", "asking" or empty
};

constexpr auto JSONMembers(const ChatSummary*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &ChatSummary::ID), Member("title", &ChatSummary::Title),
                 Member("updated_at", &ChatSummary::UpdatedAt), Member("messages", &ChatSummary::Messages),
                 Member("status", &ChatSummary::Status, kOmitEmpty));
}

// The title shortening: runs of white space become one space, the ends are
// trimmed, and more than 30 characters keep the first 30 followed by "…".
std::string titleOf(std::string_view text);
// The clean-up of a model's answer to "give this chat a title": its first
// line, without a "标题："/"Title:" prefix, quotes, brackets and closing
// punctuation, at most 24 characters. May be empty.
std::string cleanTitle(std::string_view answer);

// The longest line a chat file may hold; a longer one makes the chat unreadable.
inline constexpr size_t kMaxChatLine = size_t{16} << 20;

class ChatFiles {
 public:
  struct Options {
    std::string Dir;               // the chats folder
    std::string SessionsDir;       // folder of a former engine's session files (pi_session); empty: none
    std::mutex* Mu = nullptr;      // the assistant's lock; nullptr: one of the store's own
    base::Clock* Clock = nullptr;  // nullptr: the system clock
  };

  explicit ChatFiles(Options opts);
  ChatFiles(const ChatFiles&) = delete;
  ChatFiles& operator=(const ChatFiles&) = delete;

  const std::string& Dir() const { return o_.Dir; }
  // "<dir>/<id>.jsonl" and "<dir>/<id>.events.jsonl"; the id is not checked.
  std::string ChatPath(std::string_view id) const;
  std::string EventsPath(std::string_view id) const;

  // The chat folded from its file. A missing or unreadable file gives the
  // file system's error. A read error or a line over kMaxChatLine ends the
  // reading with that error; *partial (when given) then holds what was
  // folded so far.
  base::Result<Chat> LoadChat(std::string_view id, Chat* partial = nullptr) const;

  // Appends the lines with one write, creating the folder (0700) and the file
  // (0600) as needed; nothing is written when a line fails to encode.
  base::Status AppendLines(std::string_view id, const std::vector<ChatLine>& lines) const;

  // Every chat of the folder, newest first; a missing folder is an empty
  // list. `status` (may be empty) gives a chat's live status; it is called
  // once per chat without any lock of this store held. Files that did not
  // change since the last call (size, times and inode) are not read again.
  using StatusFn = std::function<std::string(const std::string& id)>;
  base::Result<std::vector<ChatSummary>> ListChats(const StatusFn& status = nullptr);

  // The messages recorded in the chat's log: one per user message and one per
  // finished turn. A missing or unreadable log, or an invalid id, gives 0.
  int64_t acpMessageCount(std::string_view id) const;

  // Removes the chat's files: the former engine's session file when it lies
  // inside Options::SessionsDir (a path elsewhere is left alone), the chat
  // log, then the chat file, whose removal error (not-exist when there is no
  // such chat) is the result. The caller first makes sure the chat is not
  // running and closes it.
  base::Status DeleteChatFiles(std::string_view id);

  // Records a rating of a reply; "none" withdraws an earlier one.
  base::Status SetFeedback(std::string_view id, std::string_view messageId, std::string_view rating) const;

  // Whether an automatic title should be made: false when autoTitle is
  // false, else whether the chat loads and has no title setter yet.
  bool NeedsTitle(std::string_view id, std::optional<bool> autoTitle);
  // Sets the title (shortened by titleOf) with setter "auto" or "user"; an
  // automatic title never replaces one the user set. The line carries the
  // chat's updated_at, so renaming keeps the chat's place in the list.
  base::Status SetTitle(std::string_view id, std::string_view title, std::string_view setter);

 private:
  // What identifies one version of a file for the list cache.
  struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = -1;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const FileKey&) const = default;
  };
  struct Listed {
    FileKey chat;
    std::string title;
    int64_t updatedAt = 0;
    int64_t messages = 0;  // legacy messages
    bool session = false;  // has a recorded engine session
    FileKey events;
    int64_t eventsCount = 0;
  };

  int64_t nowMs() const;
  std::mutex& mu() const { return o_.Mu ? *o_.Mu : ownMu_; }
  void removeSessionFile(const std::string& path) const;

  const Options o_;
  mutable std::mutex ownMu_;  // the assistant's lock when Options::Mu is not given

  std::mutex cacheMu_;  // guards cache_
  std::unordered_map<std::string, Listed> cache_;
};

// Moves the chats of the old single-project folder <data>/chats into
// <data>/workspaces/<project>/chats, once at start: the project is the data
// folder's legacy project, else the root assistant's workspace id. Only
// `.jsonl` files move; one that would replace a file already in the new
// folder stays where it is. Failures are silent and leave files in place.
void migrateLegacyChats(const std::string& dataDir, const std::string& legacyProject, const std::string& workspaceID);

}  // namespace pelmar::assistant
