#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "http/pump.h"
#include "tunnel/ws/ws.h"
#include "ws/ws.h"
#include "yamux/yamux.h"

namespace pelmar::tunnel::ws {

namespace {

namespace bj = boost::json;
using std::chrono::seconds;

constexpr auto kDialLimit = seconds(20);
constexpr auto kIdleTest = seconds(60);
constexpr auto kLongSession = seconds(60);
constexpr auto kBackoffCeiling = seconds(60);
constexpr auto kRefusedCeiling = seconds(600);
constexpr size_t kRefusalBody = 64u << 10;
// Bytes read from the WebSocket and not yet taken by the multiplexer before
// the WebSocket's reader waits.
constexpr size_t kReadAhead = 1u << 20;
// The multiplexer's windows bound what it writes: 256 streams of 256 KiB.
constexpr size_t kWriteQueue = 80u << 20;
constexpr int kKickCode = 4001;

const std::map<std::string, base::Text>& reasonTexts() {
  static const std::map<std::string, base::Text> texts{
      {"remote_replaced",
       base::Text::Pair("这台电脑在别处又连了一次（同一个数据目录开了两个 Pelmar？），这条连接被顶掉了",
                        "This computer connected again from somewhere else (two Pelmar services on one data "
                        "folder?), and this connection was pushed out")},
  };
  return texts;
}

base::Error lostConnection() {
  return base::Error(base::Kind::kNotConnected, base::Text::Pair("连接断开", "The connection was lost"));
}

// The WebSocket as a byte stream of binary messages, keeping the first error
// its reading ended with (which tells a kick).
class wsStream : public base::Stream {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> in;      // guarded by mu
    size_t inBytes = 0;              // guarded by mu
    size_t offset = 0;               // guarded by mu: read of in.front()
    std::optional<base::Error> err;  // guarded by mu: why reading ended
    bool closed = false;             // guarded by mu

    std::optional<Error> kicked() {
      std::lock_guard<std::mutex> l(mu);
      if (!err) return std::nullopt;
      const pelmar::ws::CloseFrame* f = base::DetailOf<pelmar::ws::CloseFrame>(*err);
      return f ? KickOf(f->code, f->reason) : std::nullopt;
    }
  };

  wsStream(std::unique_ptr<pelmar::ws::Socket> sock, std::shared_ptr<State> st)
      : st_(std::move(st)), sock_(std::move(sock)) {
    pelmar::ws::Socket* raw = sock_.get();
    sock_->Start(
        [st = st_, raw](std::string data, pelmar::ws::Type type) {
          std::unique_lock<std::mutex> l(st->mu);
          if (type != pelmar::ws::Type::kBinary) {
            if (!st->err)
              st->err = base::Error(
                  base::Kind::kIO,
                  base::Text::Pair("平台在隧道上发来了文本消息", "The platform sent a text message on the tunnel"));
            st->cv.notify_all();
            l.unlock();
            raw->Close(1003, "binary messages only");
            return;
          }
          // Holding the callback back holds back the WebSocket's reading.
          st->cv.wait(l, [&] { return st->inBytes < kReadAhead || st->closed; });
          if (st->closed || data.empty()) return;
          st->inBytes += data.size();
          st->in.push_back(std::move(data));
          st->cv.notify_all();
        },
        [st = st_](const base::Error& why) {
          std::lock_guard<std::mutex> l(st->mu);
          if (!st->err) st->err = why;
          st->cv.notify_all();
        });
  }
  ~wsStream() override { Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock<std::mutex> l(st_->mu);
    st_->cv.wait(l, [&] { return !st_->in.empty() || st_->err || st_->closed; });
    if (st_->in.empty()) {
      if (st_->err) return *st_->err;
      return base::Error(base::Kind::kNotConnected, "tunnel: use of closed network connection");
    }
    std::string& front = st_->in.front();
    const size_t k = std::min(n, front.size() - st_->offset);
    std::copy_n(front.data() + st_->offset, k, buf);
    st_->offset += k;
    st_->inBytes -= k;
    if (st_->offset == front.size()) {
      st_->in.pop_front();
      st_->offset = 0;
    }
    st_->cv.notify_all();
    return k;
  }
  base::Status Write(std::string_view data) override { return WriteOwned(std::string(data)); }
  base::Status WriteOwned(std::string data) override { return sock_->Send(std::move(data), pelmar::ws::Type::kBinary); }
  base::Status WriteParts(std::vector<std::string> parts) override {
    return sock_->SendParts(std::move(parts), pelmar::ws::Type::kBinary);
  }
  // A WebSocket carries no half of a connection: the end of this side's data
  // is the end of the connection.
  base::Status CloseWrite() override {
    Close();
    return base::Ok();
  }
  void Close() override {
    {
      std::lock_guard<std::mutex> l(st_->mu);
      if (st_->closed) return;
      st_->closed = true;
      st_->cv.notify_all();
    }
    sock_->Close(1000, "");
  }

