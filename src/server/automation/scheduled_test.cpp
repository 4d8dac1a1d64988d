// Scheduled runs over a data folder of projects under backends/, a manual
// clock, the SQLite records store and a recording function runtime: function
// schedules of closed projects, due rows, the schedules API, count badges and
// assistant schedules on a scripted chat.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/fake.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/reader.h"
#include "localfn/fake.h"
#include "lumbra/workspace.h"
#include "server/automation/scheduled.h"
#include "server/automation/scheduler.h"
#include "server/handler_names.h"
#include "server/project/functions.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/need.h"
#include "testkit/postgres.h"
#include "testkit/wait.h"

namespace pelmar::server::automation {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::apiRequest;
using testing::TestServer;
using SysTime = std::chrono::system_clock::time_point;

// Drives the scheduler through whole passes and checks three views of the outcome: the calls the
// fake runtime received, the saved schedules.json and the API's list. Tests write project files,
// move the clock by hand, call pass(), which starts what is due and waits until no run is marked
// as running, and then compare. The fake runtime answers on other threads than the test's, so the
// recorded calls, the scripted behaviour and the hold flag share one mutex. The chat tests put a
// fake agent into the open project, and one test uses PostgreSQL.
bj::value parsed(const std::string& text) {
  auto v = base::json::Parse(text);
  return v.ok() ? *v : bj::value("<does not parse: " + text + ">");
}

// What the recording runtime was handed for one call.
struct call {
  std::string fn;
  bj::value input;
  // Both come from the host the call was given: they show that a run carries its own id and works
  // in its own project's folder.
  std::string runID, workDir;
  std::shared_ptr<localfn::DB> db;
};

// Two projects, leads and shop, with shop the one requests open. Most tests put their schedules in
// leads to show that a project need not be open for its functions to run.
class Scheduled : public ::testing::Test {
 protected:
  void SetUp() override {
    // From here on the service reads time from the manual clock, so nothing becomes due until a
    // test advances it.
    ts.s.C().clock = &clock;
    for (const char* id : {"leads", "shop"})
      ASSERT_TRUE(
          pelmar::lumbra::WriteProject(dir(id), id, std::string("Project ") + id, "", "2026-01-01T00:00:00Z").ok());
    put("leads", "tables/reminders.json",
        R"({"name":"Reminders","json_schema":{"type":"object","properties":{"at":{},"owner":{}}}})");
    // This is the fake runtime's own mutex, which guards its answer; the lambda below locks the
    // fixture's mu instead.
    std::lock_guard<std::mutex> lock(fn->mu);
    fn->answer = [this](const localfn::FakeRuntime::Call& run) -> base::Result<localfn::Value> {
      std::function<base::Result<localfn::Value>(const call&)> act;
      call c{run.name, run.input, run.host.RunID, run.host.WorkDir, run.host.DB};
      {
        std::unique_lock<std::mutex> lock(mu);
        // Recorded before the wait, so a test can see that a call has arrived while it is still
        // held.
        calls.push_back(c);
        // Copied under the lock and called after it, so a behaviour may take its time, or read
        // files, without blocking Calls(). A held call keeps the behaviour that was set when it
        // arrived.
        act = behave;
        // Waiting gives up mu, so other calls can be recorded while this one is held.
        cv.wait(lock, [&] { return !hold; });
      }
      return act ? act(c) : localfn::Value();
    };
  }
  void TearDown() override {
    // Held calls must be let go first, or the wait below could not succeed.
    release();
    // Runs use members of this fixture, so none may be left when it is destroyed.
    EXPECT_TRUE(testkit::Eventually([&] { return runningCount() == 0; }));
  }

