#include "hoxel/sysenv/sysenv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/format.h"
#include "hoxel/i18n/i18n.h"
#include "platform/process.h"

namespace hoxel::sysenv {

namespace fs = std::filesystem;
namespace platform = pelmar::platform;
using namespace std::chrono_literals;

namespace {

constexpr char kSep = ':';
constexpr std::string_view kMarker = "__HOXEL_PATH__";
constexpr auto kAttemptGap = 30s;
constexpr auto kMaxRetryDelay = 600s;
constexpr auto kShellLimit = 15s;
constexpr auto kPipeGrace = 2s;

// The vendor's one-line installer, shown in the not-found hint (never run).
constexpr std::string_view kClaudeInstaller = "curl -fsSL https://claude.ai/install.sh | bash";

constexpr std::array<std::string_view, 11> kFixedNames = {"CLAUDECODE",
                                                          "CLAUDE_CODE_ENTRYPOINT",
                                                          "CLAUDE_CODE_SSE_PORT",
                                                          "CLAUDE_CODE_CHILD_SESSION",
                                                          "CLAUDE_CODE_SESSION_ID",
                                                          "CLAUDE_CODE_SESSION_ATTENDED",
                                                          "CLAUDE_CODE_MESSAGING_SOCKET",
                                                          "CLAUDE_CODE_MESSAGING_TOKEN",
                                                          "CLAUDE_CODE_EXECPATH",
                                                          "CLAUDE_PID",
                                                          "CLAUDE_EFFORT"};

// The service's own settings (its secrets among them: a database address with
// its password, its server and OAuth tokens) are read from these prefixes and
// never reach an agent program; everything else the user set is kept, their
// own tokens and API keys included (the programs, their shells, gh and npm
// use them).
constexpr std::array<std::string_view, 4> kDroppedPrefixes = {"BRENK_", "HOXEL_", "PELMAR_", "VELMONT_"};

// The names of the secrets the embedding service keeps (the provider keys and
// tokens of its store), set by SetSecretNames.
struct SecretNames {
  std::mutex mu;
  std::vector<std::string> names;  // guarded by mu
};
SecretNames& secretNames() {
  static SecretNames* s = new SecretNames;  // read by children started at any time
  return *s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string home() { return base::Getenv("HOME"); }

// The login-PATH state. mu is held for a whole attempt, shell run included;
// the PATH applied has a lock of its own (taken after mu), so that program
// searches and child environments never wait for an attempt.
struct LoginPath {
  std::mutex mu;
  bool adopted = false;                                              // guarded by mu
  std::optional<std::chrono::steady_clock::time_point> lastAttempt;  // guarded by mu
  std::optional<std::string> inherited;                              // guarded by mu
  std::chrono::seconds retryDelay{0};                                // guarded by mu
  base::Clock* clock = nullptr;  // the system clock unless a test set one; guarded by mu
  std::mutex pathMu;
  std::optional<std::string> applied;  // the search PATH once an attempt was made; guarded by pathMu
};

LoginPath& state() {
  static LoginPath* s = new LoginPath;  // lives for the process (the retry timer uses it)
  return *s;
}

base::Clock& clockOf(const LoginPath& s) { return s.clock ? *s.clock : base::SystemClock(); }

void applyLocked(LoginPath& s, const std::string& login) {
  const std::string& inh = *s.inherited;
  std::string merged = internal::isBarePath(inh) ? internal::mergePath(login, inh) : internal::mergePath(inh, login);
  std::string path = internal::mergePath(merged, join(FallbackDirs(), kSep));
  std::lock_guard lock(s.pathMu);
  s.applied = std::move(path);
}

void scheduleRetryLocked(LoginPath& s);
void startRetryTimerLocked(LoginPath& s);

void retry() {
  LoginPath& s = state();
  std::lock_guard lock(s.mu);
  if (s.adopted) {
    s.retryDelay = 0s;
    return;
  }
  auto now = clockOf(s).Monotonic();
  if (!s.lastAttempt || now - *s.lastAttempt >= kAttemptGap) {
    s.lastAttempt = now;
    auto p = LoginShellPath();
    if (p.ok()) {
      s.adopted = true;
      s.retryDelay = 0s;
      applyLocked(s, *p);
      return;
    }
  }
  s.retryDelay = std::min(s.retryDelay * 2, std::chrono::seconds(kMaxRetryDelay));
  startRetryTimerLocked(s);
}

void startRetryTimerLocked(LoginPath& s) {
  // An attempt runs the login shell for up to its time limit: never on the
  // timer thread, which every timer of the program shares.
  clockOf(s).AfterFunc(base::Context::Background(), s.retryDelay, [] { std::thread(retry).detach(); });
}

void scheduleRetryLocked(LoginPath& s) {
  if (s.retryDelay != 0s) return;
  s.retryDelay = kAttemptGap;
  startRetryTimerLocked(s);
}

// Runs the login shell for what it writes to standard output (no input;
// standard error dropped). The output is read until it ends, until kPipeGrace
// after the shell itself exited (something its profile started may hold the
// pipe open; that is left running), or until kShellLimit, when the shell's
// tree is killed. Returns the output read in every case, and the run's
// failure: the time limit, the pipe left open, or a non-zero exit status.
std::pair<std::string, base::Status> runLoginShell(platform::Command cmd) {
  using steady = std::chrono::steady_clock;
  cmd.out = platform::Stdio::kPipe;
  auto started = platform::RealLauncher().Start(cmd);
  if (!started.ok()) return {"", started.error()};
  std::unique_ptr<platform::Process> p = std::move(*started);
  base::Fd out = std::move(p->Stdout());
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
  // Waiting on an ended context only looks whether the shell has exited.
  base::Context look = base::Context::WithCancel(base::Context::Background());
  look.Cancel();
  const steady::time_point deadline = steady::now() + kShellLimit;
  std::optional<platform::ExitStatus> exited;
  steady::time_point exitedAt;
  std::string text;
  char buf[4096];
  while (out.ok()) {
    if (!exited)
      if (auto st = p->Wait(look); st.ok()) exited = *st, exitedAt = steady::now();
    const steady::time_point until = exited ? std::min(deadline, exitedAt + kPipeGrace) : deadline;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady::now());
    if (left <= 0ms) break;
    // The shell's end gives no notice here: look again soon while it runs.
    pollfd pf{out.get(), POLLIN, 0};
    int n = ::poll(&pf, 1, static_cast<int>(exited ? left.count() : std::min<int64_t>(left.count(), 20)));
    if (n < 0 && errno != EINTR) return {text, base::FromErrno(errno, "poll")};
    if (n <= 0) continue;
    ssize_t k = ::read(out.get(), buf, sizeof buf);
    if (k > 0)
      text.append(buf, static_cast<size_t>(k));
    else if (k == 0 || (errno != EAGAIN && errno != EINTR))
      out.reset();
  }
  if (out.ok() && exited)
    return {text, base::Other("its output stayed open " + base::DurationText(kPipeGrace) + " after it exited")};
  if (!exited) {
    auto st = p->Wait(base::Context::WithDeadline(base::Context::Background(), deadline));
    if (st.ok()) {
      exited = *st;
    } else {
      (void)p->KillTree(0ms);  // the time limit is the answer
      return {text, base::Timeout("did not finish within " + base::DurationText(kShellLimit))};
    }
  }
  if (!exited->Success()) return {text, base::Other(exited->String())};
  return {text, base::Ok()};
}

}  // namespace

base::Error NotFoundError(std::string name, std::string hint) {
  std::string text = name + " not found: " + hint;
  return base::Error(base::Kind::kNotExist, std::move(text)).WithDetail(NotFound{std::move(name), std::move(hint)});
}

const NotFound* AsNotFound(const base::Error& err) { return base::DetailOf<NotFound>(err); }

bool PidAlive(int pid) {
  if (pid <= 0) return false;
  // A zombie (Z) has ended, only its entry is left; one being reaped shows
  // dead (X) until its entry goes. The state is read before the signal check:
  // the entry can vanish between the two, and read the other way round an
  // unreadable state would count as alive.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    auto close = line.rfind(')');
    char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    if (state == 'Z' || state == 'X') return false;
  }
  return ::kill(pid, 0) == 0;
}

