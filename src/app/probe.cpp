// The probe that tells whether a Pelmar service answers at an address: one
// small blocking HTTP/1.1 exchange over a socket, bounded by one deadline.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>

#include "app/app.h"
#include "base/fd.h"
#include "base/format.h"

namespace pelmar::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kProbeLimit{1000};
constexpr size_t kMaxHead = 64 * 1024;

// Milliseconds left before the deadline, at least 0.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the events on fd until the deadline; false on a timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    int left = msLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// A connected non-blocking socket to host:port, or -1.
int dial(const std::string& host, const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int out = -1;
  for (addrinfo* ai = res; ai && out < 0 && msLeft(deadline) > 0; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline)) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
    }
    if (rc == 0) {
      out = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads up to the end of the answer's head ("\r\n\r\n"); empty on failure.
std::string readHead(int fd, Clock::time_point deadline) {
  std::string buf;
  char chunk[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    if (buf.size() > kMaxHead) return {};
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLIN, deadline)) return {};
    } else {
      return {};  // closed before the head was complete, or failed
    }
  }
  return buf.substr(0, buf.find("\r\n\r\n"));
}

// True when the head is an HTTP/1.x answer carrying a non-empty X-Velmont or
// X-Pelmar header.
bool marksPelmar(std::string_view head) {
  size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  int code = 0;
  if (!base::HasPrefix(status, "HTTP/1.") || status.size() < 12 || status[8] != ' ' ||
      std::from_chars(status.data() + 9, status.data() + 12, code).ptr != status.data() + 12) {
    return false;
  }
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if ((base::EqualFold(name, "X-Velmont") || base::EqualFold(name, "X-Pelmar")) &&
        !base::TrimSpace(line.substr(colon + 1)).empty()) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool Running(std::string_view addr) {
  Clock::time_point deadline = Clock::now() + kProbeLimit;
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  base::Fd fd(dial(host, port, deadline));
  if (fd.get() < 0) return false;
  std::string request = base::Format(
      "GET /_velmont/api/status HTTP/1.1\r\nHost: %s\r\nX-Velmont: 1\r\nConnection: close\r\n\r\n", addr);
  if (!sendAll(fd.get(), request, deadline)) return false;
  // The body is left unread; closing the socket drops it.
  return marksPelmar(readHead(fd.get(), deadline));
}

}  // namespace pelmar::app
