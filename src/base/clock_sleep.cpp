#include "base/clock_sleep.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace pelmar::base {

bool SleepFor(Clock& clock, const Context& ctx, Clock::Duration d) {
  struct wake {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;  // guarded by mu
  };
  auto w = std::make_shared<wake>();
  Context timer = Context::WithCancel(ctx);
  clock.AfterFunc(timer, d, [w] {
    std::lock_guard<std::mutex> lock(w->mu);
    w->fired = true;
    w->cv.notify_all();
  });
  const uint64_t token = ctx.OnCancel([w] {
    std::lock_guard<std::mutex> lock(w->mu);
    w->cv.notify_all();
  });
  bool fired;
  {
    std::unique_lock<std::mutex> lock(w->mu);
    w->cv.wait(lock, [&] { return w->fired || ctx.Done(); });
    fired = w->fired;
  }
  ctx.RemoveOnCancel(token);
  timer.Cancel();
  return fired && !ctx.Done();
}

}  // namespace pelmar::base
