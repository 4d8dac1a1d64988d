#include "hoxel/mcp/transport.h"

#include <fcntl.h>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/url.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json_write.h"
#include "base/text.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/stream.h"
#include "hoxel/mcp/text.h"
#include "httpc/client.h"
#include "platform/process.h"

namespace hoxel::mcp {

namespace {

constexpr size_t kFirstBuffer = size_t{64} << 10;
// The longest message a server may send, on every transport: a stdio line,
// an event's data, a JSON answer.
constexpr size_t kMaxLine = size_t{64} << 20;
constexpr size_t kDataPiece = size_t{1} << 20;
constexpr size_t kTail = 4096;
constexpr const char* kProtocol = "2025-06-18";

struct DeadTag {};

std::string overlongText() {
  return "the server sent a message longer than " + std::to_string(kMaxLine >> 20) + " MiB";
}
base::Error overlongError() { return base::Error(base::Kind::kTooLarge, overlongText()); }

// One message as it arrives, kept in pieces of at most kDataPiece bytes, so
// that its growth copies nothing and one that never ends costs no more than
// kMaxLine bytes; a longer one is refused with the overlong error.
class message {
 public:
  base::Status append(std::string_view v) {
    if (size_ + v.size() > kMaxLine) return overlongError();
    size_ += v.size();
    while (!v.empty()) {
      if (pieces_.empty() || pieces_.back().size() >= kDataPiece) {
        pieces_.emplace_back();
        if (pieces_.size() > 1) pieces_.back().reserve(kDataPiece);
      }
      std::string& last = pieces_.back();
      const size_t n = std::min(v.size(), kDataPiece - std::min(kDataPiece, last.size()));
      last.append(v.substr(0, n));
      v.remove_prefix(n);
    }
    return base::Ok();
  }
  // The whole message, valid until the next change.
  std::string_view view() {
    if (pieces_.size() > 1) {
      std::string all;
      all.reserve(size_);
      for (const auto& p : pieces_) all += p;
      pieces_.clear();
      pieces_.push_back(std::move(all));
    }
    return pieces_.empty() ? std::string_view() : std::string_view(pieces_.front());
  }
  // Empty again; a big message's memory goes back, a small one's serves the next.
  void clear() {
    if (pieces_.size() > 1 || (!pieces_.empty() && pieces_.front().capacity() > 2 * kDataPiece))
      pieces_.clear();
    else if (!pieces_.empty())
      pieces_.front().clear();
    size_ = 0;
  }

