#include "hoxel/native/permissions.h"

#include <boost/url/parse.hpp>

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <system_error>

#include "base/env.h"
#include "base/format.h"
#include "httpc/policy.h"

namespace hoxel::native {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadOnlyNames[] = {
    "ls",    "cat",   "head",   "tail",    "wc",       "pwd",     "echo",     "printf",    "rg",   "grep",
    "egrep", "fgrep", "which",  "whereis", "type",     "file",    "stat",     "du",        "df",   "tree",
    "date",  "uname", "whoami", "id",      "basename", "dirname", "realpath", "readlink",  "sort", "uniq",
    "cut",   "tr",    "diff",   "cmp",     "md5",      "md5sum",  "shasum",   "sha256sum", "jq",   "less",
    "true",  "false", "test",   "nl",      "column",   "hostname"};

constexpr std::string_view kReadOnlyGit[] = {"status",    "diff",  "log",      "show",   "branch",
                                             "rev-parse", "blame", "ls-files", "remote", "describe",
                                             "shortlog",  "grep",  "cat-file", "reflog"};

// The name is one of the names (the lists are short and fixed, kept as plain
// data so nothing is built for them at start).
bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }
bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// A short-option cluster ("-Ei") that holds the letter.
bool shortHas(std::string_view w, char letter) {
  return w.size() >= 2 && w[0] == '-' && w[1] != '-' && w.find(letter, 1) != std::string_view::npos;
}
// "--name" or "--name=…", and any unambiguous abbreviation GNU getopt takes
// ("--in-pl" for "--in-place") down to min characters.
bool longOpt(std::string_view w, std::string_view name, size_t min = 0) {
  if (!startsWith(w, "--")) return false;
  std::string_view n = w.substr(2);
  n = n.substr(0, n.find('='));
  if (n == name) return true;
  return min > 0 && n.size() >= min && startsWith(name, n);
}

// Options of the reading programs that write files or run other programs.
bool writesOrRuns(const std::string& name, const std::vector<std::string>& w) {
  auto anyWord = [&](auto pred) {
    for (size_t i = 1; i < w.size(); ++i)
      if (pred(std::string_view(w[i]))) return true;
    return false;
  };
  if (name == "sort")
    return anyWord([](std::string_view a) {
      return shortHas(a, 'o') || longOpt(a, "output", 3) || longOpt(a, "compress-program", 3);
    });
  if (name == "uniq") {
    // uniq [options] [input [output]]: a second operand is written.
    int operands = 0;
    for (size_t i = 1; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a == "-f" || a == "-s" || a == "-w") {
        ++i;
        continue;
      }
      if (a.size() > 1 && a[0] == '-') continue;
      ++operands;
    }
    return operands > 1;
  }
  if (name == "tree")
    return anyWord([](std::string_view a) { return startsWith(a, "-o") || a == "-R" || longOpt(a, "output"); });
  if (name == "file") return anyWord([](std::string_view a) { return shortHas(a, 'C') || longOpt(a, "compile", 3); });
  if (name == "date") return anyWord([](std::string_view a) { return shortHas(a, 's') || longOpt(a, "set", 2); });
  if (name == "hostname") {
    // Any operand or file option sets the name.
    return anyWord([](std::string_view a) {
      return !startsWith(a, "-") || shortHas(a, 'F') || longOpt(a, "file", 2) || longOpt(a, "boot");
    });
  }
  // Decompression (-z) runs programs found on the search path.
  if (name == "rg")
    return anyWord([](std::string_view a) {
      return longOpt(a, "pre") || longOpt(a, "hostname-bin") || shortHas(a, 'z') || longOpt(a, "search-zip");
    });
  if (name == "less")
    return anyWord([](std::string_view a) {
      return startsWith(a, "+") || shortHas(a, 'o') || shortHas(a, 'O') || longOpt(a, "log-file") ||
             longOpt(a, "LOG-FILE");
    });
  return false;
}

// One word of a command as the shell reads it.
struct shWord {
  std::string text;   // quotes and escapes removed
  bool plain = true;  // the shell expands nothing in it ("$", "~user", braces)
  bool glob = false;  // an unquoted "*", "?" or "["
};
// The words of one simple command; files named after "<" count as words.
using shSegment = std::vector<shWord>;

