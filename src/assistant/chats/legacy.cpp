/*
 * Carries chats both ways between the old message format and the event log. ensureEventsFile
 * drives the first direction: it checks the id, stops if the log is already there, loads the chat
 * and writes what legacyEvents returns. legacyEvents binds each JSON message to the structs below,
 * then emits one event for a user message, or a turn_start, updates and a turn_end for an
 * assistant one. The sequence number, time and last user id carry over from message to message, so
 * order matters. historyText goes the other way and works from events alone.
 */
#include "assistant/chats/legacy.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "http/content.h"

namespace pelmar::assistant {

namespace {

// One flat struct serves every kind of part; type decides which members are looked at. Text and
// reasoning parts use text, file parts use url and mediaType, and dynamic-tool parts use the rest.
struct legacyPart {
  std::string type, text, url, mediaType, toolCallId, toolName, state;
  bj::value input, output;
  std::string errorText;
};

constexpr auto JSONMembers(const legacyPart*) {
  using namespace pelmar::base::json;
  return Members(Member("type", &legacyPart::type), Member("text", &legacyPart::text), Member("url", &legacyPart::url),
                 Member("mediaType", &legacyPart::mediaType), Member("toolCallId", &legacyPart::toolCallId),
                 Member("toolName", &legacyPart::toolName), Member("state", &legacyPart::state),
                 Member("input", &legacyPart::input), Member("output", &legacyPart::output),
                 Member("errorText", &legacyPart::errorText));
}

struct legacyStats {
  int64_t durationMs = 0;
  int64_t outputTokens = 0;
};

constexpr auto JSONMembers(const legacyStats*) {
  using namespace pelmar::base::json;
  return Members(Member("durationMs", &legacyStats::durationMs), Member("outputTokens", &legacyStats::outputTokens));
}

struct legacyMetadata {
  int64_t startedAt = 0;
  bool aborted = false;
  std::string error;
  legacyStats stats;
};

constexpr auto JSONMembers(const legacyMetadata*) {
  using namespace pelmar::base::json;
  return Members(Member("startedAt", &legacyMetadata::startedAt), Member("aborted", &legacyMetadata::aborted),
                 Member("error", &legacyMetadata::error), Member("stats", &legacyMetadata::stats));
}

struct legacyMessage {
  std::string id, role;
  std::vector<legacyPart> parts;
  legacyMetadata metadata;
};

constexpr auto JSONMembers(const legacyMessage*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &legacyMessage::id), Member("role", &legacyMessage::role),
                 Member("parts", &legacyMessage::parts), Member("metadata", &legacyMessage::metadata));
}

constexpr std::string_view kUploadsPrefix = "/_velmont/uploads/";

bj::object textBlock(std::string_view text) { return bj::object{{"type", "text"}, {"text", text}}; }

// The content block of a user message's file part: the uploaded image
// inline, or the text "[图片]" when it is not an upload or is gone.
bj::object fileBlock(const legacyPart& p, const UploadLookup& uploadPath) {
  std::string path;
  // substr clamps to the url's length, so a url shorter than the prefix just compares unequal. The
  // test of uploadPath matters because calling an empty std::function throws, and callers may pass
  // nullptr.
  if (std::string_view(p.url).substr(0, kUploadsPrefix.size()) == kUploadsPrefix && uploadPath)
    path = uploadPath(std::string_view(p.url).substr(kUploadsPrefix.size()));
  if (path.empty()) return textBlock("[图片]");
  auto bytes = base::ReadFile(path);
  if (!bytes.ok()) return textBlock("[图片]");
  // The type stored with the message wins; the file's path is consulted only when none was stored.
  const std::string mime = !p.mediaType.empty() ? p.mediaType : http::MimeOf(path);
  return bj::object{{"type", "image"}, {"data", base::Base64Encode(*bytes)}, {"mimeType", mime}};
}

// Folds a finished legacy tool part into a single tool_call update that already carries its final
// status. The call counts as failed on either sign, the state or a non-empty errorText, and then
// the output is ignored: errorText "bad" with output "ignored" gives content "bad".
bj::object toolCallUpdate(const legacyPart& p) {
  bj::object u{{"sessionUpdate", "tool_call"}, {"toolCallId", p.toolCallId}, {"title", p.toolName}, {"kind", "other"}};
  const bool failed = p.state == "output-error" || !p.errorText.empty();
  const std::string text = failed ? p.errorText : legacyOutput(p.output);
  u["status"] = failed ? "failed" : "completed";
  // With no text the content key is left out altogether, so a failed call without an errorText
  // carries just its status.
  if (!text.empty()) u["content"] = bj::array{bj::object{{"type", "content"}, {"content", textBlock(text)}}};
  if (!p.input.is_null()) u["rawInput"] = p.input;
  return u;
}

bool onlySpace(std::string_view s) { return base::TrimSpaceView(s).empty(); }

}  // namespace

std::string itoa(int64_t n) { return std::to_string(n); }

std::string legacyOutput(const bj::value& output) {
  if (output.is_null()) return "";
  if (output.is_string()) return std::string(output.get_string());
  return base::json::Write(output);
}

