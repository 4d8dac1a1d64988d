// Setting a project up: POST setup makes a local project from a template, or
// opens an existing one (pulling it from the platform when it is not on this
// computer), and makes it the current and default project.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "auth/user.h"
#include "base/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/token.h"
#include "lumbra/workspace.h"
#include "projects/projects.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "server/setup/internal.h"
#include "server/setup/setup.h"
#include "templates/templates.h"

namespace pelmar::server::setup {

namespace {

struct runBody {
  std::string action;
  std::string project_id;
  std::string name;
  std::string templ;
};
constexpr auto JSONMembers(const runBody*) {
  using namespace base::json;
  return Members(Member("action", &runBody::action), Member("project_id", &runBody::project_id),
                 Member("name", &runBody::name), Member("template", &runBody::templ));
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets the step (and the error) under the setup lock.
void setStep(const Server& s, const std::string& step, const std::string& error) {
  setupState& st = setupOf(s);
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.step = step;
    st.error = error;
  }
  changed(s);
}

void apiSetupRun(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  const runBody body = readSetupBody<runBody>(r);
  const std::string action = body.action.empty() ? "new" : body.action;
  const config::Config& cfg = *configOf(s);

  // A server's projects are made by its admins.
  if (cfg.Server && action == "new") {
    const auth::User* u = auth::UserOf(r);
    if (!u || u->role != "admin")
      return fail(w, 403,
                  i18n::KindErrorf(base::Kind::kRefused, "你的角色没有这个权限，找管理员",
                                   "Your role doesn't allow this; ask an admin"));
  }

  // One setup at a time, until it has its files.
  setupState& st = setupOf(s);
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.step == "copying" || st.step == "pulling")
      return fail(w, 409, i18n::KindErrorf(base::Kind::kExist, "正在初始化", "Initializing"));
    st.step = "copying";
    st.error.clear();
  }
  changed(s);

  // The project.
  base::Result<lumbra::Workspace> ws =
      i18n::KindErrorf(base::Kind::kInvalid, "action 只能是 new 或 use", "action must be new or use");
  if (action == "new")
    ws = projects::newOfflineBackend(cfg, r.ctx, body.templ, body.name);
  else if (action == "use")
    ws = useBackend(s, r.ctx, body.project_id, [&](const std::string& step) { setStep(s, step, ""); });

  // It becomes the default project.
  base::Status saved = ws.ok() ? configOf(s)->Update([&](config::Settings& set) -> base::Status {
    set.Backend = ws->ProjectID;
    return base::Ok();
  })
                               : base::Status(ws.error());
  if (!saved.ok()) {
    setStep(s, "", saved.error().Message());
    return fail(w, 502, saved.error());
  }
  setStep(s, "done", "");

  // The browser remembers it and it is the view answered for.
  rememberProject(s, w, ws->ProjectID);
  const Server v = activate(s, *ws);
  writeJSONText(w, setupAnswer(v, r, false));
}

}  // namespace

setupState& setupOf(const Server& s) { return coreState(s).Get<setupState>(); }

void changed(const Server& s) { setupOf(s).gen.fetch_add(1, std::memory_order_acq_rel); }

base::Result<lumbra::Workspace> useBackend(const Server& s, const base::Context& ctx, const std::string& id,
                                           const std::function<void(const std::string&)>& progress) {
  const config::Config& cfg = *configOf(s);
  // Ids from outside are checked before they name a folder.
  if (!validProjectID(id)) return i18n::KindErrorf(base::Kind::kNotExist, "没有项目 %s", "There's no project %s", id);
  const std::string dir = cfg.DirFor(id);
  if (!isDir(dir)) {
    // Not on this computer: pulled from the user's platform projects.
    if (cfg.Server)
      return i18n::KindErrorf(base::Kind::kNotExist, "服务器上没有项目 %s", "There's no project %s on this server", id);
    PELMAR_ASSIGN(std::vector<projects::backendInfo> rows, listBackends(s, ctx));
    const projects::backendInfo* row = nullptr;
    for (const projects::backendInfo& b : rows)
      if (b.ProjectID == id) row = &b;
    if (!row)
      return i18n::KindErrorf(base::Kind::kNotExist, "这台电脑和你的 lumbra 账号下都没有项目 %s",
                              "Neither this computer nor your lumbra account has project %s", id);
    progress("pulling");
    PELMAR_TRY(projects::pullBackend(ctx, loginHost(s), id, row->SiteID, dir));
    progress("moving");
  } else if (lumbra::IsLegacyDir(dir)) {
    progress("moving");
  }
  PELMAR_ASSIGN(lumbra::Workspace ws, projects::openProject(cfg, ctx, dir));
  // A folder whose identity file names another project is not this one.
  if (ws.ProjectID != id)
    return i18n::KindErrorf(base::Kind::kNotExist, "这台电脑上没有项目 %s", "This computer doesn't have project %s",
                            id);
  return ws;
}

namespace {

// At start, within 60 s: the picker's caches, so its first answer need not
// wait for them (the platform's list and the templates' newest versions).
void warmSetup(const Server& s, const base::Context& ctx) {
  const base::Context limited = base::Context::WithTimeout(ctx, std::chrono::seconds(60));
  const config::Config& cfg = *configOf(s);
  std::vector<projects::backendInfo> rows = projects::offlineBackends(cfg, limited);
  const std::string host = loginHost(s);
  if (lumbra::HasToken(host))
    if (auto platform = listBackends(s, limited); platform.ok())
      rows = projects::withLumbra(std::move(rows), *platform);
  // The templates on offer only when a row names one: reading them may
  // reach the template catalogues, which nothing here needs otherwise.
  std::set<std::string> used;
  for (const projects::backendInfo& row : rows)
    if (!row.Template.empty()) used.insert(row.Template);
  if (used.empty()) return;
  for (const templates::templateDef& def : templates::templatesOn(host, limited))
    if (used.count(def.Key)) (void)templates::templateLatest(limited, cfg.Dir, def);  // only fills the cache
}

}  // namespace

void registerSetup(Registry& r) {
  r.api[kApiSetupRun] = apiSetupRun;
  // At start: every platform-only folder the user can move in now.
  r.tasks[kMoveInAll] = [](const Server& s, const base::Context&) { projects::moveInAll(*configOf(s)); };
  r.tasks[kWarmSetup] = warmSetup;
  registerPicker(r);
  registerProjectManagement(r);
  registerCodeRemote(r);
}

}  // namespace pelmar::server::setup
