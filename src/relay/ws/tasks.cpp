#include "relay/ws/tasks.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

namespace pelmar::relay::internal {

namespace {

constexpr auto kIdleFor = std::chrono::minutes(1);

// One thread: it runs the task handed to it, then waits idle for the next.
struct worker {
  std::condition_variable cv;
  std::function<void()> task;  // guarded by the pool's mu
};

class pool {
 public:
  void run(std::function<void()> task) {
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

 private:
  void loop(const std::shared_ptr<worker>& w, std::function<void()> task) {
    for (;;) {
      try {
        task();
      } catch (const std::exception& e) {
        base::Logf("节点任务出错：%s", e.what());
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

  std::mutex mu_;
  std::vector<std::shared_ptr<worker>> idle_;  // guarded by mu_
};

}  // namespace

void RunTask(std::function<void()> task) {
  // Lives as long as the process: its threads may still be finishing at exit.
  static pool* const p = new pool;
  p->run(std::move(task));
}

}  // namespace pelmar::relay::internal
