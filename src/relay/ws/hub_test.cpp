// The hub over real loopback connections, its nodes played by raw sockets
// that send exactly what each case needs.
#include <future>

#include "base/clock.h"
#include "relay/ws/hub_fixture.h"
#include "relay/ws/relay_ws.h"
#include "testkit/wait.h"

namespace pelmar::relay {
namespace {

using testing::Peer;
namespace bj = boost::json;
using namespace std::chrono_literals;

class HubTest : public testing::Loopback {
 protected:
  void SetUp() override {
    Loopback::SetUp();
    hub_ = NewHub(
        [this](const std::string& token) -> std::optional<std::string> {
          std::lock_guard<std::mutex> l(tokensMu_);
          tokens_.push_back(token);
          if (token == "tok-a") return "nA";
          if (token == "tok-b") return "nB";
          return std::nullopt;
        },
        HubOptions{&clock_});
    serve([hub = hub_](http::ResponseWriter& w, http::Request& r) { hub->ServeHTTP(w, r); });
  }

  // A node that dialled with token, said hello and was answered "ready".
  std::unique_ptr<Peer> node(const std::string& token, const std::string& name,
                             std::vector<std::string> caps = {"run"}) {
    auto p = Peer::Dial(url(), "Bearer " + token);
    if (!p) return nullptr;
    bj::array list;
    for (auto& c : caps) list.emplace_back(c);
    p->Send(bj::object{
        {"type", "hello"}, {"machine_id", "m-" + name}, {"machine_name", name}, {"capabilities", std::move(list)}});
    EXPECT_TRUE(p->Next("ready")) << name;
    return p;
  }

  // A call in a task of its own.
  std::future<base::Result<bj::value>> call(const std::string& node, const std::string& op,
                                            const bj::value& args = nullptr, CallOpts opts = {},
                                            base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [=, hub = hub_] { return hub->CallWith(ctx, node, "run", op, args, opts); });
  }
  static base::Result<bj::value> await(std::future<base::Result<bj::value>>& f) {
    if (f.wait_for(30s) != std::future_status::ready) return base::Timeout("the call did not return");
    return f.get();
  }

  base::ManualClock clock_;
  std::shared_ptr<Hub> hub_;
  std::mutex tokensMu_;
  std::vector<std::string> tokens_;  // guarded by tokensMu_: what the token check was given
};

TEST_F(HubTest, ADialWithoutAValidTokenIsAnswered401Unauthorized) {
  struct Case {
    const char* authorization;  // nullptr: no field
    const char* checked;        // what the token check gets; nullptr: not asked
  } cases[] = {
      {nullptr, nullptr},
      {"Bearer ", "Bearer"},  // the field's trailing space is not kept
      {"Bearer wrong", "wrong"},
      {"Bearertok-a", "Bearertok-a"},    // without the space: taken whole
      {"bearer tok-a", "bearer tok-a"},  // the prefix is matched exactly
      {"Bearer  tok-a", " tok-a"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> l(tokensMu_);
      tokens_.clear();
    }
    ws::DialOptions o;
    if (c.authorization) o.headers = {{"Authorization", c.authorization}};
    auto s = ws::Dial(base::Context::Background(), url(), o);
    ASSERT_FALSE(s.ok()) << c.authorization;
    const ws::Refusal* r = base::DetailOf<ws::Refusal>(s.error());
    ASSERT_NE(r, nullptr) << s.error().Message();
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "unauthorized\n");
    std::lock_guard<std::mutex> l(tokensMu_);
    EXPECT_EQ(tokens_, c.checked ? std::vector<std::string>{c.checked} : std::vector<std::string>{})
        << (c.authorization ? c.authorization : "(none)");
  }
  // A field without the prefix is the token itself.
  auto p = node("tok-a", "a");
  ASSERT_TRUE(p);
  auto whole = Peer::Dial(url(), "tok-b");
  ASSERT_TRUE(whole);
  whole->Send(bj::object{{"type", "hello"}});
  EXPECT_TRUE(whole->Next("ready"));
  EXPECT_EQ(hub_->Nodes().size(), 2u);
}