 private:
  std::vector<std::string> pieces_;
  size_t size_ = 0;
};

// A parser's handler that keeps nothing: it only finds where a JSON value ends.
struct jsonEnd {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::system::error_code;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(std::string_view, std::size_t, ec&) { return true; }
  bool on_key(std::string_view, std::size_t, ec&) { return true; }
  bool on_string_part(std::string_view, std::size_t, ec&) { return true; }
  bool on_string(std::string_view, std::size_t, ec&) { return true; }
  bool on_number_part(std::string_view, ec&) { return true; }
  bool on_int64(std::int64_t, std::string_view, ec&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, ec&) { return true; }
  bool on_double(double, std::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(std::string_view, ec&) { return true; }
  bool on_comment(std::string_view, ec&) { return true; }
};

std::string write(const bj::value& v) { return pelmar::base::json::Write(v, {.sort_keys = true}); }

// A response's value: its result, or "%s (code %d)" for its error.
base::Result<bj::value> answer(const bj::object& msg) {
  if (const bj::value* e = msg.if_contains("error"); e && !e->is_null()) {
    int64_t code = 0;
    std::string text;
    if (e->is_object()) {
      const bj::object& o = e->get_object();
      if (const bj::value* c = o.if_contains("code"); c && c->is_int64()) code = c->get_int64();
      if (const bj::value* m = o.if_contains("message"); m && m->is_string()) text = m->get_string();
    }
    return base::Other(text + " (code " + std::to_string(code) + ")");
  }
  if (const bj::value* r = msg.if_contains("result")) return *r;
  return bj::value();
}

bool intID(const bj::value* id, int64_t* out) {
  if (!id) return false;
  if (id->is_int64()) return *out = id->get_int64(), true;
  if (id->is_uint64()) return *out = static_cast<int64_t>(id->get_uint64()), true;
  return false;
}

std::optional<bj::object> decode(std::string_view data) {
  boost::system::error_code ec;
  bj::value v = bj::parse(data, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// The origin of an address: scheme, host and port (the scheme's own when
// none is written); empty when it does not parse.
std::string originOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  std::string scheme = pelmar::base::ToLower(u->scheme());
  std::string port = u->port();
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + pelmar::base::ToLower(u->host()) + ":" + port;
}

// The client of requests that carry what a server's setting adds (its
// headers, a token): it follows a redirect only within the origin of url, and
// refuses one to any other, which must not see them.
pelmar::httpc::Client withinOrigin(const std::string& url) {
  pelmar::httpc::ClientOptions o;
  o.checkRedirect = [origin = originOf(url)](const std::string& next) -> base::Status {
    if (originOf(next) == origin) return base::Ok();
    return base::Refused("the server redirected to another origin (" + originOf(next) +
                         "), which is not sent the headers set for this server: the redirect is not followed");
  };
  return pelmar::httpc::Client(std::move(o));
}

bool isResponse(const bj::object& m) {
  const bj::value* method = m.if_contains("method");
  return !method || (method->is_string() && method->get_string().empty());
}

// ---- stdio ----------------------------------------------------------------

// The last 4096 bytes written to it.
class tailWriter {
 public:
  void Write(std::string_view s) {
    std::lock_guard lock(mu_);
    buf_ += s;
    if (buf_.size() > kTail) buf_.erase(0, buf_.size() - kTail);
  }
  std::string String() const {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

// Refuses every request of the server; ignores its notifications.
class refuser : public jsonrpc::Handler {
 public:
  base::Result<bj::value> HandleRequest(const base::Context&, std::string_view, const bj::value&) override {
    return jsonrpc::MakeError(jsonrpc::kMethodNotFound, "method not found");
  }
  void HandleNotification(std::string_view, const bj::value&) override {}
};

// Shared by the connection and its background tasks (the standard-error
// copier, the reaper and the closer), which outlive the handle when needed.
struct stdioState {
  std::unique_ptr<pelmar::platform::Process> cmd;
  refuser handler;
  std::shared_ptr<jsonrpc::Writer> in;
  std::unique_ptr<jsonrpc::Peer> peer;
  tailWriter tail;

  std::mutex mu;
  std::condition_variable cv;
  bool errDone = false;  // guarded by mu: the copier has ended
  bool exited = false;   // guarded by mu: the process was waited for
  std::string reason;    // guarded by mu: why the connection ended
  bool closing = false;  // guarded by mu

  std::string waitReason(const base::Context& ctx) {
    std::unique_lock lock(mu);
    while (!exited && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(20));
    return exited ? reason : std::string();
  }
};

class stdioConn : public mcpConn {
 public:
  explicit stdioConn(std::shared_ptr<stdioState> s) : s_(std::move(s)) {}
  ~stdioConn() override { close(); }

  base::Result<bj::value> call(const base::Context& ctx, std::string_view method, const bj::value& params) override {
    auto r = s_->peer->Call(ctx, method, params);
    if (r.ok()) return r;
    if (const jsonrpc::RpcError* e = jsonrpc::AsRpcError(r.error()))
      return base::Other(e->message + " (code " + std::to_string(e->code) + ")");
    if (ctx.Done()) return ctx.Err().error();
    // The peer has closed or the write failed: the process is ending.
    std::string why = s_->waitReason(ctx);
    if (ctx.Done() && why.empty()) return ctx.Err().error();
    return mcpDead(why.empty() ? r.error().Message() : why);
  }

  base::Status notify(const base::Context&, std::string_view method, const bj::value& params) override {
    return s_->peer->Notify(method, &params);
  }

  void close() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closing) return;
      s_->closing = true;
    }
    s_->in->Close();
    // Ended forcibly two seconds later, whether or not it has exited by itself.
    std::thread([s = s_] {
      {
        std::unique_lock lock(s->mu);
        s->cv.wait_for(lock, std::chrono::seconds(2), [&] { return s->exited; });
      }
      (void)s->cmd->KillTree(std::chrono::milliseconds(0));  // nothing to report to
    }).detach();
  }

 private:
  std::shared_ptr<stdioState> s_;
};

// ---- Streamable HTTP ------------------------------------------------------

class httpConn : public mcpConn {
 public:
  explicit httpConn(HTTPOptions o)
      : o_(std::move(o)), client_(pelmar::httpc::ClientOptions{}), guarded_(withinOrigin(o_.url)) {}

