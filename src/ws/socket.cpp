// One Beast stream per socket, on an io_context served by the socket's I/O
// thread. The stream is touched only under the socket's stream lock: every
// handler of its operations runs under it (they are bound to an executor that
// takes it), and a Send, Close or Ping from another thread takes it to start
// its write there and then, so that a message reaches the socket on the
// sender's thread and only what the socket cannot take at once is left to
// the I/O thread. The callbacks run on a second thread, so that a slow one
// holds back only the reads, or on the I/O thread itself (with the stream
// lock let go while they run). The same code serves plain and TLS streams (a
// template over the stream below the WebSocket).
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/env.h"
#include "base/format.h"
#include "base/log.h"
#include "http/hijack_fd.h"
#include "ws/ws.h"

namespace pelmar::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The closing handshake's time limit, and the server's for its opening one.
constexpr auto kCloseLimit = 5s;
// Masked writes of a client go through a buffer of this size.
constexpr size_t kWriteBuffer = 256u << 10;

base::Error ended(std::string text) { return base::Error(base::Kind::kNotConnected, "WebSocket: " + std::move(text)); }

std::string seconds(std::chrono::milliseconds d) { return base::Format("%v", d); }

// Where one Ping waits for its pong.
struct pingWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> result;  // guarded by mu
  void set(base::Status st) {
    std::lock_guard<std::mutex> l(mu);
    if (result) return;
    result = std::move(st);
    cv.notify_all();
  }
};

// The lock of one stream, and the ones this thread holds now (innermost
// first).
struct streamLock {
  std::mutex mu;
};
struct heldLock {
  streamLock* lock;
  std::unique_lock<std::mutex>* held;
  heldLock* outer;
};
thread_local heldLock* heldLocks = nullptr;

bool holds(const streamLock& lk) {
  for (heldLock* h = heldLocks; h; h = h->outer)
    if (h->lock == &lk) return true;
  return false;
}

// Runs f holding lk (at once when this thread holds it already).
template <class F>
void runLocked(streamLock& lk, F&& f) {
  if (holds(lk)) return (void)f();
  std::unique_lock<std::mutex> l(lk.mu);
  heldLock h{&lk, &l, heldLocks};
  heldLocks = &h;
  struct pop {
    heldLock* outer;
    ~pop() { heldLocks = outer; }
  } restore{h.outer};
  f();
}

// Runs f with lk let go, when this thread holds it innermost (a handler
// that calls out to a callback); takes it back afterwards.
template <class F>
void runUnlocked(streamLock& lk, F&& f) {
  heldLock* h = heldLocks;
  if (!h || h->lock != &lk) return (void)f();
  h->held->unlock();
  heldLocks = h->outer;
  struct relock {
    heldLock* h;
    ~relock() {
      h->held->lock();
      heldLocks = h;
    }
  } back{h};
  f();
}

// The executor of the stream's handlers: the io_context's, running each
// handler under the stream lock. Run "possibly blocking" it runs the handler
// there and then (the io_context finishing an operation on its thread);
// "never blocking" it queues it on the io_context (a post).
template <bool Never>
class lockedExecutor {
 public:
  using inner = asio::io_context::executor_type;
  lockedExecutor(inner ex, std::shared_ptr<streamLock> lk) noexcept : ex_(ex), lk_(std::move(lk)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return ex_.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    if constexpr (Never) return asio::execution::blocking.never;
    return asio::execution::blocking.possibly;
  }
  lockedExecutor<true> require(asio::execution::blocking_t::never_t) const noexcept { return {ex_, lk_}; }
  lockedExecutor<false> require(asio::execution::blocking_t::possibly_t) const noexcept { return {ex_, lk_}; }

  template <class F>
  void execute(F&& f) const {
    if constexpr (Never) {
      asio::post(ex_, [lk = lk_, f = std::forward<F>(f)]() mutable { runLocked(*lk, f); });
    } else {
      runLocked(*lk_, f);
    }
  }

  friend bool operator==(const lockedExecutor& a, const lockedExecutor& b) noexcept {
    return a.ex_ == b.ex_ && a.lk_ == b.lk_;
  }
  friend bool operator!=(const lockedExecutor& a, const lockedExecutor& b) noexcept { return !(a == b); }