// The command split as the shell splits it: at unquoted line feeds, ";",
// "&" and "|", into words with quoting and escapes removed. nullopt when the
// command holds what this reading cannot follow: an unclosed quote, a
// backquote, "(" or ")", an output redirection, a here-document or a
// descriptor redirection.
std::optional<std::vector<shSegment>> lex(std::string_view s) {
  std::vector<shSegment> out;
  shSegment seg;
  shWord w;
  bool started = false, unquotedStart = false, braceOpen = false, braceList = false;
  auto endWord = [&] {
    if (!started) return;
    if (unquotedStart && w.text.size() > 1 && w.text[0] == '~' && w.text[1] != '/') w.plain = false;
    seg.push_back(std::move(w));
    w = shWord{};
    started = unquotedStart = braceOpen = braceList = false;
  };
  auto endSeg = [&] {
    endWord();
    if (!seg.empty()) out.push_back(std::move(seg));
    seg.clear();
  };
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        w.text += c;
      continue;
    }
    if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < s.size() &&
                 std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
        if (s[i + 1] != '\n') w.text += s[i + 1];
        ++i;
      } else if (c == '`') {
        return std::nullopt;
      } else {
        if (c == '$') w.plain = false;
        w.text += c;
      }
      continue;
    }
    switch (c) {
      case '\\':
        if (i + 1 < s.size()) {
          if (s[i + 1] != '\n') {
            if (!started) unquotedStart = false;
            started = true;
            w.text += s[i + 1];
          }
          ++i;
        } else {
          started = true;
          w.text += c;
        }
        break;
      case '\'':
      case '"':
        started = true;
        quote = c;
        break;
      case ' ':
      case '\t':
      case '\r':
        endWord();
        break;
      case '\n':
      case ';':
      case '&':
      case '|':
        endSeg();
        break;
      case '(':
      case ')':
      case '`':
      case '>':
        return std::nullopt;
      case '<':
        if (i + 1 < s.size() && std::string_view("<&>(").find(s[i + 1]) != std::string_view::npos) return std::nullopt;
        if (seg.empty() && !started) return std::nullopt;  // before the program word
        endWord();
        break;
      default:
        if (!started) unquotedStart = true;
        started = true;
        if (c == '$') w.plain = false;
        if (c == '*' || c == '?' || c == '[') w.glob = true;
        if (c == '{') braceOpen = true;
        if (braceOpen && (c == ',' || (c == '.' && !w.text.empty() && w.text.back() == '.'))) braceList = true;
        if (c == '}' && braceList) w.plain = false;
        w.text += c;
    }
  }
  if (quote) return std::nullopt;
  endSeg();
  return out;
}

// --- sed scripts ---

// Skips a regular expression or replacement ending at delim from s[i];
// false when it does not end. A bracket expression may hold delim.
bool skipDelimited(std::string_view s, size_t& i, char delim, bool brackets) {
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == delim) {
      ++i;
      return true;
    }
    if (brackets && c == '[') {
      size_t j = i + 1;
      if (j < s.size() && s[j] == '^') ++j;
      if (j < s.size() && s[j] == ']') ++j;
      while (j < s.size() && s[j] != ']') {
        if (s[j] == '[' && j + 1 < s.size() && (s[j + 1] == ':' || s[j + 1] == '.' || s[j + 1] == '=')) {
          size_t e = s.find(std::string{s[j + 1], ']'}, j + 2);
          if (e == std::string_view::npos) return false;
          j = e + 2;
          continue;
        }
        ++j;
      }
      if (j >= s.size()) return false;
      i = j + 1;
      continue;
    }
    ++i;
  }
  return false;
}

bool skipAddress(std::string_view s, size_t& i) {
  if (i >= s.size()) return true;
  char c = s[i];
  if (std::isdigit(static_cast<unsigned char>(c))) {
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
  } else if (c == '$') {
    ++i;
  } else if (c == '/' || c == '\\') {
    char delim = '/';
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      delim = s[i + 1];
      ++i;
    }
    ++i;
    if (!skipDelimited(s, i, delim, true)) return false;
    while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
  } else if (c == '+' || c == '~') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  return true;
}

void skipBlank(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// The script only prints: no command or flag that writes a file ("w", "W",
// the "w" flag of "s"), reads one into the output ("r", "R") or runs a
// program ("e", the "e" flag of "s").
bool sedScriptReads(std::string_view s) {
  size_t i = 0;
  const std::string_view ends = ";\n}";
  auto toEnd = [&](std::string_view stop) {
    while (i < s.size() && stop.find(s[i]) == std::string_view::npos) ++i;
  };
  while (true) {
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ';')) ++i;
    if (i >= s.size()) return true;
    if (!skipAddress(s, i)) return false;
    skipBlank(s, i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      skipBlank(s, i);
      if (!skipAddress(s, i)) return false;
    }
    skipBlank(s, i);
    while (i < s.size() && s[i] == '!') {
      ++i;
      skipBlank(s, i);
    }
    if (i >= s.size()) return false;
    const char c = s[i++];
    switch (c) {
      case '{':
      case '}':
        continue;
      case '#':
        toEnd("\n");
        continue;
      case ':':
      case 'b':
      case 't':
      case 'T':
        toEnd(";\n");
        continue;
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        break;
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        skipBlank(s, i);
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        break;
      case 'a':
      case 'i':
      case 'c':
        // Text to the end of the line; a backslash before a line feed goes on.
        while (i < s.size() && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
        continue;
      case 's': {
        if (i >= s.size() || s[i] == '\\' || s[i] == '\n') return false;
        const char delim = s[i++];
        if (!skipDelimited(s, i, delim, true) || !skipDelimited(s, i, delim, false)) return false;
        while (i < s.size() && ends.find(s[i]) == std::string_view::npos && s[i] != ' ' && s[i] != '\t') {
          if (std::string_view("gpiImM0123456789").find(s[i]) == std::string_view::npos) return false;
          ++i;
        }
        break;
      }
      case 'y': {
        if (i >= s.size() || s[i] == '\\' || s[i] == '\n') return false;
        const char delim = s[i++];
        if (!skipDelimited(s, i, delim, false) || !skipDelimited(s, i, delim, false)) return false;
        break;
      }
      default:  // "r", "R", "w", "W", "e" and anything not known
        return false;
    }
    skipBlank(s, i);
    if (i < s.size() && ends.find(s[i]) == std::string_view::npos) return false;
  }
}

