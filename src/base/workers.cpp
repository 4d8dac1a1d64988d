#include "base/workers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>

#include "base/log.h"

namespace pelmar::base {

namespace {
constexpr auto kIdleFor = std::chrono::minutes(1);
}  // namespace

// One thread: it runs the task handed to it, then waits idle for the next.
struct Workers::worker {
  std::condition_variable cv;
  std::function<void()> task;  // guarded by the set's mu_
};

Workers::Workers(std::string what) : what_(std::move(what)) {}

void Workers::Run(std::function<void()> task) {
  std::lock_guard<std::mutex> l(mu_);
  if (!idle_.empty()) {
    std::shared_ptr<worker> w = std::move(idle_.back());
    idle_.pop_back();
    w->task = std::move(task);
    w->cv.notify_one();
    return;
  }
  std::thread([this, w = std::make_shared<worker>(), task = std::move(task)]() mutable {
    loop(w, std::move(task));
  }).detach();
}

void Workers::loop(const std::shared_ptr<worker>& w, std::function<void()> task) {
  for (;;) {
    try {
      task();
    } catch (const std::exception& e) {
      Logf("%s出错：%s", what_, e.what());
    }
    task = nullptr;  // what it holds goes before the thread waits
    std::unique_lock<std::mutex> l(mu_);
    idle_.push_back(w);
    // Handed a task, the worker has left idle_ already.
    if (w->cv.wait_for(l, kIdleFor, [&] { return w->task != nullptr; })) {
      task = std::move(w->task);
      w->task = nullptr;
      continue;
    }
    idle_.erase(std::find(idle_.begin(), idle_.end(), w));
    return;
  }
}

}  // namespace pelmar::base
