/*
 * Talks to browser extensions over WebSockets: each socket gets a WsConn that matches answers to
 * waiting calls and passes tab events on, and WsBridge keeps the connections that have said hello.
 * Serve runs for a connection's whole life: start reading, ask hello, enter it in conns_, wait for
 * the end, remove it. Call registers a Reply under an id, sends, and sleeps until onMessage, onEnd
 * or its context wakes it. Each class guards its state with its own mutex, and handlers and
 * replies are called with the connection's mutex released.
 */
#include "extbridge/ws/bridge.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include <boost/json/parse.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "extbridge/ws/sites.h"
#include "extbridge/ws/socket.h"
#include "platform/platform.h"

namespace pelmar::extbridge {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Attaches the code as a CallFailure detail, which is where CallCode finds it; the text plays no
// part in that.
base::Error callError(const std::string& code, base::Text text) {
  return base::Error(base::Kind::kIO, std::move(text)).WithDetail(CallFailure{code});
}

base::Error disconnected(bool detailed) {
  if (detailed)
    return callError(
        "disconnected",
        base::Text::Pair("浏览器插件断开了（Chrome 关了，或者插件被停用）",
                         "The browser extension disconnected (Chrome closed, or the extension was turned off)"));
  return callError("disconnected", base::Text::Pair("浏览器插件断开了", "The browser extension disconnected"));
}

// The error of a failed answer, by its code.
base::Error answerError(const std::string& code, const std::string& text) {
  auto wrapped = [&](const char* zh, const char* en) {
    return callError(code,
                     base::Text::Pair(std::string(zh) + "（" + text + "）", std::string(en) + "（" + text + "）"));
  };
  if (code == "closed" || code == "not_owned")
    return callError(code, base::Text::Pair("这个窗口已经关了", "This window was closed"));
  if (code == "denied") return wrapped("插件不允许这个操作", "The extension doesn't allow this operation");
  if (code == "blocked")
    return wrapped("页面跳到了没允许 Pelmar 操作的网站，已停止操作",
                   "The page went to a site Pelmar isn't allowed on, so Pelmar stopped");
  if (code == "not_granted")
    return wrapped("还没允许 Pelmar 在这个网站上操作你的浏览器", "Pelmar isn't allowed on this site in your browser");
  return callError(code, base::Text::Plain(text));
}

std::string str(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
// The parser stores 5 as int64 and 5.0 as double, so both forms have to be accepted; a double
// loses its fraction, as 12.7 gives 12.
std::optional<int64_t> num(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return std::nullopt;
}
// No list at all is kept apart from an empty one: on a "sites" event a missing list leaves sites_
// as it was, while [] clears it. Elements that aren't strings are dropped.
std::optional<std::vector<std::string>> strs(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->get_array())
    if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

// The process-wide cache of found profile names, by connection id.
std::mutex namesMu;
// Hold namesMu while using the map. It is never destroyed, so a thread still running at process
// exit doesn't meet a dead object.
std::map<std::string, std::pair<std::string, std::string>>& nameCache() {
  static auto* m = new std::map<std::string, std::pair<std::string, std::string>>();
  return *m;
}

}  // namespace

std::string CallCode(const base::Error& err) {
  const CallFailure* f = base::DetailOf<CallFailure>(err);
  return f ? f->code : std::string();
}

// ---- WsConn ----

struct WsConn::Reply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<json::value>> r;
  void put(base::Result<json::value> v) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (r) return;
      r = std::move(v);
    }
    cv.notify_all();
  }
};

std::vector<std::string> WsConn::Sites() const {
  std::lock_guard<std::mutex> l(mu_);
  return sites_;
}

int64_t WsConn::LastActive() const {
  std::lock_guard<std::mutex> l(mu_);
  return lastActive_;
}

bool WsConn::Allows(const std::string& url) const { return extbridge::Allows(Sites(), url); }

