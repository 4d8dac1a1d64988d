// Turns against fake_child: the user message written, stop reasons and
// errors, the child's exit, and prompts and cancels that meet.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "base/env.h"
#include "hoxel/claude/session.h"
#include "hoxel/claude/shown_texts.h"
#include "hoxel/claude/test_acp.h"
#include "hoxel/jsonrpc/peer.h"

namespace hoxel::claude {
namespace {

using test::FakeRun;
using namespace std::chrono_literals;

using Harness = test::AgentHarness;

// Matches on the raw text of the recorded line, so it holds only while the message is written
// without a space after the colon. Records without an `in` member, such as those for the child's
// start or exit, give false.
bool isUserLine(const bj::object& r) {
  return r.contains("in") && r.at("in").as_string().find("\"type\":\"user\"") != std::string::npos;
}
bool isInterrupt(const bj::object& r) {
  return r.contains("in") && r.at("in").as_string().find("\"subtype\":\"interrupt\"") != std::string::npos;
}

// An error always gets the subtype `error_during_execution` here; cases that need another subtype,
// no text or a `stop_reason` build their object by hand.
bj::object result(bool isError, const std::string& text) {
  return bj::object{{"type", "result"},
                    {"subtype", isError ? "error_during_execution" : "success"},
                    {"is_error", isError},
                    {"result", text}};
}

// One step of a scripted turn. A turn is an array of steps and `turns` an array of turns, which is
// why the scripts below nest their arrays twice.
bj::value emit(bj::value v) { return bj::object{{"emit", std::move(v)}}; }

TEST(Turn, PromptWritesTheUserMessageAndResumesAfterTheChildDied) {
  FakeRun f;
  Harness h(f, test::AssistantOptions());
  std::string id = h.NewSession(f.dir.str());
  ASSERT_TRUE(h.agent->waitStarted(id, 10s));
  const std::string mid = "5d0e7c1a-8b9f-4e2d-a1c3-0f9e8d7c6b5a";
  auto r = h.Prompt(id, "hi", mid);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  // Compares the whole encoded response, so any member sent besides `stopReason` fails the test.
  EXPECT_EQ(acp::Encode(*r), (bj::value(bj::object{{"stopReason", "end_turn"}})));
  auto in = f.WaitFor(isUserLine);
  ASSERT_TRUE(in);
  // A comparison of the exact text: it fixes the order of the members, the empty `session_id` and
  // the place of `uuid` at the end.
  EXPECT_EQ(
      in->at("in").as_string(),
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]},"parent_tool_use_id":null,"session_id":"","origin":{"kind":"human"},"uuid":")" +
          mid + R"("})");

  // The child dies between prompts: the next one starts a new child on the
  // transcript the first one wrote.
  auto start = f.Start();
  ASSERT_TRUE(start);
  ::kill(static_cast<pid_t>(start->at("pid").as_int64()), SIGKILL);
  // The kill takes effect some time later, and the agent has to notice it before `childPid` gives
  // -1. A prompt sent earlier could still meet the first child. The loop also ends after 10
  // seconds, so the assertion after it tells which of the two happened.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (h.agent->childPid(id) != -1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(h.agent->childPid(id), -1);
  r = h.Prompt(id, "again", "not-a-uuid");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Each child start leaves a record with `argv`, so two of them mean the first child and exactly
  // one restart.
  std::vector<bj::object> starts;
  for (auto& rec : f.Records())
    if (rec.contains("argv")) starts.push_back(rec);
  ASSERT_EQ(starts.size(), 2u);
  auto argv = test::Strings(starts[1].at("argv"));
  auto has = [&](const std::string& a) { return std::find(argv.begin(), argv.end(), a) != argv.end(); };
  auto resume = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(resume, argv.end());
  EXPECT_EQ(*(resume + 1), id);
  // The second child has to continue the old session, not be handed the same id as a new one.
  EXPECT_FALSE(has("--session-id"));
  // A message id that is no UUID is not sent.
  auto lines = f.Records();
  // Two user lines exist by now, "hi" with a UUID and "again" without. A count of 0 would mean the
  // bad id was sent on, and 2 that the good one was dropped.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const bj::object& r) {
                            return isUserLine(r) && r.at("in").as_string().find("\"uuid\"") == std::string::npos;
                          }),
            1);
}

