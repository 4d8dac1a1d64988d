/*
 * Decides which files of a folder are ignored, and stores and gathers per-computer reports of
 * files as JSON below the folder's ".pelmar/copies". ParseIgnore turns the built-in rules and the
 * folder's own text into one rule list, and Ignore::Match tries a path against it through the
 * shell pattern matcher. ReportCopy writes or removes one report, and StatusOf reads the reports
 * back together with the rules and the files they cover. IgnoredInFolders packs the rules of all
 * folders into one test function. Folder data lives in the FS passed in and is read anew on each
 * call, while that function keeps the rules it was built with.
 */
#include "workfs/ignore.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "workfs/s3_sign.h"

namespace pelmar::workfs {

namespace bj = boost::json;
using base::Kind;
using base::Result;
using base::Status;

namespace {

// In bytes and inclusive: a rule file of exactly this size is still read, one byte more makes
// ReadAll fail.
constexpr int64_t kIgnoreMax = 1048576;
constexpr size_t kMaxReportFiles = 2000;
// In bytes, not characters. With "-", eight hash digits and ".json" added, a report's file name
// reaches at most 134 bytes.
constexpr size_t kMaxReportName = 120;
// Parsed with the same syntax as the folder's own lines and placed before them. There is no syntax
// for lifting a rule, so a folder can add to these but not switch one off.
constexpr const char* kBuiltinRules[] = {".pelmar/", "node_modules/", ".DS_Store", "*.pelmar-part", "草稿/", "drafts/"};

// --- Shell patterns (Go's path.Match) ---------------------------------------

constexpr int32_t kRuneError = 0xFFFD;

// The first UTF-8 character of s and its byte count; kRuneError with count 1
// for an invalid sequence. s must not be empty.
int32_t decodeRune(std::string_view s, size_t& n) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  n = 1;
  if (c < 0x80) return c;
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    n = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    int32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Refuses overlong forms and surrogates. n is still 1 here, which is how getEsc tells a broken
    // byte from a real U+FFFD, whose count is 3.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
    n = 3;
    return r;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kRuneError;
    n = 4;
    return r;
  }
  return kRuneError;
}

// Thrown for a malformed pattern and caught in matchPattern, so it does not leave this code.
struct BadPattern {};

// Splits off the leading stars and the chunk up to the next unbracketed star.
bool scanChunk(std::string_view& pattern, std::string_view& chunk) {
  // For "**a*b" this returns true with the chunk "a" and leaves "*b" in pattern for the next call.
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // Skips the quoted character, so "\*" stays inside the chunk. A lone "\" at the end is kept
      // for matchChunk to reject.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return star;
}

// One character of a bracket expression, with "\" quoting. Throws BadPattern.
int32_t getEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') throw BadPattern{};
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) throw BadPattern{};
  }
  size_t n = 0;
  int32_t r = decodeRune(chunk, n);
  if (r == kRuneError && n == 1) throw BadPattern{};
  chunk.remove_prefix(n);
  // A closing bracket must still follow, so an empty rest is malformed. matchChunk relies on this
  // when it looks at chunk[0] right after the call.
  if (chunk.empty()) throw BadPattern{};
  return r;
}

// Matches chunk against the start of s; on success s loses the matched part.
// Throws BadPattern for a malformed chunk.
bool matchChunk(std::string_view chunk, std::string_view& s) {
  // After a mismatch the loop goes on without touching s, so a syntax error later in the chunk is
  // still found. This also guards each read of s[0], since an empty s sets failed first.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        int32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = decodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          // A "]" closes only after at least one character or range; in "[]" it reaches getEsc
          // instead, which throws.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          int32_t lo = getEsc(chunk);
          int32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            hi = getEsc(chunk);
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // For "[^a-c]" and "b", match and negated are both true, so the character is refused; "d"
        // leaves match false and passes.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          // Takes a whole UTF-8 character, so one "?" covers "名" with its three bytes.
          size_t n = 0;
          decodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) throw BadPattern{};
        [[fallthrough]];
      default:
        // Compares single bytes; a multi-byte character in the pattern matches through several
        // rounds.
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  return !failed;
}

