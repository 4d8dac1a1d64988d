#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"

namespace pelmar::base {

using Steady = std::chrono::steady_clock;

namespace internal {

// Timers by due time. The system clock's queue is served by its thread; a
// manual clock's by Advance. An entry made with a context also sits in that
// context's cancel callbacks until it runs or is removed.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  struct Due {
    std::function<void()> fn;
    std::optional<Context> ctx;
    uint64_t token = 0;
  };

  uint64_t Add(Steady::time_point at, std::function<void()> fn) {
    uint64_t id;
    bool earliest;
    {
      std::lock_guard<std::mutex> lk(mu_);
      id = nextID_++;
      auto it = byTime_.emplace(at, id);
      entries_.emplace(id, entry{std::move(fn), std::nullopt, 0, it});
      earliest = it == byTime_.begin();
    }
    // The timer thread waits for the earliest entry: a later one need not
    // wake it.
    if (earliest) cv_.notify_one();
    return id;
  }

  Timer AddWithContext(const Context& ctx, Steady::time_point at, std::function<void()> fn) {
    if (ctx.Done()) return Timer();
    uint64_t id = Add(at, std::move(fn));
    std::weak_ptr<TimerQueue> wq = weak_from_this();
    uint64_t token = ctx.OnCancel([wq, id] {
      if (auto q = wq.lock()) q->Remove(id);
    });
    bool still = false;
    if (token != 0) {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = entries_.find(id);
      if (it != entries_.end()) {
        it->second.ctx = ctx;
        it->second.token = token;
        still = true;
      }
    }
    // Already run or removed: its cancel callback is not needed any more.
    if (!still && token != 0) ctx.RemoveOnCancel(token);
    return Timer(wq, id);
  }

  bool Remove(uint64_t id) {
    // What the entry holds is destroyed after the lock is let go: the
    // function may hold the last reference to a context whose own deadline
    // then leaves this queue.
    std::function<void()> fn;
    std::optional<Context> ctx;
    uint64_t token = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return false;
      byTime_.erase(it->second.at);
      fn = std::move(it->second.fn);
      ctx = std::move(it->second.ctx);
      token = it->second.token;
      entries_.erase(it);
    }
    if (ctx) ctx->RemoveOnCancel(token);
    return true;
  }

  // Takes out the earliest entry due at now; nullopt when none is.
  std::optional<Due> PopDue(Steady::time_point now, Steady::time_point* at = nullptr) {
    std::unique_lock<std::mutex> lk(mu_);
    return popDueLocked(now, at);
  }

  // The timer thread's loop: never returns.
  void Serve() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lk);
        continue;
      }
      Steady::time_point next = byTime_.begin()->first;
      if (Steady::now() < next) {
        cv_.wait_until(lk, next);
        continue;
      }
      {
        std::optional<Due> d = popDueLocked(Steady::now(), nullptr);
        lk.unlock();
        if (d) Run(*d);
        // What the entry held goes before the lock is taken again: its
        // function may hold the last reference to a context whose own
        // deadline then leaves this queue.
      }
      lk.lock();
    }
  }

  static void Run(Due& d) {
    if (d.ctx) d.ctx->RemoveOnCancel(d.token);
    try {
      d.fn();
    } catch (const std::exception& e) {
      Logf("定时任务出错：%s", std::string(e.what()));
    } catch (...) {
      LogLine("定时任务出错：未知异常");
    }
  }

  size_t Pending() const {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_.size();
  }

  std::optional<Steady::time_point> Earliest() const {
    std::lock_guard<std::mutex> lk(mu_);
    if (byTime_.empty()) return std::nullopt;
    return byTime_.begin()->first;
  }

 private:
  struct entry {
    std::function<void()> fn;
    std::optional<Context> ctx;
    uint64_t token;
    std::multimap<Steady::time_point, uint64_t>::iterator at;
  };

  std::optional<Due> popDueLocked(Steady::time_point now, Steady::time_point* at) {
    if (byTime_.empty() || byTime_.begin()->first > now) return std::nullopt;
    auto t = byTime_.begin();
    if (at) *at = t->first;
    auto it = entries_.find(t->second);
    Due d{std::move(it->second.fn), std::move(it->second.ctx), it->second.token};
    entries_.erase(it);
    byTime_.erase(t);
    return d;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextID_ = 1;                                 // guarded by mu_
  std::multimap<Steady::time_point, uint64_t> byTime_;  // guarded by mu_
  std::map<uint64_t, entry> entries_;                   // guarded by mu_
};

namespace {

TimerQueue& systemQueue();

std::shared_ptr<TimerQueue> startSystemQueue() {
  auto q = std::make_shared<TimerQueue>();
  std::thread([q] { q->Serve(); }).detach();
  return q;
}

const std::shared_ptr<TimerQueue>& systemQueuePtr() {
  // Lives for the process, as its thread does.
  static auto* q = new std::shared_ptr<TimerQueue>(startSystemQueue());
  return *q;
}

TimerQueue& systemQueue() { return *systemQueuePtr(); }

}  // namespace

uint64_t AddSystemTimer(Steady::time_point at, std::function<void()> fn) {
  return systemQueue().Add(at, std::move(fn));
}

void RemoveSystemTimer(uint64_t id) { systemQueue().Remove(id); }

size_t SystemTimersPending() { return systemQueue().Pending(); }

}  // namespace internal

bool Timer::Stop() const {
  auto q = q_.lock();
  return q && q->Remove(id_);
}

namespace {

class systemClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  Steady::time_point Monotonic() const override { return Steady::now(); }
  Timer AfterFunc(const Context& ctx, Duration d, std::function<void()> fn) override {
    return internal::systemQueuePtr()->AddWithContext(ctx, Steady::now() + d, std::move(fn));
  }
};

}  // namespace

Clock& SystemClock() {
  static systemClock* c = new systemClock();  // lives for the process
  return *c;
}

ManualClock::ManualClock()
    : wall0_(std::chrono::system_clock::now()), mono0_(Steady::now()), q_(std::make_shared<internal::TimerQueue>()) {}

ManualClock::~ManualClock() = default;

std::chrono::system_clock::time_point ManualClock::Now() const {
  std::lock_guard<std::mutex> lk(mu_);
  return wall0_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

Steady::time_point ManualClock::Monotonic() const {
  std::lock_guard<std::mutex> lk(mu_);
  return mono0_ + elapsed_;
}

Timer ManualClock::AfterFunc(const Context& ctx, Duration d, std::function<void()> fn) {
  return q_->AddWithContext(ctx, Monotonic() + d, std::move(fn));
}

void ManualClock::Advance(Duration d) {
  Steady::time_point target = Monotonic() + d;
  for (;;) {
    Steady::time_point at;
    auto due = q_->PopDue(target, &at);
    if (!due) break;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (at - mono0_ > elapsed_) elapsed_ = at - mono0_;
    }
    internal::TimerQueue::Run(*due);
  }
  std::lock_guard<std::mutex> lk(mu_);
  elapsed_ = target - mono0_;
}

size_t ManualClock::Pending() const { return q_->Pending(); }

std::optional<Clock::Duration> ManualClock::NextIn() const {
  std::optional<Steady::time_point> at = q_->Earliest();
  if (!at) return std::nullopt;
  return std::max(*at - Monotonic(), Duration::zero());
}

}  // namespace pelmar::base
