// The WebSocket transport: one Beast stream on an io_context of its own,
// served by one thread. Reads loop on that thread; writes are queued there
// and written one at a time, since Beast allows one write in flight.
#include <atomic>
#include <deque>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "cdp/cdp.h"

namespace pelmar::cdp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

class wsTransport : public Transport {
 public:
  wsTransport() : ws_(ioc_) {}
  ~wsTransport() override { Close(); }

  // Connects and shakes hands, running the io_context here until done.
  base::Status dial(const base::Context& ctx, const std::string& host, const std::string& port,
                    const std::string& target) {
    beast::error_code failed;
    uint64_t token = ctx.OnCancel([this] { asio::post(ioc_, [this] { beast::get_lowest_layer(ws_).cancel(); }); });
    auto resolver = std::make_shared<tcp::resolver>(ioc_);
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    resolver->async_resolve(host, port, [&, resolver](beast::error_code ec, tcp::resolver::results_type rs) {
      if (ec) {
        failed = ec;
        return;
      }
      beast::get_lowest_layer(ws_).async_connect(rs, [&](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) {
          failed = ec2;
          return;
        }
        ws_.async_handshake(host + ":" + port, target, [&](beast::error_code ec3) { failed = ec3; });
      });
    });
    ioc_.run();
    ioc_.restart();
    ctx.RemoveOnCancel(token);
    if (ctx.Done()) return ctx.Err();
    if (failed)
      return base::Error(base::Kind::kNotConnected, "WebSocket " + host + ":" + port + ": " + failed.message());
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(kMaxWebSocketMessage);
    ws_.text(true);
    return {};
  }

  void Start(std::function<void(std::string)> onMessage, std::function<void(base::Error)> onClose) override {
    onMessage_ = std::move(onMessage);
    onClose_ = std::move(onClose);
    guard_ = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(ioc_.get_executor());
    readLoop();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  base::Status Send(std::string msg) override {
    if (closed_.load()) return base::Error(base::Kind::kNotConnected, "the WebSocket is closed");
    asio::post(ioc_, [this, m = std::move(msg)]() mutable {
      queue_.push_back(std::move(m));
      if (queue_.size() == 1) writeNext();
    });
    return {};
  }

  void Close() override {
    std::lock_guard<std::mutex> closing(closeMu_);  // one caller joins the threads
    if (!closed_.exchange(true)) {
      asio::post(ioc_, [this] {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close();
        guard_.reset();
      });
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    finish(base::Error(base::Kind::kNotConnected, "closed"));
  }

 private:
  void finish(base::Error why) {
    closed_ = true;
    if (!told_.exchange(true) && onClose_) onClose_(std::move(why));
  }

  void readLoop() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        finish(base::Error(base::Kind::kNotConnected, "WebSocket: " + ec.message()));
        guard_.reset();
        beast::get_lowest_layer(ws_).close();
        return;
      }
      std::string m = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      onMessage_(std::move(m));
      readLoop();
    });
  }

  void writeNext() {
    ws_.async_write(asio::buffer(queue_.front()), [this](beast::error_code ec, size_t) {
      if (ec) {
        queue_.clear();
        finish(base::Error(base::Kind::kNotConnected, "WebSocket: " + ec.message()));
        beast::get_lowest_layer(ws_).close();
        return;
      }
      queue_.pop_front();
      if (!queue_.empty()) writeNext();
    });
  }

  asio::io_context ioc_;
  ws::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;                                                      // on the io thread only
  std::shared_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;  // on the io thread once started
  std::function<void(std::string)> onMessage_;
  std::function<void(base::Error)> onClose_;
  std::thread thread_;
  std::mutex closeMu_;
  std::atomic<bool> closed_{false}, told_{false};
};

}  // namespace

base::Result<std::unique_ptr<Transport>> DialWebSocket(const base::Context& ctx, const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "ws" || u->host().empty()) return base::Invalid("not a ws:// address: " + url);
  std::string port = u->has_port() ? std::string(u->port()) : "80";
  std::string target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
  auto t = std::make_unique<wsTransport>();
  std::string host(u->host());
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (auto st = t->dial(ctx, host, port, target); !st.ok()) return st.error();
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace pelmar::cdp
