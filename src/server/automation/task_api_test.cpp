// The task API and local/ask over scripted chat sessions: listing and routes,
// runs and the one-run rule, the first message, the thinking level, the state
// file, edits with their commits, asks and the 30-minute limit (on a manual
// clock).
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/fake.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "localcmd/localcmd.h"
#include "server/automation/automation.h"
#include "server/automation/background.h"
#include "server/automation/task_runs.h"
#include "server/handler_names.h"
#include "server/test_util.h"
#include "testkit/file.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/wait.h"
#include "wsgit/git.h"

namespace pelmar::server::automation {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using pelmar::agent::FakeChatSessions;
using testing::apiRequest;
using testing::TestServer;
using Turn = FakeChatSessions::Turn;

// n counts units, not bytes: repeat("字", 600) is 600 characters in 1800 bytes.
std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// A body that does not parse becomes null, so a later at() on it throws and the test fails there.
bj::value parsed(const http::Recorder& w) {
  auto v = base::json::Parse(w.body());
  return v.ok() ? *v : bj::value();
}

// Empty when the answer is no object or has no "error", so a success can be told from a refusal.
std::string errorOf(const http::Recorder& w) {
  bj::value v = parsed(w);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string()) : "";
}

// The same number the handlers put into chat ids, provided the clock does not move between this
// call and the request.
int64_t nowMillis(const base::Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

// One project, "shop", with a scripted agent and a manual clock. Requests go through the real
// routes, runs finish in core tasks of the server, and the tests watch them through the project's
// taskRunner, the state file and what the agent recorded.
class TaskAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ts.s.C().clock = &clock;
    view = ts.readyProject("shop");
    // The agent must be in the project's record before the first request, since runs and asks send
    // through it.
    view.P().agent = agent;
    dir = view.P().ws.Dir;
    put("tasks/daily.md", "---\nname: Daily\n---\nWrite the daily note.");
    put("prompts/daily.md", "Keep it short.");
    // No name in the front matter, so titles and messages fall back to the id "quiet"; no prompt
    // file either, so its message lacks the sentence about requirements.
    put("tasks/quiet.md", "---\nthinking: low\n---\nthink a little");
    put("plugins/social/plugin.json", "{}");
    put("plugins/social/tasks/write-x.md", "post something");
    put("plugins/social/prompts/write-x.md", "casual");
    // Without a plugin.json the folder is no plugin: the task must not be listed, and its path
    // must not be read as a plugin's task id.
    put("plugins/bare/tasks/hidden.md", "no plugin.json");
  }
  void TearDown() override {
    // Turns still running end, so their waits are recorded before the core goes.
    for (const auto& s : agent->sessions.Sends()) agent->sessions.EndTurn(s.id, "");
    // EndTurn returns before the core tasks have recorded their runs, so the map has to be polled
    // until it is empty.
    EXPECT_TRUE(testkit::Eventually([&] { return running() == 0; }));
  }

  void put(const std::string& rel, const std::string& text) { testkit::WriteFile(fs::path(dir) / rel, text); }
  http::Recorder api(const std::string& method, const std::string& path, const std::string& body = "") {
    return ts.serve(apiRequest(method, "/_velmont/api/" + path, body));
  }
  // Takes the runner's lock because core tasks remove finished runs while the test looks.
  size_t running() {
    taskRunner& tr = view.P().state.Get<taskRunner>();
    std::lock_guard<std::mutex> lock(tr.mu);
    return tr.running.size();
  }
  // Starts a run that stays in progress and answers its chat id.
  std::string startRun(const std::string& task, const std::string& body = "") {
    // Scripted before the request, as the message is sent while the request is being served.
    agent->sessions.Script(Turn::kEndless);
    clock.Advance(std::chrono::milliseconds(1));  // a chat id of its own
    auto w = api("POST", "local/tasks/" + task + "/run", body);
    EXPECT_EQ(w.code(), 200) << w.body();
    return std::string(parsed(w).at("chat_id").as_string());
  }
  // Gives the first message sent to the chat; the placeholder makes a missing one show up as a
  // readable mismatch.
  std::string sentText(const std::string& chat) {
    for (const auto& s : agent->sessions.Sends())
      if (s.id == chat) return s.text;
    return "<not sent>";
  }
  // Tells three cases apart: null for no file, a marker string for a file that does not parse, and
  // otherwise its content.
  bj::value state() {
    auto text = base::ReadFile(fs::path(ts.cfg->Dir) / "workspaces/shop/tasks.json");
    if (!text.ok()) return nullptr;
    auto v = base::json::Parse(*text);
    return v.ok() ? *v : bj::value("<does not parse>");
  }

  // The clock stands before ts because members are destroyed in reverse order: the server, which
  // holds a pointer to it, goes first.
  base::ManualClock clock;
  std::shared_ptr<pelmar::agent::FakeChatAgent> agent = std::make_shared<pelmar::agent::FakeChatAgent>();
  // The settings name "shop" as the project, so requests served by ts reach the same record that
  // running() reads through view.
  TestServer ts{
      [](Registry& r) {
        registerCore(r);
        registerAutomation(r);
        r.tasks.erase(kRunSchedules);  // no scheduler loop on the real clock beside the test's
      },
      [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "shop"; }); }};
  // Declared after ts, so it is released before the server it belongs to.
  Server view;
  std::string dir;
};