  base::Result<bj::value> call(const base::Context& ctx, std::string_view method, const bj::value& params) override {
    int64_t id = next_.fetch_add(1);
    auto opened = post(ctx, request(id, method, params));
    if (!opened.ok()) return opened.error();
    auto& body = *opened->body;
    std::string type = opened->response.header.Get("Content-Type");
    if (type.rfind("text/event-stream", 0) == 0) {
      std::optional<base::Result<bj::value>> got;
      auto st = readEvents(body, [&](std::string_view, std::string_view data) {
        auto m = decode(data);
        int64_t mid = 0;
        if (!m || !isResponse(*m) || !intID(m->if_contains("id"), &mid) || mid != id) return true;
        got = answer(*m);
        return false;
      });
      if (got) {
        if (method == "initialize") negotiated(*got);
        return std::move(*got);
      }
      // A message over the limit gives the connection up, as on stdio.
      if (!st.ok()) return base::Is(st.error(), base::Kind::kTooLarge) ? mcpDead(st.error().Message()) : st.error();
      return base::IOError("stream ended without a response");
    }
    // The body's first JSON value, at most kMaxLine bytes of it: a parser
    // that keeps nothing finds its end while the bytes are kept as they come,
    // and only a whole value is read.
    bj::basic_parser<jsonEnd> end(bj::parse_options{});
    message text;
    char buf[16384];
    boost::system::error_code ec;
    for (;;) {
      auto n = body.Read(buf, sizeof buf);
      if (!n.ok()) return n.error();
      if (*n == 0) {
        end.write_some(false, nullptr, 0, ec);
        break;
      }
      size_t used = end.write_some(true, buf, *n, ec);
      if (ec) break;
      if (!text.append(std::string_view(buf, used)).ok()) return mcpDead(overlongText());
      if (end.done() || used < *n) break;
    }
    if (ec || !end.done()) return base::Invalid(ec ? ec.message() : std::string("incomplete JSON"));
    bj::value v = bj::parse(text.view(), ec);
    if (ec) return base::Invalid(ec.message());
    int64_t mid = 0;
    if (!v.is_object() || !isResponse(v.get_object()) || !intID(v.get_object().if_contains("id"), &mid) || mid != id)
      return base::Other("unexpected response");
    auto got = answer(v.get_object());
    if (method == "initialize") negotiated(got);
    return got;
  }

