// The extension bridge's connections, calls, events, permission question and
// profile names, against a fake extension on an in-process socket.
#include "extbridge/ws/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "extbridge/ws/endpoint.h"
#include "extbridge/ws/sites.h"
#include "i18n/i18n.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::extbridge {
namespace {
namespace json = boost::json;

// The extension's side of one connection. Calls reach `answer` on the fake's
// one thread, which also delivers what the fake sends, in order; an answer
// of null sends nothing.
class FakeExt : public Socket {
 public:
  using Answerer = std::function<std::optional<json::object>(const json::object& call)>;

  explicit FakeExt(json::object hello) : hello_(std::move(hello)) {}
  // Closing first is what lets join return: it wakes loop, which then ends. While HoldEnd(true) is
  // in force and the queue is empty, loop keeps waiting despite the close, so a test that holds
  // the end has to release it before the last pointer to the fake goes.
  ~FakeExt() override {
    Close(1000, "test over");
    if (thread_.joinable()) {
      // The service may drop the last pointer within onClose, which runs on thread_ itself. A
      // thread that joins itself gets a std::system_error, and a std::thread destroyed while
      // joinable terminates the process, so that case detaches.
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // from within onClose: the loop touches nothing after it
      else
        thread_.join();
    }
  }

  // Both callbacks are stored before the thread exists. loop can therefore use them without mu_,
  // and nothing else reads them later.
  void Start(std::function<void(std::string)> onMessage, std::function<void()> onClose) override {
    onMessage_ = std::move(onMessage);
    onClose_ = std::move(onClose);
    thread_ = std::thread([this] { loop(); });
  }
  // Queues a call for the extension's side. It is refused from the moment Close was called, even
  // if loop still runs under HoldEnd; Emit has no such check, which is how a test speaks after a
  // close.
  base::Status Send(std::string msg) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closing_) return base::Error(base::Kind::kNotConnected, "closed");
    items_.push_back({true, std::move(msg)});
    cv_.notify_all();
    return {};
  }
  // The first close wins: later ones return before touching status_ and reason_. CloseStatus thus
  // still shows, say, 1008 "hello failed" if another close follows, and gives 0 with an empty
  // reason before the first one.
  void Close(int status, std::string reason) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closing_) return;
    closing_ = true;
    status_ = status;
    reason_ = std::move(reason);
    cv_.notify_all();
  }

  // Sends one message to the service (an event, or any text).
  void Emit(std::string text) {
    std::lock_guard<std::mutex> l(mu_);
    items_.push_back({false, std::move(text)});
    cv_.notify_all();
  }
  void Emit(const json::object& o) { Emit(json::serialize(o)); }

  // Takes effect with the next item loop takes from the queue, since loop copies answer_ together
  // with the item. An answerer replaces the built-in replies altogether, "hello" included, so
  // tests that want a normal hello set it after Connect.
  void OnCall(Answerer a) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(a);
  }
  // Gives copies, so the caller may look at them while loop records more. A call is listed before
  // its answer is worked out; tests rely on this to wait for a call that stays unanswered. An
  // empty op gives the calls of every kind.
  std::vector<json::object> Calls(const std::string& op = "") {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<json::object> out;
    for (auto& c : calls_)
      if (op.empty() || c.at("op").as_string() == op) out.push_back(c);
    return out;
  }
  // True once loop has left its reading, not as soon as Close was called. It is set just before
  // onClose runs, so the service may still be handling the end when this turns true.
  bool Closed() {
    std::lock_guard<std::mutex> l(mu_);
    return ended_;
  }
  // While held, a close does not end reading: what the fake emits still
  // arrives, as from a peer that ignores the close.
  void HoldEnd(bool hold) {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  std::pair<int, std::string> CloseStatus() {
    std::lock_guard<std::mutex> l(mu_);
    return {status_, reason_};
  }

  // Echoes the call's id, by which the connection finds the waiting call. An answer with a
  // different id belongs to no pending call and is passed over.
  static json::object Ok(const json::object& call, json::value result) {
    return json::object{{"id", call.at("id")}, {"ok", true}, {"result", std::move(result)}};
  }

 private:
  // Both directions share one queue, which keeps a single order: a text with toExt false goes
  // unparsed to the service, one with toExt true is a call that the fake parses and answers.
  struct Item {
    bool toExt;
    std::string text;
  };
  void loop() {
    for (;;) {
      // The item and the answerer live outside the locked block because the callbacks run after
      // mu_ is released. onMessage_ may lead the service to call Send or Close on this fake, and
      // both lock mu_; holding it here would deadlock.
      Item it;
      Answerer answer;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !items_.empty() || (closing_ && !hold_); });
        // Without a hold, a close ends reading at once and drops what is queued: with two items
        // waiting, neither is delivered. With a hold, both are delivered, then the wait above
        // sleeps until another Emit or HoldEnd(false).
        if (closing_ && (!hold_ || items_.empty())) {
          ended_ = true;
          break;
        }
        it = std::move(items_.front());
        items_.pop_front();
        answer = answer_;
      }
      if (!it.toExt) {
        onMessage_(it.text);
        continue;
      }
      json::object call = json::parse(it.text).as_object();
      {
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back(call);
      }
      std::optional<json::object> reply;
      // A set answerer decides alone, and its nullopt means silence. Without one, "hello" gets
      // hello_ and any other operation succeeds with a null result.
      if (answer)
        reply = answer(call);
      else if (call.at("op").as_string() == "hello")
        reply = Ok(call, hello_);
      else
        reply = Ok(call, nullptr);
      if (reply) onMessage_(json::serialize(*reply));
    }
    // onClose may release the last pointer to this fake and so destroy its members. Moved into a
    // local, the function object outlives its own call, and nothing after the call reads a member.
    auto done = std::move(onClose_);
    done();
  }

  // Set by the constructor and read by loop alone, so it needs no lock, unlike the members from
  // items_ to reason_, which mu_ guards.
  json::object hello_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::vector<json::object> calls_;
  Answerer answer_;
  bool closing_ = false, ended_ = false, hold_ = false;
  int status_ = 0;
  std::string reason_;
  std::function<void(std::string)> onMessage_;
  std::function<void()> onClose_;
  std::thread thread_;
};

