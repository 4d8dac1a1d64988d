// The native-messaging host: three tasks (the main loop, the input task and,
// while connected, one output task) around one service socket at a time.
// The socket is one Beast stream on an io_context served by a thread of its
// own, with one read and one write in flight at once, as Beast allows: the
// input task reads the next frame while the last one is written, and the
// output task reads the next message while the last one goes out.
#include "extbridge/ws/host.h"

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/format.h"
#include "base/log.h"
#include "brand/brand.h"
#include "http/http.h"
#include "i18n/i18n.h"

namespace pelmar::extbridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr auto kDialLimit = 5s;
constexpr auto kRetryEvery = 2s;
constexpr auto kWriteLimit = 30s;
constexpr auto kCloseLimit = 2s;
// Masked writes of a client go through a buffer of this size.
constexpr size_t kWriteBuffer = 256u << 10;

// Frames of the browser, read from a descriptor in blocks.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  // The next frame's message into out; false at the end of input between
  // two frames. An end inside a frame, a read failure or a length over
  // kMaxFromBrowser is an error.
  base::Result<bool> Next(std::string& out) {
    unsigned char head[4];
    PELMAR_ASSIGN(size_t got, readFull(reinterpret_cast<char*>(head), sizeof head));
    if (got == 0) return false;
    if (got < sizeof head) return endInside();
    const uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    if (n > kMaxFromBrowser)
      return i18n::KindErrorf(base::Kind::kInvalid, "浏览器插件发来的消息太大",
                              "message from the extension is too large");
    out.resize(n);
    PELMAR_ASSIGN(size_t body, readFull(out.data(), n));
    if (body < n) return endInside();
    return true;
  }

 private:
  static base::Error endInside() {
    return i18n::KindErrorf(base::Kind::kInvalid, "标准输入在一条消息中间结束了",
                            "standard input ended in the middle of a message");
  }

  // Reads up to n bytes, fewer only at the end of input: how many.
  base::Result<size_t> readFull(char* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (pos_ < len_) {
        size_t k = std::min(n - done, len_ - pos_);
        std::copy(buf_ + pos_, buf_ + pos_ + k, dst + done);
        pos_ += k;
        done += k;
        continue;
      }
      // Large remainders go straight to their place; small reads fill the
      // buffer.
      const bool direct = n - done >= sizeof buf_;
      ssize_t k = direct ? ::read(fd_, dst + done, n - done) : ::read(fd_, buf_, sizeof buf_);
      if (k < 0) {
        if (errno == EINTR) continue;
        return base::FromErrno(errno, "read standard input");
      }
      if (k == 0) return done;
      if (direct) {
        done += static_cast<size_t>(k);
      } else {
        pos_ = 0;
        len_ = static_cast<size_t>(k);
      }
    }
    return done;
  }

  int fd_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

