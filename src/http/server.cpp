// The HTTP/1.1 server: listener, event loop, connections, response writer
// and hijacking.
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
// gets another thread only when it is stuck: a parked one after a few
// milliseconds, a new one after longer. The request head is read with a
// deadline (poll on the socket); bodies and answers have no time limit.
// While a handler runs after its body was read, the connection is watched in
// its set, peeking (never consuming) so a pipelined next request stays
// intact; a close there cancels the request's context. Idle connections time
// out; connections past the cap are answered 503. Shutdown signals an eventfd
// that wakes the accept loop and every connection waiting for a request head.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "http/content.h"
#include "http/hijack_asio.h"
#include "http/http.h"
#include "http/internal.h"

namespace pelmar::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Answers up to this size are sent whole with a Content-Length.
constexpr size_t kBufferBeforeChunking = 4096;
// Unread request body that the server discards to keep a connection alive.
constexpr uint64_t kMaxPostHandlerRead = 256 << 10;
// Request bodies are received in blocks of this size.
constexpr size_t kBodyBlock = 64 << 10;
// Request heads are gathered in blocks of this size; an idle connection keeps
// a buffer no larger.
constexpr size_t kHeadBlock = 4096;
// A set none of whose threads waits for events calls a parked one when none
// of them has taken an event for this long while one waits; a quick request
// takes far less.
constexpr auto kCallParkedAfter = std::chrono::milliseconds(2);
// A thread that has served one connection for this long (its client
// pipelines, or sends each next request before the answer is out) hands it
// back behind the other connections of its set when some of them wait and no
// other thread of the set waits for them, so that its set moves on (well
// within kCallParkedAfter) without more threads.
constexpr auto kHandBackAfter = std::chrono::microseconds(500);
// A set whose threads are all taken gets one more when none of them has taken
// an event for this long while one waits.
constexpr auto kStarveAfter = std::chrono::milliseconds(50);
// A set none of whose threads has waited for events for this long, though no
// event waits, gets one waiting again (a parked one, else a new one: within
// its share at once, beyond it after kStarveAfter), so that the monitor need
// not look out for it while its threads stay held (streams and long polls
// with nothing to send).
constexpr auto kStandInAfter = std::chrono::milliseconds(20);
// How often the monitor looks at sets none of whose threads waits, and how
// long all sets have had a waiting thread when it stops looking.
constexpr auto kMonitorTick = std::chrono::milliseconds(1);
constexpr auto kMonitorRest = std::chrono::milliseconds(20);
// How long a closing connection may drain what its client still sends.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The longest time limit the server keeps to (a longer one is as good as
// for ever, and still a time the clock can reach: a time point of steady
// clock nanoseconds overflows some 292 years on).
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365);

// A time limit as the server keeps to it: 0 below 0, kLongestLimit beyond.
std::chrono::milliseconds within(std::chrono::milliseconds limit) {
  return std::clamp(limit, std::chrono::milliseconds(0), kLongestLimit);
}

// ---- socket helpers ----

// Sends all of the pieces; false when the peer is gone.
bool sendAll(int fd, std::initializer_list<std::string_view> parts) {
  iovec iov[8];
  int n = 0;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    iov[n].iov_base = const_cast<char*>(p.data());
    iov[n].iov_len = p.size();
    ++n;
  }
  int first = 0;
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(n - first);
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(w);
    while (first < n && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The Date of answers, formatted once per second per thread.
const std::string& currentDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != second) {
    second = t;
    text = httpDate(now);
  }
  return text;
}

