/*
 * Fills the registry with the core's own handlers, checks that a whole build has registered what
 * it must, and looks entries up by name. The lookups share one contract: a pointer into the
 * registry's own table, or null for a name nobody registered. The start-up check relies on that
 * null for tasks and attach steps.
 */
#include <string_view>

#include "i18n/i18n.h"
#include "server/core.h"
#include "server/handler_names.h"

namespace pelmar::server {

void registerCore(Registry& r) {
  registerStatus(r);
  registerProjects(r);
  registerOAuthPage(r);
}

base::Status checkWhole(const Registry& r) {
  // A registry not marked whole passes unchecked, so one filled by a few families is not refused.
  if (!r.whole) return base::Ok();
  auto missing = [](std::string_view zhKind, std::string_view enKind, std::string_view name) -> base::Status {
    return i18n::KindErrorf(base::Kind::kInvalid, "服务启动不了：这个程序没有注册%s %s",
                            "The service can't start: this build registers no %s %s", i18n::T(zhKind, enKind), name);
  };
  // The list beside Registry in server/family.h.
  if (!r.turnEnd) return missing("钩子", "hook", "turnEnd");
  // The first gap ends the check, so a build that lacks several parts reports one at a time.
  if (!r.workFS) return missing("钩子", "hook", "workFS");
  if (!r.runOnNode) return missing("钩子", "hook", "runOnNode");
  for (const char* name :
       {kRegisterBrowserHost, kSetTemplateSources, kRunSchedules, kRunInboxes, kRunInboxRelay, kRetryFeedback})
    if (!r.FindTask(name)) return missing("任务", "task", name);
  for (const char* name :
       {kEnsureProjectPlugins, kNodeACP, kOpenLocalData, kMigrateTablesFile, kGitEnsure, kEnsureLumbraMCP})
    if (!r.AttachStepOf(name)) return missing("打开项目的步骤", "attach step", name);
  for (const char* name : {kDbTools, kPageTools})
    if (!r.tools.count(name)) return missing("工具", "tool builder", name);
  return base::Ok();
}

// The result points at the stored entry, not a copy, so it must not be used once the registry or
// that entry is gone.
const APIHandler* Registry::API(std::string_view name) const {
  auto it = api.find(name);
  return it == api.end() ? nullptr : &it->second;
}

const PathFactory* Registry::Path(std::string_view name) const {
  auto it = paths.find(name);
  return it == paths.end() ? nullptr : &it->second;
}

const Task* Registry::FindTask(std::string_view name) const {
  auto it = tasks.find(name);
  return it == tasks.end() ? nullptr : &it->second;
}

const StatusHook* Registry::Status(std::string_view name) const {
  auto it = status.find(name);
  return it == status.end() ? nullptr : &it->second;
}

const KeptStatusHook* Registry::KeptStatus(std::string_view name) const {
  auto it = keptStatus.find(name);
  return it == keptStatus.end() ? nullptr : &it->second;
}

const AttachStep* Registry::AttachStepOf(std::string_view name) const {
  auto it = attach.find(name);
  return it == attach.end() ? nullptr : &it->second;
}

}  // namespace pelmar::server
