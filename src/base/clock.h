// Clock: the time of day, a monotonic reading and timers, behind one interface
// so that tests replace them.
//
// SystemClock() is the real one. Its timers are served by one timer thread of
// the process (never a thread per timer); the deadlines of Context use the
// same queue. A timer's function runs on that thread and must not block: it
// may take a short lock, queue a message or start a task, nothing longer.
// ManualClock is the one for tests: time stands still until the test calls
// Advance, which runs the timers that fall due on the test's own thread.
//
// Clocks and Timers are safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace pelmar::base {

namespace internal {
class TimerQueue;
}

// A scheduled function. Copies refer to the same timer; an empty Timer (from
// a context that had already ended) is stopped.
class Timer {
 public:
  Timer() = default;
  // Keeps the function from running if it has not begun. True when this call
  // stopped it; false when it had already run, begun or been stopped.
  bool Stop() const;

 private:
  friend class internal::TimerQueue;
  Timer(std::weak_ptr<internal::TimerQueue> q, uint64_t id) : q_(std::move(q)), id_(id) {}
  std::weak_ptr<internal::TimerQueue> q_;
  uint64_t id_ = 0;
};

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;

  // The time of day.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // A reading that only moves forward, for measuring intervals.
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
  // Runs fn once after d, unless ctx ends first or the timer is stopped; when
  // ctx ends the timer leaves the queue at once. An exception from fn is
  // logged and dropped.
  virtual Timer AfterFunc(const Context& ctx, Duration d, std::function<void()> fn) = 0;
};

// The real clock; lives for the process.
Clock& SystemClock();

// A clock for tests. Starts at the real time of its creation.
class ManualClock : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point Monotonic() const override;
  Timer AfterFunc(const Context& ctx, Duration d, std::function<void()> fn) override;

  // Moves time forward by d, running each timer that falls due, in order of
  // its time and on the calling thread, with the clock showing that time.
  void Advance(Duration d);
  // The timers waiting to run.
  size_t Pending() const;
  // How long until the earliest waiting timer falls due (zero when it is
  // due already); none when no timer waits.
  std::optional<Duration> NextIn() const;

 private:
  mutable std::mutex mu_;
  Duration elapsed_{0};  // guarded by mu_
  const std::chrono::system_clock::time_point wall0_;
  const std::chrono::steady_clock::time_point mono0_;
  std::shared_ptr<internal::TimerQueue> q_;
};

namespace internal {
// The system timer queue, for Context's deadlines: Add returns an id that
// RemoveSystemTimer takes out again.
uint64_t AddSystemTimer(std::chrono::steady_clock::time_point at, std::function<void()> fn);
void RemoveSystemTimer(uint64_t id);
// How many entries wait in the system queue (tests).
size_t SystemTimersPending();
}  // namespace internal

}  // namespace pelmar::base
