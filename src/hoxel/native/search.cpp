/*
 * Answers the model's text searches and file name searches. grepTool tries ripgrep, then grep,
 * then the built-in goGrep; globTool tries ripgrep and otherwise walks the folders itself.
 * External programs go through runCapture, which bounds their time and output, and the built-in
 * walks share globMatch, so that one pattern rule serves both. Each tool call first asks
 * secretSkip whether secret places are to be left out, and passes the answer to whichever way it
 * takes. Paths are shortened relative to the working directory just before they are returned.
 */
#include "hoxel/native/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/format.h"
#include "hoxel/childio/childio.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/permissions.h"
#include "hoxel/native/shell.h"
#include "hoxel/native/tools.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace hoxel::native {

namespace fs = std::filesystem;
namespace platform = pelmar::platform;

namespace {

// For one run of an external program; the built-in walks are bounded by the caller's context
// instead.
constexpr auto kChildLimit = std::chrono::seconds(60);
constexpr size_t kToolText = 30000;
// Twice kToolText, so the built-in search collects more than is shown before it stops. It is
// tested between files, so a single file can carry the output past it.
constexpr size_t kOutputStop = 60000;
constexpr int64_t kMaxFile = 4194304;
// A NUL byte within this many leading bytes marks a file as binary.
constexpr size_t kNulProbe = 8000;
// The same width that ripgrep is given with --max-columns.
constexpr size_t kLineCut = 400;
constexpr size_t kGlobPaths = 100;

toolResult text(std::string t, bool failed = false) { return toolResult{std::move(t), {}, failed, std::nullopt}; }

// The environment of a search program, and the PATH it searches programs on.
std::vector<std::string> searchEnv(const toolInvocation& inv) {
  Agent* a = inv.r->s->a;
  return shellEnv(a->options(), a->config(), {});
}

// Takes the first PATH entry. The result is used to look up rg and grep, so they are found where
// the agent's shell would find them and not on this process's own PATH.
std::string pathOf(const std::vector<std::string>& env) {
  for (const std::string& kv : env)
    if (kv.rfind("PATH=", 0) == 0) return kv.substr(5);
  return "";
}

bool onlySpace(const std::string& s) { return base::TrimSpace(s).empty(); }

// The secret places the search leaves out, unless the call names them (and
// so was asked for): nothing when it was asked, else the test of a path.
std::function<bool(const std::string&)> secretSkip(const toolInvocation& inv, const std::string& tool,
                                                   const bj::object& args) {
  const Options& opt = inv.r->s->a->options();
  // The data folder is counted as a secret place only when one is configured.
  std::vector<std::string> data;
  if (!opt.DataDir.empty()) data.push_back(opt.DataDir);
  // An empty std::function is the sign that nothing is to be hidden; callers test it as a bool
  // before they use it.
  if (touchesSecret(tool, args, inv.r->s->cwd(), &data)) return {};
  // Captures data by copy because the function lives on after this call has returned.
  return [data](const std::string& p) { return secretPath(p, &data); };
}

// The secret files by name, as ripgrep globs that leave them out.
constexpr std::string_view kSecretGlobs[] = {"!.env", "!secrets.json", "!**/user/team.json",
                                             "!**/user/credentials.json"};

// grep's answer from a search program's run.
toolResult fromChild(const capture& c, const std::string& cwd) {
  // Output gathered before a failure is still useful to the model, so it is added below the error.
  if (c.err) {
    std::string t = englishText(*c.err);
    if (!onlySpace(c.out)) t += "\nOutput so far:\n" + childio::headTail(relLines(c.out, cwd), kToolText);
    return text(t, true);
  }
  // Both rg and grep exit with 1 when nothing matched, which is no failure. The output has to be
  // blank as well: grep -c prints lines such as "a.txt:0" and still exits with 1, and those are
  // passed on.
  if (c.status == 1 && onlySpace(c.out)) return text("No matches.");
  if (c.status < 2) return text(childio::headTail(relLines(c.out, cwd), kToolText));
  // From 2 up the program reports an error, such as a bad pattern, and its own message becomes the
  // answer.
  return text(base::TrimSpace(c.out), true);
}

// The path a walked entry names: dir joined with name.
std::string join(const std::string& dir, const std::string& name) {
  // The root already ends in a slash, so "/" and "a" give "/a" and not "//a".
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The names in a folder, in byte order; an unreadable folder has none.
std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // The directory iterator promises no order; sorting makes repeated searches give the same
  // output, and cut it at the same place.
  std::sort(names.begin(), names.end());
  return names;
}

// Tested against the bare name at every depth. The grep command line in grepTool excludes the same
// two folders, so a change belongs in both places.
bool skippedFolder(const std::string& name) { return name == ".git" || name == "node_modules"; }

// A folder entry not followed through a link.
bool isRealDir(const std::string& path) {
  // lstat reports a link as a link, so links to folders are not entered. This keeps the walks from
  // running in circles when a link points back up the tree.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One search by the built-in engine. It holds references to the context and the expression, so
// both must outlive it. Results pile up in "out" across all scanned files, and goGrep moves them
// away at the end.
class searcher {
 public:
  searcher(const base::Context& ctx, const RE2& re, std::string mode, grepStats* stats,
           std::function<bool(const std::string&)> skip)
      : ctx_(ctx), re_(re), mode_(std::move(mode)), stats_(stats), skip_(std::move(skip)) {}

  // Scans one file into the output.
  void scan(const std::string& path) {
    if (out.size() > kOutputStop) return;
    std::string data;
    if (!readSmall(path, data)) return;
    // A file taken for binary is skipped without a word, whatever the mode.
    if (std::string_view(data).substr(0, kNulProbe).find('\0') != std::string_view::npos) return;
    int64_t count = 0, lineNo = 0;
    std::string_view rest = data;
    while (!rest.empty()) {
      // The last line may lack a newline: nl is then npos, substr takes all that is left, and the
      // next step empties rest to end the loop.
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // With CRLF line ends the "\r" would otherwise stay on the line and keep a pattern ending in
      // "$" from matching.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++lineNo;
      if (!RE2::PartialMatch(line, re_)) continue;
      ++count;
      // One match settles that the file is listed, so the rest of it need not be searched.
      if (mode_ == "files") break;
      if (mode_ == "content") {
        out += path + ":" + std::to_string(lineNo) + ":";
        // truncUTF8 does the cutting, and the ellipsis tells the model that the line goes on.
        if (line.size() > kLineCut) {
          out += childio::truncUTF8(line, kLineCut);
          out += "…";
        } else {
          out += line;
        }
        out += "\n";
      }
    }
    if (count == 0) return;
    if (mode_ == "files") out += path + "\n";
    if (mode_ == "count") out += path + ":" + std::to_string(count) + "\n";
  }

  // Walks dir (rel its path below the root, empty for the root itself).
  base::Status walk(const std::string& dir, const std::string& rel, const std::string& glob) {
    for (const std::string& name : sortedNames(dir)) {
      if (ctx_.Done()) return ctx_.Err();
      // Past the output limit no file is scanned any more, so the walk ends.
      if (out.size() > kOutputStop) return {};
      std::string path = join(dir, name), relPath = rel.empty() ? name : rel + "/" + name;
      // Tested before descending, so a skipped folder takes everything below it along.
      if (skip_ && skip_(path)) continue;
      if (isRealDir(path)) {
        if (skippedFolder(name)) continue;
        PELMAR_TRY(walk(path, relPath, glob));
        continue;
      }
      if (!glob.empty() && !globMatch(glob, relPath)) continue;
      // Counts files that passed the filters; "opened" in readSmall counts those that could
      // actually be opened.
      if (stats_) ++stats_->seen;
      scan(path);
    }
    return {};
  }

  std::string out;

 private:
  // The whole of a regular file of at most 4 MiB; false for anything else
  // (a pipe or device would block or never end).
  bool readSmall(const std::string& path, std::string& data) {
    // O_NONBLOCK keeps the open of a named pipe without a writer from hanging. The type and size
    // are then checked on the open descriptor, so they belong to the very file that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    if (stats_) ++stats_->opened;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFile;
    if (ok) {
      data.resize(static_cast<size_t>(st.st_size));
      size_t got = 0;
      // A read may return less than was asked for, so it repeats until the size found by fstat is
      // reached. An interrupted read is tried again; the end of the file or another error stops
      // the loop. What is appended meanwhile is not read.
      while (got < data.size()) {
        ssize_t k = ::read(fd, data.data() + got, data.size() - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += static_cast<size_t>(k);
      }
      data.resize(got);  // a file that shrank meanwhile gives what it held
    }
    ::close(fd);
    return ok;
  }

  const base::Context& ctx_;
  const RE2& re_;
  const std::string mode_;
  grepStats* stats_;
  const std::function<bool(const std::string&)> skip_;
};

// The files under folder whose relative path matches pattern; ".git" and
// "node_modules" folders (the folder itself included) are left out.
base::Status walkFiles(const base::Context& ctx, const std::string& dir, const std::string& rel,
                       const std::string& pattern, std::vector<std::string>& found,
                       const std::function<bool(const std::string&)>& skip) {
  // Returns early only when the context ends; unreadable folders simply add nothing. The pattern
  // is matched against the path below the starting folder, while found receives the full path.
  for (const std::string& name : sortedNames(dir)) {
    if (ctx.Done()) return ctx.Err();
    std::string path = join(dir, name), relPath = rel.empty() ? name : rel + "/" + name;
    if (skip && skip(path)) continue;
    if (isRealDir(path)) {
      if (skippedFolder(name)) continue;
      PELMAR_TRY(walkFiles(ctx, path, relPath, pattern, found, skip));
      continue;
    }
    std::error_code ec;
    // Unlike isRealDir this follows links, so a link to a folder is neither entered nor listed,
    // while a link to a file is matched by its own name.
    if (fs::is_directory(path, ec)) continue;  // a link to a folder is no file
    if (globMatch(pattern, relPath)) found.push_back(path);
  }
  return {};
}

// --- the single-piece glob rule: "*", "?" and "[...]" over characters ---

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length: 110 means two bytes, 1110 three and
    // 11110 four; 0 marks a byte that cannot start a character. For C3 A9, n is 2 and cp starts as
    // 3; the loop then adds six bits: (3 << 6) | 0x29 = 0xE9.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    bool ok = n > 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {  // a stray byte stands for itself, kept apart from real characters
      // The highest Unicode value is 0x10FFFF, so the shifted values cannot collide with a decoded
      // character. The byte FF becomes 0x1100FF, and it matches the same stray byte in a pattern.
      out.push_back(0x110000 + c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return out;
}

// The end of the class that opens at p[i] ("["), or npos when it is malformed.
size_t classEnd(const std::u32string& p, size_t i) {
  // For "[a-c]" at 0 it reads a as the start and c as the end of a range and returns 4. There must
  // be at least one entry, so "[]" is malformed, and so is "[a-]", whose range has no end. Only
  // "^" negates; "!" is an ordinary character here.
  size_t j = i + 1;
  if (j < p.size() && p[j] == U'^') ++j;
  int ranges = 0;
  while (true) {
    if (j >= p.size()) return std::u32string::npos;
    if (p[j] == U']' && ranges > 0) return j;
    if (p[j] == U'-' || p[j] == U']') return std::u32string::npos;
    ++j;
    if (j >= p.size()) return std::u32string::npos;
    if (p[j] == U'-') {
      ++j;
      if (j >= p.size() || p[j] == U'-' || p[j] == U']') return std::u32string::npos;
      ++j;
    }
    ++ranges;
  }
}

// Expects a class that classEnd has accepted, with end at its closing bracket. That is why p[j +
// 1] can be read after a dash without a check. A single character is treated as a range from
// itself to itself.
bool inClass(const std::u32string& p, size_t i, size_t end, char32_t c) {
  size_t j = i + 1;
  bool negated = j < end && p[j] == U'^';
  if (negated) ++j;
  bool match = false;
  while (j < end) {
    char32_t lo = p[j], hi = lo;
    j += 1;
    if (j < end && p[j] == U'-') {
      hi = p[j + 1];
      j += 2;
    }
    if (lo <= c && c <= hi) match = true;
  }
  return match != negated;
}

// Checks all brackets before any matching starts, so that matchFrom can use the result of classEnd
// without testing for npos. A "]" outside a class is an ordinary character.
bool wellFormed(const std::u32string& p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != U'[') continue;
    size_t e = classEnd(p, i);
    if (e == std::u32string::npos) return false;
    i = e;
  }
  return true;
}

// Matches p from pi against s from si; memo marks pairs already failed.
bool matchFrom(const std::u32string& p, size_t pi, const std::u32string& s, size_t si, std::vector<char>& failed) {
  // Each pair of positions has its own cell, with s.size() + 1 cells to a row because si may stand
  // at the very end. A pair that failed once fails at once the next time; without this, a pattern
  // with many stars could retry the same pairs exponentially often.
  size_t key = pi * (s.size() + 1) + si;
  if (failed[key]) return false;
  while (pi < p.size()) {
    char32_t c = p[pi];
    if (c == U'*') {
      while (pi < p.size() && p[pi] == U'*') ++pi;
      // Tries every length for the star, from nothing upwards. The slash check comes after the
      // attempt, so the star may end right before a slash but not swallow it: "*.h" fails on
      // "a/b.h" after trying k = 0 and k = 1.
      for (size_t k = si;; ++k) {
        if (matchFrom(p, pi, s, k, failed)) return true;
        if (k >= s.size() || s[k] == U'/') break;
      }
      failed[key] = 1;
      return false;
    }
    // The path is used up while the pattern still wants a character. A trailing star does not get
    // here, as it is handled above and can match nothing.
    if (si >= s.size()) break;
    if (c == U'?') {
      if (s[si] == U'/') break;
      ++pi;
    } else if (c == U'[') {
      size_t e = classEnd(p, pi);
      if (!inClass(p, pi, e, s[si])) break;
      pi = e + 1;
    } else {
      if (c != s[si]) break;
      ++pi;
    }
    ++si;
  }
  // Both must be used up: the pattern has to cover the whole piece, not just its beginning.
  if (pi == p.size() && si == s.size()) return true;
  failed[key] = 1;
  return false;
}

bool matchPiece(const std::u32string& p, const std::string& path) {
  std::u32string s = decode(path);
  // One row and one column more than the lengths, for the positions behind the last character.
  std::vector<char> failed((p.size() + 1) * (s.size() + 1), 0);
  return matchFrom(p, 0, s, 0, failed);
}

}  // namespace