bool isTokenByte(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool validFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

// Appends "name: value" and a line end; in the value, outer blanks are
// trimmed and line breaks become spaces.
void appendField(std::string& out, std::string_view name, std::string_view v) {
  out += name;
  out += ": ";
  size_t at = out.size();
  out.append(base::TrimSpaceView(v));
  for (size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out += "\r\n";
}

bool hasToken(std::string_view list, std::string_view token) {
  for (;;) {
    size_t comma = list.find(',');
    if (base::EqualFold(base::TrimSpaceView(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// ---- the socket as Beast's SyncReadStream ----

// Reads from a blocking socket; a read waits at most until `deadline` and,
// with `watchWake`, ends early when the server's shutdown fd fires.
class FdStream {
 public:
  FdStream(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

  std::optional<Clock::time_point> deadline;
  bool watchWake = false;
  uint64_t reads = 0;  // receive calls made, to tell whether the socket was read

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer m(*it);
      if (m.size() > 0) {
        b = m;
        break;
      }
    }
    if (b.size() == 0) return 0;
    // Without a deadline or the shutdown to watch (a body), a blocking
    // receive waits just as a poll would, and costs one call instead of two.
    const bool plain = !deadline && !watchWake;
    for (;;) {
      if (!plain && !waitReadable(ec)) {
        if (ec) return 0;
        continue;
      }
      ssize_t r = ::recv(fd_, b.data(), b.size(), 0);
      ++reads;
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits until the socket is readable: true then; false with ec set at the
  // deadline, a shutdown or a failure, false without it to wait again.
  bool waitReadable(beast::error_code& ec) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(p, watchWake ? 2 : 1, timeout);
    if (n < 0) {
      if (errno != EINTR) ec.assign(errno, boost::system::system_category());
      return false;
    }
    if (n == 0) return false;
    if (watchWake && (p[1].revents & POLLIN)) {
      ec = asio::error::operation_aborted;
      return false;
    }
    return true;
  }

  int fd_;
  int wakeFd_;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// What the event loop knows about one request whose body has been read: set
// and cancelled when its client goes away.
struct Peer {
  std::atomic<bool> gone{false};
  base::Context ctx = base::Context::Background();
  bool over = false;  // guarded by the connection's armMu_: no more watching
};

}  // namespace

// ---- server state shared with connection threads ----

namespace {
class Conn;
}  // namespace

// Event-loop identities of the eventfds; connections count from kFirstConn.
constexpr uint64_t kShutdownId = 1;
constexpr uint64_t kLoopStopId = 2;
constexpr uint64_t kHandedBackId = 3;
constexpr uint64_t kFirstConn = 16;

// One epoll set of the event loop and its threads.
struct LoopSet {
  int epfd = -1;                // idle, watched and closing connections
  std::atomic<int> waiting{0};  // threads in epoll_wait
  std::atomic<uint64_t> taken{0};  // events its threads took: the set moves on
  size_t threads = 0;           // guarded by ServerState::threadsMu
  // Threads that neither serve nor wait in epoll_wait, and how many of them
  // were called back and are not up yet.
  std::mutex parkMu;
  std::condition_variable parkCv;
  size_t parked = 0;  // guarded by parkMu
  size_t calls = 0;   // guarded by parkMu
  // The parent of its threads' contexts (a child of the server's), each of
  // which is the parent of the contexts of the requests that thread serves.
  base::Context ctx = base::Context::Background();
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;  // guarded by mu: its open connections
  // Connections whose next request is here, handed back by a thread that
  // served them while others waited; readable (one count each) while it
  // holds any.
  int handedBackFd = -1;
  std::deque<std::shared_ptr<Conn>> handedBack;  // guarded by mu
};

struct ServerState {
  ServerState(Handler h, ServerOptions o) : handler(std::move(h)), opts(checked(o)) {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    loopWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    internal::LoopShape shape = internal::LoopShapeFor(std::thread::hardware_concurrency());
    keepPerSet = shape.threadsPerSet;
    for (size_t i = 0; i < shape.sets; ++i) {
      auto s = std::make_unique<LoopSet>();
      s->epfd = ::epoll_create1(EPOLL_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kShutdownId;
      ::epoll_ctl(s->epfd, EPOLL_CTL_ADD, wakeFd, &ev);
      ev.data.u64 = kLoopStopId;
      ::epoll_ctl(s->epfd, EPOLL_CTL_ADD, loopWake, &ev);
      s->handedBackFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
      ev.data.u64 = kHandedBackId;
      ::epoll_ctl(s->epfd, EPOLL_CTL_ADD, s->handedBackFd, &ev);
      s->ctx = base::Context::WithCancel(baseCtx);
      sets.push_back(std::move(s));
    }
    using std::chrono::milliseconds;
    milliseconds shortest = std::min(opts.idleTimeout, opts.readHeaderTimeout);
    tick = std::clamp(shortest / 4, milliseconds(10), milliseconds(1000));
  }
  ~ServerState() {
    for (auto& s : sets) {
      ::close(s->epfd);
      ::close(s->handedBackFd);
    }
    ::close(loopWake);
    ::close(wakeFd);
  }

  // The options as the server uses them: time limits below 0 are 0, and
  // those beyond kLongestLimit are that long.
  static ServerOptions checked(ServerOptions o) {
    o.readHeaderTimeout = within(o.readHeaderTimeout);
    o.idleTimeout = within(o.idleTimeout);
    o.extraThreadIdle = within(o.extraThreadIdle);
    return o;
  }

  const Handler handler;
  const ServerOptions opts;
  int wakeFd = -1;    // readable once Shutdown began
  int loopWake = -1;  // readable once the event loop is to end
  // The event loop's sets; a connection stays in the one its number picks.
  std::vector<std::unique_ptr<LoopSet>> sets;
  base::Context baseCtx = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> loopGone{false};

  // The loop's threads: a set starts with `keepPerSet`. One of them waits
  // in the set's epoll_wait and serves the connection whose request begins,
  // then waits again unless another thread waits meanwhile; a thread that
  // would wait while another does parks instead. A set is stuck when none
  // of its threads waits, none has taken an event for a while, and an event
  // waits in its epoll set (its threads serve handlers that block, or
  // streams; a client that pipelines without end is handed back after
  // kHandBackAfter): the monitor then calls a
  // parked thread after kCallParkedAfter, or, with none parked, starts one
  // more after kStarveAfter; a set held with no event waiting gets one after
  // kStandInAfter, so that it has a waiting thread again and the monitor
  // rests. Threads busy with quick requests come back for events all the
  // time and do not count as stuck, so a steady load adds none. A thread
  // that parks while its set has more than `keepPerSet` ends after
  // opts.extraThreadIdle unless called back; the others park until called,
  // so a set never has fewer and a loop at rest wakes for nothing.
  size_t keepPerSet = 2;
  std::chrono::milliseconds tick{1000};  // how often idle deadlines are checked
  std::atomic<int64_t> nextSweep{0};     // steady-clock ns of the next deadline check
  std::atomic<bool> waitingClosed{false};
  std::atomic<uint64_t> handBacks{0};  // connections handed back so far (for tests)
  std::atomic<uint64_t> sweeps{0};     // deadline checks so far (for tests)
  std::mutex threadsMu;
  size_t threads = 0;  // guarded by threadsMu: in all sets
  // The monitor looks at the sets while `monitorAwake`; otherwise it waits on
  // monitorCv. Set under threadsMu; read without it by the loop's threads.
  std::atomic<bool> monitorAwake{false};
  bool monitorStarted = false;  // guarded by threadsMu
  std::condition_variable monitorCv;

  std::mutex mu;
  std::condition_variable cv;  // signalled when `active` drops while stopping
  std::atomic<bool> stoppingFlag{false};
  uint64_t nextConn = kFirstConn;                // guarded by mu
  std::map<uint64_t, std::shared_ptr<Conn>> conns;  // guarded by mu: open connections
  size_t counted = 0;    // guarded by mu: open connections within the cap
  size_t refused = 0;    // guarded by mu: refused ones still closing
  bool refusing = false;  // guarded by mu: the last connection was refused
  // Requests being served. Counted without `mu`: a request counts itself,
  // then backs out when it sees stoppingFlag; Shutdown sets the flag, then
  // waits under `mu` for the count to reach zero.
  std::atomic<int> active{0};

  LoopSet& SetOf(uint64_t id) { return *sets[id % sets.size()]; }
  std::shared_ptr<Conn> Find(uint64_t id) {
    LoopSet& s = SetOf(id);
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.conns.find(id);
    return it == s.conns.end() ? nullptr : it->second;
  }
  // Adds or removes a connection in both lists; `mu` held.
  void AddLocked(uint64_t id, const std::shared_ptr<Conn>& c) {
    conns[id] = c;
    LoopSet& s = SetOf(id);
    std::lock_guard<std::mutex> lk(s.mu);
    s.conns[id] = c;
  }
  bool RemoveLocked(uint64_t id) {
    if (conns.erase(id) == 0) return false;
    LoopSet& s = SetOf(id);
    std::lock_guard<std::mutex> lk(s.mu);
    s.conns.erase(id);
    return true;
  }
  std::vector<std::shared_ptr<Conn>> All() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::shared_ptr<Conn>> out;
    out.reserve(conns.size());
    for (const auto& [id, c] : conns) out.push_back(c);
    return out;
  }
};

namespace {

void watchSets(const std::shared_ptr<ServerState>& st);
bool eventWaiting(const LoopSet& set);

// The context of the loop thread running here (null elsewhere): the parent
// of the contexts of the requests it serves, so that making and ending them
// takes no lock that other threads take too.
thread_local const base::Context* loopThreadCtx = nullptr;

// ---- request bodies ----

// The reading side of one request, shared by its body reader (which a handler
// may keep) and the connection. `mu` guards everything.
struct BodyIO {
  std::mutex mu;
  bool closed = false;  // the request is over: reads fail
  Parser* parser = nullptr;
  FdStream* stream = nullptr;
  beast::flat_buffer* buf = nullptr;
  int fd = -1;
  bool expectContinue = false;
  bool continueSent = false;
  bool failed = false;
  // Starts the peer watch (told whether bytes of a next request are already
  // buffered); called by the reader once the body is complete, outside `mu`.
  std::function<void(bool)> onEOF;
  bool eofPending = false;
  bool eofBuffered = false;
  // A body framed by Content-Length is received straight into the reader's
  // buffer, never past its end; chunked ones go through the parser.
  bool direct = false;
  uint64_t left = 0;  // direct: bytes of the body still to come

  bool done() const { return direct ? left == 0 : parser->is_done(); }
  // Bytes of a Content-Length body still to come; none for a chunked one.
  std::optional<uint64_t> remaining() const {
    if (direct) return left;
    if (auto r = parser->content_length_remaining()) return *r;
    return std::nullopt;
  }

  base::Result<size_t> ReadLocked(char* out, size_t n) {
    if (closed) return base::IOError("http: invalid Read on closed Body");
    if (failed) return base::IOError("http: request body read failed");
    if (done()) return size_t{0};
    if (expectContinue && !continueSent) {
      continueSent = true;
      if (!sendAll(fd, {"HTTP/1.1 100 Continue\r\n\r\n"})) {
        failed = true;
        return base::IOError("http: client went away");
      }
    }
    if (n == 0) return size_t{0};
    if (direct) return readDirectLocked(out, n);
    // Large receive calls: Beast reads as much as the buffer has room for.
    if (buf->capacity() < kBodyBlock) buf->reserve(kBodyBlock);
    auto& body = parser->get().body();
    size_t got = 0;
    for (;;) {
      body.data = out + got;
      body.size = n - got;
      beast::error_code ec;
      bhttp::read_some(*stream, *buf, *parser, ec);
      got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed = true;
        if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
          return base::IOError("unexpected EOF");
        }
        return base::IOError("http: request body: " + ec.message());
      }
      if (parser->is_done() && onEOF && !eofPending) {
        eofPending = true;
        eofBuffered = buf->size() > 0;
      }
      if (parser->is_done() || got == n) return got;
      // Fill the caller's buffer with what has already arrived, then return.
      if (got > 0 && buf->size() == 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return got;
      }
    }
  }

  // Fills out with what came with the head, then with what the socket has:
  // it waits only while nothing has been got, and takes no more than the
  // body holds, so a pipelined next request stays in the socket.
  base::Result<size_t> readDirectLocked(char* out, size_t n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, left));
    size_t got = std::min(want, buf->size());
    if (got > 0) {
      std::memcpy(out, buf->data().data(), got);
      buf->consume(got);
    }
    while (got < want) {
      ssize_t r = ::recv(fd, out + got, want - got, got == 0 ? 0 : MSG_DONTWAIT);
      ++stream->reads;
      if (r > 0) {
        got += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && got > 0) break;
      failed = true;
      if (r == 0) return base::IOError("unexpected EOF");
      return base::IOError("http: request body: " + std::string(std::strerror(errno)));
    }
    left -= got;
    if (left == 0 && onEOF && !eofPending) {
      eofPending = true;
      eofBuffered = buf->size() > 0;
    }
    return got;
  }
};

class ConnBody : public base::Reader {
 public:
  explicit ConnBody(std::shared_ptr<BodyIO> io) : io_(std::move(io)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::function<void(bool)> onEOF;
    bool buffered = false;
    base::Result<size_t> r = size_t{0};
    {
      std::lock_guard<std::mutex> lk(io_->mu);
      r = io_->ReadLocked(buf, n);
      if (io_->eofPending) {
        io_->eofPending = false;
        onEOF = std::exchange(io_->onEOF, nullptr);
        buffered = io_->eofBuffered;
      }
    }
    if (onEOF) onEOF(buffered);
    return r;
  }

 private:
  std::shared_ptr<BodyIO> io_;
};

// ---- hijacked connections ----

class FdHijacked : public Hijacked {
 public:
  FdHijacked(int fd, std::string buffered) : fd_(fd), buffered_(std::move(buffered)) {}
  ~FdHijacked() override { Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!buffered_.empty()) {
      size_t k = std::min(n, buffered_.size());
      std::memcpy(buf, buffered_.data(), k);
      buffered_.erase(0, k);
      return k;
    }
    if (fd_ < 0) return base::IOError("use of closed network connection");
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "read");
    }
  }

  base::Status WriteAll(std::string_view data) override {
    if (fd_ < 0) return base::IOError("use of closed network connection");
    if (!sendAll(fd_, {data})) return base::FromErrno(errno, "write");
    return base::Ok();
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string Buffered() override { return std::exchange(buffered_, std::string()); }

  int Take() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  std::string buffered_;
};

// ---- one connection ----

class Conn;

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& c, const Request& r, std::shared_ptr<BodyIO> io, std::shared_ptr<Peer> peer,
             bool wantsClose, bool wants10KeepAlive)
      : c_(c),
        io_(std::move(io)),
        peer_(std::move(peer)),
        isHead_(r.method == "HEAD"),
        is11_(r.proto == "HTTP/1.1"),
        closeAfter_(wantsClose),
        wants10KeepAlive_(wants10KeepAlive) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  int status() const override { return status_; }
  bool wroteHeader() const override { return wroteHeader_; }
  std::unique_ptr<Hijacked> Hijack() override;

  // Completes the answer after the handler returned.
  void Finish();
  bool closeAfter() const { return closeAfter_ || failed_; }
  bool hijacked() const { return hijacked_; }

 private:
  bool gone() const { return failed_ || peer_->gone; }
  bool send(std::initializer_list<std::string_view> parts);
  // Sends buffered body bytes (and `more`) in the chosen framing.
  bool sendBody(std::string_view more);
  // Writes the response head; with `final` the handler is done and the whole
  // body is in buf_.
  bool sendHead(bool final);
  // Reads what the handler left of the request body (Go's rules); sets
  // closeAfter_ when the connection cannot be reused.
  void discardBody();

  Conn& c_;
  std::shared_ptr<BodyIO> io_;
  std::shared_ptr<Peer> peer_;
  const bool isHead_;
  const bool is11_;
  Header header_;
  Header sent_;  // the header as it stood at WriteHeader
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  int64_t declared_ = -1;  // the handler's Content-Length
  int64_t written_ = 0;
  std::string buf_;
  bool failed_ = false;
  bool hijacked_ = false;
  bool closeAfter_;
  const bool wants10KeepAlive_;
};

