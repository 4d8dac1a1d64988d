// The server role of the multiplexer against a scripted peer that writes and
// reads raw frames on the other end of a socket pair.
#include "yamux/yamux.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace pelmar::yamux {
namespace {

using namespace std::chrono_literals;

struct Frame {
  Header h;
  std::string payload;
};

// A connection that hands the session one byte per read: every frame
// arrives split into pieces.
class trickle : public base::Stream {
 public:
  explicit trickle(std::unique_ptr<base::Stream> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n > 0 ? 1 : 0); }
  base::Status Write(std::string_view d) override { return s_->Write(d); }
  base::Status CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<base::Stream> s_;
};

// A connection that tells how many bytes the session had taken when it last
// began a read (so that a test knows the session is done with a header and
// waits for the bytes after it).
class counting : public base::Stream {
 public:
  counting(std::unique_ptr<base::Stream> s, std::atomic<size_t>* enteredAt) : s_(std::move(s)), enteredAt_(enteredAt) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    enteredAt_->store(taken_);
    auto r = s_->Read(buf, n);
    if (r.ok()) taken_ += *r;
    return r;
  }
  base::Status Write(std::string_view d) override { return s_->Write(d); }
  base::Status CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<base::Stream> s_;
  std::atomic<size_t>* enteredAt_;
  size_t taken_ = 0;  // the session's reading thread only
};

// A clock whose AfterFunc waits until the test opens it, telling whether a
// call is still under way.
class gatedClock : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return inner_.Now(); }
  std::chrono::steady_clock::time_point Monotonic() const override { return inner_.Monotonic(); }
  base::Timer AfterFunc(const base::Context& ctx, Duration d, std::function<void()> fn) override {
    std::unique_lock<std::mutex> l(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    base::Timer t = inner_.AfterFunc(ctx, d, std::move(fn));
    --inside_;
    ++done_;
    return t;
  }
  // Whether a call waits at the gate within 10 s.
  bool waitEntered() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return inside_ > 0; });
  }
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Calls under way, and calls done.
  std::pair<int, int> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return {inside_, done_};
  }

 private:
  base::ManualClock inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
  int inside_ = 0;     // guarded by mu_
  int done_ = 0;       // guarded by mu_
};

Header hdr(FrameType t, uint16_t flags, uint32_t id, uint32_t length) {
  return Header{0, static_cast<uint8_t>(t), flags, id, length};
}

class Yamux : public ::testing::Test {
 protected:
  void start(Config cfg = {}, bool split = false) {
    auto pair = base::NewSocketPair();
    ASSERT_TRUE(pair.ok());
    peer_ = std::move(pair->a);
    std::unique_ptr<base::Stream> conn = base::NewSocketStream(std::move(pair->b));
    if (split) conn = std::make_unique<trickle>(std::move(conn));
    conn = std::make_unique<counting>(std::move(conn), &enteredAt_);
    if (!cfg.clock) cfg.clock = &clock_;
    auto s = Session::Server(std::move(conn), cfg);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    sess_ = *s;
  }

  void send(const Header& h, std::string_view payload = {}) {
    std::string out = EncodeHeader(h);
    out += payload;
    sendRaw(out);
  }
  // Fails (without SIGPIPE) once the session closed the connection.
  void sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "the session closed the connection";
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The session's next frame; none when the connection ended or nothing came within 10 s.
  std::optional<Frame> next() {
    char raw[kHeaderSize];
    if (!readExact(raw, sizeof raw)) return std::nullopt;
    Frame f{DecodeHeader(raw), {}};
    if (f.h.type == static_cast<uint8_t>(FrameType::kData)) {
      f.payload.resize(f.h.length);
      if (!readExact(f.payload.data(), f.h.length)) return std::nullopt;
    }
    return f;
  }

