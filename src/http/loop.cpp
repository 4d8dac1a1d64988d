// The server's event loop: the threads of each epoll set, parking and
// calling them back, the monitor that adds threads to a stuck set, and the
// sweep of idle connections past their deadlines.
#include "base/log.h"
#include "http/server_impl.h"

namespace pelmar::http::internal {

thread_local const base::Context* loopThreadCtx = nullptr;

int64_t nanosOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Closes idle connections past their deadline; one thread at a time, every tick.
void maybeSweep(ServerState& st) {
  auto now = Clock::now();
  int64_t due = st.nextSweep.load();
  if (nanosOf(now) < due) return;
  if (!st.nextSweep.compare_exchange_strong(due, nanosOf(now + st.tick))) return;
  for (auto& c : st.All()) c->Expire(now);
  st.sweeps.fetch_add(1, std::memory_order_relaxed);
}

// Parks the calling thread of `set` until the monitor or a backlog calls it
// back (true; *forBacklog tells which) or the loop ends (false); a thread
// beyond the set's share also gives up after extraThreadIdle (false).
bool park(ServerState& st, LoopSet& set, bool* forBacklog) {
  std::unique_lock<std::mutex> tlk(st.threadsMu);
  std::unique_lock<std::mutex> lk(set.parkMu);
  // The monitor starts a thread for a set only when none of its threads is
  // parked, under threadsMu: a thread that parks here for good, with its set
  // within its share, is called back before the set can grow past it.
  const bool extra = set.threads > st.keepPerSet;
  ++set.parked;
  tlk.unlock();
  auto called = [&] { return set.calls > 0 || st.loopGone; };
  if (extra) {
    set.parkCv.wait_for(lk, st.opts.extraThreadIdle, called);
  } else {
    set.parkCv.wait(lk, called);
  }
  if (set.calls > 0) {
    --set.calls;  // the caller took this thread off `parked`
    if (set.helpCalls > 0) {
      --set.helpCalls;
      *forBacklog = true;
    }
    return true;
  }
  --set.parked;
  return false;
}

// Calls a parked thread of `set` back; false when none is parked.
bool callParked(LoopSet& set) {
  std::lock_guard<std::mutex> lk(set.parkMu);
  if (set.parked == 0) return false;
  --set.parked;
  ++set.calls;
  set.parkCv.notify_one();
  return true;
}

// Calls a parked thread of `set` to serve the events waiting in set.ready
// with the threads serving now, unless kBacklogHelpers do already.
void callHelper(LoopSet& set) {
  if (set.helpers.load(std::memory_order_relaxed) >= kBacklogHelpers) return;
  std::lock_guard<std::mutex> lk(set.parkMu);
  if (set.parked == 0 || set.helpers.load(std::memory_order_relaxed) >= kBacklogHelpers) return;
  --set.parked;
  ++set.calls;
  ++set.helpCalls;
  set.helpers.fetch_add(1);
  set.parkCv.notify_one();
}

// Takes the oldest event of set.ready; false when there is none.
bool takeReady(LoopSet& set, epoll_event& ev) {
  if (set.readyCount.load() == 0) return false;
  std::lock_guard<std::mutex> lk(set.mu);
  if (set.ready.empty()) return false;
  ev = set.ready.front();
  set.ready.pop_front();
  set.readyCount.fetch_sub(1);
  return true;
}

// One thread of the loop: waits for idle connections' next requests (and
// serves them here), for clients of running handlers to go away, and for
// closing connections to drain; or, while another thread of its set waits,
// is parked. Ends when loopWake fires with loopGone set, or, beyond its
// set's share, after extraThreadIdle parked.
void loopThread(std::shared_ptr<ServerState> st, LoopSet* set) {
  using std::chrono::milliseconds;
  struct OwnContext {
    base::Context ctx;
    explicit OwnContext(const base::Context& parent) : ctx(base::Context::WithCancel(parent)) { loopThreadCtx = &ctx; }
    ~OwnContext() { loopThreadCtx = nullptr; }
  } own(set->ctx);
  epoll_event batch[kEventBatch];
  // Called for a backlog, and serving it: counted in set->helpers.
  bool helping = false;
  for (;;) {
    if (st->loopGone) break;
    // An event another thread of the set took with its own: served before
    // waiting for more.
    epoll_event ev;
    bool have = takeReady(*set, ev);
    int stillWaiting = set->waiting.load();
    if (!have) {
      if (helping) {
        // The backlog is served: this thread waits or parks as any other.
        helping = false;
        set->helpers.fetch_sub(1);
      }
      if (stillWaiting > 0) {
        // Another thread waits for the set's events: one is enough.
        bool forBacklog = false;
        if (park(*st, *set, &forBacklog) || st->loopGone) {
          helping = forBacklog;
          continue;
        }
        std::lock_guard<std::mutex> lk(st->threadsMu);
        if (set->threads > st->keepPerSet) {
          --set->threads;
          --st->threads;
          return;
        }
        continue;
      }
      int64_t left = (st->nextSweep.load() - nanosOf(Clock::now())) / 1000000 + 1;
      int timeout = static_cast<int>(std::clamp<int64_t>(left, 0, st->tick.count()));
      set->waiting.fetch_add(1);
      int n = ::epoll_wait(set->epfd, batch, kEventBatch, timeout);
      stillWaiting = set->waiting.fetch_sub(1) - 1;
      if (st->loopGone) break;
      if (n < 0 && errno != EINTR) {
        base::Logf("http: 事件循环出错：%s", std::string(std::strerror(errno)));
        std::this_thread::sleep_for(milliseconds(10));
      }
      if (n > 1) {
        // One wait for many events when many are there; the rest go to the
        // set's next free thread (or to this one once it is done).
        std::lock_guard<std::mutex> lk(set->mu);
        set->ready.insert(set->ready.end(), batch + 1, batch + n);
        set->readyCount.fetch_add(static_cast<size_t>(n - 1));
      }
      if (n > 0) {
        ev = batch[0];
        have = true;
      }
    }
    if (have) {
      // More events wait than this thread serves at once: another one helps.
      if (set->readyCount.load(std::memory_order_relaxed) >= kBacklog) callHelper(*set);
      set->taken.fetch_add(1, std::memory_order_relaxed);
      uint64_t id = ev.data.u64;
      if (id == kShutdownId) {
        // Shutdown: idle connections are closed by it; the loop goes on for the rest.
        ::epoll_ctl(set->epfd, EPOLL_CTL_DEL, st->wakeFd, nullptr);
      } else if (id == kHandedBackId) {
        uint64_t count;
        if (::read(set->handedBackFd, &count, sizeof count) == sizeof count) {
          std::shared_ptr<Conn> c;
          {
            std::lock_guard<std::mutex> lk(set->mu);
            if (!set->handedBack.empty()) {  // emptied when the loop ended
              c = std::move(set->handedBack.front());
              set->handedBack.pop_front();
            }
          }
          if (stillWaiting == 0) watchSets(st);
          if (c) c->TakeBack();
        }
      } else if (id != kLoopStopId) {
        // Events that come while this thread serves a request wait for it,
        // unless the monitor finds it held.
        if (stillWaiting == 0) watchSets(st);
        if (std::shared_ptr<Conn> c = st->Find(id)) c->OnReady(ev.events);
      }
    }
    maybeSweep(*st);
  }
  {
    std::lock_guard<std::mutex> lk(st->threadsMu);
    --set->threads;
    --st->threads;
  }
  // The server is gone: what waits in the loop closes.
  if (!st->waitingClosed.exchange(true)) {
    for (auto& c : st->All()) c->CloseIfWaiting();
    for (auto& s : st->sets) {
      std::lock_guard<std::mutex> lk(s->mu);
      s->handedBack.clear();
      s->ready.clear();
      s->readyCount.store(0);
    }
  }
}

void startLoopThreadLocked(const std::shared_ptr<ServerState>& st, LoopSet& set) {
  try {
    std::thread(loopThread, st, &set).detach();
    ++set.threads;
    ++st->threads;
  } catch (const std::exception& e) {
    base::Logf("http: 开不了线程：%s", e.what());
  }
}

// Whether an event waits for a thread of the set: taken already, or in its
// epoll set (polling an epoll set reports what epoll_wait would, without
// taking it).
bool eventWaiting(const LoopSet& set) {
  if (set.readyCount.load() > 0) return true;
  pollfd p{set.epfd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Whether some set has no thread waiting for its events.
bool someSetBusy(const ServerState& st) {
  for (const auto& set : st.sets) {
    if (set->waiting.load() == 0) return true;
  }
  return false;
}

// Looks at the sets every kMonitorTick while one of them has no thread
// waiting, and gives a set another thread each time it is stuck (no thread
// waiting, none taking an event, and an event waiting for a thread): a
// parked one after kCallParkedAfter, else a new one (within the set's share
// at once, beyond it after kStarveAfter). A set held that long with no event
// waiting gets one as well, after kStandInAfter, so that a handler held for
// hours leaves the monitor resting. Rests once every set has had a waiting
// thread for kMonitorRest, until watchSets wakes it.
void monitorLoop(std::shared_ptr<ServerState> st) {
  struct Seen {
    uint64_t taken = 0;
    Clock::time_point since;  // when the set last waited, moved on or got a thread
  };
  std::vector<Seen> seen(st->sets.size());
  auto restart = [&] {
    for (size_t i = 0; i < seen.size(); ++i) seen[i] = {st->sets[i]->taken.load(), Clock::now()};
  };
  restart();
  auto quietSince = Clock::now();
  std::unique_lock<std::mutex> lk(st->threadsMu);
  for (;;) {
    if (st->loopGone) break;
    if (!st->monitorAwake) {
      st->monitorCv.wait(lk, [&] { return st->monitorAwake || st->loopGone; });
      restart();
      quietSince = Clock::now();
      continue;
    }
    lk.unlock();
    std::this_thread::sleep_for(kMonitorTick);
    lk.lock();
    bool busy = false;  // some set has no thread waiting
    auto now = Clock::now();
    for (size_t i = 0; i < st->sets.size() && !st->loopGone; ++i) {
      LoopSet& set = *st->sets[i];
      uint64_t taken = set.taken.load(std::memory_order_relaxed);
      if (set.waiting.load() > 0) {
        seen[i] = {taken, now};
        continue;
      }
      busy = true;
      if (taken != seen[i].taken) {
        seen[i] = {taken, now};
        continue;
      }
      auto stuck = now - seen[i].since;
      if (stuck < kCallParkedAfter) continue;
      if (!eventWaiting(set) && stuck < kStandInAfter) continue;
      if (callParked(set)) {
        seen[i].since = now;
      } else if (set.threads < st->keepPerSet || stuck >= kStarveAfter) {
        startLoopThreadLocked(st, set);
        seen[i].since = now;
      }
    }
    if (busy) {
      quietSince = now;
    } else if (now - quietSince >= kMonitorRest) {
      // Resting; a thread that takes its set's last waiting place after
      // this store sees it and wakes the monitor, one that took it before
      // is seen here.
      st->monitorAwake = false;
      if (someSetBusy(*st)) st->monitorAwake = true;
    }
  }
  st->monitorStarted = false;
  st->monitorAwake = false;
}

// Called when the last waiting thread of a set took an event: the monitor
// watches for the set being stuck.
void watchSets(const std::shared_ptr<ServerState>& st) {
  if (st->monitorAwake.load()) return;
  std::lock_guard<std::mutex> lk(st->threadsMu);
  if (st->loopGone || st->monitorAwake) return;
  st->monitorAwake = true;
  if (st->monitorStarted) {
    st->monitorCv.notify_one();
    return;
  }
  try {
    std::thread(monitorLoop, st).detach();
    st->monitorStarted = true;
  } catch (const std::exception& e) {
    st->monitorAwake = false;
    base::Logf("http: 开不了线程：%s", e.what());
  }
}

// The loop's threads kept for good: twice the cores (at least 16, so that
// a small machine still has threads standing by for handlers that block),
// rounded up to a whole number per set, but never more than 32, so that a
// service on a big machine stays well under 64 threads with any number of
// idle connections. At most 16 sets, so at least 2 threads a set.
LoopShape LoopShapeFor(size_t cores) {
  constexpr size_t kFewest = 16, kMost = 32, kMostSets = 16;
  cores = std::max<size_t>(1, cores);
  LoopShape shape;
  shape.sets = std::clamp<size_t>((cores + 1) / 2, 1, kMostSets);
  size_t wanted = std::clamp<size_t>(2 * cores, kFewest, kMost);
  size_t perSet = std::min((wanted + shape.sets - 1) / shape.sets, kMost / shape.sets);
  shape.threadsPerSet = std::max<size_t>(2, perSet);
  return shape;
}

}  // namespace pelmar::http::internal