// Each way a turn can fail has to reach the client as an RPC error with a readable `data.message`.
// The cases show where the text comes from: the result's text, else its subtype, or the `errors`
// list joined by line breaks ("a" and "b" give "a\nb"). For a child that exits it is a fixed
// prefix followed by details that include its stderr.
TEST(Turn, ErrorResultsAndExits) {
  std::string exitPrefix = shown("the claude process exited unexpectedly: ");
  struct Case {
    const char* name;
    bj::array steps;
    int64_t code;
    std::string message;  // data.message; a prefix when prefix is set
    bool prefix;
  } cases[] = {
      {"error result", {emit(result(true, "boom"))}, -32603, "boom", false},
      {"error without text",
       {emit(bj::object{{"type", "result"}, {"subtype", "error_max_turns"}, {"is_error", true}})},
       -32603,
       "error_max_turns",
       false},
      {"errors list",
       {emit(bj::object{{"type", "result"}, {"is_error", true}, {"errors", bj::array{"a", "b"}}})},
       -32603,
       "a\nb",
       false},
      {"exit mid-turn", {bj::object{{"stderr", "dying"}}, bj::object{{"exit", 1}}}, -32603, exitPrefix, true},
  };
  for (const auto& c : cases) {
    // A new child and agent per case, so the exit in the last case cannot touch the others.
    FakeRun f(bj::object{{"turns", bj::array{c.steps}}});
    Harness h(f, test::AssistantOptions());
    std::string id = h.NewSession(f.dir.str());
    auto r = h.Prompt(id, "hi");
    ASSERT_FALSE(r.ok()) << c.name;
    auto [code, data] = test::RpcErrorOf(r.error());
    EXPECT_EQ(code, c.code) << c.name << " " << r.error().Message();
    ASSERT_TRUE(data.is_object()) << c.name;
    std::string msg(data.at("message").as_string());
    if (c.prefix) {
      // `rfind` with position 0 can only match at the very start, which makes this a starts-with
      // check.
      EXPECT_EQ(msg.rfind(c.message, 0), 0u) << c.name << ": " << msg;
      EXPECT_NE(msg.find("dying"), std::string::npos) << msg;
    } else {
      EXPECT_EQ(msg, c.message) << c.name;
    }
  }
}

// The subtype wins over `stop_reason`: the first case carries `max_tokens` but has to end as
// `max_turn_requests`. It also lacks `is_error`, so the prompt succeeds, while the same subtype
// with `is_error` set fails in ErrorResultsAndExits.
TEST(Turn, StopReasonsOfTheResult) {
  struct Case {
    bj::object res;
    std::string stop;
  } cases[] = {
      {bj::object{{"type", "result"}, {"subtype", "error_max_turns"}, {"stop_reason", "max_tokens"}},
       "max_turn_requests"},
      {bj::object{{"type", "result"}, {"subtype", "success"}, {"stop_reason", "max_tokens"}}, "max_tokens"},
      {bj::object{{"type", "result"}, {"subtype", "success"}, {"stop_reason", "refusal"}}, "refusal"},
      {bj::object{{"type", "result"}, {"subtype", "success"}, {"stop_reason", "end_turn"}}, "end_turn"},
  };
  // All the turns go to one child, which plays them in order, so the prompts below must follow the
  // order of `cases`.
  bj::array turns;
  for (const auto& c : cases) turns.push_back(bj::array{emit(c.res)});
  FakeRun f(bj::object{{"turns", turns}});
  Harness h(f, test::AssistantOptions());
  std::string id = h.NewSession(f.dir.str());
  for (const auto& c : cases) {
    auto r = h.Prompt(id, "hi");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->stopReason, c.stop);
  }
}

