// Waiting in tests: for a condition or a flag, with a deadline, and for the
// processes of a group to end; moving a manual clock on as code waits on it.
// Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/file.h"

namespace pelmar::testkit {

// Checks cond every millisecond until it holds (true) or limit passes (false).
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Moves the clock on to each timer that waits on it, one after the other,
// until done holds (true) or limit passes in real time (false): code that
// sleeps or times out on the clock, on other threads, goes on at once. done
// is asked after a waiting timer was seen and before the clock moves, so
// that what the waiting code did before it began to wait stops the clock
// there.
template <typename F>
bool AdvanceUntil(base::ManualClock& clock, F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::optional<base::Clock::Duration> next = clock.NextIn();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    if (next)
      clock.Advance(*next);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A flag one thread sets and others wait for, with a deadline.
class Signal {
 public:
  void Set() {
    std::lock_guard<std::mutex> lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // True once set; false when limit passed first.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lk(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// How many processes of group pgid have not ended. Zombies have ended: they
// only wait to be collected (by init, slowly on some machines).
inline int LiveInGroup(int pgid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    auto stat = base::ReadFile(e.path() / "stat");
    if (!stat.ok()) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold anything.
    size_t close = stat->rfind(')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (close == std::string::npos || std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
      continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

}  // namespace pelmar::testkit
