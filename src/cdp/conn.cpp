/*
 * Carries DevTools calls and events over a Transport as JSON text. A caller registers a numbered
 * waiter, sends its request and sleeps until the answer with that number, the end of the
 * connection or its own context wakes it. Incoming text is parsed on the transport's thread, which
 * hands answers straight to their waiters and puts events in a queue. One delivery thread runs the
 * handlers from that queue, so a handler may itself make a call and wait for it. A Tab narrows the
 * connection to one session and ends when the browser reports its target gone or the connection
 * ends.
 */
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/json_write.h"
#include "base/log.h"
#include "cdp/cdp.h"

namespace pelmar::cdp {

namespace {

base::Error ended(const std::optional<base::Error>& why) {
  return base::Error(base::Kind::kNotConnected,
                     "the DevTools connection ended" + (why ? ": " + why->Message() : std::string()));
}

}  // namespace

// Owned by the Conn and also by the delivery thread, which may outlive it. No method holds two of
// the three mutexes at once.
struct Conn::State {
  // Lives on the stack of Call while waiting holds its bare address, so the entry must be gone
  // before Call returns.
  struct Waiter {
    std::condition_variable cv;
    std::optional<base::Result<bj::object>> answer;
  };

  std::unique_ptr<Transport> t;
  base::Context done = base::Context::WithCancel(base::Context::Background());

  std::mutex mu;
  int64_t nextId = 0;                  // guarded by mu
  std::map<int64_t, Waiter*> waiting;  // guarded by mu
  std::optional<base::Error> err;      // guarded by mu: set once it ended

  // Events wait here for the delivery thread.
  std::mutex evMu;
  std::condition_variable evCv;
  std::deque<Event> events;  // guarded by evMu
  bool evStop = false;       // guarded by evMu
  std::thread delivery;
  // Set before the transport starts, so no event can reach a handler earlier; it is read without a
  // lock.
  std::thread::id deliveryId;

  std::mutex subMu;
  std::condition_variable subCv;
  std::map<uint64_t, std::shared_ptr<EventHandler>> subs;  // guarded by subMu
  uint64_t nextSub = 0;                                    // guarded by subMu
  // Tokens start at 1, so 0 means that no handler is running.
  uint64_t delivering = 0;                                 // guarded by subMu: the handler running now

  void message(std::string text) {
    boost::system::error_code ec;
    bj::value v = bj::parse(text, ec);
    if (ec || !v.is_object()) return;  // not a protocol message: nothing waits for it
    bj::object& m = v.get_object();
    if (const bj::value* id = m.if_contains("id")) {
      if (!id->is_int64()) return;
      std::lock_guard<std::mutex> lk(mu);
      auto it = waiting.find(id->get_int64());
      if (it == waiting.end()) return;  // its caller gave up
      Waiter* w = it->second;
      // Taken out with the first answer, so a second one with the same number finds nobody.
      waiting.erase(it);
      if (const bj::value* e = m.if_contains("error"); e && e->is_object()) {
        ProtocolError pe;
        if (const bj::value* c = e->as_object().if_contains("code"); c && c->is_int64()) pe.code = c->get_int64();
        if (const bj::value* t = e->as_object().if_contains("message"); t && t->is_string())
          pe.message = std::string(t->get_string());
        std::string text = pe.message;
        if (const bj::value* d = e->as_object().if_contains("data"); d && d->is_string())
          text += ": " + std::string(d->get_string());
        w->answer = base::Error(base::Kind::kOther, text).WithDetail(pe);
      } else if (bj::value* r = m.if_contains("result"); r && r->is_object()) {
        w->answer = std::move(r->get_object());
      } else {
        // An answer with neither an error object nor a result object counts as success with an
        // empty result.
        w->answer = bj::object();
      }
      // Notified with mu still held: once it is released the caller may return and destroy the
      // waiter.
      w->cv.notify_all();
      return;
    }
    const bj::value* method = m.if_contains("method");
    if (!method || !method->is_string()) return;
    Event e;
    e.method = std::string(method->get_string());
    if (const bj::value* s = m.if_contains("sessionId"); s && s->is_string()) e.session = std::string(s->get_string());
    if (bj::value* p = m.if_contains("params"); p && p->is_object()) e.params = std::move(p->get_object());
    // Only queued here. A handler run on this thread that used Call would block the thread that
    // has to bring its answer.
    std::lock_guard<std::mutex> lk(evMu);
    events.push_back(std::move(e));
    evCv.notify_one();
  }

  void closed(base::Error why) {
    {
      std::lock_guard<std::mutex> lk(mu);
      // The first reason stays: after a read failure, the "closed" of a later Close does not
      // replace it.
      if (!err) err = std::move(why);
      for (auto& [id, w] : waiting) w->cv.notify_all();
    }
    // Outside mu, because the cancel callbacks that Call registers lock it.
    done.Cancel();
  }