TEST(Turn, ALoginFailureAsksForTheLoginCommand) {
  FakeRun f(bj::object{{"turns", bj::array{bj::array{emit(result(true, "Not logged in · Please run /login"))}}}});
  // The program and the configuration folder come from the service's own
  // environment, so the login command names neither.
  base::ScopedEnv bin("HOXEL_CLAUDE_BIN", std::string(FAKE_CHILD));
  // Both variables are declared before the harness, so they are set before the agent is built and
  // outlive it.
  base::ScopedEnv cfg("CLAUDE_CONFIG_DIR", f.config);
  Harness h(f, test::AssistantOptions(), false);
  std::string id = h.NewSession(f.dir.str());
  auto r = h.Prompt(id, "hi");
  ASSERT_FALSE(r.ok());
  auto [code, data] = test::RpcErrorOf(r.error());
  // -32000 is ACP's code for "authentication required". The message keeps only the part of
  // Claude's text before the dot, because the advice to run `/login` is replaced by
  // `loginCommand`.
  EXPECT_EQ(code, -32000);
  EXPECT_EQ(data, (bj::value(bj::object{{"message", "Not logged in"}, {"loginCommand", "claude auth login"}})));
  auto start = f.Start();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->at("env").at("CLAUDE_CONFIG_DIR").as_string(), f.config);
}

// The child exits in the middle of the turn while the session holds one running and one completed
// task. The client has to get a single list in which only the running one has changed.
TEST(Turn, RunningTasksAreKilledWithTheChildAndSentOnce) {
  FakeRun f(bj::object{{"turns", bj::array{bj::array{bj::object{{"sleep_ms", 200}}, bj::object{{"exit", 1}}}}}});
  Harness h(f, test::AssistantOptions());
  std::string id = h.NewSession(f.dir.str());
  ASSERT_TRUE(h.agent->waitStarted(id, 10s));
  auto s = h.agent->findSession(id);
  ASSERT_TRUE(s);
  {
    // The tasks are planted directly in the session, under its mutex because the agent's own
    // threads use the same state. The lock ends before the prompt is sent.
    std::lock_guard lock(s->mu);
    acpx::Task run, done;
    run.id = "t1";
    run.type = "local_bash";
    run.status = "running";
    done.id = "t2";
    done.type = "local_bash";
    done.status = "completed";
    s->tasks = {{"t1", run}, {"t2", done}};
  }
  auto r = h.Prompt(id, "hi");
  ASSERT_FALSE(r.ok());
  std::vector<bj::array> lists;
  // Looks through all updates of the session, so a second list sent anywhere during the turn or
  // the exit would fail the size check.
  for (auto& u : h.client.Updates()) {
    acp::SessionUpdate su(u.at("update").as_object());
    if (auto* hm = su.HoxelMeta(); hm && hm->contains("tasks")) lists.push_back(hm->at("tasks").as_array());
  }
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), 2u);
  EXPECT_EQ(lists[0][0].at("status"), "killed");
  EXPECT_GT(lists[0][0].at("endedAt").as_int64(), 0);
  EXPECT_EQ(lists[0][1].at("status"), "completed");
}

// Script for the fake child's reply to an interrupt: `then` holds the steps it plays once the
// interrupt has come in.
bj::object interruptAnswer(bj::array then) { return bj::object{{"interrupt", bj::object{{"then", std::move(then)}}}}; }

