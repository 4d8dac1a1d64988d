// Background tasks and automatic turns: task events fed straight into a
// session's onLine (times are shown relative to the test clock's start), the
// wake search over a transcript, working-folder notes, and an automatic turn
// of fake_child.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/format.h"
#include "base/json_write.h"
#include "hoxel/claude/session.h"
#include "hoxel/claude/tasks.h"
#include "hoxel/claude/test_acp.h"
#include "hoxel/claude/transcript.h"
#include "testkit/temp_dir.h"

namespace hoxel::claude {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A session without a child whose updates are recorded; times in the
// updates are rewritten as milliseconds after the clock's start.
struct unit {
  // Declared before the agent, which keeps a pointer to it: members are destroyed in reverse
  // order, so the clock outlives the agent.
  base::ManualClock clock;
  std::unique_ptr<Agent> agent;
  std::shared_ptr<Agent::session> s;
  std::vector<bj::value> out;
  int64_t t0;

  // There is no client connection; the updates are caught by emitHook instead. The hook captures
  // `this`, so a unit must stay where it was built and not be copied or moved.
  explicit unit(Options o = {}) {
    o.IdleTimeout = -1ms;
    o.clock = &clock;
    agent = Agent::New(nullptr, o);
    s = std::make_shared<Agent::session>(agent.get());
    s->id = "0b1e6b2c-3f2a-4c1d-9e8f-123456789abc";
    s->cwd = "/work/proj";
    // Read through the session's own nowMs, so it has the same unit and clock as the startedAt and
    // endedAt it is subtracted from.
    t0 = s->nowMs();
    s->emitHook = [this](const bj::object& u) { out.push_back(relative(u)); };
  }
  // Walks the whole update, because the times sit deep inside the task list. Only integers under
  // the two time keys change: a task that ends after "+5" shows endedAt 5, while a count such as
  // toolUses is left as it is.
  bj::value relative(bj::value v) const {
    if (v.is_object()) {
      for (auto& [k, e] : v.as_object())
        if ((k == "startedAt" || k == "endedAt") && e.is_int64())
          e = e.as_int64() - t0;
        else
          e = relative(e);
    } else if (v.is_array()) {
      for (auto& e : v.as_array()) e = relative(e);
    }
    return v;
  }
  // Feeds lines (one JSON object each); "+N" advances the clock N ms.
  std::vector<bj::value> feed(const std::vector<std::string>& lines) {
    // Each call returns only the updates it caused. The task table and the clock carry over to the
    // next call on the same unit.
    out.clear();
    for (const auto& l : lines) {
      // A step such as "+5" moves the clock without reaching the session, so it causes no update
      // by itself.
      if (l[0] == '+') {
        clock.Advance(std::chrono::milliseconds(std::stoll(l.substr(1))));
        continue;
      }
      // onLine gets the parsed object as well as the raw line, which taskEvent decodes again. The
      // child pointer is null because no process is behind this session.
      s->onLine(nullptr, bj::parse(l).as_object(), l);
    }
    return out;
  }
};

// The list is given as JSON text with times relative to the clock's start, the same form in which
// unit records its updates.
bj::value tasksUpdate(const char* list) {
  return bj::object{{"sessionUpdate", "session_info_update"},
                    {"_meta", bj::object{{"hoxel", bj::object{{"tasks", bj::parse(list)}}}}}};
}

// A wrong count is reported but does not end the check: the pairs both sides have are still
// compared, which shows where they part. Objects compare equal whatever the order of their keys,
// but the order of tasks within a list counts.
void expectUpdates(const std::vector<bj::value>& got, const std::vector<bj::value>& want, const char* name) {
  EXPECT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    EXPECT_EQ(got[i], want[i]) << name << " update " << i << "\n got:  " << base::json::Write(got[i])
                               << "\n want: " << base::json::Write(want[i]);
}

// Each readable event is expected to give one list, and a background agent's summary adds a
// message before it. In the case with the dropped task, the steps +1 and +3 put the last event at
// 4, which is therefore both the end of b1 and the start of b3.
TEST(Tasks, EventsMakeAndChangeEntries) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // The expected updates in the order sent. An empty list means the session must stay silent.
    std::vector<bj::value> want;
  } cases[] = {
      {"progress of an unknown task makes a running entry",
       {R"({"type":"system","subtype":"task_progress","task_id":"b1","tool_use_id":"t1","description":"Reading","usage":{"tool_uses":3}})"},
       {tasksUpdate(
           R"([{"id":"b1","type":"","description":"","toolCallId":"t1","background":false,"status":"running","progress":"Reading","toolUses":3,"startedAt":0}])")}},
      {"an update without a status changes nothing but sends the list",
       {R"({"type":"system","subtype":"task_started","task_id":"b1","task_type":"local_bash","description":"npm test","tool_use_id":"t1"})",
        "+5", R"({"type":"system","subtype":"task_updated","task_id":"b1","patch":{}})",
        R"({"type":"system","subtype":"task_updated","task_id":"b1","patch":{"status":"failed"}})"},
       {tasksUpdate(
            R"([{"id":"b1","type":"local_bash","description":"npm test","toolCallId":"t1","background":false,"status":"running","startedAt":0}])"),
        tasksUpdate(
            R"([{"id":"b1","type":"local_bash","description":"npm test","toolCallId":"t1","background":false,"status":"running","startedAt":0}])"),
        tasksUpdate(
            R"([{"id":"b1","type":"local_bash","description":"npm test","toolCallId":"t1","background":false,"status":"failed","startedAt":0,"endedAt":5}])")}},
      {"a background sub-agent's summary goes out as its message, then the list",
       {R"({"type":"system","subtype":"task_started","task_id":"a1","task_type":"local_agent","description":"Explore","subagent_type":"Explore","tool_use_id":"t2","is_backgrounded":true})",
        "+7",
        R"({"type":"system","subtype":"task_notification","task_id":"a1","status":"completed","summary":"Found it"})"},
       {tasksUpdate(
            R"([{"id":"a1","type":"local_agent","description":"Explore","subagent":"Explore","toolCallId":"t2","background":true,"status":"running","startedAt":0}])"),
        bj::parse(
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Found it"},"_meta":{"hoxel":{"subagent":"t2"}}})"),
        tasksUpdate(
            R"([{"id":"a1","type":"local_agent","description":"Explore","subagent":"Explore","toolCallId":"t2","background":true,"status":"completed","summary":"Found it","startedAt":0,"endedAt":7}])")}},
      {"a handback suppresses the summary",
       {R"({"type":"system","subtype":"task_started","task_id":"a1","task_type":"local_agent","tool_use_id":"t2","is_backgrounded":true})",
        "+1",
        R"({"type":"system","subtype":"task_notification","task_id":"a1","status":"completed","summary":"Found it","handback":"back"})"},
       {tasksUpdate(
            R"([{"id":"a1","type":"local_agent","description":"","toolCallId":"t2","background":true,"status":"running","startedAt":0}])"),
        tasksUpdate(
            R"([{"id":"a1","type":"local_agent","description":"","toolCallId":"t2","background":true,"status":"completed","startedAt":0,"endedAt":1}])")}},
      {"a background list that drops a running background task completes it",
       {R"({"type":"system","subtype":"task_started","task_id":"b1","task_type":"local_bash","is_backgrounded":true})",
        "+1", R"({"type":"system","subtype":"task_started","task_id":"b2","task_type":"local_bash"})", "+3",
        R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"b3","task_type":"local_bash","description":"watch"}]})"},
       {tasksUpdate(
            R"([{"id":"b1","type":"local_bash","description":"","background":true,"status":"running","startedAt":0}])"),
        tasksUpdate(
            R"([{"id":"b1","type":"local_bash","description":"","background":true,"status":"running","startedAt":0},
                        {"id":"b2","type":"local_bash","description":"","background":false,"status":"running","startedAt":1}])"),
        tasksUpdate(
            R"([{"id":"b1","type":"local_bash","description":"","background":true,"status":"completed","startedAt":0,"endedAt":4},
                        {"id":"b2","type":"local_bash","description":"","background":false,"status":"running","startedAt":1},
                        {"id":"b3","type":"local_bash","description":"watch","background":true,"status":"running","startedAt":4}])")}},
      {"an event that does not read sends nothing",
       {R"({"type":"system","subtype":"task_progress","task_id":7})",
        R"({"type":"system","subtype":"task_started","task_id":"b1","is_backgrounded":"yes"})"},
       {}},
  };
  for (const auto& c : cases) {
    // A new unit for each case starts with an empty table and a clock at 0, so the cases can reuse
    // ids such as b1.
    unit u;
    expectUpdates(u.feed(c.lines), c.want, c.name);
  }
}

