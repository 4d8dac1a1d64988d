// The HTTP server under time limits and load: idle and stalled connections,
// threads held by handlers and pipelining clients, steady loads, the
// connection cap, and listening.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/format.h"
#include "http/hijack_asio.h"
#include "http/http.h"
#include "http/internal.h"
#include "http/server_fixture.h"
#include "testkit/wait.h"

namespace pelmar::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace server_testing;

TEST(ServerTest, IdleConnectionsTimeOutStreamsDoNot) {
  ServerOptions o;
  o.idleTimeout = 100ms;
  o.readHeaderTimeout = 300ms;
  TestServer s(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/stream") {
          // Quiet for longer than the idle limit between events.
          for (int i = 0; i < 3; ++i) {
            w.Write("data: " + std::to_string(i) + "\n\n");
            w.Flush();
            if (!r.ctx.Wait(150ms)) return;
          }
          return;
        }
        w.Write("ok");
      },
      o);
  Client idle(s.port());
  idle.Send(get("/"));
  ASSERT_TRUE(idle.Read().ok);
  Client stream(s.port());
  stream.Send(get("/stream"));
  EXPECT_TRUE(idle.ReadUntilClosed());  // within the test's patience
  ASSERT_TRUE(stream.ReadUntil("data: 2\n\n"));
  ASSERT_TRUE(stream.ReadUntil("0\r\n\r\n"));
  // A connection that never sends its first request is dropped as well.
  Client silent(s.port());
  EXPECT_TRUE(silent.ReadUntilClosed());
}

// The server's ends of its open connections on `port` in this process: the
// connected sockets whose own port it is.
int serverConns(int port) {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      sockaddr_storage self{}, peer{};
      socklen_t sl = sizeof self, pl = sizeof peer;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
        continue;
      int own = self.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&self)->sin_port)
                : self.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&self)->sin6_port)
                                             : -1;
      n += own == port;
    }
    ::closedir(d);
  }
  return n;
}

// The threads of this process, as the kernel counts them. (A listing of
// /proc/self/task that runs while threads end can miss one that is still
// there: a count taken so fell below one taken after it.)
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  ADD_FAILURE() << "no thread count in /proc/self/status";
  return -1;
}

// Whether, within kPatience, the process is down to `most` threads or fewer.
// A thread that a loop ends leaves the loop's count before it has ended.
bool threadsDownTo(int most) {
  return testkit::Eventually([&] { return threadCount() <= most; }, kPatience);
}

// Waits until the threads of servers that earlier tests ended are gone (they
// end on their own, some while a test already runs), so that what a test
// counts is its own server's; false when they are still there after the
// test's patience.
bool earlierServersEnded() { return threadsDownTo(16); }

// The threads of the process with all that the loop of `s` keeps, its
// monitor's thread among them, which a first request need not start (when
// two of a set's threads happen to wait for its events, neither is the
// last). Taken at rest.
int usualThreads(const TestServer& s) {
  const bool monitor = internal::LoopThreadsOf(s.server()).monitor;
  return threadCount() + (monitor ? 0 : 1);
}

// What the loop of `s` holds, for failure messages.
std::string describe(const TestServer& s) {
  internal::LoopThreads t = internal::LoopThreadsOf(s.server());
  return std::to_string(t.threads) + " threads, " + std::to_string(t.waiting) + " waiting, " +
         std::to_string(t.parked) + " parked, in " + std::to_string(t.shape.sets) + " sets of " +
         std::to_string(t.shape.threadsPerSet) + (t.monitor ? ", with" : ", without") + " the monitor";
}

// Whether, within kPatience, the loop of `s` comes to rest with the threads
// it keeps for good, no more (those added have ended) and no fewer: each set
// has one thread waiting for its events and the rest parked.
::testing::AssertionResult loopSettles(const TestServer& s) {
  auto deadline = Clock::now() + kPatience;
  internal::LoopThreads t;
  for (;;) {
    t = internal::LoopThreadsOf(s.server());
    bool resting = t.waiting == t.shape.sets && t.waiting + t.parked == t.threads;
    if (resting && t.threads <= t.shape.threads()) break;
    if (Clock::now() > deadline) {
      return ::testing::AssertionFailure() << t.threads << " threads, " << t.waiting << " waiting, " << t.parked
                                           << " parked, in " << t.shape.sets << " sets";
    }
    std::this_thread::sleep_for(5ms);  // polling, not timing
  }
  if (t.threads != t.shape.threads()) {
    return ::testing::AssertionFailure() << "the loop rests with " << t.threads << " threads, not " << t.shape.threads()
                                         << " (" << t.shape.sets << " sets of " << t.shape.threadsPerSet << ")";
  }
  return ::testing::AssertionSuccess();
}