// Builds the result a profile gives to "hello". Without sites it still holds an empty array, and
// lastActive is what the tests use to rank one profile above another.
json::object hello(const std::string& id, int64_t lastActive, std::vector<std::string> sites = {}) {
  json::array s;
  for (auto& x : sites) s.emplace_back(x);
  return json::object{{"id", id}, {"version", "1.2"}, {"sites", std::move(s)}, {"lastActive", lastActive}};
}

const char kID1[] = "pelmar-00000000-0000-0000-0000-000000000001";
const char kID2[] = "pelmar-00000000-0000-0000-0000-000000000002";
// Names once found stay cached for the process: only the name test's ids.
const char kNamed1[] = "pelmar-00000000-0000-0000-0000-00000000000a";
const char kNamed2[] = "pelmar-00000000-0000-0000-0000-00000000000b";

// Serves fakes on threads of their own until the fixture ends.
class BridgeTest : public ::testing::Test {
 protected:
  // The tests compare messages word for word, so the language is fixed here; TearDown takes the
  // function away again. The test that reads Chinese texts switches back to "en" itself after each
  // case.
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  // The order matters: cancelling ctx_ ends the Serve calls still running, and without it the
  // joins would wait for connections that nobody closes. The joins come before the members go,
  // because the threads use bridge_ and ctx_ through this.
  void TearDown() override {
    ctx_.Cancel();
    for (auto& t : serving_) t.join();
    i18n::SetLocale(nullptr);
  }
  std::shared_ptr<FakeExt> Connect(json::object h, bool expectListed = true) {
    auto f = std::make_shared<FakeExt>(h);
    std::string id(h.at("id").as_string());
    // Remembered so that a second connection with the same id is told from the first: the wait
    // below ends when the table holds a different object, not merely when the id is present. For a
    // new id this is null and any listed connection will do.
    auto before = bridge_->ConnOf(id);
    fakes_.push_back(f);
    serving_.emplace_back([this, f] { bridge_->Serve(ctx_, f); });
    if (expectListed) {
      EXPECT_TRUE(testkit::Eventually([&] {
        auto c = bridge_->ConnOf(id);
        return c != nullptr && c != before;
      }));
    }
    return f;
  }

  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<WsBridge> bridge_ = std::make_unique<WsBridge>();
  std::vector<std::thread> serving_;
  std::vector<std::shared_ptr<FakeExt>> fakes_;
};

TEST_F(BridgeTest, HelloRegistersAndListsTheProfile) {
  EXPECT_TRUE(bridge_->Profiles().empty());
  auto f = Connect(hello(kID1, 5, {"https://*.example.com/*"}));
  auto profiles = bridge_->Profiles();
  ASSERT_EQ(profiles.size(), 1u);
  // No browser profile is found for this id, so the JSON has neither "name" nor "email"; the
  // storage test below shows them between "id" and "version" when there is one.
  EXPECT_EQ(
      json::serialize(ProfileJSON(profiles[0])),
      std::string(R"({"id":")") + kID1 + R"(","version":"1.2","sites":["https://*.example.com/*"],"last_active":5})");
  EXPECT_EQ(bridge_->ConnOf(kID1)->String(), std::string("chrome(") + kID1 + ")");
  EXPECT_EQ(bridge_->ConnOf(kID1)->Name(), kID1);  // no profile name found
  ASSERT_EQ(f->Calls("hello").size(), 1u);
  // The hello is the connection's first call, hence id 1, and its args are an empty object rather
  // than left out.
  EXPECT_EQ(json::serialize(f->Calls("hello")[0]), R"({"id":1,"op":"hello","args":{}})");

  // No sites at all still lists an array.
  Connect(hello(kID2, 9));
  profiles = bridge_->Profiles();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].id, kID2);  // most recently active first
  EXPECT_EQ(json::serialize(ProfileJSON(profiles[0])["sites"]), "[]");
}

TEST_F(BridgeTest, BadHelloIsClosedAndNeverListed) {
  struct Case {
    const char* name;
    std::function<std::optional<json::object>(const json::object&)> answer;
    json::object hello;
  } cases[] = {
      {"id without the prefix", nullptr, hello("abc", 1)},
      {"empty id", nullptr, hello("", 1)},
      {"failed answer",
       [](const json::object& c) -> std::optional<json::object> {
         return json::object{{"id", c.at("id")}, {"ok", false}, {"error", "no"}};
       },
       {}},
      {"result not an object",
       [](const json::object& c) -> std::optional<json::object> { return FakeExt::Ok(c, "pelmar-x"); },
       {}},
  };
  for (auto& c : cases) {
    auto f = std::make_shared<FakeExt>(c.hello);
    if (c.answer) f->OnCall(c.answer);
    fakes_.push_back(f);
    // Serve is expected to return by itself here, so the thread is joined within the round and may
    // capture the loop's variables by reference. Connect would not do, as it waits for a listing
    // that must not happen.
    std::thread t([&] { bridge_->Serve(ctx_, f); });
    t.join();
    EXPECT_EQ(f->CloseStatus(), std::make_pair(1008, std::string("hello failed"))) << c.name;
    EXPECT_EQ(bridge_->Connected(), 0) << c.name;
  }
  EXPECT_TRUE(bridge_->Profiles().empty());
}

