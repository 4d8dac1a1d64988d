/*
 * Carries one task run from claim to stored result. claimTask enters the run in `running`;
 * startTask sends the message and returns a closure; calling that closure waits for the answer and
 * hands it to recordTask, which moves the run from `running` to `last`. A claim therefore blocks
 * equal input until its closure has been called. `last` mirrors a JSON file that syncTaskState
 * reads on demand, so that call has to come before `last` is used or written.
 */
#include "server/automation/task_runs.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <boost/json/array.hpp>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "server/automation/background.h"
#include "server/family.h"

namespace pelmar::server::automation {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr size_t kResultChars = 500;

taskRunner& runnerOf(const Server& s) { return projectState(s).Get<taskRunner>(); }

std::string stateFile(const Server& s, const std::string& projectID) {
  return (fs::path(configOf(s)->Dir) / "workspaces" / projectID / "tasks.json").string();
}

// Sorting makes the order of members irrelevant: {"b":1,"a":2} and {"a":2,"b":1} give one key, so
// claimTask treats them as the same input.
std::string inputKey(const std::string& id, const bj::value& input) {
  base::json::WriteOptions o;
  o.sort_keys = true;
  return id + '\0' + base::json::Write(input, o);
}

// Loads the state file into `last` once per project; the caller holds mu. A
// missing file is an empty state, and so (after a log line) is one that does
// not parse.
void syncTaskState(const Server& s, taskRunner& tr) {
  const std::string& id = projectWS(s).ProjectID;
  if (tr.loaded && tr.lastOf == id) return;
  // Both marks are set before the read, so a missing or unparsable file is tried once, not on
  // every call; only a change of project leads to another read.
  tr.lastOf = id;
  tr.loaded = true;
  tr.last.clear();
  const std::string file = stateFile(s, id);
  auto text = base::ReadFile(file);
  if (!text.ok()) return;
  // Decoded into a separate map, so a failure halfway leaves `last` empty instead of partly
  // filled.
  std::map<std::string, taskRun> read;
  if (auto st = base::json::Decode(*text, read); !st.ok()) {
    base::Logf("任务记录 %s 读不了，当作空的：%v", file, st.error());
    return;
  }
  // Loaded runs carry only what JSONMembers lists; started, ws and inputKey stay at their
  // defaults.
  tr.last = std::move(read);
}

// Writes `last` whole; the caller holds mu. Errors are only logged: the
// record in memory stays, and the next run writes the file again.
void writeTaskState(const Server& s, const taskRunner& tr) {
  const fs::path file = stateFile(s, tr.lastOf);
  bj::object all;
  for (const auto& [task, run] : tr.last) all[task] = base::json::ToValue(run);
  base::json::WriteOptions o;
  o.sort_keys = true;
  o.indent = 2;
  base::Status st = base::MkdirAll(file.parent_path(), 0700);
  if (st.ok()) st = base::WriteFileAtomic(file, base::json::Write(all, o) + "\n", 0600);
  if (!st.ok()) base::Logf("写任务记录 %s 失败：%v", file.string(), st.error());
}

}  // namespace

std::string cutResult(const std::string& reply) {
  bool cut = false;
  std::string out(base::FirstChars(reply, kResultChars, &cut));
  if (cut) out += "…";
  return out;
}

