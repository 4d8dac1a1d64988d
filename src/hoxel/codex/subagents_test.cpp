// Sub-agents fed straight into HandleNotification: the parent's card and
// task, the relay of the sub-agent's own thread, and the wake record.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.h"
#include "hoxel/codex/internal.h"
#include "hoxel/codex/test_rig.h"

namespace hoxel::codex {
namespace {

using namespace testrig;

// Drives the adapter's notification handler directly from the test thread and compares what the
// client received as JSON text, so the order of updates and of keys both count. A test alternates
// activity() or in() with next(), which drains exactly the updates caused since the previous
// drain. The rig's manual clock moves only through Advance, which makes the start, end and push
// times exact. This session id belongs to no test session, so next() can count its markers and
// drop them from the result.
constexpr char kEnd[] = "__end__";

struct SubRig {
  Rig rig{scenario({})};
  // Declared after rig because it takes the address of rig.clock, which must exist by then.
  std::shared_ptr<Session> parent = std::make_shared<Session>(&rig.clock);
  // seen counts the recorded updates already consumed, markers included, and markers counts the
  // end markers sent so far. Both are running totals because the recorder never drops anything.
  size_t seen = 0, markers = 0;

  // The parent session is entered by hand, so the tests need no session/new exchange and the
  // scenario can stay empty.
  SubRig() {
    parent->id = "P";
    parent->cwd = "/w";
    rig.agent->AddSession("P", parent);
  }
  void in(const char* method, bj::object params) { rig.agent->HandleNotification(method, params); }
  // The kind alone decides whether the sub-agent has ended; the method only picks the notification
  // that carries the item.
  void activity(const char* thread, const char* kind, const char* on = "P", const char* method = "item/started") {
    in(method, {{"threadId", on},
                {"item",
                 {{"type", "subAgentActivity"},
                  {"id", "a"},
                  {"kind", kind},
                  {"agentThreadId", thread},
                  {"agentPath", "explorer"}}}});
  }
  // The updates since the last call, each as {"sessionId", "update"} JSON; a
  // marker sent last has arrived when all before it have.
  std::vector<std::string> next() {
    // Updates reach the recorder asynchronously, so reading it right after a notification could
    // miss some. The marker goes through the same connection behind them, which also makes an
    // empty result meaningful.
    rig.agent->send(kEnd, {{"sessionUpdate", "session_info_update"}});
    markers++;
    std::vector<bj::object> all;
    EXPECT_TRUE(eventually([&] {
      all = rig.client.updateValues();
      size_t n = 0;
      for (auto& u : all) n += u.at("sessionId") == kEnd;
      // The recorder still holds the markers of earlier calls, so the total is compared: the third
      // call waits for three.
      return n == markers;
    }));
    std::vector<std::string> out;
    for (size_t i = seen; i < all.size(); i++)
      if (all[i].at("sessionId") != kEnd) out.push_back(bjson::Write(all[i]));
    seen = all.size();
    return out;
  }
  // Milliseconds of the manual clock, the same conversion the adapter uses for startedAt and
  // endedAt.
  int64_t now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(rig.clock.Now().time_since_epoch()).count();
  }
};

// The expected task list push of the parent; list is the tasks' JSON, joined by commas if there
// are several.
std::string tasks(const std::string& list) {
  return R"({"sessionId":"P","update":{"sessionUpdate":"session_info_update","_meta":{"hoxel":{"tasks":[)" + list +
         "]}}}}";
}

TEST_F(CodexTest, SubAgentCardTaskRelayAndWake) {
  SubRig r;
  int64_t t0 = r.now();
  const std::string task0 =
      R"({"id":"T","type":"local_agent","description":"","subagent":"explorer","toolCallId":"subagent-T","background":false,"status":"running","startedAt":)" +
      std::to_string(t0) + "}";
  r.activity("T", "started");
  EXPECT_EQ(
      r.next(),
      (std::vector<std::string>{
          R"({"sessionId":"P","update":{"sessionUpdate":"tool_call","toolCallId":"subagent-T","title":"Sub-agent","kind":"other","status":"in_progress","rawInput":{"agentThreadId":"T"}}})",
          tasks(task0)}));

  // The sub-agent's prompt titles the card once.
  std::string prompt(200, 'p');
  // With 200 characters the prompt exceeds both limits: the description keeps 160 and the title
  // 80, each followed by an ellipsis, while the chunk and rawInput carry it whole.
  bj::object user{{"type", "userMessage"}, {"id", "u1"}, {"content", bj::array{{{"type", "text"}, {"text", prompt}}}}};
  r.in("item/completed", {{"threadId", "T"}, {"item", user}});
  std::string described =
      R"({"id":"T","type":"local_agent","description":")" + std::string(160, 'p') +
      R"(…","subagent":"explorer","toolCallId":"subagent-T","background":false,"status":"running","startedAt":)" +
      std::to_string(t0) + "}";
  EXPECT_EQ(
      r.next(),
      (std::vector<std::string>{
          R"({"sessionId":"P","update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":")" +
              prompt + R"("},"_meta":{"hoxel":{"subagent":"subagent-T"}}}})",
          R"({"sessionId":"P","update":{"sessionUpdate":"tool_call_update","toolCallId":"subagent-T","title":"Sub-agent: )" +
              std::string(80, 'p') + R"(…","rawInput":{"prompt":")" + prompt + R"("}}})",
          tasks(described)}));
  // The description is already set, so subPrompt stops after relaying the chunk: no new title and
  // no task list.
  r.in("item/completed", {{"threadId", "T"}, {"item", user}});
  EXPECT_EQ(r.next().size(), 1u) << "a second prompt is relayed and changes nothing";

  // Its cards carry the parent card's id; its updates carry none.
  r.in("item/started", {{"threadId", "T"}, {"item", {{"type", "webSearch"}, {"id", "w1"}, {"query", "q"}}}});
  r.in("item/completed", {{"threadId", "T"}, {"item", {{"type", "webSearch"}, {"id", "w1"}, {"query", "q"}}}});
  EXPECT_EQ(
      r.next(),
      (std::vector<std::string>{
          R"({"sessionId":"P","update":{"sessionUpdate":"tool_call","toolCallId":"w1","title":"Search: q","kind":"fetch","status":"in_progress","rawInput":{"query":"q"},"_meta":{"hoxel":{"parentToolCallId":"subagent-T"}}}})",
          R"({"sessionId":"P","update":{"sessionUpdate":"tool_call_update","toolCallId":"w1","status":"completed"}})"}));

  // Its plans, renames, retries and turns never reach the client.
  r.in("turn/started", {{"threadId", "T"}, {"turn", {{"id", "x"}}}});
  r.in("turn/plan/updated", {{"threadId", "T"}, {"plan", bj::array{{{"step", "s"}, {"status", "completed"}}}}});
  r.in("thread/name/updated", {{"threadId", "T"}, {"name", "n"}});
  r.in("error", {{"threadId", "T"}, {"error", {{"message", "m"}}}, {"willRetry", true}});
  r.in("turn/completed", {{"threadId", "T"}, {"turn", {{"id", "x"}, {"status", "completed"}}}});
  r.in("thread/tokenUsage/updated",
       {{"threadId", "T"}, {"tokenUsage", {{"last", {{"outputTokens", 5}, {"inputTokens", 9}}}}}});
  EXPECT_TRUE(r.next().empty());

  // A streamed message: tagged chunks, progress with each, the task list at
  // its first chunk and then at most once a second.
  auto delta = [&](const char* text) {
    r.in("item/agentMessage/delta", {{"threadId", "T"}, {"itemId", "m1"}, {"delta", text}});
  };
  const std::string taskRunning =
      R"({"id":"T","type":"local_agent","description":")" + std::string(160, 'p') +
      R"(…","subagent":"explorer","toolCallId":"subagent-T","background":false,"status":"running","progress":")";
  // The task list comes before the chunk because relay tracks the text before it sends. Progress
  // is put on one line and loses the trailing space, which the chunk keeps.
  delta("Found ");
  auto got = r.next();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], tasks(taskRunning + R"(Found","startedAt":)" + std::to_string(t0) + "}"));
  EXPECT_EQ(
      got[1],
      R"({"sessionId":"P","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Found "},"messageId":"m1","_meta":{"hoxel":{"subagent":"subagent-T"}}}})");
  r.rig.clock.Advance(std::chrono::milliseconds(500));
  // Only 500 ms after the last push, so the text is stored in the task but the list is not sent.
  delta("two\n");
  EXPECT_EQ(r.next().size(), 1u) << "no push within a second";
  r.rig.clock.Advance(std::chrono::milliseconds(600));
  // Now 1100 ms after the first push; the held-back chunk did not restart the interval. The list
  // shows all three chunks joined, with the line break turned into a space.
  delta("files.");
  got = r.next();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], tasks(taskRunning + R"(Found two files.","startedAt":)" + std::to_string(t0) + "}"));

  // The end: the card completes with the last text, the task ends, the wake waits.
  r.rig.clock.Advance(std::chrono::milliseconds(1000));
  // 2100 ms after t0, so endedAt can't be mistaken for startedAt.
  int64_t t1 = r.now();
  r.activity("T", "completed", "P", "item/completed");
  const std::string ended =
      R"({"id":"T","type":"local_agent","description":")" + std::string(160, 'p') +
      R"(…","subagent":"explorer","toolCallId":"subagent-T","background":false,"status":"completed","progress":"Found two files.","summary":"Found two files.","startedAt":)" +
      std::to_string(t0) + R"(,"endedAt":)" + std::to_string(t1) + "}";
  // The card gets the last text with its line break, unlike the one-line progress and summary.
  const std::string completion =
      R"({"sessionId":"P","update":{"sessionUpdate":"tool_call_update","toolCallId":"subagent-T","status":"completed","content":[{"type":"content","content":{"type":"text","text":"Found two\nfiles."}}]}})";
  EXPECT_EQ(r.next(), (std::vector<std::string>{completion, tasks(ended)}));
  r.rig.clock.Advance(std::chrono::milliseconds(1000));
  // The clock has moved on, so an overwritten endedAt would show. Card and list are sent again
  // with unchanged contents.
  r.activity("T", "interrupted", "P", "item/completed");
  EXPECT_EQ(r.next(), (std::vector<std::string>{completion, tasks(ended)})) << "an ended task stays as it ended";

  // The parent's next turn of its own says why it started.
  r.in("turn/started", {{"threadId", "P"}, {"turn", {{"id", "auto-1"}}}});
  got = r.next();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got[0].find(R"("autoTurnWake":{"task":"T","description":"explorer","status":"completed"})"),
            std::string::npos)
      << got[0];
}

