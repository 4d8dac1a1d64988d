// One connection of the HTTP server: reading request heads and bodies,
// serving each request on the calling thread through its response writer,
// waiting in the event loop between requests, closing and hijacking.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "http/content.h"
#include "http/hijack_asio.h"
#include "http/hijack_fd.h"
#include "http/server_impl.h"

namespace pelmar::http::internal {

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

// The bytes of an HTTP token, as a table: field names of every answer are
// checked byte by byte.
struct TokenBytes {
  bool ok[256] = {};
  constexpr TokenBytes() {
    for (int c = '!'; c < 0x7f; ++c) ok[c] = true;
    for (const char* p = "()<>@,;:\\\"/[]?={}"; *p; ++p) ok[static_cast<unsigned char>(*p)] = false;
  }
};
constexpr TokenBytes kTokenBytes;

bool isTokenByte(unsigned char c) { return kTokenBytes.ok[c]; }

bool validFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

// A field's value as the head carries it: outer blanks trimmed (they are
// rare, so the trim runs only when an end byte is one).
std::string_view headValue(std::string_view v) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (!v.empty() && (blank(v.front()) || blank(v.back()))) v = base::TrimSpaceView(v);
  return v;
}

// Writes "name: value" and a line end at `d`, line breaks in the value made
// spaces; returns the end.
char* putField(char* d, std::string_view name, std::string_view v) {
  std::memcpy(d, name.data(), name.size());
  d += name.size();
  *d++ = ':';
  *d++ = ' ';
  if (!v.empty()) {
    std::memcpy(d, v.data(), v.size());
    // Line breaks are rare: looked for a whole block at a time.
    if (std::memchr(v.data(), '\r', v.size()) || std::memchr(v.data(), '\n', v.size())) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (d[i] == '\r' || d[i] == '\n') d[i] = ' ';
      }
    }
    d += v.size();
  }
  *d++ = '\r';
  *d++ = '\n';
  return d;
}

