// Event streams over a real loopback connection, read with testkit's client.
#include "http/sse.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "testkit/sse.h"
#include "testkit/wait.h"

namespace pelmar::http {
namespace {

using namespace std::chrono_literals;

using testkit::Signal;

// A server on a free port of 127.0.0.1, shut down at the end of the test.
class StreamServer {
 public:
  explicit StreamServer(Handler h) : srv_(std::move(h)) {
    // Port 0 lets the system choose a free port, which is read back before the listener moves into
    // the thread.
    auto l = Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    port_ = (*l)->Port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_.Serve(std::move(l)); });
  }
  ~StreamServer() {
    // Serve has to return before the join can, and the thread must be gone before srv_ is
    // destroyed.
    srv_.Shutdown(3000ms);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  Server srv_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// An event written in pieces arrives as one event, whole, also when it is
// far larger than one block; the event after it follows intact.
TEST(EventStream, AnEventInPiecesArrivesWhole) {
  // Each quoted string is 1002 bytes, so with the commas the body passes 64 KiB several times:
  // four blocks are written while it runs, and the rest goes out with the closing blank line.
  const std::string piece(1000, 'x');
  StreamServer s([&](ResponseWriter& w, Request& r) {
    EventStream st(w, r.ctx);
    bool ok = st.SendPieces("snapshot", [&](const EventStream::Sink& out) {
      // Stops at the first false, as the sink asks of a body.
      if (!out("[")) return false;
      for (int i = 0; i < 300; ++i)
        if (!out((i ? ",\"" : "\"") + piece + "\"")) return false;
      return out("]");
    });
    if (ok) st.Send("push", "{}");
  });
  testkit::SSEClient c(s.port(), "/events");
  auto e = c.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "snapshot");
  // Two brackets, 300 strings of 1002 bytes and 299 commas make 300,901 bytes; a lost or doubled
  // block would change the sum.
  EXPECT_EQ(e->data.size(), 2 + 300 * 1002 + 299);
  EXPECT_EQ(e->data.substr(0, 4), "[\"xx");
  EXPECT_EQ(e->data.substr(e->data.size() - 3), "x\"]");
  // Shows that the blank line closed the long event: otherwise this one would run into it.
  e = c.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "push");
  EXPECT_EQ(e->data, "{}");
}

TEST(EventStream, EachEventReachesTheClientWhenSent) {
  // Declared before the server, so they are destroyed after its thread has been joined; the
  // handler refers to both.
  Signal gotFirst, done;
  StreamServer s([&](ResponseWriter& w, Request& r) {
    EventStream st(w, r.ctx);
    st.SendValue("snapshot", boost::json::value{{"n", 1}});
    if (!gotFirst.Wait()) return;  // the client holds the first event before the second exists
    // The line feed in the text is escaped by the JSON writer, so the data stays on one line and
    // is not split by send.
    st.queue()->PushValue("push", boost::json::value{{"n", 2}, {"text", "a\nb"}});
    // One push is far below the default capacity of 256, so no resync is needed here.
    st.Run(nullptr);
    done.Set();
  });
  testkit::SSEClient c(s.port(), "/events");
  auto e = c.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(c.status(), 200);
  EXPECT_EQ(c.Header("content-type"), "text/event-stream");
  EXPECT_EQ(c.Header("cache-control"), "no-store");
  EXPECT_EQ(c.Header("x-accel-buffering"), "no");
  EXPECT_EQ(c.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(e->name, "snapshot");
  EXPECT_EQ(e->data, R"({"n":1})");
  // Only now may the handler push the second event, so the first must have been flushed by itself.
  gotFirst.Set();
  e = c.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "push");
  EXPECT_EQ(e->data, R"({"n":2,"text":"a\nb"})");
  c.Close();
  // Run has no other reason to return, so this shows that closing the client ended it.
  EXPECT_TRUE(done.Wait());
}

TEST(EventStream, PingsWhileIdle) {
  StreamServer s([&](ResponseWriter& w, Request& r) {
    EventStreamOptions o;
    // Short enough for two pings to arrive quickly with nothing in the queue.
    o.ping = 20ms;
    EventStream st(w, r.ctx, o);
    st.Run(nullptr);
  });
  testkit::SSEClient c(s.port(), "/events");
  for (int i = 0; i < 2; ++i) {
    auto e = c.Next();
    ASSERT_TRUE(e);
    // Pings are comment lines, not events, so this test reads with Next and checks the flag.
    EXPECT_TRUE(e->comment);
    EXPECT_EQ(e->data, "ping");
  }
  // A ping counts as the first write too, so it brings the stream's headers with it.
  EXPECT_EQ(c.Header("content-type"), "text/event-stream");
}

