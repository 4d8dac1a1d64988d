// Function dispatch: the one way the service runs a project function, for
// every caller. On a single computer every function runs here; in a server
// deployment a function its file lists in `node` needs a user's computer.
#include "auth/user.h"
#include "base/format.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/project/computer_uploads.h"
#include "server/project/functions.h"

namespace pelmar::server {

namespace {

// Whether the run belongs on a user's computer: a server deployment with a
// node hub, and the function's file lists it in `node`. A file that cannot
// be loaded counts as not listed; the local run reports its error.
bool nodeCandidate(const Server& s, const std::string& fn, const localfn::Host& host) {
  if (!configOf(s)->Server || !nodeHubOf(s)) return false;
  auto listed = functionsOf(s)->Listed(host.WorkDir, fn, {"node"});
  return listed.ok() && *listed;
}

}  // namespace

base::Error noComputerFor(const std::string& fn) {
  return i18n::KindErrorf(base::Kind::kNotConnected,
                          "%s 要在电脑上跑（声明了 node），但没有连着的电脑：在你电脑上的 Pelmar 里打开 设置 → "
                          "节点，连到这台服务器",
                          "%s has to run on a computer (it's declared node), but no computer is connected: in "
                          "Pelmar on your computer, open Settings → Nodes and connect to this server",
                          fn);
}

base::Result<localfn::Value> runFn(const Server& s, const base::Context& ctx, const std::string& fn,
                                   const localfn::Value& input, localfn::EventSink sink, const localfn::Host& host) {
  if (!functionsOf(s)) return i18n::New("这里不能运行函数", "Functions can't be run here", base::Kind::kUnsupported);
  // A signed-in user's run on a server deployment may ask the user's computer
  // for work files.
  if (configOf(s)->Server && host.User && !host.UploadFolder) {
    localfn::Host withUploads = host;
    uploadHooks(s, withUploads);
    return runFn(s, ctx, fn, input, std::move(sink), withUploads);
  }
  if (nodeCandidate(s, fn, host)) {
    const Registry* r = handlersOf(s);
    if (r && r->runOnNode)
      return r->runOnNode(
          s, ctx, fn, input, sink ? sink : [](const localfn::Event&) {}, host);
    // A registry without the nodes family (a test's) has no way to a computer.
    return noComputerFor(fn);
  }
  return functionsOf(s)->Run(ctx, fn, input, std::move(sink), host);
}

base::Status readonlyRun(const Server& s, const auth::User* user, const std::string& fn) {
  if (!configOf(s)->Server || !user || user->role != "viewer") return base::Ok();
  bool listed = false;
  if (fn.find('.') != std::string::npos && functionsOf(s)) {
    auto found = functionsOf(s)->Listed(projectWS(s).Dir, fn, {"readonly", "cloud"});
    if (!found.ok()) return found.error();
    listed = *found;
  }
  if (listed) return base::Ok();
  return i18n::KindErrorf(base::Kind::kRefused, "只读账号只能跑声明了 readonly 的函数：%s 没有声明",
                          "Read-only accounts can only run functions declared readonly: %s isn't", fn);
}

}  // namespace pelmar::server
