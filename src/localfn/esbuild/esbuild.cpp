/*
 * Runs esbuild as a child process and turns what it prints into values. Run asks Program for the
 * binary, adds the log flags that ParseErrors depends on, and returns standard output with the
 * parsed errors. Version goes through Run too and remembers its answers in a map shared by all
 * callers under a mutex.
 */
#include "localfn/esbuild/esbuild.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/env.h"
#include "base/format.h"
#include "platform/process.h"

namespace pelmar::localfn::esbuild {
namespace {

// The bundler never needs more than this on either stream.
constexpr size_t kMaxOut = 256u << 20;
constexpr size_t kMaxErr = 4u << 20;

// "    local/syn.ts:2:12:" -> the three parts.
bool location(std::string_view l, Message& m) {
  if (!base::HasPrefix(l, "    ") || l.size() < 6 || l.back() != ':') return false;
  l.remove_prefix(4);
  l.remove_suffix(1);
  // Splitting from the right keeps colons in the file name: "C:/a.ts:2:12" gives "C:/a.ts", 2 and
  // 12. If c2 is 0, c2 - 1 wraps to npos, the same colon is found again and c1 == 0 refuses the
  // line.
  size_t c2 = l.rfind(':');
  if (c2 == std::string_view::npos) return false;
  size_t c1 = l.rfind(':', c2 - 1);
  if (c1 == std::string_view::npos || c1 == 0) return false;
  auto num = [](std::string_view s, int& out) {
    // Nine digits at most, so the value, up to 999999999, fits an int.
    if (s.empty() || s.size() > 9) return false;
    out = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return false;
      out = out * 10 + (ch - '0');
    }
    return true;
  };
  int line = 0, col = 0;
  if (!num(l.substr(c1 + 1, c2 - c1 - 1), line) || !num(l.substr(c2 + 1), col)) return false;
  // m is written only once both numbers have parsed, so a refused line leaves it as it was.
  m.file = std::string(l.substr(0, c1));
  m.line = line;
  m.column = col;
  return true;
}

}  // namespace

// The environment is read on each call, so a changed PELMAR_ESBUILD counts from the next run.
std::string Program() {
  std::string env = base::Getenv("PELMAR_ESBUILD");
  if (!env.empty()) return env;
  if (::access(PELMAR_ESBUILD_PATH, X_OK) == 0) return PELMAR_ESBUILD_PATH;
  return "esbuild";
}

std::vector<Message> ParseErrors(std::string_view log) {
  static constexpr std::string_view kHead = "\xE2\x9C\x98 [ERROR] ";  // "✘ [ERROR] "
  std::vector<Message> out;
  // Starting as true skips text before the first head, so out.back() never meets an empty list.
  bool located = true;  // the last error has its location (or cannot get one)
  for (std::string_view line : base::Split(log, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::HasPrefix(line, kHead)) {
      out.push_back(Message{"", 0, 0, std::string(line.substr(kHead.size()))});
      located = false;
      continue;
    }
    if (located) continue;
    if (base::TrimSpace(line).empty()) continue;
    // The first line after the head is the location, when there is one.
    location(line, out.back());
    located = true;
  }
  return out;
}

base::Result<Output> Run(const base::Context& ctx, const std::vector<std::string>& args, const std::string& dir,
                         const std::string& input, platform::Launcher* launcher) {
  std::vector<std::string> all = args;
  all.insert(all.end(), {"--log-level=error", "--log-limit=0", "--color=false"});
  platform::Command cmd(Program(), all);
  cmd.dir = dir;
  platform::RunLimits lim;
  lim.maxOut = kMaxOut;
  lim.maxErr = kMaxErr;
  lim.drain = std::chrono::milliseconds(2000);
  PELMAR_ASSIGN(platform::Output o,
                platform::RunLimited(ctx, launcher ? *launcher : platform::RealLauncher(), cmd, input, lim));
  Output out;
  out.ok = o.status.Success();
  out.out = std::move(o.out);
  out.errors = ParseErrors(o.err);
  // A failed run thus always carries at least one error: the whole error text, or the exit status
  // when nothing was printed.
  if (!out.ok && out.errors.empty()) {
    std::string text = base::TrimSpace(o.err);
    out.errors.push_back(Message{"", 0, 0, text.empty() ? "esbuild: " + o.status.String() : text});
  }
  return out;
}

std::string Version() {
  // Asked once per binary: the program's path and what its file is (a binary
  // replaced under the same name, as an upgrade does, is asked again).
  std::string program = Program();
  struct stat st {};
  std::string key = program;
  if (::stat(program.c_str(), &st) == 0)
    key += "\n" + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  static std::mutex mu;
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* known = new std::map<std::string, std::string>;  // guarded by mu; lives for the process
  {
    // The lock is not held while the child runs, so a slow start blocks no other caller. Two
    // callers may both ask; the later answer overwrites the earlier.
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = known->find(key); it != known->end()) return it->second;
  }
  auto r = Run(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)), {"--version"}, "");
  std::string v = r.ok() && r->ok ? std::string(base::TrimSpace(r->out)) : std::string();
  std::lock_guard<std::mutex> lock(mu);
  (*known)[key] = v;
  return v;
}

}  // namespace pelmar::localfn::esbuild
