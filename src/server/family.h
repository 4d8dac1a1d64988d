// The handler families' face of the service core. A family (a target
// server_<name> of its own) registers its handlers, tasks, tools and attach
// steps in the core's Registry, keeps its own state in the records' state
// slots, and reaches the open project, the configuration, the clock and the
// program's services through the accessors below; the records themselves
// (server/core.h) stay the core's. Only server_builtin, the program's list of
// families, builds the core (newCore).
//
// No family function is reached through the registry: the registry holds
// registrations (routes, tasks, status parts, tools, attach steps) and the two
// hooks the core itself calls (turnEnd, workFS); a service another family
// calls lives a floor down (server_project or a store); a hook the program
// needs fails the start when unset (see Registry::whole), never skipped in
// silence.
//
// Thread safety: every function may be called from any thread while the view
// it is given lives. The accessors read members set once when the record is
// made (or atomics); what they hand out guards itself: state slots hold
// their lock only to find a value, the configuration is one published
// snapshot, the services are safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "lumbra/workspace.h"
#include "projects/projects.h"
#include "relay/client.h"
#include "server/reply.h"
#include "server/server.h"

// Beside those of server/server.h.
namespace pelmar::config {
class Secrets;
}
namespace pelmar::relay {
class Hub;
}
namespace pelmar::accounts {
class Store;
}
namespace pelmar::nodes {
class Registry;
}
namespace pelmar::domain {
class Manager;
}
namespace pelmar::workfs {
class FS;
}
namespace pelmar::localfn {
struct Event;
struct Host;
class BrowserHost;
class BrowserPage;
}  // namespace pelmar::localfn

namespace pelmar::server {

// --- Handler registry ---------------------------------------------------------
//
// The route tables name their handlers; the handlers of each subsystem register
// under those names (a `register...(Registry&)` function of the subsystem's own
// target, called from registerHandlers in server/builtin). A route whose handler is
// not registered is skipped, so its requests fall through to the next route
// (rows of subsystems not built yet).
//
// What this program needs of its families, beside the routes: newCore refuses
// a whole registry (the program's) that lacks one of these, with an error
// naming it:
//   hooks         turnEnd, workFS, runOnNode
//   tasks         registerBrowserHost, setTemplateSources, runSchedules,
//                 runInboxes, runInboxRelay, retryFeedback
//   attach steps  ensureProjectPlugins, nodeACP, openLocalData,
//                 migrateTablesFile, gitEnsure, ensureLumbraMCP
//   tools         dbTools, pageTools
// Run only when registered: the task syncTeamServers (a test's registry
// without the nodes family makes no links) and, because the subsystems that
// supply them are not built yet, the tasks moveInAll and warmSetup. A status part is never required: a missing one
// leaves its member out of the status answer.

// An API row's handler: the view, the request and the remainder (or id) that
// the row's test leaves; empty for exact rows.
using APIHandler = std::function<void(const Server&, http::ResponseWriter&, http::Request&, const std::string& rest)>;
// A path route's handler, made once per project record when its route table
// is built (bound to that record's view).
using PathFactory = std::function<http::Handler(const Server&)>;
// A background loop or one-shot task started by New; runs until ctx ends.
using Task = std::function<void(const Server&, const base::Context& ctx)>;
// A value of the status answer that a later subsystem supplies; none leaves
// the member out (or null where the member is always written).
using StatusHook = std::function<std::optional<boost::json::value>(const Server&, const http::Request&)>;
// The same for a value that its family keeps per thread: what it points to
// stays as it is until the same thread asks again, so the status answer can
// compare it with the value it wrote last without a copy. Null leaves the
// member out. A serial other than 0 is one the thread gives that value
// only, so an equal serial on the same thread means an equal value. Looked
// for before a StatusHook of the same name.
struct KeptStatusValue {
  const boost::json::value* value = nullptr;
  uint64_t serial = 0;
};
using KeptStatusHook = std::function<KeptStatusValue(const Server&, const http::Request&)>;

// A step of Attach that a later subsystem supplies; runs on the fresh record
// of the view, under openMu.
using AttachStep = std::function<base::Status(const Server&)>;

// What this computer answers to one capability of the team servers it is
// linked to. Handle runs one call of the server at address `server` (the
// link's address), on the node client's task for that call, under ctx (the
// call's limit; it ends when the server cancels the call or the connection
// ends): the answer's value (null for none) or its error. Announce, when
// set, gives the names the capability is announced under (none: it is not
// announced, as the assistant without engines); unset, the capability's own
// name is. Closed, when set, runs each time a connection to any team server
// has ended (its calls cancelled by then).
struct NodeCap {
  std::function<base::Result<boost::json::value>(const Server&, const base::Context& ctx, const relay::Call& call,
                                                 const std::string& server)>
      Handle;
  std::function<std::vector<std::string>(const Server&)> Announce;
  std::function<void(const Server&)> Closed;
};

struct Registry {
  // Set by the program's list of families (registerHandlers): the registry is
  // the whole program, and newCore refuses it when something the program
  // needs is missing (the list above). A test's registry of a few families
  // leaves it unset; whatever such a registry lacks is skipped.
  bool whole = false;
  std::map<std::string, APIHandler, std::less<>> api;
  std::map<std::string, PathFactory, std::less<>> paths;
  std::map<std::string, Task, std::less<>> tasks;
  std::map<std::string, StatusHook, std::less<>> status;
  std::map<std::string, KeptStatusHook, std::less<>> keptStatus;
  // Tool builders of a view's project tools ("dbTools", "pageTools").
  std::map<std::string, std::function<pelmar::agent::ToolList(const Server&)>, std::less<>> tools;
  // Steps of Attach, by name: "ensureProjectPlugins", "nodeACP",
  // "openLocalData" (its error is logged "打开项目的数据库失败：%v"),
  // "migrateTablesFile", "gitEnsure" (logged "初始化项目的 git 失败：%v"),
  // "ensureLumbraMCP". A step that is not registered is skipped.
  std::map<std::string, AttachStep, std::less<>> attach;
  // The node capability handler's table: capability ("browser", "run",
  // "files", "agent") to what answers it. What is not registered is neither
  // announced nor answered.
  std::map<std::string, NodeCap, std::less<>> nodeCaps;
  // The two hooks the core calls itself, for the assistants it makes: the end
  // of a chat turn (the assistant family) and a project's work folder (the
  // work folder family). One left empty is not given to the assistants.
  // Then the one the function host (server_project) calls.
  std::function<void(const Server&, const std::string& chatID, const boost::json::value& event)> turnEnd;
  std::function<std::shared_ptr<workfs::FS>(const Server&)> workFS;
  // A function run that belongs on a user's computer (runFn decides, in a
  // server deployment with a node hub): the nodes family sends it to a node
  // and answers the node's callbacks through host's hooks. Same arguments
  // and answer as runFn; blocks the caller's task until the run ends.
  std::function<base::Result<boost::json::value>(
      const Server&, const base::Context& ctx, const std::string& fn, const boost::json::value& input,
      const std::function<void(const localfn::Event&)>& emit, const localfn::Host& host)>
      runOnNode;
  // The browser host of one run of a server deployment (the nodes family):
  // its pages open on the users' computers. user is the run's account id
  // (empty: none). Empty leaves such runs without a browser.
  std::function<std::shared_ptr<localfn::BrowserHost>(const Server&, const std::string& project,
                                                      const std::string& user)>
      remoteBrowser;

