// Package-internal records of the service core: the core, the project
// records, the handler registry and the helpers every handler file of the
// package shares. Not for other packages.
//
// Locks: `openMu` (opening of projects) is always taken before `projMu` (the
// map of open projects and every record's cached route table). `projMu` is
// held only for map lookups and updates and for building or reading a route
// table, never while a project is attached or a request is served.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "http/http.h"
#include "lumbra/workspace.h"
#include "server/server.h"

namespace pelmar::mcphub { class Hub; }
namespace pelmar::relay { class Hub; }
namespace pelmar::workfs { class FS; }

namespace pelmar::server {

// --- Handler registry ---------------------------------------------------------
//
// The route tables name their handlers; the handlers of each subsystem register
// under those names (a `register...(Registry&)` function of the subsystem's own
// target, called from registerHandlers in server/builtin). A route whose handler is
// not registered is skipped, so its requests fall through to the next route.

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

// A step of Attach that a later subsystem supplies; runs on the fresh record
// of the view, under openMu.
using AttachStep = std::function<base::Status(const Server&)>;

struct Registry {
  std::map<std::string, APIHandler, std::less<>> api;
  std::map<std::string, PathFactory, std::less<>> paths;
  std::map<std::string, Task, std::less<>> tasks;
  std::map<std::string, StatusHook, std::less<>> status;
  // Tool builders of a view's project tools ("dbTools", "pageTools").
  std::map<std::string, std::function<agent::ToolList(const Server&)>, std::less<>> tools;
  // Steps of Attach, by name: "ensureProjectPlugins", "nodeACP",
  // "openLocalData" (its error is logged "打开项目的数据库失败：%v"),
  // "migrateTablesFile", "gitEnsure" (logged "初始化项目的 git 失败：%v"),
  // "ensureLumbraMCP". A missing step is skipped.
  std::map<std::string, AttachStep, std::less<>> attach;
  // The assistant hooks that later subsystems supply; empty ones are not set.
  std::function<void(const Server&, const std::string& chatID, const boost::json::value& event)> turnEnd;
  std::function<std::shared_ptr<workfs::FS>(const Server&)> workFS;
  // Project setup's move of a legacy platform-only folder into local storage.
  std::function<base::Result<lumbra::Workspace>(const Server&, const base::Context&, const std::string& dir)> moveIn;
  // The signed-in platform's project list as (project id, name) rows.
  std::function<base::Result<std::vector<std::pair<std::string, std::string>>>(const Server&, const base::Context&)>
      listBackends;
  // Remote access: the platform-provided address of a project, or empty.
  std::function<std::string(const Server&, const std::string& id)> remoteProjectURL;