// One connection. Between requests it waits in the event loop and holds no
// thread; when its next request begins, a worker thread serves requests on it
// with blocking calls until it is idle again, closes or is hijacked.
//
// `armMu_` guards what the event loop and the serving thread share: the
// state of the connection's registration and its deadline. Lock order:
// armMu_, then ServerState::mu.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<ServerState> st, uint64_t id, int fd, std::string remote, bool counted)
      : st_(std::move(st)),
        id_(id),
        fd_(fd),
        set_(st_->SetOf(id)),
        remote_(std::move(remote)),
        stream_(fd, st_->wakeFd),
        counted_(counted) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Enters the event loop to wait for the first request.
  void Start();
  // Answers 503 and closes (past the connection cap).
  void Refuse();
  // Serves requests until the connection is idle or done (a worker thread).
  void Serve();
  // The loop: a thread takes the connection handed back to its set.
  void TakeBack();
  // The event loop: the socket is ready, or time went by.
  // `events` as epoll reported them.
  void OnReady(uint32_t events);
  void Expire(Clock::time_point now);
  // Shutdown and the end of the loop: closes the connection when no thread
  // is serving it.
  void CloseIfWaiting();
  // Closes the connection when it waits for a request that has not begun
  // (making room at the cap); false when it is busy.
  bool CloseIfIdle();

  int fd() const { return fd_; }
  ServerState& state() { return *st_; }
  LoopSet& loopSet() { return set_; }
  beast::flat_buffer& buffer() { return buf_; }
  // Called by the writer on Hijack: the server forgets the connection.
  void Forget();

 private:
  friend class ConnWriter;
  enum class Arm {
    kNone,    // a thread serves it; events are ignored
    kIdle,    // waiting for the next request, until `until_`
    kWatch,   // a handler runs; readiness means more data or a close
    kLinger,  // closing: draining what the client still sends, until `until_`
    kHandedBack,  // its next request is here: waits for a thread of its set
    kClosed,
  };

  // What the socket holds when the connection waits for a request head.
  enum class Gathered {
    kWait,   // nothing, or part of a head: the loop waits for more
    kServe,  // a whole head (or more than a head may be): a thread is to serve it
    kGone,   // the client closed or reset the connection: closed here
    kStop,   // the server is ending: the caller closes the connection
  };

  // Serves one request; false when the connection is to be closed or was hijacked.
  bool ServeOne(Clock::time_point headDeadline);
  // Hands the connection to the event loop, or keeps it when its next head
  // is already there (kServe).
  Gathered GoIdle();
  // Whether the thread that began serving the connection at `since` is to
  // hand it back now, its next request being here.
  bool handBackDue(Clock::time_point since, Clock::time_point now);
  // Queues the connection, its next request being here, behind the others
  // of its set that wait.
  void HandBack();
  // Reads what has arrived of a request head without waiting; armMu_ held
  // (and released when the result is kGone or kServe). `hangup`: the event
  // that led here reported the client's close or an error.
  Gathered gatherLocked(std::unique_lock<std::mutex>& lk, bool hangup);
  // Drains a closing connection without waiting; armMu_ held, released when
  // the connection was closed (true).
  bool drainLocked(std::unique_lock<std::mutex>& lk);
  void Reject(int status, std::string_view text);
  // Closes now, or lingers in the event loop first.
  void Close(bool linger);
  void Linger();
  // Leaves the loop and the server and closes the socket. Called once, by
  // whoever moved the state to kClosed.
  void CloseNow();
  void ReleaseActive();
  // Watches the connection for its client going away while the request's
  // handler runs (not when bytes of a next request are already buffered).
  void Watch(const std::shared_ptr<Peer>& p, bool buffered);
  void Unwatch(Peer& p);
  // Registers the connection with its loop set; armMu_ held.
  void registerLocked(Arm a);
  // Turns the registration's input events off or on again; armMu_ held.
  void setEventsLocked(bool on);
  // The loop acts on the connection's events again; armMu_ held. Returns
  // whether the socket may hold what no event to come will report
  // (`unseen_`, events ignored meanwhile, or reads of the socket since it was
  // last seen empty), so that the caller has to look at it.
  bool handBackLocked();
  // The socket was seen empty just now: whatever arrives later raises an event.
  void seenEmptyLocked();
  // Whether buf_ holds the end of a request head (or of the empty lines
  // that may come before one).
  bool headComplete() const;
  // Whether buf_ holds what a thread is to serve: a whole head, or more
  // than any head may be (which the parser refuses).
  bool headGathered() const;

  std::shared_ptr<ServerState> st_;
  const uint64_t id_;
  const int fd_;
  LoopSet& set_;
  std::string remote_;
  beast::flat_buffer buf_;
  FdStream stream_;
  const bool counted_;
  bool hijacked_ = false;
  bool activeCounted_ = false;
  bool lingerNeeded_ = false;
  bool firstRequest_ = true;
  Clock::time_point headDeadline_;  // set before each hand-over to a thread
  std::shared_ptr<Peer> peer_;

  std::mutex armMu_;
  Arm arm_ = Arm::kNone;            // guarded by armMu_
  Clock::time_point until_;         // guarded by armMu_
  std::shared_ptr<Peer> watched_;   // guarded by armMu_
  int busyEvents_ = 0;              // guarded by armMu_: events while a thread serves it
  bool muted_ = false;              // guarded by armMu_: registered for no input events
  // Guarded by armMu_: the socket may hold bytes or a close that no event
  // to come will report (one arrived before the event that was acted on, or
  // was left unread). Whatever arrives after an event was taken raises
  // another one (the registration is edge-triggered), so when this is false
  // and no event came meanwhile, looking at the socket would find nothing.
  bool unseen_ = false;
  uint64_t readsSeen_ = 0;          // guarded by armMu_: stream_.reads when the socket was seen empty
};

