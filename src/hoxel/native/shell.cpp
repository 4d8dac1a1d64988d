#include "hoxel/native/shell.h"

#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "base/codec.h"
#include "base/env.h"
#include "base/format.h"
#include "hoxel/native/image.h"
#include "hoxel/sysenv/sysenv.h"
#include "platform/proc_info.h"

namespace hoxel::native {

using namespace std::chrono_literals;

// ---- lockedBuf ----------------------------------------------------------------

base::Status lockedBuf::Write(std::string_view p) {
  std::lock_guard lock(mu);
  total += p.size();
  size_t room = b.size() < kBufMax ? kBufMax - b.size() : 0;
  size_t now = std::min(room, p.size());
  // Small outputs grow by doubling; past 1 MiB the buffer takes its full
  // size at once, so that a flood never holds two large copies.
  if (b.size() + now > b.capacity())
    b.reserve(b.size() + now > (size_t{1} << 20) ? kBufMax : std::max(b.size() + now, 2 * b.capacity()));
  b.append(p.substr(0, now));
  if (now < p.size()) ring.Append(p.substr(now));
  return base::Ok();
}

std::pair<std::string, bool> lockedBuf::snapshot() {
  std::lock_guard lock(mu);
  bool grew = total != seen;
  seen = total;
  if (total == b.size()) return {b, grew};
  return {b + ring.String(), grew};
}

std::string lockedBuf::text() const {
  std::lock_guard lock(mu);
  if (total == b.size()) return b;
  return b + ring.String();
}

namespace {
// The last n bytes of b followed by r, copying no more than needed (plus a
// character's length, so that tailStr can find a boundary).
std::string lastOf(const std::string& b, const std::string& r, size_t n) {
  if (r.size() >= n) return r;
  size_t fromB = std::min(b.size(), n - r.size() + 3);
  return b.substr(b.size() - fromB) + r;
}
}  // namespace

std::string lockedBuf::tail(size_t n) const {
  std::lock_guard lock(mu);
  if (total == b.size()) return std::string(childio::tailStr(b, n));
  std::string r = ring.String();
  // While the ring holds all that came after b, the two join without a gap.
  if (total - r.size() == b.size()) r = lastOf(b, r, n);
  return std::string(childio::tailStr(r, n));
}

std::string lockedBuf::headTail(size_t n) const {
  std::lock_guard lock(mu);
  if (total <= n) return b + ring.String();
  if (total == b.size()) return childio::headTail(b, n);
  std::string r = ring.String();
  if (total - r.size() == b.size()) r = lastOf(b, r, n / 2);
  return childio::headTail(b, r, total, n);
}

bool lockedBuf::checkGrew() {
  std::lock_guard lock(mu);
  bool grew = total != seen;
  seen = total;
  return grew;
}

size_t lockedBuf::size() const {
  std::lock_guard lock(mu);
  return total;
}

// ---- shell choice -----------------------------------------------------------------

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The program search over the PATH the agent programs' children get (the
// login shell's, once it was taken over).
std::string onSearchPath(const std::string& name) {
  auto p = sysenv::LookPath(name);
  return p ? *p : std::string();
}

}  // namespace

std::string exeName(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool isPowerShell(std::string_view path) {
  std::string n = exeName(path);
  return n == "pwsh" || n == "pwsh.exe" || n == "powershell" || n == "powershell.exe";
}

bool winShellOK(std::string_view path) {
  if (isPowerShell(path)) return true;
  std::string n = exeName(path);
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exe") == 0) n.resize(n.size() - 4);
  for (const char* ok : {"sh", "ash", "ksh", "zsh", "bash", "dash", "mksh"})
    if (n == ok) return true;
  return false;
}

bool isFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string gitBash() { return onSearchPath("bash"); }

std::string powerShell() {
  std::string p = onSearchPath("pwsh");
  return p.empty() ? "pwsh" : p;
}

std::string shell() {
  if (std::string sh = base::Getenv("SHELL"); !sh.empty() && winShellOK(sh) && isFile(sh)) return sh;
  if (std::string b = gitBash(); !b.empty()) return b;
  if (isFile("/bin/sh")) return "/bin/sh";
  return powerShell();
}

std::string encodePS(std::string_view text) {
  // UTF-8 to UTF-16LE; a byte that starts no valid sequence becomes U+FFFD.
  std::string out;
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  auto cont = [&](size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3F);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      uint32_t v = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3F);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) cp = v, len = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      uint32_t v =
          ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3F);
      if (v >= 0x10000 && v <= 0x10FFFF) cp = v, len = 4;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
    i += len;
  }
  return pelmar::base::Base64Encode(out);
}

