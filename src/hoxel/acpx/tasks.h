// The background tasks of an engine adapter (exit watchers, stops,
// interrupts, title checks): each on a thread of its own, joined once it has
// ended. At the adapter's Close, Refuse turns away every task but those that
// end something, Wait gives the running ones a bounded time, and JoinAll (the
// adapter's destructor) waits for every one, so that no task outlives the
// adapter.
//
// Every method may be called from any thread, from a task too (a task may
// start another), but JoinAll and the destructor, never from a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace hoxel::acpx {

class TaskGroup {
 public:
  // name: the engine, in the log line of a task that threw.
  explicit TaskGroup(std::string name) : name_(std::move(name)) {}
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a task of its own and returns true; once Refuse was called it
  // runs nothing and returns false, unless always is set.
  bool Run(std::function<void()> fn, bool always = false);
  void Refuse();
  // Waits until no task runs, or until the deadline; false when some still do.
  bool Wait(std::chrono::steady_clock::time_point until);
  // Waits for every task, those they start included.
  void JoinAll();

 private:
  struct task {
    std::thread t;
    bool done = false;  // guarded by mu_
  };
  // Takes the ended tasks out of tasks_ (mu_ held).
  std::list<task> endedLocked();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;  // a task has ended
  bool refusing_ = false;       // guarded by mu_
  std::list<task> tasks_;       // guarded by mu_
};

}  // namespace hoxel::acpx