// Whether, within kPatience, every thread of the loop of `s` waits for
// events or is parked: none is serving a connection or on its way back.
bool noThreadServes(const TestServer& s) {
  auto deadline = Clock::now() + kPatience;
  for (;;) {
    internal::LoopThreads t = internal::LoopThreadsOf(s.server());
    if (t.waiting + t.parked == t.threads) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);  // polling, not timing
  }
}

TEST(ServerTest, TimeLimitsOfAnyLengthHold) {
  // Limits of 0 or less are no time at all; very long ones (a setting's or
  // a test's) are as good as for ever, and never wrap into the past (every
  // connection closed at once) or from far below 0 into the future (never
  // closed).
  using std::chrono::milliseconds;
  constexpr milliseconds kMillennium = std::chrono::hours(24 * 365 * 1000);
  struct Case {
    const char* name;
    bool idle;  // the limit is idleTimeout (a connection between requests), else readHeaderTimeout
    milliseconds limit;
    bool closes;  // whether the connection is closed for it
  };
  const Case cases[] = {
      {"idle, 0", true, 0ms, true},
      {"idle, below 0", true, -5ms, true},
      {"idle, a millennium below 0", true, -kMillennium, true},
      {"idle, the least", true, milliseconds::min(), true},
      {"idle, a millennium", true, kMillennium, false},
      {"idle, the most", true, milliseconds::max(), false},
      {"head, 0", false, 0ms, true},
      {"head, below 0", false, -5ms, true},
      {"head, a millennium below 0", false, -kMillennium, true},
      {"head, the least", false, milliseconds::min(), true},
      {"head, a millennium", false, kMillennium, false},
      {"head, the most", false, milliseconds::max(), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The other limit is short, so that deadlines are checked often.
    ServerOptions o;
    o.idleTimeout = tc.idle ? tc.limit : 200ms;
    o.readHeaderTimeout = tc.idle ? 200ms : tc.limit;
    TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
    Client c(s.port());
    if (tc.idle) {
      c.Send(get("/"));
      ASSERT_EQ(c.Read().body, "ok");
    }
    if (tc.closes) {
      // A connection with no time for its head may be closed at the first
      // check after its accept, before it could be seen open: its close is
      // what tells.
      EXPECT_TRUE(c.ReadUntilClosed());
      continue;
    }
    // A head's time runs from the accept: the checks counted below are
    // checks of this connection's deadline.
    if (!tc.idle) {
      ASSERT_TRUE(testkit::Eventually([&] { return serverConns(s.port()) == 1; }, kPatience));
    }
    // Still open once the deadlines have been checked a few times since.
    const uint64_t sweeps = internal::LoopThreadsOf(s.server()).sweeps;
    ASSERT_TRUE(
        testkit::Eventually([&] { return internal::LoopThreadsOf(s.server()).sweeps >= sweeps + 3; }, kPatience));
    c.Send(get("/"));
    EXPECT_EQ(c.Read().body, "ok");
  }
}

TEST(ServerTest, ShutdownWaitsForHandlersAsLongAsItIsAllowed) {
  // A limit of 0 or less waits for no handler; a very long one waits for
  // them all, however long it is.
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds limit;
    bool waits;
  };
  const Case cases[] = {
      {"0", 0ms, false},
      {"below 0", -5ms, false},
      {"the least", milliseconds::min(), false},
      {"a millennium", std::chrono::hours(24 * 365 * 1000), true},
      {"the most", milliseconds::max(), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The handler may outlive a Shutdown that does not wait, so what it uses is shared.
    auto started = std::make_shared<Signal>();
    auto cancelled = std::make_shared<Signal>();
    auto release = std::make_shared<Signal>();
    auto s = std::make_unique<TestServer>([=](ResponseWriter& w, Request& r) {
      started->Set();
      (void)r.ctx.Wait(kPatience);
      cancelled->Set();
      (void)release->Wait();
      w.Write("bye");
    });
    Client c(s->port());
    c.Send(get("/"));
    ASSERT_TRUE(started->Wait());
    auto stop = std::async(std::launch::async, [&] { s->Stop(tc.limit); });
    ASSERT_TRUE(cancelled->Wait()) << "the handler's context was not cancelled";
    if (tc.waits) {
      EXPECT_NE(stop.wait_for(0s), std::future_status::ready) << "Shutdown did not wait for the handler";
      release->Set();
      EXPECT_EQ(c.Read().body, "bye");
    } else {
      EXPECT_EQ(stop.wait_for(kPatience), std::future_status::ready) << "Shutdown waited for the handler";
      release->Set();
    }
    ASSERT_EQ(stop.wait_for(kPatience), std::future_status::ready) << "Shutdown hangs";
  }
}

TEST(ServerTest, SlowHeadsHoldNoThreads) {
  // Heads left unfinished, as a connection's first request or behind a
  // request sent with them in one piece (answered first).
  struct Case {
    const char* name;
    bool behindARequest;
  };
  const Case cases[] = {{"first head", false}, {"head behind a request", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(earlierServersEnded()) << threadCount() << " threads";
    // A set whose threads get no CPU for a while (on a busy machine) gets
    // one more, as a set held by handlers does: such a thread soon ends.
    ServerOptions o;
    o.extraThreadIdle = 200ms;
    TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
    // A request answered first: the process has all the threads the server
    // starts.
    Client other(s.port());
    other.Send(get("/"));
    ASSERT_EQ(other.Read().status, 200);
    const int usual = usualThreads(s);
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 300; ++i) {
      slow.push_back(std::make_unique<Client>(s.port()));
      slow.back()->Send((tc.behindARequest ? get("/") : "") + "GET / HTTP/1.1\r\nHo");
    }
    if (tc.behindARequest) {
      for (auto& c : slow) ASSERT_EQ(c->Read().body, "ok");
    }
    other.Send(get("/"));
    EXPECT_EQ(other.Read().status, 200);
    EXPECT_LT(threadCount(), 64);
    EXPECT_TRUE(loopSettles(s));
    EXPECT_TRUE(threadsDownTo(usual)) << threadCount() << " threads, " << usual
                                      << " before the slow heads; the loop: " << describe(s);
    // Each head, once complete, is answered.
    for (auto& c : slow) c->Send("st: t\r\n\r\n");
    for (auto& c : slow) ASSERT_EQ(c->Read().body, "ok");
  }
}

// Opens `n` connections that each ask for /hold, and waits until `held`
// (guarded by `mu`, signalled on `cv` by the handler) counts all of them.
bool sendHolds(uint16_t port, int n, std::mutex& mu, std::condition_variable& cv, const int& held,
               std::vector<std::unique_ptr<Client>>& holds) {
  for (int i = 0; i < n; ++i) {
    holds.push_back(std::make_unique<Client>(port));
    holds.back()->Send(get("/hold"));
  }
  std::unique_lock<std::mutex> lk(mu);
  bool all = cv.wait_for(lk, kPatience, [&] { return held == n; });
  EXPECT_TRUE(all) << held << " of " << n << " held requests reached their handlers";
  return all;
}

TEST(ServerTest, HandlersThatBlockDoNotStarveOtherRequests) {
  // Far more held requests than the loop starts threads for at once, so that
  // every set of connections ends up with all of its threads blocked. Each
  // held request still reaches its handler, a quick request is still
  // answered, and so is the request the held ones wait for (from the same
  // client, on another connection). Once they are all answered and the
  // service rests, the threads added for them end.
  constexpr int kHeld = 100;
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool released = false;
  ASSERT_TRUE(earlierServersEnded()) << threadCount() << " threads";
  ServerOptions o;
  o.extraThreadIdle = 200ms;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        std::unique_lock<std::mutex> lk(mu);
        if (r.path == "/hold") {
          ++held;
          cv.notify_all();
          cv.wait_for(lk, kPatience, [&] { return released; });
          w.Write(released ? "released" : "not released");
          return;
        }
        if (r.path == "/release") released = true;
        cv.notify_all();
        w.Write("ok");
      },
      o);
  // A request answered first: the loop has all of its usual threads.
  Client quick(s.port());
  quick.Send(get("/"));
  ASSERT_EQ(quick.Read().body, "ok");
  const int usual = usualThreads(s);
  std::vector<std::unique_ptr<Client>> holds;
  ASSERT_TRUE(sendHolds(s.port(), kHeld, mu, cv, held, holds));
  quick.Send(get("/"));
  EXPECT_EQ(quick.Read().body, "ok");
  Client release(s.port());
  release.Send(get("/release"));
  EXPECT_EQ(release.Read().body, "ok");
  for (auto& c : holds) EXPECT_EQ(c->Read().body, "released");
  EXPECT_TRUE(threadsDownTo(usual)) << "the threads added for the held requests did not end: " << threadCount()
                                    << " threads, " << usual << " before; the loop: " << describe(s);
  // The loop still answers with the threads it kept.
  quick.Send(get("/"));
  EXPECT_EQ(quick.Read().body, "ok");
}