TEST(Tasks, ParentOfATaskComesFromItsToolCall) {
  unit u;
  // The order matters: the tool call t5, whose parent is t0, must be known before the task that
  // names it starts, because the parent is looked up only at that moment.
  u.feed(
      {R"({"type":"assistant","parent_tool_use_id":"t0","message":{"id":"m1","content":[{"type":"tool_use","id":"t5","name":"Bash","input":{"command":"ls"}}]}})",
       R"({"type":"system","subtype":"task_started","task_id":"b1","tool_use_id":"t5","task_type":"local_bash"})"});
  // The table is read directly, so the lock the session uses for it is taken here too.
  std::lock_guard lock(u.s->mu);
  EXPECT_EQ(u.s->tasks.at("b1").parent, "t0");
}

// Task number i starts at 2i ms and ends at 2i + 1, so the order of ending equals the order of
// numbering and it is certain which tasks are the oldest.
TEST(Tasks, FinishedTasksArePrunedToTheLatestTwentyOfEachKindAndSortedByStart) {
  unit u;
  std::vector<std::string> lines;
  // Three agent tasks, then 25 plain ones, each started and finished in turn.
  for (int i = 0; i < 28; ++i) {
    // Gives the ids a0 to a2 and p3 to p27. The agents finish first of all, so a single quota
    // shared by both kinds would drop them.
    bool agent = i < 3;
    std::string id = (agent ? "a" : "p") + std::to_string(i);
    lines.push_back(R"({"type":"system","subtype":"task_started","task_id":")" + id + R"(","task_type":")" +
                    (agent ? "local_agent" : "local_bash") + R"("})");
    lines.push_back("+1");
    lines.push_back(R"({"type":"system","subtype":"task_updated","task_id":")" + id +
                    R"(","patch":{"status":"completed"}})");
    lines.push_back("+1");
  }
  // One still running, started last.
  lines.push_back(R"({"type":"system","subtype":"task_started","task_id":"r1","task_type":"local_bash"})");
  auto got = u.feed(lines);
  ASSERT_FALSE(got.empty());
  // Used twice below, on the list right after the pruning and on a later one, which must be the
  // same.
  auto check = [](const bj::value& update) {
    const auto& list = update.at("_meta").at("hoxel").at("tasks").as_array();
    std::vector<std::string> ids;
    // Below any possible start, so the first task, which starts at 0, passes the comparison.
    int64_t last = -1;
    for (const auto& t : list) {
      ids.emplace_back(t.at("id").as_string());
      EXPECT_GE(t.at("startedAt").as_int64(), last);
      last = t.at("startedAt").as_int64();
    }
    std::vector<std::string> want{"a0", "a1", "a2"};
    // Of the 25 plain tasks, p3 to p7 ended first and are gone. That leaves the 20 from p8 to p27.
    for (int i = 8; i < 28; ++i) want.push_back("p" + std::to_string(i));
    want.push_back("r1");
    EXPECT_EQ(ids, want);
  };
  check(got.back());
  // The pruned ones are gone from later lists too.
  auto later = u.feed({R"({"type":"system","subtype":"task_updated","task_id":"r1","patch":{}})"});
  ASSERT_EQ(later.size(), 1u);
  check(later[0]);
  std::lock_guard lock(u.s->mu);
  // 3 agents, 20 plain tasks and the running r1. The pruned ones must be gone from the table
  // itself and not merely left out of the list.
  EXPECT_EQ(u.s->tasks.size(), 24u);
}

