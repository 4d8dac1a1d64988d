// The hub: each node's connection is served by the thread of its upgrade
// request, which waits for the connection to end; the socket's I/O thread is
// the connection's read loop (the hello, then every message in order, each
// handled where it was read).
// Callers of CallWith wait on a reply slot of their own; each callback of a
// node is answered on a thread of its own, which the connection's end waits
// for.
//
// Locks, never nested: the hub's mu_ (the table, the registration counter,
// the records' machine names and capabilities), and per connection its
// writer's lock (the socket while it may be written), pendingMu (the pending calls)
// and mu (the serving thread's wake-ups and the count of callback tasks).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <boost/json/object.hpp>

#include "base/format.h"
#include "base/log.h"
#include "http/http.h"
#include "relay/ws/relay_ws.h"
#include "relay/ws/tasks.h"
#include "relay/ws/wire.h"
#include "ws/ws.h"

namespace pelmar::relay {

namespace bj = boost::json;

namespace {

base::Error gone(const std::string& machine) {
  return base::Error(base::Kind::kNotConnected, base::Format("节点 %s 断开了", machine));
}

// A call waiting for its answer.
struct pendingCall {
  CallOpts opts;
  wire::ReplySlot reply;
};

// One node's connection.
struct nodeConn {
  // The record; its MachineName and Capabilities are guarded by the hub's
  // mu_ once the connection is in the table.
  Node node;
  uint64_t seq = 0;                                 // registration order: ties of ConnectedAt
  base::Context ctx = base::Context::Background();  // ends with the connection; callbacks run under it

  wire::Writer writer;  // the socket while it may be written

  std::mutex pendingMu;
  std::map<std::string, std::shared_ptr<pendingCall>> pending;  // guarded by pendingMu

  // The read loop's own (the socket's reading thread, then the serving thread
  // once that has ended).
  bool registered = false;
  bool refused = false;  // closed for a first message that is not a hello

  std::mutex mu;
  std::condition_variable cv;
  bool first = false;  // guarded by mu: the first message arrived
  bool late = false;   // guarded by mu: the hello wait passed first
  bool ended = false;  // guarded by mu: the socket's reading ended
  bool drop = false;   // guarded by mu: "ready" could not be queued
  int tasks = 0;       // guarded by mu: callback tasks running

  void wake(bool nodeConn::*flag) {
    std::lock_guard<std::mutex> l(mu);
    this->*flag = true;
    cv.notify_all();
  }
};

struct hubState {
  hubState(AuthFn a, base::Clock& c) : auth(std::move(a)), clock(c) {}

  const AuthFn auth;
  base::Clock& clock;
  const base::Context life = base::Context::WithCancel(base::Context::Background());  // ends with the hub
  std::atomic<uint64_t> calls{0};

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<nodeConn>> table;  // guarded by mu
  uint64_t registrations = 0;                              // guarded by mu

