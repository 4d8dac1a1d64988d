#include "http/pump.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/workers.h"

namespace pelmar::http {

namespace {

constexpr size_t kBlock = 128u << 10;

// One stream and its socket end, shared by the two directions; the last one
// done closes both.
struct pumped {
  pumped(std::unique_ptr<base::Stream> st, base::Fd f) : s(std::move(st)), fd(std::move(f)) {}
  ~pumped() { s->Close(); }
  std::unique_ptr<base::Stream> s;
  base::Fd fd;
  std::atomic<bool> failed{false};

  // Ends both directions after a failure.
  void fail(bool resetStream) {
    if (failed.exchange(true)) return;
    ::shutdown(fd.get(), SHUT_RDWR);
    if (resetStream) s->Close();
  }
};

// The stream's data to the server.
void toServer(const std::shared_ptr<pumped>& p) {
  std::vector<char> buf(kBlock);
  for (;;) {
    auto n = p->s->Read(buf.data(), buf.size());
    if (!n.ok()) return p->fail(false);
    if (*n == 0) {
      ::shutdown(p->fd.get(), SHUT_WR);
      return;
    }
    const char* at = buf.data();
    size_t left = *n;
    while (left > 0) {
      ssize_t w = ::send(p->fd.get(), at, left, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return p->fail(true);  // the server closed the connection
      at += w;
      left -= static_cast<size_t>(w);
    }
  }
}

// The server's answers to the stream.
void toStream(const std::shared_ptr<pumped>& p) {
  std::vector<char> buf(kBlock);
  for (;;) {
    ssize_t n = ::recv(p->fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return p->fail(true);
    if (n == 0) {
      if (!p->failed) (void)p->s->CloseWrite();  // fails only when the stream has ended already
      return;
    }
    if (!p->s->Write(std::string_view(buf.data(), static_cast<size_t>(n))).ok()) return p->fail(false);
  }
}

}  // namespace

base::Status ServeStream(const base::Context& ctx, ConnListener& l, std::unique_ptr<base::Stream> s,
                         std::string remoteAddr) {
  auto pair = base::NewSocketPair();
  if (!pair.ok()) {
    s->Close();
    return pair.error();
  }
  auto p = std::make_shared<pumped>(std::move(s), std::move(pair->b));
  PELMAR_TRY(l.Push(ctx, std::move(pair->a), std::move(remoteAddr)));
  // A stream is often one short request: its pumps run on threads that
  // exist already rather than on two new ones.
  static base::Workers* const pumps = new base::Workers("流的转发");
  pumps->Run([p] { toServer(p); });
  pumps->Run([p] { toStream(p); });
  return base::Ok();
}

}  // namespace pelmar::http