  std::string dir(const std::string& id) { return (ts.dir / "backends" / id).string(); }
  void put(const std::string& id, const std::string& rel, const std::string& text) {
    testkit::WriteFile(fs::path(dir(id)) / rel, text);
  }
  scheduler& sc() { return schedulerOf(ts.s); }
  // Counts the running marks of all projects. A mark goes away only once its run is recorded or
  // found to have had nothing to do, so zero means the state files can be read.
  size_t runningCount() {
    std::lock_guard<std::mutex> lock(sc().mu);
    size_t n = 0;
    for (auto& [id, ps] : sc().projects) n += ps.running.size();
    return n;
  }
  std::vector<call> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
  // One pass, waited for until its runs are recorded.
  void pass() {
    // Returns before the runs it started have ended, hence the wait.
    tickSchedules(ts.s);
    ASSERT_TRUE(testkit::Eventually([&] { return runningCount() == 0; }));
  }
  // Reads the file itself, not the scheduler's memory, so it proves that an outcome was saved.
  // Null when there is no such file yet.
  bj::value state(const std::string& id) {
    auto text = base::ReadFile(fs::path(ts.cfg->Dir) / "workspaces" / id / "schedules.json");
    return text.ok() ? parsed(*text) : bj::value();
  }
  http::Recorder api(const std::string& method, const std::string& path, const std::string& body = "") {
    return ts.serve(apiRequest(method, "/_velmont/api/" + path, body));
  }
  bj::value list() {
    auto w = api("GET", "local/schedules");
    EXPECT_EQ(w.code(), 200) << w.body();
    return parsed(w.body());
  }
  // The entry of a schedule in its project's group.
  bj::object entry(const std::string& project, const std::string& id) {
    // Kept in a local because the loops refer into it; a temporary would be gone before they ran.
    const bj::value all = list();
    for (const bj::value& g : all.at("projects").as_array())
      if (g.at("project_id") == project.c_str())
        for (const bj::value& e : g.at("list").as_array())
          if (e.at("id") == id.c_str()) return e.as_object();
    // An empty object when nothing matches, so a later at() on it throws and fails the test.
    return {};
  }
  // Rows of the closed project's table, as stored through its view.
  std::string addRow(const std::string& table, bj::object fields) {
    pelmar::lumbra::Workspace ws{dir("leads"), "leads", "", "", ""};
    // Goes through the view of a project that is not open, so the row lands in the store that the
    // due poll of leads reads.
    auto r = otherProject(ts.s, ws).create(base::Context::Background(), table, std::move(fields));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    // An empty id after a failure, which the expectation above has already reported.
    return r.ok() ? std::string(r->at("id").as_string()) : "";
  }

  // Declared first, so the zone is set before the server is built and restored after it is gone.
  // DueRows writes local times that count on UTC+8.
  testkit::ScopedEnv tz{"TZ", "Asia/Shanghai"};
  // Declared before ts, so it outlives the server that holds its address.
  base::ManualClock clock;
  // Must exist before ts, whose setup lambda reads it while ts is being constructed.
  std::shared_ptr<localfn::FakeRuntime> fn = std::make_shared<localfn::FakeRuntime>();
  // The requests' project is shop (opened by the first request); leads stays closed.
  TestServer ts{
      [](Registry& r) {
        registerCore(r);
        registerSchedules(r);
        r.tasks.erase(kRunSchedules);  // no loop on the real clock beside the test's passes
      },
      [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "shop"; }); },
      [this](Services& sv) { sv.functions = fn; }};
  // This and the members below are destroyed before ts, one more reason why TearDown waits for
  // every run.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<call> calls;                                          // guarded by mu
  std::function<base::Result<localfn::Value>(const call&)> behave;  // guarded by mu
  // While true, calls stay inside the runtime, which keeps their schedules marked as running.
  bool hold = false;                                                // guarded by mu
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// A closed project's function schedule: it runs at the first pass on a light
// record of its folder, its result is kept cut, the list shows its next run.
TEST_F(Scheduled, ClosedProjectFunction) {
  // leads is closed, so this covers the path through the project's function host.
  put("leads", "schedules/sync.json", R"({"fn":"leads.sync","every":"5m"})");
  // A folder whose metadata names another project.
  ASSERT_TRUE(pelmar::lumbra::WriteProject(dir("stray"), "ghost", "Ghost", "", "2026-01-01T00:00:00Z").ok());
  // The folder is called stray but its metadata says ghost. The schedule is started and recorded
  // under ghost, while no function host is found for that id.
  testkit::WriteFile(fs::path(dir("stray")) / "schedules/x.json", R"({"fn":"a.b","every":"5m"})");
  behave = [](const call&) -> base::Result<localfn::Value> {
    return bj::value(bj::object{{"text", repeat('x', 600)}});
  };
  // The manual clock stands still during the pass, so the run id below can be compared to the
  // nanosecond.
  const SysTime start = clock.Now();
  pass();

  std::vector<call> got = Calls();
  // Only one call: the run of ghost failed before it reached the runtime.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fn, "leads.sync");
  EXPECT_EQ(got[0].workDir, dir("leads"));
  EXPECT_EQ(
      got[0].runID,
      base::Format("s%d", std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()));
  bj::value st = state("leads");
  const bj::object& last = st.at("sync").at("last").as_object();
  EXPECT_EQ(last.at("ok"), true);
  const std::string result(last.at("result").as_string());
  // The JSON text is cut at 500 characters: the opening {"text":" takes 9 of them, which leaves
  // 491 of the 600 x.
  EXPECT_EQ(result, "{\"text\":\"" + repeat('x', 491) + "…");
  // A success stores its own start time as last_ok.
  EXPECT_EQ(st.at("sync").at("last_ok"), last.at("started_at"));
  EXPECT_EQ(state("ghost").at("x").at("last").at("error"),
            "This computer doesn't have project ghost: open it once in Pelmar on the computer");

  bj::object e = entry("leads", "sync");
  auto next = base::ParseRFC3339(e.at("next_at").as_string());
  ASSERT_TRUE(next.ok());
  // Counted from the start of the last run, so one interval after it.
  EXPECT_EQ(*next, start + 5min);
  EXPECT_FALSE(e.contains("only_when_open"));

  // Nothing returned is recorded as null; a failure counts and keeps last_ok.
  behave = {};
  clock.Advance(5min);
  pass();
  EXPECT_EQ(state("leads").at("sync").at("last").at("result"), "null");
  // Remembered so that the failed run below can be shown to leave it alone.
  const bj::value okAt = state("leads").at("sync").at("last_ok");
  behave = [](const call&) -> base::Result<localfn::Value> { return base::Other("it broke"); };
  clock.Advance(5min);
  pass();
  st = state("leads");
  EXPECT_EQ(st.at("sync").at("fails"), 1);
  EXPECT_EQ(st.at("sync").at("last").at("error"), "it broke");
  EXPECT_EQ(st.at("sync").at("last_ok"), okAt);
}