  std::mutex servingMu;
  std::condition_variable servingCv;
  int serving = 0;  // guarded by servingMu: ServeHTTP calls running
};

std::string listText(const std::vector<std::string>& items) { return "[" + base::Join(items, " ") + "]"; }

// The first message: a hello registers the node and is answered "ready".
void onHello(hubState& st, const std::shared_ptr<nodeConn>& c, const std::string& data) {
  bj::value v;
  wire::Message m;
  if (!wire::Parse(data, v) || !wire::Read(v, wire::kHelloReads, m) || m.type != "hello") {
    c->refused = true;
    c->writer.Close(1008, "hello first");
    return;
  }
  c->node.MachineID = std::move(m.machineID);
  c->node.MachineName = std::move(m.machineName);
  c->node.Capabilities = std::move(m.capabilities);
  c->node.ConnectedAt = st.clock.Now();
  std::shared_ptr<nodeConn> old;
  {
    std::lock_guard<std::mutex> l(st.mu);
    c->seq = ++st.registrations;
    std::shared_ptr<nodeConn>& slot = st.table[c->node.ID];
    old = std::move(slot);
    slot = c;
  }
  c->registered = true;
  if (old) old->writer.Close(1008, "replaced by a new connection");
  base::Logf("节点：%s（%s）连上了，能力 %s", c->node.MachineName, c->node.ID, listText(c->node.Capabilities));
  if (!c->writer.Send(bj::object{{"type", "ready"}}).ok()) c->wake(&nodeConn::drop);
}

// Answers one callback on a task of its own.
void answerCallback(const std::shared_ptr<nodeConn>& c, wire::Message m) {
  std::shared_ptr<pendingCall> p;
  {
    std::lock_guard<std::mutex> l(c->pendingMu);
    auto it = c->pending.find(m.call);
    if (it != c->pending.end()) p = it->second;
  }
  {
    std::lock_guard<std::mutex> l(c->mu);
    ++c->tasks;
  }
  internal::RunTask([c, p = std::move(p), m = std::move(m)] {
    bj::object out;
    auto fail = [&](const std::string& text) {
      out = bj::object{{"type", "ctx_error"}, {"id", m.id}, {"message", text}};
    };
    if (!p || !p->opts.Handle) {
      fail("这次调用不接受回调");
    } else {
      try {
        base::Result<bj::value> r = p->opts.Handle(c->ctx, m.op, m.args);
        if (r.ok())
          out = bj::object{{"type", "ctx_result"}, {"id", m.id}, {"value", std::move(*r)}};
        else
          fail(r.error().Message());
      } catch (const std::exception& e) {
        base::Logf("节点回调 %s 出错：%s", m.op, e.what());
        fail(e.what());
      }
    }
    (void)c->writer.Send(out);  // a lost answer is the node's to time out
    std::lock_guard<std::mutex> l(c->mu);
    --c->tasks;
    c->cv.notify_all();
  });
}

// Every message after the hello, in arrival order.
void onMessage(hubState& st, const std::shared_ptr<nodeConn>& c, const std::string& data) {
  bj::value v;
  wire::Message m;
  if (!wire::Parse(data, v) || !wire::Read(v, wire::kHubReads, m)) return;
  if (m.type == "ctx") {
    answerCallback(c, std::move(m));
  } else if (m.type == "result" || m.type == "error") {
    std::shared_ptr<pendingCall> p;
    {
      std::lock_guard<std::mutex> l(c->pendingMu);
      auto it = c->pending.find(m.id);
      if (it == c->pending.end()) return;  // unknown, answered already or given up
      p = std::move(it->second);
      c->pending.erase(it);
    }
    p->reply.Finish(std::move(m));
  } else if (m.type == "progress") {
    std::shared_ptr<pendingCall> p;
    {
      std::lock_guard<std::mutex> l(c->pendingMu);
      auto it = c->pending.find(m.id);
      if (it != c->pending.end()) p = it->second;
    }
    if (!p || !p->opts.Progress) return;
    try {
      p->opts.Progress(m.data);
    } catch (const std::exception& e) {
      base::Logf("节点进度处理出错：%s", e.what());
    }
  } else if (m.type == "hello") {
    wire::Message h;
    if (!wire::Read(v, wire::kHelloReads, h)) return;
    std::lock_guard<std::mutex> l(st.mu);
    c->node.Capabilities = std::move(h.capabilities);
    c->node.MachineName = std::move(h.machineName);
  }
}

class wsHub final : public Hub {
 public:
  wsHub(AuthFn auth, base::Clock& clock) : s_(std::make_shared<hubState>(std::move(auth), clock)) {}

  ~wsHub() override {
    s_->life.Cancel();
    std::unique_lock<std::mutex> l(s_->servingMu);
    s_->servingCv.wait(l, [&] { return s_->serving == 0; });
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const std::shared_ptr<hubState> st = s_;
    {
      std::lock_guard<std::mutex> l(st->servingMu);
      ++st->serving;
    }
    serve(st, w, r);
    std::lock_guard<std::mutex> l(st->servingMu);
    --st->serving;
    st->servingCv.notify_all();
  }

  std::vector<Node> Nodes() const override {
    std::vector<std::pair<uint64_t, Node>> all;
    {
      std::lock_guard<std::mutex> l(s_->mu);
      for (const auto& [id, c] : s_->table) all.emplace_back(c->seq, c->node);
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return a.second.ConnectedAt != b.second.ConnectedAt ? a.second.ConnectedAt < b.second.ConnectedAt
                                                          : a.first < b.first;
    });
    std::vector<Node> out;
    out.reserve(all.size());
    for (auto& [seq, n] : all) out.push_back(std::move(n));
    return out;
  }

  void Disconnect(const std::string& id) override {
    std::shared_ptr<nodeConn> c;
    {
      std::lock_guard<std::mutex> l(s_->mu);
      auto it = s_->table.find(id);
      if (it == s_->table.end()) return;
      c = it->second;
    }
    c->writer.Close(1008, "token removed");
  }

