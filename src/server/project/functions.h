// The function host of this computer's projects: the run hooks filled from
// the project of a view (`localHost`), the function hosts of projects that
// are not open (`projectHost`), and the one way the service runs a project
// function (`runFn`). The run API, schedules, inboxes and the project MCP
// server all run functions through it.
//
// The records-store views of closed projects are kept in the core (a state
// slot), one per project id and folder; their lock is held only to look up or
// store a view, never while a store is opened. Every function here may be
// called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/context.h"
#include "base/error.h"
#include "localfn/localfn.h"
#include "lumbra/workspace.h"
#include "server/project/tables.h"
#include "server/server.h"

namespace pelmar::auth {
struct User;
}
namespace pelmar::extbridge {
class Bridge;
}

namespace pelmar::server {

// The run hooks of the view's project: its log folder, project folder, tables,
// the service's secrets, outbound fetch and download, and hooks that fail as
// not available here for what this build cannot offer yet.
localfn::Host localHost(const Server& s);

// The browser host of a server deployment's run of project by user (empty:
// none): its pages open on the users' computers, through the registry's
// remoteBrowser (null when the program has none).
std::shared_ptr<localfn::BrowserHost> serverBrowser(const Server& s, const std::string& project,
                                                    const std::string& user);

// The table access of a run over a table view (as localHost gives it).
std::shared_ptr<localfn::DB> runTables(localDB db);

// The files of the view's project in a run's hooks: its work folder (the
// storage's backend and its disk folder), its local-files folder and, on a
// single computer, opening files with the system.
void fileHooks(const Server& s, localfn::Host& h);

// Package-internal: the Fetch and Download hooks of the view's project (the
// service's uploaded assets from disk, the rest under the outbound-address
// policy, private addresses only with FETCH_ALLOW_PRIVATE set when the hooks
// are called).
void fetchHooks(const Server& s, localfn::Host& h);
// The file of the service's own uploaded asset that the address names
// ("/_velmont/uploaded/<32 hex>[.ext]", optionally behind a loopback origin),
// or none.
std::optional<std::string> assetFile(const std::string& dataDir, const std::string& url);

// Package-internal: the model hooks from the view's assistant (ctx.llm with
// providers, ctx.llm.fetch, the browser assistant), and the MCP, connection
// and opening hooks from the core's services.
void modelHooks(const Server& s, localfn::Host& h);
void serviceHooks(const Server& s, localfn::Host& h);
// ctx.workspace: project_id, site_id, api_host, velmont_projects, velmont_api,
// logs_dir, machine, offline, work_dir, pelmar_projects, pelmar_api.
boost::json::object workspaceRecord(const Server& s, const std::string& logDir);
// The platform's project ids, kept 300 s after a good listing; a failed
// listing answers the last good list (none before the first).
std::vector<std::string> velmontProjects(const Server& s);

// In a server deployment, whether the request's user may run function fn
// ("<file>.<function>"): viewers only those their file lists in an exported
// array named readonly or cloud ("Read-only accounts can only run functions
// declared readonly: %s isn't" otherwise); an error reading the file is
// returned as it is. Everyone else, and everything on a single computer, may.
base::Status readonlyRun(const Server& s, const auth::User* user, const std::string& fn);

// Runs a project function for any caller (the run API, schedules, inboxes,
// the project MCP server): here, or in a server deployment with a node hub on
// a user's computer when the function's file lists it in `node`. ctx carries
// the run's time limit; the result is the function's plain value.
base::Result<localfn::Value> runFn(const Server& s, const base::Context& ctx, const std::string& fn,
                                   const localfn::Value& input, localfn::EventSink sink, const localfn::Host& host);

// The failure of a run of fn, declared for nodes, when no connected computer
// takes it.
base::Error noComputerFor(const std::string& fn);

// The function hooks of any project of this computer: the open project's own
// when it is open, else hooks over a light record of its folder whose table
// access is otherProject's. Fails with "This computer doesn't have project
// %s: open it once in Pelmar on the computer" when no folder holds that id.
base::Result<localfn::Host> projectHost(const Server& s, const std::string& projectID);
// The table access projectHost's hooks give, without the rest of the hooks.
base::Result<std::shared_ptr<localfn::DB>> projectTables(const Server& s, const std::string& projectID);
// The due rows of a table of any project of this computer, through the same
// table access: up to query.Limit rows matching its Where and Filter, earliest
// first by the field (localDB::Earliest; in the database over an index of
// the field when the table declares it). The rows' memory is one block that
// lasts as long as any of them (a value copied into other memory keeps none
// of it).
base::Result<rowPage> projectDueRows(const Server& s, const base::Context& ctx, const std::string& projectID,
                                     const std::string& table, const std::string& field, const cond::Query& query);
// The records-store view of a project that is not open, one per project id
// and folder for the life of the core. No data-change notices. A store that
// cannot be opened gives a view whose every call fails with "Can't reach the
// project's database: %v"; it is not kept, so the next call tries again.
projectDB otherProject(const Server& s, const pelmar::lumbra::Workspace& ws);

// What a run's browser host tells the run (each may be empty): a page
// opened, a page closed, and whether the user asked to see the run's browser
// before it had a page.
struct runPages {
  std::function<void(const std::shared_ptr<localfn::BrowserPage>&, const std::string& profile)> addPage;
  std::function<void(const std::shared_ptr<localfn::BrowserPage>&)> removePage;
  std::function<bool()> wantsShow;
};
// The browser host of function runs over the service's Chrome manager:
// profiles scoped by project (none when empty). With a run's hooks, every
// page is in the run's list until it is given back, a page opened after the
// user asked to see the run's browser is revealed, the run's function name
// is why a grant is asked, and an offscreen run opens windows off screen
// instead of headless browsers. The extension bridge (may be null) lists the
// user's own Chrome profiles.
std::shared_ptr<localfn::BrowserHost> newBrowserHost(pelmar::browser::Manager& m, std::optional<runPages> run,
                                                     bool offscreen, std::string project, std::string why,
                                                     std::shared_ptr<extbridge::Bridge> ext = nullptr);

}  // namespace pelmar::server