void TerminatePid(int pid) {
  if (pid <= 0) return;
  (void)::kill(pid, SIGKILL);  // best effort: failures are ignored by design
}

base::Status AdoptLoginPath() {
  LoginPath& s = state();
  std::lock_guard lock(s.mu);
  auto now = clockOf(s).Monotonic();
  if (s.adopted || (s.lastAttempt && now - *s.lastAttempt < kAttemptGap)) return base::Ok();
  if (!s.inherited) s.inherited = base::Getenv("PATH");
  s.lastAttempt = now;
  auto p = LoginShellPath();
  if (p.ok())
    s.adopted = true;
  else
    scheduleRetryLocked(s);
  applyLocked(s, p.ok() ? *p : std::string());
  if (!p.ok()) return p.error();
  return base::Ok();
}

base::Result<std::string> LoginShellPath() {
  std::string shell = base::Getenv("SHELL");
  if (shell.empty()) shell = "/bin/zsh";
  std::string script = "printf '\\n" + std::string(kMarker) + "%s" + std::string(kMarker) + "\\n' \"$PATH\"";
  auto [text, run] = runLoginShell(platform::Command(shell, {"-l", "-i", "-c", script}));
  size_t a = text.find(kMarker);
  if (a == std::string::npos) {
    if (!run.ok()) return base::Error::Wrap("login shell " + shell + ": ", run.error());
    return base::Other("login shell " + shell + ": no PATH in output");
  }
  a += kMarker.size();
  size_t b = text.find(kMarker, a);
  if (b == std::string::npos) return base::Other("login shell " + shell + ": truncated output");
  return text.substr(a, b - a);
}