// sed with options that neither edit in place nor take the script from a
// file, and scripts that only print.
bool sedReads(const std::vector<std::string>& w) {
  std::vector<std::string_view> scripts;
  bool sandbox = false, sawScript = false, firstOperand = true;
  for (size_t i = 1; i < w.size(); ++i) {
    std::string_view a = w[i];
    if (a == "--") {
      if (!sawScript && i + 1 < w.size()) scripts.push_back(w[i + 1]);
      sawScript = true;
      break;
    }
    if (startsWith(a, "--")) {
      std::string_view name =
          a.substr(2, a.find('=') == std::string_view::npos ? std::string_view::npos : a.find('=') - 2);
      if (longOpt(a, "in-place", 3) || longOpt(a, "file", 2)) return false;
      if (longOpt(a, "expression", 2)) {
        sawScript = true;
        if (a.find('=') != std::string_view::npos) {
          scripts.push_back(a.substr(a.find('=') + 1));
        } else if (i + 1 < w.size()) {
          scripts.push_back(w[++i]);
        } else {
          return false;
        }
        continue;
      }
      if (name == "sandbox") sandbox = true;
      static const std::set<std::string, std::less<>> known = {
          "quiet",           "silent",     "debug",     "posix",   "regexp-extended",
          "separate",        "unbuffered", "null-data", "sandbox", "line-length",
          "follow-symlinks", "help",       "version"};
      if (!known.count(name)) return false;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      for (size_t k = 1; k < a.size(); ++k) {
        char o = a[k];
        if (o == 'i' || o == 'f') return false;
        if (o == 'e' || o == 'l') {
          std::string_view arg = a.substr(k + 1);
          if (arg.empty()) {
            if (i + 1 >= w.size()) return false;
            arg = w[++i];
          }
          if (o == 'e') {
            sawScript = true;
            scripts.push_back(arg);
          }
          break;
        }
        if (std::string_view("nErsuz").find(o) == std::string_view::npos) return false;
      }
      continue;
    }
    if (!sawScript && firstOperand) {
      scripts.push_back(a);
      sawScript = true;
    }
    firstOperand = false;
  }
  if (!sawScript) return false;
  if (sandbox) return true;
  for (std::string_view sc : scripts)
    if (!sedScriptReads(sc)) return false;
  return true;
}

bool gitReads(const std::vector<std::string>& w) {
  if (w.size() < 2 || !listed(kReadOnlyGit, w[1])) return false;
  const std::string& sub = w[1];
  for (size_t i = 2; i < w.size(); ++i) {
    std::string_view a = w[i];
    // Diff options of diff, log and show write the output to a file.
    if (longOpt(a, "output")) return false;
    if (sub == "grep" && (longOpt(a, "open-files-in-pager", 2) || startsWith(a, "-O"))) return false;
  }
  if (sub == "branch") {
    // Listing only: options of the list forms; names only as patterns of
    // --list or values of the filtering options.
    static const std::set<std::string, std::less<>> listing = {
        "-a",        "--all",          "-r", "--remotes",     "-l",         "--list",      "-v",          "-vv",
        "--verbose", "--show-current", "-i", "--ignore-case", "--no-color", "--no-column", "--omit-empty"};
    static const std::set<std::string, std::less<>> valued = {"--contains",  "--no-contains", "--merged", "--no-merged",
                                                              "--points-at", "--sort",        "--format"};
    bool list = false;
    std::vector<std::string_view> names;
    for (size_t i = 2; i < w.size(); ++i) {
      std::string_view a = w[i];
      if (a == "-l" || a == "--list") list = true;
      if (listing.count(a) || startsWith(a, "--color") || startsWith(a, "--column") || startsWith(a, "--abbrev"))
        continue;
      std::string_view base = a.substr(0, a.find('='));
      if (valued.count(base)) {
        if (a.find('=') == std::string_view::npos && i + 1 < w.size() && !startsWith(w[i + 1], "-")) ++i;
        continue;
      }
      if (startsWith(a, "-")) return false;
      names.push_back(a);
    }
    return names.empty() || list;
  }
  if (sub == "remote") {
    size_t i = 2;
    while (i < w.size() && (w[i] == "-v" || w[i] == "--verbose")) ++i;
    return i == w.size() || w[i] == "show" || w[i] == "get-url";
  }
  if (sub == "reflog") return !(w.size() > 2 && (w[2] == "expire" || w[2] == "delete"));
  return true;
}

// Shell builtins among the reading programs: the shell runs its own,
// whatever the program search path holds.
constexpr std::string_view kBuiltins[] = {"cd", "echo", "printf", "pwd", "true", "false", "test", "type"};