  bool readExact(char* p, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (n > 0) {
      pollfd pf{peer_.get(), POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t r = ::recv(peer_.get(), p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  // The next frame, which must be of type t on stream id with these flags.
  Frame expect(FrameType t, uint16_t flags, uint32_t id) {
    auto f = next();
    EXPECT_TRUE(f.has_value()) << "no frame";
    if (!f) return {};
    EXPECT_EQ(f->h.type, static_cast<uint8_t>(t));
    EXPECT_EQ(f->h.flags, flags);
    EXPECT_EQ(f->h.streamID, id);
    return *f;
  }

  // Opens stream id from the peer's side, accepts it and reads the answer.
  std::unique_ptr<Stream> open(uint32_t id) {
    send(hdr(FrameType::kWindowUpdate, kFlagSYN, id, 0));
    auto s = sess_->Accept(base::Context::WithTimeout(base::Context::Background(), 10s));
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return nullptr;
    Frame ack = expect(FrameType::kWindowUpdate, kFlagACK, id);
    EXPECT_EQ(ack.h.length, 0u);
    return std::move(*s);
  }

  // Every frame the session sent before the answer to this ping (in order,
  // so whatever the session had queued before).
  std::vector<Frame> untilPing(uint32_t opaque) {
    send(hdr(FrameType::kPing, kFlagSYN, 0, opaque));
    std::vector<Frame> before;
    while (auto f = next()) {
      if (f->h.type == static_cast<uint8_t>(FrameType::kPing) && f->h.flags == kFlagACK && f->h.length == opaque)
        return before;
      before.push_back(*f);
    }
    ADD_FAILURE() << "no answer to ping " << opaque;
    return before;
  }

  // The session ends after sending Go Away with this reason.
  void expectGoAway(uint32_t code) {
    std::optional<Frame> f;
    while ((f = next()) && f->h.type != static_cast<uint8_t>(FrameType::kGoAway)) {
    }
    ASSERT_TRUE(f.has_value()) << "no Go Away";
    EXPECT_EQ(f->h.length, code);
    char c;
    EXPECT_FALSE(readExact(&c, 1)) << "the connection stays open";
    EXPECT_TRUE(sess_->IsClosed());
  }

  base::ManualClock clock_;
  base::Fd peer_;
  std::atomic<size_t> enteredAt_{0};  // outlives the session's threads
  std::shared_ptr<Session> sess_;
};

TEST(YamuxHeader, EncodesBigEndianAndBack) {
  struct Case {
    Header h;
    std::string bytes;
  } cases[] = {
      {hdr(FrameType::kData, 0, 1, 5), std::string("\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x05", 12)},
      {hdr(FrameType::kWindowUpdate, kFlagSYN | kFlagACK, 0x01020304, 0x0a0b0c0d),
       std::string("\x00\x01\x00\x03\x01\x02\x03\x04\x0a\x0b\x0c\x0d", 12)},
      {hdr(FrameType::kPing, kFlagFIN | kFlagRST, 0, 0xffffffff),
       std::string("\x00\x02\x00\x0c\x00\x00\x00\x00\xff\xff\xff\xff", 12)},
      {hdr(FrameType::kGoAway, 0, 0, kGoAwayProtocolError),
       std::string("\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 12)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeHeader(c.h), c.bytes);
    Header back = DecodeHeader(c.bytes.data());
    EXPECT_EQ(back.type, c.h.type);
    EXPECT_EQ(back.flags, c.h.flags);
    EXPECT_EQ(back.streamID, c.h.streamID);
    EXPECT_EQ(back.length, c.h.length);
  }
}

TEST_F(Yamux, AnOpeningIsAnsweredAndDataFlowsBothWays) {
  start();
  auto s = open(1);
  ASSERT_TRUE(s);
  send(hdr(FrameType::kData, 0, 1, 5), "hello");
  char buf[16];
  auto n = s->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
  ASSERT_TRUE(s->Write("world").ok());
  Frame f = expect(FrameType::kData, 0, 1);
  EXPECT_EQ(f.payload, "world");
  // A Data frame may open a stream as well.
  send(hdr(FrameType::kData, kFlagSYN, 3, 2), "hi");
  auto t = sess_->Accept(base::Context::Background());
  ASSERT_TRUE(t.ok());
  expect(FrameType::kWindowUpdate, kFlagACK, 3);
  n = (*t)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hi");
}

TEST_F(Yamux, FramesSplitIntoSinglesArriveWhole) {
  start({}, true);
  auto s = open(1);
  ASSERT_TRUE(s);
  send(hdr(FrameType::kData, kFlagFIN, 1, 3), "abc");
  std::string got;
  char buf[8];
  for (;;) {
    auto n = s->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abc");
}

TEST_F(Yamux, WritesWaitForTheWindowAndGoOnWhenItIsGranted) {
  start();
  auto s = open(1);
  ASSERT_TRUE(s);
  const std::string body(kInitialWindow + 10, 'x');
  std::thread writer([&] { EXPECT_TRUE(s->Write(body).ok()); });
  size_t got = 0;
  while (got < kInitialWindow) {
    Frame f = expect(FrameType::kData, 0, 1);
    ASSERT_GT(f.payload.size(), 0u);
    got += f.payload.size();
  }
  EXPECT_EQ(got, kInitialWindow);
  // Nothing more comes while the window is used up.
  EXPECT_TRUE(untilPing(7).empty());
  send(hdr(FrameType::kWindowUpdate, 0, 1, 10));
  Frame rest = expect(FrameType::kData, 0, 1);
  EXPECT_EQ(rest.payload.size(), 10u);
  writer.join();
}

TEST_F(Yamux, ReadingHalfTheWindowGrantsItAgain) {
  start();
  auto s = open(1);
  ASSERT_TRUE(s);
  send(hdr(FrameType::kData, 0, 1, kInitialWindow), std::string(kInitialWindow, 'y'));
  std::vector<char> buf(kInitialWindow / 2 - 1);
  size_t read = 0;
  while (read < buf.size()) {
    auto n = s->Read(buf.data(), buf.size() - read);
    ASSERT_TRUE(n.ok());
    read += *n;
  }
  EXPECT_TRUE(untilPing(1).empty()) << "granted before half was read";
  ASSERT_TRUE(s->Read(buf.data(), 1).ok());
  Frame grant = expect(FrameType::kWindowUpdate, 0, 1);
  EXPECT_EQ(grant.h.length, kInitialWindow / 2);
}

// A frame whose bytes are still on their way when the stream is read counts
// as granted already: the grant made meanwhile leaves it out.
TEST_F(Yamux, AGrantWhileAFramesBytesArriveLeavesThemOut) {
  start();
  auto s = open(1);
  ASSERT_TRUE(s);
  constexpr uint32_t first = 200u << 10, second = kInitialWindow - first;
  send(hdr(FrameType::kData, 0, 1, first), std::string(first, 'a'));
  const size_t sent = 2 * kHeaderSize + first + kHeaderSize;  // the opening, the first frame, the second's header
  send(hdr(FrameType::kData, 0, 1, second));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (enteredAt_.load() != sent && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(enteredAt_.load(), sent) << "the session did not wait for the second frame's bytes";
  std::string buf(first, '\0');
  for (size_t read = 0; read < first;) {
    auto n = s->Read(buf.data() + read, first - read);
    ASSERT_TRUE(n.ok());
    read += *n;
  }
  Frame grant = expect(FrameType::kWindowUpdate, 0, 1);
  EXPECT_EQ(grant.h.length, first);
  sendRaw(std::string(second, 'b'));
  send(hdr(FrameType::kData, 0, 1, first), std::string(first, 'c'));  // exactly the window
  EXPECT_TRUE(untilPing(2).empty()) << "the window was granted twice, or its end refused";
  EXPECT_FALSE(sess_->IsClosed());
}

TEST_F(Yamux, DataBeyondTheWindowIsAProtocolError) {
  start();
  auto s = open(1);
  ASSERT_TRUE(s);
  send(hdr(FrameType::kData, 0, 1, kInitialWindow), std::string(kInitialWindow, 'z'));
  send(hdr(FrameType::kData, 0, 1, 1), "!");
  expectGoAway(kGoAwayProtocolError);
  EXPECT_FALSE(sess_->Accept(base::Context::Background()).ok());
  char c;
  EXPECT_FALSE(s->Read(&c, 1).ok());
}

// What a peer may not send: each ends the session with Go Away (protocol error).
TEST_F(Yamux, ForbiddenFramesEndTheSession) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // after stream 1 was opened and accepted
  } cases[] = {
      {"unknown version", {std::string("\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12)}},
      {"unknown type", {std::string("\x00\x04\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12)}},
      {"stream 0 opened", {EncodeHeader(hdr(FrameType::kWindowUpdate, kFlagSYN, 0, 0))}},
      {"even stream opened", {EncodeHeader(hdr(FrameType::kWindowUpdate, kFlagSYN, 2, 0))}},
      {"open stream opened again", {EncodeHeader(hdr(FrameType::kWindowUpdate, kFlagSYN, 1, 0))}},
      {"window beyond 32 bits", {EncodeHeader(hdr(FrameType::kWindowUpdate, 0, 1, 0xffffffff))}},
      // Refused at its header: the session reads none of its data.
      {"frame longer than the window", {EncodeHeader(hdr(FrameType::kData, 0, 1, kInitialWindow + 1))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    auto s = open(1);
    ASSERT_TRUE(s);
    for (const std::string& f : c.frames) sendRaw(f);
    expectGoAway(kGoAwayProtocolError);
    ASSERT_TRUE(sess_->Err().has_value());
    EXPECT_NE(sess_->Err()->Message().find("protocol error"), std::string::npos) << sess_->Err()->Message();
  }
}

// A session ending on a protocol error sets the Go Away's time limit on its
// reading thread; closing the session waits for that, so that the caller may
// free the clock (and whatever the connection refers to) once Close returns.
TEST_F(Yamux, CloseReturnsOnlyOnceTheReaderIsDoneWithTheClock) {
  gatedClock gate;
  Config cfg;
  cfg.keepAlive = false;  // the Go Away's limit is the only timer
  cfg.clock = &gate;
  start(cfg);
  sendRaw(std::string("\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12));  // unknown type
  ASSERT_TRUE(gate.waitEntered()) << "the session did not set the Go Away's limit";
  gate.open();
  sess_->Close();
  EXPECT_EQ(gate.calls(), std::make_pair(0, 1)) << "Close returned while the reader still used the clock";
  expectGoAway(kGoAwayProtocolError);
}

TEST_F(Yamux, PingsAreEchoedEvenInAFlood) {
  start();
  constexpr uint32_t kPings = 20000;
  std::string flood;
  for (uint32_t i = 1; i <= kPings; ++i) flood += EncodeHeader(hdr(FrameType::kPing, kFlagSYN, 0, i));
  std::thread writer([&] { sendRaw(flood); });
  for (uint32_t i = 1; i <= kPings; ++i) {
    Frame f = expect(FrameType::kPing, kFlagACK, 0);
    ASSERT_EQ(f.h.length, i);
  }
  writer.join();
  EXPECT_FALSE(sess_->IsClosed());
}

TEST_F(Yamux, KeepAlivePingsEndTheSessionWhenUnanswered) {
  start();
  clock_.Advance(25s);
  Frame ping = expect(FrameType::kPing, kFlagSYN, 0);
  send(hdr(FrameType::kPing, kFlagACK, 0, ping.h.length));
  untilPing(99);  // the answer above has been taken
  clock_.Advance(10s);
  EXPECT_FALSE(sess_->IsClosed());
  clock_.Advance(15s);
  expect(FrameType::kPing, kFlagSYN, 0);
  clock_.Advance(10s);
  ASSERT_TRUE(sess_->IsClosed());
  EXPECT_TRUE(base::Is(*sess_->Err(), base::Kind::kTimeout)) << sess_->Err()->Message();
  char c;
  EXPECT_FALSE(readExact(&c, 1));
}

TEST_F(Yamux, AfterItsOwnEndAStreamReadsOnUntilThePeersEnd) {
  start();
  auto s = open(1);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->CloseWrite().ok());
  expect(FrameType::kWindowUpdate, kFlagFIN, 1);
  EXPECT_FALSE(s->Write("x").ok());
  std::thread late([&] {
    send(hdr(FrameType::kData, 0, 1, 4), "late");
    send(hdr(FrameType::kData, kFlagFIN, 1, 4), "data");
  });
  std::string got;
  char buf[3];
  for (;;) {
    auto n = s->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  late.join();
  EXPECT_EQ(got, "latedata");
  EXPECT_EQ(sess_->NumStreams(), 0u);
}

TEST_F(Yamux, ResetsGoBothWays) {
  start();
  auto s = open(1);
  ASSERT_TRUE(s);
  std::thread reader([&] {
    char c;
    auto r = s->Read(&c, 1);
    EXPECT_FALSE(r.ok());
  });
  send(hdr(FrameType::kWindowUpdate, kFlagRST, 1, 0));
  reader.join();
  EXPECT_FALSE(s->Write("x").ok());
  EXPECT_EQ(sess_->NumStreams(), 0u);

  auto t = open(3);
  ASSERT_TRUE(t);
  t->Reset();
  expect(FrameType::kWindowUpdate, kFlagRST, 3);
  // Late data for a reset stream is dropped, and the session goes on.
  send(hdr(FrameType::kData, 0, 3, 2), "zz");
  EXPECT_TRUE(untilPing(5).empty());
}

TEST_F(Yamux, StreamsBeyondTheBacklogAreReset) {
  start();
  for (uint32_t i = 0; i < 257; ++i) send(hdr(FrameType::kWindowUpdate, kFlagSYN, 2 * i + 1, 0));
  expect(FrameType::kWindowUpdate, kFlagRST, 2 * 256 + 1);
  auto first = sess_->Accept(base::Context::Background());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->ID(), 1u);
  EXPECT_EQ(sess_->NumStreams(), 256u);
}

TEST_F(Yamux, APeerThatNeverEndsItsDataIsResetAfterTheCloseTimeout) {
  Config cfg;
  cfg.keepAlive = false;  // no pings to answer over those minutes
  start(cfg);
  auto s = open(1);
  ASSERT_TRUE(s);
  s->Close();
  expect(FrameType::kWindowUpdate, kFlagFIN, 1);
  clock_.Advance(299s);
  EXPECT_TRUE(untilPing(3).empty());
  EXPECT_EQ(sess_->NumStreams(), 1u);
  clock_.Advance(1s);
  expect(FrameType::kWindowUpdate, kFlagRST, 1);
  EXPECT_EQ(sess_->NumStreams(), 0u);
}

TEST_F(Yamux, APeersGoAwayStopsAccepting) {
  start();
  send(hdr(FrameType::kWindowUpdate, kFlagSYN, 1, 0));
  send(hdr(FrameType::kGoAway, 0, 0, kGoAwayNormal));
  untilPing(1);
  // A stream opened before still comes; then Accept fails.
  EXPECT_TRUE(sess_->Accept(base::Context::Background()).ok());
  EXPECT_FALSE(sess_->Accept(base::Context::Background()).ok());
}

TEST_F(Yamux, TheConnectionsEndEndsTheSessionAndEveryStream) {
  start();
  auto s = open(1);
  ASSERT_TRUE(s);
  // Told on the thread that ends the session, maybe after the streams fail.
  auto told = std::make_shared<std::promise<void>>();
  std::future<void> toldDone = told->get_future();
  sess_->OnClose([told] { told->set_value(); });
  std::thread reader([&] {
    char c;
    EXPECT_FALSE(s->Read(&c, 1).ok());
  });
  peer_.reset();
  reader.join();
  EXPECT_EQ(toldDone.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sess_->Accept(base::Context::Background()).ok());
  EXPECT_FALSE(s->Write("x").ok());
}

TEST_F(Yamux, AcceptEndsWithItsContext) {
  start();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread cancel([&] { ctx.Cancel(); });
  auto r = sess_->Accept(ctx);
  cancel.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kCanceled));
  EXPECT_FALSE(sess_->IsClosed());
}

}  // namespace
}  // namespace pelmar::yamux