TEST_F(HubTest, AFirstMessageThatIsNoHelloClosesWithHelloFirst) {
  for (const char* first : {R"({"type":"ready"})", "not json", R"([{"type":"hello"}])",
                            R"({"type":"hello","capabilities":"run"})", R"({"type":"result","id":"c1"})"}) {
    auto p = Peer::Dial(url(), "Bearer tok-a");
    ASSERT_TRUE(p);
    p->Send(std::string(first));
    auto f = p->CloseOf();
    ASSERT_TRUE(f) << first;
    EXPECT_EQ(f->code, 1008) << first;
    EXPECT_EQ(f->reason, "hello first") << first;
    EXPECT_EQ(p->Count("ready"), 0u) << first;
    EXPECT_TRUE(hub_->Nodes().empty()) << first;
  }
}

TEST_F(HubTest, ANodeSilentForTwentySecondsIsDroppedWithoutACloseMessage) {
  auto p = Peer::Dial(url(), "Bearer tok-a");
  ASSERT_TRUE(p);
  ASSERT_TRUE(testkit::Eventually([&] { return clock_.Pending() == 1; }));
  clock_.Advance(19s);
  EXPECT_FALSE(p->Ended());
  clock_.Advance(1s);
  auto end = p->End();
  ASSERT_TRUE(end);
  EXPECT_EQ(base::DetailOf<ws::CloseFrame>(*end), nullptr) << end->Message();
  EXPECT_TRUE(hub_->Nodes().empty());
}

TEST_F(HubTest, NodesAreListedOldestFirstAndALaterHelloUpdatesTheRecord) {
  auto a = node("tok-a", "alpha", {"run"});
  clock_.Advance(1s);
  auto b = node("tok-b", "beta", {"browser"});
  std::vector<Node> nodes = hub_->Nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].ID, "nA");
  EXPECT_EQ(nodes[0].MachineID, "m-alpha");
  EXPECT_EQ(nodes[0].Capabilities, std::vector<std::string>{"run"});
  EXPECT_EQ(nodes[1].ID, "nB");
  EXPECT_LT(nodes[0].ConnectedAt, nodes[1].ConnectedAt);
  const auto connectedAt = nodes[0].ConnectedAt;

  // Capabilities and the name change; the id (from the token), the machine id
  // and the connection time do not.
  clock_.Advance(1s);
  a->Send(bj::object{{"type", "hello"},
                     {"machine_id", "other"},
                     {"machine_name", "alpha 2"},
                     {"capabilities", bj::array{"run", "agent"}},
                     {"id", "nB"}});
  ASSERT_TRUE(testkit::Eventually([&] { return hub_->Nodes()[0].MachineName == "alpha 2"; }));
  nodes = hub_->Nodes();
  EXPECT_EQ(nodes[0].ID, "nA");
  EXPECT_EQ(nodes[0].MachineID, "m-alpha");
  EXPECT_EQ(nodes[0].Capabilities, (std::vector<std::string>{"run", "agent"}));
  EXPECT_EQ(nodes[0].ConnectedAt, connectedAt);
  EXPECT_EQ(hub_->Pick("agent", "").value_or(""), "nA");
  EXPECT_EQ(hub_->Pick("browser", "nA").value_or(""), "nB");

  const bj::object json = ToJSON(nodes[1]).as_object();
  EXPECT_EQ(base::json::StringAt(json, "machine_name"), "beta");
  EXPECT_EQ(base::json::StringAt(json, "connected_at"), base::RFC3339Nano(nodes[1].ConnectedAt));

  // A node that connects again is listed last.
  a = node("tok-a", "alpha");
  ASSERT_TRUE(a);
  nodes = hub_->Nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].ID, "nB");
  EXPECT_EQ(nodes[1].ID, "nA");
  EXPECT_EQ(hub_->Pick("run", "").value_or(""), "nA");

  // A node that leaves is no longer listed.
  b.reset();
  ASSERT_TRUE(testkit::Eventually([&] { return hub_->Nodes().size() == 1; }));
}

TEST_F(HubTest, ASecondConnectionOfANodeReplacesTheFirst) {
  auto first = node("tok-a", "alpha");
  auto pending = call("nA", "wait");
  ASSERT_TRUE(first->Next("call"));
  clock_.Advance(1s);
  auto second = node("tok-a", "alpha");

  auto f = first->CloseOf();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, 1008);
  EXPECT_EQ(f->reason, "replaced by a new connection");
  auto got = await(pending);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "节点 alpha 断开了");
  // The first connection's clean-up (which failed the call) left the second
  // in the table.
  std::vector<Node> nodes = hub_->Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].ConnectedAt, clock_.Now());

  auto next = call("nA", "again");
  auto msg = second->Next("call");
  ASSERT_TRUE(msg);
  second->Send(bj::object{{"type", "result"}, {"id", msg->at("id")}, {"value", 7}});
  auto v = await(next);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, bj::value(7));
}