// Connections kept full of quick requests ("ok" each) by a thread of its
// own until stopped (or twice the test's patience has passed): thousands
// ahead on each, so that a thread serving one never finds it drained.
class Pipelines {
 public:
  Pipelines(uint16_t port, int n) : answered_(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) conns_.push_back(std::make_unique<Client>(port));
    pump_ = std::thread([this] { pump(); });
  }
  ~Pipelines() { Stop(); }
  void Stop() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
  }
  int answers() const { return total_; }
  // The fewest answers any one connection has had.
  int fewest() const {
    int n = total_;
    for (const auto& a : answered_) n = std::min(n, a.load());
    return n;
  }

 private:
  void pump() {
    constexpr int kBatch = 1024;
    std::string batch;
    for (int i = 0; i < kBatch; ++i) batch += get("/");
    std::vector<int> outstanding(conns_.size(), 0);
    std::vector<std::string> out(conns_.size()), pending(conns_.size());
    auto deadline = Clock::now() + 2 * kPatience;
    while (!stop_ && Clock::now() < deadline) {
      std::vector<pollfd> p(conns_.size());
      for (size_t i = 0; i < conns_.size(); ++i) {
        if (outstanding[i] <= 3 * kBatch) {
          out[i] += batch;
          outstanding[i] += kBatch;
        }
        ssize_t w = ::send(conns_[i]->fd(), out[i].data(), out[i].size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) out[i].erase(0, static_cast<size_t>(w));
        p[i] = {conns_[i]->fd(), static_cast<short>(POLLIN | (out[i].empty() ? 0 : POLLOUT)), 0};
      }
      ::poll(p.data(), p.size(), 10);
      for (size_t i = 0; i < conns_.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        char buf[65536];
        ssize_t r = ::recv(conns_[i]->fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) continue;
        pending[i].append(buf, static_cast<size_t>(r));
        size_t at, from = 0;
        while ((at = pending[i].find("\r\n\r\nok", from)) != std::string::npos) {
          from = at + 6;
          --outstanding[i];
          ++answered_[i];
          ++total_;
        }
        pending[i].erase(0, from);
      }
    }
  }

  std::vector<std::unique_ptr<Client>> conns_;
  std::vector<std::atomic<int>> answered_;
  std::atomic<int> total_{0};
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

