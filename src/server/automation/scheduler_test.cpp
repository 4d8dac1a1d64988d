// The scheduler over a data folder with three projects under backends/ (one
// of them open), a manual clock and a run task that only records what it was
// handed: the loop's beats, which schedules start, the state file, when a
// project's files are read again, the project list.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "brand/brand.h"
#include "lumbra/workspace.h"
#include "server/automation/automation.h"
#include "server/automation/scheduler.h"
#include "server/handler_names.h"
#include "server/test_util.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::server::automation {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestServer;

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    ts.s.C().clock = &clock;
    for (const char* id : {"alpha", "beta", "gamma"}) {
      ASSERT_TRUE(
          pelmar::lumbra::WriteProject(dir(id), id, std::string("Project ") + id, "", "2026-01-01T00:00:00Z").ok());
    }
    put("alpha", "schedules/fn.json", R"({"fn":"leads.sync","every":"5m"})");
    put("alpha", "schedules/ask.json", R"({"prompt":"Summarise the day","every":"5m"})");
    put("alpha", "tasks/daily.md", "do it");
    put("alpha", "schedules/crm.json", R"({"task":"daily","every":"5m"})");
    put("beta", "schedules/fn.json", R"({"fn":"leads.sync","every":"5m"})");
    put("beta", "schedules/ask.json", R"({"prompt":"Summarise the day","every":"5m"})");
    put("gamma", "schedules/off.json", R"({"fn":"a.b","every":"5m"})");
    alpha = ts.readyProject("alpha");
    sc().runTask = [this](const Server& s, const base::Context&, startedRun r) {
      {
        std::lock_guard<std::mutex> lock(mu);
        started.push_back(r.project.ID + ":" + r.def.ID + (r.run.ChatID.empty() ? "" : " chat " + r.run.ChatID) +
                          (r.view ? " open" : ""));
      }
      if (finish) {
        scheduleRunRecord done = r.run;
        done.OK = true;
        done.Ms = 5;
        recordScheduled(s, r.project.ID, r.def.ID, done);
      }
    };
  }
  void TearDown() override {
    EXPECT_TRUE(testkit::Eventually([&] { return runningCount() == 0 || !finish; }));
  }

  std::string dir(const std::string& id) { return (ts.dir / "backends" / id).string(); }
  void put(const std::string& id, const std::string& rel, const std::string& text) {
    testkit::WriteFile(fs::path(dir(id)) / rel, text);
  }
  scheduler& sc() { return schedulerOf(ts.s); }
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> lock(mu);
    return started;
  }
  size_t runningCount() {
    std::lock_guard<std::mutex> lock(sc().mu);
    size_t n = 0;
    for (auto& [id, ps] : sc().projects) n += ps.running.size();
    return n;
  }
  int reads(const std::string& id) {
    std::lock_guard<std::mutex> lock(sc().mu);
    return sc().projects[id].reads;
  }
  // A pass, and the runs it started have begun (and, with finish, been recorded).
  void pass(size_t expectStarted) {
    tickSchedules(ts.s);
    ASSERT_TRUE(testkit::Eventually([&] { return Started().size() == expectStarted; })) << Started().size();
    if (finish) {
      ASSERT_TRUE(testkit::Eventually([&] { return runningCount() == 0; }));
    }
  }

  base::ManualClock clock;
  TestServer ts{[](Registry& r) {
    registerCore(r);
    registerAutomation(r);
    r.tasks.erase(kRunSchedules);  // the tests run the loop themselves, on their clock
  }};
  Server alpha;
  std::mutex mu;
  std::vector<std::string> started;  // guarded by mu
  bool finish = true;
};

