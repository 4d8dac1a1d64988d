// POST setup/remote: links a local project's code to a new platform project.
#include <string>

#include "agent/agent.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/host.h"
#include "lumbra/token.h"
#include "lumbra/workspace.h"
#include "projects/projects.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "server/setup/internal.h"

namespace pelmar::server::setup {
namespace {

using namespace std::chrono_literals;

// Both fields may be left out: without project_id the requesting view's project is meant, without
// host the configured or default one. So {} or an unreadable body is a valid request.
struct remoteBody {
  std::string project_id;
  std::string host;
};
constexpr auto JSONMembers(const remoteBody*) {
  using namespace base::json;
  return Members(Member("project_id", &remoteBody::project_id), Member("host", &remoteBody::host));
}

// Refusals come first and change nothing: 400 on a server or with no project open, 404 for a named
// project that can't be opened, 409 when it is linked or busy, 401 when signed out. Only then is
// the link made.
void apiCodeRemote(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  // A server deployment keeps the code itself.
  if (configOf(s)->Server)
    return fail(w, 400,
                i18n::New("服务器上的项目不同步代码到 lumbra：代码就在这台服务器上",
                          "Projects on a server don't sync code to lumbra: the code is on this server",
                          base::Kind::kUnsupported));
  const remoteBody body = readSetupBody<remoteBody>(r);

  // The requesting view's project, or the one the body names.
  Server view = s;
  // Naming the view's own project is the same as naming none, so no other view is looked up.
  if (!body.project_id.empty() && body.project_id != projectWS(s).ProjectID) {
    auto other = projectView(s, body.project_id);
    if (!other.ok()) return fail(w, 404, other.error());
    view = std::move(*other);
  }

  // Open, not linked yet, and no assistant at work in it.
  const lumbra::Workspace& ws = projectWS(view);
  if (!projectReady(view) || ws.ProjectID.empty())
    return fail(w, 400, i18n::New("还没打开项目", "No project is open", base::Kind::kPrecondition));
  std::string linked = ws.Remote;
  // The open workspace may not know of a link made since it was opened, as this handler doesn't
  // record one there, so the folder is asked too. A folder whose remote can't be read counts as
  // not linked.
  if (linked.empty())
    if (auto onDisk = lumbra::ReadRemote(ws.Dir); onDisk.ok()) linked = onDisk->first;
  if (!linked.empty())
    return fail(w, 409,
                i18n::KindErrorf(base::Kind::kExist, "这个项目的代码已经同步到 lumbra 项目 %s",
                                 "This project's code already syncs to lumbra project %s", linked));
  if (const auto& agent = projectAgent(view); agent && !agent->RunningChats().empty())
    return fail(
        w, 409,
        i18n::New("这个项目里助手还在执行，等它做完再同步",
                  "The assistant is working in this project; wait until it finishes", base::Kind::kPrecondition));

  // The host, signed in.
  std::string host = lumbra::normHost(body.host);
  // Falls through in order: the body's host, the configured one, the default. Each is normalized
  // before it is tested for emptiness.
  if (host.empty()) host = lumbra::normHost(configOf(s)->Current()->Lumbra);
  if (host.empty()) host = lumbra::DefaultHost();
  if (!lumbra::ReadToken(host).ok())
    return fail(
        w, 401,
        i18n::KindErrorf(base::Kind::kNotConnected, "先在 设置 → 连接 里连上 %s，再把代码同步过去",
                         "Connect %s in Settings → Connections first, then sync the code", projects::regionName(host)));

  // The link, on a time limit of its own.
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 600s);
  // Based on the background context, not on r.ctx, so a browser that goes away doesn't stop the
  // link halfway. The request waits for the result, up to ten minutes.
  auto site = projects::addCodeRemote(ctx, ws.Dir, host);
  if (!site.ok()) return fail(w, 502, site.error());
  // remote has the form project/site, the same text a later attempt gets in its 409 message.
  writeJSON(w, boost::json::object{{"ok", true}, {"remote", *site}});
}

}  // namespace

void registerCodeRemote(Registry& r) { r.api[kApiCodeRemote] = apiCodeRemote; }

}  // namespace pelmar::server::setup
