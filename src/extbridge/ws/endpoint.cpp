#include "extbridge/ws/endpoint.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/json/parse.hpp>

#include "base/file.h"
#include "extbridge/ws/socket.h"
#include "http/http.h"
#include "i18n/i18n.h"

namespace pelmar::extbridge {
namespace json = boost::json;

// What the client's tasks, the server's handler and the connection's events
// share; it outlives the WsEndpoint while any of them still runs.
struct WsEndpoint::Core : std::enable_shared_from_this<WsEndpoint::Core> {
  std::shared_ptr<WsConn> c;
  int64_t tab = 0, window = 0;
  std::string targetID, sessionID;
  std::function<void()> unsub;

  std::mutex mu;  // guards ws, clientGone, gone, why and keep
  std::condition_variable cv;
  std::shared_ptr<Socket> ws;
  bool clientGone = false;
  bool gone = false;
  std::string why;
  bool keep = false;

  // The client's messages, each taken by a worker of its own: an idle
  // worker, else a new one, so that no message waits behind another (a
  // relay may take up to 120 s). Workers end once the endpoint closes.
  struct job {
    base::Context ctx;
    json::object msg;
  };
  std::mutex poolMu;  // guards jobs, idle and stopping; taken alone
  std::condition_variable poolCv;
  std::deque<job> jobs;
  int idle = 0;
  bool stopping = false;

  void dispatch(base::Context ctx, json::object msg) {
    std::lock_guard<std::mutex> l(poolMu);
    if (stopping) return;
    jobs.push_back(job{std::move(ctx), std::move(msg)});
    if (idle == 0) std::thread([self = shared_from_this()] { self->work(); }).detach();
    poolCv.notify_one();
  }
  void work() {
    std::unique_lock<std::mutex> l(poolMu);
    for (;;) {
      idle++;
      poolCv.wait(l, [&] { return stopping || !jobs.empty(); });
      idle--;
      if (stopping) return;
      job j = std::move(jobs.front());
      jobs.pop_front();
      l.unlock();
      handle(j.ctx, j.msg);
      l.lock();
    }
  }
  void stopWorkers() {
    std::lock_guard<std::mutex> l(poolMu);
    stopping = true;
    jobs.clear();
    poolCv.notify_all();
  }

  json::object targetInfo() const {
    return json::object{{"targetId", targetID},
                        {"type", "page"},
                        {"title", ""},
                        {"url", ""},
                        {"attached", true},
                        {"canAccessOpener", false},
                        {"browserContextId", "pelmar"}};
  }

  void send(const json::object& msg) {
    std::shared_ptr<Socket> s;
    {
      std::lock_guard<std::mutex> l(mu);
      s = ws;
    }
    if (s) (void)s->Send(base::json::Write(msg, kProtocolJSON));
  }
  void answer(const json::value& id, const std::string& session, json::value result) {
    json::object m{{"id", id}, {"result", std::move(result)}};
    if (!session.empty()) m["sessionId"] = session;
    send(m);
  }
  void fail(const json::value& id, const std::string& session, const std::string& text) {
    json::object m{{"id", id}, {"error", {{"code", -32000}, {"message", text}}}};
    if (!session.empty()) m["sessionId"] = session;
    send(m);
  }

  void closeTab() {
    bool k;
    {
      std::lock_guard<std::mutex> l(mu);
      k = keep;
    }
    if (k)
      c->Release(tab);
    else
      c->Close(tab);
  }

  void onEvent(const Event& e) {
    if (e.kind == "cdp") {
      json::value params = e.params;
      if (params.is_null()) params = json::object();
      send(json::object{{"method", e.method}, {"params", std::move(params)}, {"sessionId", sessionID}});
      return;
    }
    if (e.kind != "closed" && e.kind != "blocked" && e.kind != "detached") return;
    bool was;
    {
      std::lock_guard<std::mutex> l(mu);
      was = gone;
      gone = true;
      if (e.kind == "blocked")
        why = i18n::Tf("页面跳到了没允许 Pelmar 操作的网站（%s），已停止操作",
                       "The page went to a site Pelmar isn't allowed on (%s), so Pelmar stopped", e.url);
      else if (e.kind == "detached" && e.reason == "canceled_by_user")
        why = i18n::T("你在浏览器的调试提示条上点了「取消」，Pelmar 停止操作这个窗口",
                      "You clicked Cancel on the browser's debugging bar, so Pelmar stopped working in this window");
      else if (e.kind == "detached")
        why = i18n::T("浏览器断开了 Pelmar 对这个窗口的操作", "The browser detached Pelmar from this window");
    }
    if (was) return;
    send(json::object{{"method", "Target.detachedFromTarget"},
                      {"params", {{"sessionId", sessionID}, {"targetId", targetID}}}});
    if (e.kind == "closed")
      send(json::object{{"method", "Target.targetDestroyed"}, {"params", {{"targetId", targetID}}}});
  }