// A peer that fails its hello and ignores the close still sends: its
// messages reach the bridge until reading ends, so Serve returns only then.
TEST_F(BridgeTest, AFailedHelloWaitsForReadingToEnd) {
  auto f = std::make_shared<FakeExt>(hello("abc", 1));
  // Set before Serve starts, so that the close following the refused id "abc" cannot end reading
  // before the test has looked.
  f->HoldEnd(true);
  fakes_.push_back(f);
  std::atomic<bool> returned{false};
  std::thread t([&] {
    bridge_->Serve(ctx_, f);
    returned = true;
  });
  ASSERT_TRUE(testkit::Eventually([&] { return f->CloseStatus().first == 1008; }));
  // Arrives after the close, for a connection that was never listed. The connection object must
  // still be there to take it, which is why Serve may not return yet.
  f->Emit(json::object{{"event", "sites"}, {"sites", json::array{"https://a.example.com/*"}}});
  // Longer than the wait the bridge used to give such a peer.
  EXPECT_FALSE(testkit::Eventually([&] { return returned.load(); }, std::chrono::milliseconds(5500)))
      << "Serve returned while the socket still read";
  f->HoldEnd(false);
  t.join();
  EXPECT_TRUE(f->Closed());
  EXPECT_EQ(bridge_->Connected(), 0);
}

TEST_F(BridgeTest, SameIDReplacesTheFirstConnection) {
  auto first = Connect(hello(kID1, 1));
  auto c1 = bridge_->WsConnOf(kID1);
  // Set only after Connect, so the hello was answered normally and the "focus" below stays pending
  // until the replacement ends it.
  first->OnCall([](const json::object&) { return std::nullopt; });  // never answers
  std::vector<Event> seen;
  std::mutex seenMu;
  c1->Subscribe(7, [&](const Event& e) {
    std::lock_guard<std::mutex> l(seenMu);
    seen.push_back(e);
  });
  std::optional<base::Result<json::value>> pending;
  std::thread caller([&] { pending = c1->Call(base::Context::Background(), "focus", {{"tab", 7}}); });
  // The replacement must not come before the call is under way. Once the fake has recorded
  // "focus", the call is waiting for an answer and its failure can only stem from the connection's
  // end.
  ASSERT_TRUE(testkit::Eventually([&] { return !first->Calls("focus").empty(); }));

  auto second = Connect(hello(kID1, 2));
  caller.join();
  EXPECT_EQ(first->CloseStatus(), std::make_pair(1001, std::string("replaced")));
  ASSERT_FALSE(pending->ok());
  EXPECT_EQ(CallCode(pending->error()), "disconnected");
  // The handlers hear of the end just after the pending calls are failed.
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard<std::mutex> l(seenMu);
    return !seen.empty();
  }));
  {
    std::lock_guard<std::mutex> l(seenMu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "closed");
    EXPECT_EQ(seen[0].tab, 7);
  }
  // The table keeps the second, also after the first's Serve has ended.
  ASSERT_TRUE(testkit::Eventually([&] { return first->Closed(); }));
  // Both connections have the same id, so the first one's clean-up must compare the object and not
  // just the id. Removing by id alone would throw out the second and give 0 here.
  EXPECT_EQ(bridge_->Connected(), 1);
  EXPECT_NE(bridge_->ConnOf(kID1), c1);
  EXPECT_EQ(bridge_->ConnOf(kID1)->LastActive(), 2);
  // A call on the ended connection fails at once.
  auto late = c1->Call(base::Context::Background(), "focus");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "The browser extension disconnected");
}

// The HTTP server's connection threads run Serve and do not wait for it on
// their shutdown: the bridge's end closes what it serves, a connection still
// in its hello too, and returns only once every Serve call has.
TEST_F(BridgeTest, TheBridgesEndClosesItsConnectionsAndWaitsForThem) {
  auto listed = Connect(hello(kID1, 1));
  auto greeting = std::make_shared<FakeExt>(json::object{});
  greeting->OnCall([](const json::object&) { return std::nullopt; });  // the hello stays unanswered
  fakes_.push_back(greeting);
  // Started by hand because this connection is never listed, which Connect would wait for. The
  // thread gets the plain pointer, as bridge_ itself is emptied by the reset below while Serve is
  // still running.
  serving_.emplace_back([b = bridge_.get(), greeting, this] { b->Serve(ctx_, greeting); });
  ASSERT_TRUE(testkit::Eventually([&] { return !greeting->Calls("hello").empty(); }));

  // ctx_ is not cancelled yet, so the closes seen below come from the destructor. That Closed is
  // already true without any waiting shows that it returned only after both sockets had stopped
  // reading.
  bridge_.reset();
  for (auto& f : {listed, greeting}) {
    EXPECT_EQ(f->CloseStatus(), std::make_pair(1001, std::string("going away")));
    EXPECT_TRUE(f->Closed());
  }
}

