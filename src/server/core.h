// Package-internal records of the service core: the core, the project
// records and the helpers of the core's own files. Not for other packages:
// handler families use the core's face, server/family.h.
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
#include "projects/projects.h"
#include "server/family.h"
#include "server/server.h"

namespace pelmar::accounts {
class Store;
}
namespace pelmar::nodes {
class Registry;
}
namespace pelmar::domain {
class Manager;
}
namespace pelmar::mcphub {
class Hub;
}
namespace pelmar::relay {
class Hub;
}
namespace pelmar::workfs {
class FS;
}

namespace pelmar::server {

// The core's own registrations (registerCore calls them).
void registerStatus(Registry& r);
void registerProjects(Registry& r);
// Registers handleOAuthCallback.
void registerOAuthPage(Registry& r);
// For a whole registry (Registry::whole), the first of what the program needs
// that it lacks, as the error newCore fails with; Ok otherwise.
base::Status checkWhole(const Registry& r);

// --- Records ------------------------------------------------------------------

// A project's route table: its multiplexer and the web application's handler
// (project-origin navigations are answered with it).
struct routeTable {
  http::ServeMux mux;
  http::Handler webApp;  // empty when the web application's files are not served
};

// One open project (also the `none` record).
struct project : std::enable_shared_from_this<project> {
  pelmar::lumbra::Workspace ws;                      // the project folder
  std::shared_ptr<pelmar::agent::Agent> agent;       // the project's assistant
  std::shared_ptr<localsite::Renderer> site;         // page renderer; null for `none`
  std::function<void()> unwatch;                     // stops the renderer's watcher
  std::atomic<bool> ready{false};                    // set when attached; cleared when retired
  std::shared_ptr<const routeTable> mux;             // guarded by core::projMu; built on first use
  std::atomic<const routeTable*> muxBuilt{nullptr};  // mux's table once built, never changed: read without projMu
  stateSlots state;                                  // the handler families' per-project state
};

// Project display names remembered from the platform's project list.
struct nameCache {
  std::mutex mu;
  std::map<std::string, std::string> names;  // guarded by mu
  bool loaded = false;                       // guarded by mu
  bool running = false;                      // guarded by mu
  std::optional<std::chrono::steady_clock::time_point>
      last;  // guarded by mu; core::clock's reading; none: never refreshed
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
  std::shared_ptr<pelmar::agent::Agent> root;
  std::shared_ptr<config::Secrets> secrets;
  std::shared_ptr<pelmar::browser::Manager> browser;
  std::shared_ptr<extbridge::Bridge> ext;
  std::shared_ptr<connect::Store> conns;
  std::shared_ptr<tunnel::Client> tunnel;  // single computer only; null without remote access
  // Makes a project's page renderer (Services::renderer).
  std::function<std::shared_ptr<localsite::Renderer>(localsite::Options)> newRenderer;
  std::shared_ptr<localfn::Runtime> functions;            // the function runtime (Services::functions); may be null
  std::string cliToken;                                   // server deployment only
  std::shared_ptr<pelmar::accounts::Store> accounts;      // server deployment only
  std::shared_ptr<pelmar::nodes::Registry> nodeRegistry;  // server deployment only
  std::shared_ptr<pelmar::domain::Manager> domain;        // server deployment only
  std::string setupCode;                                  // server deployment without accounts at start only
  std::shared_ptr<relay::Hub> nodeHub;                    // server deployment only
  // Makes the node client of a team-server link (Services::nodeClient); may be empty.
  std::function<std::shared_ptr<relay::Client>(relay::Host)> newNodeClient;

  const uint64_t uid = coreCount.fetch_add(1) + 1;
  std::mutex projMu;
  std::map<std::string, std::shared_ptr<project>> projects;  // guarded by projMu
  // Counts the changes of projects (each made under projMu): a thread keeps
  // the record it found last and looks it up again only after a change.
  std::atomic<uint64_t> projectsGen{0};
  std::mutex openMu;              // serialises opening of projects
  std::shared_ptr<project> none;  // never ready
  nameCache names;                // project display names
  stateSlots state;               // the handler families' own state

  const Registry* handlers = nullptr;
  // The status answer's hooks, looked up once in handlers when the core is
  // made (the registry is complete by then); null where none is registered.
  struct statusHookSet {
    const KeptStatusHook* keptCert = nullptr;
    const StatusHook* cert = nullptr;
    const KeptStatusHook* keptUpdate = nullptr;
    const StatusHook* update = nullptr;
    const StatusHook* user = nullptr;
    const StatusHook* switchedTo = nullptr;
    const KeptStatusHook* keptAssistant = nullptr;
    const StatusHook* assistant = nullptr;
    const StatusHook* minAPI = nullptr;
    const StatusHook* moved = nullptr;
    const StatusHook* siteRemote = nullptr;
    const StatusHook* fileName = nullptr;
  } statusHooks;

