// Function hosts for any project of this computer, open or not.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/project/functions.h"
#include "server/project/table_decls.h"
#include "server/project/tables.h"

namespace pelmar::server {
namespace {

base::Error notOnThisComputer(const std::string& id) {
  return i18n::KindErrorf(base::Kind::kNotExist, "这台电脑上没有项目 %s：在电脑上的 Pelmar 里打开它一次",
                          "This computer doesn't have project %s: open it once in Pelmar on the computer", id);
}

// The records-store views of closed projects, kept in the core.
struct closedStores {
  std::mutex mu;
  std::map<std::string, projectDB> views;  // guarded by mu: "<id>\0<folder>" → the records-store view
};

// This computer's folder of a project that is not open; a folder whose
// metadata names another id does not count.
base::Result<lumbra::Workspace> folderOf(const Server& s, const std::string& projectID) {
  if (!validProjectID(projectID)) return notOnThisComputer(projectID);
  auto ws = lumbra::OpenWorkspaceOn(configOf(s)->DirFor(projectID), loginHost(s));
  if (!ws.ok() || ws->ProjectID != projectID) return notOnThisComputer(projectID);
  return *ws;
}

// The view over a store of the folder: its declarations are read for this
// view alone, and writes notify nobody.
projectDB closedView(std::shared_ptr<tableStore> store, const lumbra::Workspace& ws) {
  projectDB v;
  v.c = std::move(store);
  v.projectID = ws.ProjectID;
  v.tids = std::make_shared<tableIDs>();
  auto decls = std::make_shared<workspaceTables>();
  const std::string dir = ws.Dir;
  v.isTable = [decls, dir](std::string_view key) {
    auto defs = decls->load(dir);
    if (!defs.ok()) return false;
    for (const tableDef& d : **defs)
      if (d.Key == key) return true;
    return false;
  };
  v.tableErr = [decls, dir](const base::Error& e) {
    auto defs = decls->load(dir);
    return defs.ok() ? e : defs.error();
  };
  v.declares = [decls, dir](std::string_view key, std::string_view field) {
    auto defs = decls->load(dir);
    if (!defs.ok()) return std::optional<bool>();
    for (const tableDef& d : **defs)
      if (d.Key == key) return std::optional<bool>(declaresField(d, field));
    return std::optional<bool>();
  };
  return v;
}

}  // namespace

projectDB otherProject(const Server& s, const lumbra::Workspace& ws) {
  closedStores& st = coreState(s).Get<closedStores>();
  std::string key = ws.ProjectID;
  key += '\0';
  key += ws.Dir;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (auto it = st.views.find(key); it != st.views.end()) return it->second;
  }
  auto db = openLocalData(s, ws.ProjectID);
  if (!db.ok()) {
    base::Logf("打开项目 %s 的数据库失败：%v", ws.ProjectID, db.error());
    return closedView(errStore(i18n::KindErrorf(base::Kind::kIO, "项目的数据库连不上：%v",
                                                "Can't reach the project's database: %v", db.error())),
                      ws);
  }
  projectDB made = closedView(localStore(*db), ws);
  std::lock_guard<std::mutex> lock(st.mu);
  // Two callers that missed at once both opened the (shared) store; the view
  // stored first is the one everybody uses.
  return st.views.try_emplace(key, std::move(made)).first->second;
}

base::Result<std::shared_ptr<localfn::DB>> projectTables(const Server& s, const std::string& projectID) {
  if (projectReady(s) && projectWS(s).ProjectID == projectID) return runTables(localDB(cur(s)));
  if (auto v = openView(s, projectID)) return runTables(localDB(cur(*v)));
  PELMAR_ASSIGN(lumbra::Workspace ws, folderOf(s, projectID));
  return runTables(localDB(otherProject(s, ws)));
}

base::Result<rowPage> projectDueRows(const Server& s, const base::Context& ctx, const std::string& projectID,
                                     const std::string& table, const std::string& field, const cond::Query& query) {
  if (projectReady(s) && projectWS(s).ProjectID == projectID) return localDB(cur(s)).Earliest(ctx, table, field, query);
  if (auto v = openView(s, projectID)) return localDB(cur(*v)).Earliest(ctx, table, field, query);
  PELMAR_ASSIGN(lumbra::Workspace ws, folderOf(s, projectID));
  return localDB(otherProject(s, ws)).Earliest(ctx, table, field, query);
}

base::Result<localfn::Host> projectHost(const Server& s, const std::string& projectID) {
  // The open project's own hooks.
  if (projectReady(s) && projectWS(s).ProjectID == projectID) return localHost(s);
  if (auto v = openView(s, projectID)) return localHost(*v);
  // A light record over this computer's folder of that id.
  PELMAR_ASSIGN(lumbra::Workspace ws, folderOf(s, projectID));
  localfn::Host h = localHost(lightView(s, ws));
  h.DB = runTables(localDB(otherProject(s, ws)));
  return h;
}

}  // namespace pelmar::server