TEST_F(BridgeTest, AnswersAndTheirFailureCodes) {
  auto f = Connect(hello(kID1, 1));
  auto c = bridge_->WsConnOf(kID1);
  // The answerer reads these two by reference on the fake's thread. The test changes them only
  // between calls: Focus returns after its answer has come, so the fake is done with them by then.
  std::string code, text;
  f->OnCall([&](const json::object& call) -> std::optional<json::object> {
    if (call.at("op") == "open") return FakeExt::Ok(call, json::object{{"tab", 12}, {"window", 3}});
    return json::object{{"id", call.at("id")}, {"ok", false}, {"code", code}, {"error", text}};
  });
  auto opened = c->Open(base::Context::Background(), "https://a.test/", true);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->tab, 12);
  EXPECT_EQ(opened->window, 3);
  EXPECT_EQ(json::serialize(f->Calls("open")[0]["args"]), R"({"url":"https://a.test/","focused":true})");

  // One row is a code and text from the extension with the message expected in each language.
  // "closed" and "not_owned" drop the text "tab 4", "denied" puts its "x" in the brackets, and a
  // code without a message of its own, such as "weird" or the empty one, leaves the extension's
  // text as it is in both languages.
  struct Case {
    const char* code;
    const char* text;
    const char* en;
    const char* zh;
  } cases[] = {
      {"closed", "tab 4", "This window was closed", "这个窗口已经关了"},
      {"not_owned", "tab 4", "This window was closed", "这个窗口已经关了"},
      {"denied", "x", "The extension doesn't allow this operation（x）", "插件不允许这个操作（x）"},
      {"blocked", "https://evil.test/",
       "The page went to a site Pelmar isn't allowed on, so Pelmar stopped（https://evil.test/）",
       "页面跳到了没允许 Pelmar 操作的网站，已停止操作（https://evil.test/）"},
      {"not_granted", "a.test", "Pelmar isn't allowed on this site in your browser（a.test）",
       "还没允许 Pelmar 在这个网站上操作你的浏览器（a.test）"},
      {"weird", "its own words", "its own words", "its own words"},
      {"", "no code", "no code", "no code"},
  };
  for (auto& k : cases) {
    code = k.code;
    text = k.text;
    auto st = c->Focus(base::Context::Background(), 4);
    ASSERT_FALSE(st.ok()) << k.code;
    EXPECT_EQ(CallCode(st.error()), k.code);
    EXPECT_EQ(st.error().Message(), k.en);
    // The same error object now reads in Chinese: its message is put into words when Message is
    // called, not when the call fails. The code stays the same whatever the language.
    i18n::SetLocale([] { return std::string("zh"); });
    EXPECT_EQ(st.error().Message(), k.zh);
    i18n::SetLocale([] { return std::string("en"); });
  }

  // Junk, answers to no pending call and unknown events are passed over.
  f->Emit("not json");
  f->Emit(R"({"id":999,"ok":true})");
  f->Emit(R"({"event":"what"})");
  f->OnCall([](const json::object& call) { return FakeExt::Ok(call, json::object{{"x", 1}}); });
  auto r = c->Call(base::Context::Background(), "cdp", {{"tab", 1}, {"method", "Runtime.evaluate"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::serialize(*r), R"({"x":1})");

  // A call the extension never answers ends with the caller's context.
  f->OnCall([](const json::object&) { return std::nullopt; });
  // The fake stays silent, so only the 50 ms limit of this context can end the call. The
  // connection itself stays up, and the error is of the time-out kind, not "disconnected".
  auto quick = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto timedOut = c->Call(quick, "focus");
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(base::Is(timedOut.error(), base::Kind::kTimeout));
}

TEST_F(BridgeTest, EventsReachTheirTabAndTheSiteList) {
  auto f = Connect(hello(kID1, 1, {"https://a.test/*"}));
  auto c = bridge_->WsConnOf(kID1);
  // The handlers run on the fake's thread while the test reads the vectors on its own, so each
  // access goes through this lock.
  std::mutex mu;
  std::vector<Event> tab3, tab4;
  auto stop3 = c->Subscribe(3, [&](const Event& e) {
    std::lock_guard<std::mutex> l(mu);
    tab3.push_back(e);
  });
  auto stop4 = c->Subscribe(4, [&](const Event& e) {
    std::lock_guard<std::mutex> l(mu);
    tab4.push_back(e);
  });
  f->Emit(R"({"event":"cdp","tab":3,"method":"Page.loadEventFired","params":{"timestamp":1}})");
  f->Emit(R"({"event":"blocked","tab":4,"url":"https://evil.test/"})");
  f->Emit(R"({"event":"detached","tab":3,"reason":"canceled_by_user"})");
  // Nobody subscribed to tab 9. The event is dropped and must not reach the handlers of tabs 3 and
  // 4, whose counts below would otherwise be off.
  f->Emit(R"({"event":"cdp","tab":9,"method":"dropped"})");
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return tab3.size() == 2 && tab4.size() == 1;
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(tab3[0].method, "Page.loadEventFired");
    EXPECT_EQ(json::serialize(tab3[0].params), R"({"timestamp":1})");
    EXPECT_EQ(tab3[1].reason, "canceled_by_user");
    EXPECT_EQ(tab4[0].kind, "blocked");
    EXPECT_EQ(tab4[0].url, "https://evil.test/");
  }
  // Called once both of tab 3's events have arrived, so the count of 2 checked at the end can
  // change only if a removed handler were still called.
  stop3();
  f->Emit(R"({"event":"closed","tab":3})");
  f->Emit(R"({"event":"sites","sites":["https://b.test/*"]})");
  // Emitted last on purpose. Messages are handled in order, so once LastActive gives 44 the
  // "closed" and "sites" before it have been dealt with, and the checks below need no waiting of
  // their own.
  f->Emit(R"({"event":"active","at":44})");
  ASSERT_TRUE(testkit::Eventually([&] { return c->LastActive() == 44; }));
  EXPECT_TRUE(c->Allows("https://b.test/x"));
  // A "sites" event replaces the whole list rather than adding to it: the address allowed by the
  // hello is refused now.
  EXPECT_FALSE(c->Allows("https://a.test/x"));
  // The handler holds mu and tab4 by reference, and a connection's end sends "closed" to the
  // handlers still registered. Left in place, it would run during TearDown, after these locals are
  // gone.
  stop4();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(tab3.size(), 2u);  // removed before "closed" came
}

TEST_F(BridgeTest, PickAndWait) {
  EXPECT_TRUE(base::Is(bridge_->Pick("", "https://a.test/").error(), ErrNotConnected()));
  // With no connection, Wait gives false when its context runs out after 20 ms, rather than an
  // error.
  EXPECT_FALSE(bridge_->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20))));

  std::atomic<bool> woke{false};
  std::thread waiter(
      [&] { woke = bridge_->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10))); });
  Connect(hello(kID1, 1, {"https://*.example.com/*"}));
  waiter.join();
  EXPECT_TRUE(woke);
  Connect(hello(kID2, 9));
  // Background has no limit, so this returns only because Wait finds a connection already there
  // instead of waiting for a new one.
  EXPECT_TRUE(bridge_->Wait(base::Context::Background()));

  // Only the less recently active one allows the address: it goes there.
  auto p = bridge_->Pick("", "https://a.example.com/");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->conn->ID(), kID1);
  EXPECT_FALSE(p->needsGrant);
  // Neither profile allows this address, so the more recently active one is taken, 9 against 1,
  // and marked as needing permission.
  p = bridge_->Pick("", "https://other.test/");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->conn->ID(), kID2);
  EXPECT_TRUE(p->needsGrant);
  // A given id settles the choice. kID1 is less recent and does not allow the address, yet Pick
  // stays with it and reports that permission is needed.
  p = bridge_->Pick(kID1, "https://other.test/");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->conn->ID(), kID1);
  EXPECT_TRUE(p->needsGrant);
  auto missing = bridge_->Pick("pelmar-gone", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "That Chrome isn't connected (pelmar-gone): open it and make sure the Pelmar extension is on");
}

