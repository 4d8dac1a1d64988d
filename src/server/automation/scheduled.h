// Scheduled runs: the work of a started schedule (a function call, a task
// run, an assistant prompt, or one function call per due table row), the
// function hosts of projects that are not open, the row-count badges and the
// schedules API (local/schedules).
//
// The runs themselves come from the runs family through `functionRuns`,
// which the program's list of families hands to registerSchedules; the core
// keeps it with its other automation state (a state slot).
//
// Locks: the scheduler's `mu` (scheduler.h) is held only to read and change
// the project schedule records: never while a function runs, a table is
// queried or the assistant is waited on. `mu` of scheduledState guards the
// function runs, the records-store views of closed projects and the count
// cache; it is held only to look up or store an entry, never while a store
// is opened or counted. Every function here may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "agent/chat_sessions.h"
#include "base/context.h"
#include "base/error.h"
#include "localfn/localfn.h"
#include "lumbra/workspace.h"
#include "schedules/schedules.h"
#include "server/automation/scheduler.h"
#include "server/project/tables.h"
#include "server/server.h"

namespace pelmar::server {

struct Registry;

// What scheduled work uses of function runs.
struct functionRuns {
  // The run hooks of a view's project.
  std::function<localfn::Host(const Server&)> host;
  // A run's table access over a project table view.
  std::function<std::shared_ptr<localfn::DB>(projectDB)> tables;
  // Runs a project function (ctx carries the time limit).
  std::function<base::Result<localfn::Value>(const Server&, const base::Context&, const std::string& fn,
                                             const localfn::Value& input, localfn::EventSink, const localfn::Host&)>
      run;
};

// Registers the scheduler loop and local/schedules, both running schedules
// with runs.
void registerSchedules(Registry& r, functionRuns runs);
// Makes the view's core run schedules with runs: its run task and function
// runs are set unless they are set already. The registered loop and API call
// it before their first use; tests call it themselves.
void useFunctionRuns(const Server& s, const functionRuns& runs);

// The function hooks of any project of this computer: the open project's own
// when it is open, else hooks over a light record of its folder whose table
// access is otherProject's. Fails with "This computer doesn't have project
// %s: open it once in Pelmar on the computer" when no folder holds that id.
base::Result<localfn::Host> projectHost(const Server& s, const std::string& projectID);
// The table access projectHost's hooks give, without the rest of the hooks.
base::Result<std::shared_ptr<localfn::DB>> projectTables(const Server& s, const std::string& projectID);
// The records-store view of a project that is not open, one per project id
// and folder for the life of the core. No data-change notices. A store that
// cannot be opened gives a view whose every call fails with "Can't reach the
// project's database: %v"; it is not kept, so the next call tries again.
projectDB otherProject(const Server& s, const lumbra::Workspace& ws);

// What a due run did: rows run, the result text ({"failed","ran"}) and the
// error, if any. No row run and no error: nothing to record.
struct dueOutcome {
  int ran = 0;
  std::string result;
  std::optional<base::Error> err;
};
// Polls the due schedule's table and runs its function once for each row
// whose time has come and that has not run for that time; each row's stamp
// is saved before its run.
dueOutcome runDue(const Server& s, const base::Context& ctx, const schedProject& p, const schedules::Def& def,
                  std::chrono::system_clock::time_point start);
// The number of rows the count badge counts.
base::Result<int64_t> countRows(const Server& s, const schedProject& p, const schedules::CountSpec& count);

// The work of one started run: it records the outcome (scheduleRun) unless a
// due poll found nothing to run.
void runScheduled(const Server& s, const base::Context& ctx, scheduledRun r);
// A prompt schedule's chat: "Scheduled task \"<name>\":\n\n<prompt>", titled
// "Scheduled: <name>" (the id when there is no name).
agent::TurnAnswer runScheduledPrompt(const Server& s, const base::Context& ctx, const std::string& chatID,
                                     const schedules::Def& def);

// The run id of a scheduled function call: "s" and the time in nanoseconds
// since 1970.
std::string scheduledRunID(std::chrono::system_clock::time_point t);

// The schedules answer of local/schedules.
boost::json::object scheduleResponse(const Server& s);

// The state of scheduled work in the core (its state slot).
struct scheduledState {
  struct counted {
    std::chrono::system_clock::time_point at;
    int64_t n = 0;
  };
  std::mutex mu;
  functionRuns runs;                        // guarded by mu; set once
  std::map<std::string, projectDB> stores;  // guarded by mu: "<id>\0<folder>" → the records-store view
  std::map<std::string, counted> counts;    // guarded by mu: "<id>\0<schedule>" → the last count
};
scheduledState& scheduledOf(const Server& s);

}  // namespace pelmar::server
