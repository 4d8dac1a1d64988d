// The bash of the installed Git, looked up on PATH and kept.
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "localcmd/localcmd.h"
#include "platform/platform.h"

namespace pelmar::localcmd {

std::string InstalledGitBash() {
  // Every status answer asks: the PATH search is kept, and repeated only when
  // the program found is gone, or a while after none was found. Each thread
  // keeps its last answer for a second, so that a status poll costs no lock
  // and no system call; a program removed meanwhile is noticed after it.
  static std::mutex mu;
  static std::string found;                                              // guarded by mu
  static std::optional<std::chrono::steady_clock::time_point> searched;  // guarded by mu
  constexpr auto kSearchAgainAfter = std::chrono::seconds(30);
  constexpr auto kKeptOnThread = std::chrono::seconds(1);
  struct lastAnswer {
    std::string path;
    std::chrono::steady_clock::time_point at;
  };
  thread_local std::optional<lastAnswer> last;
  auto now = std::chrono::steady_clock::now();
  if (last && now - last->at < kKeptOnThread) return last->path;
  // The checks run outside the lock.
  std::string kept;
  bool stale;
  {
    std::lock_guard<std::mutex> lock(mu);
    kept = found;
    stale = !searched || (found.empty() && now - *searched >= kSearchAgainAfter);
  }
  if (stale || (!kept.empty() && ::access(kept.c_str(), X_OK) != 0)) {
    auto p = platform::LookPath("bash");
    kept = p.ok() ? *p : std::string();
    std::lock_guard<std::mutex> lock(mu);
    found = kept;
    searched = now;
  }
  last = lastAnswer{kept, now};
  return kept;
}

}  // namespace pelmar::localcmd
