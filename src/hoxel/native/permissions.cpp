#include "hoxel/native/permissions.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/env.h"
#include "base/format.h"

namespace hoxel::native {

namespace fs = std::filesystem;

namespace {

const std::set<std::string, std::less<>> kReadOnlyNames = {
    "ls",     "cat",    "head",     "tail",     "wc",     "pwd",    "echo",   "printf", "rg",       "grep",
    "egrep",  "fgrep",  "which",    "whereis",  "type",   "file",   "stat",   "du",     "df",       "tree",
    "date",   "uname",  "whoami",   "id",       "basename", "dirname", "realpath", "readlink", "sort", "uniq",
    "cut",    "tr",     "diff",     "cmp",      "md5",    "md5sum", "shasum", "sha256sum", "jq",    "less",
    "true",   "false",  "test",     "nl",       "column", "hostname"};

const std::set<std::string, std::less<>> kReadOnlyGit = {"status", "diff",     "log",       "show",  "branch",
                                                         "rev-parse", "blame", "ls-files", "remote", "describe",
                                                         "shortlog", "grep",   "cat-file",  "reflog"};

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
  if (name == "file")
    return anyWord([](std::string_view a) { return shortHas(a, 'C') || longOpt(a, "compile", 3); });
  if (name == "date")
    return anyWord([](std::string_view a) { return shortHas(a, 's') || longOpt(a, "set", 2); });
  if (name == "hostname") {
    // Any operand or file option sets the name.
    return anyWord([](std::string_view a) { return !startsWith(a, "-") || shortHas(a, 'F') || longOpt(a, "file", 2) ||
                                                   longOpt(a, "boot"); });
  }
  if (name == "rg") return anyWord([](std::string_view a) { return longOpt(a, "pre"); });
  return false;
}

bool gitReads(const std::vector<std::string>& w) {
  if (w.size() < 2 || !kReadOnlyGit.count(w[1])) return false;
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
        "-a", "--all", "-r", "--remotes", "-l", "--list", "-v", "-vv", "--verbose", "--show-current",
        "-i", "--ignore-case", "--no-color", "--no-column", "--omit-empty"};
    static const std::set<std::string, std::less<>> valued = {"--contains", "--no-contains", "--merged",
                                                              "--no-merged", "--points-at", "--sort", "--format"};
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

bool segmentReads(std::string_view seg) {
  std::vector<std::string> w = base::Fields(seg);
  if (w.empty()) return false;
  std::string name = w[0];
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  if (kReadOnlyNames.count(name)) return !writesOrRuns(name, w);
  if (name == "cd") return w.size() <= 2;
  if (name == "find") {
    static const std::set<std::string, std::less<>> acts = {"-exec",    "-execdir", "-delete", "-ok",
                                                            "-okdir",   "-fprint",  "-fprint0", "-fprintf",
                                                            "-fls"};
    for (size_t i = 1; i < w.size(); ++i)
      if (acts.count(w[i])) return false;
    return true;
  }
  if (name == "git") return gitReads(w);
  if (name == "sed") {
    if (w.size() < 2 || contains(seg, " -i")) return false;
    for (size_t i = 1; i < w.size(); ++i)
      if (shortHas(w[i], 'i') || longOpt(w[i], "in-place", 3)) return false;
    return true;
  }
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
const std::vector<std::string_view> kHomeSecrets = {
    ".hoxel/token", ".hoxel/server.json", ".hoxel/secrets.json", ".hoxel/peers.json", ".hoxel/remote",
    ".ssh",         ".aws",               ".azure",              ".gnupg",            ".kube",
    ".netrc",       ".git-credentials",   ".npmrc",              ".pypirc",           ".docker/config.json",
    ".config/gh",   ".config/gcloud",     ".claude/.credentials.json", ".codex/auth.json", "Library/Keychains"};

// The service's own key, token, account and certificate files in its data
// folder ("~/.pelmar" unless the host names another).
const std::vector<std::string_view> kDataSecrets = {"config.json", "cli-token",  "tokens.json", "sessions.json",
                                                    "users.json",  "mcp-auth",   "connections", "certs",
                                                    "nodes",       "desktop-shell.json"};

const std::set<std::string, std::less<>> kCommandSecretNames = {
    ".netrc",   ".git-credentials", ".npmrc",     ".pypirc",      "id_rsa",     "id_ed25519",
    "id_ecdsa", "remote.json",      "peers.json", "secrets.json", "server.json"};

const std::set<std::string, std::less<>> kUserFolderSecrets = {"secrets.json", "team.json", "credentials.json",
                                                               ".env"};

// The relative path lies at or under one of the places.
bool underPlace(const std::string& rel, const std::vector<std::string_view>& places, std::string_view prefix = "") {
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
  if (kUserFolderSecrets.count(name) && (contains(p, "/user/") || contains(p, "\\user\\"))) return true;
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
  for (char c : command) {
    if (quote) {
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

bool readOnlyCommand(std::string_view command) {
  // "<(" is process substitution: it runs a command like "$(" does.
  if (contains(command, "`") || contains(command, ">") || contains(command, "$(") || contains(command, "<("))
    return false;
  std::vector<std::string> segs = segments(command);
  if (segs.empty()) return false;
  for (const std::string& s : segs)
    if (!segmentReads(s)) return false;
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
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return clean(path);
  return clean(r.string());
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

bool touchesSecret(const std::string& tool, const bj::object& args, const std::string& cwd,
                   const std::vector<std::string>* secretDirs) {
  if (tool == "read" || tool == "edit" || tool == "write") return secretPath(absPath(argStr(&args, "path"), cwd), secretDirs);
  if (tool == "grep" || tool == "glob") {
    std::string p = argStr(&args, "path");
    if (p.empty()) return false;
    p = absPath(p, cwd);
    if (secretPath(p, secretDirs)) return true;
    std::string home = homeDir();
    if (home.empty()) return false;
    // A search of the whole hoxel or data folder reaches its secrets.
    std::vector<std::string> roots = {clean(home + "/.hoxel"), clean(home + "/.pelmar")};
    if (secretDirs)
      for (const std::string& d : *secretDirs) roots.push_back(clean(d));
    std::string real = resolvePath(p);
    for (const std::string& r : roots) {
      if (p == r || real == resolvePath(r)) return true;
    }
    return false;
  }
  if (tool == "bash") return secretCommand(argStr(&args, "command"), cwd, secretDirs);
  return false;
}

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
  for (std::string w : ws) {
    w = trimQuotes(w);
    if (w.empty() || (w[0] == '-' && w.find('/') == std::string::npos)) continue;
    if (!home.empty()) {
      if (startsWith(w, "$HOME")) w = home + w.substr(5);
      if (startsWith(w, "${HOME}")) w = home + w.substr(7);
    }
    size_t wild = w.find_first_of("*?[");
    if (wild != std::string::npos) {
      std::string before = w.substr(0, wild);
      if (before.size() >= 8 && before.compare(before.size() - 8, 8, "/.hoxel/") == 0) return true;
      if (before.size() >= 7 && before.compare(before.size() - 7, 7, "/.hoxel") == 0) return true;
      w = before;
    }
    if (w.find('/') != std::string::npos || w.find('.') != std::string::npos) {
      if (kCommandSecretNames.count(baseName(w))) return true;
      if (secretPath(absPath(w, cwd), secretDirs)) return true;
    }
  }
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

  // 1. Secrets: never without this one call's approval.
  if (touchesSecret(c.tool, args, c.cwd, c.secretDirs)) return {plan ? verdict::deny : verdict::ask, ""};
  // 2.
  if (c.readOnly) return {verdict::allow, ""};
  // 3.
  if (c.tool == "bash") {
    std::string cmd = argStr(&args, "command");
    if (bypass || readOnlyCommand(cmd)) return {verdict::allow, ""};
    if (c.safe && c.safe(cmd)) return {verdict::allow, ""};
    if (memoryRm(cmd, c.cwd, c.memory)) return {verdict::allow, ""};
    if (plan) return {verdict::deny, ""};
    std::vector<std::string> segs = segments(cmd);
    // Held rules grant plain command lines only: a substitution or a
    // redirection could run or write anything behind an allowed prefix.
    const bool plain = !hasAny(cmd, "`$<>");
    if (!segs.empty() && plain) {
      bool all = true;
      for (const std::string& s : segs)
        if (!readOnlyCommand(s) && !allowed("bash:" + cmdPrefix(s))) all = false;
      if (all) return {verdict::allow, ""};
    }
    if (segs.size() == 1 && plain) return {verdict::ask, "bash:" + cmdPrefix(segs[0])};
    return {verdict::ask, ""};
  }
  // 4.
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
  // 5.
  if (c.tool == "web_fetch") {
    std::string rule = "fetch:" + urlHost(argStr(&args, "url"));
    if (bypass || allowed(rule)) return {verdict::allow, ""};
    return {verdict::ask, rule};
  }
  // 6.
  if (plan) return {verdict::deny, ""};
  if (bypass) return {verdict::allow, ""};
  std::string rule = "tool:" + c.tool;
  if (allowed(rule)) return {verdict::allow, ""};
  return {verdict::ask, rule};
}

}  // namespace hoxel::native