// The id docs/weekly started 1700000000000 ms after the epoch gives
// task-docs__weekly-1700000000000.
std::string taskChatID(const std::string& id, std::chrono::system_clock::time_point start) {
  std::string name;
  for (char c : id) {
    if (c == '/')
      name += "__";
    else
      name += c;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  return base::Format("task-%s-%d", name, ms);
}

base::Result<taskRun> claimTask(const Server& s, const tasks::Task& task, const bj::value& input,
                                const std::string& chatID, bool scheduled,
                                std::chrono::system_clock::time_point start) {
  taskRun run;
  run.Task = task.ID;
  run.ChatID = chatID;
  run.Input = input;
  run.started = start;
  run.StartedAt = base::RFC3339Nano(start, false);
  run.Scheduled = scheduled;
  run.ws = projectWS(s).ProjectID;
  run.inputKey = inputKey(task.ID, input);
  taskRunner& tr = runnerOf(s);
  // With a gap between the scan and the insert, two callers with equal input could both find
  // nothing and both start.
  std::lock_guard<std::mutex> lock(tr.mu);
  for (const auto& [chat, other] : tr.running)
    if (other.ws == run.ws && other.inputKey == run.inputKey)
      return i18n::KindErrorf(base::Kind::kExist, "「%s」正在跑（同样的参数），等它跑完",
                              "\"%s\" is already running with the same input; wait for it to finish", task.Name);
  tr.running[chatID] = run;
  return run;
}

std::string taskPrompt(const tasks::Task& task, const bj::value& input) {
  std::string text =
      i18n::Tf("按项目里的任务「%s」做：先读 %s，照里面的说明做完。",
               "Do the project task \"%s\": read %s first and follow it to the end.", task.Name, task.Path);
  if (!task.PromptFile.empty())
    text += i18n::Tf("用户对怎么写的要求在 %s，照它做；和任务说明里的规则冲突时，以规则为准。",
                     " The user's requirements for how to write it are in %s — follow them; where they conflict "
                     "with the rules in the task file, the rules win.",
                     (fs::path(task.root) / task.PromptFile).string());
  const std::string json = base::json::Write(input);
  // A null input or an empty object adds nothing to the message, while {"week":3} is appended as
  // that text.
  if (json != "null" && json != "{}") text += i18n::T("\n\n这次的参数：", "\n\nInput for this run: ") + json;
  return text;
}

taskWait startTask(const Server& s, const tasks::Task& task, const taskRun& run, const std::string& fallback) {
  // A Name equal to the ID counts as no name: with both "weekly" and the fallback "Monday", a
  // scheduled run is titled "Scheduled: Monday".
  const std::string display = task.Name == task.ID && !fallback.empty() ? fallback : task.Name;
  const std::string message = taskPrompt(task, run.Input);
  const std::string title = (run.Scheduled ? i18n::T("定时：", "Scheduled: ") : i18n::T("任务：", "Task: ")) + display;
  std::shared_ptr<pelmar::agent::Agent> a = projectAgent(s);
  pelmar::agent::ChatSessions* sessions = a ? a->Sessions() : nullptr;
  if (!task.Thinking.empty() && sessions) sessions->SetChatThinking(run.ChatID, task.Thinking);

  auto begun = beginBackgroundChat(s, run.ChatID, title, message);
  // Task and run are captured by copy because the closure can outlive startTask's arguments;
  // holding `a` keeps alive the agent that the raw sessions pointer came from.
  return [a, sessions, task, run, begun](const Server& view, const base::Context& ctx) {
    // A failed send still goes through recordTask, so the claim is released and the error stored.
    pelmar::agent::TurnAnswer answer = begun.ok() ? (*begun)(view, ctx) : pelmar::agent::TurnAnswer{"", begun.error()};
    if (sessions) sessions->SetChatThinking(run.ChatID, "");
    return recordTask(view, task, run, std::move(answer));
  };
}

pelmar::agent::TurnAnswer recordTask(const Server& s, const tasks::Task& task, taskRun run,
                                     pelmar::agent::TurnAnswer answer) {
  run.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(clockOf(s)->Now() - run.started).count();
  run.OK = answer.err.ok();
  run.Result = cutResult(answer.text);
  if (!run.OK) {
    run.Error = answer.err.error().Message();
    base::Logf("任务 %s（%s）失败：%v", task.ID, run.ChatID, answer.err.error());
  }
  taskRunner& tr = runnerOf(s);
  std::lock_guard<std::mutex> lock(tr.mu);
  // Erased before the project check, so a run whose result is not stored here still leaves
  // `running`.
  tr.running.erase(run.ChatID);
  if (run.ws == projectWS(s).ProjectID) {
    // The file is written whole, so the other tasks' records must be loaded first or the write
    // would drop them.
    syncTaskState(s, tr);
    tr.last[task.ID] = run;
    writeTaskState(s, tr);
  }
  return answer;
}

bj::object taskInfo(const Server& s, const tasks::Task& task) {
  bj::object info = base::json::ToValue(task).as_object();
  // Copies are taken under the lock so that sorting and JSON conversion can happen after it is
  // released.
  std::vector<taskRun> running;
  std::optional<taskRun> last;
  {
    taskRunner& tr = runnerOf(s);
    std::lock_guard<std::mutex> lock(tr.mu);
    syncTaskState(s, tr);
    if (auto it = tr.last.find(task.ID); it != tr.last.end()) last = it->second;
    for (const auto& [chat, run] : tr.running)
      if (run.ws == projectWS(s).ProjectID && run.Task == task.ID) running.push_back(run);
  }
  // The map iterates by chat id, so start order has to be made here; equal start times keep chat
  // id order.
  std::stable_sort(running.begin(), running.end(),
                   [](const taskRun& a, const taskRun& b) { return a.started < b.started; });
  bj::array list;
  for (const taskRun& r : running) list.push_back(base::json::ToValue(r));
  info["running"] = std::move(list);
  // "last" is absent until a run has finished, whereas "running" is present even as an empty list.
  if (last) info["last"] = base::json::ToValue(*last);
  return info;
}

pelmar::agent::TurnAnswer execTask(const Server& s, const base::Context& ctx, const std::string& id,
                                   const bj::value& input, const std::string& chatID, const std::string& fallback,
                                   bool scheduled, std::chrono::system_clock::time_point start) {
  auto task = tasks::Load(projectWS(s).Dir, id);
  // A load or claim failure returns before anything is recorded, leaving the task's previous last
  // run in place.
  if (!task.ok()) return pelmar::agent::TurnAnswer{"", task.error()};
  auto run = claimTask(s, *task, input, chatID, scheduled, start);
  if (!run.ok()) return pelmar::agent::TurnAnswer{"", run.error()};
  return startTask(s, *task, *run, fallback)(s, ctx);
}

}  // namespace pelmar::server::automation