TEST_F(BridgeTest, GrantAsksEveryProfileAndSettlesOnTheFirstYes) {
  auto f1 = Connect(hello(kID1, 1));
  auto f2 = Connect(hello(kID2, 2));
  auto conns = std::vector<std::shared_ptr<Conn>>{bridge_->ConnOf(kID1), bridge_->ConnOf(kID2)};
  f1->OnCall([](const json::object& call) -> std::optional<json::object> {
    // Silence for "grant" alone: this profile's question stays open until the other one says yes,
    // while the "cancel_grant" that follows gets a normal answer.
    if (call.at("op") == "grant") return std::nullopt;  // the user of this one does nothing
    return FakeExt::Ok(call, nullptr);
  });
  f2->OnCall([](const json::object& call) { return FakeExt::Ok(call, json::object{{"granted", true}}); });
  auto got = bridge_->Grant(base::Context::Background(), conns, "https://a.test/x", "post_daily");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Grant gives back the very connection object it was handed, so pointers can be compared:
  // conns[1] is the profile that said yes.
  EXPECT_EQ(*got, conns[1]);
  // Waited for, since Grant may return before the other profile has been told to take its question
  // away. The one that answered has nothing to withdraw.
  ASSERT_TRUE(testkit::Eventually([&] { return !f1->Calls("cancel_grant").empty(); }));
  EXPECT_TRUE(f2->Calls("cancel_grant").empty());
  json::object args = f1->Calls("grant")[0]["args"].as_object();
  EXPECT_EQ(args["url"], "https://a.test/x");
  EXPECT_EQ(args["why"], "post_daily");
  EXPECT_EQ(args["multi"], true);
  // Empty because no profile name is known for this id; the storage test shows the filled form.
  EXPECT_EQ(args["who"], "");
  std::string key(args["key"].as_string());
  // "grant-" takes 6 characters and 16 lower-case hex digits follow, 22 in all; the search below
  // therefore starts at position 6. The same key goes to every profile asked and comes back in
  // "cancel_grant", which ties the withdrawal to its question.
  EXPECT_EQ(key.size(), 22u);
  EXPECT_EQ(key.rfind("grant-", 0), 0u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_EQ(f1->Calls("cancel_grant")[0]["args"].as_object()["key"], json::value(key));
  EXPECT_EQ(f2->Calls("grant")[0]["args"].as_object()["key"], json::value(key));
}

TEST_F(BridgeTest, GrantRefusalsErrorsAndGivingUp) {
  auto f1 = Connect(hello(kID1, 1));
  auto f2 = Connect(hello(kID2, 2));
  auto c1 = bridge_->ConnOf(kID1), c2 = bridge_->ConnOf(kID2);
  auto failing = [](const json::object& call) -> std::optional<json::object> {
    if (call.at("op") != "grant") return FakeExt::Ok(call, nullptr);
    return json::object{{"id", call.at("id")}, {"ok", false}, {"code", "denied"}, {"error", "busy"}};
  };
  f1->OnCall(failing);
  f2->OnCall([](const json::object& call) { return FakeExt::Ok(call, json::object{{"granted", false}}); });

  // One fails, the other refuses: a refusal, no error.
  auto both = bridge_->Grant(base::Context::Background(), {c1, c2}, "https://a.test/", "f");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, nullptr);
  // The one asked fails: its error.
  auto one = bridge_->Grant(base::Context::Background(), {c1}, "https://a.test/", "f");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(CallCode(one.error()), "denied");
  // The first profile has been asked twice by now, so back() picks the later question. With a
  // single profile asked "multi" is false; it was true in the test with two.
  EXPECT_EQ(f1->Calls("grant").back()["args"].as_object()["multi"], false);
  // No one to ask.
  EXPECT_TRUE(
      base::Is(bridge_->Grant(base::Context::Background(), {}, "https://a.test/", "f").error(), ErrNotConnected()));

  // The caller gives up: every asked profile hears cancel_grant.
  auto silent = [](const json::object& call) -> std::optional<json::object> {
    if (call.at("op") == "grant") return std::nullopt;
    return FakeExt::Ok(call, nullptr);
  };
  f1->OnCall(silent);
  f2->OnCall(silent);
  // The questions stay open until these 100 ms are over. "cancel_grant" then still has to reach
  // both profiles, although the caller's own context has already run out.
  auto quick = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto late = bridge_->Grant(quick, {c1, c2}, "https://a.test/", "f");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::Is(late.error(), base::Kind::kTimeout));
  EXPECT_TRUE(
      testkit::Eventually([&] { return !f1->Calls("cancel_grant").empty() && !f2->Calls("cancel_grant").empty(); }));
}