// ---- ConnWriter ----

bool ConnWriter::send(std::initializer_list<std::string_view> parts) {
  if (failed_) return false;
  if (!sendAll(c_.fd(), parts)) {
    failed_ = true;
    peer_->gone = true;
    peer_->ctx.Cancel();
    return false;
  }
  return true;
}

void ConnWriter::WriteHeader(int status) {
  if (hijacked_ || wroteHeader_) return;
  if (status < 100 || status > 999) {
    base::Logf("http: 无效的状态码 %d", status);
    return;
  }
  wroteHeader_ = true;
  status_ = status;
  sent_ = header_;
  if (sent_.Has("Content-Length")) {
    std::string v = base::TrimSpace(sent_.Get("Content-Length"));
    int64_t n = 0;
    bool ok = !v.empty() && v.size() <= 18;
    for (char ch : v) {
      if (ch < '0' || ch > '9') ok = false;
      n = n * 10 + (ch - '0');
    }
    if (ok) {
      declared_ = n;
    } else {
      base::Logf("http: 无效的 Content-Length %q", v);
      sent_.Del("Content-Length");
    }
  }
}

bool ConnWriter::Write(std::string_view data) {
  if (hijacked_) return false;
  if (!wroteHeader_) WriteHeader(200);
  if (!bodyAllowedForStatus(status_)) return false;
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) return false;
  if (gone()) return false;
  written_ += static_cast<int64_t>(data.size());
  if (isHead_) {
    // The body of a HEAD answer is counted, not sent.
    if (!headSent_ && written_ > static_cast<int64_t>(kBufferBeforeChunking)) sendHead(false);
    return !gone();
  }
  if (buf_.size() + data.size() <= kBufferBeforeChunking) {
    buf_.append(data);
    return true;
  }
  if (!headSent_ && !sendHead(false)) return false;
  return sendBody(data);
}

bool ConnWriter::Flush() {
  if (hijacked_) return false;
  if (!wroteHeader_) WriteHeader(200);
  if (!headSent_ && !sendHead(false)) return false;
  return sendBody({});
}

bool ConnWriter::sendBody(std::string_view more) {
  size_t n = buf_.size() + more.size();
  if (n == 0 || isHead_) return !gone();
  bool ok;
  if (chunked_) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    ok = send({size, buf_, more, "\r\n"});
  } else {
    ok = send({buf_, more});
  }
  buf_.clear();
  return ok;
}

void ConnWriter::discardBody() {
  std::lock_guard<std::mutex> lk(io_->mu);
  if (io_->closed || io_->done()) return;
  // A client waiting for "100 Continue" that it never got will not send the
  // body in a way we could skip.
  if (io_->expectContinue && !io_->continueSent) {
    closeAfter_ = true;
    return;
  }
  if (io_->failed) {
    closeAfter_ = true;
    return;
  }
  auto remaining = io_->remaining();
  if (remaining && *remaining >= kMaxPostHandlerRead) {
    closeAfter_ = true;
    c_.lingerNeeded_ = true;
    return;
  }
  char scratch[16384];
  uint64_t total = 0;
  while (!io_->done()) {
    auto r = io_->ReadLocked(scratch, sizeof scratch);
    if (!r.ok()) {
      closeAfter_ = true;
      return;
    }
    total += *r;
    if (total > kMaxPostHandlerRead) {
      closeAfter_ = true;
      c_.lingerNeeded_ = true;
      return;
    }
  }
}

bool ConnWriter::sendHead(bool final) {
  headSent_ = true;
  discardBody();
  Header& h = sent_;
  bool hasCL = declared_ >= 0;
  bool hasTE = h.Has("Transfer-Encoding");
  if (final && !hasCL && !hasTE && bodyAllowedForStatus(status_) && (!isHead_ || written_ > 0)) {
    int64_t n = isHead_ ? written_ : static_cast<int64_t>(buf_.size());
    h.Set("Content-Length", std::to_string(n));
    declared_ = n;
    hasCL = true;
  }
  if (wants10KeepAlive_ && !closeAfter_ && (isHead_ || hasCL || !bodyAllowedForStatus(status_))) {
    if (!hasToken(h.Get("Connection"), "close")) h.Set("Connection", "keep-alive");
  } else if (!is11_ && !hasToken(h.Get("Connection"), "keep-alive")) {
    closeAfter_ = true;
  }
  if (isHead_ || !bodyAllowedForStatus(status_)) {
    h.Del("Transfer-Encoding");
  } else if (hasCL) {
    h.Del("Transfer-Encoding");
  } else if (is11_) {
    if (hasTE && base::EqualFold(base::TrimSpace(h.Get("Transfer-Encoding")), "identity")) {
      closeAfter_ = true;
      h.Del("Transfer-Encoding");
    } else {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    }
  } else {
    // HTTP/1.0 without a length: the end of the body is the end of the connection.
    closeAfter_ = true;
    h.Del("Transfer-Encoding");
  }
  if (hasToken(h.Get("Connection"), "close")) closeAfter_ = true;
  if (c_.state().stoppingFlag) closeAfter_ = true;
  if (closeAfter_ && !hasToken(h.Get("Connection"), "close")) {
    h.Del("Connection");
    if (is11_) h.Set("Connection", "close");
  }

  std::string head;
  head.reserve(256);
  head += is11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status_);
  head += ' ';
  std::string text = StatusText(status_);
  head += text.empty() ? "status code " + std::to_string(status_) : text;
  head += "\r\n";
  for (const auto& [k, v] : h.Fields()) {
    if (validFieldName(k)) appendField(head, k, v);
  }
  // The Date comes last, where setting it would have put it.
  if (!h.Has("Date")) appendField(head, "Date", currentDate());
  head += "\r\n";
  if (final && !chunked_ && !isHead_ && bodyAllowedForStatus(status_)) {
    bool ok = send({head, buf_});
    buf_.clear();
    return ok;
  }
  return send({head});
}

void ConnWriter::Finish() {
  if (hijacked_) return;
  if (!wroteHeader_) WriteHeader(200);
  if (!headSent_) {
    sendHead(true);
  } else {
    sendBody({});
  }
  if (chunked_) send({"0\r\n\r\n"});
  if (declared_ >= 0 && !isHead_ && bodyAllowedForStatus(status_) && written_ != declared_) {
    // The handler promised more than it wrote: the client would wait for it.
    closeAfter_ = true;
  }
  // Whatever the answer, the body must have been read for the next request.
  std::lock_guard<std::mutex> lk(io_->mu);
  if (!io_->done()) {
    closeAfter_ = true;
    c_.lingerNeeded_ = true;
  }
}