// Creates the folder where wakeOf looks for a session with this id and working folder, but not the
// transcript itself. The caller writes that.
fs::path transcriptOf(const std::string& config, const std::string& id, const std::string& cwd) {
  fs::path dir = projectDirFor(config + "/projects", cwd);
  fs::create_directories(dir);
  return dir / (id + ".jsonl");
}

// Writes the members lastTaskNotification looks at. The line has to be written without spaces
// after the colons, because the search first looks for "type":"user" in the raw text.
std::string notificationLine(const std::string& uuid, std::chrono::system_clock::time_point at, const std::string& body,
                             const char* kind = "task-notification") {
  return base::json::Write(bj::object{{"type", "user"},
                                      {"uuid", uuid},
                                      {"timestamp", base::RFC3339Nano(at)},
                                      {"origin", bj::object{{"kind", kind}}},
                                      {"message", bj::object{{"role", "user"}, {"content", body}}}});
}

TEST(Tasks, LastTaskNotificationOnlyAtTheEndAndRecent) {
  pelmar::testkit::TempDir dir("claude-wake");
  // The real time will do here, since lastTaskNotification gets its limit as an argument and reads
  // no clock itself.
  auto now = std::chrono::system_clock::now();
  std::string note = notificationLine("n1", now, "<task-id>b1</task-id>");
  std::string plain = notificationLine("u1", now, "hello", "human");
  // Stands after the notification in the first case. It is no user entry, so it must not clear the
  // find.
  std::string assistant = R"({"type":"assistant","uuid":"x","message":{"role":"assistant","content":[]}})";
  // The last case starts with 300 KiB of "x", more than the 256 KiB tail. The reading therefore
  // begins inside that run, and the notification after it must still be found.
  struct Case {
    const char* name;
    std::string text;
    // Empty where no notification may be reported.
    std::string uuid;
  } cases[] = {
      {"last user line is the notification", plain + "\n" + note + "\n" + assistant + "\n", "n1"},
      {"an ordinary message after it", note + "\n" + plain + "\n", ""},
      {"a line whose origin does not read is passed over",
       note + "\n" + R"({"type":"user","uuid":"u9","origin":{"kind":7},"message":{"role":"user","content":"x"}})" +
           "\n",
       "n1"},
      {"too old", notificationLine("n2", now - 11s, "<task-id>b2</task-id>") + "\n", ""},
      {"block content, no final line feed", notificationLine("n3", now, "x"), "n3"},
      {"the tail window cuts the head", std::string(300 << 10, 'x') + "\n" + note + "\n", "n1"},
  };
  for (const auto& c : cases) {
    dir.Write("t.jsonl", c.text);
    // The limit lies ten seconds back: entries stamped `now` pass, and the one from eleven seconds
    // ago does not.
    auto n = lastTaskNotification(dir.str("t.jsonl"), now - 10s);
    EXPECT_EQ(n.uuid, c.uuid) << c.name;
  }
  // The content is an array of blocks this time, and the file has no final line feed.
  dir.Write("t.jsonl",
            base::json::Write(bj::object{
                {"type", "user"},
                {"uuid", "n4"},
                {"timestamp", base::RFC3339Nano(now)},
                {"origin", bj::object{{"kind", "task-notification"}}},
                {"message", bj::object{{"role", "user"},
                                       {"content", bj::array{bj::object{{"type", "text"}, {"text", "a"}},
                                                             bj::object{{"type", "text"}, {"text", "b"}}}}}}}));
  // The texts of the blocks are joined with nothing between them.
  EXPECT_EQ(lastTaskNotification(dir.str("t.jsonl"), now - 10s).text, "ab");
  // A file that cannot be opened gives an empty notification, not an error.
  EXPECT_EQ(lastTaskNotification(dir.str("missing.jsonl"), now).uuid, "");
}

