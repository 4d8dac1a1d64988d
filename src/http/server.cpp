// The HTTP/1.1 server: accepting connections, starting and shutting down.
// Its parts are in files of their own behind server_impl.h: one connection,
// its response writer and hijacking in conn.cpp, the event loop in loop.cpp,
// the listener in listener.cpp.
//
// Connections wait between requests in an epoll set and hold no thread. The
// connections are spread over a few sets, each with a few threads of its own,
// so that the threads do not all queue for one set's lock. A connection is
// registered once, edge-triggered; the thread that sees its next request
// begin serves it there with blocking reads and writes (the handler may
// block), then looks at the socket itself: a next request whose head is
// already there is served at once (after half a millisecond on the
// connection, while other connections of the set wait, it is queued behind
// them instead), otherwise the thread goes back to the set, and so does a
// head begun behind the last request, which the set gathers as it gathers
// any other. Whoever hands the
// connection back to its set checks the socket first, since an edge that came
// while a thread served it was not acted on. One thread of a set waits in its
// epoll set; the others are parked, so that an event wakes one thread at most,
// and requests that arrive while it serves queue in the set until it comes
// back. Waking a sleeping thread costs more than a quick request, so a set
// calls a parked thread to serve beside the first only when several taken
// events wait (its connections' requests come faster than one thread serves
// them), and otherwise gets another thread only when it is stuck: a parked
// one after a few milliseconds, a new one after longer. The request head is read with a
// deadline (poll on the socket); bodies and answers have no time limit.
// While a handler runs after its body was read, the connection is watched in
// its set, peeking (never consuming) so a pipelined next request stays
// intact; a close there cancels the request's context. Idle connections time
// out; connections past the cap are answered 503. Shutdown signals an eventfd
// that wakes the accept loop and every connection waiting for a request head.
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/log.h"
#include "http/server_impl.h"

namespace pelmar::http {

using namespace internal;

// ---- Server ----

struct Server::Impl {
  std::shared_ptr<ServerState> st;
};

Server::Server(Handler h, ServerOptions opts)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<ServerState>(std::move(h), opts)})) {
  std::shared_ptr<ServerState>& st = impl_->st;
  st->nextSweep = nanosOf(Clock::now() + st->tick);
  std::lock_guard<std::mutex> lk(st->threadsMu);
  for (auto& set : st->sets) {
    for (size_t i = 0; i < st->keepPerSet; ++i) startLoopThreadLocked(st, *set);
  }
}

Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
  // The loop's threads end (those serving a stuck handler after it); they
  // keep the shared state alive until then.
  ServerState& st = *impl_->st;
  std::lock_guard<std::mutex> lk(st.threadsMu);
  st.loopGone = true;
  uint64_t one = 1;
  (void)!::write(st.loopWake, &one, sizeof one);
  st.monitorCv.notify_all();
  for (auto& set : st.sets) {
    std::lock_guard<std::mutex> plk(set->parkMu);
    set->parkCv.notify_all();
  }
}

namespace {

// Takes a new connection into the server: within the cap it waits in the
// loop for its request. At the cap, the connection that has waited longest
// for a next request is closed to make room (a keep-alive connection may be
// closed at any time), so idle connections cannot lock others out; only when
// every connection is busy is the new one answered 503 and closed.
void admit(const std::shared_ptr<ServerState>& st, int fd, std::string remote, bool tls = false) {
  bool full;
  {
    std::lock_guard<std::mutex> lk(st->mu);
    full = st->counted >= st->opts.maxConnections;
  }
  if (full) {
    for (auto& old : st->All()) {  // oldest first
      if (old->CloseIfIdle()) break;
    }
  }
  std::shared_ptr<Conn> c;
  bool refuse = false;
  bool firstRefusal = false;
  {
    std::lock_guard<std::mutex> lk(st->mu);
    refuse = st->counted >= st->opts.maxConnections;
    if (refuse && st->refused >= st->opts.maxConnections) {
      // Too many refusals still closing as well: drop this one at once.
      ::close(fd);
      return;
    }
    firstRefusal = refuse && !st->refusing;
    st->refusing = refuse;
    uint64_t id = st->nextConn++;
    c = std::make_shared<Conn>(st, id, fd, std::move(remote), !refuse);
    st->AddLocked(id, c);
    if (refuse) {
      ++st->refused;
    } else {
      ++st->counted;
    }
  }
  if (firstRefusal) {
    base::Logf("http: 已有 %d 个连接，达到上限，新连接回答 503", st->opts.maxConnections);
  }
  if (tls) c->SetTLS();
  if (refuse) {
    c->Refuse();
  } else {
    c->Start();
  }
}

// Serves the connections handed to a ConnListener until Shutdown or its close.
base::Status serveHanded(const std::shared_ptr<ServerState>& st, ConnListener& l) {
  const std::shared_ptr<ConnListener::State> ls = l.state();
  for (;;) {
    if (st->stoppingFlag) break;
    pollfd p[2] = {{ls->readyFd, POLLIN, 0}, {st->wakeFd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "accept " + ls->addr);
    }
    if (p[1].revents & POLLIN) break;
    if (!(p[0].revents & POLLIN)) continue;
    auto handed = ls->TakeAll();
    if (handed.empty()) {
      std::lock_guard<std::mutex> lk(ls->mu);
      if (ls->closed) {
        return base::Error(base::Kind::kNotConnected, "accept " + ls->addr + ": use of closed network connection");
      }
      continue;
    }
    for (auto& h : handed) admit(st, h->fd.release(), std::move(h->remote), ls->tls);
  }
  l.Close();
  return base::Ok();
}

}  // namespace

