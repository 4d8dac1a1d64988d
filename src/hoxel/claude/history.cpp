/*
 * Turns transcript files, one JSON object per line, into entry records and answers questions about
 * them. Data comes in by two paths: readLines streams a file through a growing buffer and feeds
 * scan and userTextsFrom, while readAt loads a bounded window from the tail or head, which
 * forEachLine splits for titles and inheritedTitle. Both paths end in decodeEntry, and userText
 * and userImages then work on the decoded record. Control runs through callbacks that answer true
 * to go on and false to stop. The lines they get are views into the reader's buffer, so a callback
 * must copy what it wants to keep. listTranscripts joins the pieces: scan for a first title and
 * folder, then titles for a better name.
 */
#include "hoxel/claude/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/fd.h"
#include "hoxel/childio/childio.h"
#include "hoxel/claude/args.h"
#include "hoxel/claude/transcript.h"

namespace hoxel::claude {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTitleWindow = 512 << 10;
constexpr size_t kHeadWindow = 16 << 10;
// Counts records that decode, not raw lines, because scan drops the others before its callback
// runs.
constexpr int kListLines = 400;
constexpr size_t kTitleChars = 120;
constexpr size_t kFirstRead = 64 << 10;

// Reads fd line by line, calling fn with each line (without its line feed and
// a carriage return before it) until fn answers false. The buffer starts at
// 1 MiB and grows for a single line up to childio::kMaxLine.
base::Status readLines(int fd, const std::function<bool(std::string_view)>& fn) {
  // begin is the start of the current line, end the end of the bytes read, and searched the point
  // up to which no line feed was found. They keep begin <= searched <= end <= buf.size().
  std::string buf(childio::kFirstLine, '\0');
  size_t begin = 0, end = 0, searched = 0, chunk = kFirstRead;
  auto emit = [&](size_t lineEnd) {
    std::string_view line(buf.data() + begin, lineEnd - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return fn(line);
  };
  for (;;) {
    // Hand on every whole line in the buffer.
    for (;;) {
      // Starting at searched rather than begin means a line that arrives over many reads is not
      // searched again from its start each time.
      auto* nl = static_cast<const char*>(std::memchr(buf.data() + searched, '\n', end - searched));
      if (!nl) {
        searched = end;
        break;
      }
      size_t at = static_cast<size_t>(nl - buf.data());
      // Stopping early is a success, so callers can't tell it from reaching the end of the file.
      if (!emit(at)) return base::Status();
      begin = searched = at + 1;
    }
    // What is left here is one partial line. The buffer may grow to kMaxLine + 1 bytes, so a line
    // of exactly kMaxLine still fits together with its line feed, and one byte more without a line
    // feed ends up here.
    if (end - begin > childio::kMaxLine)
      return base::Error(base::Kind::kTooLarge, "transcript line longer than 256 MiB");
    // Make room: move the partial line to the front, or grow.
    if (begin > 0) {
      // The regions can overlap, hence memmove. Views given to fn earlier are invalid from here
      // on.
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      searched -= begin;
      begin = 0;
    }
    // After the move, a full buffer holds a single line of at most kMaxLine bytes, so this adds at
    // least one byte. Without that room the read below would ask for zero bytes, and its result of
    // 0 would pass for the end of the file.
    if (end == buf.size()) buf.resize(std::min(buf.size() * 2, childio::kMaxLine + 1));
    // Small reads first, growing: a reader that stops early (the listing)
    // reads little past what it used, a whole-file reader soon reads 1 MiB.
    ssize_t n = ::read(fd, buf.data() + end, std::min(buf.size() - end, chunk));
    chunk = std::min(chunk * 2, childio::kFirstLine);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FromErrno(errno, "read transcript");
    if (n == 0) {
      if (end > begin) (void)emit(end);  // a last line without its line feed
      return base::Status();
    }
    end += static_cast<size_t>(n);
  }
}

// Missing and null both count as success and leave out as it was, so the caller's default stands.
// False means the member is there with another type. getBool and getInt follow the same rule.
bool getString(const bj::object& o, std::string_view key, std::string& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

bool getBool(const bj::object& o, std::string_view key, bool& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

bool getInt(const bj::object& o, std::string_view key, int64_t& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->as_int64();
    return true;
  }
  // The parser uses the unsigned kind for integers too large for int64_t. Those fail here rather
  // than wrap to a negative count, as does a number with a fraction such as 1.5.
  if (v->is_uint64() && v->as_uint64() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(v->as_uint64());
    return true;
  }
  return false;
}

// The blocks of a user line's message: false when message is not a user
// message; blocks stays null when content is a string (then in text).
bool userContent(const entry& e, std::string* text, const bj::array** blocks) {
  *blocks = nullptr;
  // A missing message is a null value and ends here too. On success *blocks points into e.message,
  // so it is valid only as long as e lives unchanged.
  if (!e.message.is_object()) return false;
  const auto& m = e.message.as_object();
  std::string role;
  if (!getString(m, "role", role)) return false;
  auto* c = m.if_contains("content");
  // No content is still a user message: the text stays empty and there are no blocks.
  if (!c || c->is_null()) return true;
  if (c->is_string()) {
    *text = c->as_string();
    return true;
  }
  if (!c->is_array()) return false;
  *blocks = &c->as_array();
  return true;
}

// The gate shared by userText and userImages, so that both leave out the same kinds of line.
bool ownUserLine(const entry& e) { return e.type == "user" && !e.isSidechain && !e.isMeta && !e.isCompactSummary; }

// Go's unicode.IsSpace for the code point at s[i]; n is its length in bytes.
bool spaceAt(std::string_view s, size_t i, size_t* n) {
  auto c = static_cast<unsigned char>(s[i]);
  *n = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // Bytes past the end read as 0, which matches no pattern below, so a sequence cut off at the end
  // of s is not taken for white space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  // U+0085 and U+00A0. The comma expression stores the length first and then returns true.
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return *n = 2, true;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return *n = 3, true;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {                                      // U+2000–200A, U+2028, U+2029, U+202F
    unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return *n = 3, true;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return *n = 3, true;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return *n = 3, true;  // U+3000
  return false;
}

// Runs of white space as one blank, none at either end; then cut to 120
// characters and "…".
std::string listedTitle(std::string_view s) {
  std::string out;
  bool blank = false;
  // Working byte by byte is enough for UTF-8: the bytes inside a character (0x80 to 0xBF) equal
  // none of the lead bytes spaceAt looks for, so no character is split.
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (spaceAt(s, i, &n)) {
      // The blank is only noted here and written when a further character follows. This drops
      // white space at the end, and the test for an empty out drops it at the start: "  a \n b "
      // becomes "a b".
      blank = !out.empty();
      i += n;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += s[i++];
  }
  size_t chars = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // Continuation bytes don't count, so chars counts code points: 119 letters and one "é" are 121
    // bytes but 120 characters, and stay whole.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    // True at the start of the 121st character, so the cut falls between characters, and a title
    // of exactly 120 gets no "…".
    if (chars++ == kTitleChars) return out.substr(0, i) + "…";
  }
  return out;
}

std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  // Works on the text alone, without the file system: "/a//b/." becomes "/a/b/", and the loop then
  // takes off the last slash. Symbolic links are not resolved; sameFolder does that as a second
  // step.
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string rfc3339(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  // Rounds down to whole seconds before the conversion, so the fraction is dropped the same way
  // for times before 1970.
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(sys));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Reads up to n bytes at offset; an error other than the end gives nullopt.
std::optional<std::string> readAt(int fd, off_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // pread may return less than asked, so the loop goes on from what it has. It leaves the
    // descriptor's own position alone.
    ssize_t r = ::pread(fd, out.data() + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    // The file ended before n bytes: the result is shorter, not an error.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Like readLines but over text in memory. A last line without a line feed is passed on too, so a
// window cut in mid-line yields a fragment that decodeEntry has to turn down.
template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a line feed nl is npos, and substr then takes the whole rest.
    if (!fn(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

bool decodeEntry(std::string_view line, entry& out) {
  boost::system::error_code ec;
  // The whole line must be one JSON value: text after the object is an error, and so is an empty
  // line.
  bj::value v = bj::parse(line, ec);
  if (ec || !v.is_object()) return false;
  auto& o = v.as_object();
  // Filled aside and moved to out at the end, so a line that fails halfway leaves the caller's
  // entry untouched.
  entry e;
  if (!getString(o, "type", e.type) || !getString(o, "uuid", e.uuid) || !getString(o, "parentUuid", e.parentUuid) ||
      !getBool(o, "isSidechain", e.isSidechain) || !getBool(o, "isMeta", e.isMeta) ||
      !getBool(o, "isCompactSummary", e.isCompactSummary) || !getString(o, "cwd", e.cwd) ||
      !getString(o, "timestamp", e.timestamp) || !getString(o, "summary", e.summary) ||
      !getString(o, "customTitle", e.customTitle) || !getString(o, "aiTitle", e.aiTitle) ||
      !getString(o, "subtype", e.subtype))
    return false;
  if (auto* a = o.if_contains("attachment"); a && !a->is_null()) {
    if (!a->is_object() || !getString(a->as_object(), "type", e.attachmentType) ||
        !getString(a->as_object(), "source_uuid", e.attachmentSourceUUID))
      return false;
  }
  if (auto* c = o.if_contains("compactMetadata"); c && !c->is_null()) {
    if (!c->is_object() || !getInt(c->as_object(), "preTokens", e.preTokens) ||
        !getInt(c->as_object(), "postTokens", e.postTokens))
      return false;
  }
  // Taken over as it is, whatever its type. Its shape is checked later in userContent, so an odd
  // message costs the line its text but not its ids or folder.
  if (auto* m = o.if_contains("message")) e.message = std::move(*m);
  if (auto* r = o.if_contains("toolUseResult")) e.toolUseResult = std::move(*r);
  out = std::move(e);
  return true;
}

base::Status scan(const std::string& path, const std::function<bool(const entry&, std::string_view raw)>& fn) {
  auto f = base::Open(path, O_RDONLY);
  if (!f.ok()) return f.error();
  return readLines(f->get(), [&](std::string_view line) {
    // A fresh entry per line, so no member carries over from the line before.
    entry e;
    // An undecodable line doesn't end the scan, and fn doesn't hear of it.
    if (!decodeEntry(line, e)) return true;
    return fn(e, line);
  });
}

std::string userText(const entry& e) {
  if (!ownUserLine(e)) return "";
  std::string text;
  const bj::array* blocks;
  if (!userContent(e, &text, &blocks)) return "";
  if (blocks) {
    for (const auto& b : *blocks) {
      // One block of the wrong shape discards the text of the whole line, including blocks already
      // added.
      if (!b.is_object()) return "";
      std::string type, t;
      if (!getString(b.as_object(), "type", type) || !getString(b.as_object(), "text", t)) return "";
      if (type == "tool_result") return "";
      // Text blocks are joined without a separator: "a" and "b" give "ab".
      if (type == "text") text += t;
    }
  }
  // Trimmed just for the prefix test; the text returned keeps its own white space. The prefixes
  // count at the start only, so "see <command-x> later" is kept.
  std::string trimmed = trim(text);
  for (std::string_view p : {"<local-command", "<command-", "<system-reminder>", "Caveat:"})
    if (trimmed.compare(0, p.size(), p) == 0) return "";
  return text;
}

std::vector<acp::ContentBlock> userImages(const entry& e) {
  if (!ownUserLine(e)) return {};
  std::string text;
  const bj::array* blocks;
  // Plain string content leaves blocks null and can't hold images.
  if (!userContent(e, &text, &blocks) || !blocks) return {};
  std::vector<acp::ContentBlock> out;
  for (const auto& b : *blocks) {
    if (!b.is_object()) return {};
    const auto& bo = b.as_object();
    std::string type, srcType, media, data;
    if (!getString(bo, "type", type)) return {};
    if (auto* s = bo.if_contains("source"); s && !s->is_null()) {
      if (!s->is_object() || !getString(s->as_object(), "type", srcType) ||
          !getString(s->as_object(), "media_type", media) || !getString(s->as_object(), "data", data))
        return {};
    }
    // Drops images collected earlier in the same line as well, to match userText.
    if (type == "tool_result") return {};
    // Images given by another source type, such as a URL, and those with empty data are passed
    // over while the rest of the line still counts.
    if (type == "image" && srcType == "base64" && !data.empty()) out.push_back(acp::ContentBlock::Image(data, media));
  }
  return out;
}

std::vector<acp::SessionInfo> listTranscripts(const std::string& root, const std::string& cwd, size_t limit) {
  struct fi {
    fs::path path;
    fs::file_time_type mod;
  };
  std::vector<fs::path> dirs;
  std::error_code ec;
  if (!cwd.empty()) {
    dirs.push_back(projectDirFor(root, cwd));
  } else {
    // A missing or unreadable root sets ec, so the loop doesn't start and the list comes out
    // empty. The same holds for each folder below.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  std::vector<fi> files;
  for (const auto& d : dirs)
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".jsonl") continue;
      // A file that vanishes between the directory listing and these calls sets e2 and is skipped.
      std::error_code e2;
      auto size = fs::file_size(p, e2);
      if (e2 || size == 0) continue;
      auto mod = fs::last_write_time(p, e2);
      if (e2) continue;
      files.push_back({p, mod});
    }
  // Sorting by time before opening anything lets the loop below stop reading files once limit
  // sessions are found.
  std::sort(files.begin(), files.end(), [](const fi& a, const fi& b) { return a.mod > b.mod; });

  const std::string want = cwd.empty() ? "" : cleanPath(cwd);
  std::vector<acp::SessionInfo> out;
  for (const auto& f : files) {
    if (out.size() >= limit) break;
    int count = 0;
    std::string fileCwd, title;
    // A read error lists what was read before it.
    (void)scan(f.path.string(), [&](const entry& e, std::string_view) {
      ++count;
      if (fileCwd.empty() && !e.cwd.empty()) fileCwd = e.cwd;
      // A summary replaces a title taken from user text, but only while the scan still runs. If
      // the first line gives both a text and a folder, the scan stops there and a later summary
      // isn't seen.
      if (e.type == "summary" && !e.summary.empty()) title = e.summary;
      if (title.empty()) title = userText(e);
      return count < kListLines && (title.empty() || fileCwd.empty());
    });
    // A file with neither summary nor user text is left out even if it has a custom title, and
    // doesn't count towards limit.
    if (title.empty()) continue;
    auto [custom, ai] = titles(f.path.string());
    if (!custom.empty())
      title = custom;
    else if (!ai.empty())
      title = ai;
    // Different folders can share one project directory: "/home/ann/my site" and
    // "/home/ann/my-site" do. The recorded folder decides; a transcript without one is kept.
    if (!want.empty() && !fileCwd.empty() && cleanPath(fileCwd) != want) continue;
    acp::SessionInfo info;
    info.sessionId = f.path.stem().string();
    info.cwd = fileCwd.empty() ? cwd : fileCwd;
    info.updatedAt = rfc3339(f.mod);
    info.title = listedTitle(title);
    out.push_back(std::move(info));
  }
  return out;
}

std::pair<std::string, std::string> titles(const std::string& path) {
  auto f = base::Open(path, O_RDONLY);
  if (!f.ok()) return {};
  struct stat st {};
  if (::fstat(f->get(), &st) != 0) return {};
  off_t size = st.st_size;
  // A 600 KiB file is read from 88 KiB on, a file of up to 512 KiB from its start.
  off_t from = size > off_t(kTitleWindow) ? size - off_t(kTitleWindow) : 0;
  auto text = readAt(f->get(), from, static_cast<size_t>(size - from));
  if (!text) return {};
  std::string custom, ai;
  forEachLine(*text, [&](std::string_view line) {
    // A cheap text test that spares parsing the other lines. It may let through a line that merely
    // mentions the words, so the type is checked again after decoding.
    if (line.find("\"custom-title\"") == std::string_view::npos && line.find("\"ai-title\"") == std::string_view::npos)
      return true;
    entry e;
    if (!decodeEntry(line, e)) return true;
    // Later lines overwrite earlier ones, so the last title wins. An empty title doesn't erase the
    // one before it.
    if (e.type == "custom-title" && !e.customTitle.empty()) custom = e.customTitle;
    if (e.type == "ai-title" && !e.aiTitle.empty()) ai = e.aiTitle;
    return true;
  });
  return {custom, ai};
}

std::string inheritedTitle(const std::string& path) {
  auto f = base::Open(path, O_RDONLY);
  if (!f.ok()) return "";
  auto text = readAt(f->get(), 0, kHeadWindow);
  if (!text) return "";
  std::string title;
  forEachLine(*text, [&](std::string_view line) {
    entry e;
    // The first line that doesn't decode ends the search, including one cut off at the end of the
    // window.
    if (!decodeEntry(line, e)) return false;
    if (e.type == "custom-title") {
      // The last custom title in the opening run wins, and here an empty one does replace an
      // earlier title.
      title = e.customTitle;
      return true;
    }
    // Agent-name lines may stand between the titles; a record of another type ends the head.
    return e.type == "agent-name";
  });
  return title;
}

std::vector<std::string> userTextsFrom(const std::string& path, int64_t offset) {
  auto f = base::Open(path, O_RDONLY);
  if (!f.ok()) return {};
  struct stat st {};
  // An offset equal to the size is kept and gives an empty list; only one beyond the end, or a
  // negative one, starts over at 0.
  if (::fstat(f->get(), &st) != 0 || st.st_size < offset || offset < 0) offset = 0;
  if (::lseek(f->get(), static_cast<off_t>(offset), SEEK_SET) < 0) return {};
  std::vector<std::string> out;
  // An over-long line or a read error ends the list there.
  (void)readLines(f->get(), [&](std::string_view line) {
    // Looks for this exact spelling, without a blank after the colon, to avoid decoding the other
    // lines. A user line written with a blank there is not found.
    if (line.find("\"type\":\"user\"") == std::string_view::npos) return true;
    entry e;
    if (!decodeEntry(line, e)) return true;
    std::string text = userText(e);
    std::string t = trim(text);
    // rfind at position 0 is a prefix test. The trimmed copy is for testing; the list gets the
    // text as written.
    if (!t.empty() && t.rfind("[Request interrupted by user", 0) != 0 && t.rfind("<task-notification>", 0) != 0)
      out.push_back(std::move(text));
    return true;
  });
  return out;
}

base::Result<parentResult> parentOf(const std::string& path, const std::string& messageID) {
  parentResult r;
  auto st = scan(path, [&](const entry& e, std::string_view) {
    // A queued command is known by the id of its source, while its own uuid is another one, so
    // both are compared. The first hit ends the scan.
    bool hit = e.uuid == messageID ||
               (e.type == "attachment" && e.attachmentType == "queued_command" && e.attachmentSourceUUID == messageID);
    if (!hit) return true;
    r.parent = e.parentUuid;
    // Needed because the first message has an empty parent too, and would otherwise look like an
    // id that wasn't found.
    r.found = true;
    return false;
  });
  if (!st.ok()) return st.error();
  return r;
}

std::string recordedCwd(const std::string& path) {
  std::string cwd;
  int count = 0;
  (void)scan(path, [&](const entry& e, std::string_view) {  // unreadable: no folder known
    if (!e.cwd.empty()) cwd = e.cwd;
    // Counts only lines without a folder and stops after the 400th.
    return cwd.empty() && ++count < kListLines;
  });
  return cwd;
}

bool sameFolder(const std::string& a, const std::string& b) {
  if (cleanPath(a) == cleanPath(b)) return true;
  std::error_code ea, eb;
  // Resolves symbolic links, and also accepts paths whose last parts don't exist. If either path
  // fails to resolve, the folders count as different.
  auto ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  return !ea && !eb && cleanPath(ca.string()) == cleanPath(cb.string());
}

}  // namespace hoxel::claude