// Nothing here calls Cancel: the second prompt is refused and by itself makes the agent interrupt
// the first. The result that follows is marked as an error, yet the first prompt has to succeed
// with `cancelled`.
TEST(Concurrency, ASecondPromptIsRefusedAndTheFirstEndsCancelled) {
  // The first turn runs until it is interrupted; Claude Code then ends it.
  FakeRun f(bj::object{{"turns", bj::array{bj::array{}}},
                       {"control", interruptAnswer({bj::object{{"sleep_ms", 300}}, emit(result(true, ""))})}});
  Harness h(f, test::AssistantOptions());
  std::string id = h.NewSession(f.dir.str());
  std::optional<base::Result<acp::PromptResponse>> first;
  // Prompt blocks until its turn ends, so the first one needs a thread of its own.
  std::thread t([&] { first = h.Prompt(id, "one"); });
  // Once the user line is recorded the first turn is surely running. Without this wait either
  // prompt could come first.
  ASSERT_TRUE(f.WaitFor(isUserLine));
  auto second = h.Prompt(id, "two");
  // `first` is written by the thread without a lock, so it may be read only after the join.
  t.join();
  ASSERT_FALSE(second.ok());
  auto [code, data] = test::RpcErrorOf(second.error());
  // -32600 is JSON-RPC's "invalid request". The data is a plain string here, not an object with a
  // `message`.
  EXPECT_EQ(code, -32600);
  EXPECT_EQ(data, bj::value("a turn is already running; use _session/steering"));
  ASSERT_TRUE(first && first->ok()) << (first && !first->ok() ? first->error().Message() : "");
  EXPECT_EQ((*first)->stopReason, "cancelled");
  EXPECT_TRUE(f.WaitFor(isInterrupt));
}

TEST(Concurrency, APromptCancelledWhileTheChildStartsEndsCancelledAndTheChildStays) {
  // The child holds back its answer to `initialize` for 1.5 seconds, which leaves time for the
  // cancel to arrive while the prompt still waits for the start.
  bj::object init{{"delay_ms", 1500}, {"response", bj::object{{"commands", bj::array{}}}}};
  FakeRun f(bj::object{{"control", bj::object{{"initialize", init}}}});
  Harness h(f, test::AssistantOptions());
  std::string id = h.NewSession(f.dir.str());
  auto s = h.agent->findSession(id);
  ASSERT_TRUE(s);
  std::optional<base::Result<acp::PromptResponse>> r;
  std::thread t([&] { r = h.Prompt(id, "hi"); });
  auto until = std::chrono::steady_clock::now() + 10s;
  // `abortWait` is set while the prompt waits for its child. Cancelling before that would test a
  // different path, so the loop polls for it under the session's mutex.
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->abortWait) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the prompt never waited for its child";
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(h.conn->Cancel(acp::CancelNotification{{}, id}).ok());
  t.join();
  ASSERT_TRUE(r && r->ok()) << (r && !r->ok() ? r->error().Message() : "");
  EXPECT_EQ((*r)->stopReason, "cancelled");
  ASSERT_TRUE(h.agent->waitStarted(id, 10s));
  int pid = h.agent->childPid(id);
  EXPECT_NE(pid, -1);
  // The cancelled message must not be sent late, once the child is ready.
  EXPECT_FALSE(f.WaitFor(isUserLine, 100ms));
  auto next = h.Prompt(id, "again");
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(next->stopReason, "end_turn");
  // The same pid shows that the cancel ended only the prompt and that the next one used the child
  // already started.
  EXPECT_EQ(h.agent->childPid(id), pid);
}