base::Status Server::Serve(std::unique_ptr<Listener> l) {
  std::shared_ptr<ServerState> st = impl_->st;
  if (auto* cl = dynamic_cast<ConnListener*>(l.get())) return serveHanded(st, *cl);
  auto* tl = dynamic_cast<TcpListener*>(l.get());
  if (!tl) return base::Invalid("http: Serve needs a listener made by http::Listen or a ConnListener");
  int lfd = tl->acceptor().native_handle();
  int flags = ::fcntl(lfd, F_GETFL);
  ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK);
  int backoffMs = 0;
  for (;;) {
    if (st->stoppingFlag) break;
    pollfd p[2] = {{lfd, POLLIN, 0}, {st->wakeFd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "accept tcp " + tl->Addr());
    }
    if (p[1].revents & POLLIN) break;
    if (p[0].revents & POLLNVAL) return base::IOError("accept tcp " + tl->Addr() + ": listener closed");
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait a little, as Go does.
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        base::Logf("http: 接受连接出错：%s；%d 毫秒后重试", std::string(std::strerror(e)), backoffMs);
        pollfd w{st->wakeFd, POLLIN, 0};
        ::poll(&w, 1, backoffMs);
        continue;
      }
      return base::FromErrno(e, "accept tcp " + tl->Addr());
    }
    backoffMs = 0;
    tcp::endpoint ep;
    std::memcpy(ep.data(), &ss, std::min<size_t>(len, ep.capacity()));
    admit(st, fd, endpointText(ep));
  }
  l->Close();
  return base::Ok();
}

void Server::Shutdown(std::chrono::milliseconds limit) {
  std::shared_ptr<ServerState> st = impl_->st;
  auto deadline = Clock::now() + within(limit);
  {
    std::lock_guard<std::mutex> lk(st->mu);
    st->stoppingFlag = true;
  }
  uint64_t one = 1;
  (void)!::write(st->wakeFd, &one, sizeof one);
  st->baseCtx.Cancel();
  for (auto& c : st->All()) c->CloseIfWaiting();
  std::unique_lock<std::mutex> lk(st->mu);
  st->cv.wait_until(lk, deadline, [&] { return st->active == 0; });
  for (const auto& [id, c] : st->conns) ::shutdown(c->fd(), SHUT_RDWR);
}

internal::LoopThreads internal::LoopThreadsOf(const Server& s) {
  ServerState& st = *s.impl_->st;
  LoopThreads out;
  out.shape = {st.sets.size(), st.keepPerSet};
  out.handBacks = st.handBacks.load(std::memory_order_relaxed);
  out.sweeps = st.sweeps.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lk(st.threadsMu);
  out.threads = st.threads;
  out.monitor = st.monitorStarted;
  for (const auto& set : st.sets) {
    std::lock_guard<std::mutex> plk(set->parkMu);
    out.waiting += static_cast<size_t>(set->waiting.load());
    out.parked += set->parked;
  }
  return out;
}

}  // namespace pelmar::http