  template <bool>
  friend class lockedExecutor;

 private:
  inner ex_;
  std::shared_ptr<streamLock> lk_;
};

}  // namespace

namespace internal {

class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Start(std::function<void(std::string, Type)> onMessage,
                     std::function<void(const base::Error&)> onEnd) = 0;
  virtual base::Status Send(std::vector<std::string> parts, Type type) = 0;
  virtual base::Status Ping(const base::Context& ctx, std::chrono::milliseconds wait) = 0;
  virtual void Close(int code, std::string reason) = 0;
  virtual void Release() = 0;
};

}  // namespace internal

namespace {

template <class Next>
class conn final : public internal::Conn, public std::enable_shared_from_this<conn<Next>> {
 public:
  // args follow the io_context in the stream's constructor (a TLS context).
  template <class... Args>
  explicit conn(const Options& o, std::shared_ptr<void> keep, Args&&... args)
      : opt_(o),
        clock_(o.clock ? *o.clock : base::SystemClock()),
        keep_(std::move(keep)),
        ws_(ioc_, std::forward<Args>(args)...) {}

  asio::io_context& ioc() { return ioc_; }
  websocket::stream<Next>& stream() { return ws_; }

  // After the opening handshake, on the thread that made it: the options of
  // an open stream, and the I/O thread.
  void Run(websocket::stream_base::timeout limits) {
    ws_.set_option(limits);
    ws_.read_message_max(opt_.readLimit);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBuffer);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pong();
    });
    guard_.emplace(ioc_.get_executor());
    std::thread([self = this->shared_from_this()] { self->runIO(); }).detach();
  }

  // Runs f under the stream lock, on this thread.
  template <class F>
  void locked(F&& f) {
    runLocked(*lk_, f);
  }
  // Runs f under the stream lock on the I/O thread, later.
  template <class F>
  void later(F f) {
    later_.execute(std::move(f));
  }

  void Start(std::function<void(std::string, Type)> onMessage, std::function<void(const base::Error&)> onEnd) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (started_) return;
      started_ = true;
      onMessage_ = std::move(onMessage);
      onEnd_ = std::move(onEnd);
    }
    if (!opt_.callbacksOnIOThread) std::thread([self = this->shared_from_this()] { self->deliver(); }).detach();
    later([self = this->shared_from_this()] {
      // Ended before it started: onEnd is told now, and the I/O thread,
      // kept for that, may end.
      if (self->opt_.callbacksOnIOThread && self->hasEnded()) {
        self->guard_.reset();
        return self->endInline();
      }
      self->readNext();
    });
  }

  base::Status Send(std::vector<std::string> parts, Type type) override {
    base::Status st = base::Ok();
    locked([&] { st = send(std::move(parts), type); });
    return st;
  }

  // Send under the stream lock: a message that finds no write in flight is
  // written from here.
  base::Status send(std::vector<std::string> parts, Type type) {
    size_t n = 0;
    for (const std::string& p : parts) n += p.size();
    bool kick = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closing_) return ended("the connection is closed");
      if (waiting_ > 0 && waiting_ + n > opt_.queueLimit) {
        closing_ = true;
        base::Error full =
            ended(base::Format("%d bytes wait to be written: the peer has stopped reading", waiting_ + n));
        later([self = this->shared_from_this(), full] { self->finish(full); });
        return full;
      }
      waiting_ += n;
      queue_.push_back(outgoing{std::move(parts), n, type, clock_.Monotonic() + opt_.writeLimit});
      if (!writing_) kick = writing_ = true;
    }
    if (kick) writeNext();
    return base::Ok();
  }

  base::Status Ping(const base::Context& ctx, std::chrono::milliseconds wait) override {
    auto w = std::make_shared<pingWait>();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) return *why_;
      pings_.push_back(w);
    }
    locked([&] { sendPing(); });
    base::Timer limit = clock_.AfterFunc(ctx, wait, [w, wait] {
      w->set(base::Error(base::Kind::kTimeout, "WebSocket: no pong within " + seconds(wait)));
    });
    uint64_t token = ctx.OnCancel([w, ctx] { w->set(ctx.Err()); });
    {
      std::unique_lock<std::mutex> l(w->mu);
      w->cv.wait(l, [&] { return w->result.has_value(); });
    }
    limit.Stop();
    ctx.RemoveOnCancel(token);
    {
      std::lock_guard<std::mutex> l(mu_);
      std::erase(pings_, w);
    }
    return *w->result;
  }

  void Close(int code, std::string reason) override {
    bool kick = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closing_) return;
      closing_ = true;
      closeFrame_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
      if (!writing_) kick = writing_ = true;
    }
    // The close frame follows what is queued (writeNext sends it once the
    // queue is empty).
    if (kick) locked([&] { writeNext(); });
  }

  void Release() override {
    bool drop = false, unstarted = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!closing_) drop = closing_ = true;
      unstarted = opt_.callbacksOnIOThread && !started_;
    }
    if (drop) later([self = this->shared_from_this()] { self->finish(ended("closed")); });
    // Never started: nobody is told of the end, and the I/O thread that
    // was kept for that may end.
    if (unstarted) later([self = this->shared_from_this()] { self->guard_.reset(); });
    std::unique_lock<std::mutex> l(mu_);
    if (std::this_thread::get_id() == delivery_ || std::this_thread::get_id() == io_) return;
    done_.wait(l, [&] { return ioDone_ && (!started_ || deliveryDone_); });
  }

 private:
  // One message: its parts, written one after the other as one frame.
  struct outgoing {
    std::vector<std::string> parts;
    size_t size = 0;  // of all parts
    Type type = Type::kText;
    std::chrono::steady_clock::time_point deadline;
  };

  void runIO() {
    {
      std::lock_guard<std::mutex> l(mu_);
      io_ = std::this_thread::get_id();
    }
    for (;;) {
      try {
        ioc_.run();
        break;
      } catch (const std::exception& e) {
        base::Logf("WebSocket 出错：%s", e.what());
        locked([&] { finish(ended(e.what())); });
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    ioDone_ = true;
    done_.notify_all();
  }

  // The callbacks' thread: each message read, then the end.
  void deliver() {
    std::unique_lock<std::mutex> l(mu_);
    delivery_ = std::this_thread::get_id();
    for (;;) {
      ready_.wait(l, [&] { return next_ || ended_; });
      if (!next_) break;
      auto [data, type] = std::move(*next_);
      next_.reset();
      l.unlock();
      // The next message is read while this one is handled.
      locked([&] { readNext(); });
      try {
        onMessage_(std::move(data), type);
      } catch (const std::exception& e) {
        base::Logf("WebSocket 的消息处理出错：%s", e.what());
        later([self = this->shared_from_this(), what = std::string(e.what())] { self->finish(ended(what)); });
      }
      l.lock();
    }
    base::Error why = *why_;
    auto onEnd = std::move(onEnd_);
    // What the callbacks hold goes with the connection.
    onMessage_ = nullptr;
    l.unlock();
    try {
      if (onEnd) onEnd(why);
    } catch (const std::exception& e) {
      base::Logf("WebSocket 的结束处理出错：%s", e.what());
    }
    onEnd = nullptr;
    l.lock();
    deliveryDone_ = true;
    done_.notify_all();
  }

  // Under the stream lock from here on.

  bool hasEnded() {
    std::lock_guard<std::mutex> l(mu_);
    return ended_;
  }

  // With the callbacks on the I/O thread: one message, then the next read.
  void deliverInline(std::string data, Type type) {
    std::optional<std::string> failed;
    runUnlocked(*lk_, [&] {
      try {
        onMessage_(std::move(data), type);
      } catch (const std::exception& e) {
        base::Logf("WebSocket 的消息处理出错：%s", e.what());
        failed = e.what();
      }
    });
    if (failed) return finish(ended(*failed));
    readNext();
  }

  // With the callbacks on the I/O thread: the end, once, after Start.
  void endInline() {
    std::function<void(const base::Error&)> onEnd;
    std::optional<base::Error> why;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!started_ || deliveryDone_) return;
      onEnd = std::move(onEnd_);
      why = why_;
    }
    onMessage_ = nullptr;
    runUnlocked(*lk_, [&] {
      try {
        if (onEnd) onEnd(*why);
      } catch (const std::exception& e) {
        base::Logf("WebSocket 的结束处理出错：%s", e.what());
      }
      onEnd = nullptr;
    });
    std::lock_guard<std::mutex> l(mu_);
    deliveryDone_ = true;
    done_.notify_all();
  }

  void readNext() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) return;
    }
    in_.clear();
    into_.emplace(in_);
    ws_.async_read(*into_, asio::bind_executor(now_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->finish(self->readError(ec));
      if (self->opt_.callbacksOnIOThread)
        return self->deliverInline(std::move(self->in_), self->ws_.got_text() ? Type::kText : Type::kBinary);
      std::lock_guard<std::mutex> l(self->mu_);
      self->next_.emplace(std::move(self->in_), self->ws_.got_text() ? Type::kText : Type::kBinary);
      self->ready_.notify_all();
    }));
  }

  base::Error readError(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      const websocket::close_reason& r = ws_.reason();
      CloseFrame f{static_cast<int>(r.code), std::string(r.reason.c_str())};
      return ended(base::Format("closed by the peer (%d %s)", f.code, f.reason)).WithDetail(std::move(f));
    }
    if (ec == websocket::error::message_too_big)
      return ended(base::Format("a message is over the limit of %d bytes", opt_.readLimit));
    return ended(ec.message());
  }

  void writeNext() {
    std::optional<websocket::close_reason> closing;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) {
        writing_ = false;
        return;
      }
      if (queue_.empty()) {
        writing_ = false;
        closing = std::exchange(closeFrame_, std::nullopt);
        if (!closing) return;
      } else {
        out_ = std::move(queue_.front());
        queue_.pop_front();
        waiting_ -= out_.size;
      }
    }
    if (closing) return sendClose(*closing);
    const auto left = out_.deadline - clock_.Monotonic();
    if (left <= std::chrono::steady_clock::duration::zero()) return finish(writeTimedOut());
    inFlight_ = true;
    if (!timerArmed_) armWriteTimer(left);
    ws_.text(out_.type == Type::kText);
    outBufs_.clear();
    for (const std::string& p : out_.parts)
      if (!p.empty()) outBufs_.emplace_back(p.data(), p.size());
    ws_.async_write(outBufs_,
                    asio::bind_executor(now_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
                      self->inFlight_ = false;
                      self->out_.parts.clear();
                      self->outBufs_.clear();
                      if (ec) return self->finish(ended("write: " + ec.message()));
                      self->writeNext();
                    }));
  }

  // One timer watches the writes: armed when a write starts and none is,
  // for that write's deadline. When it fires it ends the connection if the
  // write in flight is past its deadline, else waits for that one's, and
  // lapses when none is in flight; so a flow of quick writes costs no timer
  // each.
  void armWriteTimer(std::chrono::steady_clock::duration d) {
    timerArmed_ = true;
    std::weak_ptr<conn> weak = this->shared_from_this();
    writeTimer_ = clock_.AfterFunc(base::Context::Background(), d, [weak] {
      // Here, on the timer's thread: a callback that holds the I/O thread
      // does not hold back the limit.
      if (auto self = weak.lock()) self->locked([&] { self->writeTimerFired(); });
    });
  }

  void writeTimerFired() {
    timerArmed_ = false;
    if (!inFlight_) return;
    const auto left = out_.deadline - clock_.Monotonic();
    if (left <= std::chrono::steady_clock::duration::zero()) return finish(writeTimedOut());
    armWriteTimer(left);
  }

  base::Error writeTimedOut() {
    return ended("a message waited more than " + seconds(opt_.writeLimit) +
                 " to be written: the peer has stopped reading");
  }

  void sendClose(const websocket::close_reason& why) {
    ws_.async_close(why, asio::bind_executor(now_, [self = this->shared_from_this()](beast::error_code ec) {
                      if (ec) return self->finish(ended("close: " + ec.message()));
                      const websocket::close_reason& r = self->ws_.reason();
                      CloseFrame f{static_cast<int>(r.code), std::string(r.reason.c_str())};
                      self->finish(ended("closed").WithDetail(std::move(f)));
                    }));
    // Beast's close limit shuts the socket, but a read and the close that
    // wait for each other inside the stream are never resumed: a second past
    // that limit the connection ends here instead, so that nobody waits for
    // it for ever.
    closeTimer_.expires_after(kCloseLimit + 1s);
    closeTimer_.async_wait(asio::bind_executor(now_, [self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->closeTimedOut();
    }));
  }

  void closeTimedOut() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) return;
    }
    finish(ended("close: the peer's answer to the close did not come in time"));
    // The stream's waiting operations keep the I/O thread's work: it is
    // stopped once the end has been told.
    later([self = this->shared_from_this()] { self->ioc_.stop(); });
  }

  void sendPing() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) return;
    }
    // One ping in flight; its pong answers every Ping waiting.
    if (pinging_) return;
    pinging_ = true;
    ws_.async_ping({}, asio::bind_executor(
                           now_, [self = this->shared_from_this()](beast::error_code) { self->pinging_ = false; }));
  }

  void pong() {
    std::vector<std::shared_ptr<pingWait>> waiting;
    {
      std::lock_guard<std::mutex> l(mu_);
      waiting = pings_;
    }
    for (auto& w : waiting) w->set(base::Ok());
  }

  // Ends the connection (the first reason stays): nothing more is read or
  // written, and the reading thread tells onEnd.
  void finish(base::Error why) {
    std::vector<std::shared_ptr<pingWait>> waiting;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) return;
      ended_ = closing_ = true;
      why_ = why;
      queue_.clear();
      waiting_ = 0;
      waiting = pings_;
      ready_.notify_all();
    }
    for (auto& w : waiting) w->set(why);
    writeTimer_.Stop();
    closeTimer_.cancel();
    timerArmed_ = inFlight_ = false;
    // Beast keeps its idle timer running past the stream's end: turned off,
    // so that the I/O thread ends now, not when the timer would have fired.
    websocket::stream_base::timeout off{};
    off.handshake_timeout = websocket::stream_base::none();
    off.idle_timeout = websocket::stream_base::none();
    off.keep_alive_pings = false;
    ws_.set_option(off);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
    if (!opt_.callbacksOnIOThread) {
      guard_.reset();
      return;
    }
    // onEnd runs on the I/O thread, whichever thread ended the connection;
    // before Start the I/O thread stays for it (or for Release).
    bool started;
    {
      std::lock_guard<std::mutex> l(mu_);
      started = started_;
    }
    if (!started) return;
    guard_.reset();
    later([self = this->shared_from_this()] { self->endInline(); });
  }

  const Options opt_;
  base::Clock& clock_;
  asio::io_context ioc_;
  const std::shared_ptr<void> keep_;  // what the stream needs to outlive it (a TLS context)
  const std::shared_ptr<streamLock> lk_ = std::make_shared<streamLock>();
  const lockedExecutor<false> now_{ioc_.get_executor(), lk_};
  const lockedExecutor<true> later_{ioc_.get_executor(), lk_};

  // Guarded by the stream lock (after the opening handshake).
  websocket::stream<Next> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::string in_;  // the message being read, in place
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> into_;
  outgoing out_;                             // the message being written
  std::vector<asio::const_buffer> outBufs_;  // out_'s parts, as the write takes them
  base::Timer writeTimer_;
  asio::steady_timer closeTimer_{ioc_};  // the close's own limit
  bool timerArmed_ = false;              // writeTimer_ will fire
  bool inFlight_ = false;                // out_ is being written
  bool pinging_ = false;

  // The connection lock; it guards the members below it.
  std::mutex mu_;
  std::condition_variable ready_;  // a message read, or the end
  std::condition_variable done_;   // a thread finished
  bool closing_ = false;           // Close, Release or a full queue: Send fails
  bool ended_ = false;
  std::optional<base::Error> why_;
  std::deque<outgoing> queue_;
  size_t waiting_ = 0;                                 // bytes in queue_
  bool writing_ = false;                               // a writeNext is posted or a write is in flight
  std::optional<websocket::close_reason> closeFrame_;  // sent once queue_ is empty
  std::optional<std::pair<std::string, Type>> next_;   // read, not yet handed over
  std::vector<std::shared_ptr<pingWait>> pings_;
  bool started_ = false, ioDone_ = false, deliveryDone_ = false;
  std::thread::id delivery_;
  std::thread::id io_;
  std::function<void(std::string, Type)> onMessage_;
  std::function<void(const base::Error&)> onEnd_;
};

