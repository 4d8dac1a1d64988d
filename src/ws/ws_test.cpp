// Both sides over real loopback sockets: the dial and the upgrade against
// each other, a TLS peer on Beast, and a raw peer that upgrades by hand and
// then never reads.
#include "ws/ws.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What one side received, for the test to wait on; the callbacks hold it.
struct Inbox : std::enable_shared_from_this<Inbox> {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Type>> got;
  std::optional<base::Error> end;

  std::function<void(std::string, Type)> onMessage() {
    return [self = shared_from_this()](std::string data, Type type) {
      std::lock_guard<std::mutex> l(self->mu);
      self->got.emplace_back(std::move(data), type);
      self->cv.notify_all();
    };
  }
  std::function<void(const base::Error&)> onEnd() {
    return [self = shared_from_this()](const base::Error& why) {
      std::lock_guard<std::mutex> l(self->mu);
      self->end = why;
      self->cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 30s, [&] { return got.size() >= n; });
  }
  std::optional<base::Error> waitEnd() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 30s, [&] { return end.has_value(); });
    return end;
  }
};

// An http::Server on 127.0.0.1 whose handler each test gives.
class WsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = http::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    port_ = (*l)->Port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_.Serve(std::move(l)); });
  }
  void TearDown() override {
    srv_.Shutdown(5000ms);
    thread_.join();
  }
  std::string url(const std::string& path) const { return base::Format("ws://127.0.0.1:%d%s", port_, path); }

  // Upgrades, sends the greeting (when given), then echoes every message
  // with its type until the peer leaves.
  static void echo(http::ResponseWriter& w, http::Request& r, const Options& opts = {},
                   const std::string& greeting = "") {
    auto s = Accept(w, r, opts);
    if (!s.ok()) return;
    Socket* sock = s->get();
    if (!greeting.empty()) (void)sock->Send(greeting);
    testkit::Signal over;
    sock->Start([sock](std::string data, Type type) { (void)sock->Send(std::move(data), type); },
                [&](const base::Error&) { over.Set(); });
    over.Wait(60s);
  }

  // The handler of the requests from now on (one still running keeps its own).
  // A handler that upgrades outlives the test: Shutdown does not wait for a
  // connection taken over, so what it touches after the test's last wait on
  // it (a Signal it still waits on, the clock of its socket) is its own, held
  // by shared_ptr, not the test's locals.
  void serve(std::function<void(http::ResponseWriter&, http::Request&)> f) {
    std::lock_guard<std::mutex> l(mu_);
    serve_ = std::move(f);
  }

  std::mutex mu_;  // guards serve_
  std::function<void(http::ResponseWriter&, http::Request&)> serve_;
  http::Server srv_{[this](http::ResponseWriter& w, http::Request& r) {
    std::function<void(http::ResponseWriter&, http::Request&)> f;
    {
      std::lock_guard<std::mutex> l(mu_);
      f = serve_;
    }
    f(w, r);
  }};
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(WsTest, TextAndBinaryMessagesGoBothWays) {
  // The server greets with the two fields the dial gave.
  serve([](http::ResponseWriter& w, http::Request& r) {
    echo(w, r, {}, r.header.Get("Authorization") + "|" + r.header.Get("X-Pelmar"));
  });
  DialOptions o;
  o.headers = {{"Authorization", "Bearer tok"}, {"X-Pelmar", "1"}};
  auto c = Dial(base::Context::Background(), url("/echo"), o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto in = std::make_shared<Inbox>();
  (*c)->Start(in->onMessage(), in->onEnd());
  const std::string big(5u << 20, 'b');
  const std::string bytes("\0\1\2\xff", 4);
  ASSERT_TRUE((*c)->Send("hello").ok());
  ASSERT_TRUE((*c)->Send(bytes, Type::kBinary).ok());
  ASSERT_TRUE((*c)->Send(big, Type::kText).ok());
  ASSERT_TRUE(in->waitFor(4));
  EXPECT_EQ(in->got[0].first, "Bearer tok|1");
  EXPECT_EQ(in->got[1], std::make_pair(std::string("hello"), Type::kText));
  EXPECT_EQ(in->got[2], std::make_pair(bytes, Type::kBinary));
  EXPECT_EQ(in->got[3].first.size(), big.size());
  EXPECT_TRUE((*c)->Ping(base::Context::Background(), 10s).ok());
}

TEST_F(WsTest, ARefusedUpgradeGivesItsStatusAndTheStartOfItsBody) {
  struct Case {
    int status;
    std::string body;
    std::string kept;
  } cases[] = {
      {401, "unauthorized", "unauthorized\n"},
      {403, std::string(100u << 10, 'x'), std::string(kMaxRefusalBody, 'x')},
      {404, "", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    serve([&](http::ResponseWriter& w, http::Request& r) {
      if (c.body.empty()) return http::NotFound(w, r);
      http::Error(w, c.body, c.status);
    });
    auto d = Dial(base::Context::Background(), url("/x"));
    ASSERT_FALSE(d.ok()) << c.status;
    EXPECT_TRUE(base::Is(d.error(), base::Kind::kRefused)) << d.error().Message();
    const Refusal* r = base::DetailOf<Refusal>(d.error());
    ASSERT_NE(r, nullptr) << c.status;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.kept) << c.status;
  }
}

TEST_F(WsTest, DialErrors) {
  for (const char* bad : {"http://127.0.0.1:1/x", "ws://", "not a url"}) {
    auto d = Dial(base::Context::Background(), bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_TRUE(base::Is(d.error(), base::Kind::kInvalid)) << bad;
  }
  // Nobody listens.
  auto none = Dial(base::Context::Background(), "ws://127.0.0.1:1/x");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), base::Kind::kNotConnected)) << none.error().Message();

  // A server that never answers the upgrade: the caller's context ends it.
  auto held = std::make_shared<testkit::Signal>(), release = std::make_shared<testkit::Signal>();
  serve([held, release](http::ResponseWriter&, http::Request&) {
    held->Set();
    release->Wait(30s);
  });
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    held->Wait(30s);
    ctx.Cancel();
  });
  auto d = Dial(ctx, url("/held"));
  canceller.join();
  release->Set();
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(base::Is(d.error(), base::Kind::kCanceled)) << d.error().Message();
}

