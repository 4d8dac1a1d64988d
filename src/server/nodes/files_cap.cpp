// The capability "files" of this computer: a team server asks for a path of
// the work folder of a project that was moved from here to that server, and
// this computer pushes it there with `fs push`, acting with the access token
// the call brings. Only projects recorded as moved to the calling server
// under the id it names are reachable; every refusal is the call's error
// answer, and nothing changes here.
#include <sys/stat.h>

#include <string>

#include <boost/json/object.hpp>

#include "base/json.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/workdir.h"
#include "nodes/address.h"
#include "projects/projects.h"
#include "server/nodes/internal.h"
#include "server/project/fs_push.h"
#include "tunnel/machine.h"
#include "workfs/fs.h"

namespace pelmar::server::nodes {

namespace {

namespace bj = boost::json;

struct pushArgs {
  std::string project;  // the project's id on the server
  std::string path;     // the work-folder path
  std::string token;    // an access token of the user on the server
};
constexpr auto JSONMembers(const pushArgs*) {
  using namespace base::json;
  return Members(Member("project", &pushArgs::project), Member("path", &pushArgs::path),
                 Member("token", &pushArgs::token));
}

// The project of this computer moved to server under id there.
std::optional<projects::backendInfo> movedProject(const config::Config& cfg, const base::Context& ctx,
                                                  const std::string& server, const std::string& id) {
  const std::string want = pelmar::nodes::normServerURL(server);
  for (projects::backendInfo& row : projects::offlineBackends(cfg, ctx))
    if (row.MovedTo && pelmar::nodes::normServerURL(row.MovedTo->server) == want && row.MovedTo->project_id == id)
      return std::move(row);
  return std::nullopt;
}

}  // namespace

base::Result<bj::value> nodeFilesCap(const Server& s, const base::Context& ctx, const relay::Call& call,
                                     const std::string& server) {
  if (call.Op != "push")
    return i18n::KindErrorf(base::Kind::kUnsupported, "这台电脑没有这个能力：files.%s",
                            "This computer doesn't have this capability: files.%s", call.Op);
  pushArgs args;
  PELMAR_TRY(base::json::Bind(call.Args, args));
  auto path = workfs::Clean(args.path);
  if (!path.ok() || path->empty()) return i18n::New("路径不对", "Invalid path", base::Kind::kInvalid);

  const std::shared_ptr<config::Config> cfg = configOf(s);
  auto project = movedProject(*cfg, ctx, server, args.project);
  if (!project)
    return i18n::New("这台电脑上没有搬到这个服务器的项目", "No project on this computer was moved to this server",
                     base::Kind::kNotExist);

  const std::string full = lumbra::WorkFilesDir(cfg->Dir, cfg->Server, project->Name, project->ProjectID) + "/" + *path;
  struct stat st;
  if (::stat(full.c_str(), &st) != 0)
    return i18n::KindErrorf(base::Kind::kNotExist, "%s 上没有 %s", "%s doesn't have %s",
                            tunnel::MachineOf(cfg->Dir).name, project->Name + "/" + *path);
  PELMAR_TRY(pushOne(ctx, server, args.token, args.project, nullptr, full, *path));
  return bj::value(bj::object{{"ok", true}});
}

void registerFilesCap(Registry& r) { r.nodeCaps["files"].Handle = nodeFilesCap; }

}  // namespace pelmar::server::nodes