using plainConn = conn<tcp::socket>;
using tlsConn = conn<asio::ssl::stream<tcp::socket>>;

websocket::stream_base::timeout clientLimits() {
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
  t.handshake_timeout = kCloseLimit;
  return t;
}

// The parts of a ws:// or wss:// address.
struct address {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // the given one or the scheme's
  std::string authority;  // host and port as the Host field writes them
  std::string target;     // path and query
};

base::Result<address> parseAddress(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || (u->scheme() != "ws" && u->scheme() != "wss") || u->host().empty())
    return base::Invalid("not a ws:// or wss:// address: " + url);
  address a;
  a.tls = u->scheme() == "wss";
  a.host = u->host();
  if (a.host.size() > 1 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  a.port = u->has_port() ? std::string(u->port()) : a.tls ? "443" : "80";
  a.authority = std::string(u->encoded_host_and_port());
  a.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) a.target += "?" + std::string(u->encoded_query());
  return a;
}

// A TLS client context trusting the system's roots (or SSL_CERT_FILE and
// SSL_CERT_DIR, read as OpenSSL reads them, through the program's
// environment).
base::Result<std::shared_ptr<asio::ssl::context>> tlsContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  const std::string file = base::LookupEnv(X509_get_default_cert_file_env()).value_or(X509_get_default_cert_file());
  const std::string dir = base::LookupEnv(X509_get_default_cert_dir_env()).value_or(X509_get_default_cert_dir());
  // Either may be missing; the handshake then finds no root.
  (void)SSL_CTX_load_verify_locations(native, file.c_str(), nullptr);
  (void)SSL_CTX_load_verify_locations(native, nullptr, dir.c_str());
  ERR_clear_error();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// Runs the dial on c's io_context on this thread until it is done, cancelled
