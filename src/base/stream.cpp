/*
 * Carries a two-way byte stream over a connected socket, and makes connected local pairs to put
 * under it. Sends loop until the kernel has taken all bytes, and reads and sends start again when
 * a signal interrupts them. A failed send may leave part of the data with the peer, so the caller
 * cannot simply repeat it.
 */
#include "base/stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <iterator>

namespace pelmar::base {

namespace {

class socketStream : public Stream {
 public:
  explicit socketStream(Fd fd) : fd_(std::move(fd)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_.get(), buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return FromErrno(errno, "read");
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which by
      // default ends the process; this way it comes back as an error.
      ssize_t r = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno, "write");
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return Ok();
  }

  // The parts in as few sends as the socket takes them.
  Status WriteParts(std::vector<std::string> parts) override {
    size_t next = 0, off = 0;  // the first part not wholly sent, and how much of it was
    while (next < parts.size()) {
      iovec iov[64];
      size_t n = 0;
      for (size_t i = next; i < parts.size() && n < std::size(iov); ++i) {
        const size_t skip = i == next ? off : 0;
        if (parts[i].size() == skip) continue;
        iov[n].iov_base = parts[i].data() + skip;
        iov[n].iov_len = parts[i].size() - skip;
        ++n;
      }
      // Sent parts are behind next, so finding nothing to send means that only empty parts remain.
      if (n == 0) break;
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      ssize_t r = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno, "write");
      }
      size_t sent = static_cast<size_t>(r);
      // Moves past each part the send covered, empty ones included. With parts of 3, 0 and 5 bytes
      // and 4 sent, the first uses 3 and the empty one 0, leaving next = 2 and off = 1.
      while (next < parts.size() && sent >= parts[next].size() - off) {
        sent -= parts[next].size() - off;
        off = 0;
        ++next;
      }
      off += sent;
    }
    return Ok();
  }

  Status CloseWrite() override {
    // ENOTCONN means the connection is gone already, so there is no direction left to end.
    if (::shutdown(fd_.get(), SHUT_WR) != 0 && errno != ENOTCONN) return FromErrno(errno, "shutdown");
    return Ok();
  }

  // Shuts down without closing: a waiting thread wakes, and the descriptor number cannot be reused
  // while that thread still holds it. fd_ closes it on destruction.
  void Close() override { ::shutdown(fd_.get(), SHUT_RDWR); }  // a failure means it was closed already

 private:
  Fd fd_;
};

}  // namespace

// Stops at the first failing part; those before it have been written by then.
Status Stream::WriteParts(std::vector<std::string> parts) {
  for (std::string& p : parts)
    if (Status st = WriteOwned(std::move(p)); !st.ok()) return st;
  return Ok();
}

std::unique_ptr<Stream> NewSocketStream(Fd fd) { return std::make_unique<socketStream>(std::move(fd)); }

Result<SocketPair> NewSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return FromErrno(errno, "socketpair");
  return SocketPair{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace pelmar::base