 private:
  std::shared_ptr<State> st_;
  std::unique_ptr<pelmar::ws::Socket> sock_;
};

class client : public Client, public std::enable_shared_from_this<client> {
 public:
  client(Host h, Options o, internal::SessionFn fn)
      : h_(std::move(h)), clock_(o.clock ? *o.clock : base::SystemClock()), fn_(std::move(fn)) {}

  void Start(const base::Context& ctx) override {
    std::thread([self = shared_from_this(), ctx] { self->loop(ctx); }).detach();
  }

  State Status() const override {
    std::lock_guard<std::mutex> l(mu_);
    return State{online_, lastErr_};
  }

  void Reconnect() override {
    std::shared_ptr<yamux::Session> s;
    {
      std::lock_guard<std::mutex> l(mu_);
      s = std::move(sess_);
      sess_.reset();
      lastErr_.reset();
    }
    if (s) s->Close();
    std::lock_guard<std::mutex> l(wakeMu_);
    woken_ = true;
    wakeCv_.notify_all();
  }

  http::ConnListener Listener() override { return ln_; }

 private:
  enum class Woke { kStop, kWake, kElapsed };

  bool enabled() const {
    if (h_.Enabled && !h_.Enabled()) return false;
    return h_.APIHost && !h_.APIHost().empty();
  }

  void setState(bool online, const std::optional<base::Error>& err) {
    // The hooks are asked before the lock is taken: the platform host's may
    // read the platform's description, and Status must not wait for that.
    const bool off = !online && !enabled();
    std::lock_guard<std::mutex> l(mu_);
    if (off) {
      online_ = false;
      lastErr_.reset();
      return;
    }
    if (online && !online_) base::Logf("隧道：已连上");
    online_ = online;
    if (err) {
      if (!lastErr_ || lastErr_->Message() != err->Message()) base::Logf("隧道：连接断开：%v", *err);
      lastErr_ = err;
    } else if (online) {
      lastErr_.reset();
    }
  }