TEST(ServerTest, AThreadHeldByAPipeliningClientDoesNotStarveOthers) {
  // Every set's threads are blocked in handlers or kept busy by clients that
  // pipeline without end (their requests keep ending, but the threads never
  // find them drained): the other pipelining connections and a new request
  // are still served.
  constexpr int kHeld = 100;
  constexpr int kPipelining = 32;  // at least two in every set
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool released = false;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") {
      std::unique_lock<std::mutex> lk(mu);
      ++held;
      cv.notify_all();
      cv.wait_for(lk, kPatience, [&] { return released; });
    }
    w.Write("ok");
  });
  std::vector<std::unique_ptr<Client>> holds;
  ASSERT_TRUE(sendHolds(s.port(), kHeld, mu, cv, held, holds));
  Pipelines pipes(s.port(), kPipelining);
  auto started = Clock::now() + kPatience;
  while (pipes.answers() < 10000 && Clock::now() < started) std::this_thread::yield();  // polling, not timing
  EXPECT_GE(pipes.answers(), 10000);
  Client quick(s.port());
  quick.Send(get("/"));
  EXPECT_EQ(quick.Read().body, "ok");
  pipes.Stop();
  {
    std::lock_guard<std::mutex> lk(mu);
    released = true;
    cv.notify_all();
  }
  for (auto& c : holds) EXPECT_EQ(c->Read().body, "ok");
}

