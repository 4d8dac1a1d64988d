#include "base/clock.h"

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelmar::base {
namespace {

using namespace std::chrono_literals;

// Polls cond until it holds or 10 s pass.
template <typename F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ManualClock, AdvanceRunsDueTimersInOrderAtTheirTime) {
  ManualClock c;
  auto bg = Context::Background();
  auto t0 = c.Monotonic();
  std::vector<std::string> ran;
  std::vector<Clock::Duration> at;
  c.AfterFunc(bg, 300ms, [&] {
    ran.push_back("b");
    at.push_back(c.Monotonic() - t0);
  });
  c.AfterFunc(bg, 100ms, [&] {
    ran.push_back("a");
    at.push_back(c.Monotonic() - t0);
    // A timer set by a timer that falls inside the same advance runs too.
    c.AfterFunc(bg, 50ms, [&] {
      ran.push_back("a2");
      at.push_back(c.Monotonic() - t0);
    });
  });
  c.AfterFunc(bg, 1s, [&] { ran.push_back("late"); });

  c.Advance(99ms);
  EXPECT_TRUE(ran.empty());
  c.Advance(201ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "a2", "b"}));
  EXPECT_EQ(at, (std::vector<Clock::Duration>{100ms, 150ms, 300ms}));
  EXPECT_EQ(c.Monotonic() - t0, 300ms);
  EXPECT_EQ(c.Pending(), 1u);
}

TEST(ManualClock, StopAndEndedContextsKeepTimersFromRunning) {
  ManualClock c;
  auto ctx = Context::WithCancel(Context::Background());
  int ran = 0;
  Timer stopped = c.AfterFunc(Context::Background(), 10ms, [&] { ++ran; });
  c.AfterFunc(ctx, 10ms, [&] { ++ran; });
  Timer fired = c.AfterFunc(Context::Background(), 5ms, [&] { ++ran; });
  EXPECT_EQ(c.Pending(), 3u);

  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  ctx.Cancel();
  // The cancelled context's timer left the queue at once, not at its time.
  EXPECT_EQ(c.Pending(), 1u);
  c.Advance(1s);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(fired.Stop());

  // A context that already ended schedules nothing.
  Timer none = c.AfterFunc(ctx, 1ms, [&] { ++ran; });
  EXPECT_EQ(c.Pending(), 0u);
  EXPECT_FALSE(none.Stop());
}

TEST(ManualClock, NextInTellsHowLongTheEarliestTimerWaits) {
  ManualClock c;
  EXPECT_EQ(c.NextIn(), std::nullopt);
  Timer late = c.AfterFunc(Context::Background(), 2s, [] {});
  c.AfterFunc(Context::Background(), 300ms, [] {});
  EXPECT_EQ(c.NextIn(), Clock::Duration(300ms));
  c.Advance(100ms);
  EXPECT_EQ(c.NextIn(), Clock::Duration(200ms));
  c.Advance(200ms);
  EXPECT_EQ(c.NextIn(), Clock::Duration(1700ms));
  EXPECT_TRUE(late.Stop());
  EXPECT_EQ(c.NextIn(), std::nullopt);
}

// A time-out on a manual clock ends the context as timed out when the clock
// passes it, and only then; ended early, the context leaves the queue.
TEST(ManualClock, ContextTimeOutsFollowTheClock) {
  ManualClock c;
  auto parent = Context::WithCancel(Context::Background());
  Context t = Context::WithTimeout(parent, 30s, c);
  EXPECT_EQ(c.Pending(), 1u);
  c.Advance(29s);
  EXPECT_FALSE(t.Done());
  c.Advance(1s);
  ASSERT_TRUE(t.Done());
  EXPECT_TRUE(Is(t.Err().error(), Kind::kTimeout));

  Context cancelled = Context::WithTimeout(parent, 30s, c);
  cancelled.Cancel();
  EXPECT_EQ(c.Pending(), 0u);
  EXPECT_TRUE(Is(cancelled.Err().error(), Kind::kCanceled));

  Context byParent = Context::WithTimeout(parent, 30s, c);
  Context child = Context::WithCancel(byParent);
  parent.Cancel();
  EXPECT_EQ(c.Pending(), 0u);
  EXPECT_TRUE(Is(child.Err().error(), Kind::kCanceled));

  EXPECT_TRUE(Is(Context::WithTimeout(Context::Background(), 0s, c).Err().error(), Kind::kTimeout));
  // On the system clock it is an ordinary deadline.
  Context real = Context::WithTimeout(Context::Background(), 1h, SystemClock());
  EXPECT_TRUE(real.Deadline().has_value());
}