std::unique_ptr<Hijacked> ConnWriter::Hijack() {
  if (hijacked_) return nullptr;
  if (wroteHeader_) {
    // What the handler already wrote goes out as it stands.
    if (!headSent_) sendHead(false);
    sendBody({});
  }
  hijacked_ = true;
  beast::flat_buffer& b = c_.buffer();
  std::string early(static_cast<const char*>(b.data().data()), b.data().size());
  b.consume(b.size());
  {
    // The body reader must not touch the socket any more.
    std::lock_guard<std::mutex> lk(io_->mu);
    io_->closed = true;
  }
  c_.Forget();
  return std::make_unique<FdHijacked>(c_.fd(), std::move(early));
}

// ---- Conn ----

void Conn::registerLocked(Arm a) {
  arm_ = a;
  // Edge-triggered and registered once: an event means something arrived.
  // Adding reports a socket that is readable already.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id_;
  if (::epoll_ctl(set_.epfd, EPOLL_CTL_ADD, fd_, &ev) != 0) {
    base::Logf("http: 事件循环登记失败：%s", std::string(std::strerror(errno)));
  }
}

void Conn::setEventsLocked(bool on) {
  epoll_event ev{};
  ev.events = on ? EPOLLIN | EPOLLRDHUP | EPOLLET : EPOLLET;
  ev.data.u64 = id_;
  if (::epoll_ctl(set_.epfd, EPOLL_CTL_MOD, fd_, &ev) != 0) {
    base::Logf("http: 事件循环登记失败：%s", std::string(std::strerror(errno)));
  }
  muted_ = !on;
}

bool Conn::handBackLocked() {
  bool look = unseen_ || busyEvents_ > 0 || stream_.reads != readsSeen_;
  if (busyEvents_ > 0) unseen_ = true;
  busyEvents_ = 0;
  // Changing the registration reports a socket that is readable already.
  if (muted_) setEventsLocked(true);
  return look;
}

void Conn::seenEmptyLocked() {
  unseen_ = false;
  readsSeen_ = stream_.reads;
}

bool Conn::headComplete() const {
  std::string_view b(static_cast<const char*>(buf_.data().data()), buf_.size());
  return b.find("\n\r\n") != std::string_view::npos || b.find("\n\n") != std::string_view::npos;
}

bool Conn::headGathered() const {
  return headComplete() || buf_.size() > st_->opts.maxHeaderBytes + 4096;
}

void Conn::Start() {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 15;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  // The first head must arrive within the limit from the accept; later ones
  // from their first byte.
  std::lock_guard<std::mutex> lk(armMu_);
  until_ = Clock::now() + st_->opts.readHeaderTimeout;
  headDeadline_ = until_;
  registerLocked(Arm::kIdle);
}

std::string rejectText(int status, std::string_view text) {
  std::string msg = std::to_string(status) + " " + StatusText(status);
  if (!text.empty()) msg += std::string(": ") + std::string(text);
  return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(msg.size()) +
         "\r\nConnection: close\r\n\r\n" + msg;
}

void Conn::Refuse() {
  std::string out = rejectText(503, "too many connections");
  // A fresh socket's send buffer takes the answer whole; a failure only
  // means the client is gone.
  (void)!::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd_, SHUT_WR);
  std::lock_guard<std::mutex> lk(armMu_);
  until_ = Clock::now() + kLingerTime;
  registerLocked(Arm::kLinger);
}

void Conn::Serve() {
  const Clock::time_point since = Clock::now();
  try {
    for (;;) {
      if (!ServeOne(headDeadline_)) break;
      firstRequest_ = false;
      if (st_->stoppingFlag) break;
      const Clock::time_point now = Clock::now();
      headDeadline_ = now + st_->opts.readHeaderTimeout;
      if (headGathered()) {  // pipelined
        if (!handBackDue(since, now)) continue;
        HandBack();
        return;
      }
      // The loop gathers the next head (or the rest of one begun behind the
      // last request, which a client could leave unfinished for as long as
      // the head's deadline); a thread serves it when it is whole. A head
      // that is here already is served at once.
      Gathered g = GoIdle();
      if (g == Gathered::kStop) break;
      if (g != Gathered::kServe) return;
      if (handBackDue(since, now)) {
        HandBack();
        return;
      }
      // The monitor looks out for this thread being held while no other waits.
      if (set_.waiting.load() == 0) watchSets(st_);
    }
  } catch (const std::exception& e) {
    base::Logf("http: 连接 %s 出错：%s", remote_, e.what());
    lingerNeeded_ = false;
  } catch (...) {
    base::Logf("http: 连接 %s 出错", remote_);
    lingerNeeded_ = false;
  }
  if (!hijacked_) Close(lingerNeeded_);
}

bool Conn::handBackDue(Clock::time_point since, Clock::time_point now) {
  return now - since >= kHandBackAfter && set_.waiting.load() == 0 && eventWaiting(set_);
}

void Conn::HandBack() {
  st_->handBacks.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lk(armMu_);
    arm_ = Arm::kHandedBack;
  }
  {
    // Once the loop has ended, the queue is emptied for good (it would keep
    // the server's state alive): the connection closes instead.
    std::lock_guard<std::mutex> lk(set_.mu);
    if (!st_->loopGone) {
      set_.handedBack.push_back(shared_from_this());
      uint64_t one = 1;
      (void)!::write(set_.handedBackFd, &one, sizeof one);
      return;
    }
  }
  CloseIfWaiting();
}

void Conn::TakeBack() {
  {
    std::lock_guard<std::mutex> lk(armMu_);
    if (arm_ != Arm::kHandedBack) return;  // closed meanwhile
    arm_ = Arm::kNone;
  }
  if (st_->stoppingFlag) {
    Close(false);
    return;
  }
  Serve();
}

Conn::Gathered Conn::GoIdle() {
  std::unique_lock<std::mutex> lk(armMu_);
  // Shutdown closes idle connections after setting the flag.
  if (st_->stoppingFlag || st_->loopGone) return Gathered::kStop;
  // A head begun behind the last request has until its deadline; an empty
  // connection is idle.
  until_ = buf_.size() > 0 ? headDeadline_ : Clock::now() + st_->opts.idleTimeout;
  arm_ = Arm::kIdle;
  // Whatever came while this thread served was not acted on by the loop:
  // the socket is read unless nothing can be there.
  Gathered g = handBackLocked() ? gatherLocked(lk, false) : Gathered::kWait;
  // An idle connection keeps no more than a small receive buffer for its
  // next head.
  if (g == Gathered::kWait && buf_.size() == 0 && buf_.capacity() > kHeadBlock) buf_.shrink_to_fit();
  return g;
}

Conn::Gathered Conn::gatherLocked(std::unique_lock<std::mutex>& lk, bool hangup) {
  // The head is gathered here without a thread; a thread serves the request
  // once its head is complete (or too large, or the buffer holds something
  // else the parser is to judge). Reading on to EAGAIN leaves nothing that
  // a next edge would not report; so does a read that found less than it
  // had room for, but for a close behind the bytes, which the event
  // reports (`hangup`).
  const bool fresh = buf_.size() == 0;
  if (hangup) unseen_ = true;
  for (;;) {
    auto space = buf_.prepare(kHeadBlock);
    ssize_t r = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    if (r > 0) {
      buf_.commit(static_cast<size_t>(r));
      if (headGathered()) {
        if (static_cast<size_t>(r) == space.size()) unseen_ = true;  // more may be there
        readsSeen_ = stream_.reads;
        break;
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      seenEmptyLocked();
      if (buf_.size() == 0) return Gathered::kWait;
      // Part of a head: its time runs from its first byte (a first
      // request's from the accept).
      if (fresh && !firstRequest_) until_ = Clock::now() + st_->opts.readHeaderTimeout;
      if (headComplete()) break;
      return Gathered::kWait;
    }
    // The client closed (or reset) the connection, maybe in the middle of
    // a head: closed without an answer.
    arm_ = Arm::kClosed;
    lk.unlock();
    CloseNow();
    return Gathered::kGone;
  }
  arm_ = Arm::kNone;
  headDeadline_ = firstRequest_ || !fresh ? until_ : Clock::now() + st_->opts.readHeaderTimeout;
  lk.unlock();
  return Gathered::kServe;
}

bool Conn::drainLocked(std::unique_lock<std::mutex>& lk) {
  static thread_local char scratch[16384];
  for (;;) {
    ssize_t r = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) return false;
    break;
  }
  arm_ = Arm::kClosed;
  lk.unlock();
  CloseNow();
  return true;
}

