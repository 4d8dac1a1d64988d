// Scheduled runs: the work of a started schedule (a function call, a task
// run, an assistant prompt, or one function call per due table row), the
// row-count badges and the schedules API (local/schedules). Functions run on
// the function host of their project (server/project/functions.h), open or
// not.
//
// Locks: the scheduler's `mu` (scheduler.h) is held only to read and change
// the project schedule records: never while a function runs, a table is
// queried or the assistant is waited on. `mu` of scheduledState guards the
// count cache; it is held only to look up or store an entry, never while a
// store is counted. Every function here may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "agent/chat_sessions.h"
#include "base/context.h"
#include "base/error.h"
#include "schedules/schedules.h"
#include "server/automation/scheduler.h"
#include "server/server.h"

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::automation {

// Registers the scheduler loop and local/schedules.
void registerSchedules(Registry& r);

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
dueOutcome runDue(const Server& s, const base::Context& ctx, const scheduledProject& p, const schedules::Def& def,
                  std::chrono::system_clock::time_point start);
// The number of rows the count badge counts.
base::Result<int64_t> countRows(const Server& s, const scheduledProject& p, const schedules::CountSpec& count);

// A prompt schedule's chat: "Scheduled task \"<name>\":\n\n<prompt>", titled
// "Scheduled: <name>" (the id when there is no name).
pelmar::agent::TurnAnswer runScheduledPrompt(const Server& s, const base::Context& ctx, const std::string& chatID,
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
  std::map<std::string, counted> counts;  // guarded by mu: "<id>\0<schedule>" → the last count
};
scheduledState& scheduledOf(const Server& s);

}  // namespace pelmar::server::automation