TEST_F(CodexTest, SubAgentsEndedAtOnceNestedAndSorted) {
  SubRig r;
  int64_t t0 = r.now();
  // Already over when first seen: no record; the card opens and fails at once.
  r.activity("U", "interrupted");
  auto got = r.next();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find(R"("sessionUpdate":"tool_call","toolCallId":"subagent-U")"), std::string::npos);
  EXPECT_EQ(
      got[1],
      R"({"sessionId":"P","update":{"sessionUpdate":"tool_call_update","toolCallId":"subagent-U","status":"failed"}})");
  EXPECT_NE(got[2].find(R"("status":"killed")"), std::string::npos);
  EXPECT_FALSE(r.rig.agent->session("U").ok());
  {
    // Scoped so that the lock is released before the next activity, which takes it itself.
    std::lock_guard l(r.parent->mu);
    ASSERT_TRUE(r.parent->woke);
    EXPECT_EQ(r.parent->woke->status, "killed");
  }

  // A sub-agent's own sub-agents are not tracked.
  r.rig.clock.Advance(std::chrono::milliseconds(5));
  // Starting 5 ms later than U makes the start time decide the order; sorting by id would put T
  // first.
  r.activity("T", "started");
  got = r.next();
  ASSERT_EQ(got.size(), 2u);
  // Tasks are listed by start time: U (earlier) before T.
  EXPECT_LT(got[1].find(R"({"id":"U")"), got[1].find(R"({"id":"T")")) << got[1];
  // Reported on T, whose record is itself a sub-agent's, so the handler returns before creating a
  // record, task or card.
  r.activity("T2", "started", "T");
  EXPECT_TRUE(r.next().empty());
  EXPECT_FALSE(r.rig.agent->session("T2").ok());

  std::lock_guard l(r.parent->mu);
  EXPECT_EQ(r.parent->tasks.at("U").startedAt, t0);
  EXPECT_EQ(r.parent->tasks.at("T").startedAt, t0 + 5);
}

}  // namespace
}  // namespace hoxel::codex
