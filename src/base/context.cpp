#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace pelmar::base {

struct Context::State {
  std::shared_ptr<State> parent;
  // WithoutCancel: where the values are looked up further (parent is empty).
  std::shared_ptr<State> valuesFrom;
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool hasValue = false;
  bool cancellable = false;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                    // guarded by mu
  bool timedOut = false;                                // guarded by mu
  uint64_t nextToken = 1;                               // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  // The callback Finish is running now (0 when none) and the thread running
  // it, so RemoveOnCancel can wait for it to return.
  uint64_t running = 0;    // guarded by mu
  std::thread::id runner;  // guarded by mu
  uint64_t parentToken = 0;
  // The deadline's entry in the system timer queue; 0 when none. It leaves the
  // queue as soon as the context ends, whatever ended it.
  std::atomic<uint64_t> timerID{0};

  ~State();

  void DropTimer() {
    if (uint64_t id = timerID.exchange(0)) internal::RemoveSystemTimer(id);
  }

  // Callbacks are taken out one at a time, so one removed before its turn
  // never runs.
  void Finish(bool timeout) {
    std::unique_lock<std::mutex> lk(mu);
    if (done) return;
    done = true;
    timedOut = timeout;
    lk.unlock();
    DropTimer();
    cv.notify_all();
    lk.lock();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      running = it->first;
      runner = std::this_thread::get_id();
      callbacks.erase(it);
      lk.unlock();
      try {
        fn();
      } catch (...) {
        fn = nullptr;
        lk.lock();
        running = 0;
        cv.notify_all();
        throw;
      }
      fn = nullptr;  // what it holds goes before RemoveOnCancel returns
      lk.lock();
      running = 0;
      cv.notify_all();
    }
  }
};

namespace {

// The nearest ancestor (or self) that can be cancelled.
Context::State* Cancellable(Context::State* s) {
  while (s && !s->cancellable) s = s->parent.get();
  return s;
}

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->cancellable = true;
  if (parent && parent->deadline) s->deadline = parent->deadline;
  if (Context::State* pc = Cancellable(parent.get())) {
    std::weak_ptr<Context::State> w = s;
    std::unique_lock<std::mutex> lk(pc->mu);
    if (pc->done) {
      bool t = pc->timedOut;
      lk.unlock();
      s->Finish(t);
    } else {
      s->parentToken = pc->nextToken++;
      pc->callbacks[s->parentToken] = [w, pc] {
        bool t;
        {
          std::lock_guard<std::mutex> g(pc->mu);
          t = pc->timedOut;
        }
        if (auto c = w.lock()) c->Finish(t);
      };
    }
  }
  return s;
}

}  // namespace

Context::State::~State() {
  DropTimer();
  // Forget the parent's callback for this child so long-lived parents do not
  // collect entries for every short request context.
  if (parentToken == 0) return;
  if (State* pc = Cancellable(parent.get())) {
    std::lock_guard<std::mutex> lk(pc->mu);
    pc->callbacks.erase(parentToken);
  }
}

Context Context::Background() {
  static auto bg = std::make_shared<State>();
  return Context(bg);
}

Context Context::WithCancel(const Context& parent) { return Context(NewChild(parent.s_)); }

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = NewChild(parent.s_);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  if (deadline <= Clock::now()) {
    s->Finish(true);
  } else {
    std::weak_ptr<State> w = s;
    s->timerID = internal::AddSystemTimer(deadline, [w] {
      if (auto c = w.lock()) c->Finish(true);
    });
    // Ended by its parent meanwhile: Finish may have missed the entry.
    bool ended;
    {
      std::lock_guard<std::mutex> lk(s->mu);
      ended = s->done;
    }
    if (ended) s->DropTimer();
  }
  return Context(s);
}

Context Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context Context::WithTimeout(const Context& parent, Clock::duration d, base::Clock& clock) {
  if (&clock == &SystemClock()) return WithTimeout(parent, d);
  auto s = NewChild(parent.s_);
  Context c(s);
  if (d <= Clock::duration::zero()) {
    s->Finish(true);
    return c;
  }
  // The timer leaves the clock's queue as soon as the child ends.
  std::weak_ptr<State> w = s;
  clock.AfterFunc(c, d, [w] {
    if (auto st = w.lock()) st->Finish(true);
  });
  return c;
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->deadline = parent.s_ ? parent.s_->deadline : std::nullopt;
  s->key = std::move(key);
  s->value = std::move(value);
  s->hasValue = true;
  return Context(s);
}

Context Context::WithoutCancel(const Context& parent) {
  // A root of its own for cancellation, linked to parent for values only.
  auto s = std::make_shared<State>();
  s->cancellable = true;
  s->valuesFrom = parent.s_;
  return Context(s);
}

void Context::Cancel() const {
  // A value context has nothing of its own to cancel (as in Go).
  if (s_->cancellable) s_->Finish(false);
}

bool Context::Done() const {
  State* c = Cancellable(s_.get());
  if (!c) return false;
  std::lock_guard<std::mutex> lk(c->mu);
  return c->done;
}

Status Context::Err() const {
  State* c = Cancellable(s_.get());
  if (!c) return {};
  std::lock_guard<std::mutex> lk(c->mu);
  if (!c->done) return {};
  if (c->timedOut) return Timeout();
  return Canceled();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::Wait(Clock::duration d) const {
  State* c = Cancellable(s_.get());
  if (!c) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::unique_lock<std::mutex> lk(c->mu);
  return !c->cv.wait_for(lk, d, [c] { return c->done; });
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  State* c = Cancellable(s_.get());
  if (!c) return 0;
  std::unique_lock<std::mutex> lk(c->mu);
  if (c->done) {
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t t = c->nextToken++;
  c->callbacks[t] = std::move(fn);
  return t;
}

void Context::RemoveOnCancel(uint64_t token) const {
  State* c = Cancellable(s_.get());
  if (!c || token == 0) return;
  std::unique_lock<std::mutex> lk(c->mu);
  c->callbacks.erase(token);
  // Running now on another thread: what it uses must outlive it, so wait.
  // From inside the callback itself there is nothing to wait for.
  if (c->running == token && c->runner != std::this_thread::get_id())
    c->cv.wait(lk, [c, token] { return c->running != token; });
}

bool Context::HeldOnlyBy(long handles) const {
  if (!s_->cancellable || s_.use_count() > handles) return false;
  std::lock_guard<std::mutex> lk(s_->mu);
  return !s_->done && s_->callbacks.empty();
}

const std::any* Context::Value(const std::string& key) const {
  for (State* s = s_.get(); s; s = s->parent ? s->parent.get() : s->valuesFrom.get())
    if (s->hasValue && s->key == key) return &s->value;
  return nullptr;
}

}  // namespace pelmar::base