bool hasToken(std::string_view list, std::string_view token) {
  for (;;) {
    size_t comma = list.find(',');
    if (base::EqualFold(base::TrimSpaceView(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// The first value of a field as the header holds it, null when absent.
static const std::string* findField(const Header& h, std::string_view name) {
  for (const auto& [k, v] : h.Fields()) {
    if (base::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

// The first value of a field as the header holds it, empty when absent.
static std::string_view fieldOf(const Header& h, std::string_view name) {
  const std::string* v = findField(h, name);
  return v ? std::string_view(*v) : std::string_view();
}

// Whether a Content-Type names an event stream ("text/event-stream", any
// letter case, parameters allowed).
static bool isEventStream(std::string_view contentType) {
  std::string_view type = base::TrimSpaceView(contentType.substr(0, contentType.find(';')));
  return base::EqualFold(type, "text/event-stream");
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// ---- the request parser ----

// Heads with up to this many fields get each added at once; the fields
// beyond wait for the end of the head.
constexpr size_t kFieldsAddedAtOnce = 32;

void Parser::on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText, int v,
                             beast::error_code&) {
  method.assign(methodText.data(), methodText.size());
  target.assign(targetText.data(), targetText.size());
  version = v;
}

void Parser::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) {
  // Beast's own message keeps a field's name and value within 64 KiB and
  // throws beyond (answered 431): so does this one.
  if (name.size() + 2 > 0xffff) throw std::length_error("field name too large");
  if (value.size() + 2 > 0xffff) throw std::length_error("field value too large");
  // A folded value lives only until the next field is parsed: copied now.
  value = bhttp::detail::trim(value);
  if (++fields > maxFields_) return;  // answered 431 once the head is read
  std::string_view n(name.data(), name.size()), val(value.data(), value.size());
  if (fields <= kFieldsAddedAtOnce) {
    if (fields == 1) header.Reserve(8);
    header.Add(n, val);
  } else {
    more_.emplace_back(n, val);
  }
}

void Parser::on_header_impl(beast::error_code&) {
  if (more_.empty()) return;
  std::vector<std::pair<std::string_view, std::string_view>> views;
  views.reserve(more_.size());
  for (const auto& [k, v] : more_) views.emplace_back(k, v);
  header.AddAll(views);
  more_.clear();
  more_.shrink_to_fit();
}

size_t Parser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  if (!bodyData) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  const size_t n = std::min(bodySize, body.size());
  std::memcpy(bodyData, body.data(), n);
  bodyData += n;
  bodySize -= n;
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

// ---- request bodies ----

void BodyIdle::Begin() {
  std::lock_guard<std::mutex> lk(mu_);
  since_ = clock_.Monotonic();
  if (!armed_ && !over_) armLocked(limit_);
}

void BodyIdle::End() {
  std::lock_guard<std::mutex> lk(mu_);
  since_.reset();
}

void BodyIdle::Over() {
  std::lock_guard<std::mutex> lk(mu_);
  over_ = true;
  if (armed_) timer_.Stop();
  armed_ = false;
}

void BodyIdle::armLocked(base::Clock::Duration d) {
  armed_ = true;
  std::weak_ptr<BodyIdle> self = weak_from_this();
  timer_ = clock_.AfterFunc(base::Context::Background(), d, [self] {
    if (auto b = self.lock()) b->check();
  });
}

void BodyIdle::check() {
  std::lock_guard<std::mutex> lk(mu_);
  armed_ = false;
  // No read waits now: the next wait sets the timer again.
  if (over_ || !since_) return;
  const auto waited = clock_.Monotonic() - *since_;
  if (waited < limit_) {
    armLocked(limit_ - waited);
    return;
  }
  // The waiting read sees the end of the input and fails as timed out; the
  // socket stays open for the answer.
  expired_.store(true, std::memory_order_release);
  ::shutdown(fd_, SHUT_RD);
}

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
  // The connection whose peer watch starts once the body is complete (told
  // whether bytes of a next request are already buffered), and the
  // request's peer; the reader starts it, outside `mu`. None once the
  // handler has returned.
  Conn* watcher = nullptr;
  std::shared_ptr<Peer> watchPeer;
  bool eofPending = false;
  bool eofBuffered = false;
  // A body framed by Content-Length is received straight into the reader's
  // buffer, never past its end; chunked ones go through the parser.
  bool direct = false;
  uint64_t left = 0;  // direct: bytes of the body still to come
  // The body's idle limit: its clock and length, and the watch of its
  // waits, made at the first wait.
  base::Clock* clock = nullptr;
  std::chrono::milliseconds idleLimit{0};
  std::shared_ptr<BodyIdle> idle;
  // A read waited past the idle limit: the request is answered 408. Set
  // under `mu`, read by the writer without it.
  std::atomic<bool> timedOut{false};

  BodyIdle& idleWatch() {
    if (!idle) idle = std::make_shared<BodyIdle>(*clock, idleLimit, fd);
    return *idle;
  }
  // The error of a read that ended when the idle limit shut the socket's
  // reading side; none when the limit did not end it.
  std::optional<base::Error> expiredLocked() {
    if (!idle || !idle->expired()) return std::nullopt;
    failed = true;
    timedOut.store(true, std::memory_order_release);
    return base::Timeout("http: no request body bytes came within the time limit");
  }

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
    size_t got = 0;
    for (;;) {
      parser->bodyData = out + got;
      parser->bodySize = n - got;
      beast::error_code ec;
      stream->idle = &idleWatch();
      bhttp::read_some(*stream, *buf, *parser, ec);
      stream->idle = nullptr;
      got = n - parser->bodySize;
      parser->bodyData = nullptr;
      parser->bodySize = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (auto e = expiredLocked()) return *e;
        failed = true;
        if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
          return base::IOError("unexpected EOF");
        }
        return base::IOError("http: request body: " + ec.message());
      }
      if (parser->is_done() && watcher && !eofPending) {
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
      ssize_t r = ::recv(fd, out + got, want - got, MSG_DONTWAIT);
      ++stream->reads;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && got == 0) {
        // Nothing has come yet: the wait for the client is timed.
        BodyIdle& w = idleWatch();
        w.Begin();
        r = ::recv(fd, out, want, 0);
        const int err = errno;
        w.End();
        errno = err;
        ++stream->reads;
      }
      if (r > 0) {
        got += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && got > 0) break;
      if (auto e = expiredLocked()) return *e;
      failed = true;
      if (r == 0) return base::IOError("unexpected EOF");
      return base::IOError("http: request body: " + std::string(std::strerror(errno)));
    }
    left -= got;
    if (left == 0 && watcher && !eofPending) {
      eofPending = true;
      eofBuffered = buf->size() > 0;
    }
    return got;
  }
};

class ConnBody : public base::Reader {
 public:
  // `io` lives as long as this reader (they are one allocation).
  explicit ConnBody(BodyIO* io) : io_(io) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    Conn* watcher = nullptr;
    std::shared_ptr<Peer> peer;
    bool buffered = false;
    base::Result<size_t> r = size_t{0};
    {
      std::lock_guard<std::mutex> lk(io_->mu);
      r = io_->ReadLocked(buf, n);
      if (io_->eofPending) {
        io_->eofPending = false;
        watcher = std::exchange(io_->watcher, nullptr);
        peer = std::move(io_->watchPeer);
        buffered = io_->eofBuffered;
      }
    }
    if (watcher) watcher->Watch(peer, buffered);
    return r;
  }

 private:
  BodyIO* io_;
};

// A request's body state and its reader, in one allocation.
struct BodyParts {
  BodyIO io;
  ConnBody reader{&io};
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

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& c, const Request& r, std::shared_ptr<BodyIO> io, std::shared_ptr<Peer> peer, bool wantsClose,
             bool wants10KeepAlive)
      : c_(c),
        io_(std::move(io)),
        peer_(std::move(peer)),
        isHead_(r.method == "HEAD"),
        is11_(r.proto == "HTTP/1.1"),
        closeAfter_(wantsClose),
        wants10KeepAlive_(wants10KeepAlive) {
    header_.Reserve(8);  // room for an answer's usual fields
    // The body buffer is the thread's own, which keeps its room between
    // answers (a writer is used only by the thread serving its request).
    buf_.swap(threadBodyBuffer());
    buf_.clear();
  }
  ~ConnWriter() override {
    buf_.clear();
    if (buf_.capacity() <= 2 * kBufferBeforeChunking) buf_.swap(threadBodyBuffer());
  }
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // After WriteHeader the handler's changes no longer reach the head: the
  // header as it stood then is kept aside the first time it is asked for.
  Header& header() override {
    if (wroteHeader_ && !snapshot_) {
      sent_ = header_;
      snapshot_ = true;
    }
    return header_;
  }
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
  // Whether a read of the request body waited past the idle limit. The
  // first time, the answer becomes 408 (unless its head is out already) and
  // nothing more is sent; the connection closes.
  bool bodyTimedOut();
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
  // The header as it stood at WriteHeader, once header() was asked for
  // after it (snapshot_); until then header_ is that header.
  Header sent_;
  bool snapshot_ = false;
  bool badLength_ = false;  // the handler's Content-Length is no number: not sent
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  int64_t declared_ = -1;  // the handler's Content-Length
  int64_t written_ = 0;
  std::string buf_;
  static std::string& threadBodyBuffer() {
    thread_local std::string b;
    return b;
  }
  bool failed_ = false;
  bool hijacked_ = false;
  bool streamRefused_ = false;  // answered 503 in place of an event stream
  bool timeoutSent_ = false;    // answered 408: the body stopped coming
  bool closeAfter_;
  const bool wants10KeepAlive_;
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

bool ConnWriter::bodyTimedOut() {
  if (!io_->timedOut.load(std::memory_order_acquire)) return false;
  if (!timeoutSent_) {
    timeoutSent_ = true;
    closeAfter_ = true;
    c_.lingerNeeded_ = true;  // the client may still be sending: the answer is read first
    if (!headSent_ && !hijacked_) {
      headSent_ = wroteHeader_ = true;
      status_ = 408;
      buf_.clear();
      send({rejectText(408, "")});
    }
    failed_ = true;
  }
  return true;
}

void ConnWriter::WriteHeader(int status) {
  if (bodyTimedOut()) return;
  if (hijacked_ || wroteHeader_) return;
  if (status < 100 || status > 999) {
    base::Logf("http: 无效的状态码 %d", status);
    return;
  }
  // The two fields looked at, found in one pass.
  const std::string* contentType = nullptr;
  const std::string* contentLength = nullptr;
  for (const auto& [k, v] : header_.Fields()) {
    if (!contentType && base::EqualFold(k, "Content-Type")) {
      contentType = &v;
    } else if (!contentLength && base::EqualFold(k, "Content-Length")) {
      contentLength = &v;
    }
  }
  if (status == 200 && contentType && isEventStream(*contentType)) {
    // An event stream counts among the streams of its client, and its
    // connection ends with it. Past their cap the handler's stream becomes
    // a 503, and its writes fail so that it ends at once.
    closeAfter_ = true;
    if (!c_.BecomeStream()) {
      header_ = Header();
      header_.Set("Content-Type", "text/plain; charset=utf-8");
      header_.Set("X-Content-Type-Options", "nosniff");
      buf_ = "503 Service Unavailable: too many event streams\n";
      streamRefused_ = true;
      wroteHeader_ = true;
      status_ = 503;
      return;
    }
  }
  wroteHeader_ = true;
  status_ = status;
  if (contentLength) {
    std::string_view v = base::TrimSpaceView(*contentLength);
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
      badLength_ = true;
    }
  }
}

bool ConnWriter::Write(std::string_view data) {
  if (bodyTimedOut()) return false;
  if (hijacked_) return false;
  if (!wroteHeader_) WriteHeader(200);
  if (streamRefused_) return false;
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
  if (bodyTimedOut()) return false;
  if (hijacked_) return false;
  if (!wroteHeader_) WriteHeader(200);
  if (streamRefused_) return false;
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
      // The handler's answer goes out all the same, even when the rest of
      // the body stopped coming; the connection closes after it.
      io_->timedOut.store(false, std::memory_order_release);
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
  // The header as it stood at WriteHeader, with the changes the framing
  // makes: in place when it was kept aside, else in a copy made at the first
  // change (most answers need none). A Content-Length added while nothing
  // else changed is appended to the head and copied in only if a later
  // change comes, so that the changes keep their order.
  Header copy;
  Header* own = snapshot_ ? &sent_ : nullptr;
  const Header* cur = snapshot_ ? &sent_ : &header_;
  std::string addedLength;
  auto edit = [&]() -> Header& {
    if (!own) {
      copy = header_;
      own = &copy;
      cur = own;
    }
    if (!addedLength.empty()) own->Set("Content-Length", std::exchange(addedLength, std::string()));
    return *own;
  };
  auto set = [&](std::string_view name, std::string_view value) { edit().Set(name, value); };
  auto del = [&](std::string_view name) {
    if (cur->Has(name)) edit().Del(name);
  };
  if (badLength_) del("Content-Length");

  bool hasCL = declared_ >= 0;
  bool hasTE = cur->Has("Transfer-Encoding");
  if (final && !hasCL && !hasTE && bodyAllowedForStatus(status_) && (!isHead_ || written_ > 0)) {
    int64_t n = isHead_ ? written_ : static_cast<int64_t>(buf_.size());
    // No Content-Length is there now: setting one appends it.
    if (own) {
      own->Set("Content-Length", std::to_string(n));
    } else {
      addedLength = std::to_string(n);
    }
    declared_ = n;
    hasCL = true;
  }
  if (wants10KeepAlive_ && !closeAfter_ && (isHead_ || hasCL || !bodyAllowedForStatus(status_))) {
    if (!hasToken(fieldOf(*cur, "Connection"), "close")) set("Connection", "keep-alive");
  } else if (!is11_ && !hasToken(fieldOf(*cur, "Connection"), "keep-alive")) {
    closeAfter_ = true;
  }
  // Only a header that holds the field changes when it goes.
  auto delTE = [&] {
    if (hasTE) del("Transfer-Encoding");
  };
  if (isHead_ || !bodyAllowedForStatus(status_)) {
    delTE();
  } else if (hasCL) {
    delTE();
  } else if (is11_) {
    if (hasTE && base::EqualFold(base::TrimSpaceView(fieldOf(*cur, "Transfer-Encoding")), "identity")) {
      closeAfter_ = true;
      del("Transfer-Encoding");
    } else {
      chunked_ = true;
      set("Transfer-Encoding", "chunked");
    }
  } else {
    // HTTP/1.0 without a length: the end of the body is the end of the connection.
    closeAfter_ = true;
    del("Transfer-Encoding");
  }
  if (hasToken(fieldOf(*cur, "Connection"), "close")) closeAfter_ = true;
  if (c_.state().stoppingFlag) closeAfter_ = true;
  if (closeAfter_ && !hasToken(fieldOf(*cur, "Connection"), "close")) {
    del("Connection");
    if (is11_) set("Connection", "close");
  }

  // Built in a buffer of the thread's own, which keeps its room between
  // answers: the lines are gathered first, so that the head is sized once.
  thread_local std::string head;
  thread_local std::vector<std::pair<std::string_view, std::string_view>> lines;
  lines.clear();
  char code[16];
  const std::string_view codeText(code,
                                  static_cast<size_t>(std::to_chars(code, code + sizeof code, status_).ptr - code));
  const std::string text = StatusText(status_);
  constexpr std::string_view kNoText = "status code ";
  size_t size = 9 + codeText.size() + 1 + (text.empty() ? kNoText.size() + codeText.size() : text.size()) + 2 + 2;
  bool hasDate = false;
  auto line = [&](std::string_view name, std::string_view value) {
    value = headValue(value);
    lines.emplace_back(name, value);
    size += name.size() + value.size() + 4;
  };
  for (const auto& [k, v] : cur->Fields()) {
    if (validFieldName(k)) line(k, v);
    if (!hasDate && base::EqualFold(k, "Date")) hasDate = true;
  }
  if (!addedLength.empty()) line("Content-Length", addedLength);
  // The Date comes last, where setting it would have put it.
  if (!hasDate) line("Date", currentDate());
  head.resize(size);
  char* d = head.data();
  std::memcpy(d, is11_ ? "HTTP/1.1 " : "HTTP/1.0 ", 9);
  d += 9;
  std::memcpy(d, codeText.data(), codeText.size());
  d += codeText.size();
  *d++ = ' ';
  if (text.empty()) {
    std::memcpy(d, kNoText.data(), kNoText.size());
    d += kNoText.size();
    std::memcpy(d, codeText.data(), codeText.size());
    d += codeText.size();
  } else {
    std::memcpy(d, text.data(), text.size());
    d += text.size();
  }
  *d++ = '\r';
  *d++ = '\n';
  for (const auto& [k, v] : lines) d = putField(d, k, v);
  *d++ = '\r';
  *d++ = '\n';
  lines.clear();
  if (lines.capacity() > 64) lines.shrink_to_fit();
  bool ok;
  if (final && !chunked_ && !isHead_ && bodyAllowedForStatus(status_)) {
    ok = send({head, buf_});
    buf_.clear();
  } else {
    ok = send({head});
  }
  // A head of an unusual size gives its room back.
  if (head.capacity() > 16384) head = std::string();
  return ok;
}

void ConnWriter::Finish() {
  if (bodyTimedOut()) return;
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
    if (io_->idle) io_->idle->Over();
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

bool Conn::headGathered() const { return headComplete() || buf_.size() > st_->opts.maxHeaderBytes + 4096; }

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
  if (st_->RemoveLocked(id_)) uncountLocked();
}

void Conn::uncountLocked() {
  if (streaming_) {
    streaming_ = false;
    --st_->streams;
    auto it = st_->clientStreams.find(client_);
    if (it != st_->clientStreams.end() && --it->second == 0) st_->clientStreams.erase(it);
  } else if (counted_) {
    --st_->counted;
  } else {
    --st_->refused;
  }
}

bool Conn::BecomeStream() {
  bool firstRefusal = false;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (streaming_) return true;
    auto it = st_->clientStreams.find(client_);
    size_t mine = it == st_->clientStreams.end() ? 0 : it->second;
    bool refuse = !counted_ || mine >= st_->opts.maxStreamsPerClient || st_->streams >= st_->opts.maxStreams;
    firstRefusal = refuse && !st_->refusingStreams;
    st_->refusingStreams = refuse;
    if (!refuse) {
      ++st_->clientStreams[client_];
      ++st_->streams;
      --st_->counted;
      streaming_ = true;
      return true;
    }
  }
  if (firstRefusal)
    base::Logf("http: 事件流达到上限（每个地址 %d 个，共 %d 个），%s 的新事件流回答 503", st_->opts.maxStreamsPerClient,
               st_->opts.maxStreams, client_);
  return false;
}