TEST_F(BridgeTest, ProfileNamesFromTheBrowsersStorage) {
  testkit::TempDir config("ext-config");
  const std::string ext(32, 'b');
  // Ties a profile's directory to its name and account: "Default" is "Work" with an address,
  // "Profile 1" is "Home" with an empty one. The connection ids sit in the storage files below
  // those same directories, which is how an id leads to a name.
  config.Write("chromium/Local State",
               R"({"profile":{"info_cache":{"Default":{"name":"Work","user_name":"me@example.com"},)"
               R"("Profile 1":{"name":"Home","user_name":""}}}})");
  // The id is found as plain text amid other bytes, here in a .log after two control characters
  // and below in an .ldb with no JSON around it. The search thus cannot depend on the files being
  // readable as JSON.
  config.Write("chromium/Default/Local Extension Settings/" + ext + "/000003.log",
               std::string("\x01\x02{\"connectionId\":\"") + kNamed1 + "\"}");
  config.Write("chromium/Profile 1/Local Extension Settings/" + ext + "/000005.ldb", std::string("x") + kNamed2);
  // A second browser whose state file does not parse. The search has to pass over it and still
  // find both names under "chromium".
  config.Write("google-chrome/Local State", "{broken");
  // Replaced before the first Connect, while no Serve thread uses the old bridge. Its options
  // point the search at the directory made above instead of the real user's.
  bridge_ = std::make_unique<WsBridge>(WsBridge::Options{{ext}, config.str()});
  auto f1 = Connect(hello(kNamed1, 3));
  auto f2 = Connect(hello(kNamed2, 1));
  auto profiles = bridge_->Profiles();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(json::serialize(ProfileJSON(profiles[0])),
            std::string(R"({"id":")") + kNamed1 +
                R"(","name":"Work","email":"me@example.com","version":"1.2","sites":[],"last_active":3})");
  EXPECT_EQ(profiles[1].name, "Home");
  EXPECT_EQ(bridge_->ConnOf(kNamed2)->Name(), "Home");

  f1->OnCall([](const json::object& call) { return FakeExt::Ok(call, json::object{{"granted", true}}); });
  ASSERT_TRUE(bridge_->Grant(base::Context::Background(), {bridge_->ConnOf(kNamed1)}, "https://a.test/", "f").ok());
  // The question names the profile by both name and account, joined by a middle dot.
  EXPECT_EQ(f1->Calls("grant")[0]["args"].as_object()["who"], "Work · me@example.com");
}

// A DevTools client of the endpoint, one message at a time, each read
// bounded by 10 s.
class DevTools {
 public:
  // Takes the address apart by hand: five characters of scheme are dropped, the first slash ends
  // host and port, and the last colon splits those two. The host must be a numeric address, since
  // make_address resolves no names.
  explicit DevTools(const std::string& url) {
    const std::string rest = url.substr(5);  // after "ws://"
    const std::string hostPort = rest.substr(0, rest.find('/'));
    const auto colon = hostPort.rfind(':');
    ws_.next_layer().expires_after(std::chrono::seconds(10));
    ws_.next_layer().connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(hostPort.substr(0, colon)),
                                       static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1)))));
    ws_.handshake(hostPort, rest.substr(rest.find('/')));
  }
  void Send(const std::string& text) {
    ws_.next_layer().expires_after(std::chrono::seconds(10));
    ws_.write(boost::asio::buffer(text));
  }
  // A failed read comes back as text instead of an exception, so the comparison in the test fails
  // and prints the cause.
  std::string Read() {
    boost::beast::flat_buffer b;
    ws_.next_layer().expires_after(std::chrono::seconds(10));
    boost::beast::error_code ec;
    ws_.read(b, ec);
    if (ec) return "read failed: " + ec.message();
    return boost::beast::buffers_to_string(b.data());
  }
  // Reads on until an error, discarding any messages before it. When the peer's close frame was
  // the cause, reason() holds its code and text; a connection that breaks off without one gives
  // code 0.
  std::pair<int, std::string> Closed() {
    boost::beast::flat_buffer b;
    boost::beast::error_code ec;
    ws_.next_layer().expires_after(std::chrono::seconds(10));
    while (!ec) ws_.read(b, ec);
    return {static_cast<int>(ws_.reason().code), std::string(ws_.reason().reason.c_str())};
  }
  void Leave() { ws_.close(boost::beast::websocket::close_code::normal); }

 private:
  // Declared before ws_, which is built on it and has to be destroyed first.
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{ioc_};
};