TEST_F(HubTest, ACallCarriesEveryKeyAndReturnsWhatTheNodeAnswers) {
  auto p = node("tok-a", "alpha");
  struct Case {
    const char* op;
    bj::value args;
    std::function<bj::object(const std::string& id)> answer;
    base::Result<bj::value> want;
  } cases[] = {
      {"value", bj::object{{"n", 1}},
       [](auto id) {
         return bj::object{{"type", "result"}, {"id", id}, {"value", {1, 2}}};
       },
       bj::value{1, 2}},
      {"none", nullptr,
       [](auto id) {
         return bj::object{{"type", "result"}, {"id", id}};
       },
       bj::value()},
      {"fails", "x",
       [](auto id) {
         return bj::object{{"type", "error"}, {"id", id}, {"message", "磁盘满了"}};
       },
       base::Other("磁盘满了")},
      {"letter case", nullptr,
       [](auto id) {
         return bj::object{{"Type", "result"}, {"ID", id}, {"Value", "yes"}};
       },
       bj::value("yes")},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto got = call("nA", c.op, c.args);
    auto msg = p->Next("call", i);
    ASSERT_TRUE(msg) << c.op;
    // Every key of a call, with args null and no time limit when there is none.
    EXPECT_EQ(msg->size(), 6u) << base::json::Write(*msg);
    EXPECT_EQ(msg->at("cap"), "run");
    EXPECT_EQ(msg->at("op"), c.op);
    EXPECT_EQ(msg->at("args"), c.args);
    EXPECT_EQ(msg->at("timeout_ms"), 0);
    const std::string id(msg->at("id").as_string());
    EXPECT_EQ(id, "c" + std::to_string(i + 1));
    p->Send(c.answer(id));
    auto v = await(got);
    ASSERT_EQ(v.ok(), c.want.ok()) << c.op << ": " << (v.ok() ? base::json::Write(*v) : v.error().Message());
    if (v.ok())
      EXPECT_EQ(*v, *c.want) << c.op;
    else
      EXPECT_EQ(v.error().Message(), c.want.error().Message());
  }
}

TEST_F(HubTest, ProgressReachesTheCallerInOrderBeforeTheAnswer) {
  auto p = node("tok-a", "alpha");
  std::vector<bj::value> seen;  // written on the read loop, read after the call returned
  CallOpts opts;
  opts.Progress = [&](const bj::value& data) { seen.push_back(data); };
  auto got = call("nA", "stream", nullptr, opts);
  auto msg = p->Next("call");
  ASSERT_TRUE(msg);
  const bj::value id = msg->at("id");
  p->Send(bj::object{{"type", "progress"}, {"id", "c99"}, {"data", "stray"}});
  for (int i = 1; i <= 3; ++i) p->Send(bj::object{{"type", "progress"}, {"id", id}, {"data", i}});
  p->Send(bj::object{{"type", "result"}, {"id", id}});
  ASSERT_TRUE(await(got).ok());
  EXPECT_EQ(seen, (std::vector<bj::value>{1, 2, 3}));
}