TEST(EventStream, OverflowDropsTheQueueForOneSnapshot) {
  std::atomic<size_t> overflows{0};
  StreamServer s([&](ResponseWriter& w, Request& r) {
    EventStreamOptions o;
    // The fifth push overflows and the sixth finds the resync already asked for, so six pushes
    // count as one overflow.
    o.queue = 4;
    EventStream st(w, r.ctx, o);
    auto q = st.queue();
    int resyncs = 0;
    // A slow client: more pushes than the queue holds wait before the stream runs.
    for (int i = 1; i <= 6; ++i) q->Push("push", std::to_string(i));
    // Read before Run, so the figure covers only the six pushes above.
    overflows = q->overflows();
    st.Run([&](EventStream& es) {
      ++resyncs;
      if (!es.Send("snapshot", "{\"upTo\":6}")) return false;
      // TakeUntil has cleared the resync and released the lock by now, so this push neither blocks
      // nor gets skipped; the next pass of Run picks it up.
      q->Push("push", "7");  // what comes after the snapshot still arrives
      return true;
    });
    // Reached only when Run has returned, after the client has gone or the server shuts down.
    EXPECT_EQ(resyncs, 1);
  });
  testkit::SSEClient c(s.port(), "/events");
  auto e = c.NextEvent();
  ASSERT_TRUE(e);
  // The snapshot comes first and none of the pushes 1 to 6 before it, as the overflow dropped them
  // all.
  EXPECT_EQ(e->name, "snapshot");
  EXPECT_EQ(e->data, R"({"upTo":6})");
  e = c.NextEvent();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "push");
  EXPECT_EQ(e->data, "7");
  EXPECT_EQ(overflows.load(), 1u);
}

// Streams on one shared queue: every stream gets every push in its order,
// whichever thread pushes and however the streams interleave.
TEST(EventStream, SharedQueueReachesEveryStreamInOrder) {
  constexpr int kStreams = 5, kPushes = 400;
  // Room for one more than all the pushes, so even a stream that has read nothing cannot overflow
  // and each number must arrive.
  auto shared = std::make_shared<EventQueue>(kPushes + 1);
  std::mutex mu;
  std::condition_variable cv;
  int attached = 0;
  StreamServer s([&](ResponseWriter& w, Request& r) {
    EventStream st(w, r.ctx, shared);
    st.Send("snapshot", "{}");
    {
      // Counted after the stream is built, and so attached to the queue: a push from then on
      // reaches it.
      std::lock_guard<std::mutex> lock(mu);
      ++attached;
    }
    cv.notify_all();
    st.Run(nullptr);
  });
  std::vector<std::unique_ptr<testkit::SSEClient>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<testkit::SSEClient>(s.port(), "/events"));
    auto e = clients.back()->NextEvent();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "snapshot");
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Pushing sooner could miss a stream not yet attached, which would then wait for numbers it
    // never gets.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return attached == kStreams; }));
  }
  // Pushes from a thread of its own, so that the streams read and fall asleep while events keep
  // coming.
  std::thread pusher([&] {
    for (int i = 1; i <= kPushes; ++i) shared->Push("push", std::to_string(i));
  });
  // Clients are read one after another, so the later ones fall behind, which the capacity allows
  // for.
  for (auto& c : clients) {
    for (int i = 1; i <= kPushes; ++i) {
      auto e = c->NextEvent();
      ASSERT_TRUE(e) << "push " << i;
      // Comparing with the counter catches a lost, doubled or reordered push at the first one that
      // differs.
      ASSERT_EQ(e->data, std::to_string(i));
    }
  }
  pusher.join();
  EXPECT_EQ(shared->overflows(), 0u);
}

// A stream that stops reading falls behind alone: it gets one fresh snapshot
// and what follows it, while the stream beside it on the same queue gets
// every push and no resync.
TEST(EventStream, SharedQueueResyncsOnlyTheStalledStream) {
  auto shared = std::make_shared<EventQueue>(4);
  Signal slowAttached, releaseSlow;
  std::atomic<int> fastResyncs{0}, slowResyncs{0};
  StreamServer s([&](ResponseWriter& w, Request& r) {
    EventStream st(w, r.ctx, shared);
    st.Send("snapshot", "{}");
    const bool slow = r.path == "/slow";
    if (slow) {
      slowAttached.Set();
      // The stream is already attached but does not take anything until released, so its events
      // pile up in the queue.
      if (!releaseSlow.Wait()) return;
    }
    st.Run([&](EventStream& es) {
      ++(slow ? slowResyncs : fastResyncs);
      return es.Send("snapshot", "{\"fresh\":true}");
    });
  });
  testkit::SSEClient slow(s.port(), "/slow");
  ASSERT_TRUE(slow.NextEvent());
  ASSERT_TRUE(slowAttached.Wait());
  testkit::SSEClient fast(s.port(), "/fast");
  ASSERT_TRUE(fast.NextEvent());
  for (int i = 1; i <= 10; ++i) {
    shared->Push("push", std::to_string(i));
    // Waiting for each event before the next push keeps the fast stream at most one behind, well
    // under the capacity of 4.
    auto e = fast.NextEvent();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, std::to_string(i));
  }
  // The slow stream overflows at push 5; pushes 6 to 10 only move its place along, so the count
  // stays at 1.
  EXPECT_EQ(shared->overflows(), 1u);
  releaseSlow.Set();
  // Once the fresh snapshot has arrived the resync is over, so push 11 below must come as an
  // ordinary event.
  auto e = slow.NextEvent();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "snapshot");
  EXPECT_EQ(e->data, R"({"fresh":true})");
  shared->Push("push", "11");
  // Both streams read from the same place again: the slow one has skipped 1 to 10 and goes on with
  // 11.
  for (auto* c : {&slow, &fast}) {
    e = c->NextEvent();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, "11");
  }
  EXPECT_EQ(slowResyncs.load(), 1);
  EXPECT_EQ(fastResyncs.load(), 0);
}