// Runs one program to its end and reports through the returned capture: err is set when it could
// not be run or was stopped, and status holds its exit code otherwise. A non-zero exit is not an
// error here; the callers know what the codes mean.
capture runCapture(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env) {
  capture c;
  if (argv.empty()) {
    c.status = -1;
    c.err = base::Invalid("no program to run");
    return c;
  }
  // Derived from ctx, so the run ends at whichever comes first: the limit or the caller's cancel.
  base::Context limited = base::Context::WithTimeout(ctx, kChildLimit);
  platform::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.env = env;
  cmd.dir = dir;
  // A flood costs bounded memory, and the tail still is the real end.
  lockedBuf buf;
  auto st = platform::RunInto(limited, platform::RealLauncher(), cmd, [&](std::string_view b) { (void)buf.Write(b); });
  // Taken before the status is looked at, so partial output survives a failure and fromChild can
  // show it.
  c.out = buf.text();
  if (!st.ok()) {
    c.status = -1;
    // Both contexts are done after a cancel, but only the limited one after a timeout. The test
    // tells the two apart, so advice to narrow the search is not given to a user who stopped it.
    if (limited.Done() && !ctx.Done()) {
      c.err = base::Timeout(base::Format("%s did not finish within %s and was stopped; narrow the pattern or the path",
                                         fs::path(argv[0]).filename().string(), base::DurationText(kChildLimit)));
    } else {
      c.err = st.error();
    }
    return c;
  }
  // A program ended by a signal has no exit code of its own, so it is given -1.
  c.status = st->signal != 0 ? -1 : st->code;
  return c;
}