// Covers what is listed, how ids with a slash are routed, and the error each wrong path or method
// gets.
TEST_F(TaskAPI, ListingAndRoutes) {
  auto w = api("GET", "local/tasks");
  ASSERT_EQ(w.code(), 200) << w.body();
  const bj::value listed = parsed(w);
  std::vector<std::string> ids;
  for (const auto& t : listed.at("list").as_array()) ids.emplace_back(t.at("id").as_string());
  // "bare/hidden" is missing from the list, as plugins/bare has no plugin.json.
  EXPECT_EQ(ids, (std::vector<std::string>{"daily", "quiet", "social/write-x"}));
  const bj::value daily = listed.at("list").at(0);
  // Compares the whole text, which also fixes the order of the keys and that a task never run has
  // no "last" and an unedited one no "prompt_custom".
  EXPECT_EQ(base::json::Write(daily),
            R"({"id":"daily","name":"Daily","file":"tasks/daily.md","body":"Write the daily note.",)"
            R"("prompt":"Keep it short.","prompt_file":"prompts/daily.md","prompt_has_default":true,"running":[]})");

  // Both path parts belong to the id here; split at the first slash, it would be task "social"
  // with action "write-x".
  w = api("GET", "local/tasks/social/write-x");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(parsed(w).at("id"), "social/write-x");
  EXPECT_EQ(parsed(w).at("file"), "plugins/social/tasks/write-x.md");

  // A wrong method is a 404 as well, not a 405, and names the action: DELETE on a task has none,
  // hence the gap in "No such action: ". POST on the bare list path falls through to loading a
  // task with an empty id.
  struct Case {
    const char* method;
    const char* path;
    int code;
    std::string error;
  } cases[] = {
      {"POST", "local/tasks", 404,
       "Invalid task id:  (letters, digits, - and _ only; a plugin's task is plugin/task, e.g. social/write-x)"},
      {"POST", "local/tasks/daily/nope", 404, "No such action: nope (the API is described in docs/api.md)"},
      {"DELETE", "local/tasks/daily", 404, "No such action:  (the API is described in docs/api.md)"},
      {"GET", "local/tasks/daily/run", 404, "No such action: run (the API is described in docs/api.md)"},
      {"GET", "local/tasks/nope", 404, "No such task in the project: tasks/nope.md"},
      // Without plugin.json "bare" is no plugin: the id is "bare" and the rest the action.
      {"GET", "local/tasks/bare/hidden", 404, "No such task in the project: tasks/bare.md"},
  };
  for (const Case& c : cases) {
    auto r = api(c.method, c.path);
    EXPECT_EQ(r.code(), c.code) << c.method << " " << c.path;
    EXPECT_EQ(errorOf(r), c.error) << c.method << " " << c.path;
  }
}