namespace {
// Progress bars off; console and pipeline in UTF-8 without a byte-order mark.
constexpr std::string_view kPSPreamble =
    "$ProgressPreference = 'SilentlyContinue'; try { [Console]::OutputEncoding = "
    "[System.Text.UTF8Encoding]::new($false); "
    "$OutputEncoding = [Console]::OutputEncoding } catch {}; ";
}  // namespace

std::pair<std::string, std::vector<std::string>> shellCmd(const std::string& sh, const std::string& command) {
  if (isPowerShell(sh))
    return {
        sh,
        {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", encodePS(std::string(kPSPreamble) + command)}};
  return {sh, {"-c", command}};
}

std::pair<std::string, std::vector<std::string>> shellCmd(const std::string& command) {
  return shellCmd(shell(), command);
}

std::string shellName(const std::string& sh) {
  if (!isPowerShell(sh)) return sh;
  std::string label = exeName(sh) == "powershell.exe"
                          ? "Windows PowerShell 5.1 (no `&&` / `||`: use `a; if ($?) { b }`)"
                          : "PowerShell 7";
  return label + " (this computer has no bash: write PowerShell, not bash; Git for Windows would add bash)";
}

std::string shellName() { return shellName(shell()); }

// ---- process trees ------------------------------------------------------------------

namespace {

// A process of a command's tree, known by its start time as well, so that an
// id the system gave to another process meanwhile is never signalled.
struct member {
  int pid;
  std::chrono::system_clock::time_point started;
};

member identify(int pid) {
  auto info = platform::InspectProcess(pid);
  return member{pid, info.ok() ? info->started : std::chrono::system_clock::time_point{}};
}

bool same(const member& m) {
  auto info = platform::InspectProcess(m.pid);
  return info.ok() && info->started == m.started;
}

}  // namespace

std::vector<int> procTree::members() const {
  // Below the shell, and what left the shell's tree for this process (the
  // engine adopts orphans) carrying the command's mark, with its own tree.
  std::vector<int> out = platform::DescendantsOf(pid);
  if (mark.empty()) return out;
  for (int c : platform::ChildrenOf(static_cast<int>(::getpid()))) {
    if (c == pid || !platform::EnvironHas(c, mark)) continue;
    out.push_back(c);
    for (int d : platform::DescendantsOf(c)) out.push_back(d);
  }
  return out;
}

void procTree::kill(bool force) {
  std::lock_guard lock(mu);
  if (done || !job) return;
  // The tree as it stands, before the shell's end orphans any of it.
  std::vector<member> seen;
  for (int p : members()) seen.push_back(identify(p));
  for (const member& m : seen) ::kill(m.pid, force ? SIGKILL : SIGTERM);
  // Errors are ignored: KillTree fails only when a member of the group
  // outlives SIGKILL, and nothing more can be done about that here.
  (void)job->KillTree(force ? 0ms : 2000ms);
  // Whatever is left of the tree (in another session, or in no group of the
  // command's any more) is killed outright, and looked for until none is
  // left or 5 s have passed.
  const auto until = std::chrono::steady_clock::now() + 5s;
  auto step = 1ms;
  for (;;) {
    bool left = false;
    for (const member& m : seen)
      if (same(m)) {
        ::kill(m.pid, SIGKILL);
        left = true;
      }
    for (int p : members()) {
      seen.push_back(identify(p));
      ::kill(p, SIGKILL);
      left = true;
    }
    platform::ReapAdopted();
    if (!left || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

void procTree::close() {
  std::lock_guard lock(mu);
  done = true;
  job = nullptr;
}

// ---- CLIXML ----------------------------------------------------------------------

base::Status clixmlWriter::Write(std::string_view p) {
  std::lock_guard lock(mu);
  pend.append(p);
  for (;;) {
    if (skipNL && !pend.empty()) {
      if (pend[0] == '\r') pend.erase(0, 1);
      if (!pend.empty()) {
        if (pend[0] == '\n') pend.erase(0, 1);
        skipNL = false;
      }
    }
    if (!inXML) {
      size_t c = pend.find(kMarker);
      if (c == std::string::npos) break;
      if (c > 0) {
        auto st = w->Write(std::string_view(pend).substr(0, c));
        if (!st.ok()) return st;
      }
      pend.erase(0, c + kMarker.size());
      inXML = true;
    }
    size_t e = pend.find(kEnd);
    if (e == std::string::npos) {
      if (pend.size() <= kMaxPend) return base::Ok();
      // A block this long is no block: pass it on as it came.
      std::string raw = std::string(kMarker) + pend;
      pend.clear();
      inXML = false;
      return w->Write(raw);
    }
    size_t len = e + kEnd.size();
    std::string text = clixmlText(std::string_view(pend).substr(0, len));
    if (!text.empty()) {
      auto st = w->Write(text);
      if (!st.ok()) return st;
    }
    pend.erase(0, len);
    inXML = false;
    skipNL = true;
  }
  // Outside a block: hold back a tail that may be the marker's beginning.
  size_t k = std::min<size_t>(8, pend.size());
  for (; k > 0; --k)
    if (std::string_view(pend).substr(pend.size() - k) == kMarker.substr(0, k)) break;
  if (pend.size() > k) {
    auto st = w->Write(std::string_view(pend).substr(0, pend.size() - k));
    if (!st.ok()) return st;
    pend.erase(0, pend.size() - k);
  }
  return base::Ok();
}

void clixmlWriter::flush() {
  std::lock_guard lock(mu);
  // Write errors are ignored: the process has ended and nothing is left to tell.
  if (inXML) (void)w->Write(kMarker);
  if (!pend.empty()) (void)w->Write(pend);
  pend.clear();
  inXML = false;
}

namespace {

// HTML character references: the named ones XML and PowerShell write, and
// every numeric one. An unknown name stays as it is.
std::string unescapeHTML(std::string_view s) {
  static const std::pair<std::string_view, uint32_t> kNamed[] = {{"lt", '<'},   {"gt", '>'},    {"amp", '&'},
                                                                 {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t v = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = hex ? base::HexValue(c) : std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : -1;
        if (d < 0 || v > 0x10FFFF) ok = false;
        if (!ok) break;
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      if (ok) {
        base::AppendUTF8(out, v == 0 ? 0xFFFD : v);
        done = true;
      }
    } else {
      for (const auto& [n, cp] : kNamed)
        if (name == n) {
          base::AppendUTF8(out, cp);
          done = true;
        }
    }
    if (done) {
      i = semi;
    } else {
      out += s[i];
    }
  }
  return out;
}

// PowerShell's _xHHHH_ escapes; a high and a low surrogate in a row make one
// character, a lone one U+FFFD.
std::string unescapeX(std::string_view s) {
  auto at = [&](size_t i, uint32_t& v) {
    if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return false;
    v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      int d = base::HexValue(s[k]);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return true;
  };
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t v = 0, low = 0;
    if (!at(i, v)) {
      out += s[i++];
      continue;
    }
    i += 7;
    if (v >= 0xD800 && v <= 0xDBFF && at(i, low) && low >= 0xDC00 && low <= 0xDFFF) {
      v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
      i += 7;
    }
    base::AppendUTF8(out, v);
  }
  return out;
}

}  // namespace

std::string clixmlText(std::string_view block) {
  static const RE2 record(R"re((?s)<S S="([^"]*)">(.*?)</S>)re");
  re2::StringPiece in(block.data(), block.size());
  std::string stream, raw, out;
  while (RE2::FindAndConsume(&in, record, &stream, &raw)) {
    std::string text = unescapeX(unescapeHTML(raw));
    std::string name = lower(stream);
    if (name == "debug")
      text = "DEBUG: " + text;
    else if (name == "verbose")
      text = "VERBOSE: " + text;
    else if (name == "warning")
      text = "WARNING: " + text;
    out += text;
    if (name != "error" && (text.empty() || text.back() != '\n')) out += "\r\n";
  }
  return out;
}

// ---- the process -----------------------------------------------------------------

std::pair<shellProc, std::function<void()>> ShellCommand(const std::string& sh, const std::string& command,
                                                         byteSink* sink) {
  auto [program, args] = shellCmd(sh, command);
  shellProc p;
  p.cmd = platform::Command(program, args);
  p.cmd.out = platform::Stdio::kPipe;
  p.out = sink;
  p.powerShell = isPowerShell(sh);
  if (!p.powerShell) {
    p.cmd.err = platform::Stdio::kStdout;
    return {std::move(p), [] {}};
  }
  p.cmd.err = platform::Stdio::kPipe;
  auto filter = std::make_shared<clixmlWriter>(sink);
  p.filter = filter;
  p.err = filter.get();
  return {std::move(p), [filter] { filter->flush(); }};
}

std::pair<shellProc, std::function<void()>> ShellCommand(const std::string& command, byteSink* sink) {
  return ShellCommand(shell(), command, sink);
}

}  // namespace hoxel::native