TEST_F(BridgeTest, EndpointAnswersLikeABrowserOfOnePage) {
  auto f = Connect(hello(kID1, 1));
  // Null for every call, "cdp" included. The answer to id 4 below shows that the client then
  // receives an empty object as its result, not null.
  f->OnCall([](const json::object& call) { return FakeExt::Ok(call, nullptr); });
  auto made = bridge_->ConnOf(kID1)->Endpoint(5, 2);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::shared_ptr<Endpoint> ep = *made;
  ASSERT_EQ(ep->URL().rfind("ws://127.0.0.1:", 0), 0u);
  const std::string path = ep->URL().substr(ep->URL().find("/devtools/browser/"));
  // What follows the fixed part of the path is 32 characters long.
  EXPECT_EQ(path.size(), std::string("/devtools/browser/").size() + 32);

  DevTools dt(ep->URL());
  const std::string info =
      R"({"targetId":"pelmar-tab-5","type":"page","title":"","url":"","attached":true,"canAccessOpener":false,"browserContextId":"pelmar"})";
  // A null answer stands for the one reply that contains info, which is put together in the loop.
  // Most rows are answered by the endpoint itself; a sessionId in the command comes back in its
  // answer.
  struct Case {
    const char* send;
    const char* answer;
  } cases[] = {
      {R"({"id":1,"method":"Target.createTarget","params":{"url":"https://elsewhere.test/"}})",
       R"({"id":1,"result":{"targetId":"pelmar-tab-5"}})"},
      {R"({"id":2,"method":"Target.attachToTarget","params":{"targetId":"pelmar-tab-5","flatten":true}})",
       R"({"id":2,"result":{"sessionId":"pelmar-session-5"}})"},
      {R"({"id":3,"method":"Target.setAutoAttach","sessionId":"pelmar-session-5","params":{"autoAttach":true}})",
       R"({"id":3,"result":{},"sessionId":"pelmar-session-5"})"},
      {R"({"id":4,"method":"Runtime.evaluate","sessionId":"pelmar-session-5","params":{"expression":"1"}})",
       R"({"id":4,"result":{},"sessionId":"pelmar-session-5"})"},
      {R"({"id":5,"method":"Target.getTargetInfo","sessionId":"pelmar-session-5"})", nullptr},
      {R"({"id":6,"method":"Browser.getVersion"})",
       R"j({"id":6,"result":{"protocolVersion":"1.3","product":"Chrome (Pelmar extension)","revision":"","userAgent":"","jsVersion":""}})j"},
      {R"({"id":7,"method":"Browser.getWindowForTarget"})",
       R"({"id":7,"result":{"windowId":2,"bounds":{"windowState":"normal"}}})"},
      {R"({"id":8,"method":"Browser.crashGpuProcess"})",
       R"({"id":8,"error":{"code":-32000,"message":"not available in your own Chrome: Browser.crashGpuProcess"}})"},
      {R"({"id":9,"method":"Target.activateTarget","params":{"targetId":"pelmar-tab-5"}})", R"({"id":9,"result":{}})"},
  };
  for (auto& c : cases) {
    dt.Send(c.send);
    EXPECT_EQ(dt.Read(), c.answer
                             ? std::string(c.answer)
                             : R"({"id":5,"result":{"targetInfo":)" + info + R"(},"sessionId":"pelmar-session-5"})")
        << c.send;
    // createTarget opens nothing new: it gives the id of tab 5 whatever address is asked for, then
    // announces that tab. The announcement must be read here, or the next row would take it for
    // its own answer.
    if (std::string(c.send).find("createTarget") != std::string::npos) {
      EXPECT_EQ(dt.Read(), R"({"method":"Target.targetCreated","params":{"targetInfo":)" + info + "}}");
    }
  }
  // Only the page command and the focus reached the extension.
  ASSERT_EQ(f->Calls("cdp").size(), 1u);
  EXPECT_EQ(json::serialize(f->Calls("cdp")[0]["args"]),
            R"({"tab":5,"method":"Runtime.evaluate","params":{"expression":"1"}})");
  EXPECT_EQ(json::serialize(f->Calls("focus")[0]["args"]), R"({"tab":5})");

  // A second client, also after the first has left, is refused.
  {
    DevTools second(ep->URL());
    EXPECT_EQ(second.Closed(), std::make_pair(1008, std::string("one client only")));
  }
  // The extension's events for the tab, then its end.
  f->Emit(R"({"event":"cdp","tab":5,"method":"Page.loadEventFired","params":{"timestamp":2}})");
  // Checks how numbers are written on the way through: 1.5 stays, while 100.0 comes out as 100, as
  // JavaScript would write it.
  f->Emit(R"({"event":"cdp","tab":5,"method":"Page.frameResized","params":{"scale":1.5,"width":100.0}})");
  f->Emit(R"({"event":"cdp","tab":6,"method":"Page.otherTab"})");
  f->Emit(R"({"event":"closed","tab":5})");
  // The tab has already ended with "closed", so this second end must not produce another pair of
  // messages.
  f->Emit(R"({"event":"detached","tab":5,"reason":"target_closed"})");
  EXPECT_EQ(dt.Read(), R"({"method":"Page.loadEventFired","params":{"timestamp":2},"sessionId":"pelmar-session-5"})");
  EXPECT_EQ(dt.Read(),
            R"({"method":"Page.frameResized","params":{"scale":1.5,"width":100},"sessionId":"pelmar-session-5"})");
  EXPECT_EQ(
      dt.Read(),
      R"({"method":"Target.detachedFromTarget","params":{"sessionId":"pelmar-session-5","targetId":"pelmar-tab-5"}})");
  EXPECT_EQ(dt.Read(), R"({"method":"Target.targetDestroyed","params":{"targetId":"pelmar-tab-5"}})");
  // Its answer has to be the very next message. An event of tab 6 or a repeated ending would have
  // been read in its place. It also shows that the client is still served after its tab is gone.
  dt.Send(R"({"id":10,"method":"Browser.getVersion"})");  // nothing came between
  EXPECT_EQ(dt.Read().rfind(R"({"id":10,)", 0), 0u);
  dt.Leave();
  DevTools third(ep->URL());
  EXPECT_EQ(third.Closed(), std::make_pair(1008, std::string("one client only")));
  ep->Close();
}