// The program a bare name runs: the first executable file of that name on
// the search path (relative entries taken from dir); empty when none is.
std::string lookProgram(const std::string& name, const std::string& searchPath, const std::string& dir) {
  size_t at = 0;
  while (at <= searchPath.size()) {
    size_t end = searchPath.find(':', at);
    if (end == std::string::npos) end = searchPath.size();
    std::string entry = searchPath.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) entry = ".";
    std::string cand = absPath(entry + "/" + name, dir);
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return "";
}

// Keys of a repository's own configuration under which git runs a program
// (a pager, a file-system monitor, a diff or filter driver, a signature
// checker, a credential helper, ssh) or takes in more configuration.
bool gitKeyRuns(const std::string& section, const std::string& sub, const std::string& key) {
  if (section == "core")
    return key == "fsmonitor" || key == "pager" || key == "sshcommand" || key == "askpass" || key == "gitproxy" ||
           key == "alternaterefscommand";
  if (section == "diff") return key == "external" || (!sub.empty() && (key == "textconv" || key == "command"));
  if (section == "log") return key == "showsignature";
  if (section == "uploadpack") return key == "packobjectshook";
  if (section == "remote") return key == "uploadpack" || key == "receivepack" || key == "proxy";
  return section == "pager" || section == "filter" || section == "include" || section == "includeif" ||
         section == "gpg" || section == "credential";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The configuration file sets a key under which git runs a program. A file
// that cannot be read sets nothing.
bool gitConfigRuns(const std::string& file) {
  std::ifstream in(file);
  std::string section, sub;
  for (std::string line; std::getline(in, line);) {
    std::string l = pelmar::base::TrimSpace(line);
    while (!l.empty()) {
      if (l[0] == '#' || l[0] == ';') break;
      if (l[0] == '[') {
        size_t close = l.find(']');
        if (close == std::string::npos) return true;  // not followed: counts as running
        std::string head = l.substr(1, close - 1);
        sub.clear();
        size_t q = head.find('"');
        if (q != std::string::npos) {
          sub = head.substr(q + 1);
          head = std::string(pelmar::base::TrimSpace(head.substr(0, q)));
        } else if (size_t dot = head.find('.'); dot != std::string::npos) {
          sub = head.substr(dot + 1);
          head = head.substr(0, dot);
        }
        section = lower(head);
        l = pelmar::base::TrimSpace(l.substr(close + 1));
        continue;
      }
      size_t end = l.find_first_of("= \t");
      if (gitKeyRuns(section, sub, lower(std::string(l.substr(0, end))))) return true;
      break;
    }
  }
  return false;
}

// The repository that holds dir has configuration of its own under which a
// reading git command would run a program.
bool repoConfigRuns(const std::string& dir) {
  std::error_code ec;
  for (fs::path p = fs::path(dir);; p = p.parent_path()) {
    fs::path dotGit = p / ".git";
    if (fs::is_directory(dotGit, ec)) {
      return gitConfigRuns((dotGit / "config").string()) || gitConfigRuns((dotGit / "config.worktree").string());
    }
    if (fs::is_regular_file(dotGit, ec)) {
      // A linked worktree or submodule: "gitdir: <folder>", whose "commondir"
      // names the repository's own folder.
      std::ifstream in(dotGit);
      std::string line;
      std::getline(in, line);
      if (!startsWith(line, "gitdir:")) return true;
      fs::path gd = fs::path(std::string(pelmar::base::TrimSpace(line.substr(7))));
      if (gd.is_relative()) gd = p / gd;
      fs::path common = gd;
      std::ifstream cd(gd / "commondir");
      if (std::string c; std::getline(cd, c)) common = fs::path(c).is_relative() ? gd / c : fs::path(c);
      return gitConfigRuns((gd / "config.worktree").string()) || gitConfigRuns((common / "config").string()) ||
             gitConfigRuns((gd / "config").string());
    }
    if (!p.has_parent_path() || p.parent_path() == p) return false;
  }
}

bool segmentReads(const shSegment& seg, const cmdSite& site, std::string& dir) {
  if (seg.empty()) return false;
  // Every word is one the secrets guard can judge as written: nothing the
  // shell would expand first.
  for (const shWord& x : seg)
    if (!x.plain) return false;
  const shWord& prog = seg[0];
  if (prog.glob || prog.text.empty()) return false;
  std::string name = prog.text;
  const std::string realCwd = site.cwd.empty() ? "" : resolvePath(site.cwd);
  if (size_t cut = name.find_last_of("/\\"); cut != std::string::npos) {
    // A path names a program of its own: only one outside the project.
    if (name[0] != '/' || name.find('\\') != std::string::npos) return false;
    if (!realCwd.empty() && within(resolvePath(name), realCwd)) return false;
    name = name.substr(cut + 1);
  } else if (site.path && !listed(kBuiltins, name)) {
    std::string found = lookProgram(name, *site.path, dir.empty() ? "/" : dir);
    if (found.empty()) return false;
    if (!realCwd.empty() && within(resolvePath(found), realCwd)) return false;
  }
  std::vector<std::string> w;
  for (const shWord& x : seg) w.push_back(x.text);
  if (listed(kReadOnlyNames, name)) return !writesOrRuns(name, w);
  if (name == "cd") {
    if (w.size() > 2 || (w.size() == 2 && w[1] == "-")) return false;
    dir = absPath(w.size() == 2 ? w[1] : "~", dir.empty() ? "/" : dir);
    return true;
  }
  if (name == "find") {
    static const std::set<std::string, std::less<>> acts = {"-exec",   "-execdir", "-delete",  "-ok", "-okdir",
                                                            "-fprint", "-fprint0", "-fprintf", "-fls"};
    for (size_t i = 1; i < w.size(); ++i)
      if (acts.count(w[i])) return false;
    return true;
  }
  if (name == "git") return gitReads(w) && (site.cwd.empty() || !repoConfigRuns(dir));
  if (name == "sed") return sedReads(w);
  if (name == "go" || name == "cargo" || name == "npm" || name == "pnpm") {
    if (w.size() < 2) return false;
    const std::string& a = w[1];
    return a == "version" || a == "list" || a == "ls" || (a == "env" && w.size() == 2);
  }
  return false;
}

std::string homeDir() { return pelmar::base::Getenv("HOME"); }

std::string clean(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = fs::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string baseName(const std::string& p) {
  size_t cut = p.find_last_of('/');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

// Places under the home folder that hold keys and credentials.
constexpr std::string_view kHomeSecrets[] = {".hoxel/token",
                                             ".hoxel/server.json",
                                             ".hoxel/secrets.json",
                                             ".hoxel/peers.json",
                                             ".hoxel/remote",
                                             ".ssh",
                                             ".aws",
                                             ".azure",
                                             ".gnupg",
                                             ".kube",
                                             ".netrc",
                                             ".git-credentials",
                                             ".npmrc",
                                             ".pypirc",
                                             ".docker/config.json",
                                             ".config/gh",
                                             ".config/gcloud",
                                             ".claude/.credentials.json",
                                             ".codex/auth.json",
                                             "Library/Keychains"};

// The service's own key, token, account and certificate files in its data
// folder ("~/.pelmar" unless the host names another).
constexpr std::string_view kDataSecrets[] = {"config.json", "cli-token",         "tokens.json", "sessions.json",
                                             "users.json",  "mcp-auth",          "connections", "certs",
                                             "nodes",       "desktop-shell.json"};

constexpr std::string_view kCommandSecretNames[] = {".netrc",     ".git-credentials", ".npmrc",     ".pypirc",
                                                    "id_rsa",     "id_ed25519",       "id_ecdsa",   "remote.json",
                                                    "peers.json", "secrets.json",     "server.json"};

constexpr std::string_view kUserFolderSecrets[] = {"secrets.json", "team.json", "credentials.json", ".env"};

// The relative path lies at or under one of the places.
bool underPlace(const std::string& rel, std::span<const std::string_view> places, std::string_view prefix = "") {
  for (std::string_view p : places) {
    std::string place = std::string(prefix) + std::string(p);
    if (rel == place || startsWith(rel, place + "/")) return true;
  }
  return false;
}

// rel of path under folder, or nullopt when it is not inside.
std::optional<std::string> relUnder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  std::string rel = fs::path(clean(path)).lexically_relative(clean(folder)).string();
  if (rel.empty() || rel == ".." || startsWith(rel, "../") || startsWith(rel, "..\\")) return std::nullopt;
  return rel;
}

bool lexicalSecret(const std::string& path, const std::string& home, const std::vector<std::string>* dataDirs) {
  std::string p = clean(path);
  std::string name = baseName(p);
  if (listed(kUserFolderSecrets, name) && (contains(p, "/user/") || contains(p, "\\user\\"))) return true;
  if (name == ".env" || name == "secrets.json") return true;
  auto rel = relUnder(p, home);
  if (rel) {
    std::replace(rel->begin(), rel->end(), '\\', '/');
    if (underPlace(*rel, kHomeSecrets) || underPlace(*rel, kDataSecrets, ".pelmar/")) return true;
  }
  if (dataDirs)
    for (const std::string& d : *dataDirs)
      if (auto r = relUnder(p, d); r && underPlace(*r, kDataSecrets)) return true;
  return false;
}

std::string argStr(const bj::object* args, std::string_view key) {
  if (!args) return "";
  auto it = args->find(key);
  return it != args->end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

std::string trimQuotes(std::string w) {
  while (!w.empty() && (w.front() == '\'' || w.front() == '"')) w.erase(0, 1);
  while (!w.empty() && (w.back() == '\'' || w.back() == '"')) w.pop_back();
  return w;
}

bool localHost(const std::string& host, bool allowPrivate) {
  return !host.empty() && !pelmar::httpc::checkTarget(host, allowPrivate).ok();
}

std::string urlHost(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_authority()) return "";
  return std::string(u->host_address());
}

}  // namespace

const std::vector<modeInfo>& modes() {
  static const std::vector<modeInfo> m = {
      {"default", "Ask", "改文件、跑命令前都问你（只读的命令不问）",
       "Asks before editing files or running commands (read-only commands don't ask)"},
      {"acceptEdits", "Accept edits", "工作目录里的文件直接改；跑命令前问你",
       "Edits files in the working directory freely; asks before running commands"},
      {"plan", "Read only", "只看不改：不改文件，只跑只读的命令",
       "Looks but doesn't touch: no file edits, only read-only commands"},
      {"bypassPermissions", "Full access", "什么都不问（读密钥、凭据文件除外）",
       "Never asks (except to read keys and credentials)"},
  };
  return m;
}

std::vector<std::string> segments(std::string_view command) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  auto push = [&] {
    std::string t(pelmar::base::TrimSpace(cur));
    if (!t.empty()) out.push_back(std::move(t));
    cur.clear();
  };
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // A backslash keeps the next byte from ending a quote or a segment, as
    // in the shell (outside quotes and inside double quotes).
    if (c == '\\' && quote != '\'' && i + 1 < command.size()) {
      cur += c;
      cur += command[++i];
    } else if (quote) {
      cur += c;
      if (c == quote) quote = 0;
    } else if (c == '\n' || c == '&' || c == ';' || c == '|') {
      push();
    } else {
      if (c == '\'' || c == '"') quote = c;
      cur += c;
    }
  }
  push();
  return out;
}

