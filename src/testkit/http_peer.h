// A loopback HTTP peer for tests and benchmarks of outbound requests: a tiny
// blocking HTTP/1.1 server on 127.0.0.1, one thread per connection, one
// request per connection ("Connection: close"), or with keepAlive as many as
// the client sends. The handler writes the whole answer itself through the
// connection; Stopping() turns true when the server is being destroyed so a
// slow handler can end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"

namespace pelmar::testkit {

struct TestRequest {
  std::string method, target;
  std::map<std::string, std::string> header;  // names in lower case
  std::string body;
};

// A port on 127.0.0.1 where nothing listens at the moment.
inline int FreePort() {
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is
  // bound but never listens, and is closed before the number is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A handler's view of one connection. It borrows the descriptor and the server's stop flag and
// closes nothing, so it must not be kept after the handler returns.
class TestConn {
 public:
  TestConn(int fd, const std::atomic<bool>& stopping, bool keepAlive = false)
      : fd_(fd), stopping_(stopping), keepAlive_(keepAlive) {}
  // Writes all of s; false once the peer has gone.
  bool Write(std::string_view s) {
    // send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the test process.
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Adds Content-Length itself, so `header` must not hold one; on a kept connection that length is
  // how the client knows where the body ends. A 200 with the body "ok" starts with "HTTP/1.1 200
  // X" and carries "Content-Length: 2".
  void Respond(int status, const std::vector<std::pair<std::string, std::string>>& header, std::string_view body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [k, v] : header) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += keepAlive_ ? "\r\n" : "Connection: close\r\n\r\n";
    Write(head);
    Write(body);
  }
  bool Stopping() const { return stopping_.load(); }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  bool keepAlive_;
};

class TestServer {
 public:
  using Handler = std::function<void(const TestRequest&, TestConn&)>;

  // The socket listens before the constructor returns, so a client may connect at once and waits
  // in the backlog until accepted. The handler runs on the connections' threads, several at a
  // time, and must guard whatever state it shares.
  explicit TestServer(Handler h, bool keepAlive = false) : handler_(std::move(h)), keepAlive_(keepAlive) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the body and not in the initializer list, because Accept uses members declared
    // after acceptor_, such as mu_ and conns_.
    acceptor_ = std::thread([this] { Accept(); });
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() {
    // Set before the shutdown that wakes accept4, as Accept leaves its loop only when it sees the
    // flag.
    stopping_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    // Once the acceptor has ended, no connection can be added, so the swap below catches them all.
    // The listening socket is closed only afterwards, so that its number cannot be reused while
    // accept4 still has it.
    acceptor_.join();
    ::close(lfd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns.swap(conns_);
      // Kept connections wait for a next request that never comes.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, because each connection thread takes mu_ on its way out. This waits
    // for running handlers to return.
    for (auto& t : conns) t.join();
  }

  int port() const { return port_; }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // With keepAlive, comparing the two counts shows whether a client reused its connection: three
  // requests over one connection give 3 and 1.
  int requests() const { return requests_.load(); }
  int connections() const { return connections_.load(); }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      connections_++;
      // Held while both the descriptor and its thread are recorded, so the new thread cannot reach
      // its own cleanup before conns_ is updated.
      std::lock_guard<std::mutex> lock(mu_);
      open_.insert(fd);
      conns_.emplace_back([this, fd] {
        Serve(fd);
        std::lock_guard<std::mutex> lock(mu_);
        // Erased and closed under one lock, so the destructor never shuts down a number that has
        // been closed and perhaps given to another socket.
        open_.erase(fd);
        ::close(fd);
      });
    }
  }

  // Reads one request; false when the peer closed or sent garbage.
  static bool ReadRequest(int fd, TestRequest& r) {
    std::string buf;
    char tmp[4096];
    size_t end;
    // The blank line may arrive split over several reads, so the whole buffer is searched after
    // each one.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    // The last read may already have taken in part of the body; the code below continues from
    // these bytes. Bytes beyond the body are dropped on return, so a client must wait for its
    // answer before it sends the next request.
    std::string rest = buf.substr(end + 4);
    auto lines = base::Split(head, "\r\n");
    auto first = base::Split(lines[0], " ");
    if (first.size() < 2) return false;
    r.method = first[0];
    r.target = first[1];
    for (size_t i = 1; i < lines.size(); i++) {
      size_t c = lines[i].find(':');
      if (c == std::string::npos) continue;
      r.header[base::ToLower(lines[i].substr(0, c))] = base::TrimSpace(lines[i].substr(c + 1));
    }
    auto more = [&]() {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      rest.append(tmp, static_cast<size_t>(n));
      return true;
    };
    if (r.header.count("content-length")) {
      size_t want = std::stoul(r.header["content-length"]);
      while (rest.size() < want)
        if (!more()) return false;
      r.body = rest.substr(0, want);
    } else if (r.header.count("transfer-encoding") && base::EqualFold(r.header["transfer-encoding"], "chunked")) {
      for (;;) {
        size_t eol;
        while ((eol = rest.find("\r\n")) == std::string::npos)
          if (!more()) return false;
        // The size is hexadecimal. For "5\r\nhello\r\n", eol is 1, so 1 + 2 + 5 + 2 = 10 bytes
        // must be there before "hello" is taken and the 10 erased. The chunk of size 0 ends the
        // body.
        size_t size = std::stoul(rest.substr(0, eol), nullptr, 16);
        while (rest.size() < eol + 2 + size + 2)
          if (!more()) return false;
        r.body += rest.substr(eol + 2, size);
        rest.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    }
    return true;
  }

  // Answers at least one request, and more only with keepAlive and until the server stops. The
  // closing of fd is left to the thread that called it.
  void Serve(int fd) {
    do {
      TestRequest r;
      if (!ReadRequest(fd, r)) return;
      // Counted before the handler runs, so a client that has its answer already finds its request
      // in requests().
      requests_++;
      TestConn c(fd, stopping_, keepAlive_);
      handler_(r, c);
    } while (keepAlive_ && !stopping_);
    ::shutdown(fd, SHUT_WR);
  }

  Handler handler_;
  bool keepAlive_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
  std::set<int> open_;              // guarded by mu_
};

}  // namespace pelmar::testkit