// Every case has to end as `cancelled` with no child left, whichever limit runs out. In the first
// the interrupt is answered and the turn gets 300 ms to settle. In the other two the settle time
// is an hour, so the test finishes in reasonable time only if the 200 ms interrupt limit leads to
// the stop.
TEST(Concurrency, CancelInterruptsAndStopsAChildThatIgnoresIt) {
  struct Case {
    const char* name;
    bj::value interrupt;
    bj::array turn;
    std::chrono::milliseconds settle;
  } cases[] = {
      {"interrupt answered, turn goes on", bj::object{}, {}, 300ms},
      // An unresponsive child is stopped once the interrupt's limit has
      // passed, without the long wait for the turn to settle.
      {"interrupt never answered", "hang", {}, 1h},
      {"child busy, reads nothing", bj::object{}, {bj::object{{"sleep_ms", 600000}}}, 1h},
  };
  for (const auto& c : cases) {
    FakeRun f(bj::object{{"turns", bj::array{c.turn}}, {"control", bj::object{{"interrupt", c.interrupt}}}});
    Options o = test::AssistantOptions();
    o.timing.interrupt = 200ms;
    o.timing.settle = c.settle;
    o.timing.stopGrace = 300ms;
    o.timing.killGrace = 100ms;
    Harness h(f, o);
    std::string id = h.NewSession(f.dir.str());
    std::optional<base::Result<acp::PromptResponse>> r;
    std::thread t([&] { r = h.Prompt(id, "hi"); });
    ASSERT_TRUE(f.WaitFor(isUserLine)) << c.name;
    ASSERT_TRUE(h.conn->Cancel(acp::CancelNotification{{}, id}).ok());
    t.join();
    ASSERT_TRUE(r && r->ok()) << c.name << ": " << (r && !r->ok() ? r->error().Message() : "");
    EXPECT_EQ((*r)->stopReason, "cancelled") << c.name;
    auto recs = f.Records();
    // The busy child sleeps for ten minutes and reads nothing, so it records neither the interrupt
    // nor an exit of its own. Only the cases with an empty turn can be checked for these.
    if (c.turn.empty()) {
      EXPECT_EQ(std::count_if(recs.begin(), recs.end(), isInterrupt), 1) << c.name;
      EXPECT_TRUE(f.WaitFor([](const bj::object& rec) { return rec.contains("exit"); })) << c.name;
    }
    EXPECT_EQ(h.agent->childPid(id), -1) << c.name;
  }
}

// Here the process lives on and only its output ends. No result can come any more, so the turn has
// to fail at once, and the agent has to stop the process itself.
TEST(Concurrency, AChildThatClosesItsOutputEndsTheTurnAndIsStopped) {
  FakeRun f(bj::object{{"turns", bj::array{bj::array{bj::object{{"close_stdout", true}}}}}});
  Options o = test::AssistantOptions();
  o.timing.stopGrace = 300ms;
  o.timing.killGrace = 100ms;
  Harness h(f, o);
  std::string id = h.NewSession(f.dir.str());
  auto r = h.Prompt(id, "hi");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("claude closed its output and was ended"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(h.agent->childPid(id), -1);
  // Shows that the scripted step really ran, so the error above comes from the closed output.
  EXPECT_TRUE(f.WaitFor([](const bj::object& rec) { return rec.contains("closed"); }));
}

}  // namespace
}  // namespace hoxel::claude

namespace hoxel::claude {
namespace {

// A prompt whose request ended before it began answers at once.
TEST(Concurrency, APromptWhoseRequestHasEndedAnswersCancelled) {
  FakeRun f;
  test::AgentHarness h(f, test::AssistantOptions());
  std::string id = h.StartedSession(f.dir.str());
  auto s = h.agent->findSession(id);
  ASSERT_TRUE(s);
  // Cancelled before the prompt is called. The test calls the session directly because that lets
  // it pass in a context of its own.
  auto ended = base::Context::WithCancel(base::Context::Background());
  ended.Cancel();
  std::promise<base::Result<acp::PromptResponse>> done;
  auto answer = done.get_future();
  // Runs on a thread with a future because a join has no time limit, while `wait_for` does.
  std::thread t([&] { done.set_value(s->prompt(ended, {acp::ContentBlock::Text("hi")}, "")); });
  if (answer.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the prompt did not answer";
    std::abort();  // a deadlock fails the run instead of hanging it
  }
  t.join();
  auto r = answer.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");
  EXPECT_FALSE(f.WaitFor(isUserLine, 100ms));
}

}  // namespace
}  // namespace hoxel::claude