// One WebSocket to the service. A read, a write and Close may be called
// from different threads (one read and one write at a time); Drop and the
// destructor from any thread but the socket's own.
class ServiceSocket {
 public:
  ServiceSocket() : ws_(ioc_) {}
  ServiceSocket(const ServiceSocket&) = delete;
  ServiceSocket& operator=(const ServiceSocket&) = delete;
  ~ServiceSocket() {
    Drop();
    guard_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Connects to address ("host:port") and shakes hands for target with the
  // headers, all within kDialLimit; then starts the socket's thread.
  base::Status Dial(const std::string& address, const std::string& target, const HostHeaders& headers) {
    std::string host = address, port = "80";
    if (size_t colon = address.rfind(':');
        colon != std::string::npos && address.find(']', colon) == std::string::npos) {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
    }
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    beast::error_code failed = asio::error::timed_out;
    tcp::resolver resolver(ioc_);
    beast::get_lowest_layer(ws_).expires_after(kDialLimit);
    resolver.async_resolve(host, port, [&](beast::error_code ec, tcp::resolver::results_type rs) {
      if (ec) {
        failed = ec;
        return;
      }
      beast::get_lowest_layer(ws_).async_connect(rs, [&](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) {
          failed = ec2;
          return;
        }
        ws_.async_handshake(address, target, [&](beast::error_code ec3) { failed = ec3; });
      });
    });
    ioc_.run_for(kDialLimit);
    if (!ioc_.stopped()) {
      // The limit passed: end what is in flight and let its handlers run.
      resolver.cancel();
      beast::get_lowest_layer(ws_).close();
      failed = asio::error::timed_out;
      ioc_.restart();
      ioc_.run();
    }
    ioc_.restart();
    if (failed)
      return base::Error(base::Kind::kNotConnected, "WebSocket ws://" + address + target + ": " + failed.message());
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(kMaxToBrowser);
    ws_.text(true);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBuffer);
    guard_.emplace(ioc_.get_executor());
    thread_ = std::thread([this] { ioc_.run(); });
    return base::Ok();
  }

  // Starts reading the next message: an error once the socket ends or a
  // message is over kMaxToBrowser. One read at a time.
  std::future<base::Result<std::string>> StartRead() {
    struct reading {
      std::promise<base::Result<std::string>> done;
      std::string m;  // read in place, handed over whole
      asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>> into{m};
    };
    auto r = std::make_shared<reading>();
    std::future<base::Result<std::string>> result = r->done.get_future();
    asio::post(ioc_, [this, r] {
      ws_.async_read(r->into, [r](beast::error_code ec, size_t) {
        if (ec) return r->done.set_value(base::Error(base::Kind::kNotConnected, "WebSocket: " + ec.message()));
        r->done.set_value(std::move(r->m));
      });
    });
    return result;
  }

  // Starts writing one text message; Finish gives its outcome. One write at
  // a time: finish one before starting the next.
  std::future<base::Status> StartWrite(std::string msg) {
    auto done = std::make_shared<std::promise<base::Status>>();
    auto m = std::make_shared<std::string>(std::move(msg));
    std::future<base::Status> result = done->get_future();
    asio::post(ioc_, [this, done, m] {
      if (writing_) return done->set_value(base::Error(base::Kind::kNotConnected, "a write is still in flight"));
      writing_ = true;
      ws_.async_write(asio::buffer(*m), [this, done, m](beast::error_code ec, size_t) {
        writing_ = false;
        if (ec) return done->set_value(base::Error(base::Kind::kNotConnected, "WebSocket: " + ec.message()));
        done->set_value(base::Ok());
      });
    });
    return result;
  }

  // Waits for a started write until the deadline. A write that takes longer
  // drops the socket (a WebSocket cannot give up half a message).
  base::Status Finish(std::future<base::Status>& result, std::chrono::steady_clock::time_point deadline) {
    if (result.wait_until(deadline) == std::future_status::timeout) {
      Drop();
      return base::Error(base::Kind::kTimeout, "WebSocket: the write took too long");
    }
    return result.get();
  }

  // Closes with a status and reason, waiting at most kCloseLimit for the
  // service's answer; then drops the connection.
  void Close(uint16_t code, const std::string& reason) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    asio::post(ioc_, [this, done, code, reason] {
      if (writing_) return done->set_value();  // no close frame behind a pending write
      beast::get_lowest_layer(ws_).expires_after(kCloseLimit);
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                      [done](beast::error_code) { done->set_value(); });
    });
    (void)result.wait_for(kCloseLimit + 1s);  // on a time-out the drop below ends it
    Drop();
  }

  // Ends the connection at once, without a closing handshake.
  void Drop() {
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).close();
    });
  }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  bool writing_ = false;  // on the socket's thread
};

// Writes all of the buffers to fd.
bool writeAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t k = ::writev(fd, iov, count);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(k);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

class Host {
 public:
  Host(std::string id, const std::function<std::string()>& address, const std::function<HostHeaders()>& headers)
      : id_(std::move(id)), address_(address), headers_(headers) {}

