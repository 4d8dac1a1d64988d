// The client: one connect loop per client, on a thread of its own, which
// dials, says hello, runs the keepalive on a second thread and waits for the
// connection's end, then backs off. The socket's reading thread reads the
// hub's messages; each call runs on a thread of its own and answers on the
// connection it came on.
//
// The client lock (mu) guards the current connection, the running calls, the
// state, the wake flag and the waiting callbacks; each connection's writer
// guards its socket while it may be written. Neither is held while the other
// is taken, nor while a hook other than Enabled runs, nor while a context is
// cancelled.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/json/object.hpp>

#include "base/clock_sleep.h"
#include "base/format.h"
#include "base/log.h"
#include "relay/ws/relay_ws.h"
#include "relay/ws/tasks.h"
#include "relay/ws/wire.h"
#include "ws/ws.h"

namespace pelmar::relay {

namespace bj = boost::json;

namespace {

constexpr char kNoToken[] = "还没填节点令牌";
constexpr char kTokenRefused[] = "服务器不认这个节点令牌：在服务器的 设置 → 节点 里重新生成一个";
constexpr char kPeerGone[] = "和对端的连接断了";

// Set on the client's own threads, so that dropping the client from a hook
// does not wait for the thread doing it.
thread_local bool onClientTask = false;

// One connection to the hub.
struct link {
  base::Context ctx = base::Context::Background();  // ends with the connection: the keepalive and the calls

  wire::Writer writer;  // the socket while it may be written

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> ended;  // guarded by mu: why reading ended
};

class clientState : public std::enable_shared_from_this<clientState> {
 public:
  clientState(Host h, base::Clock& c) : host(std::move(h)), clock(c), name(host.Name.empty() ? "中转" : host.Name) {}

  const Host host;
  base::Clock& clock;
  const std::string name;

  mutable std::mutex mu;  // the client lock
  std::condition_variable cv;
  std::shared_ptr<link> current;                                    // guarded by mu
  std::map<std::string, base::Context> running;                     // guarded by mu: calls by id
  bool online = false;                                              // guarded by mu
  std::string lastErr;                                              // guarded by mu
  bool wake = false;                                                // guarded by mu
  std::map<std::string, std::shared_ptr<wire::ReplySlot>> waiting;  // guarded by mu: callbacks by id
  uint64_t callbacks = 0;                                           // guarded by mu: never reset
  bool started = false;                                             // guarded by mu
  base::Context loopCtx = base::Context::Background();              // guarded by mu: set by Start
  int tasks = 0;                                                    // guarded by mu: the loop and the calls

  // Runs fn on a thread of the client's own.
  void spawn(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu);
      ++tasks;
    }
    internal::RunTask([self = shared_from_this(), fn = std::move(fn)] {
      onClientTask = true;
      try {
        fn();
      } catch (const std::exception& e) {
        base::Logf("%s：出错：%s", self->name, e.what());
      }
      onClientTask = false;
      std::lock_guard<std::mutex> l(self->mu);
      --self->tasks;
      self->cv.notify_all();
    });
  }

  void loop(const base::Context& ctx) {
    base::Clock::Duration pause = std::chrono::seconds(1);
    while (!ctx.Done()) {
      if (host.Enabled && !host.Enabled()) {
        record(false, std::nullopt);
        if (!waitWake(ctx, std::nullopt)) return;
        pause = std::chrono::seconds(1);
        continue;
      }
      const auto start = clock.Monotonic();
      base::Status st = connect(ctx);
      record(false, st.ok() ? std::nullopt : std::optional<base::Error>(st.error()));
      if (ctx.Done()) return;
      const base::Clock::Duration now =
          clock.Monotonic() - start > wire::kHeldLong ? base::Clock::Duration(std::chrono::seconds(1)) : pause;
      if (!waitWake(ctx, now)) return;
      pause = std::min<base::Clock::Duration>(now * 2, wire::kMaxPause);
    }
  }

