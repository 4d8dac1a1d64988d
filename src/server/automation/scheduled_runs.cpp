// The work of a started schedule and the recording of its outcome.
#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "localfn/localfn.h"
#include "server/automation/background.h"
#include "server/automation/scheduled.h"
#include "server/automation/task_runs.h"
#include "server/family.h"
#include "server/project/functions.h"

namespace pelmar::server::automation {
namespace {

using SysTime = std::chrono::system_clock::time_point;

// Carries out one started schedule and records how it ended. runScheduled tries the kinds in a
// fixed order (due rows, task, prompt, function) and gathers a result text and an optional error,
// which become one run record. Each path ends in recordScheduled except a due poll that ran no row
// and had no error.
constexpr auto kFunctionLimit = std::chrono::hours(1);

}  // namespace

scheduledState& scheduledOf(const Server& s) { return coreState(s).Get<scheduledState>(); }

// The nanoseconds keep the ids of runs started at different moments apart.
std::string scheduledRunID(SysTime t) {
  return "s" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

pelmar::agent::TurnAnswer runScheduledPrompt(const Server& s, const base::Context& ctx, const std::string& chatID,
                                             const schedules::Def& def) {
  const std::string name = def.name.empty() ? def.ID : def.name;
  const std::string message = i18n::Tf("定时任务「%s」：\n\n", "Scheduled task \"%s\":\n\n", name) + def.prompt;
  const std::string title = i18n::T("定时：", "Scheduled: ") + name;
  return runBackgroundChat(s, ctx, chatID, title, message);
}

// r.view is set only when the project is open; the task and prompt branches work through it, while
// functions go through the project's host.
void runScheduled(const Server& s, const base::Context& ctx, startedRun r) {
  const schedules::Def& def = r.def;
  std::optional<base::Error> err;
  std::string result;
  if (def.isDue()) {
    dueOutcome d = runDue(s, ctx, r.project, def, r.start);
    if (d.ran == 0 && !d.err) {
      // A poll with nothing to run leaves no trace.
      scheduler& sc = schedulerOf(s);
      std::lock_guard<std::mutex> lock(sc.mu);
      // recordScheduled is not reached on this path, so the running mark is removed here; left in
      // place, it would make the schedule look busy for good.
      if (auto it = sc.projects.find(r.project.ID); it != sc.projects.end()) it->second.running.erase(def.ID);
      return;
    }
    result = d.result;
    err = d.err;
  } else if ((!def.task.empty() || !def.prompt.empty()) && !r.view) {
    // Checked before the branches that dereference r.view.
    err = i18n::New("交给助手的定时任务只在打开这个项目时跑",
                    "Scheduled assistant tasks only run while this project is open", base::Kind::kPrecondition);
  } else if (!def.task.empty()) {
    pelmar::agent::TurnAnswer a = execTask(*r.view, ctx, def.task, def.input, r.run.ChatID, def.name, true, r.start);
    if (!a.err.ok()) err = a.err.error();
    result = cutResult(a.text);
  } else if (!def.prompt.empty()) {
    pelmar::agent::TurnAnswer a = runScheduledPrompt(*r.view, ctx, r.run.ChatID, def);
    if (!a.err.ok()) err = a.err.error();
    result = cutResult(a.text);
  } else {
    auto host = projectHost(s, r.project.ID);
    if (!host.ok()) {
      err = host.error();
    } else {
      // Built from the start of the run, not the present time, so it matches the recorded start.
      host->RunID = scheduledRunID(r.start);
      auto v = runFn(
          s, base::Context::WithTimeout(ctx, kFunctionLimit), def.fn, def.input, [](const localfn::Event&) {}, *host);
      if (v.ok())
        result = cutResult(base::json::Write(*v));
      else
        err = v.error();
    }
  }
  // Starts from r.run, so what was set at the start, such as the chat id, is kept.
  scheduleRunRecord done = r.run;
  // Measured on the service's clock, in whole milliseconds rounded down.
  done.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(clockOf(s)->Now() - r.start).count();
  done.OK = !err;
  done.Result = result;
  if (err) done.Error = err->Message();
  if (err)
    base::Logf("定时任务 %s/%s 失败（%dms）：%v", r.project.ID, def.ID, done.Ms, *err);
  else
    base::Logf("定时任务 %s/%s 完成（%dms）", r.project.ID, def.ID, done.Ms);
  recordScheduled(s, r.project.ID, def.ID, done);
}

}  // namespace pelmar::server::automation
