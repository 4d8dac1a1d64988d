// The client against the real hub over loopback, and against a hub of the
// test's own (a raw socket) where a case needs what the real one never does:
// no "ready", odd time limits, silence, a message too large. Durations are
// the manual clock's.
#include "base/clock.h"
#include "relay/ws/hub_fixture.h"
#include "relay/ws/relay_ws.h"
#include "testkit/capture.h"
#include "testkit/wait.h"

namespace pelmar::relay {
namespace {

using testing::Peer;
namespace bj = boost::json;
using namespace std::chrono_literals;

class ClientTest : public testing::Loopback {
 protected:
  void SetUp() override {
    Loopback::SetUp();
    url_ = url();
  }

  // Serves the real hub, knowing token "tok-a" as node "nA".
  void serveHub() {
    hub_ = NewHub([](const std::string& t) -> std::optional<std::string> {
      if (t == "tok-a") return "nA";
      return std::nullopt;
    });
    serve([hub = hub_](http::ResponseWriter& w, http::Request& r) { hub->ServeHTTP(w, r); });
  }

  // Starts the client; its hooks read the fixture's fields at every attempt.
  void start(std::function<base::Result<bj::value>(const base::Context&, const Call&)> cap = nullptr) {
    Host h;
    h.Token = [this] {
      std::lock_guard<std::mutex> l(hostMu_);
      ++tokenAsked_;
      return token_;
    };
    h.MachineID = "m-1";
    h.MachineName = "office";
    h.Enabled = [this] {
      std::lock_guard<std::mutex> l(hostMu_);
      return enabled_;
    };
    h.URL = [this] {
      std::lock_guard<std::mutex> l(hostMu_);
      dialedAt_.push_back(clock_.Monotonic());
      return url_;
    };
    h.Name = "团队服务器 test";
    h.Capabilities = {"run", "browser"};
    h.Cap = std::move(cap);
    h.Closed = [this] { ++closed_; };
    client_ = NewClient(std::move(h), ClientOptions{&clock_});
    client_->Start(base::Context::Background());
  }

  bool online() {
    return testkit::Eventually([&] { return client_->Status().online; }, 30s);
  }
  size_t dials() {
    std::lock_guard<std::mutex> l(hostMu_);
    return dialedAt_.size();
  }
  // The pauses between the attempts so far, in whole seconds.
  std::vector<int64_t> pauses() {
    std::lock_guard<std::mutex> l(hostMu_);
    std::vector<int64_t> out;
    for (size_t i = 1; i < dialedAt_.size(); ++i)
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(dialedAt_[i] - dialedAt_[i - 1]).count());
    return out;
  }
  // A raw hub's connection that said hello and was answered "ready".
  std::shared_ptr<Peer> readyPeer(size_t n = 0) {
    auto p = Accepted(n);
    if (!p) return nullptr;
    EXPECT_TRUE(p->Next("hello"));
    p->Send(bj::object{{"type", "ready"}});
    EXPECT_TRUE(online());
    return p;
  }
  // Moves the clock on by d, stopping at each timer on the way, so that a
  // keepalive that falls due has its pong before the clock moves further.
  // Between steps the clock holds `timers` timers (the keepalive's sleep and
  // the test's own); while a ping waits for its pong, its wait (15 s) is the
  // next of them.
  void advanceAnswering(base::Clock::Duration d, size_t timers) {
    const auto end = clock_.Monotonic() + d;
    while (clock_.Monotonic() < end) {
      ASSERT_TRUE(testkit::Eventually([&] {
        const auto next = clock_.NextIn();
        return clock_.Pending() == timers && next && *next != base::Clock::Duration(15s);
      })) << clock_.Pending()
          << " timers";
      const auto next = clock_.NextIn();
      clock_.Advance(std::min<base::Clock::Duration>(*next, end - clock_.Monotonic()));
    }
  }
  static bj::object callMsg(const std::string& id, const std::string& cap, const std::string& op,
                            bj::value args = nullptr) {
    return bj::object{{"type", "call"},          {"id", id},       {"cap", cap}, {"op", op},
                      {"args", std::move(args)}, {"timeout_ms", 0}};
  }