// Sends one request and blocks until its answer, the connection's end or the context's end,
// whichever is first. Ids count up per connection, so answers may come back in a different order.
// Don't call it from an event handler: onMessage runs those on the thread that also delivers
// answers, so the call would hold up its own answer until its context ended.
base::Result<json::value> WsConn::Call(const base::Context& ctx, const std::string& op, json::object args) {
  auto reply = std::make_shared<Reply>();
  int64_t id;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (done_) return disconnected(false);
    id = ++next_;
    // Registered before sending, because the answer can arrive before Send returns.
    pending_[id] = reply;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> l(mu_);
    pending_.erase(id);
  };
  json::object msg;
  msg["id"] = id;
  msg["op"] = op;
  msg["args"] = std::move(args);
  if (auto st = ws_->Send(base::json::Write(msg, kProtocolJSON)); !st.ok()) {
    forget();
    return st.error();
  }
  // Taking the lock before notifying closes the gap between the waiter's check and its sleep, in
  // which a wake-up would be lost.
  uint64_t token = ctx.OnCancel([reply] {
    std::lock_guard<std::mutex> l(reply->mu);
    reply->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(reply->mu);
  reply->cv.wait(l, [&] { return reply->r.has_value() || ctx.Done(); });
  std::optional<base::Result<json::value>> got = std::move(reply->r);
  l.unlock();
  ctx.RemoveOnCancel(token);
  // A result that arrived together with the cancellation still counts; only without one is the id
  // forgotten, after which onMessage drops a late answer.
  if (got) return std::move(*got);
  forget();
  return ctx.Err().error();
}

void WsConn::onMessage(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return;
  const json::object& m = v.get_object();
  const std::string event = str(m, "event");
  auto id = num(m, "id");
  // A message that names an event is handled as one even if it carries an id; without an id it
  // can't be an answer.
  if (!event.empty() || !m.contains("id")) {
    if (event == "hello" || event == "sites") {
      auto sites = strs(m, "sites");
      {
        std::lock_guard<std::mutex> l(mu_);
        if (sites) sites_ = std::move(*sites);
        if (event == "hello")
          if (auto at = num(m, "lastActive")) lastActive_ = *at;
      }
      b_->changed();
    } else if (event == "active") {
      if (auto at = num(m, "at")) {
        std::lock_guard<std::mutex> l(mu_);
        lastActive_ = *at;
      }
    } else if (event == "cdp" || event == "closed" || event == "blocked" || event == "detached") {
      Event ev;
      ev.kind = event;
      ev.tab = num(m, "tab").value_or(0);
      ev.method = str(m, "method");
      if (auto* p = m.if_contains("params")) ev.params = *p;
      ev.reason = str(m, "reason");
      ev.url = str(m, "url");
      fire(ev.tab, ev);
    }
    return;
  }
  if (!id) return;
  std::shared_ptr<Reply> reply;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    // Taking the entry out under the lock gives the answer one owner: a repeated answer with this
    // id finds nothing, and onEnd won't fill it again.
    reply = std::move(it->second);
    pending_.erase(it);
  }
  auto* ok = m.if_contains("ok");
  // Only the JSON value true counts as success; a missing or non-boolean ok takes the error path.
  // A success without a result gives null.
  if (ok && ok->is_bool() && ok->get_bool()) {
    auto* r = m.if_contains("result");
    reply->put(r ? *r : json::value());
  } else {
    reply->put(answerError(str(m, "code"), str(m, "error")));
  }
}

// Copies the handler and calls it with mu_ free, so it may subscribe or unsubscribe itself. In
// return, a handler can still run once just after it has been removed.
void WsConn::fire(int64_t tab, const Event& ev) {
  std::function<void(const Event&)> h;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = subs_.find(tab);
    if (it == subs_.end()) return;
    h = it->second.second;
  }
  h(ev);
}

// Setting done_ and taking both maps in one locked step leaves no gap: a Call either sees done_
// and returns, or has its Reply in the taken map and gets the error below. Each subscribed tab is
// then told that it closed.
void WsConn::onEnd() {
  std::map<int64_t, std::shared_ptr<Reply>> pending;
  std::map<int64_t, std::pair<uint64_t, std::function<void(const Event&)>>> subs;
  {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
    pending.swap(pending_);
    subs.swap(subs_);
  }
  doneCv_.notify_all();
  for (auto& [id, r] : pending) r->put(disconnected(true));
  for (auto& [tab, h] : subs) {
    Event ev;
    ev.kind = "closed";
    ev.tab = tab;
    h.second(ev);
  }
}

bool WsConn::waitDone(const base::Context& ctx) {
  uint64_t token = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(mu_);
    doneCv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  doneCv_.wait(l, [&] { return done_ || ctx.Done(); });
  bool done = done_;
  l.unlock();
  ctx.RemoveOnCancel(token);
  return done;
}

