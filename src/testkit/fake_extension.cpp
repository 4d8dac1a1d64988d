// One Beast client stream on an io_context of its own, served by one thread;
// writes are queued there. Calls are answered by a pool of workers that grows
// whenever all are busy, so that a slow relay or a revoke taking its time
// holds up nothing else.
#include "testkit/fake_extension.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

namespace pelmar::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

// The handlers on the io_context and the threads hold shared pointers to this, so it must be
// created by make_shared, as the constructor of FakeExtension does.
struct FakeExtension::Impl : std::enable_shared_from_this<FakeExtension::Impl> {
  asio::io_context ioc;
  // Dial uses the stream from the caller's thread until the io thread starts; from then on it is
  // touched on the io thread.
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  std::deque<std::string> queue;  // on the io thread only
  std::thread io;

  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  Hello hello;
  std::shared_ptr<cdp::Conn> browser;
  uint64_t sub = 0;
  GrantAnswer grant;
  std::chrono::milliseconds revokeDelay{0};
  std::vector<bj::object> calls;
  struct tab {
    std::string target, session;
  };
  std::map<int64_t, tab> tabs;
  // Incremented before use, so the first tab is 101.
  int64_t nextTab = 100;
  // True from the handshake until the read loop ends; Close waits for it to turn false.
  bool open = false;
  std::pair<int, std::string> closed{0, ""};
  std::deque<bj::object> jobs;  // calls waiting for a worker
  std::vector<std::thread> workers;
  int idle = 0;
  bool stopping = false;

