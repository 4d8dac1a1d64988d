#include "hoxel/acpx/tasks.h"

#include <exception>

#include "base/log.h"

namespace hoxel::acpx {

namespace base = pelmar::base;

std::list<TaskGroup::task> TaskGroup::endedLocked() {
  std::list<task> ended;
  for (auto it = tasks_.begin(); it != tasks_.end();)
    if (it->done)
      ended.splice(ended.end(), tasks_, it++);
    else
      ++it;
  return ended;
}

bool TaskGroup::Run(std::function<void()> fn, bool always) {
  std::list<task> ended;
  {
    std::lock_guard lock(mu_);
    if (refusing_ && !always) return false;
    ended = endedLocked();
    // The node stays where it is (a list's nodes never move), and the task
    // marks it under mu_, which it cannot take before t is set.
    auto it = tasks_.emplace(tasks_.end());
    it->t = std::thread([this, fn = std::move(fn), it]() mutable {
      try {
        fn();
      } catch (const std::exception& e) {
        base::Logf("background task: agent=%s err=%s", name_, e.what());
      }
      fn = nullptr;  // what the task holds goes before it counts as ended
      {
        std::lock_guard lock(mu_);
        it->done = true;
      }
      cv_.notify_all();
    });
  }
  for (auto& t : ended) t.t.join();  // each has run its last step already
  return true;
}

void TaskGroup::Refuse() {
  std::lock_guard lock(mu_);
  refusing_ = true;
}

bool TaskGroup::Wait(std::chrono::steady_clock::time_point until) {
  std::list<task> ended;
  bool all;
  {
    std::unique_lock lock(mu_);
    all = cv_.wait_until(lock, until, [&] {
      for (auto& t : tasks_)
        if (!t.done) return false;
      return true;
    });
    ended = endedLocked();
  }
  for (auto& t : ended) t.t.join();
  return all;
}

void TaskGroup::JoinAll() {
  for (;;) {
    std::list<task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) t.t.join();
  }
}

}  // namespace hoxel::acpx