// Keeps one handler per tab, a new one replacing the old. With tab 7 subscribed twice as seq 1 and
// 2, the first returned function finds 2 and erases nothing, while the second erases the entry.
// The weak hold lets the function be called after the connection is gone.
std::function<void()> WsConn::Subscribe(int64_t tab, std::function<void(const Event&)> handler) {
  uint64_t seq;
  {
    std::lock_guard<std::mutex> l(mu_);
    seq = ++subSeq_;
    subs_[tab] = {seq, std::move(handler)};
  }
  std::weak_ptr<WsConn> self = weak_from_this();
  return [self, tab, seq] {
    auto c = self.lock();
    if (!c) return;
    std::lock_guard<std::mutex> l(c->mu_);
    // A later registration for the same tab stays.
    auto it = c->subs_.find(tab);
    if (it != c->subs_.end() && it->second.first == seq) c->subs_.erase(it);
  };
}

base::Result<WsConn::Opened> WsConn::Open(const base::Context& ctx, const std::string& url, bool focused) {
  json::object args;
  args["url"] = url;
  args["focused"] = focused;
  PELMAR_ASSIGN(json::value r, Call(ctx, "open", std::move(args)));
  Opened o;
  if (r.is_object()) {
    o.tab = num(r.get_object(), "tab").value_or(0);
    o.window = num(r.get_object(), "window").value_or(0);
  }
  return o;
}

// Uses a context of its own, so the request is still sent when a caller's context has ended, and
// limits the wait for an answer to five seconds. The outcome is discarded.
void WsConn::callQuietly(const std::string& op, json::object args) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)Call(ctx, op, std::move(args));
}

void WsConn::Close(int64_t tab) { callQuietly("close", json::object{{"tab", tab}}); }
void WsConn::Release(int64_t tab) { callQuietly("release", json::object{{"tab", tab}}); }

base::Status WsConn::Focus(const base::Context& ctx, int64_t tab) {
  auto r = Call(ctx, "focus", json::object{{"tab", tab}});
  if (!r.ok()) return r.error();
  return {};
}

base::Status WsConn::Revoke(const base::Context& ctx, const std::string& origin) {
  auto r = Call(ctx, "revoke", json::object{{"origin", origin}});
  if (!r.ok()) return r.error();
  return {};
}

std::string WsConn::Name() {
  auto names = b_->ProfileNames({shared_from_this()});
  auto it = names.find(id_);
  if (it != names.end() && !it->second.first.empty()) return it->second.first;
  return id_;
}

// ---- WsBridge ----

WsBridge::WsBridge(Options opt) : opt_(std::move(opt)) {}

// ending_ and the copy of serving_ are taken together, so a Serve call either is in the copy and
// gets closed here, or sees ending_ and refuses. The sockets are closed with mu_ released, because
// served needs it to take them off the list.
WsBridge::~WsBridge() {
  {
    std::vector<std::shared_ptr<Socket>> serving;
    {
      std::lock_guard<std::mutex> l(mu_);
      ending_ = true;
      serving = serving_;
    }
    for (auto& s : serving) s->Close(1001, "going away");
  }
  // Each Serve call ends once its socket has: the connection threads of the
  // HTTP server run them, and they touch the bridge up to their last step.
  std::unique_lock<std::mutex> l(mu_);
  servedCv_.wait(l, [&] { return serving_.empty(); });
}

void WsBridge::changed() {
  {
    std::lock_guard<std::mutex> l(mu_);
    generation_++;
  }
  wake_.notify_all();
}

// A connection that was replaced must not remove its successor, so the entry goes only if it is
// still this one. After a failed hello c is null and only the socket is dropped.
void WsBridge::served(const std::shared_ptr<Socket>& ws, const std::shared_ptr<WsConn>& c) {
  std::lock_guard<std::mutex> l(mu_);
  if (c) {
    auto it = conns_.find(c->id_);
    if (it != conns_.end() && it->second == c) conns_.erase(it);
    generation_++;
    wake_.notify_all();
  }
  std::erase(serving_, ws);
  // Under the lock: the destructor may go on once it is released.
  servedCv_.notify_all();
}

