#include "base/stream.h"

#include <sys/socket.h>

#include <cerrno>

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
      ssize_t r = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno, "write");
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return Ok();
  }

  Status CloseWrite() override {
    if (::shutdown(fd_.get(), SHUT_WR) != 0 && errno != ENOTCONN) return FromErrno(errno, "shutdown");
    return Ok();
  }

  void Close() override { ::shutdown(fd_.get(), SHUT_RDWR); }  // a failure means it was closed already

 private:
  Fd fd_;
};

}  // namespace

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