  // Waits for a wake, the pause (none: no limit) or ctx's end; false for the
  // end.
  bool waitWake(const base::Context& ctx, std::optional<base::Clock::Duration> pause) {
    auto elapsed = std::make_shared<bool>(false);  // guarded by mu
    base::Timer t;
    if (pause)
      t = clock.AfterFunc(ctx, *pause, [self = shared_from_this(), elapsed] {
        std::lock_guard<std::mutex> l(self->mu);
        *elapsed = true;
        self->cv.notify_all();
      });
    const uint64_t token = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return wake || *elapsed || ctx.Done(); });
      wake = false;
    }
    t.Stop();
    ctx.RemoveOnCancel(token);
    return !ctx.Done();
  }

  // One connection, from the dial to its end: the error it ended with.
  base::Status connect(const base::Context& ctx) {
    const std::string token = host.Token ? host.Token() : "";
    if (token.empty()) return base::Error(base::Kind::kInvalid, kNoToken);
    ws::DialOptions o;
    o.headers = {{"Authorization", "Bearer " + token}, {"X-Pelmar", "1"}};
    o.limit = wire::kDialLimit;
    o.readLimit = wire::kNodeReadLimit;
    o.writeLimit = wire::kWriteLimit;
    o.callbacksOnIOThread = true;  // onMessage never blocks: calls run on tasks of their own
    auto dialed = ws::Dial(ctx, host.URL ? host.URL() : "", o);
    if (!dialed.ok()) {
      if (const ws::Refusal* r = base::DetailOf<ws::Refusal>(dialed.error())) {
        if (r->status == 401) return base::Error(base::Kind::kRefused, kTokenRefused);
        return base::Errorf("连接被拒绝（HTTP %d）：%w", r->status, dialed.error());
      }
      return dialed.error();
    }
    std::unique_ptr<ws::Socket> sock = std::move(*dialed);
    auto l = std::make_shared<link>();
    l->ctx = base::Context::WithCancel(ctx);
    l->writer.Set(sock.get());
    {
      std::lock_guard<std::mutex> g(mu);
      current = l;
    }

    bj::object hello{{"type", "hello"}};
    if (!host.MachineID.empty()) hello["machine_id"] = host.MachineID;
    if (!host.MachineName.empty()) hello["machine_name"] = host.MachineName;
    if (!host.Capabilities.empty()) {
      bj::array caps;
      for (const std::string& c : host.Capabilities) caps.emplace_back(c);
      hello["capabilities"] = std::move(caps);
    }
    base::Status st = l->writer.Send(hello);
    const base::Context keeping = base::Context::WithCancel(l->ctx);
    std::thread keepalive;
    if (st.ok()) {
      keepalive = std::thread([this, l, keeping, s = sock.get()] {
        onClientTask = true;
        keep(*l, keeping, *s);
      });
      std::weak_ptr<clientState> weak = shared_from_this();
      sock->Start(
          [weak, l](std::string data, ws::Type) {
            if (auto self = weak.lock()) self->onMessage(l, data);
          },
          [l](const base::Error& why) {
            std::lock_guard<std::mutex> g(l->mu);
            l->ended = why;
            l->cv.notify_all();
          });
      const uint64_t onEnd = ctx.OnCancel([l] {
        std::lock_guard<std::mutex> g(l->mu);
        l->cv.notify_all();
      });
      {
        std::unique_lock<std::mutex> g(l->mu);
        l->cv.wait(g, [&] { return l->ended || ctx.Done(); });
        st = l->ended ? base::Status(*l->ended) : ctx.Err();
      }
      ctx.RemoveOnCancel(onEnd);
    }

    // Clean-up: the keepalive ends, nothing more is written on this
    // connection, its callbacks fail (with the connection's error, before
    // their calls see their cancel) and its calls are cancelled; then the
    // hook, then the socket goes (at once, unless it is closing).
    keeping.Cancel();
    if (keepalive.joinable()) keepalive.join();
    l->writer.Set(nullptr);
    std::map<std::string, base::Context> calls;
    std::map<std::string, std::shared_ptr<wire::ReplySlot>> slots;
    {
      std::lock_guard<std::mutex> g(mu);
      if (current == l) current = nullptr;
      calls.swap(running);
      slots.swap(waiting);
    }
    for (auto& [id, s] : slots) s->Finish(std::nullopt);
    for (auto& [id, c] : calls) c.Cancel();
    l->ctx.Cancel();
    if (host.Closed) host.Closed();
    sock.reset();
    return st;
  }

  // Pings every 30 s; a pong missing for 15 s closes the connection.
  void keep(link& l, const base::Context& ctx, ws::Socket& sock) {
    for (;;) {
      if (!base::SleepFor(clock, ctx, wire::kPingEvery)) return;
      const base::Context wait = base::Context::WithTimeout(ctx, wire::kPongWait, clock);
      const base::Status st = sock.Ping(wait, wire::kPongWait);
      wait.Cancel();
      if (st.ok()) continue;
      if (!ctx.Done()) l.writer.Close(1001, "ping timeout");
      return;
    }
  }

  void onMessage(const std::shared_ptr<link>& l, const std::string& data) {
    bj::value v;
    wire::Message m;
    if (!wire::Parse(data, v) || !wire::Read(v, wire::kNodeReads, m)) return;
    if (m.type == "call") {
      // The call's time limit starts now, and a cancel read next finds it.
      const base::Clock::Duration limit = m.timeoutMs > 0
                                              ? base::Clock::Duration(std::chrono::milliseconds(m.timeoutMs))
                                              : base::Clock::Duration(wire::kCallLimit);
      base::Context ctx = base::Context::WithTimeout(l->ctx, limit, clock);
      {
        std::lock_guard<std::mutex> g(mu);
        running.insert_or_assign(m.id, ctx);
      }
      spawn([self = shared_from_this(), l, ctx, m = std::move(m)]() mutable { self->run(l, ctx, std::move(m)); });
    } else if (m.type == "ready") {
      record(true, std::nullopt);
    } else if (m.type == "cancel") {
      std::optional<base::Context> c;
      {
        std::lock_guard<std::mutex> g(mu);
        auto it = running.find(m.id);
        if (it != running.end()) c = it->second;
      }
      if (c) c->Cancel();
    } else if (m.type == "ctx_result" || m.type == "ctx_error") {
      std::shared_ptr<wire::ReplySlot> s;
      {
        std::lock_guard<std::mutex> g(mu);
        auto it = waiting.find(m.id);
        if (it == waiting.end()) return;  // nobody waits for it (any more)
        s = it->second;
      }
      s->Finish(std::move(m));
    } else if (m.type == "invalid") {
      base::Logf("%s：对端说消息不对：%s", name, m.message);
    }
  }

  // Runs one call of the hub (filed under its id in running, with ctx) and
  // answers it.
  void run(const std::shared_ptr<link>& l, const base::Context& ctx, wire::Message m) {
    const std::string id = m.id;
    base::Result<bj::value> answer = bj::value();
    if (m.cap.empty()) {
      answer = base::Error(base::Kind::kUnsupported, "这条连接不执行本机函数");
    } else if (!host.Cap) {
      answer = base::Error(base::Kind::kUnsupported, "这台电脑没有这个能力：" + m.cap);
    } else {
      Call call{m.id, m.cap, m.op, std::move(m.args), nullptr, nullptr};
      std::weak_ptr<clientState> weak = shared_from_this();
      call.request = [weak, l, id](const base::Context& c, const std::string& op,
                                   const bj::value& args) -> base::Result<bj::value> {
        auto self = weak.lock();
        if (!self) return base::Error(base::Kind::kNotConnected, kPeerGone);
        return self->request(*l, id, c, op, args);
      };
      call.progress = [l, id](const bj::value& data) {
        bj::object msg{{"type", "progress"}, {"id", id}};
        if (!data.is_null()) msg["data"] = data;
        (void)l->writer.Send(msg);  // progress that cannot be sent is dropped
      };
      try {
        answer = host.Cap(ctx, call);
      } catch (const std::exception& e) {
        answer = base::Error(base::Kind::kOther, e.what());
      }
    }
    bj::object reply{{"type", answer.ok() ? "result" : "error"}, {"id", id}};
    if (answer.ok()) {
      if (!answer->is_null()) reply["value"] = std::move(*answer);
    } else if (std::string text = answer.error().Message(); !text.empty()) {
      reply["message"] = std::move(text);
    }
    (void)l->writer.Send(reply);  // a lost answer: the hub fails the call when the connection ends
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = running.find(id);
      if (it != running.end() && it->second == ctx) running.erase(it);
    }
    ctx.Cancel();
  }

  base::Result<bj::value> request(link& l, const std::string& callID, const base::Context& ctx, const std::string& op,
                                  const bj::value& args) {
    auto slot = std::make_shared<wire::ReplySlot>();
    std::string id;
    {
      std::lock_guard<std::mutex> g(mu);
      id = "q" + std::to_string(++callbacks);
      waiting[id] = slot;
    }
    auto forget = [&] {
      std::lock_guard<std::mutex> g(mu);
      auto it = waiting.find(id);
      if (it != waiting.end() && it->second == slot) waiting.erase(it);
    };
    bj::object msg{{"type", "ctx"}, {"id", id}, {"call", callID}};
    if (!op.empty()) msg["op"] = op;
    if (!args.is_null()) msg["args"] = args;
    base::Status sent = ctx.Done() ? ctx.Err() : l.writer.Send(msg);
    if (!sent.ok()) {
      forget();
      return sent.error();
    }
    wire::ReplySlot::Outcome got = slot->Wait(ctx);
    forget();
    if (!got.closed) return ctx.Err().error();
    if (!got.message) return base::Error(base::Kind::kNotConnected, kPeerGone);
    if (got.message->type == "ctx_error") return base::Error(base::Kind::kOther, got.message->message);
    return std::move(got.message->value);
  }

  // Records the state after "ready" (online) or after a connection or an
  // idle spell (offline, with what ended it).
  void record(bool up, const std::optional<base::Error>& err) {
    std::lock_guard<std::mutex> g(mu);
    if (!up && host.Enabled && !host.Enabled()) {
      online = false;
      lastErr.clear();
      return;
    }
    if (up && !online) base::Logf("%s：已连上", name);
    online = up;
    if (err) {
      std::string text = err->Message();
      if (text != lastErr) {
        base::Logf("%s：连接断开：%s", name, text);
        lastErr = std::move(text);
      }
    } else if (up) {
      lastErr.clear();
    }
  }
};