// Occupies the calling thread until the connection has ended. Once the socket is listed, each way
// out must go through served, or the destructor would wait forever.
void WsBridge::Serve(const base::Context& ctx, std::shared_ptr<Socket> ws) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ending_) {
      ws->Close(1001, "going away");
      return;
    }
    serving_.push_back(ws);
  }
  auto c = std::make_shared<WsConn>(this, ws);
  // The socket keeps only a weak hold, so a connection that is gone is not
  // kept alive by its own reading thread.
  std::weak_ptr<WsConn> weak = c;
  // Reading must have started before the hello call, as its answer comes through onMessage.
  ws->Start(
      [weak](std::string m) {
        if (auto c = weak.lock()) c->onMessage(m);
      },
      [weak] {
        if (auto c = weak.lock()) c->onEnd();
      });
  uint64_t token = ctx.OnCancel([ws] { ws->Close(1001, "going away"); });

  auto hctx = base::Context::WithTimeout(ctx, std::chrono::seconds(10));
  auto hello = c->Call(hctx, "hello");
  std::optional<base::Error> failed;
  std::string id, version;
  std::vector<std::string> sites;
  int64_t lastActive = 0;
  if (!hello.ok()) {
    failed = hello.error();
  } else if (!hello->is_object()) {
    failed = base::Invalid("the hello answer is not an object");
  } else {
    const json::object& o = hello->get_object();
    id = str(o, "id");
    version = str(o, "version");
    sites = strs(o, "sites").value_or(std::vector<std::string>{});
    lastActive = num(o, "lastActive").value_or(0);
    // rfind with position 0 tests for a prefix: pelmar-a gives 0 and passes, while x-pelmar-a and
    // the empty id give npos and fail.
    if (id.rfind("pelmar-", 0) != 0)
      failed = base::Invalid("connection id " + base::json::Write(json::value(id), kProtocolJSON));
  }
  if (failed) {
    base::Logf("浏览器插件连上了但没说自己是谁：%v", *failed);
    ws->Close(1008, "hello failed");
    // Until reading ends, the socket's thread may still hand this connection
    // a message that reaches the bridge: the socket's own close limit bounds
    // the wait, as for a connection that said hello.
    c->waitDone(base::Context::Background());
    ctx.RemoveOnCancel(token);
    served(ws, nullptr);
    return;
  }
  // Both are set before the connection enters conns_, so code that finds it there sees them filled
  // in.
  c->id_ = id;
  c->version_ = version;
  {
    std::lock_guard<std::mutex> l(c->mu_);
    c->sites_ = std::move(sites);
    c->lastActive_ = lastActive;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = conns_.find(id);
    // The same id has connected anew: the older socket is closed, and its own Serve call then
    // leaves the new entry alone through the check in served.
    if (it != conns_.end()) it->second->ws_->Close(1001, "replaced");
    conns_[id] = c;
  }
  changed();
  base::Logf("浏览器插件已连接：%s（插件 %s）", id, version);

  // Waits on a background context even if ctx ends: that end closes the socket through the
  // callback above, and what is awaited here is the end of reading.
  c->waitDone(base::Context::Background());
  ctx.RemoveOnCancel(token);
  served(ws, c);
  base::Logf("浏览器插件断开：%s", id);
}

void WsBridge::ServeRequest(const base::Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto ws = AcceptWebSocket(w, r);
  if (!ws.ok()) return;  // answered, or the connection is gone
  Serve(ctx, *ws);
}

std::shared_ptr<WsConn> WsBridge::WsConnOf(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

std::shared_ptr<Conn> WsBridge::ConnOf(const std::string& id) { return WsConnOf(id); }

std::vector<std::shared_ptr<Conn>> WsBridge::Conns() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::shared_ptr<Conn>> out;
  for (auto& [id, c] : conns_) out.push_back(c);
  return out;
}

int WsBridge::Connected() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(conns_.size());
}

base::Result<Bridge::Picked> WsBridge::Pick(const std::string& id, const std::string& url) {
  std::vector<std::shared_ptr<Conn>> conns;
  if (!id.empty()) {
    if (auto c = ConnOf(id)) conns.push_back(c);
  } else {
    conns = Conns();
  }
  std::vector<Candidate> cands;
  // Candidates follow the order of conns, because the index that comes back is used on conns
  // below. An id that isn't connected gives an empty list, which is still passed on with the id.
  for (auto& c : conns) cands.push_back(Candidate{c->ID(), c->Sites(), c->LastActive()});
  PELMAR_ASSIGN(extbridge::Picked p, extbridge::Pick(cands, id, url));
  return Picked{conns[p.index], p.needsGrant};
}