TEST_F(WsTest, ReadLimits) {
  struct Case {
    size_t limit;
    size_t size;
    bool echoed;
  } cases[] = {
      {1024, 1024, true},
      {1024, 1025, false},
      // None: beyond what Beast takes by default (16 MB).
      {0, 20u << 20, true},
  };
  for (const Case& c : cases) {
    serve([&](http::ResponseWriter& w, http::Request& r) {
      Options o;
      o.readLimit = c.limit;
      echo(w, r, o);
    });
    DialOptions o;
    o.readLimit = 0;
    auto d = Dial(base::Context::Background(), url("/echo"), o);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    auto in = std::make_shared<Inbox>();
    (*d)->Start(in->onMessage(), in->onEnd());
    ASSERT_TRUE((*d)->Send(std::string(c.size, 'm')).ok());
    if (c.echoed) {
      ASSERT_TRUE(in->waitFor(1)) << c.size;
      EXPECT_EQ(in->got[0].first.size(), c.size);
    } else {
      // The server ends the connection; nothing comes back.
      ASSERT_TRUE(in->waitEnd().has_value()) << c.size;
      EXPECT_TRUE(in->got.empty());
    }
  }
}

TEST_F(WsTest, ClosingSendsWhatIsQueuedThenTheCodeAndReason) {
  serve([&](http::ResponseWriter& w, http::Request& r) {
    auto s = Accept(w, r);
    if (!s.ok()) return;
    auto mine = std::make_shared<Inbox>();
    (*s)->Start(mine->onMessage(), mine->onEnd());
    (void)(*s)->Send("one");
    (void)(*s)->Send("two");
    (*s)->Close(4001, "remote_replaced");
    EXPECT_FALSE((*s)->Send("late").ok());
    mine->waitEnd();
  });
  auto d = Dial(base::Context::Background(), url("/close"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto in = std::make_shared<Inbox>();
  (*d)->Start(in->onMessage(), in->onEnd());
  auto why = in->waitEnd();
  ASSERT_TRUE(why.has_value());
  EXPECT_TRUE(base::Is(*why, base::Kind::kNotConnected));
  const CloseFrame* f = base::DetailOf<CloseFrame>(*why);
  ASSERT_NE(f, nullptr) << why->Message();
  EXPECT_EQ(f->code, 4001);
  EXPECT_EQ(f->reason, "remote_replaced");
  ASSERT_EQ(in->got.size(), 2u);
  EXPECT_EQ(in->got[1].first, "two");
  EXPECT_FALSE((*d)->Send("after").ok());
}

// A message's parts, with a mark at each one's start so that a part lost,
// doubled or moved shows.
std::vector<std::string> partsOf(const std::vector<size_t>& sizes) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string p(sizes[i], static_cast<char>('a' + i % 26));
    if (!p.empty()) p[0] = static_cast<char>('0' + i % 10);
    parts.push_back(std::move(p));
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& p : parts) all += p;
  return all;
}