// by ctx (or its limit): resolve, connect, TLS, upgrade.
template <class C>
base::Status dialOn(const base::Context& ctx, C& c, const address& a, const DialOptions& opts,
                    websocket::response_type& res) {
  struct dialing {
    tcp::resolver resolver;
    bool done = false;
    explicit dialing(asio::io_context& ioc) : resolver(ioc) {}
  };
  auto d = std::make_shared<dialing>(c.ioc());
  auto& ws = c.stream();
  ws.set_option(websocket::stream_base::decorator([headers = opts.headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  beast::error_code failed;
  auto upgrade = [&] { ws.async_handshake(res, a.authority, a.target, [&](beast::error_code ec) { failed = ec; }); };
  d->resolver.async_resolve(a.host, a.port, [&](beast::error_code ec, const tcp::resolver::results_type& rs) {
    if (ec) {
      failed = ec;
      return;
    }
    asio::async_connect(beast::get_lowest_layer(ws), rs, [&](beast::error_code ec2, const tcp::endpoint&) {
      if (ec2) {
        failed = ec2;
        return;
      }
      // Messages go out as they are sent, as the server's side of an
      // upgraded HTTP connection does (a small one never waits for an ACK).
      beast::error_code ignored;
      beast::get_lowest_layer(ws).set_option(tcp::no_delay(true), ignored);
      if constexpr (std::is_same_v<C, tlsConn>) {
        SSL* ssl = ws.next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        beast::error_code notIP;
        asio::ip::make_address(a.host, notIP);
        if (notIP) {
          SSL_set_tlsext_host_name(ssl, a.host.c_str());
          X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
          X509_VERIFY_PARAM_set1_host(param, a.host.c_str(), 0);
        } else {
          X509_VERIFY_PARAM_set1_ip_asc(param, a.host.c_str());
        }
        ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec3) {
          if (ec3) {
            failed = ec3;
            return;
          }
          upgrade();
        });
      } else {
        upgrade();
      }
    });
  });
  // Cancelling ends whatever is in flight; once the dial is done it does
  // nothing (it may still run later, on the I/O thread).
  auto limited = base::Context::WithTimeout(ctx, opts.limit);
  std::weak_ptr<C> weak = c.shared_from_this();
  uint64_t token = limited.OnCancel([weak, d] {
    if (auto self = weak.lock())
      asio::post(self->ioc(), [self, d] {
        if (d->done) return;
        d->resolver.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream()).close(ignored);
      });
  });
  c.ioc().run();
  c.ioc().restart();
  d->done = true;
  limited.RemoveOnCancel(token);
  const std::string where = "WebSocket " + a.authority;
  if (ctx.Done()) return ctx.Err();
  if (limited.Done()) return base::Error(base::Kind::kTimeout, where + ": no answer within " + seconds(opts.limit));
  if (failed == websocket::error::upgrade_declined) {
    Refusal r{static_cast<int>(res.result_int()), res.body().substr(0, kMaxRefusalBody)};
    return base::Error(base::Kind::kRefused, base::Format("%s: the server answered HTTP %d", where, r.status))
        .WithDetail(std::move(r));
  }
  if (failed) return base::Error(base::Kind::kNotConnected, where + ": " + failed.message());
  return base::Ok();
}

}  // namespace

