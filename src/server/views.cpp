// Project views: choosing the view of a request, opening projects on demand,
// attaching a project folder to a fresh record, and a project's own origin.
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>

#include "auth/user.h"
#include "base/format.h"
#include "base/log.h"
#include "brand/brand.h"
#include "i18n/i18n.h"
#include "localsite/renderer.h"
#include "lumbra/host.h"
#include "lumbra/workspace.h"
#include "mcphub/hub.h"
#include "projects/projects.h"
#include "remoteaccess/remoteaccess.h"
#include "server/core.h"
#include "server/handler_names.h"

namespace pelmar::server {

namespace {

// The platform host projects are opened on: the `lumbra` setting normalised,
// else the platform's default host.
std::string platformHost(const config::Config& cfg) {
  std::string h = lumbra::normHost(cfg.Current()->Lumbra);
  return h.empty() ? lumbra::DefaultHost() : h;
}

// Runs a named step of Attach when this program has it.
base::Status attachStep(const Server& s, std::string_view name) {
  if (const AttachStep* step = s.C().handlers->AttachStepOf(name)) return (*step)(s);
  return base::Ok();
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Why a project folder did not open as project id.
std::string whyNot(const base::Result<lumbra::Workspace>& ws, const std::string& id) {
  return ws.ok() ? i18n::Tf("它的 project_id 是 %s，和文件夹名 %s 不一样",
                            "its project_id is %s, not the folder's name %s", ws->ProjectID, id)
                 : ws.error().Message();
}

// Why project id is not open, for its answers; empty when nothing stands in
// its way (it opens at the next request).
std::string notOpenedWhy(const Server& s, const std::string& id) {
  if (!validProjectID(id)) {
    std::string shown = id.size() > 80 ? id.substr(0, 80) + "…" : id;
    return i18n::Tf("没有项目 %s（项目 id 是 1 到 63 个 a-z、0-9 和 -）",
                    "No such project: %s (a project id is 1 to 63 of a-z, 0-9 and -)", shown);
  }
  const config::Config& cfg = *s.C().cfg;
  const std::string dir = cfg.DirFor(id);
  if (lumbra::IsLegacyDir(dir)) return "";  // it moves in when it is named
  if (!isFolder(dir))
    return i18n::Tf("没有项目 %s（数据目录里没有 backends/%s/ 文件夹）",
                    "No such project: %s (the data folder has no folder backends/%s/)", id, id);
  auto ws = lumbra::OpenWorkspaceOn(dir, platformHost(cfg));
  if (ws.ok() && ws->ProjectID == id) return "";
  return i18n::Tf("项目 %s 没有打开：%s（项目文件 .pelmar/project.json 至少要有 {\"project_id\": \"%s\"}）",
                  "The project %s did not open: %s (its project file .pelmar/project.json needs at least "
                  "{\"project_id\": \"%s\"})",
                  id, whyNot(ws, id), id);
}

// Takes a record out of use: requests already holding it finish on it.
void retire(project& p) {
  p.ready = false;
  if (p.unwatch) {
    p.unwatch();
    p.unwatch = nullptr;
  }
}

}  // namespace

void LogProjectNotOpened(const std::string& dir, const std::string& why) {
  static std::mutex mu;
  static std::set<std::string>* told = new std::set<std::string>;  // guarded by mu; lives for the process
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!told->insert(dir + '\n' + why).second) return;
  }
  base::LogLine(
      i18n::Tf("项目 %s 没有打开：%s（项目文件 .pelmar/project.json 至少要有 {\"project_id\": \"<文件夹名>\"}）",
               "The project in %s did not open: %s (its project file .pelmar/project.json needs at least "
               "{\"project_id\": \"<the folder's name>\"})",
               dir, why));
}

Server requestView(const Server& s, const http::Request& r) {
  // The host's project, else the header's.
  std::string id = hostProject(r.host);
  if (id.empty()) id = r.header.Get("X-Pelmar-Project");
  if (id.empty()) {
    // The cookie's project, when it can be opened.
    if (r.header.Has("Cookie")) {
      std::string cookie = r.Cookie("pelmar_project");
      if (!cookie.empty())
        if (auto v = projectView(s, cookie); v.ok()) return std::move(*v);
    }
    // The configured default.
    return defaultView(s);
  }
  // A named project that cannot be opened gives no project at all.
  if (auto v = projectView(s, id); v.ok()) return std::move(*v);
  return noneView(s);
}