  void deliver() {
    for (;;) {
      Event e;
      {
        std::unique_lock<std::mutex> lk(evMu);
        evCv.wait(lk, [&] { return !events.empty() || evStop; });
        // A stop takes effect only when the queue is empty, so events received before it are still
        // delivered.
        if (events.empty()) return;
        e = std::move(events.front());
        events.pop_front();
      }
      // Handlers run from a copy of the list without subMu, so they may subscribe and unsubscribe.
      // The shared pointers keep a handler alive even when it is erased while running.
      std::vector<std::pair<uint64_t, std::shared_ptr<EventHandler>>> now;
      {
        std::lock_guard<std::mutex> lk(subMu);
        now.assign(subs.begin(), subs.end());
      }
      for (auto& [token, h] : now) {
        {
          std::lock_guard<std::mutex> lk(subMu);
          if (!subs.count(token)) continue;  // unsubscribed meanwhile
          // Marked under the same lock as the check: an Unsubscribe either comes first and the
          // handler is skipped, or sees its token here and waits.
          delivering = token;
        }
        // An exception leaving the thread's function would end the process; a std::exception is
        // logged and the next handler still gets the event.
        try {
          (*h)(e);
        } catch (const std::exception& ex) {
          base::Logf("DevTools 事件处理出错（%s）：%s", e.method, ex.what());
        }
        std::lock_guard<std::mutex> lk(subMu);
        delivering = 0;
        subCv.notify_all();
      }
    }
  }
};

std::shared_ptr<Conn> Conn::New(std::unique_ptr<Transport> t) {
  auto s = std::make_shared<State>();
  s->t = std::move(t);
  s->delivery = std::thread([s] { s->deliver(); });
  s->deliveryId = s->delivery.get_id();
  // The transport's threads end inside Close, before the state can go, so
  // they hold it by its address.
  State* raw = s.get();
  s->t->Start([raw](std::string m) { raw->message(std::move(m)); },
              [raw](base::Error e) { raw->closed(std::move(e)); });
  return std::shared_ptr<Conn>(new Conn(std::move(s)));
}

Conn::~Conn() {
  // The transport ends first, so nothing adds events once evStop is set.
  Close();
  {
    std::lock_guard<std::mutex> lk(s_->evMu);
    s_->evStop = true;
    s_->evCv.notify_all();
  }
  // The last owner may be a handler on the delivery thread itself; that
  // thread then ends on its own and keeps the state alive till then.
  if (std::this_thread::get_id() == s_->deliveryId)
    s_->delivery.detach();
  else if (s_->delivery.joinable())
    s_->delivery.join();
}

base::Result<bj::object> Conn::Call(const base::Context& ctx, std::string_view method, bj::object params,
                                    std::string_view session) {
  State& s = *s_;
  State::Waiter w;
  int64_t id;
  {
    // Checking err and registering under one lock leaves no gap: a closing is either seen here or
    // finds the waiter. Registering before Send lets even an immediate answer find it.
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.err) return ended(s.err);
    id = ++s.nextId;
    s.waiting[id] = &w;
  }
  std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":";
  base::json::WriteString(msg, method, false);
  // Without a session the message addresses the browser itself, as in
  // {"id":1,"method":"Target.closeTarget","params":{...}}.
  if (!session.empty()) {
    msg += ",\"sessionId\":";
    base::json::WriteString(msg, session, false);
  }
  msg += ",\"params\":";
  base::json::AppendWrite(msg, params, base::json::WriteOptions{false, 0, false});
  msg += '}';
  if (auto st = s.t->Send(std::move(msg)); !st.ok()) {
    std::lock_guard<std::mutex> lk(s.mu);
    s.waiting.erase(id);
    return ended(st.error());
  }
  // Locking mu before the notify keeps a cancellation from falling between the waiter's test of
  // its condition and its sleep.
  uint64_t token = ctx.OnCancel([&] {
    std::lock_guard<std::mutex> lk(s.mu);
    w.cv.notify_all();
  });
  std::optional<base::Result<bj::object>> answer;
  std::optional<base::Error> gone;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    w.cv.wait(lk, [&] { return w.answer.has_value() || s.err.has_value() || ctx.Done(); });
    // An answer that has arrived wins over an ended connection or context. Without one, the entry
    // is erased so that a late answer cannot write into this finished call.
    if (w.answer)
      answer = std::move(w.answer);
    else
      s.waiting.erase(id);
    if (!answer && s.err) gone = s.err;
  }
  // The callback uses w and locks mu, so it is removed while w still exists and mu is free.
  ctx.RemoveOnCancel(token);
  if (answer) return std::move(*answer);
  if (gone) return ended(gone);
  return ctx.Err().error();
}