TEST(ServerTest, PipeliningClientsTakeTurnsOnTheLoopsThreads) {
  // Twice as many connections as the loop keeps threads, each with
  // thousands of requests ahead all the time: the threads take turns with
  // them, so every connection is served and no thread is added for the
  // ones that would otherwise wait.
  //
  // A set whose threads all get no CPU for a while (on a busy machine) is
  // stuck as much as one whose threads never hand a connection back, and
  // gets a thread: a run may add some now and then, but not every time. Up
  // to five runs, each on a server of its own; in every one, threads must
  // have handed connections back.
  size_t keeps = 0, most = 0;
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run + 1);
    TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); });
    const internal::LoopShape shape = internal::LoopThreadsOf(s.server()).shape;
    keeps = shape.threads();
    Pipelines pipes(s.port(), static_cast<int>(2 * keeps));
    most = 0;
    auto deadline = Clock::now() + kPatience;
    while (pipes.fewest() < 1000 && Clock::now() < deadline) {
      most = std::max(most, internal::LoopThreadsOf(s.server()).threads);
      std::this_thread::sleep_for(1ms);  // polling, not timing
    }
    const internal::LoopThreads after = internal::LoopThreadsOf(s.server());
    most = std::max(most, after.threads);
    ASSERT_GE(pipes.fewest(), 1000) << "a connection waited";
    ASSERT_GT(after.handBacks, 0u) << "no thread handed a pipelining connection back";
    if (most <= keeps + 4) break;
  }
  EXPECT_LE(most, keeps + 4) << "threads grew from " << keeps << " to " << most << " in every run";
}

// Keeps every connection busy with `perConn` quick requests ("ok" each),
// pipelined so that each always has more waiting (up to 64 unanswered), from
// one thread; returns the most threads this process had meanwhile, or -1
// when the answers did not all come in time.
int steadyLoad(const std::vector<int>& fds, int perConn) {
  constexpr int kBatch = 32;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += get("/");
  std::vector<int> sent(fds.size(), 0), answered(fds.size(), 0);
  std::vector<std::string> pending(fds.size());
  auto sendBatch = [&](size_t i) {
    // A batch fits the socket buffers: no send waits for answers to be read.
    if (::send(fds[i], batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) {
      return false;
    }
    sent[i] += kBatch;
    return true;
  };
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!sendBatch(i) || !sendBatch(i)) return -1;
  }
  size_t done = 0;
  int most = threadCount();
  auto deadline = Clock::now() + 6 * kPatience;
  std::vector<pollfd> p(fds.size());
  while (done < fds.size()) {
    if (Clock::now() > deadline) return -1;
    for (size_t i = 0; i < fds.size(); ++i) p[i] = {answered[i] < perConn ? fds[i] : -1, POLLIN, 0};
    if (::poll(p.data(), p.size(), 1000) < 0) return -1;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t r = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) return -1;
      pending[i].append(buf, static_cast<size_t>(r));
      size_t at;
      while ((at = pending[i].find("\r\n\r\nok")) != std::string::npos) {
        pending[i].erase(0, at + 6);
        if (++answered[i] == perConn) ++done;
      }
      if (sent[i] < perConn && sent[i] - answered[i] <= kBatch && !sendBatch(i)) return -1;
    }
    most = std::max(most, threadCount());
  }
  return most;
}

TEST(ServerTest, ASteadyLoadOfQuickRequestsAddsNoThreads) {
  ASSERT_TRUE(earlierServersEnded()) << threadCount() << " threads";
  // Every connection always has a next request waiting, so the loop's
  // threads are all busy all the time; but requests keep ending, so no set
  // is stuck, and the threads started at first are all there is.
  TestServer s([](ResponseWriter& w, Request&) {
    // Some work, as a real handler does: the server, not the client, is
    // what the load waits for.
    uint64_t h = 1469598103934665603u;
    for (int i = 0; i < 20000; ++i) h = (h ^ static_cast<uint64_t>(i)) * 1099511628211u;
    w.Write(h != 0 ? "ok" : "ok!");
  });
  constexpr int kConns = 256;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(clients.back()->connected());
    fds.push_back(clients.back()->fd());
  }
  int first = steadyLoad(fds, 256);
  ASSERT_GT(first, 0) << "the first load was not answered in time";
  // A set whose threads get no CPU for a while (on a busy machine) is stuck
  // as much as one whose handlers block, and gets a thread: a load may add
  // some now and then, but not every time. Up to three loads, each against
  // the threads the one before left.
  int before = first, most = 0;
  for (int load = 0; load < 3; ++load) {
    most = steadyLoad(fds, 512);
    ASSERT_GT(most, 0) << "a later load was not answered in time";
    EXPECT_LT(most, kConns / 2);
    if (most <= before + 4) break;
    before = most;
  }
  EXPECT_LE(most, before + 4) << "threads grew from " << before << " to " << most << " under a steady load";
}

