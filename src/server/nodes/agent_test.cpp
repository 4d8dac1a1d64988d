// Assistant turns on nodes without sockets: the pipe on its own, and the
// server's hook joined through a fake hub to the node's side of the call in
// the same process, where a fake assistant answers each line it gets.
#include "server/nodes/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "accounts/store.h"
#include "agent/fake.h"
#include "nodes/registry.h"
#include "relay/fake.h"
#include "server/nodes/internal.h"
#include "server/nodes/nodes.h"
#include "server/test_util.h"
#include "testkit/capture.h"
#include "testkit/wait.h"

namespace pelmar::server::nodes {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Everything the assistant can read from the pipe until it ends.
std::string readAll(base::Stream& s) {
  std::string out;
  char buf[7];  // small, so lines arrive in pieces
  for (;;) {
    auto got = s.Read(buf, sizeof buf);
    if (!got.ok() || *got == 0) return out;
    out.append(buf, *got);
  }
}

// Reads until the text holds want (or the pipe ends).
std::string readUntil(base::Stream& s, const std::string& want) {
  std::string out;
  char buf[64];
  while (out.find(want) == std::string::npos) {
    auto got = s.Read(buf, sizeof buf);
    if (!got.ok() || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(RelayPipe, CompleteLinesWaitForTheNodeAndClosingHappensOnce) {
  base::ManualClock clock;
  std::atomic<int> cancels{0};
  auto pipe = std::make_shared<relayPipe>(clock, [&] { ++cancels; });
  const base::Context ctx = base::Context::Background();

  ASSERT_TRUE(pipe->Write("ab").ok());
  ASSERT_TRUE(pipe->Write("c\nd\n").ok());
  EXPECT_EQ(pipe->toNode(ctx, 20s), (std::vector<std::string>{"abc", "d"}));
  // An incomplete line waits for its newline.
  ASSERT_TRUE(pipe->Write("e").ok());

  // Nothing waits: the answer is an empty list once 20 s have passed.
  std::vector<std::string> got{"unset"};
  std::thread recv([&] { got = pipe->toNode(ctx, 20s); });
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(19s);
  EXPECT_EQ(got, std::vector<std::string>{"unset"});
  clock.Advance(1s);
  recv.join();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(clock.Pending(), 0u);

  // A line of the node reaches the assistant's reads, and fromNode returns
  // once it has been read.
  std::thread node([&] { EXPECT_TRUE(pipe->fromNode("{\"id\":1}").ok()); });
  EXPECT_EQ(readUntil(*pipe, "\n"), "{\"id\":1}\n");
  node.join();

  // A node still waiting fails when the pipe closes; closing twice cancels
  // the call once; after it, reads end and writes fail.
  std::thread late([&] { EXPECT_FALSE(pipe->fromNode("never read").ok()); });
  pipe->Close();
  pipe->Close();
  late.join();
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(readAll(*pipe), "");
  EXPECT_FALSE(pipe->Write("x\n").ok());
  // A recv after the close answers at once with nothing.
  EXPECT_TRUE(pipe->toNode(ctx, 20s).empty());
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(RelayPipe, ARecvEndsWithItsContext) {
  base::ManualClock clock;
  auto pipe = std::make_shared<relayPipe>(clock, nullptr);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::vector<std::string> got{"unset"};
  std::thread recv([&] { got = pipe->toNode(ctx, 20s); });
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  ctx.Cancel();
  recv.join();
  EXPECT_TRUE(got.empty());
  // Lines written after it wait for the next recv.
  ASSERT_TRUE(pipe->Write("later\n").ok());
  EXPECT_EQ(pipe->toNode(base::Context::Background(), 20s), std::vector<std::string>{"later"});
}

TEST(RelayPipe, TheTokenNameEndsWithTheProjectsLastEightCharacters) {
  testing::useEnglish();
  EXPECT_EQ(nodeTurnTokenName("local-0123456789ab"), "Assistant on computer · chat 456789ab");
  EXPECT_EQ(nodeTurnTokenName("shop1234"), "Assistant on computer · chat shop1234");
  EXPECT_EQ(nodeTurnTokenName("p1"), "Assistant on computer · chat p1");
}

// The node's assistant: announces Claude Code and answers each line it is
// given with "echo:<line>"; "bye" ends the engine well, "fail" with an error.
class echoAgent : public agent::FakeAgent {
 public:
  std::vector<std::string> NodeEngines() override { return {"claude-code"}; }
  bj::value NodeModels() override { return bj::array{bj::object{{"engine", "claude-code"}, {"name", "Claude Code"}}}; }
  base::Status ServeNodeACP(const base::Context& ctx, const bj::value& args,
                            std::shared_ptr<base::Stream> stream) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      served.push_back(args);
    }
    std::string buf;
    char chunk[256];
    while (!ctx.Done()) {
      auto got = stream->Read(chunk, sizeof chunk);
      if (!got.ok() || *got == 0) return base::Ok();
      buf.append(chunk, *got);
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line == "bye") return base::Ok();
        if (line == "fail") return base::Error(base::Kind::kOther, "the engine stopped");
        PELMAR_TRY(stream->Write("echo:" + line + "\r\n"));
      }
    }
    return base::Ok();
  }
  std::vector<bj::value> served;  // guarded by mu
};

// A server deployment with a member and a fake hub, whose calls run on a
// computer: a second service with the echo assistant, as a node client
// would run them.
class NodeTurns : public ::testing::Test {
 protected:
  NodeTurns()
      : server([](Registry& r) { registerNodes(r); }, [](config::Config& cfg) { cfg.Server = true; },
               [this](Services& sv) { sv.nodeHub = [this](relay::AuthFn) { return hub; }; }),
        computer([](Registry& r) { registerNodes(r); }, {}, [this](Services& sv) { sv.root = assistant; }) {
    view = server.readyProject("p1");
    member = testing::signUp(server.s).member.user.id;
    auto made = nodeRegistryOf(server.s)->CreateFor("Laptop", member);
    EXPECT_TRUE(made.ok());
    node = made->record.id;
    std::lock_guard<std::mutex> lock(hub->mu);
    hub->onCall = [this](const base::Context& ctx, const relay::FakeHub::CallRecord& c,
                         const relay::CallOpts& opts) -> base::Result<bj::value> {
      relay::Call call;
      call.ID = "c1";
      call.Cap = c.cap;
      call.Op = c.op;
      call.Args = c.args;
      call.request = [&opts](const base::Context& cb, const std::string& op, const bj::value& args) {
        return opts.Handle(cb, op, args);
      };
      call.progress = [&opts](const bj::value& data) { opts.Progress(data); };
      return nodeCap(computer.s, ctx, call, "http://team.example");
    };
  }