uint64_t Conn::Subscribe(EventHandler h) {
  std::lock_guard<std::mutex> lk(s_->subMu);
  uint64_t token = ++s_->nextSub;
  s_->subs[token] = std::make_shared<EventHandler>(std::move(h));
  return token;
}

// Once this returns, the handler is neither running nor called again, so what it refers to may be
// destroyed. The exception is a call from the delivery thread, which returns at once because
// waiting there would be waiting for itself.
void Conn::Unsubscribe(uint64_t token) {
  std::unique_lock<std::mutex> lk(s_->subMu);
  s_->subs.erase(token);
  if (std::this_thread::get_id() == s_->deliveryId) return;
  s_->subCv.wait(lk, [&] { return s_->delivering != token; });
}

const base::Context& Conn::Done() const { return s_->done; }

base::Status Conn::Err() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->err) return ended(s_->err);
  return {};
}

void Conn::Close() {
  s_->t->Close();
  // Records an end even if the transport reported none; a reason already kept is left alone.
  s_->closed(base::Error(base::Kind::kNotConnected, "closed"));
}

// ---- Tab ---------------------------------------------------------------------

Tab::Tab(std::shared_ptr<Conn> conn, std::string target, std::string session)
    : conn_(std::move(conn)),
      target_(std::move(target)),
      session_(std::move(session)),
      ctx_(base::Context::WithCancel(conn_->Done())) {}

base::Result<std::shared_ptr<Tab>> Tab::Attach(const base::Context& ctx, std::shared_ptr<Conn> conn,
                                               const std::string& targetId) {
  // With flatten, the session's messages travel on this same connection, marked with its
  // sessionId.
  PELMAR_ASSIGN(bj::object r, conn->Call(ctx, "Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}));
  const bj::value* sid = r.if_contains("sessionId");
  if (!sid || !sid->is_string()) return base::Other("Target.attachToTarget gave no session");
  std::shared_ptr<Tab> tab(new Tab(conn, targetId, std::string(sid->get_string())));
  Tab* raw = tab.get();  // unsubscribed in ~Tab before it goes
  tab->sub_ = conn->Subscribe([raw](const Event& e) { raw->event(e); });
  return tab;
}

Tab::~Tab() {
  // Comes first because it waits for a running event(), which uses this object. The target stays
  // open in the browser; only Close asks for its end.
  conn_->Unsubscribe(sub_);
  ctx_.Cancel();
}

// Runs on the delivery thread for every event of the connection. Events without a session can end
// the tab but never reach its handler.
void Tab::event(const Event& e) {
  if (e.session.empty()) {
    // The browser's word that the target went.
    auto is = [&](const char* key, const std::string& want) {
      const bj::value* v = e.params.if_contains(key);
      return v && v->is_string() && v->get_string() == want;
    };
    if ((e.method == "Target.targetDestroyed" && is("targetId", target_)) ||
        (e.method == "Target.detachedFromTarget" && is("sessionId", session_)) ||
        (e.method == "Target.targetCrashed" && is("targetId", target_)))
      ctx_.Cancel();
    return;
  }
  if (e.session != session_) return;
  if (e.method == "Inspector.detached") ctx_.Cancel();
  // Copied under mu_ and run without it, so the handler may call OnEvent to replace itself.
  std::shared_ptr<EventHandler> h;
  {
    std::lock_guard<std::mutex> lk(mu_);
    h = handler_;
  }
  if (h) (*h)(e);
}

base::Result<bj::object> Tab::Call(const base::Context& ctx, std::string_view method, bj::object params) {
  auto closedErr = [] { return base::Error(base::Kind::kNotConnected, "target closed"); };
  if (ctx_.Done()) return closedErr();
  // Ends with the caller's context or with the tab, whichever comes first.
  base::Context both = base::Context::WithCancel(ctx);
  uint64_t token = ctx_.OnCancel([both] { both.Cancel(); });
  auto r = conn_->Call(both, method, std::move(params), session_);
  ctx_.RemoveOnCancel(token);
  both.Cancel();
  // A call cut short by the tab's end says "target closed" instead of cancelled, unless the
  // caller's own context ended too.
  if (!r.ok() && ctx_.Done() && !ctx.Done()) return closedErr();
  return r;
}

void Tab::OnEvent(EventHandler h) {
  std::lock_guard<std::mutex> lk(mu_);
  handler_ = std::make_shared<EventHandler>(std::move(h));
}

base::Status Tab::Close(const base::Context& ctx) {
  // Sent without the session, and ctx_ is not cancelled here: that follows from the browser's
  // event about the target.
  auto r = conn_->Call(ctx, "Target.closeTarget", {{"targetId", target_}});
  if (!r.ok()) return r.error();
  return {};
}

}  // namespace pelmar::cdp