  base::ManualClock clock_;
  std::mutex hostMu_;
  std::string token_ = "tok-a";                                  // guarded by hostMu_
  bool enabled_ = true;                                          // guarded by hostMu_
  std::string url_;                                              // guarded by hostMu_
  int tokenAsked_ = 0;                                           // guarded by hostMu_
  std::vector<std::chrono::steady_clock::time_point> dialedAt_;  // guarded by hostMu_
  std::atomic<int> closed_{0};
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<Client> client_;  // last: goes first, while what its hooks use is still there
};

TEST_F(ClientTest, ServesTheHubsCallsWithCallbacksAndProgress) {
  serveHub();
  start([](const base::Context& ctx, const Call& call) -> base::Result<bj::value> {
    if (call.Op == "fails") return base::Other("这台电脑上没有 git");
    if (call.Op == "nothing") return bj::value();
    call.Progress("half");
    auto doubled = call.Request(ctx, "double", call.Args.at("a"));
    if (!doubled.ok()) return doubled.error();
    auto refused = call.Request(ctx, "refuse", nullptr);
    return bj::value{{"cap", call.Cap},
                     {"id", call.ID},
                     {"doubled", *doubled},
                     {"refused", refused.ok() ? "" : refused.error().Message()}};
  });
  ASSERT_TRUE(online());
  std::vector<Node> nodes = hub_->Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].ID, "nA");
  EXPECT_EQ(nodes[0].MachineID, "m-1");
  EXPECT_EQ(nodes[0].MachineName, "office");
  EXPECT_EQ(nodes[0].Capabilities, (std::vector<std::string>{"run", "browser"}));

  std::vector<bj::value> progress;
  CallOpts opts;
  opts.Progress = [&](const bj::value& d) { progress.push_back(d); };
  opts.Handle = [](const base::Context&, const std::string& op, const bj::value& args) -> base::Result<bj::value> {
    if (op == "double") return bj::value(args.as_int64() * 2);
    return base::Other("不给");
  };
  auto v = hub_->CallWith(base::Context::Background(), "nA", "run", "sum", bj::object{{"a", 21}}, opts);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, (bj::object{{"cap", "run"}, {"id", "c1"}, {"doubled", 42}, {"refused", "不给"}}));
  EXPECT_EQ(progress, std::vector<bj::value>{"half"});

  auto failed = hub_->Call(base::Context::Background(), "nA", "run", "fails", nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "这台电脑上没有 git");
  auto nothing = hub_->Call(base::Context::Background(), "nA", "run", "nothing", nullptr);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->is_null());
}

TEST_F(ClientTest, TheHelloAnnouncesTheComputerAndOnlyReadyMakesItOnline) {
  serveRawHub();
  testkit::LogCapture log;
  start();
  auto p = Accepted();
  ASSERT_TRUE(p);
  auto hello = p->Next("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(
      *hello,
      (bj::object{
          {"type", "hello"}, {"machine_id", "m-1"}, {"machine_name", "office"}, {"capabilities", {"run", "browser"}}}));
  EXPECT_EQ(AuthSeen(), std::vector<std::string>{"Bearer tok-a"});
  EXPECT_FALSE(client_->Status().online);

  for (const char* junk : {"not json", R"({"type":"call","id":["c1"]})", R"({"type":"whatever"})"})
    p->Send(std::string(junk));
  p->Send(bj::object{{"type", "invalid"}, {"message", "看不懂"}});
  p->Send(bj::object{{"type", "ready"}});
  ASSERT_TRUE(online());
  EXPECT_EQ(client_->Status().error, "");
  ASSERT_TRUE(testkit::Eventually([&] { return log.text().find("已连上") != std::string::npos; }));
  EXPECT_NE(log.text().find("团队服务器 test：对端说消息不对：看不懂"), std::string::npos) << log.text();
  EXPECT_FALSE(p->Ended());
}

TEST_F(ClientTest, ACallWithoutACapabilityOrHandlerIsAnsweredWithAnError) {
  serveRawHub();
  start();  // no Cap hook
  auto p = readyPeer();
  ASSERT_TRUE(p);
  p->Send(callMsg("c1", "", "fn"));
  p->Send(callMsg("c2", "run", "fn"));
  auto e1 = p->Next("error");
  auto e2 = p->Next("error", 1);
  ASSERT_TRUE(e1 && e2);
  std::map<std::string, std::string> got = {
      {std::string(e1->at("id").as_string()), std::string(e1->at("message").as_string())},
      {std::string(e2->at("id").as_string()), std::string(e2->at("message").as_string())}};
  EXPECT_EQ(
      got, (std::map<std::string, std::string>{{"c1", "这条连接不执行本机函数"}, {"c2", "这台电脑没有这个能力：run"}}));
}