bool matchOrThrow(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    std::string_view chunk;
    bool star = scanChunk(pattern, chunk);
    // A star at the end takes the whole rest of the name, but does not cross a "/".
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t = name;
    // The last chunk must use up the name. Otherwise the match here is dropped and the star below
    // tries later positions.
    if (matchChunk(chunk, t) && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (star) {
      bool advanced = false;
      // Lets the star swallow one more byte per round. For "*.txt" and "a.txt.txt", i = 0 matches
      // but leaves ".txt", so the search goes on until i = 4, where nothing is left over.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view rest = name.substr(i + 1);
        if (matchChunk(chunk, rest)) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          advanced = true;
          break;
        }
      }
      if (advanced) continue;
    }
    // Report a malformed remainder rather than a plain mismatch.
    while (!pattern.empty()) {
      scanChunk(pattern, chunk);
      std::string_view empty;
      matchChunk(chunk, empty);
    }
    return false;
  }
  return name.empty();
}

// The views point into s, which must outlive them. An empty s gives one empty segment, so the
// result is never empty.
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

std::string join(std::string_view folder, std::string_view rel) {
  // The root is the empty path; a "/" in front would make the result absolute, which Clean
  // refuses.
  if (folder.empty()) return std::string(rel);
  return std::string(folder) + "/" + std::string(rel);
}

Ignore readIgnore(const base::Context& ctx, FS& fs, const Folder& folder) {
  Result<std::string> text = ReadAll(ctx, fs, join(folder.Path, ".pelmarignore"), kIgnoreMax);
  return ParseIgnore(text.ok() ? *text : std::string());  // unreadable or too long: built-ins only
}

}  // namespace

// A malformed pattern matches nothing, so one bad line in a rule file leaves the other rules
// working.
bool matchPattern(std::string_view pattern, std::string_view name) {
  try {
    return matchOrThrow(pattern, name);
  } catch (const BadPattern&) {
    return false;
  }
}

Ignore ParseIgnore(std::string_view text) {
  std::vector<std::string> lines(std::begin(kBuiltinRules), std::end(kBuiltinRules));
  for (std::string& l : base::Split(text, "\n")) lines.push_back(std::move(l));
  Ignore ig;
  for (const std::string& raw : lines) {
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    ignoreRule r;
    // The trailing slash must go before the search for an inner one, or "drafts/" would count as
    // anchored. So "drafts/" applies at any depth, while "/build/" becomes the anchored,
    // folder-only pattern "build".
    if (line.back() == '/') {
      line.pop_back();
      r.dirOnly = true;
    }
    if (line.find('/') != std::string::npos) {
      r.anchor = true;
      if (line[0] == '/') line.erase(0, 1);
    }
    r.pat = std::move(line);
    ig.rules.push_back(std::move(r));
  }
  return ig;
}

bool Ignore::Match(std::string_view path) const {
  std::vector<std::string_view> segs = splitSlash(path);
  const size_t n = segs.size();
  for (const ignoreRule& r : rules) {
    if (r.anchor) {
      std::string prefix;
      // Tries each leading part of the path, so a matching folder covers everything below it:
      // "docs/a/x.md" is tried as "docs", "docs/a" and the full path.
      for (size_t k = 1; k <= n; ++k) {
        if (k > 1) prefix += '/';
        prefix += segs[k - 1];
        if (r.dirOnly && k == n) break;
        if (matchPattern(r.pat, prefix)) return true;
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        // The last segment is taken to be a file, which a folder-only rule must not match:
        // "drafts/" covers "a/drafts/x.txt" but not "a/drafts".
        if (r.dirOnly && i + 1 == n) break;
        if (matchPattern(r.pat, segs[i])) return true;
      }
    }
  }
  return false;
}

bj::value ToJSON(const LocalFile& f) { return base::json::ToValue(f); }
Status FromJSON(const bj::value& v, LocalFile& f) { return base::json::Bind(v, f); }
bj::value ToJSON(const LocalCopy& c) { return base::json::ToValue(c); }
Status FromJSON(const bj::value& v, LocalCopy& c) { return base::json::Bind(v, c); }
bj::value ToJSON(const FolderStatus& s) { return base::json::ToValue(s); }

