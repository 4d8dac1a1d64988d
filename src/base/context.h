// Context: cancellation, deadline and request values carried through calls.
//
// A Context is a cheap handle (shared state). Cancelling a context cancels
// every context derived from it. Done() may be polled from any thread; Wait()
// sleeps until cancellation or a time limit, so background loops stop promptly
// at shutdown. OnCancel() registers a callback run once (at cancellation, or at
// once when already cancelled); callbacks run on the cancelling thread and must
// not block.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace pelmar::base {

class Clock;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline or values.
  static Context Background();

  // A child that is cancelled by the returned context's Cancel() or by the parent.
  static Context WithCancel(const Context& parent);
  // A child cancelled at the deadline (or earlier with Cancel / by the parent).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration d);
  // The same with the time measured on clock (base/clock.h), so that a test's
  // ManualClock decides when it times out. On a clock other than the system
  // clock the child lives until it ends or its time passes.
  static Context WithTimeout(const Context& parent, Clock::duration d, base::Clock& clock);
  // A child that carries one more value under `key`.
  static Context WithValue(const Context& parent, std::string key, std::any value);
  // A context that reads the values of parent but neither ends with it nor
  // keeps its deadline: for work a request starts that must finish when the
  // request's client goes away.
  static Context WithoutCancel(const Context& parent);

  // Cancels this context and its children (no effect on the parent).
  void Cancel() const;
  bool Done() const;
  // Canceled or Timeout when done; ok otherwise.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps up to d; returns false when the context ended first.
  bool Wait(Clock::duration d) const;

  // Runs fn once when the context ends. Returns a token; RemoveOnCancel(token)
  // unregisters. When the context has ended already, fn runs at once on this
  // thread (token 0): never call it holding a lock fn takes.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Once this returns, fn never runs and is not running on another thread:
  // what fn uses may be freed. It waits for an fn running on another thread,
  // so never call it holding a lock fn takes; from inside fn it returns at once.
  void RemoveOnCancel(uint64_t token) const;

  // Whether no more than `handles` handles (this one among them) refer to
  // this context, it has not ended, and nothing waits on it: no callback
  // and no child alive. Once those handles are gone, no one can tell whether
  // it was cancelled, so it may serve again in place of a new child of the
  // same parent (a connection's next request).
  bool HeldOnlyBy(long handles) const;
  // Whether the two are handles of one context.
  friend bool operator==(const Context& a, const Context& b) { return a.s_ == b.s_; }

  // The value stored under key by this context or an ancestor; nullptr when none.
  const std::any* Value(const std::string& key) const;
  template <typename T>
  const T* Get(const std::string& key) const {
    const std::any* a = Value(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace pelmar::base