void Conn::OnReady(uint32_t events) {
  std::unique_lock<std::mutex> lk(armMu_);
  switch (arm_) {
    case Arm::kIdle:
      if (gatherLocked(lk, (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) == Gathered::kServe) {
        Serve();  // on this loop thread, which waits again afterwards
      }
      return;
    case Arm::kWatch: {
      char c;
      ssize_t r;
      do {
        r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      } while (r < 0 && errno == EINTR);
      if (r < 0 && errno == EAGAIN) return;
      // Bytes of a next request: the serving thread reads them later.
      // Otherwise the client went away.
      std::shared_ptr<Peer> p = std::move(watched_);
      arm_ = Arm::kNone;
      unseen_ = true;
      lk.unlock();
      if (r <= 0 && p) {
        p->gone = true;
        p->ctx.Cancel();
      }
      return;
    }
    case Arm::kLinger:
      drainLocked(lk);
      return;
    case Arm::kNone:
    case Arm::kHandedBack:
      // A thread serves it, and looks at the socket before handing it back.
      // A connection that goes on sending meanwhile (a request body) would
      // wake the loop for nothing with each arrival: its input events stay
      // off until then.
      if (++busyEvents_ >= 2 && !muted_) setEventsLocked(false);
      return;
    default:
      return;  // closed
  }
}

void Conn::Expire(Clock::time_point now) {
  std::unique_lock<std::mutex> lk(armMu_);
  if ((arm_ != Arm::kIdle && arm_ != Arm::kLinger) || now < until_) return;
  arm_ = Arm::kClosed;
  lk.unlock();
  CloseNow();
}

void Conn::CloseIfWaiting() {
  std::unique_lock<std::mutex> lk(armMu_);
  if (arm_ != Arm::kIdle && arm_ != Arm::kLinger && arm_ != Arm::kHandedBack) return;
  arm_ = Arm::kClosed;
  lk.unlock();
  CloseNow();
}

bool Conn::CloseIfIdle() {
  std::unique_lock<std::mutex> lk(armMu_);
  if (arm_ != Arm::kIdle || buf_.size() > 0 || !counted_) return false;
  // A request that has arrived but is not read yet makes it busy.
  char c;
  ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return false;
  arm_ = Arm::kClosed;
  lk.unlock();
  CloseNow();
  return true;
}

void Conn::Watch(const std::shared_ptr<Peer>& p, bool buffered) {
  if (buffered) return;
  std::unique_lock<std::mutex> lk(armMu_);
  if (arm_ != Arm::kNone || p->over) return;
  // What arrived before now raised no event the loop acted on: look first,
  // unless nothing can be there.
  bool empty = true;
  ssize_t r = 0;
  if (handBackLocked()) {
    char c;
    do {
      r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    empty = r < 0 && errno == EAGAIN;
    if (empty) seenEmptyLocked();
  }
  if (empty) {
    watched_ = p;
    arm_ = Arm::kWatch;
    return;
  }
  unseen_ = true;
  lk.unlock();
  // Bytes of a next request (the serving thread reads them later), or the
  // client went away.
  if (r <= 0) {
    p->gone = true;
    p->ctx.Cancel();
  }
}

void Conn::Unwatch(Peer& p) {
  // Events of the registration are then ignored until it is handed back.
  std::lock_guard<std::mutex> lk(armMu_);
  p.over = true;
  if (arm_ != Arm::kWatch) return;
  arm_ = Arm::kNone;
  watched_.reset();
}

void Conn::ReleaseActive() {
  if (!activeCounted_) return;
  activeCounted_ = false;
  if (st_->active.fetch_sub(1) == 1 && st_->stoppingFlag) {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->cv.notify_all();
  }
}

void Conn::Forget() {
  hijacked_ = true;
  {
    std::lock_guard<std::mutex> lk(armMu_);
    arm_ = Arm::kClosed;
    watched_.reset();
    ::epoll_ctl(set_.epfd, EPOLL_CTL_DEL, fd_, nullptr);
  }
  ReleaseActive();
  std::lock_guard<std::mutex> lk(st_->mu);
  if (st_->RemoveLocked(id_) && counted_) --st_->counted;
}

void Conn::Reject(int status, std::string_view text) {
  sendAll(fd_, {rejectText(status, text)});
  lingerNeeded_ = true;
}

void Conn::Close(bool linger) {
  ReleaseActive();
  if (linger && !st_->loopGone) {
    Linger();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(armMu_);
    arm_ = Arm::kClosed;
  }
  CloseNow();
}

void Conn::Linger() {
  // Let the client read our answer before unread bytes turn the close into
  // a reset: stop sending, then drain for a while in the loop.
  ::shutdown(fd_, SHUT_WR);
  buf_.shrink_to_fit();
  std::unique_lock<std::mutex> lk(armMu_);
  until_ = Clock::now() + kLingerTime;
  arm_ = Arm::kLinger;
  handBackLocked();  // the drain reads the socket anyway
  drainLocked(lk);
}

void Conn::CloseNow() {
  ::epoll_ctl(set_.epfd, EPOLL_CTL_DEL, fd_, nullptr);
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (st_->RemoveLocked(id_)) {
      if (counted_) {
        --st_->counted;
      } else {
        --st_->refused;
      }
    }
  }
  ::close(fd_);
}

bool Conn::ServeOne(Clock::time_point headDeadline) {
  Parser parser;
  size_t limit = st_->opts.maxHeaderBytes + 4096;  // Go's slack over MaxHeaderBytes
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
  parser.body_limit(boost::none);

  // 1. The head, with its deadline; shutdown ends the wait.
  beast::error_code ec;
  stream_.deadline = headDeadline;
  stream_.watchWake = true;
  bool fieldTooLarge = false;
  try {
    bhttp::read_header(stream_, buf_, parser, ec);
  } catch (const std::length_error&) {
    // Beast keeps a field's name and value within 64 KiB and throws beyond.
    fieldTooLarge = true;
  }
  stream_.deadline.reset();
  stream_.watchWake = false;
  if (fieldTooLarge) {
    Reject(431, "");
    return false;
  }
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      Reject(431, "");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      Reject(400, "");
    }
    // A timeout, a closed or reset connection or a shutdown: close quietly.
    return false;
  }
  auto& m = parser.get();
  if (m.version() != 10 && m.version() != 11) {
    Reject(505, "unsupported protocol version");
    return false;
  }

  // 2. The request.
  Request r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  r.proto = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  size_t fields = 0;
  for (auto it = m.begin(); it != m.end(); ++it) ++fields;
  if (fields > st_->opts.maxHeaderFields) {
    Reject(431, "too many header fields");
    return false;
  }
  std::vector<std::pair<std::string_view, std::string_view>> received;
  received.reserve(fields);
  for (const auto& f : m) received.emplace_back(f.name_string(), f.value());
  r.header.AddAll(received);
  std::vector<std::string> hosts = r.header.Values("Host");
  if (hosts.size() > 1) {
    Reject(400, "too many Host headers");
    return false;
  }
  if (hosts.empty() && m.version() == 11 && r.method != "CONNECT") {
    Reject(400, "missing required Host header");
    return false;
  }
  if (!internal::ParseTarget(r.method, r.target, r).ok()) {
    Reject(400, "");
    return false;
  }
  if (r.host.empty() && !hosts.empty()) r.host = hosts[0];
  r.remoteAddr = remote_;
  if (parser.chunked()) {
    r.contentLength = -1;
  } else if (auto cl = parser.content_length()) {
    r.contentLength = static_cast<int64_t>(*cl);
  } else {
    r.contentLength = 0;
  }
  std::string expect = r.header.Get("Expect");
  bool expectContinue = false;
  if (!expect.empty()) {
    if (m.version() == 11 && base::EqualFold(expect, "100-continue")) {
      expectContinue = r.contentLength != 0;
    } else {
      Reject(417, "");
      return false;
    }
  }
  bool keepAlive = m.keep_alive();
  bool wants10KeepAlive = m.version() == 10 && keepAlive;

  peer_ = std::make_shared<Peer>();
  peer_->ctx = base::Context::WithCancel(loopThreadCtx ? *loopThreadCtx : set_.ctx);
  r.ctx = peer_->ctx;
  auto io = std::make_shared<BodyIO>();
  io->parser = &parser;
  io->stream = &stream_;
  io->buf = &buf_;
  io->fd = fd_;
  io->expectContinue = expectContinue;
  if (!parser.chunked() && !parser.is_done() && parser.content_length()) {
    io->direct = true;
    io->left = *parser.content_length();
  }
  io->onEOF = [this, p = peer_](bool buffered) { Watch(p, buffered); };
  r.body = std::make_shared<ConnBody>(io);

  st_->active.fetch_add(1);
  activeCounted_ = true;
  if (st_->stoppingFlag) {
    ReleaseActive();
    return false;
  }
  if (io->done()) Watch(peer_, buf_.size() > 0);

  // 3. The handler.
  ConnWriter w(*this, r, io, peer_, !keepAlive, wants10KeepAlive);
  bool crashed = false;
  try {
    st_->handler(w, r);
  } catch (const std::exception& e) {
    base::Logf("http: 处理 %s %s 时出错：%s", r.method, r.target, e.what());
    crashed = true;
  } catch (...) {
    base::Logf("http: 处理 %s %s 时出错", r.method, r.target);
    crashed = true;
  }
  peer_->ctx.Cancel();
  {
    // Reading the rest of the body from here on must not start a watch.
    std::lock_guard<std::mutex> lk(io->mu);
    io->onEOF = nullptr;
    io->eofPending = false;
  }
  Unwatch(*peer_);
  if (w.hijacked()) return false;

  // 4. The rest of the answer.
  if (!crashed) w.Finish();
  {
    std::lock_guard<std::mutex> lk(io->mu);
    io->closed = true;
  }
  ReleaseActive();
  return !crashed && !w.closeAfter();
}

