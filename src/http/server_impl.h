// The parts of the HTTP server that its files share: the server's state, its
// event loop's sets, one connection, the listener, and the small helpers
// around them. Only the http package's server files include this; it holds
// Beast and Asio, which no other package's headers may.
//
// How the server works is told at the top of server.cpp.
#pragma once

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "base/context.h"
#include "http/http.h"
#include "http/internal.h"

namespace pelmar::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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
// The most events one epoll_wait takes: under load one wait serves many
// requests instead of one each.
constexpr int kEventBatch = 64;
// A set whose taken events wait this many or more for its serving thread
// (its connections' requests come faster than one thread serves them) calls
// a parked thread to serve them too, up to kBacklogHelpers at a time; a
// backlog of one or two, which the serving thread clears at once, calls none,
// since waking a thread costs more than a quick request.
constexpr size_t kBacklog = 3;
constexpr int kBacklogHelpers = 1;
constexpr auto kMonitorRest = std::chrono::milliseconds(20);
// How long a closing connection may drain what its client still sends.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The longest time limit the server keeps to (a longer one is as good as
// for ever, and still a time the clock can reach: a time point of steady
// clock nanoseconds overflows some 292 years on).
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365);

// A time limit as the server keeps to it: 0 below 0, kLongestLimit beyond.
inline std::chrono::milliseconds within(std::chrono::milliseconds limit) {
  return std::clamp(limit, std::chrono::milliseconds(0), kLongestLimit);
}

// ---- socket helpers (conn.cpp) ----

// Sends all of the pieces; false when the peer is gone.
bool sendAll(int fd, std::initializer_list<std::string_view> parts);
std::string endpointText(const tcp::endpoint& ep);
// The Date of answers, formatted once per second per thread.
const std::string& currentDate();
bool validFieldName(std::string_view s);
bool hasToken(std::string_view list, std::string_view token);
bool bodyAllowedForStatus(int status);

// "HTTP/1.1 <status> <text>" with a plain-text body of the same, and
// Connection: close: the answers the server gives of its own.
std::string rejectText(int status, std::string_view text);

// ---- request bodies ----

// Times the waits of one request's body reads for the body's idle limit. A
// read about to wait for the client calls Begin, and End once it has
// returned; when one wait reaches the limit (on the server's clock), the
// socket's reading side is shut, which ends that read, and expired() turns
// true. Over (at the request's end, before the connection may close its
// socket) stops the watch. Any thread; the timer's function runs on the
// clock's timer thread.
class BodyIdle : public std::enable_shared_from_this<BodyIdle> {
 public:
  BodyIdle(base::Clock& clock, std::chrono::milliseconds limit, int fd) : clock_(clock), limit_(limit), fd_(fd) {}
  BodyIdle(const BodyIdle&) = delete;
  BodyIdle& operator=(const BodyIdle&) = delete;

  void Begin();
  void End();
  void Over();
  bool expired() const { return expired_.load(std::memory_order_acquire); }

 private:
  // The timer: shuts the reading side once a wait has lasted the limit, and
  // is set again for what is left of a shorter one; mu_ not held.
  void check();
  // Sets the timer to run after d; mu_ held.
  void armLocked(base::Clock::Duration d);

  base::Clock& clock_;
  const std::chrono::milliseconds limit_;
  const int fd_;
  std::mutex mu_;
  bool over_ = false;                                           // guarded by mu_
  bool armed_ = false;                                          // guarded by mu_: a timer is set
  base::Timer timer_;                                           // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> since_;  // guarded by mu_: a read waits since then
  std::atomic<bool> expired_{false};
};

// ---- the socket as Beast's SyncReadStream ----

