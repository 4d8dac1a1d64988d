/*
 * Exercises the agent and client ends of the protocol against each other and against raw JSON
 * lines. Pair joins a TestAgent to a TestClient, while RawAgent puts the test itself in the
 * client's place. The text of a prompt selects what TestAgent does: "wait" blocks until its
 * context ends, "fail" gives an error, and other text streams twenty updates and makes three calls
 * to the client before answering. Handlers run beside the test's own thread, so what they record
 * is atomic or behind a mutex, and tests poll with Eventually for effects they cannot wait on
 * directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/jsonrpc/test_peer.h"

namespace hoxel::acp {
namespace {

using namespace std::chrono_literals;
namespace bjson = pelmar::base::json;
using jsonrpc::testing::Eventually;
using jsonrpc::testing::kDeadline;

// Starts a new limit at each call, so that a slow step does not use up the time of the next.
base::Context deadline() { return base::Context::WithTimeout(base::Context::Background(), kDeadline); }

// An agent that streams the prompt's words back, asks the client a question
// and a permission, and otherwise waits for cancellation when told to.
struct TestAgent : Agent {
  // Borrowed: Pair or RawAgent owns the connection. Prompt calls back to the client through it, so
  // SetConn must have run by then.
  AgentSideConnection* conn = nullptr;
  std::atomic<int> promptsCancelled{0};
  std::atomic<int> promptsRunning{0};
  std::vector<std::string> cancels;
  // For each Cancel: whether the waiting prompt's context had ended already.
  std::vector<bool> promptEndedBeforeCancel;
  base::Context waiting = base::Context::Background();  // the running "wait" prompt's
  // Guards cancels, promptEndedBeforeCancel and waiting. Cancel can arrive while Prompt is still
  // blocked, so Prompt must not hold it while it waits.
  std::mutex m;

  void SetConn(AgentSideConnection* c) override { conn = c; }
  base::Result<InitializeResponse> Initialize(const base::Context&, const InitializeRequest& req) override {
    InitializeResponse r;
    r.protocolVersion = req.protocolVersion;
    r.agentCapabilities.loadSession = true;
    r.agentInfo = Implementation{{}, "test", std::nullopt, "1"};
    // Travels in the response's metadata, where the prompt test looks it up again with
    // MetaObject("steering").
    r.MutableMeta()["steering"] = bj::object{{"supported", true}};
    return r;
  }
  base::Result<NewSessionResponse> NewSession(const base::Context&, const NewSessionRequest& req) override {
    NewSessionResponse r;
    r.sessionId = "s-" + req.cwd;
    return r;
  }
  base::Result<PromptResponse> Prompt(const base::Context& ctx, const PromptRequest& req) override {
    // Only the first block counts; a prompt without blocks, or a first block without text, acts as
    // the empty text and takes the streaming path.
    std::string text = req.prompt.empty() ? "" : req.prompt[0].text.value_or("");
    if (text == "wait") {
      {
        std::lock_guard l(m);
        waiting = ctx;
      }
      // Raised only after waiting is stored, so a test that has seen the count reach 1 knows that
      // a following Cancel examines this prompt's context and not an earlier one.
      promptsRunning++;
      while (!ctx.Done()) ctx.Wait(kDeadline);
      // Reached only when the context has ended, because a Wait that merely runs out of time goes
      // round the loop again.
      promptsCancelled++;
      // Lowered before the answer is returned, so a caller holding the answer finds the count back
      // at 0. The next test step that waits for 1 then cannot be satisfied by this prompt.
      promptsRunning--;
      return PromptResponse{{}, "cancelled", nullptr};
    }
    // The error reaches the client as code -32800, "Request cancelled", which the table in
    // AgentSideErrorReplies expects.
    if (text == "fail") return base::Canceled();
    // Sends the texts "0" to "19" under one message id. The prompt test compares them by position,
    // so a lost, doubled or swapped update shows.
    for (int i = 0; i < 20; i++)
      (void)conn->SessionUpdate(
          req.sessionId, SessionUpdate::Chunk("agent_message_chunk", ContentBlock::Text(std::to_string(i)), "m1"));
    RequestPermissionRequest pr;
    pr.sessionId = req.sessionId;
    pr.toolCall = bj::object{{"toolCallId", "t1"}, {"title", "write"}};
    pr.options = {PermissionOption{{}, "ok", "Allow", "allow_once"}};
    // A request in the opposite direction while the prompt is still unanswered: it can finish only
    // if the client's connection goes on serving requests while its own Prompt call waits.
    auto perm = conn->RequestPermission(ctx, pr);
    if (!perm.ok()) return perm.error();
    auto ask = conn->CallExtension(ctx, "_hoxel/ask", bj::object{{"sessionId", req.sessionId}});
    if (!ask.ok()) return ask.error();
    // TestClient does not know this method, so a failure is the expected result. It is recorded as
    // text below and not returned, which would fail the prompt.
    auto other = conn->CallExtension(ctx, "_hoxel/other", bj::object{});
    PromptResponse r;
    r.stopReason = "end_turn";
    // Carries what the client answered back to the test inside the prompt's response, so the whole
    // round trip can be checked from the caller's side.
    r.MutableMeta()["seen"] = bj::object{{"permission", perm->outcome.optionId.value_or("")},
                                         {"ask", *ask},
                                         {"other", other.ok() ? "ok" : other.error().Message()}};
    return r;
  }
  void Cancel(const CancelNotification& n) override {
    std::lock_guard l(m);
    cancels.push_back(n.sessionId);
    // Read at the moment the cancel is heard: false means that the waiting prompt's context was
    // still live then.
    promptEndedBeforeCancel.push_back(waiting.Done());
  }
  base::Result<bj::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                const bj::value& params) override {
    if (method == "_hoxel/rewind") {
      // CloseSessionRequest serves here for its sessionId. Params that do not decode, such as the
      // string "x", return the decoding error, which the client sees as -32602.
      auto r = DecodeParams<CloseSessionRequest>(params);
      if (!r.ok()) return r.error();
      return bj::value{{"sessionId", r->sessionId}};
    }
    // Methods not handled above go to the base class, whose answer is "Method not found" with the
    // method's name as data.
    return Agent::HandleExtensionMethod(ctx, method, params);
  }
};

struct TestClient : Client {
  std::mutex m;
  std::vector<std::string> seen;  // update texts in arrival order
  void SessionUpdate(const SessionNotification& n) override {
    std::lock_guard l(m);
    seen.emplace_back(n.update.ContentText());
  }
  base::Result<RequestPermissionResponse> RequestPermission(const base::Context&,
                                                            const RequestPermissionRequest& req) override {
    // at(0) throws on an empty list, so a request must offer at least one option; TestAgent offers
    // one, "ok".
    return RequestPermissionResponse::Selected(req.options.at(0).optionId);
  }
  base::Result<bj::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                const bj::value& params) override {
    // Boost.JSON makes an object of a list of pairs that begin with strings, so this is
    // {"answers":{"q1":["yes"]}}, the text the prompt test expects.
    if (method == "_hoxel/ask") return bj::value{{"answers", {{"q1", bj::array{"yes"}}}}};
    return Client::HandleExtensionMethod(ctx, method, params);
  }
};

// The connections hold plain pointers to agent and client, so they are declared after them and
// destroyed first. Reordering the members would leave a connection pointing at a destroyed
// handler.
struct Pair {
  TestAgent agent;
  TestClient client;
  std::unique_ptr<AgentSideConnection> a;
  std::unique_ptr<ClientSideConnection> c;
  // The options go to the agent's side only; the client's connection keeps its defaults.
  explicit Pair(ConnOptions agentOpts = {}) {
    auto [sa, sc] = jsonrpc::PipePair();
    a = std::make_unique<AgentSideConnection>(&agent, std::move(sa), agentOpts);
    c = std::make_unique<ClientSideConnection>(&client, std::move(sc));
  }
};

PromptRequest promptOf(std::string session, std::string text) {
  PromptRequest p;
  p.sessionId = std::move(session);
  p.prompt = {ContentBlock::Text(std::move(text))};
  return p;
}

// What a sent message may hold: blocks of the five types with what each
// cannot go without.
TEST(Schema, ContentBlocksAreDecodedByType) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The rows mark where the line runs: empty text passes but null does not, an image passes with
  // data or a uri alone, a resource_link needs its name, and a resource needs text or a blob
  // beside its uri.
  const Case cases[] = {
      {R"({"type":"text","text":"hi"})", true},
      {R"({"type":"text","text":""})", true},
      {R"({"type":"image","data":"aGk=","mimeType":"image/png"})", true},
      {R"({"type":"image","uri":"file:///a.png"})", true},
      {R"({"type":"audio","data":"aGk=","mimeType":"audio/wav"})", true},
      {R"({"type":"resource_link","uri":"file:///a.txt","name":"a.txt"})", true},
      {R"({"type":"resource","resource":{"uri":"pelmar://references","text":"t"}})", true},
      {R"({"type":"resource","resource":{"uri":"x","blob":"aGk="}})", true},
      {R"({"type":"bogus"})", false},
      {R"({"text":"no type"})", false},
      {R"({"type":"text"})", false},
      {R"({"type":"text","text":null})", false},
      {R"({"type":"text","text":7})", false},
      {R"({"type":"image"})", false},
      {R"({"type":"image","data":5})", false},
      {R"({"type":"audio","mimeType":"audio/wav"})", false},
      {R"({"type":"resource_link","uri":"file:///a.txt"})", false},
      {R"({"type":"resource","resource":{"uri":"x"}})", false},
      {R"({"type":"resource"})", false},
      {R"("text")", false},
      {"7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto b = DecodeContentBlock(pelmar::base::json::Parse(c.json).value());
    EXPECT_EQ(b.ok(), c.ok);
    if (!b.ok()) {
      // Checks the kind of the error and not its wording, which is printed only when the check
      // fails.
      EXPECT_TRUE(pelmar::base::Is(b.error(), pelmar::base::Kind::kInvalid)) << b.error().Message();
    }
  }
}

TEST(Conn, PromptTurnDeliversUpdatesInOrderBeforeItsAnswer) {
  Pair p;
  auto init = p.c->Initialize(deadline(), InitializeRequest{});
  ASSERT_TRUE(init.ok()) << init.error().Message();
  EXPECT_TRUE(init->agentCapabilities.loadSession);
  ASSERT_NE(init->MetaObject("steering"), nullptr);
  NewSessionRequest nr;
  nr.cwd = "/w";
  auto s = p.c->NewSession(deadline(), nr);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->sessionId, "s-/w");
  // Repeated because an answer overtaking an update would be a race, which a single round could
  // miss.
  for (int round = 0; round < 20; round++) {
    {
      std::lock_guard l(p.client.m);
      // Emptied so that a round compares its own twenty updates only.
      p.client.seen.clear();
    }
    auto r = p.c->Prompt(deadline(), promptOf(s->sessionId, "hi"));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->stopReason, "end_turn");
    std::vector<std::string> want;
    for (int i = 0; i < 20; i++) want.push_back(std::to_string(i));
    std::lock_guard l(p.client.m);
    // Compared straight after Prompt returns, without polling: an update delivered later than the
    // answer would leave the list short and fail here.
    ASSERT_EQ(p.client.seen, want) << "round " << round;
    const bj::object* seen = r->MetaObject("seen");
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->at("permission"), "ok");
    EXPECT_EQ(bjson::Write(seen->at("ask")), R"({"answers":{"q1":["yes"]}})");
    EXPECT_EQ(seen->at("other"), R"(rpc error -32601: Method not found ({"method":"_hoxel/other"}))");
  }
}

// An agent-side connection whose client is the test, in raw lines.
struct RawAgent {
  // Declared first for the same reason as in Pair: a points to it and has to be destroyed before
  // it.
  TestAgent agent;
  std::unique_ptr<AgentSideConnection> a;
  std::unique_ptr<jsonrpc::testing::RawEnd> raw;
  explicit RawAgent(ConnOptions o = {}) {
    auto [sa, sr] = jsonrpc::PipePair();
    a = std::make_unique<AgentSideConnection>(&agent, std::move(sa), o);
    raw = std::make_unique<jsonrpc::testing::RawEnd>(std::move(sr));
  }
};

TEST(Conn, ClientsThatTakeUpdatesOverGetThemWhole) {
  // A client with both forms gets every decoded update through the one that
  // takes it over, with every member as sent, in order.
  struct TakingClient : TestClient {
    int kept = 0;  // updates that came through the const form
    std::vector<std::string> taken;
    void SessionUpdate(const SessionNotification&) override {
      std::lock_guard l(m);
      kept++;
    }
    void SessionUpdate(SessionNotification&& n) override {
      // Takes the contents out before locking, as a client that keeps its updates would, so the
      // record below is made from the moved value.
      SessionNotification mine = std::move(n);
      std::lock_guard l(m);
      // Encoding must give back the very text that was sent, in the same order of members. That
      // covers the unknown "future" member and the unknown kind "a_kind_of_later", neither of
      // which may be dropped.
      taken.push_back(bjson::Write(Encode(mine)));
    }
  } client;
  auto [sc, sr] = jsonrpc::PipePair();
  ClientSideConnection c(&client, std::move(sc));
  jsonrpc::testing::RawEnd raw(std::move(sr));
  const std::vector<std::string> params = {
      R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","messageId":"m","content":{"type":"text","text":"hé"},"_meta":{"hoxel":{"subagent":"t9"}}},"future":[1,2]})",
      R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read","rawInput":{"path":"/a"}}})",
      R"({"sessionId":"s","update":{"sessionUpdate":"a_kind_of_later","x":null}})",
  };
  // These lines have no id, which makes them notifications: no reply comes to wait for, hence the
  // polling below.
  for (const auto& p : params) raw.Send(R"({"jsonrpc":"2.0","method":"session/update","params":)" + p + "}");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(client.m);
    return client.taken.size() == params.size();
  }));
  std::lock_guard l(client.m);
  EXPECT_EQ(client.taken, params);
  EXPECT_EQ(client.kept, 0);
}

TEST(Conn, AgentSideErrorReplies) {
  struct Case {
    const char* request;
    const char* error;
  };
  // Method not found is reached by an extension method that TestAgent passes to its base, and by
  // session/load and fs/read_text_file, for which it has no code. The two Invalid params rows
  // differ in depth: one has params of the wrong type, the other a single wrong field, which the
  // message names.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"_hoxel/foo","params":{}})",
       R"({"code":-32601,"message":"Method not found","data":{"method":"_hoxel/foo"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"_hoxel/rewind","params":"x"})",
       R"({"code":-32602,"message":"Invalid params","data":"json: cannot unmarshal string into type object"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"session/new","params":{"cwd":5}})",
       R"({"code":-32602,"message":"Invalid params","data":"json: cannot unmarshal number into field cwd of type string"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"session/load","params":{"sessionId":"a","cwd":"/"}})",
       R"({"code":-32601,"message":"Method not found","data":{"method":"session/load"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"fs/read_text_file","params":{}})",
       R"({"code":-32601,"message":"Method not found","data":{"method":"fs/read_text_file"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"text","text":"fail"}]}})",
       R"({"code":-32800,"message":"Request cancelled"})"},
  };
  // One connection serves all the rows, so an error reply must also leave it fit for the next
  // request. Reading a reply before sending again keeps the pairs matched.
  RawAgent r;
  for (const Case& c : cases) {
    r.raw->Send(c.request);
    bj::value resp = r.raw->Next();
    ASSERT_TRUE(resp.is_object()) << c.request;
    EXPECT_EQ(bjson::Write(resp.at("error")), c.error) << c.request;
  }
}

TEST(Conn, UnknownKeysAndMetaPassThrough) {
  // The three literals join into one JSON text, in which "future" is a key that the server's type
  // has no field for.
  const char* in =
      R"({"cwd":"/p","mcpServers":[{"name":"fs","command":"srv","args":["-x"],"env":[{"name":"K","value":"v"}],"future":1},)"
      R"({"type":"http","name":"web","url":"http://127.0.0.1:1/mcp","headers":[]}],)"
      R"("_meta":{"hoxel":{"mode":"plan"}},"additionalDirectories":["/q"]})";
  auto v = bjson::Parse(in);
  ASSERT_TRUE(v.ok());
  auto req = DecodeParams<NewSessionRequest>(*v);
  ASSERT_TRUE(req.ok()) << req.error().Message();
  ASSERT_EQ(req->mcpServers.size(), 2u);
  EXPECT_EQ(req->mcpServers[0].env.at(0).value, "v");
  EXPECT_EQ(req->mcpServers[1].type, "http");
  ASSERT_NE(req->MetaObject("hoxel"), nullptr);
  EXPECT_EQ(req->MetaObject("hoxel")->at("mode"), "plan");
  // Both sides are written with sorted keys because only the contents have to survive here. The
  // update further down is compared unsorted, so its order has to survive too.
  EXPECT_EQ(bjson::Write(Encode(*req), {.sort_keys = true}), bjson::Write(*v, {.sort_keys = true}));

  // Updates stay the objects they were, read through accessors.
  auto u = bjson::Parse(
      R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","messageId":"m","content":{"type":"text","text":"hé","annotations":{"x":1}},)"
      R"("_meta":{"hoxel":{"subagent":"t9"}}}})");
  ASSERT_TRUE(u.ok());
  auto n = DecodeParams<SessionNotification>(*u);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->update.Kind(), "agent_message_chunk");
  EXPECT_EQ(n->update.MessageId(), "m");
  EXPECT_EQ(n->update.ContentText(), "hé");
  ASSERT_NE(n->update.HoxelMeta(), nullptr);
  EXPECT_EQ(n->update.HoxelMeta()->at("subagent"), "t9");
  ASSERT_TRUE(n->update.Content().has_value());
  // annotations has no field of its own in the content block, so decoding keeps it in extra, from
  // where it can be written again.
  EXPECT_TRUE(n->update.Content()->extra.contains("annotations"));
  EXPECT_EQ(bjson::Write(Encode(*n)), bjson::Write(*u));

  // An empty text chunk keeps its text member.
  EXPECT_EQ(bjson::Write(Encode(ContentBlock::Text(""))), R"({"type":"text","text":""})");
}

TEST(Conn, CancelEndsThePendingPromptWhenAsked) {
  // With this option the agent's connection ends a waiting prompt's context itself; TestAgent's
  // Cancel only records the call.
  Pair p(ConnOptions{.cancelPendingPrompt = true});
  // By session/cancel.
  auto f = std::async(std::launch::async, [&] { return p.c->Prompt(deadline(), promptOf("s1", "wait")); });
  ASSERT_TRUE(Eventually([&] { return p.agent.promptsRunning.load() == 1; }));
  ASSERT_TRUE(p.c->Cancel(CancelNotification{{}, "s1"}).ok());
  auto r = f.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");
  {
    // The agent heard of the cancel before its prompt's context ended.
    std::lock_guard l(p.agent.m);
    EXPECT_EQ(p.agent.cancels, std::vector<std::string>{"s1"});
    EXPECT_EQ(p.agent.promptEndedBeforeCancel, std::vector<bool>{false});
  }
  // By a further prompt for the same session.
  auto g = std::async(std::launch::async, [&] { return p.c->Prompt(deadline(), promptOf("s1", "wait")); });
  ASSERT_TRUE(Eventually([&] { return p.agent.promptsRunning.load() == 1; }));
  // Uses the same session as the waiting prompt, which is what ends that one. This prompt then
  // runs through the streaming path to its own answer.
  auto h = std::async(std::launch::async, [&] { return p.c->Prompt(deadline(), promptOf("s1", "hi")); });
  EXPECT_TRUE(g.get().ok());
  EXPECT_TRUE(h.get().ok());
  // One prompt was ended by session/cancel and one by the further prompt, which makes 2; the "hi"
  // prompt does not count.
  EXPECT_EQ(p.agent.promptsCancelled.load(), 2);
}

TEST(Conn, WithoutTheOptionCancelLeavesThePromptToTheAgent) {
  Pair p;
  auto f = std::async(std::launch::async, [&] { return p.c->Prompt(deadline(), promptOf("s1", "wait")); });
  ASSERT_TRUE(Eventually([&] { return p.agent.promptsRunning.load() == 1; }));
  ASSERT_TRUE(p.c->Cancel(CancelNotification{{}, "s1"}).ok());
  // Waits until the agent has recorded the cancel, as the zero checked next would mean nothing
  // before that.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(p.agent.m);
    return p.agent.cancels.size() == 1;
  }));
  EXPECT_EQ(p.agent.promptsCancelled.load(), 0);
  // Closing the connection fails the prompt at once and ends the agent's request context.
  p.c->Close();
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kNotConnected));
  ASSERT_TRUE(Eventually([&] { return p.agent.promptsCancelled.load() == 1; }));
}

TEST(Conn, ClosingThePeerFailsPendingCallsAtOnce) {
  Pair p;
  // The background context has no time limit, so the failure expected below can come only from the
  // peer's closing.
  auto f =
      std::async(std::launch::async, [&] { return p.c->Prompt(base::Context::Background(), promptOf("s", "wait")); });
  ASSERT_TRUE(Eventually([&] { return p.agent.promptsRunning.load() == 1; }));
  p.a->Close();  // the agent's side of the stream ends
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kNotConnected));
  // The agent's handler saw its context end.
  ASSERT_TRUE(Eventually([&] { return p.agent.promptsCancelled.load() == 1; }));
  // The client has not called Close: its connection ends because the other end of the stream did.
  EXPECT_TRUE(p.c->WaitClosed(deadline()));
}

TEST(Conn, CallerGivingUpCancelsTheRemoteRequest) {
  Pair p;
  // Cancelled from the test's thread while the call waits on it in another, so the test decides
  // when the caller gives up.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto f = std::async(std::launch::async, [&] { return p.c->Prompt(ctx, promptOf("s", "wait")); });
  ASSERT_TRUE(Eventually([&] { return p.agent.promptsRunning.load() == 1; }));
  ctx.Cancel();
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  // Distinct from kNotConnected in the closing tests, so a caller can tell its own giving up from
  // a lost connection.
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kCanceled));
  // Polled because the local call returns without waiting for the agent's handler to notice that
  // its context ended.
  ASSERT_TRUE(Eventually([&] { return p.agent.promptsCancelled.load() == 1; }));
  // Giving up one request must leave the connection open for others.
  EXPECT_FALSE(p.c->Closed());
}

}  // namespace
}  // namespace hoxel::acp