std::string cmdPrefix(std::string_view segment) {
  std::vector<std::string> w = base::Fields(segment);
  if (w.empty()) return "";
  if (w.size() >= 2 && !startsWith(w[1], "-") && !hasAny(w[1], "/.=")) return w[0] + " " + w[1];
  return w[0];
}

bool readOnlyCommand(std::string_view command, const cmdSite& site) {
  // "<(" is process substitution: it runs a command like "$(" does.
  if (contains(command, "`") || contains(command, ">") || contains(command, "$(") || contains(command, "<("))
    return false;
  auto segs = lex(command);
  if (!segs || segs->empty()) return false;
  std::string dir = site.cwd;
  for (const shSegment& s : *segs)
    if (!segmentReads(s, site, dir)) return false;
  return true;
}

std::string absPath(const std::string& path, const std::string& cwd) {
  std::string p = path;
  if (p == "~" || startsWith(p, "~/")) {
    std::string home = homeDir();
    if (!home.empty()) p = home + p.substr(1);
  }
  if (p.empty() || p[0] != '/') p = cwd + "/" + p;
  return clean(p);
}

bool within(const std::string& path, const std::string& folder) {
  std::string rel = fs::path(clean(path)).lexically_relative(clean(folder)).string();
  if (rel.empty()) return false;
  return !(rel == ".." || startsWith(rel, "../") || startsWith(rel, "..\\"));
}

