/*
 * Joins the handler families into one registry and hands it to the core. New passes newCore the
 * address of the registry from Handlers(), which runs registerHandlers on first use and keeps the
 * result for the rest of the process. registerHandlers can also fill a separate registry, as the
 * tests do.
 */
#include "server/builtin/builtin.h"

#include "server/accounts/accounts.h"
#include "server/agent/routes.h"
#include "server/assets/uploaded.h"
#include "server/automation/automation.h"
#include "server/automation/inboxes.h"
#include "server/automation/scheduled.h"
#include "server/browser/browser.h"
#include "server/browser/register.h"
#include "server/domain/api.h"
#include "server/family.h"
#include "server/git/git.h"
#include "server/import/import.h"
#include "server/lumbra/platform_family.h"
#include "server/mcp/mcp.h"
#include "server/move/move.h"
#include "server/nodes/nodes.h"
#include "server/pages/pages.h"
#include "server/remote/remote.h"
#include "server/runs/runs.h"
#include "server/settings/settings.h"
#include "server/setup/setup.h"
#include "server/tables/tables_api.h"
#include "server/versions/versions.h"
#include "server/work/work_api.h"

namespace pelmar::server {

// Each family adds its entries to the same registry under handler names. registerBrowser assigns
// by key, so a name used twice would silently keep the later handler; names must stay unique
// across families.
void registerHandlers(Registry& r) {
  r.whole = true;  // newCore holds it to what the program needs
  registerCore(r);
  accounts::registerAccounts(r);
  agent::registerAgent(r);
  tables::registerTables(r);
  runs::registerRuns(r);
  settings::registerSettings(r);
  setup::registerSetup(r);
  import::registerImport(r);
  move::registerMove(r);
  remote::registerRemote(r);
  nodes::registerNodes(r);
  work::registerWorkFolder(r);
  pages::registerPages(r);
  assets::registerAssets(r);
  git::registerGit(r);
  versions::registerVersions(r);
  automation::registerAutomation(r);
  automation::registerSchedules(r);
  automation::registerInboxes(r);
  mcp::registerMCP(r);
  lumbra::registerLumbra(r);
  browser::registerBrowser(r);
  domain::registerDomain(r);
  browser::registerBrowserHostTask(r);
}

// The function-local static is initialised once even when several threads make the first call
// together.
const Registry& Handlers() {
  static const Registry reg = [] {
    Registry r;
    registerHandlers(r);
    return r;
  }();
  return reg;
}

base::Result<Server> New(std::shared_ptr<config::Config> cfg, std::shared_ptr<const webui::Tree> web,
                         std::optional<pelmar::lumbra::Workspace> workspace, Services services) {
  // The registry must outlive the core: routes() stores raw pointers to its path factories inside
  // request handlers.
  return newCore(std::move(cfg), std::move(web), std::move(workspace), std::move(services), &Handlers());
}

}  // namespace pelmar::server