TEST_F(WsTest, AMessageSentInPartsArrivesWholeEitherWay) {
  // The client masks its writes through a buffer of 256 KiB: parts longer
  // than it, and parts that end inside it, both ways; empty parts and none.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases{
      {"none", {}},
      {"one empty", {0}},
      {"small ones with empty ones between", {12, 0, 5, 0, 0, 1}},
      {"frames of a multiplexer", {12, 128u << 10, 12, 128u << 10, 12, 7}},
      {"longer than the write buffer", {300u << 10, 1, 600u << 10}},
  };
  serve([](http::ResponseWriter& w, http::Request& r) {
    auto s = Accept(w, r);
    if (!s.ok()) return;
    Socket* sock = s->get();
    testkit::Signal over;
    // Echoes each message cut back into the parts the client's next case
    // uses: the first byte, then the rest in two.
    sock->Start(
        [sock](std::string data, Type type) {
          std::vector<std::string> back;
          if (!data.empty()) {
            back.push_back(data.substr(0, 1));
            const size_t half = (data.size() - 1) / 2;
            back.push_back(data.substr(1, half));
            back.push_back(data.substr(1 + half));
          }
          (void)sock->SendParts(std::move(back), type);
        },
        [&](const base::Error&) { over.Set(); });
    over.Wait(60s);
  });
  auto d = Dial(base::Context::Background(), url("/parts"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto in = std::make_shared<Inbox>();
  (*d)->Start(in->onMessage(), in->onEnd());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::vector<std::string> parts = partsOf(cases[i].sizes);
    const Type type = i % 2 ? Type::kText : Type::kBinary;
    ASSERT_TRUE((*d)->SendParts(parts, type).ok());
    ASSERT_TRUE(in->waitFor(i + 1));
    std::lock_guard<std::mutex> l(in->mu);
    EXPECT_EQ(in->got[i].second, type);
    EXPECT_TRUE(in->got[i].first == joined(parts))
        << "got " << in->got[i].first.size() << " bytes of " << joined(parts).size();
  }
}