  base::Status notify(const base::Context& ctx, std::string_view method, const bj::value& params) override {
    bj::object msg{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    auto opened = post(ctx, write(msg));
    if (!opened.ok()) return opened.error();
    return base::Ok();
  }

  void close() override {}

 private:
  // The version the server chose in its answer to initialize.
  void negotiated(const base::Result<bj::value>& r) {
    if (!r.ok() || !r->is_object()) return;
    if (const bj::value* v = r->get_object().if_contains("protocolVersion"); v && v->is_string()) {
      std::lock_guard lock(mu_);
      version_ = v->get_string();
    }
  }

  base::Result<pelmar::httpc::Opened> post(const base::Context& ctx, std::string body) {
    pelmar::httpc::Request req;
    req.method = "POST";
    req.url = o_.url;
    req.body = std::move(body);
    for (int attempt = 0;; ++attempt) {
      req.header = pelmar::httpc::Header();
      req.header.Set("Content-Type", "application/json");
      req.header.Set("Accept", "application/json, text/event-stream");
      {
        std::lock_guard lock(mu_);
        req.header.Set("MCP-Protocol-Version", version_);
        if (!session_.empty()) req.header.Set("Mcp-Session-Id", session_);
      }
      const auto own = req.header.Fields();
      for (const auto& [k, v] : o_.headers) req.header.Set(k, v);
      if (o_.bearer)
        if (std::string tok = o_.bearer(ctx); !tok.empty()) req.header.Set("Authorization", "Bearer " + tok);
      if (o_.decorate)
        if (auto st = o_.decorate(ctx, req.header); !st.ok()) return st.error();
      const bool configured = req.header.Fields() != own;
      auto opened = (configured ? guarded_ : client_).Open(ctx, req);
      if (!opened.ok()) return opened.error();
      if (std::string sid = opened->response.header.Get("Mcp-Session-Id"); !sid.empty()) {
        std::lock_guard lock(mu_);
        session_ = sid;
      }
      int status = opened->response.status;
      if (status < 400) return opened;
      if (status == 401 && o_.challenge && attempt == 0) {
        std::string challenge = opened->response.header.Get("WWW-Authenticate");
        opened->body.reset();  // the connection is not needed while the challenge is met
        auto again = o_.challenge(ctx, challenge);
        if (!again.ok()) return again.error();
        if (*again) continue;
        return base::Error(base::Kind::kNotConnected, "HTTP 401: the server needs authorization");
      }
      return failure(status, *opened->body);
    }
  }

  base::Error failure(int status, base::Reader& body) {
    std::string text;
    char buf[4096];
    while (text.size() < kTail) {
      auto n = body.Read(buf, kTail - text.size());
      if (!n.ok() || *n == 0) break;
      text.append(buf, *n);
    }
    if (status == 401) {
      if (o_.unauthorized) {
        o_.unauthorized();
        return base::Error(base::Kind::kNotConnected,
                           "HTTP 401: not signed in to this MCP server (or the login expired); authorize it in "
                           "Settings → Agent → MCP");
      }
      return base::Error(base::Kind::kNotConnected,
                         "HTTP 401: the server needs authorization; put a token in the server's headers");
    }
    return base::IOError("HTTP " + std::to_string(status) + ": " + base::OneLine(text, 300));
  }

  const HTTPOptions o_;
  const pelmar::httpc::Client client_;
  const pelmar::httpc::Client guarded_;  // for requests with configured headers
  std::atomic<int64_t> next_{1};
  std::mutex mu_;
  std::string session_;              // guarded by mu_
  std::string version_ = kProtocol;  // guarded by mu_: the one asked for until the server chose
};

// ---- HTTP+SSE -------------------------------------------------------------

// Matches responses that arrive through a separate reader to their callers.
class rpcMux {
 public:
  struct Slot {
    std::optional<bj::object> msg;
    bool closed = false;
  };

  // The next id and its slot, or mcpDead on a dead connection.
  base::Result<std::pair<int64_t, std::shared_ptr<Slot>>> register_() {
    std::lock_guard lock(mu_);
    if (dead_) return mcpDead(reason_);
    int64_t id = next_++;
    auto slot = std::make_shared<Slot>();
    waiting_[id] = slot;
    return std::make_pair(id, slot);
  }

  void deliver(bj::object msg) {
    int64_t id = 0;
    if (!intID(msg.if_contains("id"), &id)) return;
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;  // nobody waits for it: dropped
    it->second->msg = std::move(msg);
    waiting_.erase(it);
    cv_.notify_all();
  }

  base::Result<bj::value> wait(const base::Context& ctx, int64_t id, const std::shared_ptr<Slot>& slot) {
    // Registered without the lock: a context that has ended already runs the
    // callback at once, on this thread.
    uint64_t token = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot->msg || slot->closed || ctx.Done(); });
    lock.unlock();
    ctx.RemoveOnCancel(token);
    lock.lock();
    if (slot->msg) return answer(*slot->msg);
    if (slot->closed) return mcpDead(reason_);
    waiting_.erase(id);
    lock.unlock();
    return ctx.Err().error();
  }