  // Waits for the first of: ctx ending, a wake signal, d passing.
  Woke wait(const base::Context& ctx, base::Clock::Duration d) {
    uint64_t gen;
    {
      std::lock_guard<std::mutex> l(wakeMu_);
      gen = ++waitGen_;
      elapsed_ = false;
    }
    std::weak_ptr<client> weak = weak_from_this();
    base::Timer t = clock_.AfterFunc(ctx, d, [weak, gen] {
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> l(self->wakeMu_);
        if (self->waitGen_ == gen) self->elapsed_ = true;
        self->wakeCv_.notify_all();
      }
    });
    uint64_t token = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> l(wakeMu_);
      wakeCv_.notify_all();
    });
    Woke why;
    {
      std::unique_lock<std::mutex> l(wakeMu_);
      wakeCv_.wait(l, [&] { return ctx.Done() || woken_ || elapsed_; });
      if (ctx.Done()) {
        why = Woke::kStop;
      } else if (woken_) {
        woken_ = false;
        why = Woke::kWake;
      } else {
        why = Woke::kElapsed;
      }
    }
    t.Stop();
    ctx.RemoveOnCancel(token);
    return why;
  }

  void loop(const base::Context& ctx) {
    base::Clock::Duration backoff = seconds(1);
    while (!ctx.Done()) {
      if (!enabled()) {
        setState(false, std::nullopt);
        if (wait(ctx, kIdleTest) == Woke::kStop) return;
        backoff = seconds(1);
        continue;
      }
      const auto began = clock_.Monotonic();
      std::weak_ptr<client> weak = weak_from_this();
      base::Error err = (fn_ ? fn_ : [this](const base::Context& c, const std::function<void()>& up) {
        return session(c, up);
      })(ctx, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->setState(true, std::nullopt);
        if (self->h_.OnConnect) std::thread(self->h_.OnConnect).detach();
      });
      setState(false, err);
      if (ctx.Done()) return;
      const base::Clock::Duration d = clock_.Monotonic() - began > kLongSession ? seconds(1) : backoff;
      const bool refused = base::DetailOf<Error>(err) != nullptr;
      switch (wait(ctx, d)) {
        case Woke::kStop:
          return;
        case Woke::kWake:
          backoff = seconds(1);
          break;
        case Woke::kElapsed:
          backoff = std::min<base::Clock::Duration>(2 * d, refused ? kRefusedCeiling : kBackoffCeiling);
          break;
      }
    }
  }

  base::Error session(const base::Context& ctx, const std::function<void()>& online) {
    const std::string token = h_.Token ? h_.Token() : "";
    if (token.empty())
      return base::Error(base::Kind::kNotConnected, base::Text::Pair("还没登录 lumbra", "Not signed in to lumbra"));
    pelmar::ws::DialOptions d;
    d.headers = {{"Authorization", "Bearer " + token},
                 {"X-Pelmar", "1"},
                 {"X-Pelmar-Machine-Id", h_.MachineID},
                 {"X-Pelmar-Machine-Name", http::PathEscape(h_.MachineName)}};
    if (h_.Projects) {
      std::string ids;
      for (const std::string& id : h_.Projects()) ids += (ids.empty() ? "" : ",") + id;
      d.headers.emplace_back("X-Pelmar-Projects", ids);
    }
    d.limit = kDialLimit;
    d.readLimit = 0;  // the WebSocket carries a byte stream of any length
    d.queueLimit = kWriteQueue;
    // Messages go to the multiplexer's reader from where they are read; the
    // callback waits only while that reader is a read-ahead behind, and it
    // never waits for this side's writes.
    d.callbacksOnIOThread = true;
    base::Context sctx = base::Context::WithCancel(ctx);
    auto sock = pelmar::ws::Dial(sctx, ConnectURL(h_.APIHost ? h_.APIHost() : ""), d);
    if (!sock.ok()) {
      if (const auto* r = base::DetailOf<pelmar::ws::Refusal>(sock.error()))
        if (auto refusal = RefusalOf(r->status, r->body)) return refusal->AsError();
      return sock.error();
    }
    auto state = std::make_shared<wsStream::State>();
    yamux::Config yc;
    yc.acceptBacklog = 256;
    yc.keepAlive = true;
    yc.keepAliveInterval = seconds(25);
    yc.connectionWriteTimeout = seconds(10);
    yc.maxStreamWindow = 256u << 10;
    yc.streamCloseTimeout = seconds(300);
    yc.clock = &clock_;
    auto made = yamux::Session::Server(std::make_unique<wsStream>(std::move(*sock), state), yc);
    if (!made.ok()) return made.error();
    std::shared_ptr<yamux::Session> sess = *made;
    {
      std::lock_guard<std::mutex> l(mu_);
      sess_ = sess;
    }
    std::weak_ptr<client> weak = weak_from_this();
    std::weak_ptr<yamux::Session> weakSess = sess;
    sess->OnClose([weak, weakSess, sctx] {
      sctx.Cancel();  // ends a hand-over that waits
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> l(self->mu_);
        if (self->sess_ && self->sess_ == weakSess.lock()) self->sess_.reset();
      }
    });
    online();
    for (;;) {
      auto st = sess->Accept(sctx);
      if (!st.ok()) {
        const bool ended = sess->IsClosed() || base::Is(st.error(), base::Kind::kNotConnected);
        sess->Close();
        if (auto kick = state->kicked()) return kick->AsError();
        if (ended || sctx.Done()) return lostConnection();
        return st.error();
      }
      base::Status served = http::ServeStream(sctx, ln_, std::move(*st), "tunnel");
      if (!served.ok()) {
        sess->Close();
        if (auto kick = state->kicked()) return kick->AsError();
        return sctx.Done() ? lostConnection() : served.error();
      }
    }
  }

  const Host h_;
  base::Clock& clock_;
  const internal::SessionFn fn_;
  http::ConnListener ln_;

  mutable std::mutex mu_;
  std::shared_ptr<yamux::Session> sess_;  // guarded by mu_
  bool online_ = false;                   // guarded by mu_
  std::optional<base::Error> lastErr_;    // guarded by mu_

  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool woken_ = false;    // guarded by wakeMu_: one pending signal
  uint64_t waitGen_ = 0;  // guarded by wakeMu_
  bool elapsed_ = false;  // guarded by wakeMu_
};

}  // namespace