// Rows whose time has come run once per time value; the failures are counted.
TEST_F(Scheduled, DueRows) {
  // The placeholders are filled for each row: "$row.owner" becomes that row's owner and "$id" its
  // id, also inside a list.
  put("leads", "schedules/remind.json",
      R"({"fn":"reminders.send","due":{"table":"reminders","field":"at"},"input":{"user":"$row.owner","ids":["$id"]}})");
  // Whole seconds, as the texts hold them.
  const SysTime now = std::chrono::floor<std::chrono::seconds>(clock.Now()) + 1s;
  clock.Advance(now - clock.Now());
  // Local texts in UTC+8.
  auto local = [](SysTime t, const char* fmt) {
    // The text is written in UTC, so adding 8 hours gives the digits of local time.
    const std::string s = base::RFC3339(t + 8h);  // "YYYY-MM-DDTHH:MM:SSZ"
    // From "2026-01-02T03:04:05Z" this makes "2026-01-02 03:04", or "2026-01-02" for a date alone.
    return std::string(fmt) == "space" ? s.substr(0, 10) + " " + s.substr(11, 5) : s.substr(0, 10);
  };
  // The three rows that run hold their time in three forms: text with a zone, local text without
  // one, and a number of milliseconds.
  const std::string a = addRow("reminders", {{"at", base::RFC3339(now - 2h)}, {"owner", "ann"}});
  const std::string b = addRow("reminders", {{"at", local(now - 1h, "space")}, {"owner", "bob"}});
  const std::string c =
      addRow("reminders",
             {{"at", std::chrono::duration_cast<std::chrono::milliseconds>((now - 30min).time_since_epoch()).count()},
              {"owner", "cy"}});
  // A date two days back and a zero, in the next row, are both in the past, and neither is
  // expected to run.
  addRow("reminders", {{"at", local(now - 48h, "date")}});
  addRow("reminders", {{"at", 0}});
  const std::string later = addRow("reminders", {{"at", base::RFC3339(now + 2h)}});
  behave = [&](const call& k) -> base::Result<localfn::Value> {
    // The row's stamp is on disk, whole, before its run.
    const std::string id(k.input.at("ids").at(0).as_string());
    // Read from disk inside the call, which shows the order: were the stamp saved after the run, a
    // crash in between could run the row twice.
    EXPECT_TRUE(state("leads").at("remind").at("done").as_object().contains(id));
    // Only the second row fails, which shows that a failure does not stop the rows after it.
    if (id == b) return base::Other("boom");
    return localfn::Value();
  };
  pass();
  std::vector<call> got = Calls();
  ASSERT_EQ(got.size(), 3u);
  // The rows run in order of their time: two hours ago, one hour ago, thirty minutes ago.
  EXPECT_EQ(got[0].input, (bj::object{{"user", "ann"}, {"ids", bj::array{bj::value(a)}}}));
  EXPECT_EQ(got[1].input.at("user"), "bob");
  EXPECT_EQ(got[2].input.at("user"), "cy");
  EXPECT_EQ(got[0].runID.substr(0, 1), "s");
  bj::value last = state("leads").at("remind").at("last");
  // One failed row makes the whole run a failure, and the text names the row by its id.
  EXPECT_EQ(last.at("error"), bj::value("1 of 3 rows failed: " + b + ": boom"));
  // ran counts the failed row too: 3 ran, of which 1 failed.
  EXPECT_EQ(last.at("result"), "{\"failed\":1,\"ran\":3}");
  bj::object e = entry("leads", "remind");
  // The past rows that did not run are not listed as upcoming either.
  ASSERT_EQ(e.at("due").at("upcoming").as_array().size(), 1u);
  EXPECT_EQ(e.at("due").at("upcoming").at(0).at("id"), later.c_str());
  EXPECT_EQ(*base::ParseRFC3339(e.at("next_at").as_string()), now + 2h);
  EXPECT_EQ(e.at("due").at("table"), "reminders");

  // Polls come at most once a minute, and run nothing again.
  clock.Advance(30s);
  pass();
  EXPECT_EQ(Calls().size(), 3u);
  // Now a full minute has gone by, so the table is read, and the stamps keep the three rows from
  // running again.
  clock.Advance(30s);
  pass();
  EXPECT_EQ(Calls().size(), 3u);
  EXPECT_EQ(state("leads").at("remind").at("last"), last);  // a poll with nothing due records nothing

  // A changed time runs its row again.
  pelmar::lumbra::Workspace ws{dir("leads"), "leads", "", "", ""};
  // The stamp belongs to a time value, not to the row alone: moving it from two hours to ten
  // minutes ago makes the row due again.
  ASSERT_TRUE(otherProject(ts.s, ws)
                  .patch(base::Context::Background(), "reminders", a, {{"at", base::RFC3339(now - 10min)}})
                  .ok());
  // A full minute, so that the poll is allowed.
  clock.Advance(60s);
  pass();
  ASSERT_EQ(Calls().size(), 4u);
  EXPECT_EQ(Calls()[3].input.at("ids").at(0), a.c_str());
  // Only the changed row ran; the other two still match their stamps.
  EXPECT_EQ(state("leads").at("remind").at("last").at("result"), "{\"failed\":0,\"ran\":1}");
  EXPECT_FALSE(state("leads").at("remind").as_object().contains("fails"));  // a success resets them
}