  const APIHandler* API(std::string_view name) const;
  const PathFactory* Path(std::string_view name) const;
  const Task* FindTask(std::string_view name) const;
  const StatusHook* Status(std::string_view name) const;
  const AttachStep* AttachStepOf(std::string_view name) const;
};

// The core's own handlers (status, project selection and return); each
// handler family has its own register function (registerWorkFolder,
// registerTables, registerSettings), and server/builtin/builtin.h puts the
// program's families together.
void registerCore(Registry& r);
void registerStatus(Registry& r);
void registerProjects(Registry& r);

// --- Records ------------------------------------------------------------------

// The state a handler family keeps in a record (the core or a project), one
// value per type, made on first use and owned by the record, so that a family
// adds state without editing the record. `mu` is held only to find or make
// the value, never while it is used; the value guards itself.
class stateSlots {
 public:
  template <class T>
  T& Get() {
    std::lock_guard<std::mutex> lock(mu);
    std::shared_ptr<void>& slot = slots[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::mutex mu;
  std::map<std::type_index, std::shared_ptr<void>> slots;  // guarded by mu
};

// A project's route table: its multiplexer and the web application's handler
// (project-origin navigations are answered with it).
struct routeTable {
  http::ServeMux mux;
  http::Handler webApp;  // empty when the web application's files are not served
};

// One open project (also the `none` record).
struct project : std::enable_shared_from_this<project> {
  lumbra::Workspace ws;                         // the project folder
  std::shared_ptr<agent::Agent> agent;          // the project's assistant
  std::shared_ptr<localsite::Renderer> site;    // page renderer; null for `none`
  std::function<void()> unwatch;                // stops the renderer's watcher
  std::atomic<bool> ready{false};               // set when attached; cleared when retired
  std::shared_ptr<const routeTable> mux;        // guarded by core::projMu; built on first use
  std::atomic<const routeTable*> muxBuilt{nullptr};  // mux's table once built, never changed: read without projMu
  std::atomic<bool> pruning{false};             // local-file pruning already scheduled
  stateSlots state;                             // the handler families' per-project state
};

// Project display names remembered from the platform's project list.
struct nameCache {
  std::mutex mu;
  std::map<std::string, std::string> names;                 // guarded by mu
  bool loaded = false;                                      // guarded by mu
  bool running = false;                                     // guarded by mu
  std::optional<std::chrono::steady_clock::time_point> last;  // guarded by mu; core::clock's reading; none: never refreshed
};

// The one record per process.
// Numbers the cores of the process, so that what a thread remembers of one
// is never taken for another's.
inline std::atomic<uint64_t> coreCount{0};

struct core {
  core() = default;
  core(const core&) = delete;
  core& operator=(const core&) = delete;
  // Ends the background tasks started by New and waits for them.
  ~core();

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<const webui::Tree> web;
  std::shared_ptr<mcphub::Hub> mcp;
  std::shared_ptr<agent::Agent> root;
  std::shared_ptr<config::Secrets> secrets;
  std::shared_ptr<browser::Manager> browser;
  std::shared_ptr<extbridge::Bridge> ext;
  std::shared_ptr<connect::Store> conns;
  std::shared_ptr<tunnel::Client> tunnel;      // single computer only; null without remote access
  // Makes a project's page renderer (Services::renderer).
  std::function<std::shared_ptr<localsite::Renderer>(localsite::Options)> newRenderer;
  std::shared_ptr<localfn::Runtime> functions;  // the function runtime (Services::functions); may be null
  std::string cliToken;                        // server deployment only
  std::shared_ptr<relay::Hub> nodeHub;         // server deployment only

  const uint64_t uid = coreCount.fetch_add(1) + 1;
  std::mutex projMu;
  std::map<std::string, std::shared_ptr<project>> projects;  // guarded by projMu
  // Counts the changes of projects (each made under projMu): a thread keeps
  // the record it found last and looks it up again only after a change.
  std::atomic<uint64_t> projectsGen{0};
  std::mutex openMu;                                         // serialises opening of projects
  std::shared_ptr<project> none;                             // never ready
  nameCache names;                                           // project display names
  stateSlots state;                                          // the handler families' own state

  const Registry* handlers = nullptr;

  // Background tasks: their context ends only when the core is destroyed.
  base::Context loops = base::Context::WithCancel(base::Context::Background());
  // Time and timers of the core's own work (notice windows, refresh pauses);
  // tests put a base::ManualClock here. Not owned.
  base::Clock* clock = &base::SystemClock();
  // A started task; `done` is set by the task's thread as its last step, so
  // finished threads are joined and dropped when the next task starts.
  struct TaskThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu;
  std::vector<TaskThread> tasks;  // guarded by tasksMu
};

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

 private:
  std::weak_ptr<core> c_;
  std::weak_ptr<project> p_;
};

// The answer to a request whose records are gone: 503, "the service is
// shutting down".
void failGone(http::ResponseWriter& w);

// Builds the core over the program's services with a registry of handlers
// (tests pass their own). A required service missing is an error.
base::Result<Server> newCore(std::shared_ptr<config::Config> cfg, std::shared_ptr<const webui::Tree> web,
                             std::optional<lumbra::Workspace> workspace, Services services, const Registry* handlers);

// Starts a task of the core that runs until the core ends. The task's view
// shares its project record and borrows the core: the core's destructor
// cancels and joins every task before anything of the core goes.
void startTask(const Server& s, Task task);

// --- Views and projects ---------------------------------------------------------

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
Server lightView(const Server& s, const lumbra::Workspace& ws);
// The view that serves a request: the host's project, else the header's, else
// the cookie's, else the configured default. A project named by host or header
// that cannot be opened gives the view of `none` (no fall-back to the default).
// Opens a closed project on demand; never fails.
Server requestView(const Server& s, const http::Request& r);
// The view of project id, opening it from this computer when needed: "There's
// no project %s" for an invalid id, "This computer doesn't have project %s"
// when no folder of this computer holds it, or the move-in's error.
base::Result<Server> projectView(const Server& s, const std::string& id);
// Makes the project folder the open record of its id and returns its view.
// Holds openMu throughout (attaching included); the folder already open at
// the same place is returned without attaching again; a record of the same id
// at another folder is replaced and retired.
Server activate(const Server& s, const lumbra::Workspace& ws);
// The view of the configured default project, else of `none`.
Server defaultView(const Server& s);
// Sets the project cookie when projects share one origin.
void rememberProject(const Server& s, http::ResponseWriter& w, const std::string& id);
// "http://<id>.localhost:<port>/", or empty in a server deployment or with
// SINGLE_ORIGIN=1.
std::string projectURL(const Server& s, const std::string& id);
// The address to show for project id to the sender of r: the project's
// remote address for a tunnelled request, else projectURL.
std::string projectURLFor(const Server& s, const http::Request& r, const std::string& id);
// Fills the view's fresh project record from a project folder; called only by
// activate, under openMu.
void Attach(const Server& s, const lumbra::Workspace& ws);
// Project ids: 1 to 63 of a-z, 0-9 and "-", not starting or ending with "-".
bool validProjectID(std::string_view id);
// The project named by a host "<id>.localhost" (any case, port ignored), or empty.
std::string hostProject(std::string_view host);
// A project's display name: its project.json's name, else the name remembered
// from the platform's project list, else the id. Never fails or waits on the
// network (a stale cache is refreshed in the background).
std::string projectName(const Server& s, const std::string& id, const std::string& dir);
// lumbra::ReadProject of the folder, read again only when its project file
// changed. Whether it changed is checked (a stat of each place) at most once
// per kProjectFileCheck of clock, so a change made outside this process is
// seen within that time. Safe for concurrent use.
inline constexpr std::chrono::seconds kProjectFileCheck{1};
base::Result<lumbra::ProjectMeta> projectMeta(const base::Clock& clock, const std::string& dir);
// Recomputes every assistant's tool list.
void refreshTools(const Server& s);
agent::ToolList projectTools(const Server& s);
// Takes the view's project record out of use.
void Detach(const Server& s);

// The OAuth callback address for the sender of r; empty when there is none.
std::string callbackURL(const Server& s, const http::Request& r);
// The platform host whose sign-in the view uses: the open project's, else the
// configured one, else the platform client's default (normalised).
std::string loginHost(const Server& s);
// None to let the request go on; the refusal otherwise.
base::Status authorize(const Server& s, const http::Request& r, std::string_view apiPath);

// --- Request chain ------------------------------------------------------------

http::Handler canonicalPaths(http::Handler next);
http::Handler guard(const Server& s, http::Handler next);
std::shared_ptr<const routeTable> routes(const Server& s);
// The same table for a request's own use, valid while the caller holds the
// view: after the first request it is read without taking projMu.
const routeTable& routeTableOf(const Server& s);
void handleAPI(const Server& s, http::ResponseWriter& w, http::Request& r);
void handleSite(const Server& s, http::ResponseWriter& w, http::Request& r);
bool isPageRequest(const http::Request& r);
std::string urlQueryEscape(std::string_view text);
bool hostOK(const Server& s, const http::Request& r);
bool originOK(const http::Request& r);
bool hasCSRFHeader(const http::Request& r);
// True for an address of this computer's loopback interface.
bool isLoopbackHost(std::string_view host);

// --- Web application files, project return page ---------------------------------

// The web application's files under "/_velmont/" (and project-origin
// navigations passed on by handleSite).
void handleStatic(const Server& s, http::ResponseWriter& w, http::Request& r);
// The address at "/" that shows the same screen as a "/_velmont/" navigation.
std::string rootShellURL(const http::Request& r);
// "/_velmont/manifest.webmanifest".
void handleManifest(const Server& s, http::ResponseWriter& w, http::Request& r);
// "/_velmont/open?project=<id>&path=<page>": selects the project and sends the
// browser to that page on the project's own address.
void handleProjectReturn(const Server& s, http::ResponseWriter& w, http::Request& r);
// Puts the policy on a served user file as its Content-Security-Policy,
// except for a PDF (by the extension of the path's last element).
void setSandboxCSP(http::ResponseWriter& w, std::string_view path, std::string_view policy);
// Free bytes available to this user on the volume holding path; -1 on failure.
int64_t freeDisk(const std::string& path);

// The request-context key of the shell mark.
inline constexpr const char* kShellHereKey = "pelmar.shellHere";

// --- Route tables as data -------------------------------------------------------

enum class Test { kExact, kPrefix, kFamily, kPrefixSuffix, kExactOr };
enum class Cond { kNone, kLocal, kTunnel };

struct APIRoute {
  int row;
  const char* path;
  Test test;
  const char* extra;    // the suffix (kPrefixSuffix), the second path's tail (kExactOr) or an action (kExact)
  const char* methods;  // comma-separated; empty for any method
  Cond cond;
  const char* handler;
};
// The API route table, in order.
const std::vector<APIRoute>& apiRoutes();
// Whether a row's path test holds for the API path; sets the remainder.
bool matchRoute(const APIRoute& row, std::string_view apiPath, std::string& rest);
bool methodAllowed(const APIRoute& row, std::string_view method);

struct PathRoute {
  const char* pattern;
  const char* handler;
  bool nodeHubOnly;
};
// The path patterns of a project's route table, beside the API table, the
// "/_velmont" redirect and the site at "/".
const std::vector<PathRoute>& pathRoutes();

// --- Status ---------------------------------------------------------------------

void apiStatus(const Server& s, http::ResponseWriter& w, http::Request& r);
// The edition's main view for the status answer, or null.
boost::json::value mainViewStatus(bool serverMode);

}  // namespace pelmar::server
