// The bridge over real WebSockets taken over from the HTTP server: a Beast
// client plays the extension.
#include "extbridge/ws/socket.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testkit/wait.h"

namespace pelmar::extbridge {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Runs a real HTTP server on a free loopback port, with the bridge behind its handler, for the
// length of one test. Clients connect to port_ from the test's thread while the service works on
// its own.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = http::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    port_ = (*l)->Port();
    // Serve holds its thread until the server is shut down, so it gets one of its own. The port is
    // read before this line because the listener is moved into the lambda, which is mutable so
    // that it can move it on.
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_.Serve(std::move(l)); });
  }
  void TearDown() override {
    // Shutdown has to come before join, since it is what lets Serve return and the thread end.
    srv_.Shutdown(3000ms);
    thread_.join();
  }

  // Dials the bridge and answers hello with `hello`; reads the close.
  struct Client {
    // The stream is built on ioc, so ioc stands first: it is made before the stream and destroyed
    // after it.
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    // The next message as it came.
    std::string text() {
      beast::flat_buffer b;
      ws.read(b);
      return beast::buffers_to_string(b.data());
    }
    json::object call() { return json::parse(text()).as_object(); }
    void send(const json::object& o) { ws.write(asio::buffer(json::serialize(o))); }
    // Reads until the service closes: its status and reason.
    std::pair<int, std::string> closed() {
      beast::flat_buffer b;
      // Messages that arrive before the close are read and dropped. The read that meets the peer's
      // close frame sets ec, and by then Beast has stored the status and text in ws.reason().
      beast::error_code ec;
      while (!ec) ws.read(b, ec);
      return {static_cast<int>(ws.reason().code), std::string(ws.reason().reason.c_str())};
    }
  };
  std::unique_ptr<Client> dial() {
    auto c = std::make_unique<Client>();
    c->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    c->ws.handshake("127.0.0.1:" + std::to_string(port_), "/ext");
    return c;
  }
  // Plays the extension's half of the greeting: the service asks first, and the answer must carry
  // the id of that question to be matched to it.
  void answerHello(Client& c, const std::string& id) {
    json::object h = c.call();
    ASSERT_EQ(h["op"], "hello");
    c.send(json::object{
        {"id", h["id"]},
        {"ok", true},
        {"result",
         {{"id", id}, {"version", "1.2"}, {"sites", json::array{"https://*.example.com/*"}}, {"lastActive", 5}}}});
  }

  // Declared before srv_, whose handler refers to it, so that it is destroyed after the server.
  WsBridge bridge_;
  http::Server srv_{[this](http::ResponseWriter& w, http::Request& r) { bridge_.ServeRequest(r.ctx, w, r); }};
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(SocketTest, HelloCallsAndClosesOverTheWire) {
  const std::string id = "pelmar-0123456789abcdef0123456789abcdef0123";
  auto c = dial();
  answerHello(*c, id);
  // send returns before the service has handled the hello, so the registration is polled for.
  ASSERT_TRUE(testkit::Eventually([&] { return bridge_.ConnOf(id) != nullptr; }));
  auto profiles = bridge_.Profiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(json::serialize(ProfileJSON(profiles[0])),
            R"({"id":")" + id + R"(","version":"1.2","sites":["https://*.example.com/*"],"last_active":5})");

  // A call and its answer, with a big result.
  const std::string big(3 << 20, 'x');
  // Call blocks until its answer arrives, so the extension's half needs a second thread. The test
  // leaves c alone until that thread is joined.
  std::thread ext([&] {
    json::object call = c->call();
    c->send(json::object{{"id", call["id"]}, {"ok", true}, {"result", {{"data", big}}}});
  });
  auto r = bridge_.WsConnOf(id)->Call(base::Context::Background(), "cdp", {{"tab", 1}});
  // Joined ahead of the assertion: a failed ASSERT returns from the test, and destroying a thread
  // still joinable ends the whole program.
  ext.join();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->at("data").as_string().size(), big.size());

  // The same id again replaces the first.
  auto second = dial();
  answerHello(*second, id);
  EXPECT_EQ(c->closed(), std::make_pair(1001, std::string("replaced")));
  // A count of 1 shows that the second connection took the first one's place, and the lookup that
  // the closing of the first did not remove the id's new entry.
  EXPECT_TRUE(testkit::Eventually([&] { return bridge_.Connected() == 1 && bridge_.ConnOf(id) != nullptr; }));

  // Going away ends the connection.
  second->ws.close(websocket::close_code::normal);
  EXPECT_TRUE(testkit::Eventually([&] { return bridge_.Connected() == 0; }));
}