namespace {

// The next code point of text at *i (advanced past it); U+FFFD for a byte
// that starts no valid UTF-8 sequence (one byte is consumed then).
char32_t nextCodePoint(std::string_view text, size_t* i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(*i);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || *i + len > text.size()) {
    ++*i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4.
  char32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) {
    if ((b(*i + k) & 0xC0) != 0x80) {
      // Moves on by one byte only, so the byte that broke the sequence is looked at again as a
      // possible start.
      ++*i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(*i + k) & 0x3F);
  }
  *i += len;
  return cp;
}

// Whether a code point outside ASCII is a letter or digit of some script.
bool wideLetterOrDigit(char32_t c) {
  // Created once and kept for the life of the process, so the answer does not depend on the locale
  // the program has set.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (c == 0xFFFD) return false;
  if (utf8) return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
  // Without the locale: everything but the common punctuation and space blocks.
  return !((c <= 0xBF) || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F) ||
           (c >= 0xFE10 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF20));
}

// The report of another account or computer than user@machine, at path.
bool heldByAnother(const base::Context& ctx, FS& fs, const std::string& path, std::string_view user,
                   std::string_view machine) {
  bj::value v;
  LocalCopy c;
  // A missing, unreadable or malformed report counts as not held, so its name can be used.
  if (!readJSONFile(ctx, fs, path, v).ok() || !FromJSON(v, c).ok()) return false;
  return c.User != user || c.Machine != machine;
}

// The report file of user@machine: the cleaned name, or with a short hash of
// the full name when the cleaned one holds no letter or digit or another
// computer's report already holds it (and from then on while that file stays).
std::string reportPath(const base::Context& ctx, FS& fs, const Folder& folder, std::string_view user,
                       std::string_view machine) {
  const std::string dir = join(folder.Path, ".pelmar/copies/");
  const std::string name = copyReportName(user, machine);
  const std::string hashed = name + "-" + sha256Hex(std::string(user) + "@" + std::string(machine)).substr(0, 8);
  bool meaningful = std::any_of(name.begin(), name.end(), [](char c) { return c != '_' && c != '.' && c != '-'; });
  // An existing hashed file wins even when the plain name has become free; otherwise the same
  // computer could end up with two reports.
  if (!meaningful || fs.Stat(ctx, dir + hashed + ".json").ok() ||
      heldByAnother(ctx, fs, dir + name + ".json", user, machine))
    return dir + hashed + ".json";
  return dir + name + ".json";
}

}  // namespace

// A run of dropped characters, the "@" included, becomes one "_", while a "_" in the input is kept
// as it is: "a_@b" gives "a__b". Different pairs can meet in one name, as "a b" on "c" and "a" on
// "b c" both give "a_b_c", which is why reportPath checks who holds it.
std::string copyReportName(std::string_view user, std::string_view machine) {
  std::string raw = std::string(user) + "@" + std::string(machine);
  std::string out;
  bool inRun = false;
  for (size_t i = 0; i < raw.size();) {
    size_t at = i;
    char32_t c = nextCodePoint(raw, &i);
    bool keep = c < 0x80 ? ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                            c == '_' || c == '-')
                         : wideLetterOrDigit(c);
    std::string_view piece(raw.data() + at, i - at);
    if (keep && out.size() + piece.size() > kMaxReportName) break;  // whole characters only
    if (keep) {
      out += piece;
      inRun = false;
    } else if (!inRun) {
      if (out.size() + 1 > kMaxReportName) break;
      out += '_';
      inRun = true;
    }
  }
  return out;
}

// An empty file list means there is nothing to report, so the report is removed, and one that was
// never there is no error. The copy is taken by value because it is shortened and stamped before
// writing.
Status ReportCopy(const base::Context& ctx, FS& fs, const Folder& folder, LocalCopy copy) {
  std::string path = reportPath(ctx, fs, folder, copy.User, copy.Machine);
  if (copy.Files.empty()) {
    Status st = fs.Remove(ctx, path, {});
    if (!st.ok() && !base::Is(st.error(), ErrNotExist())) return st;
    return {};
  }
  if (copy.Files.size() > kMaxReportFiles) copy.Files.resize(kMaxReportFiles);
  // Overwrites whatever time the caller sent, so StatusOf orders the reports by the clock of the
  // process that stored them.
  copy.At = base::RFC3339(std::chrono::system_clock::now(), true);
  base::json::WriteOptions w;
  w.indent = 2;
  PELMAR_TRY(WriteBytes(ctx, fs, path, base::json::Write(ToJSON(copy), w), {}));
  return {};
}

