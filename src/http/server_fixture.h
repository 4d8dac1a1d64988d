// What the server's test files share: a blocking client over real sockets,
// a server on 127.0.0.1 for one test, and request heads.
#pragma once

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include "base/format.h"
#include "http/hijack_asio.h"
#include "http/http.h"
#include "http/internal.h"
#include "testkit/wait.h"

namespace pelmar::http::server_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the test waits for anything before it calls the server stuck.
constexpr auto kPatience = 10s;

using testkit::Signal;

// A blocking TCP client with a read deadline, usable as Beast's SyncReadStream.
class Client {
 public:
  // A failed connect does not stop the test here; connected() tells of it.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { Close(); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Goes on after partial sends. MSG_NOSIGNAL turns a write to a closed connection into an error
  // instead of a SIGPIPE that would end the test process. A failure is not reported: the test
  // notices it when it reads.
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as closed, so that the destructor does not close the number again after
    // the system may have given it to another socket.
    fd_ = -1;
  }

  // Fills the first buffer of the sequence only, which is enough, since read_some may return less
  // than was asked for.
  template <class MB>
  size_t read_some(const MB& buffers, beast::error_code& ec) {
    ec = {};
    asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    if (n <= 0) {
      ec = asio::error::timed_out;
      return 0;
    }
    ssize_t r = ::recv(fd_, b.data(), b.size(), 0);
    // A recv of 0 is the peer's orderly close, which Beast expects to see as eof.
    if (r == 0) ec = asio::error::eof;
    if (r < 0) ec.assign(errno, boost::system::system_category());
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  template <class MB>
  size_t read_some(const MB& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The fields count only when ok is true; a failed read leaves the defaults.
  struct Response {
    int status = 0;
    std::string version;
    std::map<std::string, std::string> header;  // lower-case names
    std::string body;
    bool chunked = false;
    bool ok = false;
  };

  // Reads one response.
  Response Read(bool head = false) {
    Response out;
    bhttp::response_parser<bhttp::string_body> p;
    // An answer to HEAD may announce a Content-Length with no body behind it; without skip the
    // parser would wait for those bytes.
    p.skip(head);
    p.body_limit(boost::none);
    beast::error_code ec;
    // Bytes received past this response stay in buf_ for the next Read, so pipelined answers come
    // out in order. ReadUntil does not look there.
    bhttp::read(*this, buf_, p, ec);
    if (ec) return out;
    auto& m = p.get();
    out.ok = true;
    out.status = m.result_int();
    out.version = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    // When a field is repeated, the last value replaces the earlier ones.
    for (const auto& f : m) out.header[base::ToLower(f.name_string())] = std::string(f.value());
    out.chunked = p.chunked();
    out.body = m.body();
    return out;
  }

  // Reads raw bytes until `want` has arrived; false at a close or the deadline.
  bool ReadUntil(std::string_view want) {
    // The search covers everything in raw_, which is never emptied, so text that came with an
    // earlier call is found at once.
    while (raw_.find(want) == std::string::npos) {
      if (!ReadMore()) return false;
    }
    return true;
  }
  // True when the server closes the connection (data before the close is kept).
  bool ReadUntilClosed() {
    for (;;) {
      char tmp[4096];
      beast::error_code ec;
      size_t n = read_some(asio::buffer(tmp), ec);
      // A reset counts as a close too: TCP may send one when the server closes with input still
      // unread.
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
      if (ec) return false;
      raw_.append(tmp, n);
    }
  }
  const std::string& raw() const { return raw_; }

 private:
  bool ReadMore() {
    char tmp[4096];
    beast::error_code ec;
    size_t n = read_some(asio::buffer(tmp), ec);
    if (ec) return false;
    raw_.append(tmp, n);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  beast::flat_buffer buf_;
  std::string raw_;
};

// A server on a free port of 127.0.0.1, shut down at the end of the test.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions o = {}) : srv_(std::move(h), o) {
    auto l = Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    // The system picked the port (0 was asked for); it is read before the listener moves into the
    // thread.
    port_ = (*l)->Port();
    // Started in the constructor's body, when the members declared after thread_, which the thread
    // uses, exist already.
    thread_ = std::thread([this, l = std::move(*l)]() mutable {
      auto s = srv_.Serve(std::move(l));
      // Stored before the signal, so a test that waits for serveDone() then reads the final
      // result.
      served_ok_ = s.ok();
      serveDone_.Set();
    });
  }
  ~TestServer() { Stop(3000ms); }

  void Stop(std::chrono::milliseconds limit) {
    // A second Stop does nothing, so a test may stop the server itself before the destructor does.
    if (!thread_.joinable()) return;
    // Shutdown has to come before join, as it is what makes a running Serve return.
    srv_.Shutdown(limit);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  const Server& server() const { return srv_; }
  bool servedOk() const { return served_ok_; }
  Signal& serveDone() { return serveDone_; }

 private:
  Server srv_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> served_ok_{false};
  Signal serveDone_;
};

// Lines in extra must each end in "\r\n", such as "A: b\r\n"; the last "\r\n" is the empty line
// that ends the head.
inline std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t.test\r\n" + std::string(extra) + "\r\n";
}

}  // namespace pelmar::http::server_testing