// Only future rows: no run, nothing recorded, the rows shown as upcoming.
TEST_F(Scheduled, DueOnlyFuture) {
  put("leads", "schedules/later.json", R"({"fn":"reminders.send","due":{"table":"reminders","field":"at"}})");
  addRow("reminders", {{"at", base::RFC3339(clock.Now() + 1h)}});
  pass();
  EXPECT_TRUE(Calls().empty());
  // No record can take three forms: no file, no entry for the schedule, or an entry without a last
  // run.
  EXPECT_TRUE(state("leads").is_null() || !state("leads").as_object().contains("later") ||
              !state("leads").at("later").as_object().contains("last"));
  EXPECT_EQ(entry("leads", "later").at("due").at("upcoming").as_array().size(), 1u);

  // Without input the handler gets the row's id alone.
  clock.Advance(2h);
  pass();
  ASSERT_EQ(Calls().size(), 1u);
  ASSERT_TRUE(Calls()[0].input.is_object());
  EXPECT_EQ(Calls()[0].input.as_object().size(), 1u);
  EXPECT_TRUE(Calls()[0].input.as_object().contains("id"));
}

// A field the table does not declare is polled by the store's own query,
// and its rows run as well; a declared name that could not stand in a
// statement never reaches one (the store's own query refuses it as an
// order), and the table is as it was.
TEST_F(Scheduled, DueFieldsOutsideTheDatabase) {
  // As a piece of SQL this text would close a quoted name and start a statement of its own. Here
  // it must stay an ordinary field name.
  const std::string hostile = "at') IS NOT NULL; DROP TABLE records; --";
  put("leads", "tables/tasks.json",
      R"({"name":"Tasks","json_schema":{"type":"object","properties":{"at') IS NOT NULL; DROP TABLE records; --":{}}}})");
  // The table declares only at and owner, so "when" takes the path for undeclared fields.
  put("leads", "schedules/plain.json", R"({"fn":"r.plain","due":{"table":"reminders","field":"when"}})");
  put("leads", "schedules/odd.json",
      R"({"fn":"r.odd","due":{"table":"tasks","field":"at') IS NOT NULL; DROP TABLE records; --"}})");
  const std::string a = addRow("reminders", {{"when", base::RFC3339(clock.Now() - 1h)}});
  // Storing a row under this name works, since it is only data there; the poll by this field is
  // what gets refused.
  ASSERT_FALSE(addRow("tasks", {{hostile, base::RFC3339(clock.Now() - 1h)}}).empty());
  pass();
  std::vector<std::string> got;
  for (const call& c : Calls()) got.push_back(c.fn + " " + std::string(c.input.at("id").as_string()));
  // The order in which different schedules run is not fixed, so the calls are sorted before
  // comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"r.plain " + a}));
  const bj::value odd = state("leads").at("odd").at("last");
  // The refusal is recorded as a failed run with its error, not passed over in silence.
  EXPECT_EQ(odd.at("ok"), false);
  EXPECT_TRUE(base::HasPrefix(std::string(odd.at("error").as_string()), "Couldn't read table tasks: ")) << odd;
  pelmar::lumbra::Workspace ws{dir("leads"), "leads", "", "", ""};
  auto rows = otherProject(ts.s, ws).queryPage(base::Context::Background(), "reminders", records::RecordQuery{});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // The row added before the pass is still there, so the table was not touched.
  EXPECT_EQ(rows->rows.size(), 1u);
}

// Running by hand, with the plugin's ids, the project parameter and the
// one-run rule.
TEST_F(Scheduled, RunByHand) {
  // This file makes crm a plugin, which gives its schedule the id "crm/sync". No pass is made in
  // this test, so every call comes from a request.
  put("leads", "plugins/crm/plugin.json", "{}");
  put("leads", "plugins/crm/schedules/sync.json", R"({"fn":"crm.sync","every":"1h"})");
  put("leads", "schedules/ask.json", R"({"prompt":"Summarise","every":"1h"})");
  {
    std::lock_guard<std::mutex> lock(mu);
    // Keeps the first run unfinished, so the second request meets a schedule that is still
    // running.
    hold = true;
  }
  auto w = api("POST", "local/schedules/crm/sync/run?project=leads");
  EXPECT_EQ(w.code(), 200) << w.body();
  // The request answers without waiting for the run, so the call may arrive a moment later.
  ASSERT_TRUE(testkit::Eventually([&] { return Calls().size() == 1; }));
  EXPECT_EQ(Calls()[0].fn, "crm.sync");
  EXPECT_EQ(entry("leads", "crm/sync").at("running"), true);
  w = api("POST", "local/schedules/crm/sync/run?project=leads");
  // Refused, not queued: the call count later in the test shows that no extra run follows.
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(parsed(w.body()).at("error"), "This task is already running");
  release();
  // The running mark must be gone before the later run by hand, or that would be refused as well.
  ASSERT_TRUE(testkit::Eventually([&] { return runningCount() == 0; }));

  // The first case names only "crm" in its error because shop has no such plugin, so the path is
  // split after its first part. The GET finds its schedule but is refused, since actions need
  // POST.
  struct Case {
    std::string method, path;
    int code;
    std::string error;
  } cases[] = {
      {"POST", "local/schedules/crm/sync/run?project=shop", 404, "No such scheduled task: crm"},
      {"POST", "local/schedules/ask/run?project=leads", 409,
       "Scheduled assistant tasks only run while their project is open: switch to it first"},
      {"POST", "local/schedules/sync/run?project=nope", 404, "No such project: nope"},
      {"GET", "local/schedules/crm/sync/run?project=leads", 404, "No such scheduled task: crm/sync"},
      {"POST", "local/schedules/crm/sync/again?project=leads", 404,
       "No such action: again (the API is described in docs/api.md)"},
  };
  for (const Case& c : cases) {
    auto r = api(c.method, c.path);
    EXPECT_EQ(r.code(), c.code) << c.path << " " << r.body();
    EXPECT_EQ(parsed(r.body()).at("error"), c.error.c_str()) << c.path;
  }

  // A disabled schedule still runs by hand.
  w = api("POST", "local/schedules/crm/sync/toggle?project=leads", R"({"disabled":true})");
  EXPECT_EQ(w.code(), 200) << w.body();
  w = api("POST", "local/schedules/crm/sync/run?project=leads");
  EXPECT_EQ(w.code(), 200) << w.body();
  ASSERT_TRUE(testkit::Eventually([&] { return Calls().size() == 2; }));
}

TEST_F(Scheduled, ConfigAndToggle) {
  put("leads", "schedules/sync.json", R"({"fn":"leads.sync","every":"1h"})");
  put("leads", "schedules/remind.json", R"({"fn":"r.send","due":{"table":"reminders","field":"at"}})");
  put("leads", "schedules/long.json", "{\"prompt\":\"" + repeat('p', 250) + "\",\"every\":\"1h\"}");
  // This pass succeeds and sets last_ok; the next one fails, so the toggle checks below have both
  // a failure count and an earlier success to preserve.
  pass();
  behave = [](const call&) -> base::Result<localfn::Value> { return base::Other("no"); };
  clock.Advance(1h);
  pass();

  // The times of such a schedule come from its table, so the user cannot set any.
  auto w = api("POST", "local/schedules/remind/config?project=leads", R"({"every":"2h"})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(parsed(w.body()).at("error"), "Tasks that run at times from a table can't be changed");

  w = api("POST", "local/schedules/sync/config?project=leads", R"({"every":"2h"})");
  EXPECT_EQ(w.code(), 200) << w.body();
  bj::object e = entry("leads", "sync");
  EXPECT_EQ(e.at("every"), "2h");
  EXPECT_EQ(e.at("customized"), true);
  // The file's timing stays visible beside the user's, so it can be restored.
  EXPECT_EQ(e.at("default"), (bj::object{{"every", "1h"}}));
  // The change is kept in a file of its own; the schedule's file is not rewritten.
  EXPECT_TRUE(fs::exists(fs::path(dir("leads")) / "user/schedules/sync.json"));
  // Sending the file's own timing counts as undoing the change, so the user's file is removed.
  w = api("POST", "local/schedules/sync/config?project=leads", R"({"every":"1h"})");
  EXPECT_EQ(w.code(), 200) << w.body();
  e = entry("leads", "sync");
  EXPECT_FALSE(e.contains("customized"));
  EXPECT_FALSE(e.contains("default"));
  EXPECT_FALSE(fs::exists(fs::path(dir("leads")) / "user/schedules/sync.json"));

  // Taken after the failed run, to compare with the state once the switch has been turned.
  const bj::value before = state("leads").at("sync");
  ASSERT_TRUE(e.contains("next_at"));
  w = api("POST", "local/schedules/sync/toggle?project=leads", R"({"disabled":true})");
  EXPECT_EQ(w.code(), 200) << w.body();
  e = entry("leads", "sync");
  EXPECT_EQ(e.at("disabled"), true);
  // A disabled schedule has no next run, although its timing is unchanged.
  EXPECT_FALSE(e.contains("next_at"));
  EXPECT_EQ(e.at("fails"), 1);
  // The toggle writes the whole state file again, so these checks make sure that the history
  // survives.
  EXPECT_EQ(e.at("last"), before.at("last"));
  EXPECT_EQ(state("leads").at("sync").at("last"), before.at("last"));
  EXPECT_EQ(state("leads").at("sync").at("last_ok"), before.at("last_ok"));
  // A body that does not parse answers 400 before anything is changed.
  w = api("POST", "local/schedules/sync/toggle?project=leads", "{bad");
  EXPECT_EQ(w.code(), 400);

  e = entry("leads", "long");
  // 250 characters in the file, 200 in the list, then the mark.
  EXPECT_EQ(e.at("prompt"), bj::value(repeat('p', 200) + "…"));
  EXPECT_EQ(e.at("only_when_open"), true);
  // leads is closed and this is a prompt, so a next time would promise a run that cannot happen.
  EXPECT_FALSE(e.contains("next_at"));
}

// A body that stops arriving: the bytes sent so far, then nothing until
// released (then the rest).
class stalledBody : public base::Reader {
 public:
  stalledBody(std::string first, std::string rest) : first_(std::move(first)), rest_(std::move(rest)) {}
  // Gives out first_ at once, then blocks until release() and goes on with rest_. When both are
  // used up it returns 0, the end of the body.
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::string* from = &first_;
    // first_ and rest_ are touched by the reading thread alone, so only released_ needs the lock.
    if (first_.empty()) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      from = &rest_;
    }
    const size_t k = std::min(n, from->size());
    std::copy_n(from->data(), k, buf);
    // What was handed out is removed, so a small buffer gets the rest with its next calls.
    from->erase(0, k);
    return k;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string first_, rest_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A client that sends its config or toggle body slowly holds up neither the
// list nor the loop: other requests answer and due schedules start while it
// is still sending, and its change is made once the body is there.
TEST_F(Scheduled, SlowBodiesHoldNothingUp) {
  put("leads", "schedules/sync.json", R"({"fn":"leads.sync","every":"1h"})");
  put("leads", "schedules/other.json", R"({"fn":"leads.other","every":"1h"})");
  // The first pass runs both schedules at once, as neither has run before.
  pass();
  ASSERT_EQ(Calls().size(), 2u);
  // Both are due again, so the pass made during the first slow request has something to start.
  clock.Advance(1h);
  struct Case {
    std::string action, body;
  } cases[] = {{"config", R"({"every":"2h"})"}, {"toggle", R"({"disabled":true})"}};
  for (const Case& c : cases) {
    http::Request r = apiRequest("POST", "/_velmont/api/local/schedules/sync/" + c.action + "?project=leads");
    r.header.Set("Content-Type", "application/json");
    // The full length is announced although only part of it arrives, so the server has to wait for
    // the rest.
    r.contentLength = static_cast<int64_t>(c.body.size());
    // Five bytes first, too few for a complete JSON value.
    auto body = std::make_shared<stalledBody>(c.body.substr(0, 5), c.body.substr(5));
    r.bodyText.reset();
    r.body = body;
    // Stays 0 until the slow request is answered, which is how the test sees that it is still
    // waiting.
    std::atomic<int> slowCode{0};
    std::thread slow([&] { slowCode = ts.serve(std::move(r)).code(); });

    std::atomic<bool> listed{false};
    // Run on a thread of its own, so a list that does block shows up as a failed expectation and
    // not as a test that hangs here.
    std::thread other([&] {
      list();
      listed = true;
    });
    EXPECT_TRUE(testkit::Eventually([&] { return listed.load(); })) << c.action << ": the list waited for the body";
    // Taken before the pass, so that a new call can be told from the earlier ones.
    const size_t before = Calls().size();
    std::atomic<bool> passed{false};
    std::thread loop([&] {
      tickSchedules(ts.s);
      passed = true;
    });
    // Asks for one new call at least, not two: in the second round sync runs every 2 hours and
    // started 1 hour ago, so only the other schedule is due.
    EXPECT_TRUE(testkit::Eventually([&] { return passed.load() && Calls().size() > before; }))
        << c.action << ": the pass waited for the body";
    // Shows that the list and the pass went through while the body was still incomplete.
    EXPECT_EQ(slowCode.load(), 0) << c.action;

    // Must come before the joins, or the slow thread would never end.
    body->release();
    slow.join();
    other.join();
    loop.join();
    EXPECT_EQ(slowCode.load(), 200) << c.action;
    ASSERT_TRUE(testkit::Eventually([&] { return runningCount() == 0; }));
    // Makes at least the hourly schedule due for the next round.
    clock.Advance(1h);
  }
  const bj::object e = entry("leads", "sync");
  // Both slow changes took effect, and the toggle did not undo the new timing.
  EXPECT_EQ(e.at("every"), "2h");
  EXPECT_EQ(e.at("disabled"), true);
}

// The count badge, taken at most once in 30 s.
TEST_F(Scheduled, CountBadge) {
  // The filter counts only rows whose done is false, and {n} in the label is replaced by the
  // count: 7 of the 8 rows added below.
  put("leads", "schedules/sync.json",
      R"({"fn":"leads.sync","every":"1h","count":{"table":"reminders","where":{"done":false},"label":"{n} waiting"}})");
  for (int i = 0; i < 7; ++i) addRow("reminders", {{"done", false}});
  addRow("reminders", {{"done", true}});
  EXPECT_EQ(entry("leads", "sync").at("count"), "7 waiting");
  addRow("reminders", {{"done", false}});
  clock.Advance(30s);
  // Exactly 30 s old is still fresh enough, so the new row is not seen yet.
  EXPECT_EQ(entry("leads", "sync").at("count"), "7 waiting");
  clock.Advance(1s);
  // At 31 s the count is taken again and includes the row added in between.
  EXPECT_EQ(entry("leads", "sync").at("count"), "8 waiting");
}

// The shared PostgreSQL store serves a closed project's due rows too.
TEST(ScheduledPostgres, DueRowsOnSharedStore) {
  // Skips the test where no PostgreSQL is available.
  PELMAR_NEED_PART(testkit::PgUnavailable());
  // Does not use the fixture, because the database address has to be in the settings before the
  // server is built. The clock is declared first, so it outlives the server.
  base::ManualClock clock;
  auto fn = std::make_shared<localfn::FakeRuntime>();
  TestServer ts(
      [](Registry& r) {
        registerSchedules(r);
        // Without the loop, the single pass below is the only one.
        r.tasks.erase(kRunSchedules);
      },
      [](config::Config& cfg) { cfg.DatabaseURL = testkit::PgAddress(); }, [&](Services& sv) { sv.functions = fn; });
  ts.s.C().clock = &clock;
  const std::string dir = (ts.dir / "backends" / "pgproj").string();
  ASSERT_TRUE(pelmar::lumbra::WriteProject(dir, "pgproj", "PG", "", "2026-01-01T00:00:00Z").ok());
  testkit::WriteFile(fs::path(dir) / "tables/jobs.json",
                     R"({"name":"Jobs","json_schema":{"type":"object","properties":{"when":{}}}})");
  testkit::WriteFile(fs::path(dir) / "schedules/jobs.json",
                     R"({"fn":"jobs.run","due":{"table":"jobs","field":"when"}})");
  std::mutex mu;
  std::vector<std::string> ran;
  fn->answer = [&](const localfn::FakeRuntime::Call& run) -> base::Result<localfn::Value> {
    // The callback runs on the thread of the scheduled run, while the test polls ran from its own.
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(std::string(run.input.at("id").as_string()));
    return localfn::Value();
  };
  pelmar::lumbra::Workspace ws{dir, "pgproj", "", "", ""};
  // A text time and a number of milliseconds (the database orders them
  // apart: numbers first).
  auto row =
      otherProject(ts.s, ws).create(base::Context::Background(), "jobs", {{"when", base::RFC3339(clock.Now() - 1min)}});
  ASSERT_TRUE(row.ok()) << row.error().Message();
  // Two minutes ago, one minute before the text row, although it is added after it.
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>((clock.Now() - 2min).time_since_epoch()).count();
  auto number = otherProject(ts.s, ws).create(base::Context::Background(), "jobs", {{"when", ms}});
  ASSERT_TRUE(number.ok()) << number.error().Message();
  tickSchedules(ts.s);
  // The pass returns before its rows have run, so the test waits for both.
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return ran.size() == 2;
  }));
  // The number comes first because its time is earlier; the order of insertion would give the
  // opposite.
  EXPECT_EQ(ran[0], std::string(number->at("id").as_string()));
  EXPECT_EQ(ran[1], std::string(row->at("id").as_string()));
  scheduler& sc = schedulerOf(ts.s);
  // The run must be over before the test returns, since its callback uses locals of this function.
  EXPECT_TRUE(testkit::Eventually([&] {
    std::lock_guard<std::mutex> lock(sc.mu);
    return sc.projects["pgproj"].running.empty();
  }));
}