base::Result<Server> projectView(const Server& s, const std::string& id) {
  // Already open.
  if (auto v = openView(s, id)) return std::move(*v);
  // Ids from outside are checked before they name a folder.
  if (!validProjectID(id)) return i18n::KindErrorf(base::Kind::kNotExist, "没有项目 %s", "There's no project %s", id);
  // Its folder on this computer.
  const config::Config& cfg = *s.C().cfg;
  std::string dir = cfg.DirFor(id);
  // A legacy platform-only folder moves into local storage first.
  if (lumbra::IsLegacyDir(dir)) {
    PELMAR_ASSIGN(lumbra::Workspace ws, s.C().moveIn(cfg, base::Context::Background(), dir));
    return activate(s, ws);
  }
  // A project folder of that very id.
  auto ws = lumbra::OpenWorkspaceOn(dir, platformHost(cfg));
  if (ws.ok() && ws->ProjectID == id) return activate(s, *ws);
  // A folder that is there but does not open as this project is told about.
  if (isFolder(dir)) LogProjectNotOpened(dir, whyNot(ws, id));
  // Nothing here.
  return i18n::KindErrorf(base::Kind::kNotExist, "这台电脑上没有项目 %s", "This computer doesn't have project %s", id);
}

std::string NotOpenedReason(const Server& s, const http::Request& r) {
  std::string id = hostProject(r.host);
  if (id.empty()) id = r.header.Get("X-Pelmar-Project");
  if (!id.empty()) return notOpenedWhy(s, id);
  id = s.C().cfg->Current()->Backend;
  if (id.empty()) return "";
  std::string why = notOpenedWhy(s, id);
  if (why.empty()) return "";
  return i18n::Tf("config.json 的 \"backend\" 是 %s：%s", "\"backend\" in config.json is %s: %s", id, why);
}

Server lightView(const Server& s, const lumbra::Workspace& ws) {
  auto p = std::make_shared<project>();
  p->ws = ws;
  p->agent = s.C().root;
  return Server(s.CorePtr(), p);
}

Server activate(const Server& s, const lumbra::Workspace& ws) {
  core& c = s.C();
  std::lock_guard<std::mutex> open(c.openMu);
  // The same folder already open.
  if (auto v = openView(s, ws.ProjectID); v && v->P().ws.Dir == ws.Dir) return *v;
  // A fresh record, attached.
  auto p = std::make_shared<project>();
  Server v(s.CorePtr(), p);
  Attach(v, ws);
  // It becomes the open record of its id.
  std::shared_ptr<project> old;
  {
    std::lock_guard<std::mutex> lock(c.projMu);
    auto& slot = c.projects[ws.ProjectID];
    old = std::move(slot);
    slot = p;
    c.projectsGen.fetch_add(1, std::memory_order_release);
  }
  // The record it replaced is retired.
  if (old && old != p) retire(*old);
  return v;
}

Server defaultView(const Server& s) {
  const std::string id = s.C().cfg->Current()->Backend;
  if (!id.empty()) {
    if (auto v = openView(s, id)) return std::move(*v);
    // A legacy folder moves in only when it is named explicitly.
    if (!(validProjectID(id) && lumbra::IsLegacyDir(s.C().cfg->DirFor(id))))
      if (auto v = projectView(s, id); v.ok()) return std::move(*v);
  }
  return noneView(s);
}

