// The server on handed-over connections, and streams pumped to it through
// socket pairs.
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/stream.h"
#include "http/http.h"
#include "http/pump.h"

namespace pelmar::http {
namespace {

using namespace std::chrono_literals;

// Echoes the request's body after the client's address.
void echo(ResponseWriter& w, Request& r) {
  auto body = r.ReadBody(64u << 20);
  if (!body.ok()) return Error(w, body.error().Message(), 400);
  w.header().Set("X-Remote", r.remoteAddr);
  w.header().Set("Content-Length", std::to_string(body->size()));
  w.Write(*body);
}

// Runs a real server on its own thread over a listener the tests can push connections into. The
// thread starts in the constructor's body, when every member, including the served_ it writes to,
// has been constructed.
class Handed : public ::testing::Test {
 protected:
  Handed() : srv_(echo) {
    // The server gets a copy of l_, and both copies point to the same state, so a Push or Close on
    // l_ reaches the accept loop.
    serving_ = std::thread([this] { served_ = srv_.Serve(std::make_unique<ConnListener>(l_)); });
  }
  ~Handed() override {
    // The shutdown has to come before the join, because the thread ends only when Serve returns.
    srv_.Shutdown(3000ms);
    serving_.join();
  }

  // Everything until the peer's end, waiting at most 10 s for each piece.
  static std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // A timeout leaves a marker in the text rather than an error, so a test can tell a
      // connection that stayed open from one that ended.
      if (::poll(&p, 1, 10000) <= 0) return out + "<no end>";
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  static void sendAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      // A failed ASSERT leaves only this helper, not the test that called it; the test goes on to
      // its own checks.
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  ConnListener l_;
  Server srv_;
  base::Status served_;
  std::thread serving_;
};

TEST_F(Handed, AHandedConnectionIsServedAsAnAcceptedOne) {
  auto pair = base::NewSocketPair();
  ASSERT_TRUE(pair.ok());
  // Push returns once the accept loop has taken the connection, so an ok status here already shows
  // that the server is polling the listener.
  ASSERT_TRUE(l_.Push(base::Context::Background(), std::move(pair->a), "phone").ok());
  sendAll(pair->b.get(), "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  std::string answer = readAll(pair->b.get());
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("X-Remote: phone\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 3), "abc");
}

TEST_F(Handed, ClosingTheListenerEndsServingAndRefusesMore) {
  l_.Close();
  serving_.join();
  // served_ is written by the serving thread without a lock; reading it is in order only after the
  // join above.
  EXPECT_FALSE(served_.ok());
  EXPECT_TRUE(base::Is(served_.error(), base::Kind::kNotConnected)) << served_.error().Message();
  auto pair = base::NewSocketPair();
  ASSERT_TRUE(pair.ok());
  base::Status st = l_.Push(base::Context::Background(), std::move(pair->a), "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "use of closed network connection");
  // The fixture's destructor joins serving_ again, and joining a thread that was already joined
  // throws. An empty thread gives it something to join.
  serving_ = std::thread([] {});
}

TEST(ConnListenerPush, WaitsForAServerUntilItsContextEndsOrTheListenerCloses) {
  ConnListener l;
  // Cancelling comes first because a close is final: once closed, the listener would refuse the
  // push of a later round before looking at its context.
  for (bool closeIt : {false, true}) {
    auto pair = base::NewSocketPair();
    ASSERT_TRUE(pair.ok());
    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::thread end([&] {
      if (closeIt) {
        l.Close();
      } else {
        ctx.Cancel();
      }
    });
    // No server empties this queue, so the push can end only through the other thread. It fails
    // alike whether that thread acts before or during the wait.
    base::Status st = l.Push(ctx, std::move(pair->a), "x");
    end.join();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(base::Is(st.error(), closeIt ? base::Kind::kNotConnected : base::Kind::kCanceled));
    // The handed end was closed: its peer reads the end.
    char c;
    EXPECT_EQ(::recv(pair->b.get(), &c, 1, 0), 0);
  }
}

// A stream that is no socket of the server's own: here one end of another
// socket pair, whose far end plays the remote client.
TEST_F(Handed, APumpedStreamCarriesRequestsAndEndsBothWays) {
  auto far = base::NewSocketPair();
  ASSERT_TRUE(far.ok());
  ASSERT_TRUE(ServeStream(base::Context::Background(), l_, base::NewSocketStream(std::move(far->a)), "tunnel").ok());
  const int client = far->b.get();

  // Two requests on one connection, the second with a large body; the
  // server's close after it reaches the client.
  std::string big(3u << 20, 'q');
  sendAll(client, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi");
  sendAll(client, "POST /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(big.size()) +
                      "\r\n\r\n");
  // Sending from a second thread lets this one read meanwhile, so neither direction depends on 3
  // MiB fitting into the socket buffers.
  std::thread writer([&] { sendAll(client, big); });
  std::string answer = readAll(client);
  writer.join();
  EXPECT_NE(answer.find("X-Remote: tunnel\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\r\n\r\nhi"), std::string::npos);
  ASSERT_GT(answer.size(), big.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 3 MiB strings.
  EXPECT_TRUE(answer.substr(answer.size() - big.size()) == big);
}

TEST_F(Handed, TheClientsEndReachesTheServerWhichCloses) {
  auto far = base::NewSocketPair();
  ASSERT_TRUE(far.ok());
  ASSERT_TRUE(ServeStream(base::Context::Background(), l_, base::NewSocketStream(std::move(far->a)), "tunnel").ok());
  // Only the sending half is shut, so the client can still read. The empty result below means that
  // the server closed without answering and before the timeout marker.
  ASSERT_EQ(::shutdown(far->b.get(), SHUT_WR), 0);
  EXPECT_EQ(readAll(far->b.get()), "");
}

TEST_F(Handed, AServerClosingTheConnectionEndsTheStream) {
  auto far = base::NewSocketPair();
  ASSERT_TRUE(far.ok());
  ASSERT_TRUE(ServeStream(base::Context::Background(), l_, base::NewSocketStream(std::move(far->a)), "tunnel").ok());
  sendAll(far->b.get(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string answer = readAll(far->b.get());
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.find("<no end>"), std::string::npos);
}

}  // namespace
}  // namespace pelmar::http