TEST_F(WsTest, ACloseDuringASendInPartsFollowsTheWholeMessage) {
  // Messages of 8 MiB in parts, more than the sockets' buffers take at
  // once, so that the close is asked while the first is being written.
  const std::vector<std::string> parts = partsOf(std::vector<size_t>(64, 128u << 10));
  const std::string whole = joined(parts);
  auto mine = std::make_shared<Inbox>();
  testkit::Signal accepted;
  serve([mine, &accepted](http::ResponseWriter& w, http::Request& r) {
    auto s = Accept(w, r);
    if (!s.ok()) return;
    (*s)->Start(mine->onMessage(), mine->onEnd());
    accepted.Set();
    mine->waitEnd();
  });
  auto d = Dial(base::Context::Background(), url("/parts-close"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto in = std::make_shared<Inbox>();
  (*d)->Start(in->onMessage(), in->onEnd());
  ASSERT_TRUE(accepted.Wait(30s));
  ASSERT_TRUE((*d)->SendParts(parts, Type::kBinary).ok());
  ASSERT_TRUE((*d)->SendParts(parts, Type::kBinary).ok());
  (*d)->Close(4001, "remote_replaced");
  EXPECT_FALSE((*d)->SendParts(parts, Type::kBinary).ok());
  auto why = mine->waitEnd();
  ASSERT_TRUE(why.has_value());
  const CloseFrame* f = base::DetailOf<CloseFrame>(*why);
  ASSERT_NE(f, nullptr) << why->Message();
  EXPECT_EQ(f->code, 4001);
  EXPECT_EQ(f->reason, "remote_replaced");
  std::lock_guard<std::mutex> l(mine->mu);
  ASSERT_EQ(mine->got.size(), 2u);
  for (const auto& [data, type] : mine->got) {
    EXPECT_EQ(type, Type::kBinary);
    EXPECT_TRUE(data == whole) << "got " << data.size() << " bytes of " << whole.size();
  }
  auto mineEnd = in->waitEnd();
  EXPECT_TRUE(mineEnd.has_value());
}

TEST_F(WsTest, AServerSocketWhosePeerLeftGoesAtOnce) {
  // The server's idle timer (150 s) must not hold the socket's end.
  testkit::Signal gone;
  serve([&](http::ResponseWriter& w, http::Request& r) {
    auto s = Accept(w, r);
    if (!s.ok()) return;
    auto mine = std::make_shared<Inbox>();
    (*s)->Start(mine->onMessage(), mine->onEnd());
    mine->waitEnd();
    s->reset();
    gone.Set();
  });
  {
    auto d = Dial(base::Context::Background(), url("/leave"));
    ASSERT_TRUE(d.ok()) << d.error().Message();
    ASSERT_TRUE((*d)->Send("bye").ok());
  }
  EXPECT_TRUE(gone.Wait(std::chrono::seconds(30)));
}

TEST_F(WsTest, CallbacksOnTheIOThreadSeeEveryMessageInOrderThenTheEnd) {
  // The server echoes from its I/O thread and drops its socket from onEnd.
  testkit::Signal gone;
  serve([&](http::ResponseWriter& w, http::Request& r) {
    Options o;
    o.callbacksOnIOThread = true;
    auto s = Accept(w, r, o);
    if (!s.ok()) return;
    Socket* sock = s->release();
    sock->Start([sock](std::string data, Type type) { (void)sock->Send("echo " + data, type); },
                [sock, &gone](const base::Error&) {
                  delete sock;
                  gone.Set();
                });
  });
  DialOptions o;
  o.callbacksOnIOThread = true;
  auto d = Dial(base::Context::Background(), url("/inline"), o);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto in = std::make_shared<Inbox>();
  (*d)->Start(in->onMessage(), in->onEnd());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*d)->Send(std::to_string(i)).ok());
  ASSERT_TRUE(in->waitFor(100));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(in->got[i].first, "echo " + std::to_string(i));
  (*d)->Close(1000, "done");
  auto why = in->waitEnd();
  ASSERT_TRUE(why);
  EXPECT_TRUE(gone.Wait(std::chrono::seconds(30)));
  d->reset();
}