std::string resolvePath(const std::string& path) {
  // The existing part is resolved; a link whose target does not exist yet
  // (where a write would create that target) is followed by hand, at most
  // 40 times, as the system follows links.
  std::string p = clean(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::path(p), ec);
    if (ec) return clean(p);
    fs::path at;
    bool followed = false;
    for (auto it = r.begin(); it != r.end(); ++it) {
      at /= *it;
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0) continue;
      if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
      std::error_code lec;
      fs::path target = fs::read_symlink(at, lec);
      if (lec) break;
      fs::path next = target.is_absolute() ? target : at.parent_path() / target;
      for (auto rest = std::next(it); rest != r.end(); ++rest) next /= *rest;
      p = clean(next.string());
      followed = true;
      break;
    }
    if (!followed) return clean(r.string());
  }
  return clean(p);
}

bool memoryDirs::inMemory(const std::string& path) const {
  std::string name = baseName(clean(path));
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext != ".md") return false;
  // Judged on the resolved path: a link in a memory folder may not point out.
  std::string p = resolvePath(path);
  for (const std::string* d : {&global, &project}) {
    if (d->empty()) continue;
    std::string f = resolvePath(*d);
    if (within(p, f) && clean(p) != f) return true;
  }
  return false;
}

bool memoryRm(std::string_view command, const std::string& cwd, const memoryDirs& m) {
  if (hasAny(command, "*?$`<>|;&(){}\n")) return false;
  std::vector<std::string> w = base::Fields(command);
  if (w.size() < 2 || w[0] != "rm") return false;
  int named = 0;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "-f") continue;
    if (startsWith(w[i], "-")) return false;
    if (!m.inMemory(absPath(trimQuotes(w[i]), cwd))) return false;
    ++named;
  }
  return named > 0;
}

bool secretPath(const std::string& path, const std::vector<std::string>* secretDirs) {
  std::string home = homeDir();
  if (home.empty()) return false;
  if (lexicalSecret(path, home, secretDirs)) return true;
  // The file a link leads to counts too (a cloned project may carry a link
  // into the home folder's keys); the home and data folders are resolved as
  // well so that a linked home folder still matches.
  std::string real = resolvePath(path);
  std::string realHome = resolvePath(home);
  if (real == clean(path) && realHome == clean(home) && !secretDirs) return false;
  std::vector<std::string> dirs;
  if (secretDirs)
    for (const std::string& d : *secretDirs) dirs.push_back(resolvePath(d));
  return lexicalSecret(real, realHome, &dirs);
}

