#include <chrono>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/user.h"
#include "base/json.h"
#include "browser/manager.h"
#include "config/config.h"
#include "extbridge/bridge.h"
#include "extbridge/host_token.h"
#include "i18n/i18n.h"
#include "server/browser/browser.h"
#include "server/handler_names.h"
#include "server/reply.h"

namespace pelmar::server::browser {

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

struct revokeBody {
  std::string id;
  std::string site;
};
constexpr auto JSONMembers(const revokeBody*) {
  using namespace base::json;
  return Members(Member("id", &revokeBody::id), Member("site", &revokeBody::site));
}

// {"profiles": [...], "chrome": <a Chrome or Edge is installed>}.
bj::object settingsAnswer(const Server& s) {
  bj::array profiles;
  for (const extbridge::Profile& p : extOf(s)->Profiles()) profiles.push_back(extbridge::ProfileJSON(p));
  return bj::object{{"profiles", std::move(profiles)}, {"chrome", !s.Browser().FindChrome().empty()}};
}

// The extension's WebSocket, relayed by the native host. Anyone on this
// computer can dial a loopback port, and whoever holds the socket receives
// the DevTools commands of runs in the user's Chrome (what they type into
// sign-in forms included): so only a host that read the token the service
// wrote for this user is served, and never over remote access or in a
// server deployment, where no host is registered.
void handleBrowserExt(const Server& s, http::ResponseWriter& w, http::Request& r) {
  if (auth::RemoteOf(r))
    return fail(w, 403,
                i18n::New("浏览器插件不能通过远程访问连接", "The browser extension can't connect over remote access",
                          base::Kind::kRefused));
  if (configOf(s)->Server)
    return fail(w, 403,
                i18n::New("服务器部署不接受浏览器插件的连接",
                          "A server deployment doesn't accept browser extension connections", base::Kind::kRefused));
  const std::string token = r.header.Get(std::string(extbridge::kHostTokenHeader));
  if (token.empty())
    return fail(w, 401,
                i18n::New("浏览器插件的连接没有带本机 native host 的令牌，已拒绝",
                          "The browser extension's connection came without this computer's native host token, so it "
                          "was refused",
                          base::Kind::kRefused));
  if (!extbridge::HostTokenMatches(configOf(s)->Dir, token))
    return fail(w, 403,
                i18n::New("浏览器插件的连接带的 native host 令牌不对，已拒绝",
                          "The browser extension's connection carried a wrong native host token, so it was refused",
                          base::Kind::kRefused));
  // Served until the extension goes or the request ends.
  extOf(s)->ServeRequest(r.ctx, w, r);
}

void browserSettings(const Server& s, http::ResponseWriter& w) { writeJSON(w, settingsAnswer(s)); }

void apiBrowserRevoke(const Server& s, http::ResponseWriter& w, http::Request& r) {
  revokeBody body;
  if (auto st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
  std::shared_ptr<extbridge::Conn> c = extOf(s)->ConnOf(body.id);
  if (!c)
    return fail(w, 409,
                i18n::New("这个 Chrome 现在没连上：打开它再试", "That Chrome isn't connected: open it and try again",
                          base::Kind::kNotConnected));
  auto asking = base::Context::WithTimeout(r.ctx, 10s);
  if (auto st = c->Revoke(asking, body.site); !st.ok()) return fail(w, 502, st.error());
  // The extension reports its new site list on its own; give it a moment,
  // then answer what is known.
  std::string probe = body.site;
  if (!probe.empty() && probe.back() == '*') probe.pop_back();
  for (int i = 0; i < 20 && c->Allows(probe); i++)
    if (!r.ctx.Wait(50ms)) break;
  writeJSON(w, settingsAnswer(s));
}

void apiStartChrome(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // Starting a program on this computer is for the person at it.
  if (auth::RemoteOf(r))
    return fail(w, 403,
                i18n::New("不能通过远程访问在这台电脑上启动 Chrome",
                          "Chrome can't be started on this computer over remote access", base::Kind::kRefused));
  if (auto st = s.Browser().LaunchUserChrome(); !st.ok())
    return fail(w, 400,
                i18n::New("没找到 Chrome：请先安装 Google Chrome",
                          "Chrome not found: please install Google Chrome first", base::Kind::kNotExist));
  writeJSON(w, bj::object{{"ok", true}});
}

}  // namespace

void registerBrowser(Registry& r) {
  using R = http::Request;
  using W = http::ResponseWriter;
  using S = std::string;
  r.paths[kHandleBrowserExt] = [](const Server& s) -> http::Handler {
    return [weak = WeakServer(s)](W& w, R& req) {
      std::optional<Server> v = weak.Lock();
      if (!v) return failGone(w);
      handleBrowserExt(*v, w, req);
    };
  };
  r.api[kBrowserSettings] = [](const Server& s, W& w, R&, const S&) { browserSettings(s, w); };
  r.api[kApiBrowserRevoke] = [](const Server& s, W& w, R& req, const S&) { apiBrowserRevoke(s, w, req); };
  r.api[kApiStartChrome] = [](const Server& s, W& w, R& req, const S&) { apiStartChrome(s, w, req); };
}

}  // namespace pelmar::server::browser