// Reads from a blocking socket; a read waits at most until `deadline` and,
// with `watchWake`, ends early when the server's shutdown fd fires.
class FdStream {
 public:
  FdStream(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

  std::optional<Clock::time_point> deadline;
  bool watchWake = false;
  uint64_t reads = 0;  // receive calls made, to tell whether the socket was read
  // A body's reads: each blocking receive is a wait it times.
  BodyIdle* idle = nullptr;

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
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
      ssize_t r = idle ? timedRecv(b) : ::recv(fd_, b.data(), b.size(), 0);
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
  // A receive whose wait, if it has to wait, `idle` times.
  ssize_t timedRecv(asio::mutable_buffer b) {
    ssize_t r = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return r;
    ++reads;
    idle->Begin();
    r = ::recv(fd_, b.data(), b.size(), 0);
    const int err = errno;
    idle->End();
    errno = err;
    return r;
  }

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

// The request parser: Beast's parsing, with the request line and the fields
// stored straight into the request's own members (no Beast message to copy
// them from), and a body received into the buffer `bodyData` names, as
// Beast's buffer_body would.
class Parser : public bhttp::basic_parser<true> {
 public:
  explicit Parser(size_t maxFields) : maxFields_(maxFields) {}

  std::string method;
  std::string target;
  int version = 0;
  Header header;
  size_t fields = 0;  // all of the head's, also those beyond maxFields (not kept)
  // Where the body's next bytes go; null: the parser stops (need_buffer).
  char* bodyData = nullptr;
  size_t bodySize = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText, int v,
                       beast::error_code&) override;
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override;
  void on_header_impl(beast::error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  const size_t maxFields_;
  // Fields beyond the first few, added together at the end of the head so
  // that a head of thousands takes linear time.
  std::vector<std::pair<std::string, std::string>> more_;
};

// What the event loop knows about one request whose body has been read: set
// and cancelled when its client goes away.
struct Peer {
  explicit Peer(base::Context c) : ctx(std::move(c)) {}
  std::atomic<bool> gone{false};
  base::Context ctx;
  bool over = false;  // guarded by the connection's armMu_: no more watching
};

class Conn;

// Event-loop identities of the eventfds; connections count from kFirstConn.
constexpr uint64_t kShutdownId = 1;
constexpr uint64_t kLoopStopId = 2;
constexpr uint64_t kHandedBackId = 3;
constexpr uint64_t kFirstConn = 16;

// One epoll set of the event loop and its threads.
struct LoopSet {
  int epfd = -1;                   // idle, watched and closing connections
  std::atomic<int> waiting{0};     // threads in epoll_wait
  std::atomic<uint64_t> taken{0};  // events its threads took: the set moves on
  size_t threads = 0;              // guarded by ServerState::threadsMu
  // Threads that neither serve nor wait in epoll_wait, and how many of them
  // were called back and are not up yet.
  std::mutex parkMu;
  std::condition_variable parkCv;
  size_t parked = 0;     // guarded by parkMu
  size_t calls = 0;      // guarded by parkMu
  size_t helpCalls = 0;  // guarded by parkMu: those of `calls` made for a backlog
  // Threads called for a backlog that still serve it (not parked or waiting
  // for events again).
  std::atomic<int> helpers{0};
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
  // Events that one epoll_wait of its threads took beyond the first, for
  // whichever of its threads is free next; readyCount is their number, read
  // without mu.
  std::deque<epoll_event> ready;  // guarded by mu
  std::atomic<size_t> readyCount{0};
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
    o.bodyIdleTimeout = within(o.bodyIdleTimeout);
    if (!o.clock) o.clock = &base::SystemClock();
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
  // would wait while another does parks instead. While kBacklog or more
  // taken events wait, one parked thread is called to serve them as well
  // (kBacklogHelpers), and parks again once they are served. A set is stuck when none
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
  uint64_t nextConn = kFirstConn;                   // guarded by mu
  std::map<uint64_t, std::shared_ptr<Conn>> conns;  // guarded by mu: open connections
  size_t counted = 0;                               // guarded by mu: open connections within the cap
  size_t refused = 0;                               // guarded by mu: refused ones still closing
  size_t streams = 0;                               // guarded by mu: connections answering an event stream
  std::map<std::string, size_t> clientStreams;      // guarded by mu: the same by client address
  bool refusingStreams = false;                     // guarded by mu: the last stream was refused
  bool refusing = false;                            // guarded by mu: the last connection was refused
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

// ---- the event loop (loop.cpp) ----

int64_t nanosOf(Clock::time_point t);
// Starts one more thread of the set; threadsMu held.
void startLoopThreadLocked(const std::shared_ptr<ServerState>& st, LoopSet& set);
void watchSets(const std::shared_ptr<ServerState>& st);
bool eventWaiting(const LoopSet& set);

// The context of the loop thread running here (null elsewhere): the parent
// of the contexts of the requests it serves, so that making and ending them
// takes no lock that other threads take too.
extern thread_local const base::Context* loopThreadCtx;

// ---- one connection (conn.cpp) ----

struct BodyIO;
class ConnBody;
class ConnWriter;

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
        client_(clientOf(remote_)),
        stream_(fd, st_->wakeFd),
        counted_(counted) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Enters the event loop to wait for the first request.
  void Start();
  // The connection came over TLS (its requests say so); before Start.
  void SetTLS() { tls_ = true; }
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
  // Called by the writer when the answer is an event stream: the connection
  // moves from the connections' count to the streams' of its client. False
  // when its client or the server holds as many streams as allowed.
  bool BecomeStream();

 private:
  friend class ConnWriter;
  friend class ConnBody;
  enum class Arm {
    kNone,        // a thread serves it; events are ignored
    kIdle,        // waiting for the next request, until `until_`
    kWatch,       // a handler runs; readiness means more data or a close
    kLinger,      // closing: draining what the client still sends, until `until_`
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
  // Takes the connection out of the server's counts; ServerState::mu held.
  void uncountLocked();
  // "10.1.2.3" of "10.1.2.3:5000", "::1" of "[::1]:5000".
  static std::string clientOf(const std::string& remote);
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
  bool tls_ = false;
  const std::string client_;  // the client's address, without the port
  beast::flat_buffer buf_;
  FdStream stream_;
  const bool counted_;
  bool streaming_ = false;  // guarded by ServerState::mu: counted among the streams
  bool hijacked_ = false;
  bool activeCounted_ = false;
  bool lingerNeeded_ = false;
  bool firstRequest_ = true;
  Clock::time_point headDeadline_;  // set before each hand-over to a thread
  std::shared_ptr<Peer> peer_;
  // The last request's context when nothing of that request holds it: the
  // next request's, unless it ended meanwhile (the server's shutdown).
  std::optional<base::Context> idleCtx_;

  std::mutex armMu_;
  Arm arm_ = Arm::kNone;           // guarded by armMu_
  Clock::time_point until_;        // guarded by armMu_
  std::shared_ptr<Peer> watched_;  // guarded by armMu_
  int busyEvents_ = 0;             // guarded by armMu_: events while a thread serves it
  bool muted_ = false;             // guarded by armMu_: registered for no input events
  // Guarded by armMu_: the socket may hold bytes or a close that no event
  // to come will report (one arrived before the event that was acted on, or
  // was left unread). Whatever arrives after an event was taken raises
  // another one (the registration is edge-triggered), so when this is false
  // and no event came meanwhile, looking at the socket would find nothing.
  bool unseen_ = false;
  uint64_t readsSeen_ = 0;  // guarded by armMu_: stream_.reads when the socket was seen empty
};

// ---- the listener (listener.cpp) ----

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
  // Stops listening at once, also while a copy of the descriptor lives on
  // (a child being started holds one until it runs its program): closing
  // alone would leave the socket taking connections nobody accepts, and its
  // port taken for a service started next on it.
  void Close() override {
    beast::error_code ec;
    // A failure leaves the close below to do what it can.
    if (acc_->is_open()) (void)::shutdown(acc_->native_handle(), SHUT_RDWR);
    acc_->close(ec);
  }
  tcp::acceptor& acceptor() { return *acc_; }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<tcp::acceptor> acc_;
  std::string addr_;
  uint16_t port_ = 0;
};

}  // namespace pelmar::http::internal

// ---- handed-over connections (conn_listener.cpp) ----

namespace pelmar::http {

struct ConnListener::State {
  explicit State(std::string a);
  ~State();
  struct Handed {
    base::Fd fd;
    std::string remote;
    bool taken = false;
  };

  const std::string addr;
  // The connections handed here came over TLS (their requests say so); set
  // once, before the listener is served.
  bool tls = false;
  int readyFd = -1;  // an eventfd, readable while connections wait or once closed
  std::mutex mu;
  std::condition_variable cv;                   // a connection was taken, or the listener closed
  std::deque<std::shared_ptr<Handed>> waiting;  // guarded by mu
  bool closed = false;                          // guarded by mu

  // The connections waiting now, each marked taken; none once closed.
  std::vector<std::shared_ptr<Handed>> TakeAll();
};

}  // namespace pelmar::http