// One run per task and input: the answer lists the new run, the same input
// again is refused while it runs, no input and null share a key, {} has its
// own, and none of them carries an input paragraph.
TEST_F(TaskAPI, RunsAndTheOneRunRule) {
  agent->sessions.Script(Turn::kEndless);
  clock.Advance(std::chrono::milliseconds(1));
  // Read after the clock moved and before the request, so the expected chat id is exact.
  const int64_t ms = nowMillis(clock);
  auto w = api("POST", "local/tasks/daily/run");
  ASSERT_EQ(w.code(), 200) << w.body();
  const bj::value out = parsed(w);
  const std::string chat = "task-daily-" + std::to_string(ms);
  EXPECT_EQ(out.at("chat_id"), bj::value(chat));
  EXPECT_EQ(out.at("task").at("id"), "daily");
  ASSERT_EQ(out.at("task").at("running").as_array().size(), 1u);
  const bj::value run = out.at("task").at("running").at(0);
  EXPECT_EQ(run.at("chat_id"), bj::value(chat));
  EXPECT_EQ(run.at("task"), "daily");
  // A run in progress is already listed with ok false; it turns true only when the turn ends well.
  EXPECT_EQ(run.at("ok"), false);
  EXPECT_FALSE(run.as_object().contains("input"));
  EXPECT_TRUE(base::ParseRFC3339(std::string(run.at("started_at").as_string())).ok());

  // No body, an input of null and a body of null all leave the input null, so all three meet the
  // run started above.
  for (const std::string body : {"", R"({"input":null})", "null"}) {
    auto again = api("POST", "local/tasks/daily/run", body);
    EXPECT_EQ(again.code(), 409) << body;
    EXPECT_EQ(errorOf(again), "\"Daily\" is already running with the same input; wait for it to finish") << body;
  }
  // An empty object is an input of its own for the one-run rule, yet the message it sends is the
  // same as without input.
  const std::string empty = startRun("daily", R"({"input":{}})");
  const std::string other = startRun("daily", R"({"input":{"b":2,"a":1}})");
  // The same members in another order make the same key, so this meets the run started on the line
  // before.
  EXPECT_EQ(api("POST", "local/tasks/daily/run", R"({"input":{"a":1,"b":2}})").code(), 409);  // keys sorted
  EXPECT_EQ(api("POST", "local/tasks/daily/run", "{bad").code(), 400);
  // The runs without input, with {} and with {b, a}; the refused requests left nothing behind.
  EXPECT_EQ(running(), 3u);

  const std::string first = "Do the project task \"Daily\": read " + dir +
                            "/tasks/daily.md first and follow it "
                            "to the end. The user's requirements for how to write it are in " +
                            dir +
                            "/prompts/daily.md — follow them; where they conflict with the rules in the task file, "
                            "the rules win.";
  EXPECT_EQ(sentText(chat), first);
  EXPECT_EQ(sentText(empty), first);
  // The message keeps the members in the order they were sent; sorting serves the comparison of
  // inputs alone.
  EXPECT_EQ(sentText(other), first + "\n\nInput for this run: {\"b\":2,\"a\":1}");
  // The chat is marked as having no user present, which an ask's chat is too.
  EXPECT_TRUE(agent->sessions.Unattended(chat));
  EXPECT_EQ(agent->Title(chat), "Task: Daily");

  // Once the first run is recorded, the same input may run again.
  agent->sessions.EndTurn(chat, "done");
  ASSERT_TRUE(testkit::Eventually([&] { return running() == 2; }));
  // startRun itself expects a 200, so a claim still held would fail inside it.
  startRun("daily");
}