TEST_F(ClientTest, ACallRunsWithinItsTimeoutMsOr290Seconds) {
  serveRawHub();
  std::mutex mu;
  // When each call began and when its context ended, on the manual clock.
  std::map<std::string, std::chrono::steady_clock::time_point> began, ended;  // guarded by mu
  start([&](const base::Context& ctx, const Call& call) -> base::Result<bj::value> {
    testkit::Signal done;
    {
      std::lock_guard<std::mutex> l(mu);
      began[call.ID] = clock_.Monotonic();
    }
    const uint64_t t = ctx.OnCancel([&] {
      std::lock_guard<std::mutex> l(mu);
      ended[call.ID] = clock_.Monotonic();
      done.Set();
    });
    done.Wait(60s);
    ctx.RemoveOnCancel(t);
    return ctx.Err().error();
  });
  auto p = readyPeer();
  ASSERT_TRUE(p);
  struct Case {
    const char* id;
    bj::value timeout;  // null: no key
    std::chrono::milliseconds limit;
  } cases[] = {
      {"c1", 1500, 1500ms},
      {"c2", 0, 290s},
      {"c3", nullptr, 290s},
      {"c4", -20, 290s},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    bj::object msg = callMsg(c.id, "run", "wait");
    if (c.timeout.is_null())
      msg.erase("timeout_ms");
    else
      msg["timeout_ms"] = c.timeout;
    p->Send(msg);
    ASSERT_TRUE(testkit::Eventually([&] {
      std::lock_guard<std::mutex> l(mu);
      return began.count(c.id) > 0;
    }));
    advanceAnswering(c.limit, 2);  // the keepalive's and the call's
    auto answer = p->Next("error", i);
    ASSERT_TRUE(answer) << c.id;
    EXPECT_EQ(answer->at("id"), c.id);
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(ended.count(c.id), 1u) << c.id;
    EXPECT_EQ(ended[c.id] - began[c.id], c.limit) << c.id;
  }
}

TEST_F(ClientTest, ACancelStopsItsCallOnly) {
  serveRawHub();
  start([](const base::Context& ctx, const Call&) -> base::Result<bj::value> {
    ctx.Wait(60s);
    if (ctx.Done()) return base::Other("停了");
    return bj::value("not cancelled");
  });
  auto p = readyPeer();
  ASSERT_TRUE(p);
  p->Send(callMsg("c1", "run", "wait"));
  p->Send(callMsg("c2", "run", "wait"));
  p->Send(bj::object{{"type", "cancel"}, {"id", "c9"}});  // not running: nothing changes
  p->Send(bj::object{{"type", "cancel"}, {"id", "c2"}});
  auto e = p->Next("error");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (bj::object{{"type", "error"}, {"id", "c2"}, {"message", "停了"}}));
  EXPECT_EQ(p->Count("result") + p->Count("error"), 1u);
  p->Send(bj::object{{"type", "cancel"}, {"id", "c1"}});
  ASSERT_TRUE(p->Next("error", 1));
}

