/*
 * Exercises a chat session's Stop, Withdraw, Rewind and task calls against agents that live in the
 * test process. A test creates the session over an agent, starts a turn with Send, ends it through
 * Stop or the agent's Cancel, then checks the returned value and the kinds of event left in the
 * session. CancellableAgent and the test share flags under one mutex, because a turn's Prompt
 * blocks while the test goes on. Where the turn is ended directly on the agent, its end has to be
 * polled for before the events are checked.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "base/json.h"
#include "hoxel/chatlog/rules.h"
#include "hoxel/chatlog/session.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/test_peer.h"
#include "testkit/temp_dir.h"

namespace hoxel::chatlog {
namespace {

namespace bjson = pelmar::base::json;
using jsonrpc::testing::Eventually;
using namespace std::chrono_literals;

// An engine whose turn runs until it is cancelled; it streams a text first
// when told to, and confirms every withdrawal.
struct CancellableAgent : Agent {
  // Points at the test's own variable, because the session can only be created once the agent
  // exists. It must be set before the first Send when streamFirst is on, since Prompt dereferences
  // it.
  std::shared_ptr<Session>* session = nullptr;
  bool streamFirst = false;
  std::string rewindError;  // when set, _hoxel/rewind fails with it
  std::string newSession;
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  bool started = false;
  std::vector<std::string> methods;

  base::Result<bj::value> CallExtension(const base::Context&, std::string_view method, const bj::value& p) override {
    {
      std::lock_guard l(m);
      methods.emplace_back(method);
    }
    if (method == acpx::kSteering) return bj::value{{"outcome", "injected"}};
    if (method == acpx::kWithdraw) return bj::value{{"withdrawn", p.at("messageIds")}};
    if (method == acpx::kRewind) {
      // The engine's text travels in the error's data, under "error"; the message itself stays the
      // generic "Internal error".
      if (!rewindError.empty()) {
        bj::value data = {{"error", rewindError}};
        return jsonrpc::MakeError(-32603, "Internal error", &data);
      }
      // With newSession empty the asked session id comes back unchanged; otherwise the rewind
      // answers with a different id for the session to go on under.
      return bj::value{{"sessionId", newSession.empty() ? p.at("sessionId") : bj::value(newSession)}};
    }
    return jsonrpc::MethodNotFound(method);
  }
  // The flag stays set until a Prompt consumes it, so a cancel that arrives before Prompt begins
  // to wait still ends that turn.
  base::Status Cancel(const base::Context&, const acp::CancelNotification&) override {
    std::lock_guard l(m);
    cancelled = true;
    cv.notify_all();
    return {};
  }
  base::Result<acp::PromptResponse> Prompt(const base::Context&, const acp::PromptRequest&) override {
    // The chunk is handed over before started is set, so once waitStarted returns true the session
    // has already been given the output.
    if (streamFirst)
      (*session)->Update(acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text("working"), "m"));
    std::unique_lock l(m);
    started = true;
    cv.notify_all();
    // The wait gives up after 10 seconds and its result is ignored, so a turn nobody cancels also
    // ends as "cancelled" instead of hanging the test.
    cv.wait_for(l, 10s, [&] { return cancelled; });
    // Cleared under the lock so that the next turn blocks again; left set, it would end that turn
    // at once.
    cancelled = false;
    return acp::PromptResponse{{}, "cancelled", nullptr};
  }
  // Gives false after 10 seconds. Nothing resets started, so this tells only that the agent's
  // first turn has begun, not a later one.
  bool waitStarted() {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return started; });
  }
};

Options opts(std::string file) {
  Options o;
  o.File = std::move(file);
  o.Steering = true;
  o.RetryWaits = std::vector<std::chrono::milliseconds>{};
  o.SteerInterval = 1ms;
  o.StopPoll = 1ms;
  return o;
}

std::vector<acp::ContentBlock> text(std::string s) { return {acp::ContentBlock::Text(std::move(s))}; }

// The turn's end is recorded (its task marks the turn over just before).
bool turnEnded(Session& s) {
  // A turn_end of any earlier turn counts too, so this suits only a session with a single turn.
  for (const auto& e : s.Events())
    if (e.Kind == "turn_end") return true;
  return false;
}

TEST(Stop, BeforeAnyOutputRewindsTheMessageAway) {
  // An empty string lets the engine's rewind succeed, the other makes it fail. The message must
  // come back and the log must end up empty in both cases.
  for (const char* rewindError : {"", "message u1 not found in this session"}) {
    pelmar::testkit::TempDir dir;
    CancellableAgent agent;
    agent.rewindError = rewindError;
    // The agent is declared first, so it is destroyed after s, which holds a pointer to it.
    auto s = *Session::New(&agent, "s1", opts(dir / "c.jsonl"));
    agent.session = &s;
    ASSERT_TRUE(s->Send(base::Context::Background(), text("the message"), "u1", false).ok());
    ASSERT_TRUE(agent.waitStarted());
    auto r = s->Stop(base::Context::Background());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(r->RolledBack) << rewindError;
    // Comparing the whole text also pins which members are left out: nothing but content and
    // rolledBack is written.
    EXPECT_EQ(bjson::Write(bjson::ToValue(*r)),
              R"({"content":[{"type":"text","text":"the message"}],"rolledBack":true})");
    EXPECT_TRUE(s->Events().empty());
    // ReadFile also gives an empty list for a missing file and skips lines that do not decode, so
    // this shows that no event can be read back, not that the file has zero bytes.
    EXPECT_TRUE(ReadFile(dir / "c.jsonl")->empty());
  }
}

TEST(Stop, AfterOutputWithdrawsUnreadSteeringMessages) {
  CancellableAgent agent;
  agent.streamFirst = true;
  auto s = *Session::New(&agent, "s1", opts(""));
  agent.session = &s;
  ASSERT_TRUE(s->Send(base::Context::Background(), text("start"), "u1", false).ok());
  ASSERT_TRUE(agent.waitStarted());
  // Sent while Prompt is still blocked, so it joins the running turn instead of starting one.
  auto steered = s->Send(base::Context::Background(), text("and this"), "u2", false);
  ASSERT_TRUE(steered.ok());
  ASSERT_TRUE(steered->Steered);
  auto r = s->Stop(base::Context::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->RolledBack);
  EXPECT_EQ(r->Withdrawn, 1);
  ASSERT_EQ(r->Content.size(), 1u);
  EXPECT_EQ(r->Content[0].at("text"), "and this");
  std::vector<std::string> kinds;
  for (const auto& e : s->Events()) kinds.push_back(e.Kind);
  // The user event of u2 is gone while that of u1 stays, and "update" is the streamed chunk. There
  // is no polling here: turn_end must be recorded by the time Stop returns.
  EXPECT_EQ(kinds, (std::vector<std::string>{"user", "turn_start", "update", "turn_end"}));
  // Stopping with no turn running takes back nothing.
  auto idle = s->Stop(base::Context::Background());
  ASSERT_TRUE(idle.ok());
  // An empty content is still written, while a false rolledBack is omitted.
  EXPECT_EQ(bjson::Write(bjson::ToValue(*idle)), R"({"content":[]})");
  // Withdrawing a message that was not steered does nothing.
  EXPECT_EQ(s->Withdraw(base::Context::Background(), "u1")->Withdrawn, 0);
}

// An engine that answers the task methods with what the test gives.
struct TaskAgent : Agent {
  base::Result<bj::value> answer = bj::value(bj::object{});
  // Filled without a lock, so it is read only after the call that adds to it has returned.
  std::vector<std::pair<std::string, bj::value>> calls;
  base::Result<bj::value> CallExtension(const base::Context&, std::string_view method, const bj::value& p) override {
    calls.emplace_back(std::string(method), p);
    return answer;
  }
  base::Status Cancel(const base::Context&, const acp::CancelNotification&) override { return {}; }
  base::Result<acp::PromptResponse> Prompt(const base::Context&, const acp::PromptRequest&) override {
    return acp::PromptResponse{{}, "end_turn", nullptr};
  }
};

TEST(Tasks, StopAndBackgroundAskTheEngineUnderTheCurrentSessionId) {
  TaskAgent agent;
  std::vector<std::string> heard;  // session ids the state reports carried
  Options o = opts("");
  o.OnState = [&](const State& st) { heard.push_back(st.SessionID); };
  auto s = *Session::New(&agent, "", o);
  s->SetSessionID("s9");
  // Exactly one report is expected, so creating the session with an empty id must not have
  // reported a state.
  EXPECT_EQ(heard, std::vector<std::string>{"s9"});
  EXPECT_EQ(s->GetState().SessionID, "s9");

  ASSERT_TRUE(s->StopTask(base::Context::Background(), "t1").ok());
  ASSERT_EQ(agent.calls.size(), 1u);
  EXPECT_EQ(agent.calls[0].first, acpx::kTaskStop);
  EXPECT_EQ(agent.calls[0].second.at("sessionId"), "s9");
  EXPECT_EQ(agent.calls[0].second.at("taskId"), "t1");

  struct Case {
    const char* name;
    base::Result<bj::value> answer;
    bool ok, moved;
  } cases[] = {
      {"moved", bj::value{{"backgrounded", true}}, true, true},
      {"not moved", bj::value{{"backgrounded", false}}, true, false},
      {"an answer that does not decode", bj::value("yes"), true, false},
      {"the engine's error", jsonrpc::MethodNotFound(acpx::kTaskBackground), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.calls.clear();
    agent.answer = c.answer;
    auto r = s->BackgroundTool(base::Context::Background(), "call_1");
    // Stops the test on a mismatch, before the lines below read a value or an error that the
    // result does not hold.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok)
      EXPECT_EQ(*r, c.moved);
    else
      EXPECT_EQ(jsonrpc::AsRpcError(r.error())->code, -32601);
    ASSERT_EQ(agent.calls.size(), 1u);
    EXPECT_EQ(agent.calls[0].first, acpx::kTaskBackground);
    EXPECT_EQ(agent.calls[0].second.at("sessionId"), "s9");
    EXPECT_EQ(agent.calls[0].second.at("toolCallId"), "call_1");
  }
  // A failed stop is the engine's error; neither call touches the log.
  agent.answer = jsonrpc::MethodNotFound(acpx::kTaskStop);
  EXPECT_FALSE(s->StopTask(base::Context::Background(), "t1").ok());
  EXPECT_TRUE(s->Events().empty());
}

TEST(Rewind, RefusalsAndANewSessionId) {
  CancellableAgent agent;
  agent.newSession = "s2";
  auto s = *Session::New(&agent, "s1", opts(""));
  agent.session = &s;
  ASSERT_TRUE(s->Send(base::Context::Background(), text("one"), "u1", false).ok());
  ASSERT_TRUE(agent.waitStarted());
  auto busy = s->Rewind(base::Context::Background(), "u1");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(), "stop the turn before rewinding");
  ASSERT_TRUE(s->Send(base::Context::Background(), text("steered"), "u2", false)->Steered);
  // Ends the turn on the agent itself, not through Stop, which would withdraw the steering message
  // u2 that the next step needs in the log.
  ASSERT_TRUE(agent.Cancel(base::Context::Background(), {}).ok());
  // Cancel only wakes Prompt; the session records turn_end some time later, hence the polling.
  ASSERT_TRUE(Eventually([&] { return turnEnded(*s); }));
  // A steering message alone cannot be rewound unless the session allows it.
  auto steer = s->Rewind(base::Context::Background(), "u2");
  ASSERT_FALSE(steer.ok());
  EXPECT_NE(steer.error().Message().find(i18n::T("不能单独回退", "can't be rewound on its own")), std::string::npos);
  // After a clear, only later messages can be rewound to.
  s->Update(acp::SessionUpdate::Info("", bj::object{{"sessionId", "s1"}, {"cleared", true}}));
  auto before = s->Rewind(base::Context::Background(), "u1");
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().Message(), ErrBeforeClearText());
  // The wording is spelled out next to the helper's result, so a change to the helper's text fails
  // here even though the check above still holds.
  EXPECT_EQ(before.error().Message(),
            i18n::Chinese()
                ? "这条消息在 /clear 之前：清空之后只能回退到清空以后发的消息"
                : "This message is from before /clear; after clearing you can only rewind to messages sent since");
  size_t n = s->Events().size();
  EXPECT_EQ(n, 5u);  // user, turn_start, user, turn_end, notice: the refusals changed nothing
}

TEST(Rewind, ToASteeringMessageEndsTheCutTurn) {
  CancellableAgent agent;
  agent.newSession = "s9";
  Options o = opts("");
  o.SteerRewind = true;
  auto s = *Session::New(&agent, "s1", o);
  agent.session = &s;
  ASSERT_TRUE(s->Send(base::Context::Background(), text("one"), "u1", false).ok());
  ASSERT_TRUE(agent.waitStarted());
  ASSERT_TRUE(s->Send(base::Context::Background(), text("two"), "u2", false)->Steered);
  ASSERT_TRUE(agent.Cancel(base::Context::Background(), {}).ok());
  ASSERT_TRUE(Eventually([&] { return turnEnded(*s); }));
  auto r = s->Rewind(base::Context::Background(), "u2");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->at(0).at("text"), "two");
  std::vector<std::string> kinds;
  for (const auto& e : s->Events()) kinds.push_back(e.Kind);
  // The log held user, turn_start, user, turn_end. Cutting at u2 leaves the first two, an open
  // turn, which the rewind closes with a turn_end of its own. Its reason is "end_turn", although
  // the agent had answered "cancelled".
  EXPECT_EQ(kinds, (std::vector<std::string>{"user", "turn_start", "turn_end"}));
  EXPECT_EQ(s->Events().back().StopReason, "end_turn");
  EXPECT_EQ(s->GetState().SessionID, "s9");
}

// A message is known by its id while it is in the chat, also once the log
// was cut: the same id again records nothing, and once a rewind took the
// message back it starts a new turn.
TEST(Rewind, AMessageTakenBackCanBeSentAgain) {
  CancellableAgent agent;
  auto s = *Session::New(&agent, "s1", opts(""));
  agent.session = &s;
  // Without an id it counts every event of the kind; with one, only those carrying that message
  // id.
  auto count = [&](const std::string& kind, const std::string& id = "") {
    size_t n = 0;
    for (const auto& e : s->Events()) n += e.Kind == kind && (id.empty() || e.MessageID == id);
    return n;
  };
  auto turn = [&](const std::string& id) {
    // Rewinds remove turn ends, so the target is relative: two turns give 2, rewinding u2 leaves
    // 1, and sending it again waits for 2.
    const size_t ends = count("turn_end");
    auto r = s->Send(base::Context::Background(), text("say " + id), id, false);
    // An ASSERT inside this lambda leaves only the lambda; the test body goes on after a failure.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_FALSE(r->Steered);
    ASSERT_TRUE(agent.Cancel(base::Context::Background(), {}).ok());
    ASSERT_TRUE(Eventually([&] { return count("turn_end") == ends + 1; }));
  };
  turn("u1");
  turn("u2");
  const size_t n = s->Events().size();
  auto again = s->Send(base::Context::Background(), text("say u1"), "u1", false);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->Steered);
  EXPECT_EQ(s->Events().size(), n);
  ASSERT_TRUE(s->Rewind(base::Context::Background(), "u2").ok());
  EXPECT_EQ(count("user", "u2"), 0u);
  turn("u2");
  EXPECT_EQ(count("user", "u2"), 1u);
  // Rewinding to the first message also takes away everything after it, so the u2 sent again goes
  // too and no user event is left.
  ASSERT_TRUE(s->Rewind(base::Context::Background(), "u1").ok());
  EXPECT_EQ(count("user"), 0u);
  turn("u1");
  EXPECT_EQ(count("user", "u1"), 1u);
  EXPECT_EQ(count("user"), 1u);
}

}  // namespace
}  // namespace hoxel::chatlog