TEST_F(SocketTest, NumbersReachTheExtensionAsJavaScriptWritesThem) {
  const std::string id = "pelmar-0123456789abcdef0123456789abcdef0123";
  auto c = dial();
  answerHello(*c, id);
  ASSERT_TRUE(testkit::Eventually([&] { return bridge_.WsConnOf(id) != nullptr; }));
  std::string got;
  // got is written on this thread and read by the test only after the join, which orders the two.
  std::thread ext([&] {
    got = c->text();
    json::object call = json::parse(got).as_object();
    c->send(json::object{{"id", call["id"]}, {"ok", true}, {"result", nullptr}});
  });
  auto r = bridge_.WsConnOf(id)->Call(base::Context::Background(), "cdp",
                                      {{"tab", 1}, {"params", {{"scale", 1.5}, {"hundred", 100.0}}}});
  ext.join();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The raw text is searched because parsing would hide how a number was spelled: the double 100.0
  // has to appear as 100, while 1.5 stays as it is.
  EXPECT_NE(got.find(R"("args":{"tab":1,"params":{"scale":1.5,"hundred":100}})"), std::string::npos) << got;
  c->ws.close(websocket::close_code::normal);
  EXPECT_TRUE(testkit::Eventually([&] { return bridge_.Connected() == 0; }));
}

TEST_F(SocketTest, ABadHelloIsClosed1008) {
  auto c = dial();
  // Only the id differs from the hellos accepted above, so it alone causes the refusal.
  answerHello(*c, "abc");
  EXPECT_EQ(c->closed(), std::make_pair(1008, std::string("hello failed")));
  EXPECT_EQ(bridge_.Connected(), 0);
}

TEST_F(SocketTest, APlainRequestIsNotUpgraded) {
  // A plain TCP stream is used because a WebSocket client would add the upgrade headers itself.
  tcp::iostream s("127.0.0.1", std::to_string(port_));
  s << "GET /ext HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" << std::flush;
  std::string status;
  std::getline(s, status);
  // rfind from position 0 can match only at the start, so a result of 0 means that the line begins
  // with this text.
  EXPECT_EQ(status.rfind("HTTP/1.1 400", 0), 0u) << status;
}

// A peer that takes the upgrade and then reads nothing (a hung extension or
// DevTools client) loses its connection once the write queue is full; the
// service's memory stops growing there.
TEST(Socket, APeerThatStopsReadingIsDropped) {
  constexpr size_t kPiece = 1u << 20;
  // queued and refused are written by the handler and read by the test after the server's thread
  // is joined. They are captured by reference, unlike the two signals.
  size_t queued = 0;
  std::optional<base::Error> refused;
  // The handler may outlive the test by a moment: what it waits on is shared.
  auto closed = std::make_shared<testkit::Signal>(), sent = std::make_shared<testkit::Signal>();
  http::Server srv([&, closed, sent](http::ResponseWriter& w, http::Request& r) {
    auto s = AcceptWebSocket(w, r);
    if (!s.ok()) return;
    (*s)->Start([](std::string) {}, [closed] { closed->Set(); });
    // At most 1024 pieces of 1 MiB are tried, so the loop ends after 1 GiB even if no Send is ever
    // refused.
    for (; queued < 1024; ++queued)
      if (auto st = (*s)->Send(std::string(kPiece, 'e')); !st.ok()) {
        refused = st.error();
        break;
      }
    sent->Set();
    // Holds s until the connection has closed. Returning earlier would destroy the socket, whose
    // destructor closes it, and the test could not tell that from a dropped peer.
    closed->Wait();
  });
  auto l = http::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  const uint16_t port = (*l)->Port();
  std::thread serving([&, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });

  // Stays open to the end of the test and reads no further than the status line, so the connection
  // is not ended from this side.
  tcp::iostream peer("127.0.0.1", std::to_string(port));
  peer << "GET /ext HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
       << std::flush;
  std::string status;
  std::getline(peer, status);
  EXPECT_EQ(status.rfind("HTTP/1.1 101", 0), 0u) << status;
  const bool ended = sent->Wait(30s) && closed->Wait(30s);
  // The server is stopped before the checks, so that a failed ASSERT cannot leave a joinable
  // thread behind.
  srv.Shutdown(3000ms);
  serving.join();
  EXPECT_TRUE(ended);
  ASSERT_TRUE(refused.has_value()) << "all " << queued << " MiB were queued";
  // The queue's 64 MiB and what the socket's buffers took.
  EXPECT_LT(queued * kPiece, 128u << 20);
}

}  // namespace
}  // namespace pelmar::extbridge