  void fail(std::string reason) {
    std::lock_guard lock(mu_);
    if (dead_) return;
    dead_ = true;
    reason_ = std::move(reason);
    for (auto& [id, slot] : waiting_) slot->closed = true;
    waiting_.clear();
    cv_.notify_all();
  }

  void forget(int64_t id) {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_ = 1;                                  // guarded by mu_
  std::map<int64_t, std::shared_ptr<Slot>> waiting_;  // guarded by mu_
  bool dead_ = false;                                 // guarded by mu_
  std::string reason_;                                // guarded by mu_
};

struct sseState {
  rpcMux mux;
  base::Context stream = base::Context::WithCancel(base::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::string endpoint;  // guarded by mu: the first offered POST address
  bool ended = false;    // guarded by mu: the reader has ended
  std::string failure;   // guarded by mu: why the reader ended, when the stream broke
};

class sseConn : public mcpConn {
 public:
  sseConn(std::shared_ptr<sseState> s, std::string post, std::map<std::string, std::string> headers, Decorate decorate)
      : s_(std::move(s)), post_(std::move(post)), headers_(std::move(headers)), decorate_(std::move(decorate)) {}
  ~sseConn() override { close(); }

  base::Result<bj::value> call(const base::Context& ctx, std::string_view method, const bj::value& params) override {
    auto reg = s_->mux.register_();
    if (!reg.ok()) return reg.error();
    auto [id, slot] = *reg;
    if (auto st = send(ctx, request(id, method, params)); !st.ok()) {
      s_->mux.forget(id);
      return st.error();
    }
    return s_->mux.wait(ctx, id, slot);
  }

  base::Status notify(const base::Context& ctx, std::string_view method, const bj::value& params) override {
    return send(ctx, write(bj::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}));
  }

  void close() override { s_->stream.Cancel(); }

 private:
  base::Status send(const base::Context& ctx, std::string body) {
    pelmar::httpc::Request req;
    req.method = "POST";
    req.url = post_;
    req.body = std::move(body);
    req.header.Set("Content-Type", "application/json");
    const auto own = req.header.Fields();
    for (const auto& [k, v] : headers_) req.header.Set(k, v);
    if (decorate_)
      if (auto st = decorate_(ctx, req.header); !st.ok()) return st.error();
    auto r = (req.header.Fields() != own ? guarded_ : client_).Do(ctx, req, kTail);
    if (!r.ok() && !base::Is(r.error(), base::Kind::kTooLarge)) return r.error();
    if (r.ok() && r->status >= 400) return base::IOError("HTTP " + std::to_string(r->status));
    return base::Ok();
  }

  std::shared_ptr<sseState> s_;
  const std::string post_;
  const std::map<std::string, std::string> headers_;
  const Decorate decorate_;
  const pelmar::httpc::Client client_{pelmar::httpc::ClientOptions{}};
  const pelmar::httpc::Client guarded_ = withinOrigin(post_);  // for requests with configured headers
};

// An event stream read as it arrives. Only the values of data and event
// lines are kept: the other lines (comments, id, retry) are passed over
// without being held, and an event's data is a message, so that a stream that
// never ends an event costs at most kMaxLine bytes and no copy of them. An
// event's data, or a line, longer than kMaxLine fails the stream with the
// overlong error.
class eventReader {
 public:
  using Handler = std::function<bool(std::string_view, std::string_view)>;
  explicit eventReader(const Handler& fn) : fn_(fn) {}

  // Takes the next bytes; false when the handler asked to stop.
  base::Result<bool> feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
      if (cr_) {  // a carriage return ends the line only before a line feed
        cr_ = false;
        if (bytes[i] != '\n') {
          if (++line_ > kMaxLine) return overlongError();
          PELMAR_TRY(take("\r"));
        }
      }
      const size_t end = bytes.find_first_of("\r\n", i);
      const std::string_view run = bytes.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      line_ += run.size();
      if (line_ > kMaxLine) return overlongError();
      PELMAR_TRY(take(run));
      if (end == std::string_view::npos) break;
      i = end + 1;
      if (bytes[end] == '\r') {
        cr_ = true;
        continue;
      }
      if (!endLine()) return false;
    }
    return true;
  }