// Assistant schedules of the open project: a prompt's chat and its title, a
// closed project's refusal.
class ScheduledChats : public Scheduled {
 protected:
  void SetUp() override {
    Scheduled::SetUp();
    // Opens shop, so its assistant schedules are allowed to run, and then gives that project the
    // fake agent.
    view = ts.readyProject("shop");
    view.P().agent = agent;
  }
  void TearDown() override {
    // A turn left open would keep its run waiting, and the wait in the base TearDown would fail.
    for (const auto& s : agent->sessions.Sends()) agent->sessions.EndTurn(s.id, "");
    Scheduled::TearDown();
  }
  // Keeps a share in the agent, so the test can look into its sessions while the project uses it.
  std::shared_ptr<pelmar::agent::FakeChatAgent> agent = std::make_shared<pelmar::agent::FakeChatAgent>();
  Server view;
};

TEST_F(ScheduledChats, PromptTitleAndAnswer) {
  put("shop", "schedules/digest.json", R"({"prompt":"Sum up the orders","every":"1h"})");
  // Longer than the 500 characters that are kept, to show that answers are cut as function results
  // are.
  agent->sessions.Script(pelmar::agent::FakeChatSessions::Turn::kReply, repeat('y', 600));
  pass();
  auto sends = agent->sessions.Sends();
  ASSERT_EQ(sends.size(), 1u);
  // The file gives no name, so the id stands in for it here and in the title.
  EXPECT_EQ(sends[0].text, "Scheduled task \"digest\":\n\nSum up the orders");
  EXPECT_TRUE(base::HasPrefix(sends[0].id, "sched-digest-"));
  EXPECT_EQ(agent->Title(sends[0].id), "Scheduled: digest");
  bj::value last = state("shop").at("digest").at("last");
  EXPECT_EQ(last.at("ok"), true);
  // The record points to the chat, so the list can lead to the full answer behind the cut result.
  EXPECT_EQ(last.at("chat_id"), sends[0].id.c_str());
  EXPECT_EQ(last.at("result"), bj::value(repeat('y', 500) + "…"));

  // Closed between the pass and the start: refused and counted.
  startedRun r;
  r.project = {"leads", dir("leads"), "Leads", false, false};
  ASSERT_TRUE(schedules::parseSchedules(dir("shop")).ok());
  // The definition is read from shop but run for leads, so the outcome below is found under leads.
  r.def = (*schedules::parseSchedules(dir("shop")))[0];
  r.start = clock.Now();
  r.run.StartedAt = base::RFC3339Nano(r.start, false);
  // Called directly, so it has finished and recorded its outcome when it returns.
  runScheduled(ts.s, base::Context::Background(), r);
  bj::value closed = state("leads").at("digest");
  EXPECT_EQ(closed.at("last").at("error"), "Scheduled assistant tasks only run while this project is open");
  // The refusal counts as a failure of the schedule, like any other error.
  EXPECT_EQ(closed.at("fails"), 1);
}