TEST_F(BridgeTest, EndpointAfterABlockAndAtItsEnd) {
  auto f = Connect(hello(kID1, 1));
  auto made = bridge_->ConnOf(kID1)->Endpoint(8, 1);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<Endpoint> ep = *made;
  DevTools dt(ep->URL());
  // One round trip: the endpoint has its client before the events come.
  dt.Send(R"({"id":0,"method":"Target.setDiscoverTargets","params":{"discover":true}})");
  EXPECT_EQ(dt.Read(), R"({"id":0,"result":{}})");
  EXPECT_EQ(dt.Read().rfind(R"({"method":"Target.targetCreated",)", 0), 0u);
  EXPECT_EQ(ep->Gone(), "");
  // Unlike "closed", a block gives the client the detachment alone, without targetDestroyed: the
  // next message read is already the answer to id 1.
  f->Emit(R"({"event":"blocked","tab":8,"url":"https://evil.test/x"})");
  EXPECT_EQ(
      dt.Read(),
      R"({"method":"Target.detachedFromTarget","params":{"sessionId":"pelmar-session-8","targetId":"pelmar-tab-8"}})");
  EXPECT_EQ(ep->Gone(), "The page went to a site Pelmar isn't allowed on (https://evil.test/x), so Pelmar stopped");
  // The endpoint refuses page commands by itself once the tab is gone; the empty list of "cdp"
  // calls below shows that the navigation never reached the extension.
  dt.Send(R"({"id":1,"method":"Page.navigate","sessionId":"pelmar-session-8","params":{"url":"https://a.test/"}})");
  EXPECT_EQ(dt.Read(),
            R"({"id":1,"error":{"code":-32000,"message":"the tab is gone"},"sessionId":"pelmar-session-8"})");
  EXPECT_TRUE(f->Calls("cdp").empty());

  // Browser.close closes the tab, or hands it back after KeepForUser.
  dt.Send(R"({"id":2,"method":"Browser.close"})");
  EXPECT_EQ(dt.Read(), R"({"id":2,"result":{}})");
  // Changes what ending the tab means from here on. The Browser.close before it made the one
  // "close" call, and the closeTarget after it makes a "release", though the client is told of
  // success in both cases.
  ep->KeepForUser();
  dt.Send(R"({"id":3,"method":"Target.closeTarget","params":{"targetId":"pelmar-tab-8"}})");
  EXPECT_EQ(dt.Read(), R"({"id":3,"result":{"success":true}})");
  ASSERT_EQ(f->Calls("close").size(), 1u);
  EXPECT_EQ(json::serialize(f->Calls("close")[0]["args"]), R"({"tab":8})");
  ASSERT_EQ(f->Calls("release").size(), 1u);

  // A page of some browser (it sends an Origin) is refused the endpoint.
  const std::string url = ep->URL();
  const std::string hostPort = url.substr(5, url.find('/', 5) - 5);
  // The handshake is written out by hand to include an Origin header, which DevTools does not
  // send. The status line is enough to tell the refusal, so the rest of the answer is left unread.
  boost::asio::ip::tcp::iostream raw(hostPort.substr(0, hostPort.rfind(':')), hostPort.substr(hostPort.rfind(':') + 1));
  raw << "GET " << url.substr(url.find('/', 5)) << " HTTP/1.1\r\nHost: " << hostPort
      << "\r\nOrigin: https://evil.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
      << std::flush;
  std::string status;
  std::getline(raw, status);
  EXPECT_EQ(status.rfind("HTTP/1.1 403", 0), 0u) << status;

  // Its end closes the client.
  ep->Close();
  EXPECT_EQ(dt.Closed().first, 1000);
}

}  // namespace
}  // namespace pelmar::extbridge
