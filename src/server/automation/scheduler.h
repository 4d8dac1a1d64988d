// The scheduler: one background loop of the service that looks at every
// project of this computer every 30 seconds, reads a project's schedule files
// again only when they (or the user's overrides) changed, and starts each due
// schedule as a run of its own. It keeps per project the parsed definitions,
// the overrides, the runs in progress and the state file
// `<data>/workspaces/<project>/schedules.json` (the outcome of each
// schedule's last run, the user's on/off switch).
//
// Locks: `mu` of the scheduler (one per core, in its state slots) guards the
// map of project records and everything in them. It is held while a pass
// scans a project (re-reading its files included), while a start checks and
// marks `running`, and while an outcome is recorded; runs themselves happen
// outside it, each in a core task of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "schedules/schedules.h"
#include "server/server.h"

namespace pelmar::server::automation {

// One run of a schedule, as the state file keeps it.
struct scheduleRunRecord {
  std::string StartedAt;  // "started_at": RFC 3339 with fraction and offset
  int64_t Ms = 0;         // "ms"
  bool OK = false;        // "ok"
  std::string Error;      // "error", left out when empty
  std::string Result;     // "result", left out when empty
  std::string ChatID;     // "chat_id", left out when empty
};
constexpr auto JSONMembers(const scheduleRunRecord*) {
  using namespace pelmar::base::json;
  return Members(Member("started_at", &scheduleRunRecord::StartedAt), Member("ms", &scheduleRunRecord::Ms),
                 Member("ok", &scheduleRunRecord::OK), Member("error", &scheduleRunRecord::Error, kOmitEmpty),
                 Member("result", &scheduleRunRecord::Result, kOmitEmpty),
                 Member("chat_id", &scheduleRunRecord::ChatID, kOmitEmpty));
}

// What the state file keeps of one schedule; every key left out when empty.
struct scheduleStateEntry {
  bool Disabled = false;                    // "disabled": switched off by the user
  std::optional<scheduleRunRecord> Last;    // "last": the last finished run
  std::string LastOK;                       // "last_ok": start of the last successful run
  int64_t Fails = 0;                        // "fails": failed runs since the last success
  std::map<std::string, std::string> Done;  // "done": due schedules, row id → the stamp it ran for
  std::optional<schedules::Custom> Custom;  // "custom": an override older versions kept here
};
constexpr auto JSONMembers(const scheduleStateEntry*) {
  using namespace pelmar::base::json;
  return Members(
      Member("disabled", &scheduleStateEntry::Disabled, kOmitEmpty),
      Member("last", &scheduleStateEntry::Last, kOmitEmpty), Member("last_ok", &scheduleStateEntry::LastOK, kOmitEmpty),
      Member("fails", &scheduleStateEntry::Fails, kOmitEmpty), Member("done", &scheduleStateEntry::Done, kOmitEmpty),
      Member("custom", &scheduleStateEntry::Custom, kOmitEmpty));
}

// One project the scheduler walks.
struct scheduledProject {
  std::string ID, Dir, Name;
  bool Current = false;  // the project of the asking view
  bool Open = false;     // open in the service now
};

// A project's schedule record (guarded by the scheduler's mu).
struct projectSchedules {
  std::string dir;                   // the folder the definitions were read from
  std::vector<schedules::Def> defs;  // empty when reading failed
  std::optional<base::Error> defsErr;
  std::string sig;  // schedule files and overrides when last read
  std::map<std::string, scheduleStateEntry> state;
  std::string file;  // the state file
  std::map<std::string, scheduleRunRecord> running;
  std::map<std::string, schedules::Custom> custom;
  std::map<std::string, std::chrono::system_clock::time_point> polled;  // due schedules: last poll's start
  // Due schedules: the rows still to come (id and time), earliest first.
  std::map<std::string, std::vector<std::pair<std::string, std::chrono::system_clock::time_point>>> upcoming;
  int reads = 0;  // how often the files were read
};

// What a started run is handed.
struct startedRun {
  scheduledProject project;
  schedules::Def def;     // the effective definition (the file's for a due schedule)
  scheduleRunRecord run;  // started_at, and chat_id for an assistant schedule of an open project
  std::chrono::system_clock::time_point start;
  std::optional<Server> view;  // the project's open view, if any
};

// The work of one started run (scheduled runs); it ends by recording the
// outcome with recordScheduled.
using startedRunTask = std::function<void(const Server& s, const base::Context& ctx, startedRun run)>;
// The work of one started run in this program: it records the outcome
// (scheduleRunRecord) unless a due poll found nothing to run.
void runScheduled(const Server& s, const base::Context& ctx, startedRun r);

struct scheduler {
  std::mutex mu;
  std::map<std::string, projectSchedules> projects;  // guarded by mu
  // runScheduled; tests put their own before the loop runs.
  startedRunTask runTask = runScheduled;
  schedules::Checks checks = schedules::rowChecks();  // the due and count checks of schedule files
  std::atomic<int> passes{0};
};

// The scheduler of the view's core.
scheduler& schedulerOf(const Server& s);

// The loop: a pass 20 s after it starts, then one on each 30-second beat
// from its start (beats missed during a pass are dropped), until ctx ends.
void runSchedules(const Server& s, const base::Context& ctx);
// One pass over every project.
void tickSchedules(const Server& s);
// The projects of this computer, each once: the view's own (when ready),
// the other open ones, then the folders under backends/ (and the legacy
// folder). An edition with its own workspace schedules only that project.
std::vector<scheduledProject> scheduleProjects(const Server& s);
// The project's record, its files read again when they changed; the caller
// holds sc.mu.
projectSchedules& upToDateSchedules(const Server& s, scheduler& sc, const std::string& projectID,
                                    const std::string& dir);
// The start of the schedule's last run, if any; the caller holds sc.mu.
std::optional<std::chrono::system_clock::time_point> lastStart(const projectSchedules& ps, const std::string& id);
// Writes the project's state file; the caller holds the scheduler's mu.
void saveSchedState(const projectSchedules& ps);
// Starts a run of the schedule unless it is running already (false then).
bool startScheduled(const Server& s, const scheduledProject& p, const schedules::Def& def);
// Records a run's outcome: out of `running`, into `last`, the success or
// failure counted, the state file written.
void recordScheduled(const Server& s, const std::string& projectID, const std::string& id,
                     const scheduleRunRecord& run);

}  // namespace pelmar::server::automation