  // The end of the stream: an event whose data has come is handed on.
  void finish() {
    if (dataLines_ > 0) (void)dispatch();
  }

 private:
  enum class Mode { kField, kData, kEvent, kSkip };

  base::Status take(std::string_view run) {
    while (!run.empty()) {
      if (mode_ != Mode::kField) return value(run);
      const size_t colon = run.find(':');
      field_.append(run.substr(0, colon));
      if (colon == std::string_view::npos) {
        if (field_.size() > 5) mode_ = Mode::kSkip;  // neither "data" nor "event": nothing to keep
        return base::Ok();
      }
      mode_ = field_ == "data" ? Mode::kData : field_ == "event" ? Mode::kEvent : Mode::kSkip;
      if (mode_ == Mode::kData && dataLines_++ > 0) PELMAR_TRY(append("\n"));
      if (mode_ == Mode::kEvent) name_.clear();
      run.remove_prefix(colon + 1);
      atValue_ = true;
    }
    return base::Ok();
  }

  base::Status value(std::string_view v) {
    if (v.empty()) return base::Ok();
    if (atValue_) {
      atValue_ = false;
      if (mode_ == Mode::kData && v.front() == ' ') v.remove_prefix(1);
    }
    if (mode_ == Mode::kData) return append(v);
    if (mode_ == Mode::kEvent) name_.append(v);
    return base::Ok();
  }

  base::Status append(std::string_view v) { return data_.append(v); }

  // A line ended: an empty one ends the event. False when the handler asked
  // to stop.
  bool endLine() {
    const bool empty = line_ == 0 && mode_ == Mode::kField && field_.empty();
    if (mode_ == Mode::kEvent) name_ = std::string(base::TrimSpaceView(name_));
    mode_ = Mode::kField;
    field_.clear();
    atValue_ = false;
    line_ = 0;
    if (!empty) return true;
    if (name_.empty() && dataLines_ == 0) return true;
    return dispatch();
  }

  bool dispatch() {
    const bool more = fn_(name_, data_.view());
    name_.clear();
    dataLines_ = 0;
    data_.clear();
    return more;
  }