TEST_F(HubTest, ADeadlineTravelsAsTimeoutMsAndCancelsTheCallWhenItPasses) {
  auto p = node("tok-a", "alpha");
  // The time limit as the node sees it comes from the real deadline; the
  // manual clock's ends the call first.
  base::Context ctx =
      base::Context::WithTimeout(base::Context::WithTimeout(base::Context::Background(), 5s, clock_), 5s);
  auto got = call("nA", "slow", nullptr, {}, ctx);
  auto msg = p->Next("call");
  ASSERT_TRUE(msg);
  const int64_t ms = msg->at("timeout_ms").to_number<int64_t>();
  EXPECT_GT(ms, 4000);
  EXPECT_LE(ms, 5000);
  clock_.Advance(5s);
  auto v = await(got);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(base::Is(v.error(), base::Kind::kTimeout)) << v.error().Message();
  auto cancel = p->Next("cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->at("id"), msg->at("id"));

  // The late answer, twice, is dropped; the next call is answered normally.
  p->Send(bj::object{{"type", "result"}, {"id", msg->at("id")}, {"value", "late"}});
  p->Send(bj::object{{"type", "error"}, {"id", msg->at("id")}, {"message", "late"}});
  auto next = call("nA", "next");
  auto m2 = p->Next("call", 1);
  ASSERT_TRUE(m2);
  p->Send(bj::object{{"type", "result"}, {"id", m2->at("id")}, {"value", "on time"}});
  p->Send(bj::object{{"type", "result"}, {"id", m2->at("id")}, {"value", "twice"}});
  auto v2 = await(next);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(*v2, bj::value("on time"));

  // A caller that has given up before the call sends nothing.
  base::Context done = base::Context::WithCancel(base::Context::Background());
  done.Cancel();
  auto gaveUp = call("nA", "never", nullptr, {}, done);
  EXPECT_TRUE(base::Is(await(gaveUp).error(), base::Kind::kCanceled));
  EXPECT_EQ(p->Count("call"), 2u);
}

TEST_F(HubTest, EachCallbackIsAnsweredOnATaskOfItsOwn) {
  auto p = node("tok-a", "alpha");
  testkit::Signal release;
  CallOpts opts;
  opts.Handle = [&](const base::Context&, const std::string& op, const bj::value& args) -> base::Result<bj::value> {
    if (op == "slow") {
      release.Wait(30s);
      return bj::value("slow done");
    }
    if (op == "fail") return base::Other("没有这张表");
    return args;
  };
  auto got = call("nA", "work", nullptr, opts);
  auto msg = p->Next("call");
  ASSERT_TRUE(msg);
  const bj::value id = msg->at("id");
  p->Send(bj::object{{"type", "ctx"}, {"id", "q1"}, {"call", id}, {"op", "slow"}});
  p->Send(bj::object{{"type", "ctx"}, {"id", "q2"}, {"call", id}, {"op", "echo"}, {"args", {{"x", 1}}}});
  p->Send(bj::object{{"type", "ctx"}, {"id", "q3"}, {"call", id}, {"op", "fail"}});
  p->Send(bj::object{{"type", "ctx"}, {"id", "q4"}, {"call", "c999"}, {"op", "echo"}});
  // The slow one holds up none of the others.
  auto echoed = p->Next("ctx_result");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, (bj::object{{"type", "ctx_result"}, {"id", "q2"}, {"value", {{"x", 1}}}}));
  auto failed = p->Next("ctx_error");
  auto unknown = p->Next("ctx_error", 1);
  ASSERT_TRUE(failed && unknown);
  std::map<std::string, std::string> errors = {
      {std::string(failed->at("id").as_string()), std::string(failed->at("message").as_string())},
      {std::string(unknown->at("id").as_string()), std::string(unknown->at("message").as_string())}};
  EXPECT_EQ(errors, (std::map<std::string, std::string>{{"q3", "没有这张表"}, {"q4", "这次调用不接受回调"}}));
  EXPECT_EQ(p->Count("ctx_result"), 1u);
  release.Set();
  auto slow = p->Next("ctx_result", 1);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->at("id"), "q1");
  p->Send(bj::object{{"type", "result"}, {"id", id}});
  ASSERT_TRUE(await(got).ok());

  // A call without a handler takes no callbacks.
  auto plain = call("nA", "plain");
  auto m2 = p->Next("call", 1);
  ASSERT_TRUE(m2);
  p->Send(bj::object{{"type", "ctx"}, {"id", "q5"}, {"call", m2->at("id")}, {"op", "echo"}});
  auto refused = p->Next("ctx_error", 2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (bj::object{{"type", "ctx_error"}, {"id", "q5"}, {"message", "这次调用不接受回调"}}));
  p->Send(bj::object{{"type", "result"}, {"id", m2->at("id")}});
  ASSERT_TRUE(await(plain).ok());
}

TEST_F(HubTest, MessagesThatDoNotDecodeAreSkipped) {
  auto p = node("tok-a", "alpha");
  auto got = call("nA", "work");
  auto msg = p->Next("call");
  ASSERT_TRUE(msg);
  for (const char* junk : {"not json", "[1,2]", R"({"type":7})", R"({"type":"result","id":["c1"]})",
                           R"({"type":"hello","capabilities":[1]})", R"({"type":"unknown","id":"c1"})", "{}"})
    p->Send(std::string(junk));
  p->Send(bj::object{{"type", "result"}, {"id", msg->at("id")}, {"value", "fine"}});
  auto v = await(got);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, bj::value("fine"));
  EXPECT_EQ(hub_->Nodes()[0].Capabilities, std::vector<std::string>{"run"});
  EXPECT_FALSE(p->Ended());
}