TEST_F(Scheduler, WhatAPassStarts) {
  // Open alpha runs all three kinds; closed beta only its function; the
  // disabled gamma schedule never starts.
  {
    std::lock_guard<std::mutex> lock(sc().mu);
    upToDateSchedules(ts.s, sc(), "gamma", dir("gamma")).state["off"].Disabled = true;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  pass(4);
  std::vector<std::string> got = Started();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"alpha:ask chat sched-ask-" + std::to_string(secs) + " open",
                                           "alpha:crm chat sched-crm-" + std::to_string(secs) + " open",
                                           "alpha:fn open", "beta:fn"}));
  // Recorded, so nothing is due until five minutes have passed.
  pass(4);
  clock.Advance(5min);
  pass(8);

  // The state file: 0600 in a 0700 folder, keys sorted, the run recorded.
  const fs::path file = ts.dir / "workspaces/alpha/schedules.json";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto saved = base::json::Parse(testkit::ReadFile(file));
  ASSERT_TRUE(saved.ok());
  base::json::WriteOptions sorted;
  sorted.sort_keys = true;
  sorted.indent = 2;
  EXPECT_EQ(testkit::ReadFile(file), base::json::Write(*saved, sorted) + "\n");
  EXPECT_EQ(saved->at("fn").at("last").at("ok"), true);
  EXPECT_EQ(saved->at("fn").at("last").at("ms"), 5);
  EXPECT_EQ(saved->at("fn").at("last_ok"), saved->at("fn").at("last").at("started_at"));
  EXPECT_FALSE(saved->at("fn").as_object().contains("fails"));
}