  base::Status Run() {
    std::thread input([this] { inputTask(); });
    bool failing = false;  // the last dial failed (logged once until one succeeds)
    for (;;) {
      // The input task has reported: stop.
      if (inputReported()) break;
      // Dial a fresh address.
      const std::string addr = address_();
      const std::string target = "/_pelmar/api/browser/ext?ext=" + http::QueryEscape(id_);
      auto sock = std::make_shared<ServiceSocket>();
      if (auto st = sock->Dial(addr, target, headers_()); !st) {
        // Wait a while, or until the input ends.
        if (!failing) base::Logf("浏览器插件的 native host 连不上服务（%s）：%v；每 2 秒重试", addr, st.error());
        failing = true;
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait_for(l, kRetryEvery, [this] { return input_.has_value(); });
        continue;
      }
      failing = false;
      // Relay on this socket.
      {
        std::lock_guard<std::mutex> l(mu_);
        outputEnded_ = false;
      }
      {
        std::lock_guard<std::mutex> l(sockMu_);
        current_ = sock;
      }
      std::thread output([this, sock] { outputTask(*sock); });
      // Until the input or the output ends.
      bool inputEnded = false;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return input_.has_value() || outputEnded_; });
        inputEnded = input_.has_value();
      }
      {
        std::lock_guard<std::mutex> l(sockMu_);
        current_.reset();
      }
      if (inputEnded)
        sock->Close(websocket::close_code::normal, "chrome closed");
      else
        sock->Drop();
      output.join();
      if (inputEnded) break;
    }
    input.join();
    std::lock_guard<std::mutex> l(mu_);
    return *input_;
  }

 private:
  bool inputReported() {
    std::lock_guard<std::mutex> l(mu_);
    return input_.has_value();
  }

  // Browser to service, until the input ends or fails.
  void inputTask() {
    FrameReader reader(STDIN_FILENO);
    base::Status end = base::Ok();
    std::string msg;
    // The next frame is read while the last one is written; each is written
    // within kWriteLimit of its start, in order.
    struct inFlight {
      std::shared_ptr<ServiceSocket> sock;
      std::future<base::Status> result;
      std::chrono::steady_clock::time_point deadline;
    };
    std::optional<inFlight> last;
    auto settle = [&] {
      // A failed write loses its message; the output task notices a broken
      // socket.
      if (last) (void)last->sock->Finish(last->result, last->deadline);
      last.reset();
    };
    for (;;) {
      auto got = reader.Next(msg);
      if (!got) {
        end = got.error();
        break;
      }
      if (!*got) break;
      settle();
      std::shared_ptr<ServiceSocket> s;
      {
        std::lock_guard<std::mutex> l(sockMu_);
        s = current_;
      }
      // Without a socket the message is dropped.
      if (s) last = inFlight{s, s->StartWrite(std::move(msg)), std::chrono::steady_clock::now() + kWriteLimit};
    }
    settle();
    std::lock_guard<std::mutex> l(mu_);
    input_ = std::move(end);
    cv_.notify_all();
  }

  // Service to browser, for one socket, until a read or a frame fails.
  void outputTask(ServiceSocket& sock) {
    // The next message is read while the last one is written out.
    std::future<base::Result<std::string>> next = sock.StartRead();
    for (;;) {
      base::Result<std::string> m = next.get();
      if (!m) break;
      next = sock.StartRead();
      if (!writeFrame(*m)) break;
    }
    std::lock_guard<std::mutex> l(mu_);
    outputEnded_ = true;
    cv_.notify_all();
  }

  bool writeFrame(const std::string& m) {
    if (m.size() > kMaxToBrowser) {
      base::Logf("%v", i18n::KindErrorf(base::Kind::kInvalid, "发给浏览器插件的消息超过 1MB",
                                        "message to the extension is over 1MB"));
      return false;
    }
    const auto n = static_cast<uint32_t>(m.size());
    unsigned char head[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                             static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(m.data()), m.size()}};
    std::lock_guard<std::mutex> l(outMu_);
    return writeAll(STDOUT_FILENO, iov, 2);
  }

  const std::string id_;
  const std::function<std::string()>& address_;
  const std::function<HostHeaders()>& headers_;

  std::mutex mu_;  // guards input_ and outputEnded_
  std::condition_variable cv_;
  std::optional<base::Status> input_;  // the input task's end
  bool outputEnded_ = false;           // the current output task ended

  std::mutex sockMu_;  // guards current_
  std::shared_ptr<ServiceSocket> current_;

  std::mutex outMu_;  // one frame at a time on standard output
};

}  // namespace

base::Status RunHost(const std::string& origin, const std::function<std::string()>& address,
                     const std::function<HostHeaders()>& headers) {
  // Only the edition's extensions.
  std::string_view id = origin;
  if (base::HasPrefix(id, kOriginPrefix)) id.remove_prefix(kOriginPrefix.size());
  if (base::HasSuffix(id, "/")) id.remove_suffix(1);
  const std::vector<std::string>& ids = brand::CurrentEdition().ExtensionIDs;
  if (id.empty() || std::find(ids.begin(), ids.end(), id) == ids.end())
    return i18n::KindErrorf(base::Kind::kRefused, "不认识的浏览器插件 %q", "unknown extension %q", origin);
  // The browser may close standard output first: a failed write then ends
  // the output task instead of the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Relay.
  Host h{std::string(id), address, headers};
  return h.Run();
}

}  // namespace pelmar::extbridge
