#include "localcmd/localcmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/clock.h"
#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "platform/platform.h"

namespace pelmar::localcmd {
namespace {

constexpr auto kCacheLife = std::chrono::seconds(60);

constexpr int64_t kNever = INT64_MIN;
constexpr int64_t kCacheLifeCount = std::chrono::steady_clock::duration(kCacheLife).count();

std::mutex mu;
std::atomic<base::Clock*> clock{nullptr};  // stored under mu; null: the system clock
std::map<std::string, std::string> cache;  // guarded by mu: name → path found, or "" (a miss)
// When the cache was last dropped (monotonic count), kNever before the first
// Find; stored under mu, read by Generation without it.
std::atomic<int64_t> cacheAt{kNever};
std::optional<std::string> loginPathKept;  // guarded by mu
std::atomic<uint64_t> generation{1};       // moved after what Find keeps changed

base::Clock& clockOf() {
  base::Clock* c = clock.load(std::memory_order_acquire);
  return c ? *c : base::SystemClock();
}
int64_t nowCount() { return clockOf().Monotonic().time_since_epoch().count(); }

// An existing file, not a folder, that this user may run.
bool isExec(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The global prefix npm installs programs under, when the user moved it from
// the system's default (whose bin folder is already on the list): the
// environment's setting, else the `prefix` line of ~/.npmrc.
std::string npmPrefix(const std::string& home) {
  for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
    std::string v = base::Getenv(name);
    if (!v.empty()) return v;
  }
  if (home.empty()) return "";
  auto rc = base::ReadFile(home + "/.npmrc");
  if (!rc.ok()) return "";
  std::string prefix;
  for (const std::string& raw : base::Split(*rc, "\n")) {
    std::string line(base::TrimSpace(raw));
    if (!base::HasPrefix(line, "prefix")) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || base::TrimSpace(line.substr(6, eq - 6)) != "") continue;
    prefix = std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  if (base::HasPrefix(prefix, "~/")) prefix = home + prefix.substr(1);
  return prefix;
}

// The caller holds mu.
std::string loginPath() {
  if (loginPathKept) return *loginPathKept;
  std::vector<std::string> sources = base::Split(base::Getenv("PATH"), ":");
  std::string home = platform::HomeDir();
  if (!home.empty()) sources.push_back(home + "/.local/bin");
  if (std::string npm = npmPrefix(home); !npm.empty()) sources.push_back(npm + "/bin");
  sources.push_back("/usr/local/bin");
  std::set<std::string> seen;
  std::string out;
  for (const std::string& dir : sources) {
    // A relative folder would search wherever the service happens to run.
    if (dir.empty() || dir[0] != '/' || !seen.insert(dir).second) continue;
    if (!out.empty()) out += ':';
    out += dir;
  }
  loginPathKept = out;
  return out;
}

}  // namespace

std::string Find(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu);
  const int64_t now = nowCount(), at = cacheAt.load(std::memory_order_relaxed);
  if (at == kNever || now - at > kCacheLifeCount) {
    cache.clear();
    cacheAt.store(now, std::memory_order_release);
    generation.fetch_add(1, std::memory_order_release);
  }
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  std::string found;
  if (auto hit = platform::LookPath(name); hit.ok()) {
    found = *hit;
  } else if (!name.empty() && name.find('/') == std::string::npos) {
    for (const std::string& dir : base::Split(loginPath(), ":")) {
      if (dir.empty()) continue;
      std::string cand = dir + "/" + name;
      if (isExec(cand)) {
        found = cand;
        break;
      }
    }
  }
  // A miss is kept as long as a hit: the status answer and every chat turn
  // ask for programs that are often not installed, and each search is dozens
  // of failing looks at the disk.
  cache[name] = found;
  return found;
}

uint64_t Generation() {
  const int64_t at = cacheAt.load(std::memory_order_acquire);
  if (at != kNever && nowCount() - at > kCacheLifeCount)
    return generation.fetch_add(1, std::memory_order_acq_rel) + 1;  // the next Find drops them
  return generation.load(std::memory_order_acquire);
}

void Forget(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu);
  cache.erase(name);
  generation.fetch_add(1, std::memory_order_release);
}

std::string GitBash() {
  std::string v = base::Getenv("CLAUDE_CODE_GIT_BASH_PATH");
  if (!v.empty() && isExec(v)) return v;
  return "";
}

std::string Path() {
  std::lock_guard<std::mutex> lock(mu);
  return loginPath();
}

std::vector<std::string> Env(const std::vector<std::string>& extra) {
  std::string path = Path();
  std::vector<std::string> out;
  for (std::string& kv : base::Environ())
    if (!base::HasPrefix(kv, "PATH=")) out.push_back(std::move(kv));
  out.push_back("PATH=" + path);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

void ResetForTest(base::Clock* c) {
  std::lock_guard<std::mutex> lock(mu);
  clock.store(c, std::memory_order_release);
  cache.clear();
  cacheAt.store(kNever, std::memory_order_release);
  loginPathKept.reset();
  generation.fetch_add(1, std::memory_order_release);
}

}  // namespace pelmar::localcmd