  void handle(const base::Context& ctx, const json::object& m) {
    const json::value id = m.contains("id") ? m.at("id") : json::value(nullptr);
    auto* mv = m.if_contains("method");
    const std::string method = mv && mv->is_string() ? std::string(mv->get_string()) : std::string();
    auto* sv = m.if_contains("sessionId");
    const std::string session = sv && sv->is_string() ? std::string(sv->get_string()) : std::string();
    json::value params = m.contains("params") ? m.at("params") : json::value(nullptr);
    if (params.is_null()) params = json::object();

    const bool browserLevel = method.rfind("Browser.", 0) == 0 || method == "Target.activateTarget" ||
                              method == "Target.closeTarget" || method == "Target.getTargetInfo";
    if (!session.empty() && !browserLevel) {
      if (method.rfind("Target.", 0) == 0) return answer(id, session, json::object());
      bool isGone;
      {
        std::lock_guard<std::mutex> l(mu);
        isGone = gone;
      }
      if (isGone) return fail(id, session, "the tab is gone");
      auto limited = base::Context::WithTimeout(ctx, std::chrono::seconds(120));
      auto r = c->Call(limited, "cdp", json::object{{"tab", tab}, {"method", method}, {"params", std::move(params)}});
      if (!r.ok()) return fail(id, session, r.error().Message());
      json::value v = std::move(*r);
      if (v.is_null() || (v.is_string() && v.get_string().empty())) v = json::object();
      return answer(id, session, std::move(v));
    }
    browser(ctx, id, session, method, params);
  }

  void browser(const base::Context& ctx, const json::value& id, const std::string& session, const std::string& method,
               const json::value& params) {
    auto focus = [&] {
      auto st = c->Focus(ctx, tab);
      if (!st.ok()) return fail(id, session, st.error().Message());
      answer(id, session, json::object());
    };
    if (method == "Browser.getVersion")
      return answer(id, session,
                    json::object{{"protocolVersion", "1.3"},
                                 {"product", "Chrome (Pelmar extension)"},
                                 {"revision", ""},
                                 {"userAgent", ""},
                                 {"jsVersion", ""}});
    if (method == "Browser.close") {
      closeTab();
      return answer(id, session, json::object());
    }
    if (method == "Browser.getWindowForTarget")
      return answer(id, session, json::object{{"windowId", window}, {"bounds", {{"windowState", "normal"}}}});
    if (method == "Browser.setWindowBounds") {
      const json::value* b = params.is_object() ? params.get_object().if_contains("bounds") : nullptr;
      const json::value* s = b && b->is_object() ? b->get_object().if_contains("windowState") : nullptr;
      if (s && s->is_string() && s->get_string() == "normal") return focus();
      return answer(id, session, json::object());
    }
    if (method == "Target.getTargets")
      return answer(id, session, json::object{{"targetInfos", json::array{targetInfo()}}});
    if (method == "Target.getTargetInfo") return answer(id, session, json::object{{"targetInfo", targetInfo()}});
    if (method == "Target.createTarget" || method == "Target.setDiscoverTargets") {
      if (method == "Target.createTarget")
        answer(id, session, json::object{{"targetId", targetID}});
      else
        answer(id, session, json::object());
      return send(json::object{{"method", "Target.targetCreated"}, {"params", {{"targetInfo", targetInfo()}}}});
    }
    if (method == "Target.attachToTarget") return answer(id, session, json::object{{"sessionId", sessionID}});
    if (method == "Target.detachFromTarget" || method == "Target.setAutoAttach")
      return answer(id, session, json::object());
    if (method == "Target.activateTarget") return focus();
    if (method == "Target.closeTarget") {
      closeTab();
      return answer(id, session, json::object{{"success", true}});
    }
    fail(id, session, "not available in your own Chrome: " + method);
  }