TEST(Tasks, WakeRecordFromTheNotification) {
  pelmar::testkit::TempDir dir("claude-wake");
  Options o;
  // Moves the transcript search into the temporary folder, where transcriptOf puts its file.
  o.Env = {"CLAUDE_CONFIG_DIR=" + dir.str("config")};
  // The calls below that find nothing new use up all their attempts, so two attempts one
  // millisecond apart keep the test short.
  o.timing.wakeAttempts = 2;
  o.timing.wakeGap = 1ms;
  unit u(o);
  u.clock.Advance(0ms);
  {
    std::lock_guard lock(u.s->mu);
    // Put straight into the table, with no task event. wakeOf takes the description from here, as
    // the notification has none.
    u.s->tasks["b1"].description = "npm test";
  }
  auto path = transcriptOf(dir.str("config"), u.s->id, u.s->cwd);
  // Stamped with the unit's clock, because wakeOf measures the age against that one. The spaces
  // around b1 must be trimmed, and only the first of the two events is used. The temporary stream
  // closes at the end of the statement, so the line is in the file before wakeOf reads it.
  std::ofstream(path) << notificationLine("n1", u.clock.Now(),
                                          "<task-notification><task-id> b1 </task-id><status>completed</status>"
                                          "<event>line one\nline two</event><event>second</event></task-notification>")
                      << "\n";
  auto w = u.s->wakeOf();
  ASSERT_TRUE(w);
  EXPECT_EQ(
      acp::Encode(*w),
      (bj::object{
          {"task", "b1"}, {"description", "npm test"}, {"event", "line one\nline two"}, {"status", "completed"}}));
  // The same entry wakes nothing a second time.
  EXPECT_FALSE(u.s->wakeOf());
  // A notification without a task id gives none.
  std::ofstream(path, std::ios::app) << notificationLine("n2", u.clock.Now(), "<status>x</status>") << "\n";
  // The uuid n2 is new, so this entry gets past the check against the last one reported and fails
  // only for want of a task id.
  EXPECT_FALSE(u.s->wakeOf());
}