  // Background tasks: their context ends only when the core is destroyed.
  base::Context loops = base::Context::WithCancel(base::Context::Background());
  // Time and timers of the core's own work (notice windows, refresh pauses);
  // tests put a base::ManualClock here. Not owned.
  base::Clock* clock = &base::SystemClock();
  // What the core asks of this computer's projects beyond their folders: the
  // platform's project list (names, the run hooks' project ids) and the
  // move-in of a platform-only folder. The store's functions; tests put
  // fakes here before the core serves, as with the clock.
  std::function<base::Result<std::vector<projects::backendInfo>>(const config::Config&, const base::Context&,
                                                                 const std::string& host)>
      listBackends = projects::listBackends;
  std::function<base::Result<pelmar::lumbra::Workspace>(const config::Config&, const base::Context&,
                                                        const std::string& dir)>
      moveIn = projects::moveIn;
  // A started task; `done` is set by the task's thread as its last step, so
  // finished threads are joined and dropped when the next task starts.
  struct TaskThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu;
  std::vector<TaskThread> tasks;  // guarded by tasksMu
};

// --- Views and projects ---------------------------------------------------------

// The view that serves a request: the host's project, else the header's, else
// the cookie's, else the configured default. A project named by host or header
// that cannot be opened gives the view of `none` (no fall-back to the default).
// Opens a closed project on demand; never fails.
Server requestView(const Server& s, const http::Request& r);
// The view of the configured default project, else of `none`.
Server defaultView(const Server& s);
// Fills the view's fresh project record from a project folder; called only by
// activate, under openMu.
void Attach(const Server& s, const pelmar::lumbra::Workspace& ws);
// lumbra::ReadProject of the folder, read again only when its project file
// changed. Whether it changed is checked (a stat of each place) at most once
// per kProjectFileCheck of clock, so a change made outside this process is
// seen within that time. Safe for concurrent use.
inline constexpr std::chrono::seconds kProjectFileCheck{1};
base::Result<pelmar::lumbra::ProjectMeta> projectMeta(const base::Clock& clock, const std::string& dir);

// None to let the request go on; the refusal otherwise.
base::Status authorize(const Server& s, const http::Request& r, std::string_view apiPath);

// --- Remote access ------------------------------------------------------------

// The tunnel's hooks over the configuration and the platform's sign-in.
tunnel::Host tunnelHost(const std::shared_ptr<config::Config>& cfg);
// Serves the tunnel's listener with the service's chain, behind the reader
// of the relay's headers (every request it serves is remote), in a task of
// the core; the request-head limit is 30 s.
void serveTunnel(const Server& s);

// --- Request chain ------------------------------------------------------------

// The request authentication of a server deployment: true to go on with r
// (its context then carries the user when one is known), false when a
// refusal was written (401, or 302 to "/" for a page navigation).
bool authenticate(const Server& s, http::ResponseWriter& w, http::Request& r);

http::Handler canonicalPaths(http::Handler next);
http::Handler guard(const Server& s, http::Handler next);
std::shared_ptr<const routeTable> routes(const Server& s);
// The same table for a request's own use, valid while the caller holds the
// view: after the first request it is read without taking projMu.
const routeTable& routeTableOf(const Server& s);
// The view the calling thread serves its request with, for the request's
// length (nested chains stack): the table's handlers take it when it pairs
// their records instead of locking their weak view again, which would write
// the records' shared counts on every request.
class servingView {
 public:
  explicit servingView(const Server& v);
  ~servingView();
  servingView(const servingView&) = delete;
  servingView& operator=(const servingView&) = delete;
  // The innermost view of this thread, or null.
  static const Server* Current();

 private:
  const Server* outer_;
};
void handleAPI(const Server& s, http::ResponseWriter& w, http::Request& r);
void handleSite(const Server& s, http::ResponseWriter& w, http::Request& r);
bool isPageRequest(const http::Request& r);
std::string urlQueryEscape(std::string_view text);
bool hostOK(const Server& s, const http::Request& r);
// True for an address of this computer's loopback interface.
bool isLoopbackHost(std::string_view host);

// --- Web application files, project return and OAuth return pages --------------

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
// "/_velmont/oauth/callback", the one OAuth return page: the state's prefix
// chooses the sign-in it finishes ("lumbra." the platform's, "conn_" an
// account connection's, any other an MCP server's), and a small page tells
// the result (always 200).
void handleOAuthCallback(const Server& s, http::ResponseWriter& w, http::Request& r);
// A text as a double-quoted script string: JSON escapes, and <, >, &, U+2028
// and U+2029 as \u escapes, so that it cannot end the script.
std::string scriptString(std::string_view text);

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
// The status answer's text (with its final line feed). Each thread keeps its
// last answer with everything it was made from, and gives it again while
// that is all the same; mayKeep false makes it anew without touching the
// kept one (tests compare the two).
const std::string& statusAnswer(const Server& s, http::Request& r, bool mayKeep);
// The edition's main view for the status answer, or null.
boost::json::value mainViewStatus(bool serverMode);

}  // namespace pelmar::server