std::string ConnectURL(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (auto i = host.find("https://"); i != std::string::npos) host.replace(i, 8, "wss://");
  if (auto i = host.find("http://"); i != std::string::npos) host.replace(i, 7, "ws://");
  return host + "/api/u/velmont/tunnel";
}

std::optional<Error> RefusalOf(int status, std::string_view body) {
  if (status < 400) return std::nullopt;
  Error e;
  e.Status = status;
  body = body.substr(0, std::min(body.size(), kRefusalBody));
  if (!body.empty()) {
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec);
    if (!ec && v.is_object()) {
      const bj::object& o = v.as_object();
      auto text = [&](const char* key) -> std::string {
        const bj::value* m = o.if_contains(key);
        return m && m->is_string() ? std::string(m->as_string()) : std::string();
      };
      const std::string message = text("message"), code = text("code"), reason = text("reason"), msg = text("msg");
      if (!message.empty()) e.Message = base::Text::Plain(message);
      e.Code = reason.empty() ? code : reason;
      if (message.empty() && !msg.empty()) e.Message = base::Text::Plain(msg);
    }
  }
  if (status == 401) {
    if (e.Code.empty()) e.Code = "unauthorized";
    if (e.Message.zh.empty() && e.Message.en.empty())
      e.Message = base::Text::Pair("lumbra 的授权失效了：到 设置 → 连接 里重新连接 lumbra",
                                   "The lumbra authorisation has expired: reconnect lumbra under Settings → "
                                   "Connections");
  }
  return e;
}

std::optional<Error> KickOf(int code, const std::string& reason) {
  if (code != kKickCode) return std::nullopt;
  Error e;
  e.Code = reason;
  if (auto it = reasonTexts().find(reason); it != reasonTexts().end()) {
    e.Message = it->second;
  } else {
    e.Message = base::Text::Pair("平台断开了连接：" + reason, "The platform ended the connection: " + reason);
  }
  return e;
}

std::shared_ptr<Client> NewClient(Host h, Options o) { return std::make_shared<client>(std::move(h), o, nullptr); }

namespace internal {
std::shared_ptr<Client> NewClientWith(Host h, Options o, SessionFn fn) {
  return std::make_shared<client>(std::move(h), o, std::move(fn));
}
}  // namespace internal

}  // namespace pelmar::tunnel::ws