std::string relLines(const std::string& text, const std::string& dir) {
  std::string d = dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  // The root folder would make every "/" go; its paths stay absolute.
  if (d.empty()) return text;
  // The slash is part of the search text: with dir "/w", "/w/src/a.c" becomes "src/a.c", while
  // "/w2/a.c" is left alone.
  return replaceAll(text, d + "/", "");
}

base::Result<std::string> goGrep(const base::Context& ctx, const std::string& pattern, const std::string& root,
                                 const std::string& glob, const std::string& mode, bool ignoreCase, grepStats* stats,
                                 std::function<bool(const std::string&)> skip) {
  RE2::Options opts;
  // RE2 would otherwise log a bad pattern itself; here the error goes back to the caller as a
  // status.
  opts.set_log_errors(false);
  // The inline flag at the front holds for the whole pattern, all alternatives included.
  RE2 re(ignoreCase ? "(?i)" + pattern : pattern, opts);
  if (!re.ok()) return base::Invalid("bad pattern: " + re.error());
  searcher s(ctx, re, mode, stats, std::move(skip));
  std::error_code ec;
  fs::file_status st = fs::status(root, ec);
  // A root that names a file is scanned directly, and glob is not applied to it.
  if (!ec && fs::exists(st) && !fs::is_directory(st)) {
    if (stats) ++stats->seen;
    s.scan(root);
    return std::move(s.out);
  }
  std::string top = root;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  PELMAR_TRY(s.walk(top, "", glob));
  return std::move(s.out);
}