  // Called from the read loop, so it must not block on the answer: it records the call, queues it
  // and starts another worker when idle is 0. notify_all is needed because Close and a delayed
  // revoke wait on the same cv, and a single wake-up could go to one of them.
  void enqueue(bj::object call) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(call);
    jobs.push_back(std::move(call));
    if (idle == 0) workers.emplace_back([self = shared_from_this()] { self->work(); });
    cv.notify_all();
  }
  void work() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      idle++;
      cv.wait(l, [&] { return stopping || !jobs.empty(); });
      idle--;
      // Stopping alone does not end a worker: calls already queued are still taken and answered
      // first.
      if (jobs.empty()) return;  // stopping
      bj::object call = std::move(jobs.front());
      jobs.pop_front();
      // answer locks mu itself, and std::mutex cannot be locked twice by one thread.
      l.unlock();
      answer(call);
      l.lock();
    }
  }

  // The message is serialized here and handed to the io thread. As this only posts and takes no
  // lock of its own, it may be called with mu held, which onBrowserEvent does.
  void send(const bj::object& msg) {
    asio::post(ioc, [self = shared_from_this(), m = bj::serialize(msg)]() mutable {
      self->queue.push_back(std::move(m));
      // A size of 1 means no write is running. If A is being written and B is added, the size is 2
      // and B waits until the handler of A starts it.
      if (self->queue.size() == 1) self->writeNext();
    });
  }
  // The front string stays queued until its handler runs, because async_write refers to its
  // memory; adding to the end of a deque does not move it. A stream allows one such write at a
  // time.
  void writeNext() {
    ws.async_write(asio::buffer(queue.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->queue.clear();
        return;
      }
      self->queue.pop_front();
      if (!self->queue.empty()) self->writeNext();
    });
  }
  void readLoop() {
    ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, size_t) {
      // A failed read ends the loop, a close included. With no new read started, run() can return
      // once the remaining handlers are done, and the io thread can be joined.
      if (ec) {
        std::lock_guard<std::mutex> l(self->mu);
        self->open = false;
        const auto& why = self->ws.reason();
        // 1006 is the code WebSocket reserves for a connection that ended without a close status,
        // so a dropped connection gives (1006, "").
        self->closed = {why.code == websocket::close_code::none ? 1006 : static_cast<int>(why.code),
                        std::string(why.reason.c_str())};
        self->cv.notify_all();
        return;
      }
      std::string text = beast::buffers_to_string(self->buf.data());
      // The buffer keeps its contents between reads, so without this the next message would be
      // appended to this one.
      self->buf.consume(self->buf.size());
      boost::system::error_code jec;
      bj::value v = bj::parse(text, jec);
      if (!jec && v.is_object()) self->enqueue(std::move(v.get_object()));
      self->readLoop();
    });
  }

  // The id is copied from the call so that answers can be matched even when workers finish out of
  // order. It has to be present, as at() throws without it.
  void ok(const bj::object& call, bj::value result) {
    send(bj::object{{"id", call.at("id")}, {"ok", true}, {"result", std::move(result)}});
  }
  void failed(const bj::object& call, const std::string& text, const std::string& code = "") {
    bj::object m{{"id", call.at("id")}, {"ok", false}, {"error", text}};
    if (!code.empty()) m["code"] = code;
    send(m);
  }
  // The caller must hold mu, since hello.sites changes on grant and revoke.
  bj::array sitesJSON() {
    bj::array a;
    for (auto& s : hello.sites) a.emplace_back(s);
    return a;
  }
  // Gives a copy, which stays usable if the tab is erased meanwhile. It locks mu, so the caller
  // must not hold it.
  std::optional<tab> tabOf(const bj::object& args) {
    const bj::value* t = args.if_contains("tab");
    if (!t || !t->is_int64()) return std::nullopt;
    std::lock_guard<std::mutex> l(mu);
    auto it = tabs.find(t->get_int64());
    if (it == tabs.end()) return std::nullopt;
    return it->second;
  }

  // Runs on a worker without mu. Each branch locks only to copy or change shared state and calls
  // the browser unlocked; otherwise one slow browser call would hold up the other workers and the
  // forwarding of events. The browser calls of one operation share a limit of 60 s.
  void answer(const bj::object& call) {
    const std::string op =
        call.contains("op") && call.at("op").is_string() ? std::string(call.at("op").get_string()) : "";
    const bj::object args =
        call.contains("args") && call.at("args").is_object() ? call.at("args").get_object() : bj::object();
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    if (op == "hello") {
      std::lock_guard<std::mutex> l(mu);
      bj::object h{
          {"id", hello.id}, {"version", hello.version}, {"sites", sitesJSON()}, {"lastActive", hello.lastActive}};
      return ok(call, std::move(h));
    }
    if (op == "open") {
      std::shared_ptr<cdp::Conn> b;
      {
        std::lock_guard<std::mutex> l(mu);
        b = browser;
      }
      if (!b) return failed(call, "no browser");
      auto made = b->Call(ctx, "Target.createTarget", {{"url", "about:blank"}});
      if (!made.ok()) return failed(call, made.error().Message());
      const std::string target(made->at("targetId").as_string());
      auto attached = b->Call(ctx, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
      if (!attached.ok()) return failed(call, attached.error().Message());
      int64_t id;
      {
        std::lock_guard<std::mutex> l(mu);
        id = ++nextTab;
        // From here on onBrowserEvent can match the page's session, and tabOf finds the id.
        tabs[id] = tab{target, std::string(attached->at("sessionId").as_string())};
      }
      return ok(call, bj::object{{"tab", id}, {"window", 1}});
    }
    if (op == "cdp") {
      auto t = tabOf(args);
      if (!t) return failed(call, "no such tab", "closed");
      std::shared_ptr<cdp::Conn> b;
      {
        std::lock_guard<std::mutex> l(mu);
        b = browser;
      }
      const std::string method = args.contains("method") ? std::string(args.at("method").as_string()) : "";
      bj::object params =
          args.contains("params") && args.at("params").is_object() ? args.at("params").get_object() : bj::object();
      auto r = b->Call(ctx, method, std::move(params), t->session);
      if (!r.ok()) return failed(call, r.error().Message());
      return ok(call, std::move(*r));
    }
    // The three differ in what happens to the tab. A close leaves it recorded, so that the later
    // targetDestroyed event finds it and reports "closed"; a release erases it first, which stops
    // its events, then detaches and leaves the page open; a focus only checks that it exists. A
    // recorded tab implies a browser, as open refuses without one.
    if (op == "close" || op == "release" || op == "focus") {
      auto t = tabOf(args);
      if (!t) return failed(call, "no such tab", "closed");
      std::shared_ptr<cdp::Conn> b;
      {
        std::lock_guard<std::mutex> l(mu);
        b = browser;
        if (op == "release") tabs.erase(args.at("tab").as_int64());
      }
      if (op == "close") (void)b->Call(ctx, "Target.closeTarget", {{"targetId", t->target}});  // its end is the event
      if (op == "release") (void)b->Call(ctx, "Target.detachFromTarget", {{"sessionId", t->session}});
      return ok(call, nullptr);
    }
    if (op == "grant") {
      GrantAnswer a;
      {
        std::lock_guard<std::mutex> l(mu);
        a = grant;
      }
      // The test's function runs on a copy and without mu, so it may block or call members such as
      // Sites(). With no function set the answer is a refusal.
      std::optional<bool> yes = a ? a(args) : std::optional<bool>(false);
      if (!yes) return;  // never answered
      if (*yes) {
        // The site joins the profile's patterns, as the extension reports.
        auto u = boost::urls::parse_uri(args.contains("url") ? std::string(args.at("url").as_string()) : "");
        bj::object event{{"event", "sites"}};
        {
          std::lock_guard<std::mutex> l(mu);
          // The pattern holds scheme and host alone; port, path and query are dropped. An address
          // that does not parse adds nothing, but the event is still sent, ahead of the answer.
          if (u) hello.sites.push_back(std::string(u->scheme()) + "://" + std::string(u->host()) + "/*");
          event["sites"] = sitesJSON();
        }
        send(event);
      }
      return ok(call, bj::object{{"granted", *yes}});
    }
    if (op == "revoke") {
      const std::string origin = args.contains("origin") ? std::string(args.at("origin").as_string()) : "";
      std::chrono::milliseconds delay;
      {
        std::lock_guard<std::mutex> l(mu);
        // Removes every entry equal to the whole string, so a pattern granted twice goes at once.
        std::erase(hello.sites, origin);
        delay = revokeDelay;
      }
      ok(call, nullptr);
      std::unique_lock<std::mutex> l(mu);
      // The wait releases mu, and stopping cuts it short so that destruction need not sit out the
      // delay. The list is built afterwards and so includes changes made meanwhile.
      cv.wait_for(l, delay, [&] { return stopping; });  // the extension's own pace
      return send(bj::object{{"event", "sites"}, {"sites", sitesJSON()}});
    }
    ok(call, nullptr);  // cancel_grant and whatever else
  }

  // A browser event of one of the tabs, as the extension forwards it.
  void onBrowserEvent(const cdp::Event& e) {
    // Events that carry a tab's session are forwarded under its id. The end of a page comes
    // without a session and is matched by target id instead; events that match no tab are dropped.
    std::lock_guard<std::mutex> l(mu);
    for (auto& [id, t] : tabs) {
      if (!e.session.empty() && e.session == t.session) {
        send(bj::object{{"event", "cdp"}, {"tab", id}, {"method", e.method}, {"params", e.params}});
        return;
      }
      if (e.session.empty() && e.method == "Target.targetDestroyed" && e.params.contains("targetId") &&
          e.params.at("targetId") == bj::value(t.target)) {
        send(bj::object{{"event", "closed"}, {"tab", id}});
        // The loop must be left right after this, since erasing invalidates its iterator.
        tabs.erase(id);
        return;
      }
    }
  }
};