TEST(Workdir, ToolsMoveTheWorkingFolderAndOnlyChangesAreSent) {
  pelmar::testkit::TempDir dir("claude-workdir");
  fs::create_directories(dir.str("wt"));
  // The worktree is later reported through this link, while the update is expected to carry the
  // real folder.
  fs::create_symlink(dir.str("wt"), dir.str("link"));
  unit u;
  // Four folders are reported in turn: the root, the worktree, the root, and the root again. The
  // last one changes nothing, so it must send no update.
  auto got = u.feed({
      R"({"type":"system","subtype":"init","cwd":")" + dir.str() + R"("})",
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"e1","name":"EnterWorktree","input":{}}]}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"e1","content":"ok"}]},"tool_use_result":{"worktreePath":")" +
          dir.str("link") + R"("}})",
      R"({"type":"assistant","message":{"id":"m2","content":[{"type":"tool_use","id":"x1","name":"ExitWorktree","input":{}}]}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"x1","content":"ok"}]},"tool_use_result":{"restoredCwd":")" +
          dir.str() + R"("}})",
      R"({"type":"assistant","message":{"id":"m3","content":[{"type":"tool_use","id":"x2","name":"ExitWorktree","input":{}}]}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"x2","content":"ok"}]},"tool_use_result":{"restoredCwd":")" +
          dir.str() + R"("}})",
  });
  // The tool calls may cause updates of their own, so only those that carry a `workdir` are
  // collected.
  std::vector<std::string> dirs;
  for (const auto& g : got)
    if (auto* m = g.as_object().if_contains("_meta"))
      if (auto* w = m->at("hoxel").as_object().if_contains("workdir")) dirs.emplace_back(w->as_string());
  // The temporary folder may itself lie behind a link, so the expected paths are built from its
  // resolved form.
  std::string root = fs::canonical(dir.str()).string();
  EXPECT_EQ(dirs, (std::vector<std::string>{root, root + "/wt", root}));
}