TEST_F(HubTest, ACallForANodeThatIsNotConnectedFailsWithErrNoNode) {
  auto p = node("tok-a", "alpha");
  auto got = hub_->Call(base::Context::Background(), "nB", "run", "x", nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrNoNode()));
  EXPECT_EQ(got.error().Message(), "没有连着的节点");
  EXPECT_TRUE(base::Is(hub_->Pick("files", "nA").error(), ErrNoNode()));
  EXPECT_EQ(p->Count("call"), 0u);
}

TEST_F(HubTest, DisconnectClosesWithTokenRemovedAndFailsItsCalls) {
  auto p = node("tok-a", "alpha");
  hub_->Disconnect("nB");  // not connected: nothing happens
  auto got = call("nA", "work");
  ASSERT_TRUE(p->Next("call"));
  hub_->Disconnect("nA");
  auto f = p->CloseOf();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, 1008);
  EXPECT_EQ(f->reason, "token removed");
  auto v = await(got);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "节点 alpha 断开了");
  EXPECT_TRUE(hub_->Nodes().empty());
}

// A node answers only its own calls: callbacks for another connection's call
// reach nothing, and a second answer to a call changes nothing.
TEST_F(HubTest, ANodeReachesNoCallOfAnotherConnectionAndAnswersEachCallOnce) {
  auto a = node("tok-a", "alpha");
  auto b = node("tok-b", "beta");
  std::atomic<int> handled{0};
  CallOpts opts;
  opts.Handle = [&](const base::Context&, const std::string&, const bj::value&) -> base::Result<bj::value> {
    ++handled;
    return bj::value("secret value");
  };
  auto got = call("nB", "work", nullptr, opts);
  auto msg = b->Next("call");
  ASSERT_TRUE(msg);
  const bj::value id = msg->at("id");

  a->Send(bj::object{{"type", "ctx"}, {"id", "q1"}, {"call", id}, {"op", "secret"}});
  auto refused = a->Next("ctx_error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (bj::object{{"type", "ctx_error"}, {"id", "q1"}, {"message", "这次调用不接受回调"}}));
  a->Send(bj::object{{"type", "result"}, {"id", id}, {"value", "forged"}});
  EXPECT_EQ(handled.load(), 0);

  b->Send(bj::object{{"type", "result"}, {"id", id}, {"value", 1}});
  b->Send(bj::object{{"type", "result"}, {"id", id}, {"value", 2}});
  auto v = await(got);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, bj::value(1));
  // The connection goes on: the next call is answered as usual.
  auto next = call("nB", "again");
  auto m2 = b->Next("call", 1);
  ASSERT_TRUE(m2);
  b->Send(bj::object{{"type", "result"}, {"id", m2->at("id")}, {"value", 3}});
  auto v2 = await(next);
  ASSERT_TRUE(v2.ok()) << v2.error().Message();
  EXPECT_EQ(*v2, bj::value(3));
  EXPECT_EQ(hub_->Nodes().size(), 2u);
}

TEST_F(HubTest, AMessageOverSixtyFourMiBEndsTheConnection) {
  auto p = node("tok-a", "alpha");
  auto got = call("nA", "work");
  auto msg = p->Next("call");
  ASSERT_TRUE(msg);
  // Just at the limit is read.
  CallOpts opts;
  std::atomic<size_t> size{0};
  opts.Progress = [&](const bj::value& d) { size = d.as_string().size(); };
  auto big = call("nA", "big", nullptr, opts);
  auto m2 = p->Next("call", 1);
  ASSERT_TRUE(m2);
  const std::string head = R"({"type":"progress","id":")" + std::string(m2->at("id").as_string()) + R"(","data":")";
  p->Send(head + std::string((64u << 20) - head.size() - 2, 'x') + "\"}");
  ASSERT_TRUE(testkit::Eventually([&] { return size > 0; }, 120s));
  p->Send(bj::object{{"type", "result"}, {"id", m2->at("id")}});
  ASSERT_TRUE(await(big).ok());
  EXPECT_EQ(size.load(), (64u << 20) - head.size() - 2);

  (void)p->socket().Send(std::string((65u << 20), ' '));
  EXPECT_TRUE(p->End());
  auto v = await(got);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "节点 alpha 断开了");
  EXPECT_TRUE(hub_->Nodes().empty());
}

}  // namespace
}  // namespace pelmar::relay
