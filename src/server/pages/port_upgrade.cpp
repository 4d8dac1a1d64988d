// Upgraded connections (WebSocket) of the port preview: the request goes to
// the local service as it came (the service's credentials and the incoming
// forwarding fields left out), and once the service agrees to switch
// protocols the two connections are joined until either side ends.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/format.h"
#include "http/hijack_fd.h"
#include "i18n/i18n.h"
#include "server/pages/internal.h"

namespace pelmar::server::pages {

namespace {

using Clock = std::chrono::steady_clock;

// The size is checked before a read of up to 16384 bytes, so a head may reach 65536 + 16384 =
// 81920 bytes before the next pass refuses it.
constexpr size_t kMaxHead = 64 << 10;
constexpr auto kHeadLimit = std::chrono::seconds(60);
// How often a joined connection looks at the request's context.
constexpr int kPollMillis = 250;

// Waits until fd is ready for events or the deadline passes.
bool ready(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kPollMillis)));
    // True for a hang-up or an error as well as for the asked events; the caller's next send, recv
    // or getsockopt then reports what happened.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool writeAll(int fd, std::string_view data, const base::Context& ctx) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a send to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // The 60 seconds start anew at this wait, so a slow reader isn't cut off as long as it keeps
    // taking some bytes.
    if (ctx.Done() || !ready(fd, POLLOUT, Clock::now() + kHeadLimit)) return false;
  }
  return true;
}

// Copies what arrives on either connection to the other until one ends, a
// write fails or ctx ends.
void join(int a, int b, const base::Context& ctx) {
  // One buffer serves both directions, since a chunk is written out in full before the next read.
  // A side that stops taking bytes therefore holds up the other direction too.
  std::string buf(64 << 10, '\0');
  while (!ctx.Done()) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int n = ::poll(p, 2, kPollMillis);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < 2 && n > 0; i++) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::recv(p[i].fd, buf.data(), buf.size(), 0);
      if (got == 0) return;
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;
      }
      if (!writeAll(p[1 - i].fd, std::string_view(buf.data(), static_cast<size_t>(got)), ctx)) return;
    }
  }
}

}  // namespace

int dialLoopback(int port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    // A non-blocking connect usually returns EINPROGRESS. The socket becomes writable on refusal
    // as well as on success, so SO_ERROR has to tell the two apart.
    if (errno != EINPROGRESS || !ready(fd, POLLOUT, Clock::now() + limit) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

bool isUpgrade(const http::Request& r) {
  if (r.header.Get("Upgrade").empty()) return false;
  // Connection is a list: "keep-alive, Upgrade" gives "keep-alive" and " upgrade", and the second
  // matches once trimmed.
  for (const std::string& part : base::Split(base::ToLower(r.header.Get("Connection")), ","))
    if (base::TrimSpace(part) == "upgrade") return true;
  return false;
}

void proxyUpgrade(http::ResponseWriter& w, http::Request& r, const PortTarget& t) {
  // Usable until Hijack succeeds; after that a 502 can no longer be written through w.
  auto failed = [&] {
    http::Error(w, i18n::Tf("%d 端口上的服务没有正常回答", "The service on port %d didn't answer properly", t.port),
                502);
  };
  int backend = dialLoopback(t.port, std::chrono::seconds(2));
  if (backend < 0) return failed();
  auto closeBackend = [&] {
    ::shutdown(backend, SHUT_RDWR);
    ::close(backend);
  };

  std::string head = r.method + " " + t.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.port) + "\r\n";
  for (const auto& [name, value] : t.header.Fields()) head += name + ": " + value + "\r\n";
  // handlePort left Host, Connection and Upgrade out of t.header, so the service gets these fields
  // once, as written here.
  head += "Connection: Upgrade\r\nUpgrade: " + r.header.Get("Upgrade") + "\r\n\r\n";
  if (!writeAll(backend, head, r.ctx)) {
    closeBackend();
    return failed();
  }

  // The answer's head, within its limits.
  std::string got;
  const auto until = Clock::now() + kHeadLimit;
  size_t end = std::string::npos;
  char buf[16384];
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    if (got.size() > kMaxHead || r.ctx.Done() || !ready(backend, POLLIN, until)) {
      closeBackend();
      return failed();
    }
    ssize_t n = ::recv(backend, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      closeBackend();
      return failed();
    }
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> lines = base::Split(got.substr(0, end), "\r\n");
  // Bytes that came behind the head already belong to the new protocol and must follow the answer
  // to the client.
  const std::string early = got.substr(end + 4);
  // In "HTTP/1.1 101 Switching Protocols" the status code is the three characters from offset 9,
  // hence the least length of 12.
  if (lines.empty() || lines[0].size() < 12 || lines[0].compare(9, 3, "101") != 0) {
    closeBackend();
    return failed();
  }
  std::string answer = lines[0] + "\r\n";
  for (size_t i = 1; i < lines.size(); i++) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = lines[i].substr(0, colon), value = base::TrimSpace(lines[i].substr(colon + 1));
    const std::string lower = base::ToLower(name);
    // Connection and Upgrade pass here, unlike in the plain proxy, because the client needs them
    // to finish the handshake.
    if (lower == "set-cookie" || lower == "content-security-policy") continue;
    if (lower == "location" && base::HasPrefix(value, "/")) value = t.prefix + value;
    answer += name + ": " + value + "\r\n";
  }
  answer += std::string("Content-Security-Policy: ") + kPreviewCSP + "\r\n\r\n";

  std::unique_ptr<http::Hijacked> h = w.Hijack();
  if (!h) {
    closeBackend();
    return failed();
  }
  // Bytes the client sent behind its request have already left the socket, so join would not see
  // them.
  const std::string sent = h->Buffered();
  base::Fd sock = http::TakeFd(*h);
  if (!sock) {
    closeBackend();
    return;
  }
  const int client = sock.release();
  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
  // The order matters: the client must get the 101 answer before relayed bytes, and the service
  // the buffered bytes before newer ones.
  if (writeAll(client, answer + early, r.ctx) && writeAll(backend, sent, r.ctx)) join(client, backend, r.ctx);
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
  closeBackend();
}

}  // namespace pelmar::server::pages