// A task schedule runs the task through the task runner, as a scheduled run
// in the schedule's chat.
TEST_F(ScheduledChats, TaskRun) {
  // The schedule names this task file by its name without the ending.
  put("shop", "tasks/daily.md", "Write the daily note.");
  put("shop", "schedules/daily.json", R"({"task":"daily","every":"1h","name":"Daily digest"})");
  agent->sessions.Script(pelmar::agent::FakeChatSessions::Turn::kReply, "noted");
  pass();
  auto sends = agent->sessions.Sends();
  ASSERT_EQ(sends.size(), 1u);
  // The chat is named after the schedule's id, not after its display name "Daily digest".
  EXPECT_TRUE(base::HasPrefix(sends[0].id, "sched-daily-"));
  bj::value last = state("shop").at("daily").at("last");
  EXPECT_EQ(last.at("ok"), true);
  EXPECT_EQ(last.at("result"), "noted");
  auto tasks = base::ReadFile(fs::path(ts.cfg->Dir) / "workspaces/shop/tasks.json");
  ASSERT_TRUE(tasks.ok());
  // The task's own record is written as well and marks the run as scheduled, which shows that it
  // went through the task runner and not the prompt path.
  EXPECT_EQ(parsed(*tasks).at("daily").at("scheduled"), true);
}

}  // namespace
}  // namespace pelmar::server::automation