std::vector<Profile> WsBridge::Profiles() {
  auto conns = Conns();
  auto names = ProfileNames(conns);
  std::vector<Profile> out;
  for (auto& c : conns) {
    Profile p;
    p.id = c->ID();
    p.version = c->Version();
    p.sites = c->Sites();
    p.lastActive = c->LastActive();
    if (auto it = names.find(p.id); it != names.end()) {
      p.name = it->second.first;
      p.email = it->second.second;
    }
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Profile& a, const Profile& b) { return a.lastActive > b.lastActive; });
  return out;
}

// Returns whether a connection exists at that moment, so it can be true even if the context has
// ended too.
bool WsBridge::Wait(const base::Context& ctx) {
  uint64_t token = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(mu_);
    wake_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  wake_.wait(l, [&] { return !conns_.empty() || ctx.Done(); });
  bool any = !conns_.empty();
  l.unlock();
  ctx.RemoveOnCancel(token);
  return any;
}

// Finds names by content: the browser's Local State file lists profile folders with name and
// account, and a profile whose extension storage contains the connection id as raw bytes is the
// match. Only hits are cached, so an id without a match costs the file search again on the next
// call.
std::map<std::string, std::pair<std::string, std::string>> WsBridge::ProfileNames(
    const std::vector<std::shared_ptr<Conn>>& conns) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  std::vector<std::string> searching;
  {
    std::lock_guard<std::mutex> l(namesMu);
    for (auto& c : conns) {
      auto it = nameCache().find(c->ID());
      if (it != nameCache().end())
        out[c->ID()] = it->second;
      else if (!c->ID().empty())
        searching.push_back(c->ID());
    }
  }
  if (searching.empty() || opt_.extensionIDs.empty()) return out;
  std::string config = opt_.configHome;
  if (config.empty()) config = base::Getenv("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = platform::HomeDir();
    if (home.empty()) return out;
    config = home + "/.config";
  }
  for (const char* browser : {"google-chrome", "microsoft-edge", "chromium", "BraveSoftware/Brave-Browser"}) {
    const fs::path data = fs::path(config) / browser;
    auto state = base::ReadFile(data / "Local State");
    // A browser that isn't installed, or whose file has another shape, is skipped instead of
    // ending the search.
    if (!state.ok()) continue;
    boost::system::error_code ec;
    json::value v = json::parse(*state, ec);
    if (ec || !v.is_object()) continue;
    const json::value* profile = v.get_object().if_contains("profile");
    const json::value* cache =
        profile && profile->is_object() ? profile->get_object().if_contains("info_cache") : nullptr;
    if (!cache || !cache->is_object()) continue;
    for (const auto& [folder, info] : cache->get_object()) {
      if (!info.is_object()) continue;
      const std::string name = str(info.get_object(), "name"), account = str(info.get_object(), "user_name");
      for (const std::string& ext : opt_.extensionIDs) {
        const fs::path store = data / std::string(folder) / "Local Extension Settings" / ext;
        std::error_code fec;
        // The error_code forms make a missing storage folder end the loop quietly instead of
        // throwing, as in profiles without the extension.
        for (fs::directory_iterator it(store, fec), end; !fec && it != end; it.increment(fec)) {
          if (!it->is_regular_file(fec)) continue;
          auto bytes = base::ReadFile(it->path());
          if (!bytes.ok()) continue;
          // The search goes on after a match, so if several files hold the id, the last one read
          // decides.
          for (const std::string& id : searching)
            if (bytes->find(id) != std::string::npos) {
              out[id] = {name, account};
              std::lock_guard<std::mutex> l(namesMu);
              nameCache()[id] = {name, account};
            }
        }
      }
    }
  }
  return out;
}

// ---- Grant ----