TEST_F(Scheduler, ARunningScheduleIsNeverStartedTwice) {
  finish = false;
  pass(5);
  clock.Advance(10min);
  tickSchedules(ts.s);
  schedules::Def betaFn;
  {
    std::lock_guard<std::mutex> lock(sc().mu);
    for (const auto& d : sc().projects["beta"].defs)
      if (d.ID == "fn") betaFn = d;
  }
  EXPECT_FALSE(startScheduled(ts.s, scheduledProject{"beta", dir("beta"), "", false, false}, betaFn));
  EXPECT_EQ(Started().size(), 5u);
  EXPECT_EQ(runningCount(), 5u);
  // A failure recorded: counted, and the schedule may start again.
  scheduleRunRecord failed;
  failed.StartedAt = base::RFC3339Nano(clock.Now(), false);
  failed.Error = "boom";
  recordScheduled(ts.s, "beta", "fn", failed);
  auto saved = base::json::Parse(testkit::ReadFile(ts.dir / "workspaces/beta/schedules.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->at("fn").at("fails"), 1);
  EXPECT_EQ(saved->at("fn").at("last").at("error"), "boom");
  clock.Advance(5min);
  tickSchedules(ts.s);
  ASSERT_TRUE(testkit::Eventually([&] { return Started().size() == 6u; }));
  EXPECT_EQ(Started().back(), "beta:fn");
  std::lock_guard<std::mutex> lock(sc().mu);
  for (auto& [id, ps] : sc().projects) ps.running.clear();
}

// The loop's beats: 20 s after its start, then every 30 s from its start.
TEST_F(Scheduler, LoopBeats) {
  startTask(ts.s, runSchedules);
  auto passesAfter = [&](std::chrono::seconds d, int want) {
    ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
    clock.Advance(d);
    ASSERT_TRUE(testkit::Eventually([&] { return sc().passes.load() == want; })) << sc().passes.load();
  };
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(19s);
  EXPECT_EQ(sc().passes.load(), 0);
  passesAfter(1s, 1);   // 20 s
  passesAfter(10s, 2);  // 30 s
  passesAfter(30s, 3);  // 60 s
  passesAfter(30s, 4);  // 90 s
}

// Only schedule files and overrides make a project be read again.
TEST_F(Scheduler, ReadAgainOnlyWhenTheFilesChange) {
  pass(5);
  EXPECT_EQ(reads("alpha"), 1);
  struct Case {
    std::string rel, text;
    bool reread;
  } cases[] = {
      {"tasks/daily.md", "changed", false},
      {"README.md", "notes", false},
      {"schedules/notes.txt", "not a schedule", false},
      {"schedules/fn.json", R"({"fn":"leads.sync","every":"6m"})", true},
      {"plugins/crm/plugin.json", "{}", false},
      {"plugins/crm/schedules/sync.json", R"({"fn":"crm.sync","every":"1h"})", true},
      {"user/schedules/fn.json", R"({"every":"10m"})", true},
      {"user/schedules/crm/sync.json", R"({"every":"2h"})", true},
      {"user/notes.json", "{}", false},
  };
  int want = 1;
  for (const Case& c : cases) {
    put("alpha", c.rel, c.text);
    tickSchedules(ts.s);
    if (c.reread) ++want;
    EXPECT_EQ(reads("alpha"), want) << c.rel;
  }
  std::lock_guard<std::mutex> lock(sc().mu);
  EXPECT_EQ(sc().projects["alpha"].custom.at("fn").every, "10m");
  EXPECT_EQ(sc().projects["alpha"].defs.size(), 4u);
}

TEST_F(Scheduler, ProjectList) {
  std::vector<std::string> rows;
  for (const scheduledProject& p : scheduleProjects(alpha))
    rows.push_back(p.ID + (p.Current ? " current" : "") + (p.Open ? " open" : "") + " " + p.Name);
  EXPECT_EQ(rows,
            (std::vector<std::string>{"alpha current open Project alpha", "beta Project beta", "gamma Project gamma"}));
  rows.clear();
  for (const scheduledProject& p : scheduleProjects(ts.s)) rows.push_back(p.ID + (p.Open ? " open" : ""));
  EXPECT_EQ(rows, (std::vector<std::string>{"alpha open", "beta", "gamma"}));
  // A folder without project metadata is left out.
  fs::create_directories(ts.dir / "backends/stray");
  EXPECT_EQ(scheduleProjects(ts.s).size(), 3u);

  // An edition with its own workspace schedules that project alone.
  testkit::TempDir edition("pelmar-edition");
  edition.Write("edition.json", R"({"workspace":true})");
  testkit::ScopedEnv env("PELMAR_EDITION", edition.str());
  brand::ResetForTest();
  ASSERT_TRUE(brand::WorkspaceMode());
  EXPECT_TRUE(scheduleProjects(ts.s).empty());  // no workspace project yet
  ASSERT_TRUE(pelmar::lumbra::WriteProject(dir("workspace"), "workspace", "Mine", "", "2026-01-01T00:00:00Z").ok());
  rows.clear();
  for (const scheduledProject& p : scheduleProjects(ts.s))
    rows.push_back(p.ID + (p.Current ? " current" : "") + (p.Open ? " open" : ""));
  EXPECT_EQ(rows, std::vector<std::string>{"workspace current"});
  brand::ResetForTest();
}

// The state file: an old override moves into its file; a file that does not
// parse is kept aside, not overwritten.
TEST_F(Scheduler, StateFileKeptAndMigrated) {
  testkit::WriteFile(ts.dir / "workspaces/beta/schedules.json",
                     R"({"fn":{"custom":{"every":"15m"},"disabled":true},"gone":{"fails":2}})");
  testkit::WriteFile(ts.dir / "workspaces/gamma/schedules.json", "{\"off\": {\"disabled\": tr");
  testkit::LogCapture log;
  pass(4);  // alpha's three and gamma's (its switch was in the broken file); beta's fn is disabled
  std::vector<std::string> got = Started();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got.back(), "gamma:off");
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& s) { return s.rfind("beta:", 0) == 0; }), 0);
  EXPECT_EQ(testkit::ReadFile(fs::path(dir("beta")) / "user/schedules/fn.json"), "{\n  \"every\": \"15m\"\n}\n");
  auto beta = base::json::Parse(testkit::ReadFile(ts.dir / "workspaces/beta/schedules.json"));
  ASSERT_TRUE(beta.ok());
  EXPECT_EQ(base::json::Write(*beta), R"({"fn":{"disabled":true},"gone":{"fails":2}})");
  {
    std::lock_guard<std::mutex> lock(sc().mu);
    EXPECT_EQ(sc().projects["beta"].custom.at("fn").every, "15m");
  }
  EXPECT_EQ(testkit::ReadFile(ts.dir / "workspaces/gamma/schedules.json.broken"), "{\"off\": {\"disabled\": tr");
  EXPECT_NE(log.text().find("schedules.json.broken"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace pelmar::server::automation