namespace {

// One word of a command names a secret, judged from dir.
bool secretWord(std::string w, const std::string& dir, const std::string& home,
                const std::vector<std::string>* secretDirs) {
  if (w.empty() || (w[0] == '-' && w.find('/') == std::string::npos)) return false;
  if (!home.empty()) {
    if (startsWith(w, "$HOME")) w = home + w.substr(5);
    if (startsWith(w, "${HOME}")) w = home + w.substr(7);
  }
  size_t wild = w.find_first_of("*?[");
  if (wild != std::string::npos) {
    std::string before = w.substr(0, wild);
    if (before.size() >= 8 && before.compare(before.size() - 8, 8, "/.hoxel/") == 0) return true;
    if (before.size() >= 7 && before.compare(before.size() - 7, 7, "/.hoxel") == 0) return true;
    // What the shell will put in its place: every file it matches now.
    glob_t g{};
    int rc = ::glob(absPath(w, dir).c_str(), GLOB_NOSORT, nullptr, &g);
    bool secret = false;
    if (rc == 0) {
      constexpr size_t kMatches = 10000;  // more than that is not judged: it counts as a secret
      secret = g.gl_pathc > kMatches;
      for (size_t i = 0; !secret && i < g.gl_pathc; ++i)
        secret = listed(kCommandSecretNames, baseName(g.gl_pathv[i])) || secretPath(g.gl_pathv[i], secretDirs);
    }
    ::globfree(&g);
    if (secret) return true;
    w = before;
  }
  if (w.find('/') != std::string::npos || w.find('.') != std::string::npos || w == "~") {
    if (listed(kCommandSecretNames, baseName(w))) return true;
    if (secretPath(absPath(w, dir), secretDirs)) return true;
  }
  return false;
}

// The folder holds a secret place: it is the home folder or one above it,
// or a folder above one of the places (".config" holds ".config/gh").
bool holdsSecret(const std::string& folder, const std::string& home, const std::vector<std::string>* secretDirs) {
  if (home.empty()) return false;
  std::string p = resolvePath(folder), h = resolvePath(home);
  if (within(h, p)) return true;
  for (std::string_view place : kHomeSecrets)
    if (within(h + "/" + std::string(place), p)) return true;
  if (within(h + "/.pelmar", p)) return true;
  if (secretDirs)
    for (const std::string& d : *secretDirs)
      if (within(resolvePath(d), p)) return true;
  return false;
}

// Programs that read every file under the folders they are given.
bool searchesFolders(const std::string& name, const shSegment& seg) {
  static const std::set<std::string, std::less<>> searchers = {"grep", "egrep", "fgrep", "rg", "ag", "ack"};
  if (searchers.count(name)) return true;
  if (name != "find") return false;
  for (const shWord& w : seg)
    if (startsWith(w.text, "-exec") || startsWith(w.text, "-ok")) return true;
  return false;
}

// The command as the shell reads it (quotes removed, "cd" followed) names a
// secret, or searches a folder that holds one.
bool secretWords(std::string_view command, const std::string& cwd, const std::string& home,
                 const std::vector<std::string>* secretDirs) {
  auto segs = lex(command);
  if (!segs) return false;  // the words as written were judged already
  std::string dir = cwd;
  for (const shSegment& seg : *segs) {
    std::string name = baseName(seg[0].text);
    std::vector<std::string> pieces;
    for (const shWord& w : seg)
      for (const std::string& piece : pelmar::base::Split(w.text, "="))
        if (!piece.empty()) pieces.push_back(piece);
    for (const std::string& piece : pieces)
      if (secretWord(piece, dir, home, secretDirs)) return true;
    if (searchesFolders(name, seg)) {
      if (holdsSecret(dir, home, secretDirs)) return true;
      for (size_t i = 1; i < pieces.size(); ++i) {
        std::string w = pieces[i];
        if (w[0] == '-') continue;
        if (!home.empty() && startsWith(w, "$HOME")) w = home + w.substr(5);
        if (holdsSecret(absPath(w, dir), home, secretDirs)) return true;
      }
    }
    if (name == "cd") {
      std::string to = seg.size() > 1 ? seg[1].text : "~";
      if (!home.empty() && startsWith(to, "$HOME")) to = home + to.substr(5);
      dir = absPath(to, dir);
    }
  }
  return false;
}

}  // namespace