std::vector<std::string> FallbackDirs() {
  std::string h = home();
  return {h.empty() ? std::string(".local/bin") : (fs::path(h) / ".local/bin").string(), "/opt/homebrew/bin",
          "/usr/local/bin"};
}

std::string SearchPath() {
  LoginPath& s = state();
  {
    std::lock_guard lock(s.pathMu);
    if (s.applied) return *s.applied;
  }
  return base::Getenv("PATH");
}

std::optional<std::string> LookPath(const std::string& name) {
  for (const auto& dir : split(SearchPath(), kSep)) {
    if (dir.empty()) continue;
    std::string cand = (fs::path(dir) / name).string();
    if (internal::isExec(cand)) return cand;
  }
  return std::nullopt;
}

std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::optional<std::string> applied;
  {
    LoginPath& s = state();
    std::lock_guard lock(s.pathMu);
    applied = s.applied;
  }
  std::vector<std::string> out;
  for (auto& kv : base::Environ()) {
    std::string_view name(kv);
    name = name.substr(0, name.find('='));
    if (internal::dropped(name)) continue;
    if (name == "PATH" && applied) {
      out.push_back("PATH=" + *applied);
      continue;
    }
    out.push_back(std::move(kv));
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

base::Result<std::string> FindClaude() {
  if (auto v = base::Getenv("HOXEL_CLAUDE_BIN"); !v.empty()) return v;
  (void)AdoptLoginPath();  // a failure still leaves the fallback folders to search
  if (auto p = LookPath("claude")) return *p;
  std::string h = home();
  if (!h.empty())
    for (const char* rel : {".local/bin/claude", ".claude/local/claude"}) {
      std::string cand = (fs::path(h) / rel).string();
      if (internal::isExec(cand)) return cand;
    }
  std::string hint = i18n::Chinese()
                         ? "安装 Claude Code：" + std::string(kClaudeInstaller) + "，或设 HOXEL_CLAUDE_BIN"
                         : "Install Claude Code: " + std::string(kClaudeInstaller) + ", or set HOXEL_CLAUDE_BIN";
  return NotFoundError("claude", hint);
}

base::Result<std::string> FindBin(std::string p) {
  if (startsWith(p, "~/")) p = (fs::path(home()) / p.substr(2)).string();
  if (p.find('/') == std::string::npos) {
    (void)AdoptLoginPath();  // a failure still leaves the fallback folders to search
    if (auto found = LookPath(p)) return *found;
    return NotFoundError(p, std::string(i18n::T("PATH 里找不到它", "not found on PATH")));
  }
  if (internal::isExec(p)) return p;
  return NotFoundError(p,
                       std::string(i18n::T("这个路径不存在或不能执行", "the path doesn't exist or isn't executable")));
}

base::Result<std::string> FindCodex() {
  if (auto v = base::Getenv("HOXEL_CODEX_BIN"); !v.empty()) return v;
  (void)AdoptLoginPath();  // a failure still leaves the fallback folders to search
  auto found = LookPath("codex");
  if (!found)
    return NotFoundError(
        "codex", std::string(i18n::T(
                     "安装 Codex CLI：npm i -g @openai/codex 或 brew install codex，或设 HOXEL_CODEX_BIN",
                     "Install Codex CLI: npm i -g @openai/codex or brew install codex, or set HOXEL_CODEX_BIN")));
  if (auto native = internal::nativeCodex(*found); !native.empty()) return native;
  return *found;
}

void SetSecretNames(std::vector<std::string> names) {
  SecretNames& s = secretNames();
  std::lock_guard lock(s.mu);
  s.names = std::move(names);
}

bool SafeHoxelCLI(std::string_view command) {
  // Approving by program name would let any executable called `hoxel` run
  // unasked, one the agent just wrote included; this system installs no such
  // tool, so no command is approved this way.
  (void)command;
  return false;
}

namespace internal {

bool LooksLikeHoxelCall(std::string_view command) {
  // Trim.
  size_t b = command.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return false;
  size_t e = command.find_last_not_of(" \t\r\n");
  std::string_view s = command.substr(b, e - b + 1);
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false;
  constexpr std::string_view kBad = ";&|<>`$(){}\n\r\\*?[]~#!";
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(cur));
      cur.clear();
      inWord = false;
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos) return false;
      std::string_view inner = s.substr(i + 1, close - i - 1);
      if (c == '"' && inner.find_first_of("$`\\") != std::string_view::npos) return false;
      cur.append(inner);
      inWord = true;
      i = close;
      continue;
    }
    if (kBad.find(c) != std::string_view::npos) return false;
    cur += c;
    inWord = true;
  }
  if (inWord) words.push_back(std::move(cur));
  if (words.size() < 2) return false;
  if (words[0] != "hoxel" && !endsWith(words[0], "/hoxel")) return false;
  const std::string& sub = words[1];
  if (sub == "wait") {
    if (words.size() < 3) return false;
  } else if (sub == "event") {
    if (words.size() < 3 || words[2] == "emit") return false;
  } else if (sub != "ui" && sub != "tab" && sub != "pane" && sub != "session" && sub != "workspace") {
    return false;
  }
  if (sub == "session" && words.size() >= 3 && words[2] == "fetch") return false;
  for (size_t i = 2; i < words.size(); ++i)
    if (words[i] == "--mode" || startsWith(words[i], "--mode=")) return false;
  return true;
}