  base::Result<bj::value> CallWith(const base::Context& ctx, const std::string& node, const std::string& cap,
                                   const std::string& op, const bj::value& args, const CallOpts& opts) override {
    std::shared_ptr<nodeConn> c;
    {
      std::lock_guard<std::mutex> l(s_->mu);
      auto it = s_->table.find(node);
      if (it == s_->table.end()) return ErrNoNode();
      c = it->second;
    }
    const std::string id = "c" + std::to_string(++s_->calls);
    auto p = std::make_shared<pendingCall>();
    p->opts = opts;
    {
      std::lock_guard<std::mutex> l(c->pendingMu);
      c->pending[id] = p;
    }
    auto forget = [&] {
      std::lock_guard<std::mutex> l(c->pendingMu);
      c->pending.erase(id);
    };
    int64_t timeoutMs = 0;
    if (auto d = ctx.Deadline())
      timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count();
    // A caller that has given up already sends nothing.
    base::Status sent =
        ctx.Done()
            ? ctx.Err()
            : c->writer.Send(bj::object{
                  {"type", "call"}, {"id", id}, {"cap", cap}, {"op", op}, {"args", args}, {"timeout_ms", timeoutMs}});
    if (!sent.ok()) {
      forget();
      return sent.error();
    }

    wire::ReplySlot::Outcome got = p->reply.Wait(ctx);
    if (!got.closed) {
      forget();
      // Never cancelled: the cancel goes out even though the caller's
      // context has ended (the write limit still holds; a failure is the
      // connection's end, which the node notices itself).
      (void)c->writer.Send(bj::object{{"type", "cancel"}, {"id", id}});
      return ctx.Err().error();
    }
    if (!got.message) {
      std::lock_guard<std::mutex> l(s_->mu);
      return gone(c->node.MachineName);
    }
    if (got.message->type == "error") return base::Error(base::Kind::kOther, got.message->message);
    return std::move(got.message->value);
  }

 private:
  static void serve(const std::shared_ptr<hubState>& st, http::ResponseWriter& w, http::Request& r) {
    const std::string token = http::BearerToken(r);
    std::optional<std::string> id;
    if (!token.empty() && st->auth) id = st->auth(token);
    if (!id || id->empty()) {
      http::Error(w, "unauthorized", 401);
      return;
    }
    ws::Options o;
    o.readLimit = wire::kHubReadLimit;
    o.writeLimit = wire::kWriteLimit;
    // The read loop hands calls on to tasks and answers on to their callers;
    // a Progress hook holds back the node's reads, as it may.
    o.callbacksOnIOThread = true;
    auto accepted = ws::Accept(w, r, o);
    if (!accepted.ok()) return;  // answered by Accept
    std::unique_ptr<ws::Socket> sock = std::move(*accepted);

    auto c = std::make_shared<nodeConn>();
    c->node.ID = *id;
    c->ctx = base::Context::WithCancel(r.ctx);
    c->writer.Set(sock.get());
    sock->Start(
        [st, c](std::string data, ws::Type) {
          bool hello;
          {
            std::lock_guard<std::mutex> l(c->mu);
            if (c->late) return;
            hello = !c->first;
            c->first = true;
          }
          if (hello)
            onHello(*st, c, data);
          else if (c->registered)
            onMessage(*st, c, data);
        },
        [c](const base::Error&) { c->wake(&nodeConn::ended); });

    base::Timer helloWait = st->clock.AfterFunc(c->ctx, wire::kHelloWait, [c] {
      std::lock_guard<std::mutex> l(c->mu);
      if (c->first) return;
      c->late = true;
      c->cv.notify_all();
    });
    auto notify = [c] {
      std::lock_guard<std::mutex> l(c->mu);
      c->cv.notify_all();
    };
    const uint64_t onRequestEnd = r.ctx.OnCancel(notify);
    const uint64_t onHubEnd = st->life.OnCancel(notify);
    {
      std::unique_lock<std::mutex> l(c->mu);
      c->cv.wait(l, [&] { return c->ended || c->late || c->drop || r.ctx.Done() || st->life.Done(); });
    }
    helloWait.Stop();
    r.ctx.RemoveOnCancel(onRequestEnd);
    st->life.RemoveOnCancel(onHubEnd);

    // Nothing is written any more; a connection still open is dropped
    // without a close message (the hello came late, "ready" was not queued,
    // or the service stops), and the read loop has returned once the socket
    // is gone.
    c->writer.Set(nullptr);
    sock.reset();

    if (c->registered) {
      std::string machine;
      {
        std::lock_guard<std::mutex> l(st->mu);
        auto it = st->table.find(c->node.ID);
        if (it != st->table.end() && it->second == c) st->table.erase(it);
        machine = c->node.MachineName;
      }
      std::map<std::string, std::shared_ptr<pendingCall>> pending;
      {
        std::lock_guard<std::mutex> l(c->pendingMu);
        pending.swap(c->pending);
      }
      for (auto& [callID, p] : pending) p->reply.Finish(std::nullopt);
      base::Logf("节点：%s 断开了", machine);
    }
    c->ctx.Cancel();
    std::unique_lock<std::mutex> l(c->mu);
    c->cv.wait(l, [&] { return c->tasks == 0; });
  }

  std::shared_ptr<hubState> s_;
};

}  // namespace

std::shared_ptr<Hub> NewHub(AuthFn auth, HubOptions opts) {
  return std::make_shared<wsHub>(std::move(auth), opts.clock ? *opts.clock : base::SystemClock());
}

}  // namespace pelmar::relay