TEST(Tasks, AutomaticTurnOfTheChildIsAnnouncedWithWhatWokeIt) {
  using test::FakeRun;
  // Wraps an object as a script step that makes the fake child send it.
  auto ev = [](bj::object o) { return bj::object{{"emit", std::move(o)}}; };
  auto state = [&](const char* s) {
    return ev(bj::object{{"type", "system"}, {"subtype", "session_state_changed"}, {"state", s}});
  };
  bj::object result{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "ok"}};
  // A step that puts a notification into the transcript, dated age_ms back. An age of 0 is recent,
  // while 11000 lies outside the ten-second window.
  auto wake = [](const char* uuid, int64_t age) {
    return bj::object{{"task_notification_line",
                       bj::object{{"uuid", uuid}, {"task", "b1"}, {"status", "completed"}, {"age_ms", age}}}};
  };
  // Each prompt's turn ends, then the child begins a turn of its own.
  FakeRun f(bj::object{
      {"turns", bj::array{
                    bj::array{state("running"), ev(result), state("idle"),
                              wake("11111111-2222-4333-8444-555555555555", 0), state("running"), state("idle")},
                    bj::array{state("running"), ev(result), state("idle"), state("running"), state("idle")},
                    bj::array{state("running"), ev(result), state("idle"),
                              wake("11111111-2222-4333-8444-666666666666", 11000), state("running"), state("idle")},
                }}});
  Options o = test::AssistantOptions();
  // The second and third automatic turns have no new notification to find. They use up all three
  // attempts, which costs two gaps of 5 ms each, before they are announced.
  o.timing.wakeAttempts = 3;
  o.timing.wakeGap = 5ms;
  test::AgentHarness h(f, o);
  std::string id = h.StartedSession(f.dir.str());
  // Keeps the whole `hoxel` object and not just the flag, so a missing or unexpected autoTurnWake
  // makes the comparison fail.
  auto autoTurnsOf = [](const std::vector<bj::object>& updates) {
    std::vector<bj::value> out;
    for (const auto& u : updates)
      if (auto* m = u.at("update").as_object().if_contains("_meta"))
        if (auto* hx = m->as_object().if_contains("hoxel"); hx && hx->as_object().contains("autoTurn"))
          out.push_back(*hx);
    return out;
  };
  // The automatic turn may go on after the prompt has been answered, so its updates have to be
  // waited for.
  auto waitCount = [&](size_t n) {
    return h.client.WaitFor([&](const auto& updates, const auto&) { return autoTurnsOf(updates).size() >= n; });
  };
  // Each prompt is followed by one automatic turn with two updates, its start and its end, hence
  // the counts 2, 4 and 6. Waiting for both before the next prompt keeps the turns from
  // overlapping.
  ASSERT_TRUE(h.Prompt(id, "one").ok());
  ASSERT_TRUE(waitCount(2));
  ASSERT_TRUE(h.Prompt(id, "two").ok());
  ASSERT_TRUE(waitCount(4));
  ASSERT_TRUE(h.Prompt(id, "three").ok());
  ASSERT_TRUE(waitCount(6));
  auto got = autoTurnsOf(h.client.Updates());
  // The wake has no description because the script sends no task event for b1, so the session's
  // table has no entry for it.
  std::vector<bj::value> want{
      bj::object{{"autoTurn", true}, {"autoTurnWake", bj::object{{"task", "b1"}, {"status", "completed"}}}},
      bj::object{{"autoTurn", false}},
      bj::object{{"autoTurn", true}},  // the same entry again
      bj::object{{"autoTurn", false}},
      bj::object{{"autoTurn", true}},  // older than ten seconds
      bj::object{{"autoTurn", false}},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace hoxel::claude