std::vector<chatlog::Event> legacyEvents(const std::vector<bj::value>& messages, int64_t createdAt,
                                         const UploadLookup& uploadPath) {
  std::vector<chatlog::Event> out;
  int64_t ts = createdAt;
  std::string lastUser;
  // Numbers each event from the current size of out, so Seq runs 1, 2, 3 without gaps even when
  // messages are skipped. It reads ts by reference, so ts must be updated before the events it
  // should stamp.
  auto add = [&](chatlog::Event e) {
    e.Seq = static_cast<int64_t>(out.size()) + 1;
    e.TS = ts;
    out.push_back(std::move(e));
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    legacyMessage m;
    // A message that is skipped still uses up its index. If the first three of four yield nothing,
    // the fourth, lacking an id, becomes "legacy-3".
    if (!messages[i].is_object() || !base::json::Bind(messages[i], m).ok()) continue;
    if (m.id.empty()) m.id = "legacy-" + itoa(static_cast<int64_t>(i));
    // A message without a start time inherits the time of the one before it, or createdAt at the
    // beginning.
    if (m.metadata.startedAt > 0) ts = m.metadata.startedAt;
    if (m.role == "user") {
      std::vector<bj::value> blocks;
      for (const legacyPart& p : m.parts) {
        if (p.type == "text" && !onlySpace(p.text))
          blocks.push_back(textBlock(p.text));
        else if (p.type == "file")
          blocks.push_back(fileBlock(p, uploadPath));
      }
      // A user message with nothing to show leaves lastUser alone, so the next turn is tied to the
      // earlier user message. Its start time has already moved ts, though.
      if (blocks.empty()) continue;
      chatlog::Event e;
      e.Kind = "user";
      e.MessageID = m.id;
      e.Content = std::move(blocks);
      add(std::move(e));
      lastUser = m.id;
    } else if (m.role == "assistant") {
      // The turn_start and turn_end pair is written even when no part yields an update, so each
      // assistant message forms a complete turn. MessageID stays empty if no user message came
      // before.
      chatlog::Event start;
      start.Kind = "turn_start";
      start.MessageID = lastUser;
      add(std::move(start));
      for (const legacyPart& p : m.parts) {
        bj::object u;
        if (p.type == "text" && !p.text.empty())
          u = bj::object{{"sessionUpdate", "agent_message_chunk"}, {"content", textBlock(p.text)}};
        else if (p.type == "reasoning" && !p.text.empty())
          u = bj::object{{"sessionUpdate", "agent_thought_chunk"}, {"content", textBlock(p.text)}};
        else if (p.type == "dynamic-tool")
          u = toolCallUpdate(p);
        else
          continue;
        chatlog::Event e;
        e.Kind = "update";
        e.Update = std::move(u);
        add(std::move(e));
      }
      chatlog::Event end;
      end.Kind = "turn_end";
      end.MessageID = lastUser;
      end.StopReason = m.metadata.aborted ? "cancelled" : "end_turn";
      end.Error = m.metadata.error;
      end.DurationMs = m.metadata.stats.durationMs;
      end.OutputTokens = m.metadata.stats.outputTokens;
      add(std::move(end));
    }
  }
  return out;
}

namespace {

// The member's text when it is a string; empty otherwise.
std::string_view str(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. "图a" is
// four bytes but counts as 2.
size_t countChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string historyText(const chatlog::EventList& events, size_t limit) {
  std::string out;
  // True while the last thing written was reply text, so that further chunks join the same
  // paragraph. A user paragraph or a tool line ends it; thought chunks and user messages without
  // text leave it as it is.
  bool replying = false;
  for (const chatlog::Event& e : events) {
    if (e.Kind == "user") {
      std::string text;
      for (const bj::value& b : e.Content)
        if (const bj::object* o = b.if_object(); o && str(*o, "type") == "text") text += str(*o, "text");
      const std::string_view t = base::TrimSpaceView(text);
      if (t.empty()) continue;
      out += "\n\n用户：";
      out += t;
      replying = false;
    } else if (e.Kind == "update") {
      const bj::object* u = e.Update.if_object();
      if (!u) continue;
      const std::string_view kind = str(*u, "sessionUpdate");
      if (kind == "agent_message_chunk") {
        const bj::value* c = u->if_contains("content");
        const bj::object* block = c ? c->if_object() : nullptr;
        if (!block || str(*block, "type") != "text") continue;
        if (!replying) out += "\n\n助手：";
        out += str(*block, "text");
        replying = true;
      } else if (kind == "tool_call") {
        out += "\n（调用了 ";
        out += str(*u, "title");
        out += "）";
        replying = false;
      }
    }
  }
  // Trimming comes before counting, so the blank lines that open the first paragraph do not use up
  // the limit.
  std::string_view t = base::TrimSpaceView(out);
  const size_t chars = countChars(t);
  if (chars <= limit) return std::string(t);
  // Drop the oldest part: skip (chars - limit) code points from the front.
  size_t skip = chars - limit, i = 0;
  for (; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    // The test sits after the continuation-byte check and before the decrement, so the loop stops
    // on the first byte of a kept character and never splits one. With 23 characters and a limit
    // of 10, skip starts at 13 and the loop ends on the 14th character.
    if (skip == 0) break;
    --skip;
  }
  return "…" + std::string(t.substr(i));
}

base::Status ensureEventsFile(const ChatFiles& files, std::string_view id, const UploadLookup& uploadPath) {
  // The id is checked before it is used to build a path.
  PELMAR_TRY(CheckChatID(id));
  const std::string path = files.EventsPath(id);
  struct stat st {};
  // Only ENOENT lets the conversion go on. Any other stat failure, such as a denied permission,
  // returns success without writing, because a log might be there and must not be overwritten.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};  // only a log that does not exist is made
  auto chat = files.LoadChat(id);
  if (!chat.ok() || chat->Messages.empty()) return {};
  return chatlog::File{path}.WriteAll(legacyEvents(chat->Messages, chat->CreatedAt, uploadPath));
}

}  // namespace pelmar::assistant
