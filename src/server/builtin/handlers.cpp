#include "server/builtin/builtin.h"

#include "i18n/i18n.h"

#include "server/agent/routes.h"
#include "server/assets/uploaded.h"
#include "server/automation/automation.h"
#include "server/automation/inboxes.h"
#include "server/family.h"
#include "server/pages/pages.h"
#include "server/runs/runs.h"
#include "server/settings/settings.h"
#include "server/tables/tables_api.h"
#include "server/versions/versions.h"
#include "server/work/work_api.h"


namespace pelmar::server {
namespace {

// The function hooks of an open project; a project that is not open has
// none yet, so its inbox events wait.
base::Result<localfn::Host> openProjectHost(const Server& s, const std::string& projectID) {
  if (projectReady(s) && projectWS(s).ProjectID == projectID) return localHost(s);
  if (auto v = openView(s, projectID)) return localHost(*v);
  return i18n::KindErrorf(base::Kind::kNotExist, "项目 %s 没有打开，它的函数现在不能运行",
                          "Project %s isn't open, so its functions can't run now", projectID);
}

}  // namespace

void registerHandlers(Registry& r) {
  registerCore(r);
  registerAgent(r);
  registerTables(r);
  registerRuns(r);
  registerSettings(r);
  registerWorkFolder(r);
  registerPages(r);
  registerAssets(r);
  registerVersions(r);
  registerAutomation(r);
  registerInboxes(r, {openProjectHost, runFn});
}

const Registry& Handlers() {
  static const Registry reg = [] {
    Registry r;
    registerHandlers(r);
    return r;
  }();
  return reg;
}

base::Result<Server> New(std::shared_ptr<config::Config> cfg, std::shared_ptr<const webui::Tree> web,
                         std::optional<lumbra::Workspace> workspace, Services services) {
  return newCore(std::move(cfg), std::move(web), std::move(workspace), std::move(services), &Handlers());
}

}  // namespace pelmar::server