Result<FolderStatus> StatusOf(const base::Context& ctx, FS& fs, const Folder& folder) {
  FolderStatus out;
  Ignore ig = readIgnore(ctx, fs, folder);
  std::set<std::string> shown;
  for (const ignoreRule& r : ig.rules) {
    // These rules are only left out of the displayed list; they still take part in matching below.
    // The stored pattern has lost its trailing slash, hence ".pelmar".
    if (r.pat == ".pelmar" || r.pat == "*.pelmar-part" || r.pat == ".DS_Store") continue;
    std::string text = r.dirOnly ? r.pat + "/" : r.pat;
    // The set only finds repeats, so a folder that lists "drafts/" again shows it once; the output
    // keeps the order of the rules.
    if (shown.insert(text).second) out.Ignore.push_back(text);
  }

  // A limit of 0 sets no cap. List leaves out dot names and node_modules, so files there do not
  // show up as ignored although a rule may cover them.
  PELMAR_ASSIGN(std::vector<Entry> files, fs.List(ctx, folder.Path, 0));
  for (const Entry& e : files) {
    if (e.Dir || base::HasPrefix(e.Path, ".pelmar/") || base::HasSuffix(e.Path, ".DS_Store")) continue;
    if (!ig.Match(e.Path)) continue;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.MTime.time_since_epoch());
    out.Ignored.push_back(LocalFile{e.Path, e.Size, ms.count()});
  }

  std::string copies = join(folder.Path, ".pelmar/copies");
  Result<std::vector<Entry>> reports = fs.List(ctx, copies, 0);
  if (reports.ok()) {  // no reports folder: no other computers
    for (const Entry& e : *reports) {
      if (e.Dir || !base::HasSuffix(e.Path, ".json")) continue;
      bj::value v;
      LocalCopy c;
      // One report that cannot be read or parsed is skipped, so it does not hide the others.
      if (!readJSONFile(ctx, fs, join(copies, e.Path), v).ok() || !FromJSON(v, c).ok()) continue;
      if (c.Files.empty()) continue;
      out.Elsewhere.push_back(std::move(c));
    }
  }
  auto when = [](const LocalCopy& c) {
    Result<std::chrono::system_clock::time_point> t = base::ParseRFC3339(c.At);
    // A time that cannot be parsed counts as the oldest, which puts its report last.
    return t.ok() ? *t : std::chrono::system_clock::time_point::min();
  };
  std::stable_sort(out.Elsewhere.begin(), out.Elsewhere.end(),
                   [&](const LocalCopy& a, const LocalCopy& b) { return when(a) > when(b); });
  return out;
}

// Reads the rules once, up front. The returned function owns them and uses neither ctx nor fs, so
// it may outlive both, but it does not see later changes to folders or rule files.
std::function<bool(std::string_view)> IgnoredInFolders(const base::Context& ctx, FS& fs) {
  struct Rules {
    std::string prefix;  // folder path + "/"
    Ignore ignore;
  };
  std::vector<Rules> all;
  Result<std::vector<Folder>> folders = Folders(ctx, fs);
  if (folders.ok()) {  // no folders readable: nothing is ignored
    // The slash in the prefix keeps folder "work" from claiming "workshop/x".
    for (const Folder& f : *folders) all.push_back(Rules{f.Path + "/", readIgnore(ctx, fs, f)});
  }
  return [all = std::move(all)](std::string_view p) {
    for (const Rules& r : all) {
      if (!base::HasPrefix(p, r.prefix)) continue;
      std::string_view rest = p.substr(r.prefix.size());
      // The folder's ".pelmar/" files are not reported as ignored by that folder, despite the
      // built-in rule. The loop goes on, since another folder's prefix may fit the path too.
      if (base::HasPrefix(rest, ".pelmar/")) continue;
      if (r.ignore.Match(rest)) return true;
    }
    return false;
  };
}

}  // namespace pelmar::workfs