  const Handler& fn_;
  Mode mode_ = Mode::kField;
  std::string field_;     // the line's field name so far
  bool atValue_ = false;  // the next value byte is the first after the colon
  bool cr_ = false;       // the last byte was a carriage return
  size_t line_ = 0;       // bytes of the line so far
  std::string name_;
  message data_;  // the event's data
  size_t dataLines_ = 0;
};

bool isEnvName(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

base::Error mcpDead(std::string_view reason) {
  return base::Error(base::Kind::kNotConnected, "MCP server connection closed: " + std::string(reason))
      .WithDetail(DeadTag{});
}

bool IsDead(const base::Error& err) { return base::DetailOf<DeadTag>(err) != nullptr; }

std::string request(int64_t id, std::string_view method, const bj::value& params) {
  return write(bj::object{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

std::string unsupported(const bj::value& id) {
  return write(
      bj::object{{"error", {{"code", -32601}, {"message", "method not found"}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

std::string expand(std::string_view s, const std::function<std::string(std::string_view)>& lookup) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[i + 1];
    if (c == '{') {
      size_t end = s.find('}', i + 2);
      if (end == std::string_view::npos) {  // never closed: the "${" goes
        ++i;
        continue;
      }
      std::string_view name = s.substr(i + 2, end - i - 2);
      if (!name.empty()) out += lookup(name);
      i = end;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               std::string_view("*#$@!?-").find(c) != std::string_view::npos) {
      out += lookup(s.substr(i + 1, 1));
      ++i;
    } else if (isEnvName(c)) {
      size_t j = i + 1;
      while (j < s.size() && isEnvName(s[j])) ++j;
      out += lookup(s.substr(i + 1, j - i - 1));
      i = j - 1;
    } else {
      out += '$';
    }
  }
  return out;
}

std::string expand(std::string_view s) {
  return expand(s, [](std::string_view n) { return pelmar::base::Getenv(n); });
}

std::map<std::string, std::string> expandMap(const std::map<std::string, std::string>& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out[k] = expand(v);
  return out;
}

base::Result<std::shared_ptr<mcpConn>> startStdio(const EnvFunc& env, const std::string& command,
                                                  const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& vars) {
  std::vector<std::string> extra;
  for (const auto& [k, v] : vars) extra.push_back(k + "=" + expand(v));
  StdioOptions o;
  o.command = expand(command);
  for (const auto& a : args) o.args.push_back(expand(a));
  o.env = env ? env(extra) : [&] {
    auto all = pelmar::base::Environ();
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }();
  return startStdio(o);
}

base::Result<std::shared_ptr<mcpConn>> startStdio(const StdioOptions& o) {
  if (o.command.empty()) return base::Invalid("no command");
  // A server that exits while a message is being written must give a write
  // error, not end this process (children get the default disposition back).
  static const bool pipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)pipeIgnored;
  pelmar::platform::Command cmd(o.command, o.args);
  cmd.env = o.env;
  cmd.in = cmd.out = cmd.err = pelmar::platform::Stdio::kPipe;
  // The log is opened before the start, so that nothing the child writes at
  // once is lost; a log that cannot be made is left out.
  auto errLog = std::make_shared<base::Fd>();
  if (!o.errLog.empty()) {
    std::filesystem::path log(o.errLog);
    if (pelmar::base::MkdirAll(log.parent_path(), 0700).ok()) {
      int fd = ::open(o.errLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) *errLog = base::Fd(fd);
    }
  }
  auto proc = pelmar::platform::RealLauncher().Start(cmd);
  if (!proc.ok()) return proc.error();

  auto s = std::make_shared<stdioState>();
  s->cmd = std::move(*proc);
  auto out = jsonrpc::FdInput(std::move(s->cmd->Stdout()));
  s->in = jsonrpc::FdOutput(std::move(s->cmd->Stdin()));
  base::Fd errFd = std::move(s->cmd->Stderr());
  jsonrpc::Options opts;
  opts.name = "mcp";
  opts.sortKeys = true;
  opts.orderResponses = false;
  opts.orderRequests = false;
  opts.cancelRequests = false;
  opts.integerIds = true;
  opts.maxLine = kMaxLine;
  opts.firstBuffer = kFirstBuffer;
  opts.errorReply = [](const base::Error&, bool) {
    return jsonrpc::RpcError{jsonrpc::kMethodNotFound, "method not found", nullptr};
  };
  s->peer = std::make_unique<jsonrpc::Peer>(jsonrpc::Stream{out, s->in}, &s->handler, opts);
  s->peer->Start();

  // Standard error into the tail, and into the log; the log closes with the stream.
  std::thread([s, fd = std::make_shared<base::Fd>(std::move(errFd)), errLog] {
    base::FdReader r(std::move(*fd));
    char buf[4096];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      s->tail.Write(std::string_view(buf, *n));
      // A failed write to the log loses that piece of it; the server goes on.
      if (errLog->ok()) (void)base::WriteAllErrno(errLog->get(), buf, *n);
    }
    errLog->reset();
    std::lock_guard lock(s->mu);
    s->errDone = true;
    s->cv.notify_all();
  }).detach();

  // When the output ends: wait for the process and say why it ended.
  std::thread([s] {
    s->peer->WaitClosed(base::Context::Background());
    // A line over the limit leaves the stream unreadable while the server
    // lives on: end it, so the calls waiting for it fail now.
    const base::Status ended = s->peer->Err();
    const bool overlong = !ended.ok() && base::Is(ended.error(), base::Kind::kTooLarge);
    if (overlong) (void)s->cmd->KillTree(std::chrono::milliseconds(0));  // the wait below reports its end
    auto st = s->cmd->Wait(base::Context::Background());
    {
      // The copier ends with the process, unless a child of it holds the pipe.
      std::unique_lock lock(s->mu);
      s->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return s->errDone; });
    }
    std::string why;
    if (overlong)
      why = overlongText();
    else if (!st.ok())
      why = st.error().Message();
    else if (!st->Success())
      why = st->String();
    else
      why = "process exited";
    if (std::string tail = base::OneLine(s->tail.String(), 400); !tail.empty()) why += ": " + tail;
    std::lock_guard lock(s->mu);
    s->reason = why;
    s->exited = true;
    s->cv.notify_all();
  }).detach();

  return std::shared_ptr<mcpConn>(std::make_shared<stdioConn>(std::move(s)));
}

std::shared_ptr<mcpConn> newHTTP(HTTPOptions opts) { return std::make_shared<httpConn>(std::move(opts)); }

base::Status readEvents(base::Reader& in, const std::function<bool(std::string_view, std::string_view)>& fn) {
  eventReader events(fn);
  char buf[16384];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n.ok()) {
      events.finish();
      return n.error();
    }
    if (*n == 0) {
      events.finish();
      return base::Ok();
    }
    PELMAR_ASSIGN(bool more, events.feed(std::string_view(buf, *n)));
    if (!more) return base::Ok();
  }
}

base::Result<std::shared_ptr<mcpConn>> dialSSE(const base::Context& ctx, const std::string& url,
                                               const std::map<std::string, std::string>& headers, Decorate decorate) {
  auto s = std::make_shared<sseState>();
  pelmar::httpc::Request req;
  req.url = url;
  req.header.Set("Accept", "text/event-stream");
  const auto own = req.header.Fields();
  for (const auto& [k, v] : headers) req.header.Set(k, v);
  if (decorate)
    if (auto st = decorate(ctx, req.header); !st.ok()) return st.error();
  const pelmar::httpc::Client client =
      req.header.Fields() != own ? withinOrigin(url) : pelmar::httpc::Client(pelmar::httpc::ClientOptions{});
  // The answer's head is bounded by the start's limit; the stream lives on
  // under a cancel of its own.
  uint64_t token = ctx.OnCancel([st = s->stream] { st.Cancel(); });
  auto opened = client.Open(s->stream, req);
  ctx.RemoveOnCancel(token);
  if (!opened.ok()) {
    s->stream.Cancel();
    return ctx.Done() ? base::IOError("no endpoint event from the SSE server") : opened.error();
  }
  if (opened->response.status >= 400) {
    s->stream.Cancel();
    return base::IOError("HTTP " + std::to_string(opened->response.status));
  }
  std::shared_ptr<base::Reader> body(std::move(opened->body));
  std::thread([s, body] {
    auto st = readEvents(*body, [&](std::string_view name, std::string_view data) {
      if (name == "endpoint") {
        std::lock_guard lock(s->mu);
        if (s->endpoint.empty()) {
          s->endpoint = data;
          s->cv.notify_all();
        }
        return true;
      }
      if (auto m = decode(data); m && isResponse(*m)) s->mux.deliver(std::move(*m));
      return true;
    });
    const bool broke = !st.ok() && !s->stream.Done();
    s->mux.fail(broke ? st.error().Message() : "SSE stream closed");
    std::lock_guard lock(s->mu);
    if (broke) s->failure = st.error().Message();
    s->ended = true;
    s->cv.notify_all();
  }).detach();

  std::string endpoint, failure;
  {
    uint64_t t = ctx.OnCancel([s] {
      std::lock_guard l(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return !s->endpoint.empty() || s->ended || ctx.Done(); });
    lock.unlock();
    ctx.RemoveOnCancel(t);
    lock.lock();
    endpoint = s->endpoint;
    failure = s->failure;
  }
  if (endpoint.empty()) {
    s->stream.Cancel();
    if (!failure.empty()) return mcpDead(failure);
    return base::IOError("no endpoint event from the SSE server");
  }
  std::string post = endpoint;
  auto baseURL = boost::urls::parse_uri(url);
  auto ref = boost::urls::parse_uri_reference(endpoint);
  if (baseURL && ref) {
    boost::urls::url out;
    if (boost::urls::resolve(*baseURL, *ref, out)) post = std::string(out.buffer());
  }
  return std::shared_ptr<mcpConn>(
      std::make_shared<sseConn>(std::move(s), std::move(post), headers, std::move(decorate)));
}

}  // namespace hoxel::mcp