TEST_F(WsTest, WithCallbacksOnTheIOThreadAnEndBeforeStartIsToldAtStart) {
  // The server drops each connection at once.
  serve([](http::ResponseWriter& w, http::Request& r) { (void)Accept(w, r); });
  DialOptions o;
  o.callbacksOnIOThread = true;
  for (bool start : {true, false}) {
    SCOPED_TRACE(start ? "started after the end" : "never started");
    auto d = Dial(base::Context::Background(), url("/gone"), o);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    // Writing to the closed connection ends it on this side.
    ASSERT_TRUE(testkit::Eventually([&] { return !(*d)->Send("x").ok(); }));
    if (start) {
      auto in = std::make_shared<Inbox>();
      (*d)->Start(in->onMessage(), in->onEnd());
      auto why = in->waitEnd();
      ASSERT_TRUE(why.has_value()) << "onEnd never came";
      EXPECT_TRUE(base::Is(*why, base::Kind::kNotConnected)) << why->Message();
    }
    d->reset();  // returns: the I/O thread has ended
  }
}

TEST_F(WsTest, SendsFromManyThreadsAtOnceArriveWholeAndInEachSendersOrder) {
  // Small messages beside ones larger than the socket takes at once, so that
  // writes started by senders meet writes the I/O thread finishes.
  struct Case {
    const char* name;
    bool onIOThread;
  };
  for (const Case& c : {Case{"reading thread", false}, Case{"I/O thread", true}}) {
    SCOPED_TRACE(c.name);
    serve([&](http::ResponseWriter& w, http::Request& r) {
      Options o;
      o.callbacksOnIOThread = c.onIOThread;
      echo(w, r, o);
    });
    DialOptions o;
    o.callbacksOnIOThread = c.onIOThread;
    auto d = Dial(base::Context::Background(), url("/many"), o);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    auto in = std::make_shared<Inbox>();
    (*d)->Start(in->onMessage(), in->onEnd());
    constexpr int kSenders = 6, kEach = 40;
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t)
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string m = base::Format("%d %d ", t, i);
          m.resize(i % 8 == 0 ? (600u << 10) : m.size() + 20, static_cast<char>('a' + t));
          EXPECT_TRUE((*d)->Send(std::move(m)).ok());
        }
      });
    for (auto& t : senders) t.join();
    ASSERT_TRUE(in->waitFor(kSenders * kEach));
    std::vector<int> next(kSenders, 0);
    for (const auto& [m, type] : in->got) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(m.c_str(), "%d %d ", &t, &i), 2) << m.substr(0, 40);
      ASSERT_TRUE(t >= 0 && t < kSenders);
      EXPECT_EQ(i, next[t]++) << "sender " << t;
      EXPECT_EQ(m.size(), i % 8 == 0 ? (600u << 10) : base::Format("%d %d ", t, i).size() + 20);
      EXPECT_EQ(m.back(), static_cast<char>('a' + t));
    }
    d->reset();
  }
}