Socket::Socket(std::shared_ptr<internal::Conn> c) : c_(std::move(c)) {}

Socket::~Socket() {
  if (c_) c_->Release();
}

void Socket::Start(std::function<void(std::string, Type)> onMessage, std::function<void(const base::Error&)> onEnd) {
  c_->Start(std::move(onMessage), std::move(onEnd));
}

base::Status Socket::Send(std::string data, Type type) {
  std::vector<std::string> parts;
  parts.push_back(std::move(data));
  return c_->Send(std::move(parts), type);
}

base::Status Socket::SendParts(std::vector<std::string> parts, Type type) { return c_->Send(std::move(parts), type); }

base::Status Socket::Ping(const base::Context& ctx, std::chrono::milliseconds wait) { return c_->Ping(ctx, wait); }

void Socket::Close(int code, std::string reason) { c_->Close(code, std::move(reason)); }

base::Result<std::unique_ptr<Socket>> Dial(const base::Context& ctx, const std::string& url, const DialOptions& opts) {
  PELMAR_ASSIGN(address a, parseAddress(url));
  websocket::response_type res;
  if (a.tls) {
    PELMAR_ASSIGN(auto tls, tlsContext());
    auto c = std::make_shared<tlsConn>(opts, tls, *tls);
    PELMAR_TRY(dialOn(ctx, *c, a, opts, res));
    c->Run(clientLimits());
    return std::make_unique<Socket>(std::move(c));
  }
  auto c = std::make_shared<plainConn>(opts, nullptr);
  PELMAR_TRY(dialOn(ctx, *c, a, opts, res));
  c->Run(clientLimits());
  return std::make_unique<Socket>(std::move(c));
}

