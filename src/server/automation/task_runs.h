// Task runs: one task handed to the open project's assistant as a background
// chat, at most one run of a task with the same input at a time in a
// project, the last finished run of each task kept in the data folder's
// `workspaces/<project>/tasks.json`.
//
// Locks: `mu` of a project's taskRunner guards its three maps. Claiming
// checks and inserts under one hold; recording removes, updates and writes the
// state file under one hold. It is never held while the assistant is called or
// waited on.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/chat_sessions.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "server/server.h"
#include "tasks/tasks.h"

namespace pelmar::server::automation {

// One run of a task; the JSON form is the API's and the state file's.
struct taskRun {
  std::string Task;          // "task": the task id
  std::string ChatID;        // "chat_id"
  boost::json::value Input;  // "input", left out when absent (null)
  std::string StartedAt;     // "started_at": RFC 3339 with fraction and offset
  bool Scheduled = false;    // "scheduled", left out when false
  int64_t Ms = 0;            // "ms", left out when 0
  bool OK = false;           // "ok"
  std::string Error;         // "error", left out when empty
  std::string Result;        // "result", left out when empty: the reply, cut to 500 characters and "…"
  std::chrono::system_clock::time_point started;  // when the run was claimed
  std::string ws;                                 // the project the run was claimed in
  std::string inputKey;                           // the task id, a NUL and the input as compact JSON with sorted keys
};

constexpr auto JSONMembers(const taskRun*) {
  using namespace pelmar::base::json;
  return Members(Member("task", &taskRun::Task), Member("chat_id", &taskRun::ChatID),
                 Member("input", &taskRun::Input, kOmitEmpty), Member("started_at", &taskRun::StartedAt),
                 Member("scheduled", &taskRun::Scheduled, kOmitEmpty), Member("ms", &taskRun::Ms, kOmitEmpty),
                 Member("ok", &taskRun::OK), Member("error", &taskRun::Error, kOmitEmpty),
                 Member("result", &taskRun::Result, kOmitEmpty));
}

// The task runs of one open project (in its record's state slots).
struct taskRunner {
  std::mutex mu;
  std::map<std::string, taskRun> running;  // guarded by mu: chat id → the run in progress
  std::map<std::string, taskRun> last;     // guarded by mu: task id → its last finished run
  std::string lastOf;                      // guarded by mu: the project whose state file `last` holds
  bool loaded = false;                     // guarded by mu
};

// What ends a started run: waits for its turn (unless sending failed), then
// removes the chat's thinking level and records the run. Called once.
using taskWait = std::function<pelmar::agent::TurnAnswer(const Server& s, const base::Context& ctx)>;

// Claims a run, or fails with the already-running error (kExist) when the
// task runs with the same input in this project.
base::Result<taskRun> claimTask(const Server& s, const tasks::Task& task, const boost::json::value& input,
                                const std::string& chatID, bool scheduled, std::chrono::system_clock::time_point start);
// Sends the first message (with the task's thinking level set on the chat)
// and gives the wait that ends the run. fallback names the run when the task
// file names none (a schedule's name).
taskWait startTask(const Server& s, const tasks::Task& task, const taskRun& run, const std::string& fallback);
// Stores the outcome (the reply cut for the record) and gives it back whole.
pelmar::agent::TurnAnswer recordTask(const Server& s, const tasks::Task& task, taskRun run,
                                     pelmar::agent::TurnAnswer answer);
// The first message of a run.
std::string taskPrompt(const tasks::Task& task, const boost::json::value& input);
// The task's JSON keys, its runs in progress (oldest first) and its last run.
boost::json::object taskInfo(const Server& s, const tasks::Task& task);
// Loads, claims, starts and waits for one run in the caller's thread, and
// records it: what a schedule naming a task calls.
pelmar::agent::TurnAnswer execTask(const Server& s, const base::Context& ctx, const std::string& id,
                                   const boost::json::value& input, const std::string& chatID,
                                   const std::string& fallback, bool scheduled,
                                   std::chrono::system_clock::time_point start);

// A run's result as the state files keep it: the first 500 characters (code
// points) and "…" when longer.
std::string cutResult(const std::string& reply);

// The chat id of a run started from the API: "task-<id>-<ms>" with "/" as "__".
std::string taskChatID(const std::string& id, std::chrono::system_clock::time_point start);

}  // namespace pelmar::server::automation