FakeExtension::FakeExtension(Hello hello) : impl_(std::make_shared<Impl>()) { impl_->hello = std::move(hello); }

// The order matters: closing ends the reading and with it new calls, the workers then finish while
// the browser connection is still held, and only after that is the subscription dropped and the io
// thread joined.
FakeExtension::~FakeExtension() {
  Close();
  // The calls being answered finish before the browser goes.
  std::vector<std::thread> workers;
  std::shared_ptr<cdp::Conn> b;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
    // Moved out so that the joins happen without mu, which the workers need in order to finish.
    workers.swap(impl_->workers);
    b = impl_->browser;
  }
  for (auto& t : workers) t.join();
  if (b) b->Unsubscribe(impl_->sub);
  if (impl_->io.joinable()) impl_->io.join();
}

void FakeExtension::UseBrowser(std::shared_ptr<cdp::Conn> browser) {
  // A weak pointer keeps the subscription from holding Impl alive; an event arriving after its end
  // is ignored.
  std::weak_ptr<Impl> weak = impl_;
  uint64_t sub = browser->Subscribe([weak](const cdp::Event& e) {
    if (auto self = weak.lock()) self->onBrowserEvent(e);
  });
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->browser = std::move(browser);
  impl_->sub = sub;
}

void FakeExtension::OnGrant(GrantAnswer answer) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->grant = std::move(answer);
}