std::string rgGlob(std::string pattern) {
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  if (!pattern.empty() && (pattern[0] == '!' || pattern[0] == '/')) return pattern;
  std::string_view body = pattern;
  // A slash at the very end does not tie a pattern to the root in gitignore rules, so it is not
  // counted: "src/" becomes "/src/".
  if (!body.empty() && body.back() == '/') body.remove_suffix(1);
  if (body.find('/') == std::string_view::npos) return "/" + pattern;
  return pattern;
}

bool globMatch(std::string pattern, const std::string& relPath) {
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  // Relative paths have no leading slash, so one in the pattern is dropped.
  if (!pattern.empty() && pattern[0] == '/') pattern.erase(0, 1);
  size_t star2 = pattern.find("**");
  if (star2 == std::string::npos) {
    std::u32string p = decode(pattern);
    return wellFormed(p) && matchPiece(p, relPath);
  }
  std::string prefix = pattern.substr(0, star2), rest = pattern.substr(star2 + 2);
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  // The prefix is compared as plain text.
  if (relPath.compare(0, prefix.size(), prefix) != 0) return false;
  if (rest.empty()) return true;
  std::u32string p = decode(rest);
  if (!wellFormed(p)) return false;
  // The rest against the last pieces of the path, from every piece start on.
  std::string tail = relPath.substr(prefix.size());
  // For "src/a/b.h" the tail is "a/b.h". "*.h" fails on it at 0, moves behind the slash to 2 and
  // matches "b.h". Starting only at piece borders keeps the rest from matching in the middle of a
  // name.
  for (size_t at = 0;;) {
    if (matchPiece(p, tail.substr(at))) return true;
    size_t slash = tail.find('/', at);
    if (slash == std::string::npos) return false;
    at = slash + 1;
  }
}