TEST_F(WsTest, ACallbackHeldOnTheIOThreadHoldsBackNeitherSendsNorTheirEnd) {
  // The server's callback for "hold" waits until the test lets it go; the
  // server's other thread sends meanwhile. That callback may still be
  // waking from release when the test ends: the signals are shared.
  auto holding = std::make_shared<testkit::Signal>(), release = std::make_shared<testkit::Signal>(),
       sentWhileHeld = std::make_shared<testkit::Signal>();
  serve([holding, release, sentWhileHeld](http::ResponseWriter& w, http::Request& r) {
    Options o;
    o.callbacksOnIOThread = true;
    auto s = Accept(w, r, o);
    if (!s.ok()) return;
    testkit::Signal over;
    (*s)->Start(
        [holding, release](std::string data, Type) {
          if (data != "hold") return;
          holding->Set();
          release->Wait(30s);
        },
        [&](const base::Error&) { over.Set(); });
    ASSERT_TRUE(holding->Wait(30s));
    EXPECT_TRUE((*s)->Send("while held").ok());
    sentWhileHeld->Set();
    over.Wait(60s);
  });
  auto d = Dial(base::Context::Background(), url("/held"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto in = std::make_shared<Inbox>();
  (*d)->Start(in->onMessage(), in->onEnd());
  ASSERT_TRUE((*d)->Send("hold").ok());
  ASSERT_TRUE(sentWhileHeld->Wait(30s));
  ASSERT_TRUE(in->waitFor(1));
  EXPECT_EQ(in->got[0].first, "while held");
  release->Set();
  d->reset();
}

// A client that upgrades by hand and then reads nothing more.
struct Deaf {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  explicit Deaf(uint16_t port) {
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(sock, asio::buffer(std::string("GET /deaf HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                               "Sec-WebSocket-Version: 13\r\n\r\n")));
    std::string head;
    asio::read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n");
  }
};

TEST_F(WsTest, TheWriteLimitEndsTheConnectionWhileACallbackHoldsTheIOThread) {
  // The server's side holds its clock and what it waits on: its handler
  // still waits for the end, then drops its socket, after the test's wait
  // for the same end has returned.
  struct State {
    base::ManualClock clock;
    testkit::Signal holding, release, ended;
    std::optional<base::Status> afterLimit;
  };
  auto st = std::make_shared<State>();
  serve([st](http::ResponseWriter& w, http::Request& r) {
    Options o;
    o.clock = &st->clock;
    o.writeLimit = 10s;
    o.callbacksOnIOThread = true;
    auto s = Accept(w, r, o);
    if (!s.ok()) return;
    (*s)->Start(
        [st](std::string, Type) {
          st->holding.Set();
          st->release.Wait(30s);
        },
        [st](const base::Error&) { st->ended.Set(); });
    ASSERT_TRUE(st->holding.Wait(30s));
    // More than the kernel's buffers hold: the write waits for the peer.
    EXPECT_TRUE((*s)->Send(std::string(64u << 20, 'w')).ok());
    ASSERT_TRUE(testkit::Eventually([&] { return st->clock.Pending() == 1; }));
    st->clock.Advance(10s);
    st->afterLimit = (*s)->Send("more");
    st->release.Set();
    st->ended.Wait(30s);
  });
  // A peer that sends one message (masked, as a client's are) and then
  // reads nothing.
  Deaf peer(port_);
  const char frame[] = {'\x81', '\x84', 0, 0, 0, 0, 'h', 'o', 'l', 'd'};
  asio::write(peer.sock, asio::buffer(frame, sizeof frame));
  ASSERT_TRUE(st->ended.Wait(30s));
  ASSERT_TRUE(st->afterLimit.has_value());
  EXPECT_FALSE(st->afterLimit->ok()) << "the connection outlived its write limit";
}

TEST_F(WsTest, APeerThatStopsReadingEndsItsConnectionBeforeTheQueueGrows) {
  constexpr size_t kPiece = 256u << 10;
  size_t taken = 0;
  std::optional<base::Error> refused;
  testkit::Signal sent;
  auto in = std::make_shared<Inbox>();
  serve([&, in](http::ResponseWriter& w, http::Request& r) {
    Options o;
    o.queueLimit = 1u << 20;
    auto s = Accept(w, r, o);
    if (!s.ok()) return;
    (*s)->Start(in->onMessage(), in->onEnd());
    // Far more than the kernel's buffers hold: the queue fills.
    for (; taken < 4096; ++taken) {
      if (auto st = (*s)->Send(std::string(kPiece, 'q')); !st.ok()) {
        refused = st.error();
        break;
      }
    }
    sent.Set();
    in->waitEnd();
  });
  Deaf peer(port_);
  ASSERT_TRUE(sent.Wait(30s));
  auto why = in->waitEnd();
  ASSERT_TRUE(why.has_value());
  EXPECT_TRUE(base::Is(*why, base::Kind::kNotConnected));
  ASSERT_TRUE(refused.has_value()) << "all " << taken << " pieces were queued";
  // What went into the socket's buffers, plus at most the queue's limit.
  EXPECT_LT(taken * kPiece, 64u << 20);
  EXPECT_NE(refused->Message().find("stopped reading"), std::string::npos) << refused->Message();
}

TEST_F(WsTest, AWriteThatTakesLongerThanItsLimitEndsTheConnection) {
  base::ManualClock clock;
  testkit::Signal sent;
  auto in = std::make_shared<Inbox>();
  serve([&, in](http::ResponseWriter& w, http::Request& r) {
    Options o;
    o.clock = &clock;
    o.writeLimit = 10s;
    auto s = Accept(w, r, o);
    if (!s.ok()) return;
    (*s)->Start(in->onMessage(), in->onEnd());
    // More than the kernel's buffers hold: the write waits for the peer.
    EXPECT_TRUE((*s)->Send(std::string(64u << 20, 'w')).ok());
    sent.Set();
    in->waitEnd();
  });
  Deaf peer(port_);
  ASSERT_TRUE(sent.Wait(30s));
  // The write's time limit is armed; its passing ends the connection.
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(9s);
  {
    std::lock_guard<std::mutex> l(in->mu);
    EXPECT_FALSE(in->end.has_value());
  }
  clock.Advance(1s);
  auto why = in->waitEnd();
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->Message().find("stopped reading"), std::string::npos) << why->Message();
}

TEST_F(WsTest, ACloseBehindASendInPartsThatTheWireNeverTakesEndsAtTheWriteLimit) {
  // The close frame waits for the message ahead of it; a peer that reads
  // nothing holds both until the message's write limit ends the connection.
  struct State {
    base::ManualClock clock;
    testkit::Signal closed;
  };
  auto st = std::make_shared<State>();
  auto in = std::make_shared<Inbox>();
  serve([st, in](http::ResponseWriter& w, http::Request& r) {
    Options o;
    o.clock = &st->clock;
    o.writeLimit = 10s;
    auto s = Accept(w, r, o);
    if (!s.ok()) return;
    (*s)->Start(in->onMessage(), in->onEnd());
    EXPECT_TRUE((*s)->SendParts(partsOf(std::vector<size_t>(64, 1u << 20)), Type::kBinary).ok());
    (*s)->Close(1000, "");
    st->closed.Set();
    in->waitEnd();
  });
  Deaf peer(port_);
  ASSERT_TRUE(st->closed.Wait(30s));
  ASSERT_TRUE(testkit::Eventually([&] { return st->clock.Pending() == 1; }));
  st->clock.Advance(10s);
  auto why = in->waitEnd();
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->Message().find("stopped reading"), std::string::npos) << why->Message();
}

TEST_F(WsTest, ACloseWhoseAnswerNeverComesEndsTheConnection) {
  // The peer takes the message and the close frame into its socket's
  // buffers and never answers: the close's own limit (5 s of real time, on
  // Beast's timers) ends the connection, while the read still waits (the
  // tunnel's way: callbacks on the I/O thread).
  auto in = std::make_shared<Inbox>();
  auto closed = std::make_shared<testkit::Signal>();
  serve([in, closed](http::ResponseWriter& w, http::Request& r) {
    Options o;
    o.callbacksOnIOThread = true;
    auto s = Accept(w, r, o);
    if (!s.ok()) return;
    (*s)->Start(in->onMessage(), in->onEnd());
    EXPECT_TRUE((*s)->SendParts(partsOf({12, 100, 0, 7}), Type::kBinary).ok());
    (*s)->Close(1000, "");
    closed->Set();
    in->waitEnd();
  });
  Deaf peer(port_);
  ASSERT_TRUE(closed->Wait(30s));
  auto why = in->waitEnd();
  ASSERT_TRUE(why.has_value()) << "the connection outlived its close";
  EXPECT_TRUE(base::Is(*why, base::Kind::kNotConnected)) << why->Message();
}

TEST_F(WsTest, APingWithoutPongTimesOut) {
  base::ManualClock clock;
  std::optional<base::Status> pinged;
  testkit::Signal done;
  serve([&](http::ResponseWriter& w, http::Request& r) {
    Options o;
    o.clock = &clock;
    auto s = Accept(w, r, o);
    if (!s.ok()) return;
    auto in = std::make_shared<Inbox>();
    (*s)->Start(in->onMessage(), in->onEnd());
    pinged = (*s)->Ping(base::Context::Background(), 15s);
    done.Set();
  });
  Deaf peer(port_);
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(15s);
  ASSERT_TRUE(done.Wait(30s));
  ASSERT_TRUE(pinged.has_value());
  ASSERT_FALSE(pinged->ok());
  EXPECT_TRUE(base::Is(pinged->error(), base::Kind::kTimeout)) << pinged->error().Message();
}

// --- wss:// ---------------------------------------------------------------------------

// A self-signed certificate for 127.0.0.1 and its key, in PEM.
std::pair<std::string, std::string> selfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pelmar test"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  std::string cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  std::string k = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, k};
}

// An echo server over TLS on 127.0.0.1, on Beast, for one connection at a time.
class TLSEcho {
 public:
  TLSEcho(const std::string& cert, const std::string& key) : tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate(asio::buffer(cert), asio::ssl::context::pem);
    tls_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TLSEcho() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  using stream = beast::websocket::stream<asio::ssl::stream<tcp::socket>>;
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto ws = std::make_shared<stream>(std::move(s), tls_);
      ws->next_layer().async_handshake(asio::ssl::stream_base::server, [this, ws](beast::error_code ec2) {
        if (!ec2)
          ws->async_accept([this, ws](beast::error_code ec3) {
            if (!ec3) echo(ws, std::make_shared<beast::flat_buffer>());
          });
      });
      accept();
    });
  }
  void echo(std::shared_ptr<stream> ws, std::shared_ptr<beast::flat_buffer> b) {
    ws->async_read(*b, [this, ws, b](beast::error_code ec, size_t) {
      if (ec) return;
      ws->text(ws->got_text());
      ws->async_write(b->data(), [this, ws, b](beast::error_code ec2, size_t) {
        b->consume(b->size());
        if (!ec2) echo(ws, b);
      });
    });
  }

  asio::io_context ioc_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  uint16_t port_ = acceptor_.local_endpoint().port();
  std::thread thread_;
};