class wsClient final : public Client {
 public:
  wsClient(Host host, base::Clock& clock) : s_(std::make_shared<clientState>(std::move(host), clock)) {}

  ~wsClient() override {
    std::unique_lock<std::mutex> l(s_->mu);
    if (!s_->started) return;
    base::Context loop = s_->loopCtx;
    l.unlock();
    loop.Cancel();
    if (onClientTask) return;
    l.lock();
    s_->cv.wait(l, [&] { return s_->tasks == 0; });
  }

  void Start(const base::Context& ctx) override {
    base::Context loop = base::Context::WithCancel(ctx);
    {
      std::lock_guard<std::mutex> l(s_->mu);
      if (s_->started) return;
      s_->started = true;
      s_->loopCtx = loop;
    }
    s_->spawn([s = s_.get(), loop] { s->loop(loop); });
  }

  void Reconnect() override {
    std::shared_ptr<link> l;
    {
      std::lock_guard<std::mutex> g(s_->mu);
      l = s_->current;
      s_->wake = true;
      s_->cv.notify_all();
    }
    if (l) l->writer.Close(1000, "workspace changed");
  }

  ClientStatus Status() const override {
    std::lock_guard<std::mutex> l(s_->mu);
    return ClientStatus{s_->online, s_->lastErr};
  }

 private:
  std::shared_ptr<clientState> s_;
};

}  // namespace

std::shared_ptr<Client> NewClient(Host host, ClientOptions opts) {
  return std::make_shared<wsClient>(std::move(host), opts.clock ? *opts.clock : base::SystemClock());
}

}  // namespace pelmar::relay
