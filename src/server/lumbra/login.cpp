// Platform sign-in from the web application: start, poll and what the return
// page's finish tells, sign-out, a personal access token, the token for local
// programs, the signed-in account for the status answer, and what the rest
// of the service is told after each.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "auth/user.h"
#include "base/json.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "lumbra/api_types.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "lumbra/lumbra.h"
#include "lumbra/regions.h"
#include "lumbra/token.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/lumbra/platform_family.h"
#include "server/lumbra/signin.h"
#include "server/project/platform_user.h"
#include "templates/templates.h"
#include "tunnel/client.h"

namespace pelmar::server::lumbra {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kSignInLife = 900s;

// The sign-in in progress (at most one per service); its own lock.
struct loginState {
  std::mutex mu;
  std::string state;                          // guarded by mu; empty: none
  std::string host;                           // guarded by mu
  std::chrono::system_clock::time_point exp;  // guarded by mu
  std::string err;                            // guarded by mu: the return page's error for this sign-in
};

}  // namespace

base::Status disconnectPrimary(const Server& s, const std::string& host) {
  PELMAR_TRY(pelmar::lumbra::Disconnect(host));
  forgetUser(s);
  templates::resetTemplateCache();
  ensureLumbraMCP(s);
  reconnectTunnel(s);
  return base::Ok();
}

base::Result<std::string> connHost(const Server& s, const http::Request& r) {
  const std::string asked = r.Query().Get("host");
  if (asked.empty()) return loginHost(s);
  auto c = pelmar::lumbra::ClusterOf(asked);
  if (!c) return errUnknownCluster(asked);
  return c->Host;
}

base::Error errUnknownCluster(const std::string& asked) {
  return i18n::KindErrorf(base::Kind::kInvalid, "不认识这个 lumbra 集群：%s", "Unknown lumbra cluster: %s", asked);
}

void lumbraConnected(const Server& s) {
  mainViewSignedIn(s);
  templates::resetTemplateCache();
  ensureLumbraMCP(s);
  reconnectTunnel(s);
  refreshTools(s);
}

void reconnectTunnel(const Server& s) {
  if (const auto& t = tunnelOf(s)) t->Reconnect();
}

bool assistantBusy(const Server& s) {
  const auto& root = rootAgentOf(s);
  return root && !root->AllRunningChats().empty();
}

namespace {

// A sign-in this service started came back through the return page: its
// error is the poll's for the sign-in in progress; a success tells the rest
// of the service.
void signInReturned(const Server& s, const std::string& state, const base::Status& outcome) {
  if (!outcome.ok()) {
    auto& l = coreState(s).Get<loginState>();
    std::lock_guard<std::mutex> lock(l.mu);
    if (l.state == state) l.err = outcome.error().Message();
    return;
  }
  lumbraConnected(s);
}

void apiLoginStart(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  auto host = connHost(s, r);
  if (!host.ok()) return fail(w, 400, host.error());
  const std::string cb = callbackURL(s, r);
  if (cb.empty()) return fail(w, 400, errNoCallbackURL());
  std::string target = *host;
  const bool connections = r.Query().Get("connections") == "1";
  if (connections) target = pelmar::lumbra::BuiltinHost();
  // The return page (the core's) takes the sign-in; this view, or the core's
  // while the view's project is gone by then, is told of it.
  pelmar::lumbra::OAuthFinish finish = [view = WeakServer(s), none = WeakServer(noneView(s))](
                                           const std::string& state, const base::Status& outcome) {
    std::optional<Server> v = view.Lock();
    if (!v) v = none.Lock();
    if (v) signInReturned(*v, state, outcome);
  };
  auto started = connections ? pelmar::lumbra::StartConnectionsOAuth(r.ctx, target, cb, std::move(finish))
                             : pelmar::lumbra::StartOAuth(r.ctx, target, cb, std::move(finish));
  if (!started.ok()) return fail(w, 502, started.error());
  {
    auto& l = coreState(s).Get<loginState>();
    std::lock_guard<std::mutex> lock(l.mu);
    l.state = started->State;
    l.host = target;
    l.exp = clockOf(s)->Now() + kSignInLife;
    l.err.clear();
  }
  writeJSON(w, bj::object{{"verify_url", started->URL}, {"expires_in", 900}});
}

void apiLoginPoll(const Server& s, http::ResponseWriter& w, http::Request&, const std::string&) {
  auto& l = coreState(s).Get<loginState>();
  std::string state, host, err;
  std::chrono::system_clock::time_point exp;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    state = l.state, host = l.host, err = l.err, exp = l.exp;
  }
  if (state.empty())
    return fail(w, 400, i18n::New("没有进行中的连接", "No connection in progress", base::Kind::kInvalid));
  std::string status = "pending";
  if (!err.empty()) {
    status = "error";
  } else if (pelmar::lumbra::ReadToken(host).ok()) {
    status = "approved";
  } else if (clockOf(s)->Now() > exp) {
    status = "expired";
  }
  if (status != "pending") {
    std::lock_guard<std::mutex> lock(l.mu);
    if (l.state == state) l.state.clear();
  }
  writeJSON(w, bj::object{{"status", status}, {"error", err}});
}