  const APIHandler* API(std::string_view name) const;
  const PathFactory* Path(std::string_view name) const;
  const Task* FindTask(std::string_view name) const;
  const StatusHook* Status(std::string_view name) const;
  const KeptStatusHook* KeptStatus(std::string_view name) const;
  const AttachStep* AttachStepOf(std::string_view name) const;
};

// The core's own handlers (status, project selection and return, the OAuth
// return page); each handler family has its own register function
// (registerWorkFolder, registerTables, registerSettings), and
// server/builtin/builtin.h puts the program's families together.
void registerCore(Registry& r);

// The state a handler family keeps in a record (the core or a project), one
// value per type, made on first use and owned by the record, so that a family
// adds state without editing the record. `mu` is held only to find or make
// the value, never while it is used; the value guards itself.
class stateSlots {
 public:
  stateSlots() = default;
  stateSlots(const stateSlots&) = delete;
  stateSlots& operator=(const stateSlots&) = delete;

  template <class T>
  T& Get() {
    // A value lives as long as its record, so each thread remembers the one
    // it found last, by the record's number: status polls find theirs
    // without the lock.
    struct found {
      uint64_t owner = 0;
      T* value = nullptr;
    };
    thread_local found last;
    if (last.owner == id_) return *last.value;
    std::lock_guard<std::mutex> lock(mu);
    std::shared_ptr<void>& slot = slots[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    last = found{id_, static_cast<T*>(slot.get())};
    return *last.value;
  }

 private:
  inline static std::atomic<uint64_t> count_{0};
  const uint64_t id_ = count_.fetch_add(1, std::memory_order_relaxed) + 1;  // never reused in the process
  std::mutex mu;
  std::map<std::type_index, std::shared_ptr<void>> slots;  // guarded by mu
};

// --- The view's records ----------------------------------------------------------

// The open project's folder (empty ids for `none`).
const pelmar::lumbra::Workspace& projectWS(const Server& s);
// The project's assistant (the root assistant's fork); null for `none`.
const std::shared_ptr<pelmar::agent::Agent>& projectAgent(const Server& s);
// Set once the project is attached; cleared when it is retired.
bool projectReady(const Server& s);
// The project's page renderer; null for `none` and while it is not made.
const std::shared_ptr<localsite::Renderer>& projectSite(const Server& s);
// The families' per-project state and the core's own.
stateSlots& projectState(const Server& s);
stateSlots& coreState(const Server& s);

// --- The core's configuration, clock and services ----------------------------------

const std::shared_ptr<config::Config>& configOf(const Server& s);
const std::shared_ptr<config::Secrets>& secretsOf(const Server& s);
// Time and timers of the core's own work; tests put a base::ManualClock there.
base::Clock* clockOf(const Server& s);
// The context of the core's background work: it ends when the core ends.
const base::Context& loopsOf(const Server& s);
// The registry the core was built with.
const Registry* handlersOf(const Server& s);
const std::shared_ptr<pelmar::agent::Agent>& rootAgentOf(const Server& s);
// The function runtime; may be null.
const std::shared_ptr<localfn::Runtime>& functionsOf(const Server& s);
const std::shared_ptr<connect::Store>& connectionsOf(const Server& s);
const std::shared_ptr<mcphub::Hub>& mcpHubOf(const Server& s);
// The browser-extension bridge.
const std::shared_ptr<extbridge::Bridge>& extOf(const Server& s);
// The nodes' hub of a server deployment; null on a single computer.
const std::shared_ptr<relay::Hub>& nodeHubOf(const Server& s);
// The account store and the node registry of a server deployment; null on a
// single computer.
const std::shared_ptr<pelmar::accounts::Store>& accountsOf(const Server& s);
const std::shared_ptr<pelmar::nodes::Registry>& nodeRegistryOf(const Server& s);
// The custom-domain manager of a server deployment; null on a single computer.
const std::shared_ptr<pelmar::domain::Manager>& domainOf(const Server& s);
// The remote-access tunnel client; null without remote access.
const std::shared_ptr<tunnel::Client>& tunnelOf(const Server& s);
// A node client over host for a team-server link (Services::nodeClient);
// null in a server deployment or when the program gives none.
std::shared_ptr<relay::Client> newNodeClient(const Server& s, relay::Host host);

// --- Views, tasks and helpers ---------------------------------------------------------

// A weak reference to a view, for what the records themselves hold (a
// project's route table and assistant hooks, the assistant's tools, the
// core's tunnel and hub callbacks): it keeps neither record alive, so there is
// no ownership cycle. Lock it at the entry of each request or call; a record
// gone by then is answered as the service shutting down. Copy freely; any
// thread.
class WeakServer {
 public:
  WeakServer() = default;
  explicit WeakServer(const Server& s) : c_(s.CorePtr()), p_(s.ProjectPtr()) {}
  // The view while both records live; none once either is gone.
  std::optional<Server> Lock() const;
  // Whether s pairs the very records this refers to (so that Lock would give
  // s while s is held). Reads no count: no shared write.
  bool Names(const Server& s) const;