TEST_F(ClientTest, CallbackIdsGoOnAcrossConnectionsAndEndWithTheirConnection) {
  serveRawHub();
  std::atomic<int> requests{6};
  std::mutex mu;
  std::vector<std::string> answers;  // guarded by mu
  std::vector<bool> cancelled;       // guarded by mu
  start([&](const base::Context& ctx, const Call& call) -> base::Result<bj::value> {
    for (int i = requests.exchange(0); i > 0; --i) {
      auto r = call.Request(ctx, "recv", bj::object{{"n", i}});
      std::lock_guard<std::mutex> l(mu);
      answers.push_back(r.ok() ? base::json::Write(*r) : "error: " + r.error().Message());
    }
    auto last = call.Request(ctx, "last", nullptr);
    if (!last.ok()) ctx.Wait(30s);  // the connection's end also cancels the call
    std::lock_guard<std::mutex> l(mu);
    answers.push_back(last.ok() ? base::json::Write(*last) : "error: " + last.error().Message());
    cancelled.push_back(ctx.Done());
    return bj::value();
  });

  // First connection: q1 to q6, answered; q7 waits when the connection drops.
  auto first = readyPeer(0);
  ASSERT_TRUE(first);
  first->Send(callMsg("c1", "run", "pipe"));
  for (int i = 0; i < 6; ++i) {
    auto q = first->Next("ctx", i);
    ASSERT_TRUE(q) << i;
    EXPECT_EQ(q->at("id"), bj::value("q" + std::to_string(i + 1)));
    EXPECT_EQ(q->at("call"), "c1");
    if (i == 0) {
      EXPECT_EQ(*q, (bj::object{{"type", "ctx"}, {"id", "q1"}, {"call", "c1"}, {"op", "recv"}, {"args", {{"n", 6}}}}));
    }
    first->Send(i == 5 ? bj::object{{"type", "ctx_error"}, {"id", q->at("id")}, {"message", "满了"}}
                       : bj::object{{"type", "ctx_result"}, {"id", q->at("id")}, {"value", i}});
  }
  auto q7 = first->Next("ctx", 6);
  ASSERT_TRUE(q7);
  EXPECT_EQ(q7->at("id"), "q7");
  EXPECT_EQ(q7->at("op"), "last");
  EXPECT_EQ(q7->count("args"), 0u);
  first->Send(bj::object{{"type", "ctx_result"}, {"id", "q99"}, {"value", 1}});  // nobody waits for it
  first.reset();
  Drop(0);
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return !cancelled.empty();
  }));
  EXPECT_EQ(closed_, 1);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(answers, (std::vector<std::string>{"0", "1", "2", "3", "4", "error: 满了", "error: 和对端的连接断了"}));
    EXPECT_EQ(cancelled, std::vector<bool>{true});
  }

  // The second connection goes on counting.
  ASSERT_TRUE(testkit::AdvanceUntil(clock_, [&] { return dials() == 2; }));  // asked before the dial
  auto second = readyPeer(1);
  ASSERT_TRUE(second);
  second->Send(callMsg("c1", "run", "pipe"));
  auto q8 = second->Next("ctx");
  ASSERT_TRUE(q8);
  EXPECT_EQ(q8->at("id"), "q8");
  second->Send(bj::object{{"type", "ctx_result"}, {"id", "q8"}, {"value", "done"}});
  ASSERT_TRUE(second->Next("result"));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(answers.back(), "\"done\"");
}

