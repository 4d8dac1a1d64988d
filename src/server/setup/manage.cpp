// This computer's projects from the picker: renaming, deleting (to the
// trash) and the offline-mode setting.
#include <string>

#include "agent/agent.h"
#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "connect/store.h"
#include "i18n/i18n.h"
#include "projects/projects.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "server/setup/internal.h"

namespace pelmar::server::setup {

namespace {

// Counted in characters, not bytes: 40 times 店 is 120 bytes of UTF-8 and still fits, while 41
// times n is refused.
constexpr size_t kMaxName = 40;

// Shared by two routes that read name differently: for a rename it is the new name, for a delete
// it is the current name typed as confirmation. A body that doesn't decode leaves both fields
// empty.
struct projectBody {
  std::string project_id;
  std::string name;
};
constexpr auto JSONMembers(const projectBody*) {
  using namespace base::json;
  return Members(Member("project_id", &projectBody::project_id), Member("name", &projectBody::name));
}

struct offlineBody {
  bool Enabled = false;
};
constexpr auto JSONMembers(const offlineBody*) {
  using namespace base::json;
  return Members(Member("Enabled", &offlineBody::Enabled));
}

void apiSetupRename(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  const projectBody body = readSetupBody<projectBody>(r);
  // Trimmed before the checks, so a name of spaces alone counts as empty and the saved name has no
  // spaces around it.
  const std::string name = base::TrimSpace(body.name);
  bool longer = false;
  (void)base::FirstChars(name, kMaxName, &longer);
  if (name.empty() || longer)
    return fail(w, 400,
                i18n::KindErrorf(base::Kind::kInvalid, "名字不能为空，最多 40 个字",
                                 "The name can't be empty and must be at most 40 characters"));
  // The id comes straight from the body; renameOffline refuses one that names no project here,
  // such as ../x, and that is answered 400.
  if (auto st = projects::renameOffline(*configOf(s), body.project_id, name); !st.ok()) return fail(w, 400, st.error());
  changed(s);
  writeJSONText(w, setupAnswer(s, r, false));
}

void apiSetupDelete(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  const projectBody body = readSetupBody<projectBody>(r);
  const std::string& id = body.project_id;
  // Not the project in use.
  if (projectReady(s) && projectWS(s).ProjectID == id)
    return fail(w, 409,
                i18n::KindErrorf(base::Kind::kPrecondition, "正在用的项目不能删，先切换到别的项目",
                                 "The project in use can't be deleted; switch to another project first"));
  // The confirmation is checked before anything is closed, so a wrong name
  // leaves the project open and the default as it was.
  const std::shared_ptr<config::Config>& cfg = configOf(s);
  // Refuses an unknown id as well as a name that doesn't match.
  if (auto st = projects::checkDelete(*cfg, id, body.name); !st.ok()) return fail(w, 400, st.error());
  // Closed, unless a chat still runs in it.
  if (std::optional<Server> open = openView(s, id)) {
    // Only a project that is already open gets here; one that isn't open has no agent to ask.
    if (!projectAgent(*open)->RunningChats().empty())
      return fail(
          w, 409,
          i18n::KindErrorf(base::Kind::kPrecondition, "这个项目里还有对话在跑，等它做完再删",
                           "A chat is still running in this project; wait until it finishes before deleting it"));
    Detach(*open);
  }
  // No longer the default.
  if (cfg->Current()->Backend == id) {
    // Saved before the folder is touched: if the settings can't be written, the request ends with
    // 500 and the project isn't moved.
    auto st = cfg->Update([](config::Settings& set) -> base::Status {
      set.Backend.clear();
      return base::Ok();
    });
    if (!st.ok()) return fail(w, 500, st.error());
  }
  changed(s);
  // Moved to the trash; a move that failed leaves the project where it was.
  const std::shared_ptr<connect::Store>& conns = connectionsOf(s);
  auto st = projects::deleteOffline(*cfg, id, body.name,
                                    [&](const std::string& project) { return conns->RemoveProject(project); });
  // A trash that can't be written is this computer's trouble (500); other refusals are put down to
  // the request (400).
  if (!st.ok()) return fail(w, base::Is(st.error(), projects::ErrTrashMove()) ? 500 : 400, st.error());
  // Marked a second time because a GET setup answered during the move may have been kept under the
  // first mark with the project still listed.
  changed(s);
  writeJSONText(w, setupAnswer(s, r, false));
}

void apiOfflineMode(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  offlineBody body;
  // Unlike the other two routes, a body that doesn't parse is refused: taken as an empty one, it
  // would read as false and switch offline mode off.
  if (auto st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
  auto st = configOf(s)->Update([&](config::Settings& set) -> base::Status {
    set.Offline = body.Enabled;
    return base::Ok();
  });
  if (!st.ok()) return fail(w, 500, st.error());
  changed(s);
  boost::json::object out;
  // Read back from the settings, so the answer shows what is now in force.
  out["offline_mode"] = configOf(s)->Current()->Offline;
  writeJSON(w, out);
}

}  // namespace

void registerProjectManagement(Registry& r) {
  r.api[kApiSetupRename] = apiSetupRename;
  r.api[kApiSetupDelete] = apiSetupDelete;
  r.api[kApiOfflineMode] = apiOfflineMode;
}

}  // namespace pelmar::server::setup