// The level in a task's front matter holds for its own turn, and a plugin task finds its prompt in
// the plugin's folder.
TEST_F(TaskAPI, ThinkingLevelAndPluginTasks) {
  const std::string quiet = startRun("quiet");
  // No polling is needed: the message has been sent by the time the request is answered.
  ASSERT_EQ(agent->sessions.Sends().size(), 1u);
  EXPECT_EQ(agent->sessions.Sends()[0].thinking, "low");
  EXPECT_EQ(agent->Title(quiet), "Task: quiet");
  EXPECT_EQ(sentText(quiet), "Do the project task \"quiet\": read " + dir +
                                 "/tasks/quiet.md first and follow it "
                                 "to the end.");
  agent->sessions.EndTurn(quiet, "ok");
  ASSERT_TRUE(testkit::Eventually([&] { return running() == 0; }));
  // The level set for the run is taken off the chat again when the turn is over.
  EXPECT_EQ(agent->sessions.Thinking(quiet), "");

  const std::string social = startRun("social/write-x");
  // The slash of a plugin task's id becomes two underscores in the chat id.
  EXPECT_EQ(social.rfind("task-social__write-x-", 0), 0u) << social;
  EXPECT_NE(sentText(social).find(dir + "/plugins/social/prompts/write-x.md"), std::string::npos);
  // write-x names no level, so none is sent, even right after a task that asked for "low".
  EXPECT_EQ(agent->sessions.Sends()[1].thinking, "");
}

// After the turn: the state file holds the run with its duration and the
// reply cut to 500 characters; execTask gives the whole reply; a new record
// of the project (as after a restart) reads the last run back.
TEST_F(TaskAPI, StateFileAndRestart) {
  const std::string chat = startRun("daily");
  // The clock moves while the turn is open, and this step is the duration expected in "ms" below.
  clock.Advance(std::chrono::milliseconds(1234));
  // 600 characters are past the limit of 500 kept in the file, so the record ends in "…" while
  // execTask further down returns all 600.
  const std::string reply = repeat("字", 600);
  agent->sessions.EndTurn(chat, reply);
  ASSERT_TRUE(testkit::Eventually([&] { return running() == 0; }));

  const fs::path file = fs::path(ts.cfg->Dir) / "workspaces/shop/tasks.json";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const bj::value saved = state();
  const bj::value last = saved.at("daily");
  EXPECT_EQ(last.at("ok"), true);
  EXPECT_EQ(last.at("ms"), 1234);
  EXPECT_EQ(last.at("result"), bj::value(repeat("字", 500) + "…"));
  EXPECT_EQ(last.at("chat_id"), bj::value(chat));
  base::json::WriteOptions sorted;
  sorted.sort_keys = true;
  sorted.indent = 2;
  // The file is compared with its own content written again, so this checks the layout alone:
  // sorted keys, an indent of 2 and a final line break.
  EXPECT_EQ(testkit::ReadFile(file), base::json::Write(saved, sorted) + "\n");

  // A schedule's run: the whole reply comes back, and its record joins the file.
  agent->sessions.Script(Turn::kReply, reply);
  pelmar::agent::TurnAnswer a =
      execTask(view, base::Context::Background(), "social/write-x", nullptr, "sched-1", "Posts", true, clock.Now());
  // execTask returns when the turn is over and recorded, so the checks on the state file need no
  // polling.
  EXPECT_TRUE(a.err.ok());
  EXPECT_EQ(a.text, reply);
  EXPECT_EQ(agent->Title("sched-1"), "Scheduled: Posts");
  EXPECT_EQ(state().at("social/write-x").at("scheduled"), true);
  // Writing the file for one task must keep the entries of the others.
  EXPECT_EQ(state().at("daily").at("ms"), 1234);
  // A task that can't be loaded comes back as the error of the answer, the same way as a failed
  // turn.
  EXPECT_EQ(
      execTask(view, base::Context::Background(), "nope", nullptr, "c", "", true, clock.Now()).err.error().Message(),
      "No such task in the project: tasks/nope.md");

  // A second readyProject gives a new record with no runs in memory, so the "last" answered below
  // can come only from the state file.
  Server again = ts.readyProject("shop");
  again.P().agent = agent;
  auto w = api("GET", "local/tasks/daily");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(parsed(w).at("last").at("result"), bj::value(repeat("字", 500) + "…"));
  EXPECT_TRUE(parsed(w).at("running").as_array().empty());
  // TearDown counts runs through view, so it has to point at the record now in use.
  view = again;
}

