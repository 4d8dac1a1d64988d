// The brake on password guessing: how long a sign-in attempt waits before its
// password is compared, from the recent failures of its name and of its
// client address.
//
// After 5 failures within 15 minutes for one key, each further attempt waits
// 2 s more than the one before, up to 10 s. Attempts still running count as
// failures until they end, so a burst of parallel guesses is slowed as much
// as a series. A success clears the failures of its name (not of its
// address). Nothing is ever refused outright. Used by Store::Login only; its
// own lock (mu_) is never held together with the store's. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace pelmar::accounts {

class Throttle {
 public:
  using Duration = base::Clock::Duration;

  // The keys of one attempt: the name as compared (folded) and the client
  // address, empty when unknown.
  struct Keys {
    std::string name;
    std::string client;
  };

  explicit Throttle(base::Clock& clock) : clock_(clock) {}
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Starts an attempt; the wait before its password is compared.
  Duration Begin(const Keys& keys);
  // Ends an attempt begun with the same keys.
  void End(const Keys& keys, bool failed);

  // The wait of an attempt that finds n failures (or running attempts).
  static Duration WaitFor(size_t n);

 private:
  struct entry {
    std::deque<std::chrono::steady_clock::time_point> failures;  // the newest few, oldest first
    size_t running = 0;
  };
  void pruneLocked(entry& e, std::chrono::steady_clock::time_point now);
  void sweepLocked(std::chrono::steady_clock::time_point now);

  base::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, entry> entries_;  // guarded by mu_; by key digest
  size_t sweepAt_ = 4096;                           // guarded by mu_
};

}  // namespace pelmar::accounts