// Context switches of all of this process's threads so far.
long switches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// CPU time of all of this process's threads so far.
std::chrono::microseconds cpuTime() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Whether, within kPatience, the process comes to rest: a stretch of 200 ms
// in which all of its threads together switch at most 20 times and use at
// most 10 ms of CPU (a loop at rest wakes only for its idle deadlines, a few
// times a second).
bool comesToRest() {
  auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    long before = switches();
    auto cpuBefore = cpuTime();
    std::this_thread::sleep_for(200ms);  // the stretch measured, not a wait for an event
    if (switches() - before <= 20 && cpuTime() - cpuBefore <= 10ms) return true;
  }
  return false;
}

// A test server whose requests for /hold wait in their handlers until
// Release() (as streams, after sending "data: 1\n\n", when `streams`); it
// answers other requests "ok" at once. The held handlers end before the
// server does, whatever fails.
class HoldingServer {
 public:
  explicit HoldingServer(bool streams, ServerOptions o = {})
      : srv_([this, streams](ResponseWriter& w, Request& r) { serve(w, r, streams); }, o) {}
  ~HoldingServer() { Release(); }

  // Opens `n` connections that ask for /hold, and waits until all of them
  // have reached their handlers.
  bool Hold(int n, std::vector<std::unique_ptr<Client>>& holds) {
    return sendHolds(srv_.port(), n, mu_, cv_, held_, holds);
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  const TestServer& test() const { return srv_; }
  uint16_t port() const { return srv_.port(); }

 private:
  void serve(ResponseWriter& w, Request& r, bool streams) {
    if (r.path == "/hold") {
      if (streams) {
        w.Write("data: 1\n\n");
        w.Flush();
      }
      std::unique_lock<std::mutex> lk(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait_for(lk, 3 * kPatience, [&] { return released_; });
    }
    w.Write("ok");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;           // guarded by mu_
  bool released_ = false;  // guarded by mu_
  TestServer srv_;         // last: stops first
};

TEST(ServerTest, HeldHandlersLeaveTheLoopAtRest) {
  // Streams held open with nothing to send, one alone or so many that every
  // set of connections has all of its threads held: once no request is
  // coming, the loop uses no CPU, and it still serves the next request.
  struct Case {
    const char* name;
    int held;
  };
  const Case cases[] = {{"one stream", 1}, {"a hundred streams", 100}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HoldingServer s(true);
    std::vector<std::unique_ptr<Client>> holds;
    ASSERT_TRUE(s.Hold(tc.held, holds));
    for (auto& c : holds) ASSERT_TRUE(c->ReadUntil("data: 1\n\n"));
    EXPECT_TRUE(comesToRest()) << "the loop kept waking while handlers were held";
    Client quick(s.port());
    quick.Send(get("/"));
    EXPECT_EQ(quick.Read().body, "ok");
    s.Release();
    for (auto& c : holds) EXPECT_TRUE(c->ReadUntil("0\r\n\r\n"));
  }
}

TEST(ServerTest, ConnectionCapClosesIdleOnesThenAnswers503) {
  ServerOptions o;
  o.maxConnections = 3;
  Signal release;
  std::atomic<int> busy{0};
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++busy;
          release.Wait();
        }
        w.Write("ok");
      },
      o);
  // Idle connections make room: the oldest idle one is closed for a new one.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(s.port()));
    idle.back()->Send(get("/"));
    ASSERT_EQ(idle.back()->Read().status, 200);
  }
  // The client has its answer before the thread that sent it has handed
  // the connection back to the loop (a connection mid-answer is busy, and
  // a new one is refused rightly): the fourth comes once no thread serves.
  ASSERT_TRUE(noThreadServes(s));
  auto fourth = std::make_unique<Client>(s.port());
  fourth->Send(get("/"));
  EXPECT_EQ(fourth->Read().status, 200);
  EXPECT_TRUE(idle.front()->ReadUntilClosed());
  idle.clear();
  fourth->Close();
  // Until the server has seen those closes (they may still be counted, or
  // mid-answer and not idle yet) a new connection can be refused rightly.
  auto closed = Clock::now() + kPatience;
  while (serverConns(s.port()) > 0 && Clock::now() < closed) std::this_thread::yield();  // polling, not timing
  ASSERT_EQ(serverConns(s.port()), 0);

  // Busy connections do not: past the cap the answer is 503 and a close.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(s.port()));
    held.back()->Send(get("/hold"));
  }
  auto deadline = Clock::now() + kPatience;
  while (busy < 3 && Clock::now() < deadline) std::this_thread::yield();  // polling, not timing
  ASSERT_EQ(busy, 3);
  Client over(s.port());
  over.Send(get("/"));
  auto r = over.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header["connection"], "close");
  EXPECT_TRUE(over.ReadUntilClosed());
  release.Set();
  for (auto& c : held) EXPECT_EQ(c->Read().status, 200);
}