  // Serves the one client until it leaves or the server stops.
  void serve(http::ResponseWriter& w, http::Request& r) {
    // Our DevTools client sends no Origin; a page in some browser would.
    if (r.header.Has("Origin")) return http::Error(w, "403 forbidden", 403);
    auto s = AcceptWebSocket(w, r);
    if (!s.ok()) return;
    std::shared_ptr<Socket> sock = *s;
    bool second;
    {
      std::lock_guard<std::mutex> l(mu);
      second = ws != nullptr;
      if (!second) ws = sock;
    }
    if (second) {
      sock->Start([](std::string) {}, [] {});
      sock->Close(1008, "one client only");
      return;
    }
    base::Context ctx = r.ctx;
    std::weak_ptr<Core> weak = shared_from_this();
    sock->Start(
        [weak, ctx](std::string text) {
          boost::system::error_code ec;
          json::value v = json::parse(text, ec);
          if (ec || !v.is_object()) return;
          auto self = weak.lock();
          if (!self) return;
          // Answers may leave out of order.
          self->dispatch(ctx, std::move(v.get_object()));
        },
        [weak] {
          if (auto self = weak.lock()) {
            {
              std::lock_guard<std::mutex> l(self->mu);
              self->clientGone = true;
            }
            self->cv.notify_all();
          }
        });
    uint64_t token = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return clientGone || ctx.Done(); });
    l.unlock();
    ctx.RemoveOnCancel(token);
  }
};

base::Result<std::shared_ptr<WsEndpoint>> WsEndpoint::Start(std::shared_ptr<WsConn> c, int64_t tab, int64_t window) {
  PELMAR_ASSIGN(auto ln, http::Listen("127.0.0.1", 0));
  std::shared_ptr<WsEndpoint> e(new WsEndpoint());
  auto core = std::make_shared<Core>();
  core->c = c;
  core->tab = tab;
  core->window = window;
  core->targetID = "pelmar-tab-" + std::to_string(tab);
  core->sessionID = "pelmar-session-" + std::to_string(tab);
  e->core_ = core;
  const std::string path = "/devtools/browser/" + base::RandomHex(16);
  e->url_ = "ws://" + ln->Addr() + path;
  e->srv_ = std::make_unique<http::Server>([core, path](http::ResponseWriter& w, http::Request& r) {
    if (r.path != path) return http::NotFound(w, r);
    core->serve(w, r);
  });
  e->serving_ = std::thread([srv = e->srv_.get(), l = std::move(ln)]() mutable { (void)srv->Serve(std::move(l)); });
  std::weak_ptr<Core> weak = core;
  core->unsub = c->Subscribe(tab, [weak](const Event& ev) {
    if (auto self = weak.lock()) self->onEvent(ev);
  });
  return e;
}

base::Result<std::shared_ptr<extbridge::Endpoint>> WsConn::Endpoint(int64_t tab, int64_t window) {
  PELMAR_ASSIGN(auto ep, WsEndpoint::Start(shared_from_this(), tab, window));
  return std::shared_ptr<extbridge::Endpoint>(std::move(ep));
}

WsEndpoint::~WsEndpoint() { Close(); }

void WsEndpoint::Close() {
  std::lock_guard<std::mutex> once(closeMu_);
  if (closed_) return;
  closed_ = true;
  if (core_->unsub) core_->unsub();
  std::shared_ptr<Socket> s;
  {
    std::lock_guard<std::mutex> l(core_->mu);
    s = core_->ws;
  }
  if (s) s->Close(1000, "");
  core_->stopWorkers();
  srv_->Shutdown(std::chrono::seconds(5));
  if (serving_.joinable()) serving_.join();
}

void WsEndpoint::CloseTab() { core_->closeTab(); }

void WsEndpoint::KeepForUser() {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->keep = true;
}

std::string WsEndpoint::Gone() {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->why;
}

}  // namespace pelmar::extbridge