std::string Conn::clientOf(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') {
    size_t close = remote.find(']');
    return close == std::string::npos ? remote : remote.substr(1, close - 1);
  }
  size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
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
    if (st_->RemoveLocked(id_)) uncountLocked();
  }
  ::close(fd_);
}

bool Conn::ServeOne(Clock::time_point headDeadline) {
  Parser parser(st_->opts.maxHeaderFields);
  size_t limit = st_->opts.maxHeaderBytes + 4096;  // Go's slack over MaxHeaderBytes
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
  parser.body_limit(boost::none);

  // The head, with its deadline; shutdown ends the wait.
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
  const int version = parser.version;
  if (version != 10 && version != 11) {
    Reject(505, "unsupported protocol version");
    return false;
  }

  // The request, with its context from the start (its default, the
  // background context, is one that every thread's requests would share).
  // The last request's context serves again when nothing could tell it from
  // a new one (see after the handler): a connection makes one for its whole
  // run of requests as long as they leave nothing holding it.
  std::optional<base::Context> idle = std::exchange(idleCtx_, std::nullopt);
  auto peer = std::make_shared<Peer>(
      idle && !idle->Done() ? std::move(*idle) : base::Context::WithCancel(loopThreadCtx ? *loopThreadCtx : set_.ctx));
  idle.reset();
  // Only the context is given; the other members keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  Request r{.ctx = peer->ctx};
#pragma GCC diagnostic pop
  r.method = std::move(parser.method);
  r.target = std::move(parser.target);
  r.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (parser.fields > st_->opts.maxHeaderFields) {
    Reject(431, "too many header fields");
    return false;
  }
  r.header = std::move(parser.header);
  size_t hosts = 0;
  const std::string* host = nullptr;
  for (const auto& [k, v] : r.header.Fields()) {
    if (!base::EqualFold(k, "Host")) continue;
    if (++hosts == 1) host = &v;
  }
  if (hosts > 1) {
    Reject(400, "too many Host headers");
    return false;
  }
  if (hosts == 0 && version == 11 && r.method != "CONNECT") {
    Reject(400, "missing required Host header");
    return false;
  }
  if (!internal::ParseTarget(r.method, r.target, r).ok()) {
    Reject(400, "");
    return false;
  }
  if (r.host.empty() && host) r.host = *host;
  r.remoteAddr = remote_;
  r.tls = tls_;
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
    if (version == 11 && base::EqualFold(expect, "100-continue")) {
      expectContinue = r.contentLength != 0;
    } else {
      Reject(417, "");
      return false;
    }
  }
  // As Beast's message tells it: by the first Connection field's tokens.
  const std::string* connection = findField(r.header, "Connection");
  bool keepAlive = version < 11 ? connection && bhttp::token_list(*connection).exists("keep-alive")
                                : !connection || !bhttp::token_list(*connection).exists("close");
  bool wants10KeepAlive = version == 10 && keepAlive;

  peer_ = std::move(peer);
  auto parts = std::make_shared<BodyParts>();
  std::shared_ptr<BodyIO> io(parts, &parts->io);
  io->parser = &parser;
  io->stream = &stream_;
  io->buf = &buf_;
  io->fd = fd_;
  io->clock = st_->opts.clock;
  io->idleLimit = st_->opts.bodyIdleTimeout;
  io->expectContinue = expectContinue;
  if (!parser.chunked() && !parser.is_done() && parser.content_length()) {
    io->direct = true;
    io->left = *parser.content_length();
  }
  io->watcher = this;
  io->watchPeer = peer_;
  r.body = std::shared_ptr<base::Reader>(parts, &parts->reader);

  st_->active.fetch_add(1);
  activeCounted_ = true;
  if (st_->stoppingFlag) {
    ReleaseActive();
    return false;
  }
  if (io->done()) Watch(peer_, buf_.size() > 0);

  // The handler runs; an exception it throws is logged and ends the connection.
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
  // The request's context ends with the handler, as far as anyone can tell:
  // when only the connection and the request itself hold it (no copy kept,
  // no callback, no child), the next request may have it; otherwise it is
  // cancelled now.
  if (r.ctx == peer_->ctx && peer_->ctx.HeldOnlyBy(2) && !peer_->gone)
    idleCtx_ = peer_->ctx;
  else
    peer_->ctx.Cancel();
  {
    // Reading the rest of the body from here on must not start a watch.
    std::lock_guard<std::mutex> lk(io->mu);
    io->watcher = nullptr;
    io->watchPeer.reset();
    io->eofPending = false;
  }
  Unwatch(*peer_);
  if (w.hijacked()) return false;

  // Whatever the handler left unwritten of the answer is finished.
  if (!crashed) w.Finish();
  {
    std::lock_guard<std::mutex> lk(io->mu);
    io->closed = true;
    if (io->idle) io->idle->Over();
  }
  ReleaseActive();
  return !crashed && !w.closeAfter();
}

}  // namespace pelmar::http::internal

namespace pelmar::http {

using internal::FdHijacked;
using internal::tcp;
namespace asio = boost::asio;
namespace beast = boost::beast;

base::Fd TakeFd(Hijacked& h) {
  auto* fh = dynamic_cast<FdHijacked*>(&h);
  if (!fh) return base::Fd();
  return base::Fd(fh->Take());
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