// ---- Listener ----

class TcpListener : public Listener {
 public:
  TcpListener(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<tcp::acceptor> acc)
      : ioc_(std::move(ioc)), acc_(std::move(acc)) {
    beast::error_code ec;
    auto ep = acc_->local_endpoint(ec);
    port_ = ep.port();
    addr_ = endpointText(ep);
  }
  ~TcpListener() override { Close(); }

  std::string Addr() const override { return addr_; }
  uint16_t Port() const override { return port_; }
  void Close() override {
    beast::error_code ec;
    acc_->close(ec);
  }
  tcp::acceptor& acceptor() { return *acc_; }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<tcp::acceptor> acc_;
  std::string addr_;
  uint16_t port_ = 0;
};

base::Error listenError(const std::string& addr, const char* op, const beast::error_code& ec) {
  int e = ec.value();
  std::string msg = "listen tcp " + addr + ": " + op + ": " + ec.message();
  if (ec.category() == boost::system::system_category()) {
    if (e == EADDRINUSE) return base::Error(base::Kind::kExist, msg);
    if (e == EACCES || e == EPERM) return base::Error(base::Kind::kRefused, msg);
    if (e == EADDRNOTAVAIL) return base::Error(base::Kind::kNotExist, msg);
  }
  return base::Error(base::Kind::kIO, msg);
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listen(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string shown = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" +
                      std::to_string(port);
  auto ioc = std::make_unique<asio::io_context>();
  beast::error_code ec;

  // The address: a literal, all interfaces, or a name (IPv4 preferred, as Go).
  std::vector<tcp::endpoint> eps;
  if (h.empty()) {
    eps.emplace_back(tcp::v6(), port);
    eps.emplace_back(tcp::v4(), port);
  } else {
    auto a = asio::ip::make_address(h, ec);
    if (!ec) {
      eps.emplace_back(a, port);
    } else {
      tcp::resolver res(*ioc);
      auto found = res.resolve(h, std::to_string(port), ec);
      if (ec) return base::Error(base::Kind::kIO, "listen tcp " + shown + ": lookup " + h + ": " + ec.message());
      for (const auto& e : found) {
        if (e.endpoint().address().is_v4()) eps.push_back(e.endpoint());
      }
      for (const auto& e : found) {
        if (e.endpoint().address().is_v6()) eps.push_back(e.endpoint());
      }
      if (eps.empty()) return base::Error(base::Kind::kIO, "listen tcp " + shown + ": no address");
      eps.resize(1);
    }
  }

  std::optional<base::Error> lastErr;
  for (const auto& ep : eps) {
    auto acc = std::make_unique<tcp::acceptor>(*ioc);
    acc->open(ep.protocol(), ec);
    if (ec) {
      lastErr = listenError(shown, "socket", ec);
      continue;
    }
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (h.empty() && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
    acc->bind(ep, ec);
    if (ec) {
      lastErr = listenError(shown, "bind", ec);
      if (ec.value() == EADDRINUSE) break;
      continue;
    }
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastErr = listenError(shown, "listen", ec);
      continue;
    }
    ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC);
    return std::unique_ptr<Listener>(new TcpListener(std::move(ioc), std::move(acc)));
  }
  return *lastErr;
}

// ---- the event loop ----