// Event streams left open count against a cap of their own, per client
// address and in all: plain requests still find room with every connection
// slot's worth of streams open, a stream past the cap is answered 503, and a
// stream that ends gives its place back.
TEST(ServerTest, EventStreamsHaveACapOfTheirOwn) {
  struct Case {
    size_t perClient, total, accepted;
  };
  const Case cases[] = {{4, 100, 4}, {100, 3, 3}};
  for (const Case& c : cases) {
    ServerOptions o;
    o.maxConnections = 2;
    o.maxStreamsPerClient = c.perClient;
    o.maxStreams = c.total;
    TestServer s(
        [](ResponseWriter& w, Request& r) {
          if (r.path == "/events") {
            w.header().Set("Content-Type", "text/event-stream");
            if (!w.Write(": hello\n\n") || !w.Flush()) return;
            r.ctx.Wait(kPatience);  // until the client goes away
            return;
          }
          w.Write("ok");
        },
        o);
    auto openStream = [&] {
      auto cl = std::make_unique<Client>(s.port());
      cl->Send(get("/events"));
      return cl;
    };
    std::vector<std::unique_ptr<Client>> streams;
    for (size_t i = 0; i < c.accepted; ++i) {
      streams.push_back(openStream());
      ASSERT_TRUE(streams.back()->ReadUntil(": hello\n\n")) << "stream " << i;
    }
    // A connection the client just closed holds its slot until the server
    // sees the close; an answer of the connection cap, which is not what is
    // tested here, is asked again.
    auto withRoom = [](auto ask) {
      auto r = ask();
      for (auto deadline = Clock::now() + kPatience;
           r.status == 503 && r.body.find("too many connections") != std::string::npos && Clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);  // polling, not timing
        r = ask();
      }
      return r;
    };
    for (int i = 0; i < 3; ++i) {
      auto r = withRoom([&] {
        Client plain(s.port());
        plain.Send(get("/"));
        return plain.Read();
      });
      EXPECT_EQ(r.status, 200) << "plain request " << i << " with " << c.accepted << " streams open";
      EXPECT_EQ(r.body, "ok");
    }
    std::unique_ptr<Client> over;
    auto r = withRoom([&] {
      over = openStream();
      return over->Read();
    });
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "503 Service Unavailable: too many event streams\n");
    EXPECT_EQ(r.header["connection"], "close");

    // One stream ends: a new one takes its place once the server saw the close.
    streams.front()->Close();
    streams.erase(streams.begin());
    bool admitted = false;
    for (auto deadline = Clock::now() + kPatience; !admitted && Clock::now() < deadline;) {
      auto next = openStream();
      if (next->ReadUntil(": hello\n\n")) {
        admitted = true;
        streams.push_back(std::move(next));
      }
    }
    EXPECT_TRUE(admitted) << "a closed stream's place was not given back";
  }
}

TEST(ServerTest, ManyIdleConnectionsHoldNoThreads) {
  ASSERT_TRUE(earlierServersEnded()) << threadCount() << " threads";
  // Each connection costs two descriptors here, the client's and the server's.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  const int n = static_cast<int>(std::min<rlim_t>(5000, (rl.rlim_cur - 200) / 2));
  ASSERT_GT(n, 100) << "too few descriptors allowed";
  // The default cap (1024) is below n: idle connections make room for others.
  TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); });
  {
    Client first(s.port());
    first.Send(get("/"));
    ASSERT_EQ(first.Read().status, 200);
  }
  const int usual = usualThreads(s);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < n; ++i) {
    idle.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 10 == 0) {
      // Some of them have served a request before going quiet.
      idle.back()->Send(get("/"));
      ASSERT_EQ(idle.back()->Read().status, 200);
    }
  }
  for (int i = 0; i < 20; ++i) {
    Client other(s.port());
    other.Send(get("/"));
    ASSERT_EQ(other.Read().status, 200);
  }
  EXPECT_LE(threadCount(), usual);
  EXPECT_LT(threadCount(), 64);
  EXPECT_TRUE(loopSettles(s));
}