// All three ways share the pattern, the target and the secret rule. An output mode other than
// "content" or "count" lists the file names.
toolResult grepTool(const toolInvocation& inv, const bj::object& args) {
  std::string pattern = str(args, "pattern");
  std::string cwd = inv.r->s->cwd();
  std::string target = str(args, "path").empty() ? cwd : abs(inv, str(args, "path"));
  std::string mode = str(args, "output_mode"), glob = str(args, "glob");
  bool ignoreCase = flag(args, "ignore_case");
  std::vector<std::string> env = searchEnv(inv);
  std::string path = pathOf(env);
  const auto skip = secretSkip(inv, "grep", args);

  if (auto rg = platform::LookPath("rg", path); rg.ok()) {
    std::vector<std::string> argv{*rg, "--no-heading", "--color=never", "--max-columns=400", "--max-columns-preview"};
    if (mode == "count") {
      argv.push_back("-c");
    } else if (mode == "content") {
      argv.push_back("-n");
      if (int64_t n = num(args, "context"); n > 0) argv.push_back("-C" + std::to_string(n));
    } else {
      argv.push_back("-l");
    }
    if (ignoreCase) argv.push_back("-i");
    // Has to come before the secret globs: in ripgrep the last matching --glob decides, so a wide
    // pattern such as "*" cannot bring the excluded files back.
    if (!glob.empty()) argv.insert(argv.end(), {"--glob", glob});
    if (skip)
      for (std::string_view g : kSecretGlobs) argv.insert(argv.end(), {"--glob", std::string(g)});
    // With -e the pattern is taken as a pattern even when it starts with a dash.
    argv.insert(argv.end(), {"-e", pattern, target});
    return fromChild(runCapture(inv.ctx, cwd, argv, env), cwd);
  }
  if (auto grep = platform::LookPath("grep", path); grep.ok()) {
    std::vector<std::string> argv{*grep, "-rE", "--exclude-dir=.git", "--exclude-dir=node_modules"};
    argv.push_back(mode == "count" ? "-c" : mode == "content" ? "-n" : "-l");
    if (ignoreCase) argv.push_back("-i");
    if (!glob.empty()) argv.push_back("--include=" + glob);
    // grep matches base names only: the user-folder names go everywhere.
    if (skip)
      for (const char* n : {".env", "secrets.json", "team.json", "credentials.json"})
        argv.push_back(std::string("--exclude=") + n);
    argv.insert(argv.end(), {"-e", pattern, target});
    return fromChild(runCapture(inv.ctx, cwd, argv, env), cwd);
  }
  // The searcher compares the mode with three fixed words, so an empty or unknown one is turned
  // into "files" here; it would otherwise produce no output.
  auto out = goGrep(inv.ctx, pattern, target, glob, mode == "content" || mode == "count" ? mode : "files", ignoreCase,
                    nullptr, skip);
  if (!out.ok()) return text(englishText(out.error()), true);
  if (onlySpace(*out)) return text("No matches.");
  return text(childio::headTail(relLines(*out, cwd), kToolText));
}