// A state file that does not parse is an empty state: the next run writes a
// whole new one through a temporary file.
TEST_F(TaskAPI, BrokenStateFile) {
  // In place before the first request, since that is what reads the file and logs the problem.
  testkit::LogCapture log;
  const fs::path file = fs::path(ts.cfg->Dir) / "workspaces/shop/tasks.json";
  // JSON that breaks off in the middle of a value, like a write cut short.
  testkit::WriteFile(file, "{\"daily\": {\"ok\": tr");
  auto w = api("GET", "local/tasks/daily");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_FALSE(parsed(w).as_object().contains("last"));
  EXPECT_NE(log.text().find("tasks.json"), std::string::npos) << log.text();
  // startRun is evaluated first and gives the chat id, then the turn on that chat is ended.
  agent->sessions.EndTurn(startRun("daily"), "fine");
  ASSERT_TRUE(testkit::Eventually([&] { return running() == 0; }));
  EXPECT_EQ(state().at("daily").at("result"), "fine");
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename(), "tasks.json") << "left behind: " << e.path();
}

TEST_F(TaskAPI, FailuresAreRecordedNotAnswered) {
  // A turn that fails, a send that fails (no unattended mark, the thinking
  // level gone), and a turn that never ends, stopped after 30 minutes.
  agent->sessions.Script(Turn::kFails, "model refused");
  clock.Advance(std::chrono::milliseconds(1));
  // The request answers 200 although the turn fails: the failure is found in the state file, not
  // in the answer.
  ASSERT_EQ(api("POST", "local/tasks/daily/run").code(), 200);
  ASSERT_TRUE(testkit::Eventually([&] { return running() == 0; }));
  EXPECT_EQ(state().at("daily").at("ok"), false);
  EXPECT_EQ(state().at("daily").at("error"), "model refused");

  agent->sessions.Script(Turn::kSendFails, "engine down");
  clock.Advance(std::chrono::milliseconds(1));
  auto w = api("POST", "local/tasks/quiet/run");
  // A task whose message can't be sent also answers 200 and records the error, unlike local/ask,
  // which answers 500.
  ASSERT_EQ(w.code(), 200) << w.body();
  const std::string chat(parsed(w).at("chat_id").as_string());
  ASSERT_TRUE(testkit::Eventually([&] { return running() == 0; }));
  EXPECT_EQ(state().at("quiet").at("error"), "engine down");
  EXPECT_FALSE(agent->sessions.Unattended(chat));
  EXPECT_EQ(agent->sessions.Thinking(chat), "");

  const std::string endless = startRun("daily");
  // The run's timer must be waiting on the manual clock before the clock moves; started
  // afterwards, it would count its 30 minutes from the new time and not run out.
  ASSERT_TRUE(testkit::Eventually([&] { return agent->sessions.Waiting() == 1 && clock.Pending() == 1; }));
  // One millisecond short of the limit the run must still be there; the next step reaches the
  // limit exactly.
  clock.Advance(std::chrono::minutes(30) - std::chrono::milliseconds(1));
  EXPECT_EQ(running(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testkit::Eventually([&] { return running() == 0; }));
  EXPECT_EQ(state().at("daily").at("error"), "Not finished after 30m0s, so it was stopped");
  // Just the endless chat was stopped; the failed turns before it needed no stop.
  EXPECT_EQ(agent->sessions.Stopped(), std::vector<std::string>{endless});
  // The timer is gone with the run, so nothing is left waiting on the clock.
  EXPECT_EQ(clock.Pending(), 0u);
}

// Edits through PUT against a real git repository: which field wins, what lands in which file, the
// commit each edit makes, and that a refused edit changes and commits nothing.
TEST_F(TaskAPI, Edits) {
  testkit::GitSandbox sandbox;
  PELMAR_NEED_PART(testkit::GitMissing());
  wsgit::ResetForTest();
  PELMAR_NEED_PART(wsgit::Available().ok() ? "" : "git is not usable");
  ASSERT_TRUE(wsgit::Ensure(dir).ok());
  auto subject = [&] { return testkit::Git(dir, {"log", "-1", "--format=%s"}); };
  auto file = [&](const std::string& rel) { return testkit::ReadFile(fs::path(dir) / rel); };

  // With both fields sent the prompt is saved and the body ignored, which the unchanged task file
  // below shows.
  auto w = api("PUT", "local/tasks/daily", R"({"prompt":"short","body":"ignored"})");
  ASSERT_EQ(w.code(), 200) << w.body();
  // The new text goes to the user's copy with a line break added; the project's own
  // prompts/daily.md is left as the default to return to.
  EXPECT_EQ(file("user/prompts/daily.md"), "short\n");
  EXPECT_EQ(file("tasks/daily.md"), "---\nname: Daily\n---\nWrite the daily note.");
  EXPECT_EQ(subject(), "修改任务的写法（user/prompts/daily.md）");
  EXPECT_EQ(parsed(w).at("prompt"), "short");
  EXPECT_EQ(parsed(w).at("prompt_custom"), true);

  // The reset wins over the text "x": the user's copy is removed and the default shows again.
  w = api("PUT", "local/tasks/daily", R"({"prompt":"x","reset_prompt":true})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_FALSE(fs::exists(fs::path(dir) / "user/prompts/daily.md"));
  EXPECT_EQ(subject(), "任务的写法恢复默认（daily）");
  EXPECT_EQ(parsed(w).at("prompt"), "Keep it short.");

  w = api("PUT", "local/tasks/daily", R"({"body":"  New steps.  "})");
  ASSERT_EQ(w.code(), 200) << w.body();
  // The front matter stays as it was, while the new text is trimmed and set off by a blank line.
  EXPECT_EQ(file("tasks/daily.md"), "---\nname: Daily\n---\n\nNew steps.\n");
  EXPECT_EQ(subject(), "修改任务说明（tasks/daily.md）");

  w = api("PUT", "local/tasks/social/write-x", R"({"prompt":""})");
  ASSERT_EQ(w.code(), 200) << w.body();
  // An empty prompt is a valid choice: the user's copy holds one line break and hides the plugin's
  // "casual".
  EXPECT_EQ(file("user/plugins/social/prompts/write-x.md"), "\n");
  EXPECT_EQ(parsed(w).at("prompt"), "");

  // A blank body and a missing one get the same answer. The 20001 three-byte characters are 60003
  // bytes, below the limit on the request body, so they are refused for their length and not as
  // broken JSON.
  struct Case {
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {R"({"body":"  \n "})", 400, "The instructions can't be empty"},
      {"{}", 400, "The instructions can't be empty"},
      {R"({"body":")" + repeat("a", 20001) + "\"}", 400, "Too long: at most 20000 characters"},
      {R"({"prompt":")" + repeat("字", 20001) + "\"}", 400, "Too long: at most 20000 characters"},
      {"not json", 400, "The request body isn't valid JSON"},
      {R"({"body":5})", 400, "The request body isn't valid JSON"},
  };
  // The number of commits before the refused edits; the same number afterwards shows that none of
  // them reached the commit.
  const std::string before = testkit::Git(dir, {"rev-list", "--count", "HEAD"});
  for (const Case& c : cases) {
    auto r = api("PUT", "local/tasks/daily", c.body);
    // Only the start of the body is printed, as two of the cases are over 20000 characters long.
    EXPECT_EQ(r.code(), c.code) << c.body.substr(0, 40);
    EXPECT_EQ(errorOf(r), c.error) << c.body.substr(0, 40);
  }
  EXPECT_EQ(file("tasks/daily.md"), "---\nname: Daily\n---\n\nNew steps.\n");
  EXPECT_EQ(testkit::Git(dir, {"rev-list", "--count", "HEAD"}), before);
  // 20000 characters are allowed.
  EXPECT_EQ(api("PUT", "local/tasks/daily", R"({"body":")" + repeat("字", 20000) + "\"}").code(), 200);
  wsgit::ResetForTest();
  localcmd::ResetForTest();
}