TEST_F(ClientTest, FailedAttemptsWaitOneTwoFourUpToSixtySeconds) {
  url_ = "ws://127.0.0.1:1/_pelmar/api/nodes/connect";  // nothing listens there
  start();
  ASSERT_TRUE(testkit::AdvanceUntil(clock_, [&] { return dials() >= 10; }));
  EXPECT_EQ(pauses(), (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  const ClientStatus st = client_->Status();
  EXPECT_FALSE(st.online);
  EXPECT_NE(st.error, "");
  EXPECT_EQ(closed_, 0) << "no connection was made";
}

TEST_F(ClientTest, AConnectionThatHeldOverAMinuteIsRetriedAfterOneSecond) {
  serveHub();
  token_ = "refused";
  start();
  // Two refusals: the back-off is at 4 s when the third attempt holds.
  ASSERT_TRUE(testkit::AdvanceUntil(clock_, [&] { return dials() == 2; }));
  {
    std::lock_guard<std::mutex> l(hostMu_);
    token_ = "tok-a";
  }
  ASSERT_TRUE(testkit::AdvanceUntil(clock_, [&] { return dials() == 3; }));
  ASSERT_TRUE(online());
  advanceAnswering(61s, 1);  // keepalive pings on the way, answered by the hub
  {
    std::lock_guard<std::mutex> l(hostMu_);
    token_ = "refused";
  }
  hub_->Disconnect("nA");
  ASSERT_TRUE(testkit::Eventually([&] { return closed_ == 1; }));
  ASSERT_TRUE(testkit::AdvanceUntil(clock_, [&] { return dials() >= 5; }));
  // 1 and 2 s after the refusals; 61 s held, then 1 s; the failure after it waits 2 s.
  EXPECT_EQ(pauses(), (std::vector<int64_t>{1, 2, 62, 2}));
  EXPECT_EQ(client_->Status().error, "服务器不认这个节点令牌：在服务器的 设置 → 节点 里重新生成一个");
  EXPECT_EQ(closed_, 1);
}

TEST_F(ClientTest, ARefusedDialIsRecordedWithWhatTheServerAnswered) {
  struct Case {
    int status;
    std::string want;  // the start of the error
  } cases[] = {
      {401, "服务器不认这个节点令牌：在服务器的 设置 → 节点 里重新生成一个"},
      {503, "连接被拒绝（HTTP 503）：WebSocket 127.0.0.1:"},
      {200, "连接被拒绝（HTTP 200）："},
  };
  for (const Case& c : cases) {
    serve([&](http::ResponseWriter& w, http::Request&) { http::Error(w, "no", c.status); });
    client_.reset();
    start();
    ASSERT_TRUE(testkit::Eventually([&] { return !client_->Status().error.empty(); })) << c.status;
    EXPECT_EQ(client_->Status().error.substr(0, c.want.size()), c.want) << client_->Status().error;
  }
}

TEST_F(ClientTest, AMissingTokenIsLoggedOnceAndNeverDialled) {
  testkit::LogCapture log;
  token_ = "";
  start();
  ASSERT_TRUE(testkit::AdvanceUntil(clock_, [&] {
    std::lock_guard<std::mutex> l(hostMu_);
    return tokenAsked_ >= 4;
  }));
  EXPECT_EQ(client_->Status().error, "还没填节点令牌");
  EXPECT_EQ(dials(), 0u);
  const std::string text = log.text();
  const std::string line = "团队服务器 test：连接断开：还没填节点令牌";
  const size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("还没填节点令牌", at + line.size()), std::string::npos) << text;
}

TEST_F(ClientTest, ReconnectClosesWithWorkspaceChangedAndDialsAgainAtOnce) {
  serveRawHub();
  enabled_ = false;
  start();
  // Disabled: idle, offline without an error, until woken.
  ASSERT_TRUE(testkit::Eventually([&] { return clock_.Pending() == 0; }));
  {
    std::lock_guard<std::mutex> l(hostMu_);
    EXPECT_EQ(tokenAsked_, 0);
  }
  EXPECT_EQ(AcceptedCount(), 0u);
  {
    std::lock_guard<std::mutex> l(hostMu_);
    enabled_ = true;
  }
  client_->Reconnect();
  auto first = readyPeer(0);
  ASSERT_TRUE(first);

  client_->Reconnect();
  auto f = first->CloseOf();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, 1000);
  EXPECT_EQ(f->reason, "workspace changed");
  EXPECT_TRUE(Accepted(1)) << "the next attempt does not wait for the back-off";
  EXPECT_EQ(closed_, 1);
}

TEST_F(ClientTest, AMissingPongClosesWithPingTimeout) {
  serveRawHub(/*read=*/false);  // reads nothing: pings go unanswered
  start();
  auto p = Accepted();
  ASSERT_TRUE(p);
  p->Send(bj::object{{"type", "ready"}});
  ASSERT_TRUE(online());
  ASSERT_TRUE(testkit::Eventually([&] { return clock_.NextIn() == std::optional<base::Clock::Duration>(30s); }));
  clock_.Advance(30s);
  ASSERT_TRUE(testkit::Eventually([&] { return clock_.NextIn() == std::optional<base::Clock::Duration>(15s); }));
  clock_.Advance(14s);
  EXPECT_TRUE(client_->Status().online);
  clock_.Advance(1s);
  p->Read();
  auto f = p->CloseOf();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, 1001);
  EXPECT_EQ(f->reason, "ping timeout");
  ASSERT_TRUE(testkit::Eventually([&] { return !client_->Status().online; }));
}

TEST_F(ClientTest, AMessageOverThirtyTwoMiBEndsTheConnection) {
  serveRawHub();
  start();
  auto p = readyPeer();
  ASSERT_TRUE(p);
  (void)p->socket().Send(std::string((33u << 20), ' '));
  ASSERT_TRUE(testkit::Eventually([&] { return !client_->Status().online; }, 30s));
  EXPECT_EQ(closed_, 1);
  EXPECT_NE(client_->Status().error.find("limit"), std::string::npos) << client_->Status().error;
}

}  // namespace
}  // namespace pelmar::relay