// Gathers full paths first, by either way, and then sorts, limits and shortens them in one place,
// so the answer has the same form with and without ripgrep.
toolResult globTool(const toolInvocation& inv, const bj::object& args) {
  std::string cwd = inv.r->s->cwd();
  std::string folder = str(args, "path").empty() ? cwd : abs(inv, str(args, "path"));
  std::string pattern = str(args, "pattern");
  std::vector<std::string> env = searchEnv(inv);

  const auto skip = secretSkip(inv, "glob", args);

  std::vector<std::string> found;
  if (auto rg = platform::LookPath("rg", pathOf(env)); rg.ok()) {
    std::vector<std::string> argv{*rg, "--files", "--color=never", "--glob", rgGlob(pattern)};
    if (skip)
      for (std::string_view g : kSecretGlobs) argv.insert(argv.end(), {"--glob", std::string(g)});
    // Runs inside folder, unlike the grep search: ripgrep then prints paths relative to it and the
    // glob is anchored there. The loop below joins folder back on.
    capture c = runCapture(inv.ctx, folder, argv, env);
    if (c.err) return text(englishText(*c.err), true);
    // Exit code 1 means that no file matched; it goes on and ends as "No files found."
    if (c.status > 1) return text(base::TrimSpace(c.out), true);
    for (const std::string& line : base::Split(base::TrimSpace(c.out), "\n"))
      if (!line.empty()) found.push_back(fs::path(join(folder, line)).lexically_normal().string());
  } else if (!skippedFolder(fs::path(folder).filename().string())) {
    if (auto st = walkFiles(inv.ctx, folder, "", pattern, found, skip); !st.ok())
      return text(englishText(st.error()), true);
  }
  if (found.empty()) return text("No files found.");

  // Newest first; a path whose time can't be read counts as the oldest.
  std::vector<std::pair<fs::file_time_type, std::string>> byTime;
  byTime.reserve(found.size());
  for (std::string& p : found) {
    std::error_code ec;
    fs::file_time_type t = fs::last_write_time(p, ec);
    byTime.emplace_back(ec ? fs::file_time_type::min() : t, std::move(p));
  }
  // Stable, so files with the same time keep the order in which they were found.
  std::stable_sort(byTime.begin(), byTime.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string note;
  // Cut after sorting, so the oldest files are the ones dropped. With 130 files, 100 are listed
  // and the note speaks of 30 more.
  if (byTime.size() > kGlobPaths) {
    note = base::Format("\n[%d more files not shown; narrow the pattern or the path]",
                        static_cast<int64_t>(byTime.size() - kGlobPaths));
    byTime.resize(kGlobPaths);
  }
  std::string out;
  for (const auto& [t, p] : byTime) {
    if (!out.empty()) out += "\n";
    // Relative to the working directory and not to the searched folder, so the model can hand the
    // path to another tool as it is.
    out += rel(p, cwd);
  }
  return text(out + note);
}

}  // namespace hoxel::native