  void connect(std::vector<std::string> caps) {
    hub->Connect(relay::Node{node, "m1", "mia-laptop", std::move(caps), std::chrono::system_clock::now()});
  }
  std::vector<std::string> turnTokens() {
    std::vector<std::string> out;
    for (const accounts::Token& t : accountsOf(server.s)->Tokens(member)) out.push_back(t.name);
    return out;
  }

  std::shared_ptr<echoAgent> assistant = std::make_shared<echoAgent>();
  std::shared_ptr<relay::FakeHub> hub = std::make_shared<relay::FakeHub>();
  testing::TestServer server;
  testing::TestServer computer;
  Server view;
  std::string member, node;
  const bj::object shipped{{"engine", "claude-code"}, {"project", "local-0123456789ab"}, {"server", "ignored"}};
};

TEST_F(NodeTurns, AnEngineConnectionCarriesLinesBothWaysWithATokenForItsLife) {
  connect({"run", "agent", "agent:claude-code"});
  // The computer announces its engine.
  const std::vector<std::string> caps = nodeCapabilities(computer.s);
  ASSERT_GE(caps.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(caps.end() - 2, caps.end()),
            (std::vector<std::string>{"agent", "agent:claude-code"}));  // last, after the other capabilities

  struct Case {
    const char* name;
    std::string last;  // the assistant's last line, or empty: it closes the stream
    std::string logged;
  };
  const Case cases[] = {
      {"the engine ends on the node", "bye", ""},
      {"the engine fails on the node", "fail", "到节点 " + node + " 的助手管道断了：the engine stopped"},
      {"the assistant closes the stream", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture log;
    auto stream = nodeACP(view, node, "claude-code", shipped);
    ASSERT_TRUE(stream.ok()) << stream.error().Message();
    ASSERT_TRUE((*stream)->Write("{\"jsonrpc\":\"2.0\",").ok());
    ASSERT_TRUE((*stream)->Write("\"id\":1}\nsecond\n").ok());
    EXPECT_EQ(readUntil(**stream, "echo:second\n"), "echo:{\"jsonrpc\":\"2.0\",\"id\":1}\necho:second\n");
    // During the turn the owner has the turn's token, and the node got it
    // with the link's own address.
    EXPECT_EQ(turnTokens(), std::vector<std::string>{"Assistant on computer · chat 456789ab"});
    {
      std::lock_guard<std::mutex> lock(assistant->mu);
      ASSERT_FALSE(assistant->served.empty());
      const bj::object& args = assistant->served.back().as_object();
      EXPECT_EQ(args.at("server"), "http://team.example");
      EXPECT_TRUE(std::string(args.at("token").as_string()).starts_with("pelmar_pat_"));
      EXPECT_EQ(args.at("can_push"), false);
      EXPECT_EQ(args.at("project"), "local-0123456789ab");
    }
    if (c.last.empty()) {
      (*stream)->Close();
    } else {
      ASSERT_TRUE((*stream)->Write(c.last + "\n").ok());
      EXPECT_EQ(readAll(**stream), "");
    }
    EXPECT_TRUE(testkit::Eventually([&] { return turnTokens().empty(); })) << turnTokens().size();
    if (c.logged.empty()) {
      EXPECT_EQ(log.text().find("助手管道断了"), std::string::npos) << log.text();
    } else {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
  }
}

TEST_F(NodeTurns, OpeningRefusesWhatCannotRunTheEngine) {
  const std::string notConnected =
      "Your computer isn't connected to the server: open Pelmar on your computer and check Settings → Nodes is "
      "connected (or switch back to the server's assistant in the conversation's engine menu)";
  auto shared = nodeRegistryOf(server.s)->CreateFor("Rack", "");
  ASSERT_TRUE(shared.ok());
  struct Case {
    const char* name;
    std::string node, engine;
    std::vector<std::string> caps;
    std::string error;
  };
  const Case cases[] = {
      {"no token",
       "n000000000000",
       "claude-code",
       {},
       "This computer's node token was deleted: reconnect it in Settings → Nodes"},
      {"no owner",
       shared->record.id,
       "claude-code",
       {},
       "This node doesn't belong to an account, so it can't run conversations: create a token for your own "
       "computer in Settings → Nodes"},
      {"offline", node, "claude-code", {}, notConnected},
      {"without that engine", node, "codex", {"agent", "agent:claude-code"}, notConnected},
  };
  for (const Case& c : cases) {
    if (!c.caps.empty()) connect(c.caps);
    auto got = nodeACP(view, c.node, c.engine, shipped);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
  EXPECT_TRUE(turnTokens().empty());
}

TEST_F(NodeTurns, TheComputersAgentCapability) {
  base::Context ctx = base::Context::Background();
  auto call = [&](const char* op, bj::value args) {
    relay::Call c;
    c.ID = "c1";
    c.Cap = "agent";
    c.Op = op;
    c.Args = std::move(args);
    c.request = [](const base::Context&, const std::string&, const bj::value&) -> base::Result<bj::value> {
      return base::Error(base::Kind::kOther, "no server here");
    };
    c.progress = [](const bj::value&) {};
    return nodeCap(computer.s, ctx, c, "http://team.example");
  };
  auto models = call("models", nullptr);
  ASSERT_TRUE(models.ok());
  EXPECT_EQ(*models, assistant->NodeModels());
  auto other = call("turn", nullptr);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "Unknown operation: agent/turn");
  for (const char* bad : {"Shop", "", "../x"}) {
    auto got = call("acp", bj::object{{"engine", "claude-code"}, {"project", bad}});
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message(), std::string("Invalid project id: \"") + bad + "\"");
  }
  EXPECT_FALSE(call("acp", bj::value("not an object")).ok());
  std::lock_guard<std::mutex> lock(assistant->mu);
  EXPECT_TRUE(assistant->served.empty());
}

}  // namespace
}  // namespace pelmar::server::nodes