// An ask from start to end: the derived title, the chat it starts, the time limit, refused input,
// and a message that can't be sent.
TEST_F(TaskAPI, Ask) {
  agent->sessions.Script(Turn::kEndless);
  // One character more than a derived title may have, so it is cut to 30 and gets "…".
  const std::string line = repeat("x", 31);
  const int64_t ms = nowMillis(clock);
  // The title is blank after trimming, so it is taken from the first line of the text.
  auto w = api("POST", "local/ask", base::json::Write(bj::object{{"text", line + "\nmore"}, {"title", "  "}}));
  ASSERT_EQ(w.code(), 200) << w.body();
  const std::string chat = "ask-" + std::to_string(ms);
  EXPECT_EQ(w.body(), "{\"chat_id\":\"" + chat + "\"}\n");
  EXPECT_EQ(agent->Title(chat), repeat("x", 30) + "…");
  // The title uses the first line, but the message keeps the whole text.
  EXPECT_EQ(sentText(chat), line + "\nmore");
  EXPECT_TRUE(agent->sessions.Unattended(chat));
  EXPECT_EQ(agent->sessions.Sends()[0].messageID, "u" + chat);
  // The taskRunner counts task runs; an ask goes past it and the one-run rule.
  EXPECT_EQ(running(), 0u);  // no task run

  // A turn that never ends is stopped after 30 minutes, and only logged.
  testkit::LogCapture log;
  // As with task runs, the timer has to be waiting before the clock moves, or the limit would be
  // counted from the later time.
  ASSERT_TRUE(testkit::Eventually([&] { return agent->sessions.Waiting() == 1 && clock.Pending() == 1; }));
  clock.Advance(std::chrono::minutes(30));
  ASSERT_TRUE(testkit::Eventually([&] { return !agent->sessions.Stopped().empty(); }));
  // Polled on its own because the core task writes the log line after the turn was stopped, so the
  // stop alone does not mean the line is there.
  ASSERT_TRUE(testkit::Eventually([&] {
    return log.text().find("交给助手（" + chat + "）失败：Not finished after 30m0s, so it was stopped") !=
           std::string::npos;
  })) << log.text();

  clock.Advance(std::chrono::milliseconds(1));
  agent->sessions.Script(Turn::kReply, "ok");
  w = api("POST", "local/ask", R"({"text":" hello ","title":" Mine "})");
  ASSERT_EQ(w.code(), 200) << w.body();
  // A title that was sent is used trimmed, in place of the first line.
  EXPECT_EQ(agent->Title(std::string(parsed(w).at("chat_id").as_string())), "Mine");

  // A missing text reads as an empty one and gets the same answer as a blank one.
  struct Case {
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {R"({"text":"  \n "})", 400, "Nothing to hand to the assistant"},
      {R"({"title":"t"})", 400, "Nothing to hand to the assistant"},
      {R"({"text":")" + repeat("a", 20001) + "\"}", 400, "The request body isn't valid JSON"},  // past 16 KiB
      {"[", 400, "The request body isn't valid JSON"},
  };
  for (const Case& c : cases) {
    auto r = api("POST", "local/ask", c.body);
    EXPECT_EQ(r.code(), c.code) << c.body.substr(0, 40);
    EXPECT_EQ(errorOf(r), c.error) << c.body.substr(0, 40);
  }

  // A send that fails answers 500 and leaves no unattended mark.
  agent->sessions.Script(Turn::kSendFails, "engine down");
  clock.Advance(std::chrono::milliseconds(1));
  // Worked out beforehand, because an answer of 500 carries no chat id to look up.
  const std::string failed = "ask-" + std::to_string(nowMillis(clock));
  w = api("POST", "local/ask", R"({"text":"hi"})");
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(errorOf(w), "engine down");
  EXPECT_FALSE(agent->sessions.Unattended(failed));
}

// The title the user gave a chat stays when a background chat is begun on it.
TEST_F(TaskAPI, UserTitleStays) {
  ASSERT_TRUE(agent->SetTitle("c7", "Mine", "user").ok());
  agent->sessions.Script(Turn::kReply, "answer");
  // Runs in the test's own thread and returns the answer of the turn, so nothing has to be polled.
  pelmar::agent::TurnAnswer a = runBackgroundChat(view, base::Context::Background(), "c7", "Task: Daily", "go");
  EXPECT_TRUE(a.err.ok());
  EXPECT_EQ(a.text, "answer");
  // "Task: Daily" was passed as the title but gives way, since the existing one was set as the
  // user's.
  EXPECT_EQ(agent->Title("c7"), "Mine");
}

}  // namespace
}  // namespace pelmar::server::automation
