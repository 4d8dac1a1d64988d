/*
 * Stores a chat as a file of JSON lines to which changes are appended, and rebuilds the chat by
 * folding those lines in file order, so later lines override earlier ones. Reading, rating and
 * titling all rest on that: LoadChat folds, while SetFeedback and SetTitle append one more line
 * through AppendLines. The id check comes before a path is built from an id, because the id
 * becomes part of the file name. SetTitle and NeedsTitle hold mu() while they read the chat, and
 * the cache has a lock of its own. The rest cleans up model-written titles, deletes a chat with
 * its side files, and moves chats out of an older folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "assistant/chats/chats.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "i18n/i18n.h"

namespace pelmar::assistant {

namespace fs = std::filesystem;

// Accepts 1 to 96 ASCII letters, digits, underscores and hyphens. With slashes and dots refused,
// an id cannot leave the chat folder, and an id such as "x.events", whose chat file would be the
// event log of "x", cannot exist.
bool ValidChatID(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Status CheckChatID(std::string_view id) {
  if (ValidChatID(id)) return {};
  return i18n::New("对话 id 不合法", "Invalid chat id", base::Kind::kInvalid);
}

std::string titleOf(std::string_view text) { return base::OneLine(text, 30); }

namespace {

// Removes from both ends (or the end only) every character of the set.
std::string_view stripChars(std::string_view s, const std::vector<std::string_view>& set, bool front) {
  // Passes repeat until one removes nothing, so nested marks in any order come off. The set must
  // not contain an empty string: it would match every time and the loop might not end.
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (std::string_view c : set) {
      if (front && s.substr(0, c.size()) == c) {
        s.remove_prefix(c.size());
        changed = true;
      }
      if (s.size() >= c.size() && s.substr(s.size() - c.size()) == c) {
        s.remove_suffix(c.size());
        changed = true;
      }
    }
  }
  return s;
}

// The first n code points of s.
std::string_view firstChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // before a lead byte and does not split a character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return s.substr(0, i);
    ++chars;
  }
  return s;
}

}  // namespace

// Takes the first line of the answer, drops a label, then quotes and markup, then closing
// punctuation, and keeps at most 24 code points. The answer Title: "Compare two articles." loses
// the label, then the quotes, which brings the full stop to the end, where the next step removes
// it: Compare two articles.
std::string cleanTitle(std::string_view answer) {
  std::string_view s = base::TrimSpaceView(answer);
  if (size_t nl = s.find('\n'); nl != std::string_view::npos) s = base::TrimSpaceView(s.substr(0, nl));
  for (std::string_view prefix : {"标题：", "标题:", "Title:", "title:"}) {
    if (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
    s = base::TrimSpaceView(s);
  }
  static const std::vector<std::string_view> kQuotes = {"\"", "'",  "“",  "”",  "‘", "’", "「", "」",
                                                        "『", "』", "《", "》", "*", "#", " "};
  static const std::vector<std::string_view> kClosing = {"。", ".",  "!", "！", "?", "？",
                                                         ",",  "，", ";", "；", ":", "："};
  s = stripChars(s, kQuotes, true);
  s = stripChars(s, kClosing, false);
  return std::string(firstChars(s, 24));
}

ChatFiles::ChatFiles(Options opts) : o_(std::move(opts)) {}

std::string ChatFiles::ChatPath(std::string_view id) const {
  return (fs::path(o_.Dir) / (std::string(id) + ".jsonl")).string();
}

std::string ChatFiles::EventsPath(std::string_view id) const {
  return (fs::path(o_.Dir) / (std::string(id) + ".events.jsonl")).string();
}

// Milliseconds since the clock's epoch; a clock given in the options takes the place of the system
// clock.
int64_t ChatFiles::nowMs() const {
  base::Clock& clock = o_.Clock ? *o_.Clock : base::SystemClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
}

namespace {

// Folds one parsed line into the chat.
void fold(Chat& c, ChatLine& line) {
  // Lines stamped 100, 300 and 200 give CreatedAt 100 and UpdatedAt 300: the first non-zero stamp
  // counts as creation, and a late line with an older stamp does not move the update time back.
  if (c.CreatedAt == 0) c.CreatedAt = line.Timestamp;
  c.UpdatedAt = std::max(c.UpdatedAt, line.Timestamp);
  if (line.Type == "message") {
    if (!line.Message.is_null()) c.Messages.push_back(std::move(line.Message));
  } else if (line.Type == "feedback") {
    // The last rating of a message wins. Any other value, such as the "none" that SetFeedback
    // writes, removes the rating.
    if (line.Rating == "up" || line.Rating == "down")
      c.Feedback[line.MessageID] = line.Rating;
    else
      c.Feedback.erase(line.MessageID);
  } else if (line.Type == "meta") {
    // In a meta line an empty field means "unchanged", so a line can set one property and leave
    // the rest alone. Clearing the engine therefore needs a value of its own, the "-" handled
    // below.
    if (!line.Title.empty()) {
      c.Title = line.Title;
      c.TitleBy = line.TitleBy;
    }
    if (!line.PiSession.empty()) c.PiSession = line.PiSession;
    // Engine and session are replaced as a pair, so a session id is not left attached to a
    // different engine. The ACP pair below works the same way.
    if (!line.CLIEngine.empty()) {
      c.CLIEngine = line.CLIEngine;
      c.CLISession = line.CLISession == "-" ? "" : line.CLISession;
    }
    if (!line.Engine.empty()) c.Engine = line.Engine == "-" ? "" : line.Engine;
    if (!line.By.empty()) c.By = line.By;
    if (!line.ACPEngine.empty()) {
      c.ACPEngine = line.ACPEngine;
      c.ACPSession = line.ACPSession;
    }
  }
}

void foldText(Chat& c, std::string_view text) {
  ChatLine line;
  if (base::json::Decode(text, line).ok()) fold(c, line);  // a line that does not decode is skipped
}

}  // namespace

// `partial` is filled only when reading fails midway or a line is too long. It stays as it was on
// success, for an invalid id and when the file cannot be opened.
base::Result<Chat> ChatFiles::LoadChat(std::string_view id, Chat* partial) const {
  PELMAR_TRY(CheckChatID(id));
  const std::string path = ChatPath(id);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::FromErrno(errno, "open " + path);
  base::Fd owned(fd);

  Chat c;
  c.ID = std::string(id);
  // Lines are taken from blocks read in turn; a line that crosses a block is
  // gathered in `pending`, which grows as the line needs, up to kMaxChatLine.
  constexpr size_t kBlock = size_t{64} << 10;
  std::string block(kBlock, '\0');
  std::string pending;
  // Hands over what was folded before the failure; DeleteChatFiles relies on it to find the
  // session path of a chat that cannot be read to its end.
  auto fail = [&](base::Error err) -> base::Result<Chat> {
    if (partial) *partial = c;
    return err;
  };
  for (;;) {
    auto got = base::ReadSome(fd, block.data(), block.size(), "read " + path);
    if (!got.ok()) return fail(got.error());
    if (*got == 0) break;
    std::string_view data(block.data(), *got);
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        // Checked before appending, so `pending` does not grow past the limit. The line feed is
        // not counted, and a line of exactly kMaxChatLine bytes still passes.
        if (pending.size() + data.size() > kMaxChatLine)
          return fail(base::Error(base::Kind::kTooLarge, "read " + path + ": token too long"));
        pending.append(data);
        break;
      }
      if (pending.size() + nl > kMaxChatLine)
        return fail(base::Error(base::Kind::kTooLarge, "read " + path + ": token too long"));
      // A line that lies within one block is parsed in place without a copy. A 100 KiB line read
      // in full blocks, if within the limit, leaves 65536 bytes in `pending` and takes the other
      // 36864 from the next block.
      if (pending.empty()) {
        foldText(c, data.substr(0, nl));
      } else {
        pending.append(data.substr(0, nl));
        foldText(c, pending);
        pending.clear();
      }
      data.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) foldText(c, pending);  // a last line without its line feed
  return c;
}

base::Status ChatFiles::AppendLines(std::string_view id, const std::vector<ChatLine>& lines) const {
  PELMAR_TRY(CheckChatID(id));
  PELMAR_TRY(base::MkdirAll(o_.Dir, 0700));
  // All lines are put into one buffer first and written together. O_APPEND places the data at the
  // current end of the file, and O_CREAT lets the first append create the chat, readable by its
  // owner alone.
  std::string buf;
  for (const ChatLine& line : lines) {
    buf += base::json::Write(base::json::ToValue(line));
    buf += '\n';
  }
  const std::string path = ChatPath(id);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::FromErrno(errno, "open " + path);
  base::Fd owned(fd);
  return base::WriteAll(fd, buf, "write " + path);
}

void ChatFiles::removeSessionFile(const std::string& path) const {
  // The path comes from the chat file: only a file inside the sessions
  // folder is removed, never a folder and never anything outside it.
  if (o_.SessionsDir.empty()) return;
  fs::path p(path);
  // A relative path would depend on the working directory of the process.
  if (!p.is_absolute()) return;
  // Resolves dot segments first, so the name checked next is the real last part: /s/a/../b becomes
  // /s/b. A path ending in a slash has an empty name and is refused.
  p = p.lexically_normal();
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(o_.SessionsDir, ec);
  if (ec) return;
  // Only the parent is resolved through symbolic links. If the last part is itself a link, the
  // link is removed and not the file it points to.
  const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return;
  // Compares whole path components, not text: with root /d/sessions, the parent /d/sessions/x
  // matches, while /d/sessions-old does not.
  auto [r, q] = std::mismatch(root.begin(), root.end(), parent.begin(), parent.end());
  if (r != root.end()) return;
  const fs::path target = parent / name;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  (void)::unlink(target.c_str());  // errors ignored: the chat goes all the same
}

// The chat has to be read before it is unlinked, since it alone names the session file. Failing to
// remove the chat file is the one removal error reported, and the cache entry then stays.
base::Status ChatFiles::DeleteChatFiles(std::string_view id) {
  PELMAR_TRY(CheckChatID(id));
  Chat partial;
  auto chat = LoadChat(id, &partial);
  const std::string pi = chat.ok() ? chat->PiSession : partial.PiSession;
  if (!pi.empty()) removeSessionFile(pi);
  (void)::unlink(EventsPath(id).c_str());  // errors ignored: a chat may have no log
  const std::string path = ChatPath(id);
  if (::unlink(path.c_str()) != 0) return base::FromErrno(errno, "remove " + path);
  std::lock_guard<std::mutex> l(cacheMu_);
  cache_.erase(std::string(id));
  return {};
}

// Appends without loading the chat; the id is checked in AppendLines.
base::Status ChatFiles::SetFeedback(std::string_view id, std::string_view messageId, std::string_view rating) const {
  if (messageId.empty() || (rating != "up" && rating != "down" && rating != "none"))
    return base::Invalid("feedback：要有 message_id，rating 是 up / down / none");
  ChatLine line;
  line.Type = "feedback";
  line.Timestamp = nowMs();
  line.MessageID = std::string(messageId);
  line.Rating = std::string(rating);
  return AppendLines(id, {line});
}

bool ChatFiles::NeedsTitle(std::string_view id, std::optional<bool> autoTitle) {
  // An unset option counts as on; only an explicit false turns automatic titles off.
  if (autoTitle.has_value() && !*autoTitle) return false;
  std::lock_guard<std::mutex> l(mu());
  auto chat = LoadChat(id);
  // An empty TitleBy means that no title has been set with a named setter. A chat that cannot be
  // loaded needs no title.
  return chat.ok() && chat->TitleBy.empty();
}

base::Status ChatFiles::SetTitle(std::string_view id, std::string_view title, std::string_view setter) {
  const std::string t = titleOf(title);
  if (t.empty()) return i18n::New("标题是空的", "The title is empty", base::Kind::kInvalid);
  // Held from the load to the append, so an automatic title cannot slip in over a user's title set
  // through this method in between.
  std::lock_guard<std::mutex> l(mu());
  PELMAR_ASSIGN(Chat chat, LoadChat(id));
  // A user's title outranks an automatic one. This counts as success, so the caller need not treat
  // it as an error.
  if (setter == "auto" && chat.TitleBy == "user") return {};
  ChatLine line;
  line.Type = "meta";
  // Reusing the chat's last update time, not the current time, means that naming a chat does not
  // make it look recently changed.
  line.Timestamp = chat.UpdatedAt;
  line.Title = t;
  line.TitleBy = std::string(setter);
  return AppendLines(id, {line});
}

void migrateLegacyChats(const std::string& dataDir, const std::string& legacyProject, const std::string& workspaceID) {
  const fs::path old = fs::path(dataDir) / "chats";
  std::error_code ec;
  fs::directory_iterator it(old, ec);
  if (ec || it == fs::directory_iterator()) return;
  const std::string target = !legacyProject.empty() ? legacyProject : workspaceID;
  // The project id names one folder under workspaces/.
  if (target.empty() || target == "." || target == ".." || target.find_first_of("/\\") != std::string::npos) return;
  const fs::path dest = fs::path(dataDir) / "workspaces" / target / "chats";
  if (!base::MkdirAll(dest, 0700).ok()) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    const std::string name = e.path().filename().string();
    // The length test keeps name.size() - 6 from wrapping around. Event logs end in .jsonl as
    // well, so they move along with their chats.
    if (name.size() < 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
    std::error_code dirEc;
    if (e.is_directory(dirEc)) continue;
    // Never over a file of the same name already in the new folder: that
    // chat's metadata or log would be lost. Failures leave the file in place.
    const fs::path to = dest / name;
    if (::renameat2(AT_FDCWD, e.path().c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 &&
        (errno == EINVAL || errno == ENOSYS)) {
      // EINVAL or ENOSYS means that the file system or the kernel does not support the no-replace
      // flag. Then a plain rename is used, and only if lstat reports that nothing has that name;
      // other errors, such as an existing target, do not come here.
      struct stat st {};
      if (::lstat(to.c_str(), &st) != 0 && errno == ENOENT) (void)::rename(e.path().c_str(), to.c_str());
    }
  }
  (void)::rmdir(old.c_str());  // succeeds only when the old folder is now empty
}

}  // namespace pelmar::assistant