void FakeExtension::SetRevokeDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->revokeDelay = d;
}

// Connects and shakes hands on the caller's thread, then leaves the stream to the io thread. It
// can succeed only once per object, because assigning to io while it is joinable would terminate
// the program.
base::Status FakeExtension::Dial(const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "ws") return base::Invalid("not a ws:// address: " + url);
  const std::string host(u->host()), port = u->has_port() ? std::string(u->port()) : "80";
  // The encoded forms keep percent escapes as the caller wrote them; an empty path becomes "/".
  std::string target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
  beast::error_code ec;
  tcp::resolver resolver(impl_->ioc);
  auto found = resolver.resolve(host, port, ec);
  if (!ec) asio::connect(impl_->ws.next_layer(), found, ec);
  if (ec) return base::Error(base::Kind::kNotConnected, "dial " + url + ": " + ec.message());
  // Has to be set before the handshake, as it edits the upgrade request.
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  impl_->ws.handshake(res, host + ":" + port, target, ec);
  if (ec)
    return base::Error(base::Kind::kRefused,
                       "WebSocket " + url + ": " + ec.message() + " (" + std::to_string(res.result_int()) + ")");
  // 64 shifted by 20 is 67,108,864 bytes, the largest incoming message accepted.
  impl_->ws.read_message_max(64u << 20);
  impl_->ws.text(true);
  {
    // Set before the io thread starts, or an early read failure could set it to false and then be
    // overwritten.
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->open = true;
  }
  // The first read is started before run(), which would return at once with no work.
  impl_->readLoop();
  impl_->io = std::thread([self = impl_] { self->ioc.run(); });
  return base::Ok();
}

void FakeExtension::Emit(const bj::object& msg) { impl_->send(msg); }

void FakeExtension::Close() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (!impl_->open) return;
  }
  // Posted because the stream may not be used from two threads at once. The pending read then
  // fails and clears open; if the closing handshake fails, closing the socket brings that about.
  asio::post(impl_->ioc, [self = impl_] {
    self->ws.async_close(websocket::close_code::normal, [self](beast::error_code ec) {
      if (ec) {
        beast::error_code ignored;
        self->ws.next_layer().close(ignored);
      }
    });
  });
  std::unique_lock<std::mutex> l(impl_->mu);
  // Returns after 10 s at the latest, even if the connection has not ended.
  impl_->cv.wait_for(l, std::chrono::seconds(10), [&] { return !impl_->open; });
}

std::vector<bj::object> FakeExtension::Calls(const std::string& op) {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<bj::object> out;
  // Calls are recorded on arrival, so one listed here may not be answered yet.
  for (auto& c : impl_->calls)
    if (op.empty() || (c.contains("op") && c.at("op") == bj::value(op))) out.push_back(c);
  return out;
}

std::vector<std::string> FakeExtension::Sites() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->hello.sites;
}

std::vector<int64_t> FakeExtension::Tabs() {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<int64_t> out;
  // Ascending ids of the tabs still recorded; released and destroyed ones are gone.
  for (auto& [id, t] : impl_->tabs) out.push_back(id);
  return out;
}

std::pair<int, std::string> FakeExtension::Closed() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->closed;
}

}  // namespace pelmar::testkit