base::Result<std::unique_ptr<Socket>> Accept(http::ResponseWriter& w, http::Request& r, const Options& opts) {
  namespace bhttp = beast::http;
  bhttp::request<bhttp::empty_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  for (const auto& [name, value] : r.header.Fields()) req.insert(name, value);
  if (!websocket::is_upgrade(req)) {
    http::Error(w, "not a WebSocket upgrade", 400);
    return base::Invalid("not a WebSocket upgrade");
  }
  std::unique_ptr<http::Hijacked> h = w.Hijack();
  if (!h) return base::Error(base::Kind::kUnsupported, "this connection cannot be taken over");
  if (!h->Buffered().empty()) {
    h->Close();
    return base::Invalid("the client spoke before the upgrade was answered");
  }
  base::Fd fd = http::TakeFd(*h);
  if (!fd) return base::Error(base::Kind::kIO, "the connection is gone");
  auto c = std::make_shared<plainConn>(opts, nullptr);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  const bool v6 =
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET6;
  beast::error_code ec;
  c->stream().next_layer().assign(v6 ? tcp::v6() : tcp::v4(), fd.release(), ec);
  if (ec) return ended(ec.message());
  c->stream().read_message_max(opts.readLimit);
  c->stream().accept(req, ec);
  if (ec) return ended(ec.message());
  websocket::stream_base::timeout limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
  limits.handshake_timeout = kCloseLimit;
  c->Run(limits);
  return std::make_unique<Socket>(std::move(c));
}

}  // namespace pelmar::ws