TEST(TLS, DialsCheckTheCertificateAgainstTheTrustedRootsAndTheName) {
  testkit::TempDir dir("ws-tls");
  auto [cert, key] = selfSigned();
  dir.Write("trusted.pem", cert);
  dir.Write("other.pem", selfSigned().first);
  dir.Write("roots/.keep", "");
  TLSEcho server(cert, key);
  struct Case {
    const char* roots;
    const char* host;
    bool ok;
  } cases[] = {
      {"trusted.pem", "127.0.0.1", true},
      {"other.pem", "127.0.0.1", false},
      // The certificate names 127.0.0.1 only.
      {"trusted.pem", "localhost", false},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv env({{"SSL_CERT_FILE", dir.str(c.roots)}, {"SSL_CERT_DIR", dir.str("roots")}});
    auto d = Dial(base::Context::Background(), base::Format("wss://%s:%d/tls", c.host, server.Port()));
    ASSERT_EQ(d.ok(), c.ok) << c.roots << " " << c.host << ": " << (d.ok() ? "" : d.error().Message());
    if (!c.ok) {
      EXPECT_TRUE(base::Is(d.error(), base::Kind::kNotConnected)) << d.error().Message();
      continue;
    }
    auto in = std::make_shared<Inbox>();
    (*d)->Start(in->onMessage(), in->onEnd());
    ASSERT_TRUE((*d)->Send("over tls").ok());
    ASSERT_TRUE(in->waitFor(1));
    EXPECT_EQ(in->got[0].first, "over tls");
  }
}

}  // namespace
}  // namespace pelmar::ws