std::string mergePath(std::string_view a, std::string_view b) {
  std::vector<std::string> kept;
  for (std::string_view part : {a, b})
    for (auto& entry : split(part, kSep)) {
      if (entry.empty()) continue;
      bool seen = false;
      for (const auto& k : kept)
        if (k == entry) seen = true;
      if (!seen) kept.push_back(std::move(entry));
    }
  return join(kept, kSep);
}

bool isBarePath(std::string_view p) {
  for (const auto& e : split(p, kSep))
    if (!e.empty() && e != "/bin" && e != "/sbin" && e != "/usr/bin" && e != "/usr/sbin") return false;
  return true;
}

bool isExec(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool isScript(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[2] = {0, 0};
  return in.read(head, 2) && head[0] == '#' && head[1] == '!';
}

std::string nativeCodex(const std::string& path) {
  if (!isScript(path)) return "";
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return "";
  fs::path pkg = real.parent_path().parent_path();
#if defined(__aarch64__)
  const std::string cpu = "aarch64", arch = "arm64";
#else
  const std::string cpu = "x86_64", arch = "x64";
#endif
  const std::string target = cpu + "-unknown-linux-musl";
  const std::string suffix = "linux-" + arch;
  for (const fs::path& cand : {pkg / "node_modules" / ("@openai/codex-" + suffix) / "vendor" / target / "bin/codex",
                               pkg / "vendor" / target / "bin/codex", pkg / "vendor" / target / "codex" / "codex"})
    if (isExec(cand.string())) return cand.string();
  return "";
}

bool dropped(std::string_view name) {
  for (auto n : kFixedNames)
    if (name == n) return true;
  for (auto p : kDroppedPrefixes)
    if (startsWith(name, p)) return true;
  if (name == "DATABASE_URL") return true;  // a setting of the service, also read without prefix
  SecretNames& s = secretNames();
  std::lock_guard lock(s.mu);
  return std::find(s.names.begin(), s.names.end(), name) != s.names.end();
}

void ResetLoginPath(base::Clock* clock) {
  LoginPath& s = state();
  std::lock_guard lock(s.mu);
  s.adopted = false;
  s.lastAttempt.reset();
  s.inherited.reset();
  s.retryDelay = 0s;
  s.clock = clock;
  std::lock_guard path(s.pathMu);
  s.applied.reset();
}

}  // namespace internal

}  // namespace hoxel::sysenv
