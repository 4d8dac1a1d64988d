// One Beast stream on an io_context of its own, served by one thread that
// owns the stream's state (so the socket object may go from any thread,
// that one included). Writes are queued there and written one at a time,
// since Beast allows one write in flight.
#include "extbridge/ws/socket.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/hijack_fd.h"

namespace pelmar::extbridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct State {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  std::deque<std::string> queue;  // on the io thread only
  std::function<void(std::string)> onMessage;
  std::function<void()> onClose;
  std::mutex mu;  // guards closing and ended
  std::condition_variable endedCv;
  bool closing = false, ended = false;
  std::thread::id io;

  void readLoop(const std::shared_ptr<State>& self) {
    ws.async_read(buf, [self](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      std::string m = beast::buffers_to_string(self->buf.data());
      self->buf.consume(self->buf.size());
      self->onMessage(std::move(m));
      self->readLoop(self);
    });
  }
  void writeNext(const std::shared_ptr<State>& self) {
    ws.async_write(asio::buffer(queue.front()), [self](beast::error_code ec, size_t) {
      if (ec) {
        self->queue.clear();
        beast::error_code ignored;
        self->ws.next_layer().close(ignored);
        return;
      }
      self->queue.pop_front();
      if (!self->queue.empty()) self->writeNext(self);
    });
  }
  void finish() {
    beast::error_code ignored;
    ws.next_layer().close(ignored);
    {
      std::lock_guard<std::mutex> l(mu);
      closing = true;
    }
    auto done = std::move(onClose);
    if (done) done();
  }
};

class WsSocket : public Socket {
 public:
  explicit WsSocket(std::shared_ptr<State> s) : s_(std::move(s)) {}
  WsSocket(const WsSocket&) = delete;
  WsSocket& operator=(const WsSocket&) = delete;
  ~WsSocket() override {
    Close(1001, "going away");
    if (!started_ || std::this_thread::get_id() == s_->io) return;
    std::unique_lock<std::mutex> l(s_->mu);
    s_->endedCv.wait(l, [&] { return s_->ended; });
  }

  void Start(std::function<void(std::string)> onMessage, std::function<void()> onClose) override {
    s_->onMessage = std::move(onMessage);
    s_->onClose = std::move(onClose);
    started_ = true;
    std::thread([s = s_] {
      s->io = std::this_thread::get_id();
      s->readLoop(s);
      try {
        s->ioc.run();
      } catch (const std::exception&) {
        beast::error_code ignored;
        s->ws.next_layer().close(ignored);
      }
      // The last handlers let go of their holds before the end is told.
      std::lock_guard<std::mutex> l(s->mu);
      s->ended = true;
      s->endedCv.notify_all();
    }).detach();
  }

  base::Status Send(std::string msg) override {
    {
      std::lock_guard<std::mutex> l(s_->mu);
      if (s_->closing) return base::Error(base::Kind::kNotConnected, "the WebSocket is closed");
    }
    asio::post(s_->ioc, [s = s_, m = std::move(msg)]() mutable {
      s->queue.push_back(std::move(m));
      if (s->queue.size() == 1) s->writeNext(s);
    });
    return {};
  }

  void Close(int status, std::string reason) override {
    {
      std::lock_guard<std::mutex> l(s_->mu);
      if (s_->closing) return;
      s_->closing = true;
    }
    asio::post(s_->ioc, [s = s_, status, reason = std::move(reason)] {
      websocket::close_reason why(static_cast<websocket::close_code>(status), reason);
      // The read loop ends when the peer answers the close, or the
      // closing handshake's limit passes.
      s->ws.async_close(why, [s](beast::error_code ec) {
        if (ec) {
          beast::error_code ignored;
          s->ws.next_layer().close(ignored);
        }
      });
    });
  }

 private:
  std::shared_ptr<State> s_;
  bool started_ = false;
};

}  // namespace

base::Result<std::shared_ptr<Socket>> AcceptWebSocket(http::ResponseWriter& w, http::Request& r) {
  namespace bhttp = beast::http;
  bhttp::request<bhttp::empty_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  for (const auto& [name, value] : r.header.Fields()) req.insert(name, value);
  if (!websocket::is_upgrade(req)) {
    http::Error(w, "not a WebSocket upgrade", 400);
    return base::Invalid("not a WebSocket upgrade");
  }
  std::unique_ptr<http::Hijacked> h = w.Hijack();
  if (!h) return base::Error(base::Kind::kUnsupported, "this connection cannot be taken over");
  if (!h->Buffered().empty()) {
    h->Close();
    return base::Invalid("the client spoke before the upgrade was answered");
  }
  base::Fd fd = http::TakeFd(*h);
  if (!fd) return base::Error(base::Kind::kIO, "the connection is gone");
  auto s = std::make_shared<State>();
  beast::error_code ec;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  const bool v6 =
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET6;
  s->ws.next_layer().assign(v6 ? tcp::v6() : tcp::v4(), fd.release(), ec);
  if (ec) return base::Error(base::Kind::kIO, "WebSocket: " + ec.message());
  s->ws.read_message_max(kMaxExtensionMessage);
  websocket::stream_base::timeout limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
  limits.handshake_timeout = std::chrono::seconds(5);
  s->ws.set_option(limits);
  s->ws.accept(req, ec);
  if (ec) return base::Error(base::Kind::kIO, "WebSocket: " + ec.message());
  s->ws.text(true);
  return std::shared_ptr<Socket>(std::make_shared<WsSocket>(std::move(s)));
}

}  // namespace pelmar::extbridge