void apiLogout(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  if (assistantBusy(s))
    return fail(
        w, 409,
        i18n::New("助手还在执行任务，先停止或等它做完再断开 lumbra",
                  "The assistant is still working; stop it or wait until it finishes before disconnecting lumbra",
                  base::Kind::kPrecondition));
  auto host = connHost(s, r);
  if (!host.ok()) return fail(w, 400, host.error());
  if (*host == loginHost(s)) {
    if (auto st = disconnectPrimary(s, *host); !st.ok()) return fail(w, 500, st.error());
  } else {
    if (auto st = pelmar::lumbra::Disconnect(*host); !st.ok()) return fail(w, 500, st.error());
    lumbraConnected(s);
  }
  writeJSON(w, bj::object{{"ok", true}});
}

void apiLumbraTokenGet(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  if (auth::RemoteOf(r))
    return fail(w, 403,
                i18n::New("远程访问拿不到 lumbra 的 token", "lumbra tokens aren't available over remote access",
                          base::Kind::kRefused));
  // A project's own pages pass the API guard on their origin; the token is
  // for the programs of this computer, which use 127.0.0.1.
  if (!hostProject(r.host).empty())
    return fail(w, 403,
                i18n::New("项目页面拿不到 lumbra 的 token", "lumbra tokens aren't available to project pages",
                          base::Kind::kRefused));
  std::string host = pelmar::lumbra::NormHost(r.Query().Get("host"));
  if (host.empty()) host = loginHost(s);
  auto token = pelmar::lumbra::ReadToken(host);
  if (!token.ok())
    return fail(
        w, 401,
        i18n::KindErrorf(base::Kind::kNotConnected, "Pelmar 没连接 lumbra 的 %s：在 Pelmar 的 设置 → 连接 里连上它",
                         "Pelmar isn't connected to lumbra at %s: connect it in Pelmar's Settings → "
                         "Connections",
                         host));
  writeJSON(w, bj::object{{"token", *token}});
}

struct tokenBody {
  std::string token;
};
constexpr auto JSONMembers(const tokenBody*) {
  using namespace base::json;
  return Members(Member("token", &tokenBody::token));
}

void apiLumbraToken(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  tokenBody body;
  if (auto st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
  const std::string host = loginHost(s);
  if (!pelmar::lumbra::Has(host, "pat"))
    return fail(w, 400,
                i18n::KindErrorf(base::Kind::kUnsupported, "%s 还不支持个人访问令牌",
                                 "%s doesn't support personal access tokens yet", host));
  base::Context ctx = base::Context::WithTimeout(r.ctx, 20s);
  if (auto st = pelmar::lumbra::StoreStaticToken(host, base::TrimSpace(body.token)); !st.ok())
    return fail(w, 500, st.error());
  if (auto self = pelmar::lumbra::NewClient(host).Self(ctx); !self.ok()) {
    (void)pelmar::lumbra::Disconnect(host);  // a wrong token is never kept; the refusal is what the user needs to see
    return fail(w, 401,
                i18n::KindErrorf(base::Kind::kRefused, "令牌不对或者过期了：%v", "The token is wrong or expired: %v",
                                 self.error().Message()));
  }
  forgetUser(s);
  mainViewSignedIn(s);
  ensureLumbraMCP(s);
  reconnectTunnel(s);
  if (const auto& root = rootAgentOf(s)) root->RefreshLumbraModels(ctx, true);
  writeJSON(w, bj::object{{"ok", true}});
}

}  // namespace

void registerLogin(Registry& r) {
  r.api[kApiLoginStart] = apiLoginStart;
  r.api[kApiLoginPoll] = apiLoginPoll;
  r.api[kApiLogout] = apiLogout;
  r.api[kApiLumbraTokenGet] = apiLumbraTokenGet;
  r.api[kApiLumbraToken] = apiLumbraToken;
  registerRegions(r);
  r.status[kCurrentUser] = [](const Server& s, const http::Request& req) -> std::optional<bj::value> {
    auto u = currentUser(s, req.ctx);
    if (!u) return std::nullopt;
    return base::json::ToValue(*u);
  };
}

}  // namespace pelmar::server::lumbra