 private:
  std::weak_ptr<core> c_;
  std::weak_ptr<project> p_;
};

// The answer to a request whose records are gone: 503, "the service is
// shutting down".
void failGone(http::ResponseWriter& w);

// Starts a task of the core that runs until the core ends. The task's view
// shares its project record and borrows the core: the core's destructor
// cancels and joins every task before anything of the core goes.
void startTask(const Server& s, Task task);
// The view a task of the core works with: it shares s's project record and
// borrows the core, so that what a task holds never keeps the core alive (the
// core joins its tasks before it goes). Hand it only to work that runs in a
// task of the core.
Server taskView(const Server& s);

// Makes the project folder the open record of its id and returns its view.
// Holds openMu throughout (attaching included); the folder already open at
// the same place is returned without attaching again; a record of the same id
// at another folder is replaced and retired.
Server activate(const Server& s, const pelmar::lumbra::Workspace& ws);
// Takes the view's project record out of use: it leaves the open projects,
// stops being ready and its file watcher stops. Requests holding it finish on it.
void Detach(const Server& s);
// The view of the `none` record.
Server noneView(const Server& s);
// The view of an open and ready record, or none.
std::optional<Server> openView(const Server& s, const std::string& id);
// One view per open and ready project.
std::vector<Server> views(const Server& s);
// A view of a light record over a project folder that is not open: the
// folder and the service's root assistant, nothing else (not ready, no page
// renderer, never listed among the open projects). For background work on a
// closed project; the record lives as long as its views.
Server lightView(const Server& s, const pelmar::lumbra::Workspace& ws);
// The view of project id, opening it from this computer when needed: "There's
// no project %s" for an invalid id, "This computer doesn't have project %s"
// when no folder of this computer holds it, or the move-in's error.
base::Result<Server> projectView(const Server& s, const std::string& id);
// Why the project a request names (its origin or X-Pelmar-Project, else the
// configured "backend") is not open: "No such project: %s" with the folder it
// looks for, or why that folder did not open. Empty when the request names
// no project, or nothing stands in the named project's way.
std::string NotOpenedReason(const Server& s, const http::Request& r);
// Sets the project cookie when projects share one origin.
void rememberProject(const Server& s, http::ResponseWriter& w, const std::string& id);
// "http://<id>.localhost:<port>/", or empty in a server deployment or with
// SINGLE_ORIGIN=1.
std::string projectURL(const Server& s, const std::string& id);
// The address to show for project id to the sender of r: the project's
// remote address for a tunnelled request, else projectURL.
std::string projectURLFor(const Server& s, const http::Request& r, const std::string& id);
// The anti-forgery checks of the service's own clients: an Origin that is
// absent or names the request's own host; a non-empty X-Velmont or X-Pelmar.
bool originOK(const http::Request& r);
bool hasCSRFHeader(const http::Request& r);
// The project named by a host "<id>.localhost" (any case, port ignored), or empty.
std::string hostProject(std::string_view host);
// Project ids: 1 to 63 of a-z, 0-9 and "-", not starting or ending with "-".
bool validProjectID(std::string_view id);
// A project's display name: its project.json's name, else the name remembered
// from the platform's project list, else the id. Never fails or waits on the
// network (a stale cache is refreshed in the background).
std::string projectName(const Server& s, const std::string& id, const std::string& dir);
// Recomputes every assistant's tool list.
void refreshTools(const Server& s);
pelmar::agent::ToolList projectTools(const Server& s);
// The signed-in platform's projects on the view's login host
// (projects::listBackends), or the listing's error.
base::Result<std::vector<projects::backendInfo>> listBackends(const Server& s, const base::Context& ctx);
// Sets the session cookie pelmar_session to token: Path=/, 30 days, HttpOnly,
// SameSite=Lax, and Secure when the request came over TLS, carries
// X-Forwarded-Proto exactly "https", or the public URL is https.
void setSession(const Server& s, http::ResponseWriter& w, const http::Request& r, const std::string& token);
// Clears that cookie (empty, Max-Age=0).
void clearSession(http::ResponseWriter& w);
// The service's public base address (scheme and host, no trailing slash):
// the configured public URL, else https:// and the bound custom domain once
// it has a certificate, else from the request's Host and scheme.
std::string publicBase(const Server& s, const http::Request& r);
// The same written into out (its room reused), for callers that ask often.
void publicBaseTo(const Server& s, const http::Request& r, std::string& out);
// The host of the request's peer address, without port.
std::string clientAddress(const http::Request& r);
// The OAuth callback address for the sender of r; empty when there is none.
std::string callbackURL(const Server& s, const http::Request& r);
// Whether callbackURL gives an address, without making it.
bool hasCallbackURL(const Server& s, const http::Request& r);
// The refusal of a sign-in when callbackURL gives no address.
base::Error errNoCallbackURL();
// The refusal of a project import for anyone but an admin, also given by
// the role check of a server deployment for that path.
base::Error errImportNeedsAdmin();
// The platform host whose sign-in the view uses: the open project's, else the
// configured one, else the platform client's default (normalised).
std::string loginHost(const Server& s);
// Puts the policy on a served user file as its Content-Security-Policy,
// except for a PDF (by the extension of the path's last element).
void setSandboxCSP(http::ResponseWriter& w, std::string_view path, std::string_view policy);
// Free bytes available to this user on the volume holding path; -1 on failure.
int64_t freeDisk(const std::string& path);
// Builds the core over the program's services with a registry of handlers
// (tests pass their own). A required service missing is an error, and so is,
// for a whole registry, anything the program needs that it lacks (the list
// beside Registry).
base::Result<Server> newCore(std::shared_ptr<config::Config> cfg, std::shared_ptr<const webui::Tree> web,
                             std::optional<pelmar::lumbra::Workspace> workspace, Services services,
                             const Registry* handlers);

}  // namespace pelmar::server