base::Result<std::shared_ptr<Conn>> WsBridge::Grant(const base::Context& ctx,
                                                    const std::vector<std::shared_ptr<Conn>>& given,
                                                    const std::string& url, const std::string& why) {
  // Only this bridge's own connections can be asked.
  std::vector<std::shared_ptr<WsConn>> conns;
  for (auto& c : given)
    if (auto w = std::dynamic_pointer_cast<WsConn>(c)) conns.push_back(std::move(w));
  if (conns.empty()) return ErrNotConnected();
  // One key goes out with the request to every connection, so that a later cancel_grant can name
  // the same question everywhere.
  const std::string key = "grant-" + base::RandomHex(8);
  // A child context: cancelling it once a result is known ends the calls still waiting, while the
  // caller's context stays untouched.
  auto asked = base::Context::WithCancel(ctx);
  auto names = ProfileNames(given);

  struct Answer {
    std::shared_ptr<WsConn> conn;
    bool granted = false;
    std::optional<base::Error> err;
  };
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Answer> answers;
  };
  auto box = std::make_shared<Box>();
  std::vector<std::thread> tasks;
  for (auto& c : conns) {
    std::string who;
    if (auto it = names.find(c->ID()); it != names.end()) {
      who = it->second.first;
      if (!it->second.second.empty() && it->second.second != it->second.first) who += " · " + it->second.second;
    }
    json::object args;
    args["url"] = url;
    args["why"] = why;
    args["key"] = key;
    args["multi"] = conns.size() > 1;
    args["who"] = who;
    // One thread per connection, as Call blocks. Each adds exactly one answer, which the
    // comparison of seen with conns.size() below relies on.
    tasks.emplace_back([c, args = std::move(args), asked, box]() mutable {
      Answer a;
      a.conn = c;
      auto r = c->Call(asked, "grant", std::move(args));
      if (!r.ok()) {
        a.err = r.error();
      } else if (r->is_object()) {
        auto* g = r->get_object().if_contains("granted");
        a.granted = g && g->is_bool() && g->get_bool();
      }
      {
        std::lock_guard<std::mutex> l(box->mu);
        box->answers.push_back(std::move(a));
      }
      box->cv.notify_all();
    });
  }
  // The withdrawal runs apart from the caller, because each call may take up to five seconds. The
  // thread has its own copies of the list and key, since this function's locals may be gone by
  // then.
  auto cancelOthers = [&](const std::shared_ptr<WsConn>& except) {
    std::vector<std::shared_ptr<WsConn>> others;
    for (auto& c : conns)
      if (c != except) others.push_back(c);
    if (others.empty()) return;
    std::thread([others, key] {
      for (auto& c : others) c->callQuietly("cancel_grant", json::object{{"key", key}});
    }).detach();
  };

  uint64_t token = ctx.OnCancel([box] {
    std::lock_guard<std::mutex> l(box->mu);
    box->cv.notify_all();
  });
  std::optional<base::Result<std::shared_ptr<Conn>>> result;
  std::optional<base::Error> firstErr;
  // Counts the answers already looked at. Several can arrive per wake-up, and the wait returns at
  // once while the size exceeds seen. Of three connections that refuse, fail and grant, the third
  // decides; refuse, fail, refuse ends at seen 3 with a null connection.
  size_t seen = 0;
  {
    std::unique_lock<std::mutex> l(box->mu);
    while (!result) {
      box->cv.wait(l, [&] { return box->answers.size() > seen || ctx.Done(); });
      // The asked calls end with the caller's context too: its end goes first.
      if (!ctx.Done()) {
        Answer& a = box->answers[seen++];
        if (a.err) {
          if (!firstErr) firstErr = a.err;
        } else if (a.granted) {
          result = std::shared_ptr<Conn>(a.conn);
          l.unlock();
          cancelOthers(a.conn);
          l.lock();
          break;
        }
        if (seen == conns.size()) {
          // With one connection asked, its error is the result. With several, errors count as
          // refusals, and a null connection in a success means that nobody granted.
          if (conns.size() == 1 && firstErr)
            result = *firstErr;
          else
            result = std::shared_ptr<Conn>();
        }
        continue;
      }
      // The caller gave up first.
      result = ctx.Err().error();
      l.unlock();
      // Null equals none of the connections, so the question is withdrawn everywhere.
      cancelOthers(nullptr);
      l.lock();
    }
  }
  ctx.RemoveOnCancel(token);
  // Cancelling must come before the joins: a task sits in Call until it is answered, its
  // connection ends or this context ends, and an answer may never come.
  asked.Cancel();
  for (auto& t : tasks) t.join();
  return std::move(*result);
}

}  // namespace pelmar::extbridge