void rememberProject(const Server& s, http::ResponseWriter& w, const std::string& id) {
  if (!projectURL(s, id).empty()) return;  // the project's own origin names it
  w.header().Add("Set-Cookie", "pelmar_project=" + id + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
}

std::string projectURL(const Server& s, const std::string& id) {
  const config::Config& cfg = *s.C().cfg;
  if (cfg.Server || brand::Env("SINGLE_ORIGIN") == "1") return "";
  return base::Format("http://%s.localhost:%d/", id, cfg.Port);
}

std::string projectURLFor(const Server& s, const http::Request& r, const std::string& id) {
  if (auth::RemoteOf(r)) return remoteaccess::URLs(s.C().cfg->Dir).ProjectURL(id);
  return projectURL(s, id);
}

void Attach(const Server& s, const lumbra::Workspace& ws) {
  core& c = s.C();
  project& p = s.P();
  const config::Config& cfg = *c.cfg;
  const Registry& reg = *c.handlers;
  // The hooks belong to the record: they must not keep it (or the core)
  // alive, so they hold the view weakly.
  const WeakServer weak(s);

  // The folder.
  p.ws = ws;

  // The project's assistant and its hooks.
  p.agent = c.root->Fork(ws.ProjectID, ws.Dir);
  agent::Hooks hooks;
  if (reg.turnEnd)
    hooks.OnTurnEnd = [weak, &reg](const std::string& chat, const boost::json::value& ev) {
      if (std::optional<Server> v = weak.Lock()) reg.turnEnd(*v, chat, ev);
    };
  hooks.ProjectName = [weak, id = ws.ProjectID, dir = ws.Dir] {
    std::optional<Server> v = weak.Lock();
    return v ? projectName(*v, id, dir) : id;
  };
  if (reg.workFS)
    hooks.WorkFS = [weak, &reg]() -> std::shared_ptr<workfs::FS> {
      std::optional<Server> v = weak.Lock();
      return v ? reg.workFS(*v) : nullptr;
    };
  p.agent->SetHooks(std::move(hooks));

  // The project's plugins (installed in the background).
  (void)attachStep(s, kEnsureProjectPlugins);  // returns at once and never fails

  // Server deployments: assistant turns on users' computers.
  if (cfg.Server) (void)attachStep(s, kNodeACP);  // only sets a hook

  // Platform calls of the project go to its normalised host (ws.APIHost,
  // normalised when the folder was opened); the platform client itself keeps
  // no state beyond that host.

  // The records store.
  if (auto st = attachStep(s, kOpenLocalData); !st.ok()) base::Logf("打开项目的数据库失败：%v", st.error());

  // The page renderer, given the platform host only with a usable token.
  localsite::Options ro;
  ro.Dir = ws.Dir;
  ro.APIHost = lumbra::ReadToken(ws.APIHost).ok() ? ws.APIHost : "";
  ro.ProjectID = ws.ProjectID;
  ro.CacheDir = cfg.Dir + "/render";
  ro.RenderCDN = cfg.Current()->RenderCDN;
  p.site = c.newRenderer(std::move(ro));
  std::weak_ptr<agent::Agent> assistant = p.agent;
  p.site->SetUILocale([assistant] {
    auto a = assistant.lock();
    return a ? a->Locale() : std::string("en");
  });

  // The renderer's watcher, stopped when the record is retired.
  if (p.unwatch) p.unwatch();
  base::Context watch = base::Context::WithCancel(c.loops);
  p.unwatch = [watch] { watch.Cancel(); };
  std::weak_ptr<localsite::Renderer> site = p.site;
  startTask(s, [site, watch](const Server&, const base::Context&) {
    if (auto r = site.lock()) r->Watch(watch);
  });

  // The assistant's platform hosts.
  p.agent->SetProjectHost(ws.APIHost);
  p.agent->SetLumbraHost(platformHost(cfg));

  // An old single-file table declaration becomes table files.
  if (!(ws.ProjectID == "workspace" && brand::WorkspaceMode()))
    (void)attachStep(s, kMigrateTablesFile);  // reports through its own log lines

  // The folder's git repository.
  if (auto st = attachStep(s, kGitEnsure); !st.ok()) base::Logf("初始化项目的 git 失败：%v", st.error());

  // The platform's managed MCP servers.
  (void)attachStep(s, kEnsureLumbraMCP);  // never fails

  // The assistant's tools.
  agent::ToolList tools = projectTools(s);
  for (auto& t : c.mcp->Tools(ws.APIHost)) tools.push_back(t);
  p.agent->SetTools(std::move(tools));

  // Ready.
  p.ready = true;
}

}  // namespace pelmar::server