TEST(ManualClock, ThrowingTimerDoesNotStopTheOthers) {
  ManualClock c;
  bool after = false;
  c.AfterFunc(Context::Background(), 1ms, [] { throw std::runtime_error("boom"); });
  c.AfterFunc(Context::Background(), 2ms, [&] { after = true; });
  c.Advance(5ms);
  EXPECT_TRUE(after);
}

TEST(SystemClock, TimersRunOnOneThreadAndStopWorks) {
  Clock& c = SystemClock();
  std::atomic<int> ran{0};
  std::mutex mu;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    c.AfterFunc(Context::Background(), std::chrono::milliseconds(i % 5), [&] {
      std::lock_guard<std::mutex> lk(mu);
      threads.push_back(std::this_thread::get_id());
      ++ran;
    });
  }
  Timer never = c.AfterFunc(Context::Background(), 1h, [&] { ran += 100; });
  EXPECT_TRUE(never.Stop());
  ASSERT_TRUE(eventually([&] { return ran.load() == 20; }));
  std::lock_guard<std::mutex> lk(mu);
  for (const auto& t : threads) EXPECT_EQ(t, threads[0]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(SystemClock, ATimerEarlierThanTheOnesWaitingRunsAtItsOwnTime) {
  // The timer thread sleeps until the earliest entry: one added before it
  // must wake the thread, later ones need not.
  Clock& c = SystemClock();
  Timer late = c.AfterFunc(Context::Background(), 1h, [] {});
  std::atomic<int> ran{0};
  Timer later = c.AfterFunc(Context::Background(), 30min, [] {});
  c.AfterFunc(Context::Background(), std::chrono::milliseconds(1), [&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
  EXPECT_TRUE(late.Stop());
  EXPECT_TRUE(later.Stop());
}

// A stopped timer whose function held the last reference to a context with a
// deadline: dropping it takes that deadline out of the same queue.
TEST(SystemClock, StoppingATimerThatHoldsADeadlineContextDoesNotDeadlock) {
  std::optional<Context> held = Context::WithTimeout(Context::Background(), 1h);
  Timer t = SystemClock().AfterFunc(Context::Background(), 1h, [c = *held] { (void)c; });
  held.reset();
  auto stopped = std::async(std::launch::async, [&] { return t.Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
}

// The same when such a timer runs: the timer thread lets go of the function
// after running it, and must still serve the timers after it.
TEST(SystemClock, ATimerThatRanHoldingTheLastReferenceToADeadlineContextLeavesTheThreadServing) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  Context held = Context::WithTimeout(Context::Background(), 1h);
  SystemClock().AfterFunc(Context::Background(), 0ms, [c = std::move(held), ran] {
    (void)c;
    ++*ran;
  });
  ASSERT_TRUE(eventually([&] { return ran->load() == 1; }));
  // From a thread of its own: with the queue's lock held for ever, adding
  // a timer would never return.
  std::thread([ran] { SystemClock().AfterFunc(Context::Background(), 0ms, [ran] { ++*ran; }); }).detach();
  EXPECT_TRUE(eventually([&] { return ran->load() == 2; })) << "the timer thread is stuck";
}

TEST(SystemClock, ContextDeadlinesLeaveTheQueueWhenTheContextEnds) {
  size_t before = internal::SystemTimersPending();
  auto parent = Context::WithCancel(Context::Background());
  std::vector<Context> ctxs;
  for (int i = 0; i < 100; ++i) ctxs.push_back(Context::WithTimeout(parent, 1h));
  // A context timer made with AfterFunc leaves with its context too.
  SystemClock().AfterFunc(ctxs[0], 1h, [] {});
  EXPECT_EQ(internal::SystemTimersPending(), before + 101);

  ctxs[0].Cancel();
  EXPECT_EQ(internal::SystemTimersPending(), before + 99);
  parent.Cancel();
  EXPECT_EQ(internal::SystemTimersPending(), before);
  for (const auto& c : ctxs) EXPECT_TRUE(Is(c.Err().error(), Kind::kCanceled));

  // A dropped context takes its entry with it.
  { auto c = Context::WithTimeout(Context::Background(), 1h); }
  EXPECT_EQ(internal::SystemTimersPending(), before);

  // And a deadline still fires.
  auto soon = Context::WithTimeout(Context::Background(), 1ms);
  ASSERT_TRUE(eventually([&] { return soon.Done(); }));
  EXPECT_TRUE(Is(soon.Err().error(), Kind::kTimeout));
}

}  // namespace
}  // namespace pelmar::base