TEST(ServerTest, TheLoopKeepsItsThreadsWhateverTheyAreLeftToIdle) {
  // Threads added while handlers block end once unused for extraThreadIdle;
  // the loop keeps the threads it started with, however short that time
  // (0 and less: at once), and rests with them.
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
  };
  const Case cases[] = {
      {"for a while", 200ms},
      {"for a moment", 1ms},
      {"not at all", 0ms},
      {"less than not at all", -5ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.extraThreadIdle = tc.idle;
    HoldingServer hs(false, o);
    const TestServer& s = hs.test();
    EXPECT_TRUE(loopSettles(s)) << "once started";
    // One held request more than every set keeps threads for (connections
    // go to the sets in turn): each set gets a thread beyond its own.
    const internal::LoopShape shape = internal::LoopThreadsOf(s.server()).shape;
    const int n = static_cast<int>((shape.threadsPerSet + 1) * shape.sets);
    std::vector<std::unique_ptr<Client>> holds;
    ASSERT_TRUE(hs.Hold(n, holds));
    EXPECT_GT(internal::LoopThreadsOf(s.server()).threads, shape.threads());
    hs.Release();
    for (auto& c : holds) EXPECT_EQ(c->Read().body, "ok");
    EXPECT_TRUE(loopSettles(s)) << "once the held requests were answered";
    EXPECT_TRUE(comesToRest()) << "the loop kept waking at rest";
    Client quick(s.port());
    quick.Send(get("/"));
    EXPECT_EQ(quick.Read().body, "ok");
  }
}

TEST(LoopShape, StaysWithinTheThreadTargetOnAnyMachine) {
  // Whatever the machine, the loop has threads standing by for handlers
  // that block, and the threads it keeps leave room under 64 (1000 idle
  // connections hold fewer than 64 threads in the whole service) for the
  // rest of the service and for threads added while handlers block.
  for (size_t cores = 0; cores <= 4096; ++cores) {
    SCOPED_TRACE(testing::Message() << cores << " cores");
    internal::LoopShape shape = internal::LoopShapeFor(cores);
    ASSERT_GE(shape.sets, 1u);
    ASSERT_LE(shape.sets, std::max<size_t>(1, cores));
    ASSERT_GE(shape.threadsPerSet, 2u);
    ASSERT_GE(shape.threads(), 16u);
    ASSERT_LE(shape.threads(), 32u);
  }
}

TEST(ListenTest, PortsAndAddressInUse) {
  auto l = Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  uint16_t port = (*l)->Port();
  EXPECT_GT(port, 0);
  EXPECT_EQ((*l)->Addr(), "127.0.0.1:" + std::to_string(port));

  auto again = Listen("127.0.0.1", port);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), base::Kind::kExist));
  EXPECT_THAT(again.error().Message(), testing::HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(base::ToLower(again.error().Message()), testing::HasSubstr("address already in use"));

  (*l)->Close();
  auto reopened = Listen("127.0.0.1", port);
  EXPECT_TRUE(reopened.ok());

  auto v6 = Listen("::1", 0);
  if (v6.ok()) {
    EXPECT_THAT((*v6)->Addr(), testing::StartsWith("[::1]:"));
  }
  auto named = Listen("localhost", 0);
  ASSERT_TRUE(named.ok());
  EXPECT_THAT((*named)->Addr(), testing::StartsWith("127.0.0.1:"));
}

// The descriptor of this process's socket listening on port; -1 when none.
int listeningFd(uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int accepting = 0;
    socklen_t len = sizeof accepting;
    sockaddr_in at{};
    socklen_t atLen = sizeof at;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &atLen) == 0 && at.sin_family == AF_INET &&
        ntohs(at.sin_port) == port)
      return fd;
  }
  return -1;
}

// A child being started holds a copy of every descriptor until it runs its
// program (the copy here stands for it): a closed listener no longer takes
// connections, and a service started next on its port can listen there.
TEST(ListenTest, ClosedListenerFreesItsPortWhileACopyLives) {
  auto l = Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  const uint16_t port = (*l)->Port();
  const int copy = ::dup(listeningFd(port));
  ASSERT_GE(copy, 0);
  (*l)->Close();

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int connectErr = errno;
  ::close(client);
  EXPECT_EQ(connected, -1);
  EXPECT_EQ(connectErr, ECONNREFUSED);

  auto next = Listen("127.0.0.1", port);
  EXPECT_TRUE(next.ok()) << next.error().Message();
  ::close(copy);
}

}  // namespace
}  // namespace pelmar::http