TEST(EventStream, OverflowWithoutResyncEndsTheStream) {
  Signal ended;
  StreamServer s([&](ResponseWriter& w, Request& r) {
    EventStreamOptions o;
    // One event may wait: the first push fits, the second makes two unread and asks for a resync.
    o.queue = 1;
    EventStream st(w, r.ctx, o);
    st.Send("snapshot", "{}");
    st.queue()->Push("push", "1");
    st.queue()->Push("push", "2");
    // With no resync function Run leaves its loop without writing either push.
    st.Run(nullptr);
    ended.Set();
  });
  testkit::SSEClient c(s.port(), "/events");
  auto e = c.NextEvent();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "snapshot");
  // The client sees the end after the snapshot alone, though its side never closed.
  EXPECT_TRUE(c.WaitEnd());
  EXPECT_TRUE(ended.Wait());
}

TEST(EventStream, EndsWhenTheClientGoesAway) {
  Signal running, ended;
  std::shared_ptr<EventQueue> kept;
  StreamServer s([&](ResponseWriter& w, Request& r) {
    EventStreamOptions o;
    // No ping falls due during the test, so it is not a failed write that ends the stream.
    o.ping = std::chrono::hours(1);
    EventStream st(w, r.ctx, o);
    // Held past the handler, as a producer's subscription would hold it.
    kept = st.queue();
    st.Send("snapshot", "{}");
    running.Set();
    st.Run(nullptr);
    ended.Set();
  });
  {
    // The scope ends the client while the stream sits idle in Run.
    testkit::SSEClient c(s.port(), "/events");
    ASSERT_TRUE(c.NextEvent());
    ASSERT_TRUE(running.Wait());
  }
  // Run has detached its reader by the time this is set, so the push below finds no readers and is
  // dropped.
  EXPECT_TRUE(ended.Wait());
  // A subscription that outlives the stream pushes into nothing.
  kept->Push("push", "late");
  EXPECT_EQ(kept->overflows(), 0u);
}

TEST(EventStream, EndsWithTheCallersContext) {
  base::Context stop = base::Context::WithCancel(base::Context::Background());
  StreamServer s([&](ResponseWriter& w, Request&) {
    EventStreamOptions o;
    o.ping = std::chrono::hours(1);
    // The stream follows this context instead of the request's, so the test can end it with the
    // client still connected.
    EventStream st(w, stop, o);
    st.Send("snapshot", "{}");
    st.Run(nullptr);
  });
  testkit::SSEClient c(s.port(), "/events");
  ASSERT_TRUE(c.NextEvent());
  // The stream is asleep with its next ping an hour away, so only the cancel callback can wake it
  // in time.
  stop.Cancel();
  EXPECT_TRUE(c.WaitEnd());
}

TEST(EventStream, HeadersWaitForTheFirstEvent) {
  // Before anything is sent the caller may still answer an error of its own.
  Recorder w;
  {
    // Building and destroying the stream writes nothing, so the error answer keeps its own status
    // and headers.
    EventStream st(w, base::Context::Background());
    Error(w, "no such chat", 400);
  }
  EXPECT_EQ(w.code(), 400);
  EXPECT_FALSE(w.sentHeader().Has("x-accel-buffering"));

  Recorder w2;
  EventStream st(w2, base::Context::Background());
  EXPECT_TRUE(st.Send("note", "line one\nline two"));
  EXPECT_EQ(w2.body(), "event: note\ndata: line one\ndata: line two\n\n");
  // Both data lines belong to one event and go out in a single write, hence one flush.
  EXPECT_EQ(w2.flushes(), 1);
}

}  // namespace
}  // namespace pelmar::http