bool secretCommand(std::string_view command, const std::string& cwd, const std::vector<std::string>* secretDirs) {
  std::string home = homeDir();
  std::vector<std::string> ws;
  std::string cur;
  for (char c : command) {
    if (c == '\t' || c == '\n' || c == ' ' || c == '&' || c == '(' || c == ')' || c == ';' || c == '|' || c == '<' ||
        c == '>' || c == '=') {
      if (!cur.empty()) ws.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) ws.push_back(std::move(cur));
  for (const std::string& w : ws)
    if (secretWord(trimQuotes(w), cwd, home, secretDirs)) return true;
  // The same words once the shell has removed quotes and escapes.
  return secretWords(command, cwd, home, secretDirs);
}

namespace {

// A search pattern names a secret file by its name (".env", "**/secrets.json").
bool namesSecret(const std::string& pattern) {
  std::string p = pattern;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string name = baseName(p);
  if (name == ".env" || name == "secrets.json") return true;
  return listed(kUserFolderSecrets, name) &&
         (p == "user/" + name || contains(p, "/user/") || startsWith(p, "user/") || startsWith(p, "**/user"));
}

}  // namespace

bool touchesSecret(const std::string& tool, const bj::object& args, const std::string& cwd,
                   const std::vector<std::string>* secretDirs) {
  if (tool == "read" || tool == "edit" || tool == "write")
    return secretPath(absPath(argStr(&args, "path"), cwd), secretDirs);
  if (tool == "grep" || tool == "glob") {
    // Secret files under the search folder are left out of its answer
    // unless the call names them, by its path or its file pattern.
    if (namesSecret(argStr(&args, tool == "grep" ? "glob" : "pattern"))) return true;
    std::string p = argStr(&args, "path");
    p = p.empty() ? clean(cwd) : absPath(p, cwd);
    if (!argStr(&args, "path").empty() && secretPath(p, secretDirs)) return true;
    // A search of a folder that holds secret places (the home folder, one
    // above it, the hoxel or data folder) reaches them.
    return holdsSecret(p, homeDir(), secretDirs);
  }
  if (tool == "bash") return secretCommand(argStr(&args, "command"), cwd, secretDirs);
  return false;
}

std::vector<std::string> withoutVars(const std::vector<std::string>& env, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& kv : env) {
    std::string_view name = std::string_view(kv).substr(0, kv.find('='));
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    out.push_back(kv);
  }
  return out;
}

std::pair<verdict, std::string> decide(const permCall& c) {
  const bool plan = c.mode == "plan", bypass = c.mode == "bypassPermissions", accept = c.mode == "acceptEdits";
  const bj::object empty;
  const bj::object& args = c.args ? *c.args : empty;
  auto allowed = [&](const std::string& rule) { return c.allowed && c.allowed(rule); };

  // Secrets: never without this one call's approval.
  if (touchesSecret(c.tool, args, c.cwd, c.secretDirs)) return {plan ? verdict::deny : verdict::ask, ""};
  // Read-only tools run.
  if (c.readOnly) return {verdict::allow, ""};
  // Commands: read-only ones, safe ones and the held rules run.
  if (c.tool == "bash") {
    std::string cmd = argStr(&args, "command");
    const cmdSite site{c.cwd, c.path};
    if (bypass || readOnlyCommand(cmd, site)) return {verdict::allow, ""};
    if (c.safe && c.safe(cmd)) return {verdict::allow, ""};
    if (memoryRm(cmd, c.cwd, c.memory)) return {verdict::allow, ""};
    if (plan) return {verdict::deny, ""};
    std::vector<std::string> segs = segments(cmd);
    // Held rules grant plain command lines only: a substitution or a
    // redirection could run or write anything behind an allowed prefix.
    const bool plain = !hasAny(cmd, "`$<>");
    if (!segs.empty() && plain) {
      bool all = true, moved = false;
      for (const std::string& s : segs) {
        // After a "cd" the later segments run elsewhere than the site says.
        if ((moved || !readOnlyCommand(s, site)) && !allowed("bash:" + cmdPrefix(s))) all = false;
        if (cmdPrefix(s).rfind("cd", 0) == 0) moved = true;
      }
      if (all) return {verdict::allow, ""};
    }
    if (segs.size() == 1 && plain) return {verdict::ask, "bash:" + cmdPrefix(segs[0])};
    return {verdict::ask, ""};
  }
  // Edits inside the working folder, once allowed.
  if (c.tool == "edit" || c.tool == "write") {
    std::string p = absPath(argStr(&args, "path"), c.cwd);
    if (bypass) return {verdict::allow, ""};
    if (c.memory.inMemory(p)) return {verdict::allow, ""};
    if (plan) return {verdict::deny, ""};
    // Inside the working directory once links are followed.
    if (within(resolvePath(p), resolvePath(c.cwd))) {
      if (accept || allowed("edit")) return {verdict::allow, ""};
      return {verdict::ask, "edit"};
    }
    return {verdict::ask, ""};
  }
  // Fetches, by host.
  if (c.tool == "web_fetch") {
    // A local or private network address (refused by the outbound-address
    // policy) is reached only with the user's approval of this one call.
    if (localHost(urlHost(argStr(&args, "url")), c.allowPrivate)) return {verdict::ask, ""};
    std::string rule = "fetch:" + urlHost(argStr(&args, "url"));
    if (bypass || allowed(rule)) return {verdict::allow, ""};
    return {verdict::ask, rule};
  }
  // Any other tool, by its name.
  if (plan) return {verdict::deny, ""};
  if (bypass) return {verdict::allow, ""};
  std::string rule = "tool:" + c.tool;
  if (allowed(rule)) return {verdict::allow, ""};
  return {verdict::ask, rule};
}

}  // namespace hoxel::native