namespace {

int64_t nanosOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Closes idle connections past their deadline; one thread at a time, every tick.
void maybeSweep(ServerState& st) {
  auto now = Clock::now();
  int64_t due = st.nextSweep.load();
  if (nanosOf(now) < due) return;
  if (!st.nextSweep.compare_exchange_strong(due, nanosOf(now + st.tick))) return;
  for (auto& c : st.All()) c->Expire(now);
  st.sweeps.fetch_add(1, std::memory_order_relaxed);
}

// Parks the calling thread of `set` until the monitor calls it back (true)
// or the loop ends (false); a thread beyond the set's share also gives up
// after extraThreadIdle (false).
bool park(ServerState& st, LoopSet& set) {
  std::unique_lock<std::mutex> tlk(st.threadsMu);
  std::unique_lock<std::mutex> lk(set.parkMu);
  // The monitor starts a thread for a set only when none of its threads is
  // parked, under threadsMu: a thread that parks here for good, with its set
  // within its share, is called back before the set can grow past it.
  const bool extra = set.threads > st.keepPerSet;
  ++set.parked;
  tlk.unlock();
  auto called = [&] { return set.calls > 0 || st.loopGone; };
  if (extra) {
    set.parkCv.wait_for(lk, st.opts.extraThreadIdle, called);
  } else {
    set.parkCv.wait(lk, called);
  }
  if (set.calls > 0) {
    --set.calls;  // the caller took this thread off `parked`
    return true;
  }
  --set.parked;
  return false;
}

// Calls a parked thread of `set` back; false when none is parked.
bool callParked(LoopSet& set) {
  std::lock_guard<std::mutex> lk(set.parkMu);
  if (set.parked == 0) return false;
  --set.parked;
  ++set.calls;
  set.parkCv.notify_one();
  return true;
}

// One thread of the loop: waits for idle connections' next requests (and
// serves them here), for clients of running handlers to go away, and for
// closing connections to drain; or, while another thread of its set waits,
// is parked. Ends when loopWake fires with loopGone set, or, beyond its
// set's share, after extraThreadIdle parked.
void loopThread(std::shared_ptr<ServerState> st, LoopSet* set) {
  using std::chrono::milliseconds;
  struct OwnContext {
    base::Context ctx;
    explicit OwnContext(const base::Context& parent) : ctx(base::Context::WithCancel(parent)) {
      loopThreadCtx = &ctx;
    }
    ~OwnContext() { loopThreadCtx = nullptr; }
  } own(set->ctx);
  for (;;) {
    if (st->loopGone) break;
    if (set->waiting.load() > 0) {
      // Another thread waits for the set's events: one is enough.
      if (park(*st, *set) || st->loopGone) continue;
      std::lock_guard<std::mutex> lk(st->threadsMu);
      if (set->threads > st->keepPerSet) {
        --set->threads;
        --st->threads;
        return;
      }
      continue;
    }
    int64_t left = (st->nextSweep.load() - nanosOf(Clock::now())) / 1000000 + 1;
    int timeout = static_cast<int>(std::clamp<int64_t>(left, 0, st->tick.count()));
    epoll_event ev;
    set->waiting.fetch_add(1);
    int n = ::epoll_wait(set->epfd, &ev, 1, timeout);
    const int stillWaiting = set->waiting.fetch_sub(1) - 1;
    if (st->loopGone) break;
    if (n < 0 && errno != EINTR) {
      base::Logf("http: 事件循环出错：%s", std::string(std::strerror(errno)));
      std::this_thread::sleep_for(milliseconds(10));
    }
    if (n > 0) {
      set->taken.fetch_add(1, std::memory_order_relaxed);
      uint64_t id = ev.data.u64;
      if (id == kShutdownId) {
        // Shutdown: idle connections are closed by it; the loop goes on for the rest.
        ::epoll_ctl(set->epfd, EPOLL_CTL_DEL, st->wakeFd, nullptr);
      } else if (id == kHandedBackId) {
        uint64_t count;
        if (::read(set->handedBackFd, &count, sizeof count) == sizeof count) {
          std::shared_ptr<Conn> c;
          {
            std::lock_guard<std::mutex> lk(set->mu);
            if (!set->handedBack.empty()) {  // emptied when the loop ended
              c = std::move(set->handedBack.front());
              set->handedBack.pop_front();
            }
          }
          if (stillWaiting == 0) watchSets(st);
          if (c) c->TakeBack();
        }
      } else if (id != kLoopStopId) {
        // Events that come while this thread serves a request wait for it,
        // unless the monitor finds it held.
        if (stillWaiting == 0) watchSets(st);
        if (std::shared_ptr<Conn> c = st->Find(id)) c->OnReady(ev.events);
      }
    }
    maybeSweep(*st);
  }
  {
    std::lock_guard<std::mutex> lk(st->threadsMu);
    --set->threads;
    --st->threads;
  }
  // The server is gone: what waits in the loop closes.
  if (!st->waitingClosed.exchange(true)) {
    for (auto& c : st->All()) c->CloseIfWaiting();
    for (auto& s : st->sets) {
      std::lock_guard<std::mutex> lk(s->mu);
      s->handedBack.clear();
    }
  }
}

void startLoopThreadLocked(const std::shared_ptr<ServerState>& st, LoopSet& set) {
  try {
    std::thread(loopThread, st, &set).detach();
    ++set.threads;
    ++st->threads;
  } catch (const std::exception& e) {
    base::Logf("http: 开不了线程：%s", e.what());
  }
}

// Whether an event waits in the set's epoll set (polling an epoll set reports
// what epoll_wait would, without taking it).
bool eventWaiting(const LoopSet& set) {
  pollfd p{set.epfd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Whether some set has no thread waiting for its events.
bool someSetBusy(const ServerState& st) {
  for (const auto& set : st.sets) {
    if (set->waiting.load() == 0) return true;
  }
  return false;
}

// Looks at the sets every kMonitorTick while one of them has no thread
// waiting, and gives a set another thread each time it is stuck (no thread
// waiting, none taking an event, and an event waiting for a thread): a
// parked one after kCallParkedAfter, else a new one (within the set's share
// at once, beyond it after kStarveAfter). A set held that long with no event
// waiting gets one as well, after kStandInAfter, so that a handler held for
// hours leaves the monitor resting. Rests once every set has had a waiting
// thread for kMonitorRest, until watchSets wakes it.
void monitorLoop(std::shared_ptr<ServerState> st) {
  struct Seen {
    uint64_t taken = 0;
    Clock::time_point since;  // when the set last waited, moved on or got a thread
  };
  std::vector<Seen> seen(st->sets.size());
  auto restart = [&] {
    for (size_t i = 0; i < seen.size(); ++i) seen[i] = {st->sets[i]->taken.load(), Clock::now()};
  };
  restart();
  auto quietSince = Clock::now();
  std::unique_lock<std::mutex> lk(st->threadsMu);
  for (;;) {
    if (st->loopGone) break;
    if (!st->monitorAwake) {
      st->monitorCv.wait(lk, [&] { return st->monitorAwake || st->loopGone; });
      restart();
      quietSince = Clock::now();
      continue;
    }
    lk.unlock();
    std::this_thread::sleep_for(kMonitorTick);
    lk.lock();
    bool busy = false;  // some set has no thread waiting
    auto now = Clock::now();
    for (size_t i = 0; i < st->sets.size() && !st->loopGone; ++i) {
      LoopSet& set = *st->sets[i];
      uint64_t taken = set.taken.load(std::memory_order_relaxed);
      if (set.waiting.load() > 0) {
        seen[i] = {taken, now};
        continue;
      }
      busy = true;
      if (taken != seen[i].taken) {
        seen[i] = {taken, now};
        continue;
      }
      auto stuck = now - seen[i].since;
      if (stuck < kCallParkedAfter) continue;
      if (!eventWaiting(set) && stuck < kStandInAfter) continue;
      if (callParked(set)) {
        seen[i].since = now;
      } else if (set.threads < st->keepPerSet || stuck >= kStarveAfter) {
        startLoopThreadLocked(st, set);
        seen[i].since = now;
      }
    }
    if (busy) {
      quietSince = now;
    } else if (now - quietSince >= kMonitorRest) {
      // Resting; a thread that takes its set's last waiting place after
      // this store sees it and wakes the monitor, one that took it before
      // is seen here.
      st->monitorAwake = false;
      if (someSetBusy(*st)) st->monitorAwake = true;
    }
  }
  st->monitorStarted = false;
  st->monitorAwake = false;
}

// Called when the last waiting thread of a set took an event: the monitor
// watches for the set being stuck.
void watchSets(const std::shared_ptr<ServerState>& st) {
  if (st->monitorAwake.load()) return;
  std::lock_guard<std::mutex> lk(st->threadsMu);
  if (st->loopGone || st->monitorAwake) return;
  st->monitorAwake = true;
  if (st->monitorStarted) {
    st->monitorCv.notify_one();
    return;
  }
  try {
    std::thread(monitorLoop, st).detach();
    st->monitorStarted = true;
  } catch (const std::exception& e) {
    st->monitorAwake = false;
    base::Logf("http: 开不了线程：%s", e.what());
  }
}

}  // namespace

// The loop's threads kept for good: twice the cores (at least 16, so that
// a small machine still has threads standing by for handlers that block),
// rounded up to a whole number per set, but never more than 32, so that a
// service on a big machine stays well under 64 threads with any number of
// idle connections. At most 16 sets, so at least 2 threads a set.
namespace internal {
LoopShape LoopShapeFor(size_t cores) {
  constexpr size_t kFewest = 16, kMost = 32, kMostSets = 16;
  cores = std::max<size_t>(1, cores);
  LoopShape shape;
  shape.sets = std::clamp<size_t>((cores + 1) / 2, 1, kMostSets);
  size_t wanted = std::clamp<size_t>(2 * cores, kFewest, kMost);
  size_t perSet = std::min((wanted + shape.sets - 1) / shape.sets, kMost / shape.sets);
  shape.threadsPerSet = std::max<size_t>(2, perSet);
  return shape;
}
}  // namespace internal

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

base::Status Server::Serve(std::unique_ptr<Listener> l) {
  auto* tl = dynamic_cast<TcpListener*>(l.get());
  if (!tl) return base::Invalid("http: Serve needs a listener made by http::Listen");
  std::shared_ptr<ServerState> st = impl_->st;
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
    std::string remote = endpointText(ep);

    // Within the cap the connection waits in the loop for its request. At
    // the cap, the connection that has waited longest for a next request is
    // closed to make room (a keep-alive connection may be closed at any time),
    // so idle connections cannot lock others out; only when every connection
    // is busy is the new one answered 503 and closed.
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
        continue;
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
    if (refuse) {
      c->Refuse();
    } else {
      c->Start();
    }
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

std::optional<tcp::socket> TakeSocket(Hijacked& h, const asio::any_io_executor& ex) {
  auto* fh = dynamic_cast<FdHijacked*>(&h);
  if (!fh) return std::nullopt;
  int fd = fh->Take();
  if (fd < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  tcp::socket s(ex);
  beast::error_code ec;
  s.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return s;
}

}  // namespace pelmar::http
