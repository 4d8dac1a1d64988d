// The edition's main view: the desktop shell reports which page of the
// edition's site it shows, with a few of the site's cookies. The service
// remembers the page, registers the site's own MCP server in the hub with
// those cookies, and follows the site's platform account: when the site, served
// from the service's own platform host, shows another account or signs out,
// the service signs out there too, so that the user signs in again with the
// site's account.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "brand/brand.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "lumbra/lumbra.h"
#include "lumbra/token.h"
#include "mcphub/hub.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/lumbra/platform_family.h"
#include "server/lumbra/signin.h"
#include "server/project/main_view.h"
#include "server/project/platform_user.h"

namespace pelmar::server::lumbra {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kAccountCheck = 8s;

// What the service knows of the main view beside the page it shows
// (server/project/main_view.h); lives for the process, never stored.
struct mainViewState {
  std::mutex mu;
  std::string mcpKey;      // guarded by mu: origin and path, a line feed, the cookie header
  std::string accountTok;  // guarded by mu: the account cookie last compared
  std::string switchedTo;  // guarded by mu: the site account the service signed out for
  // Whether switchedTo is set: written under mu after it, read without mu by
  // every status answer, which mostly finds none.
  std::atomic<bool> switched{false};
  // Orders the site server's registrations, so that the hub ends with the
  // last report's server; never taken under mu.
  std::mutex hubMu;
};

mainViewState& viewOf(const Server& s) { return coreState(s).Get<mainViewState>(); }

struct mainViewReport {
  std::string url;
  std::string title;
  std::map<std::string, std::string> cookies;
  bool account_logout = false;
};

constexpr auto JSONMembers(const mainViewReport*) {
  using namespace base::json;
  return Members(Member("url", &mainViewReport::url), Member("title", &mainViewReport::title),
                 Member("cookies", &mainViewReport::cookies),
                 Member("account_logout", &mainViewReport::account_logout));
}

// The scheme and host (with its port) of an http or https address; empty for
// an empty address, none for any other.
std::optional<std::string> originOf(const std::string& url) {
  if (url.empty()) return std::string();
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  const std::string scheme = base::ToLower(u->scheme());
  if ((scheme != "http" && scheme != "https") || u->encoded_host().empty()) return std::nullopt;
  return scheme + "://" + std::string(u->encoded_host_and_port());
}

// Registers the site's MCP server for origin with the cookie header, or
// removes it when either is empty; an unchanged server is left alone.
void setMainViewMCP(const Server& s, const brand::MainViewMCP& mcp, const std::string& origin,
                    const std::string& cookie) {
  const std::string name = mcp.Name.empty() ? "site" : mcp.Name;
  const std::string key = origin.empty() || cookie.empty() ? "" : origin + mcp.Path + "\n" + cookie;
  mainViewState& v = viewOf(s);
  std::lock_guard<std::mutex> order(v.hubMu);
  {
    std::lock_guard<std::mutex> lock(v.mu);
    if (key == v.mcpKey) return;
    v.mcpKey = key;
  }
  std::shared_ptr<mcphub::Managed> server;
  if (!key.empty()) {
    server = std::make_shared<mcphub::Managed>();
    server->URL = origin + mcp.Path;
    server->Cookie = true;
    server->Headers = mcp.Headers;
    server->Token = [cookie](const base::Context&) -> base::Result<std::string> { return cookie; };
  }
  if (auto st = mcpHubOf(s)->SetManaged(name, server); !st.ok())
    base::Logf("设置主区域的 MCP（%s）失败：%v", name, st.error().Message());
}

// Under the lock: clears the remembered account cookie when it is still
// value, so that the next report compares it again.
void forgetAccount(mainViewState& v, const std::string& value) {
  std::lock_guard<std::mutex> lock(v.mu);
  if (v.accountTok == value) v.accountTok.clear();
}

// Signs the service out of its platform host when the site shows another
// account than the service's; true when it did.
bool followMainViewAccount(const Server& s, const base::Context& ctx, const std::string& origin,
                           const std::string& value) {
  const std::string host = loginHost(s);
  if (value.empty()) return false;
  if (pelmar::lumbra::NormHost(origin) != host) return false;  // the site is not served by the service's platform host
  mainViewState& v = viewOf(s);
  {
    std::lock_guard<std::mutex> lock(v.mu);
    const bool same = value == v.accountTok;
    v.accountTok = value;
    if (same) return false;
  }
  if (!pelmar::lumbra::ReadToken(host).ok()) return false;  // not signed in: the value stays remembered
  auto site = pelmar::lumbra::NewClient(host).SelfWith(base::Context::WithTimeout(ctx, kAccountCheck), value);
  if (!site.ok()) {
    // A refused cookie stays remembered; any other failure is tried again.
    if (!base::Is(site.error(), pelmar::lumbra::ErrNotConnected())) forgetAccount(v, value);
    return false;
  }
  std::optional<pelmar::lumbra::User> mine = currentUser(s, ctx);
  if (!mine || mine->id == site->id) return false;
  if (assistantBusy(s)) {
    forgetAccount(v, value);  // the next report tries again
    return false;
  }
  base::Logf("主区域网页换成了另一个 lumbra 账号（%s），断开 Pelmar 连着的 %s，重新授权", site->id, mine->id);
  if (auto st = disconnectPrimary(s, host); !st.ok()) {
    base::Logf("断开 lumbra 失败：%v", st.error().Message());
    forgetAccount(v, value);
    return false;
  }
  std::lock_guard<std::mutex> lock(v.mu);
  v.switchedTo = site->email.empty() ? site->username : site->email;
  v.switched.store(!v.switchedTo.empty(), std::memory_order_release);
  return true;
}

// The site signed out of the platform: the service signs out of its host too.
bool logoutWithMainView(const Server& s, const std::string& origin) {
  const std::string host = loginHost(s);
  if (pelmar::lumbra::NormHost(origin) != host || !pelmar::lumbra::ReadToken(host).ok()) return false;
  base::Logf("主区域网页退出了 lumbra 登录，断开 Pelmar 连着的账号");
  if (auto st = disconnectPrimary(s, host); !st.ok()) {
    base::Logf("断开 lumbra 失败：%v", st.error().Message());
    return false;
  }
  mainViewState& v = viewOf(s);
  std::lock_guard<std::mutex> lock(v.mu);
  v.accountTok.clear();
  v.switchedTo.clear();
  v.switched.store(false, std::memory_order_release);
  return true;
}

void apiMainView(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  const brand::Edition& ed = brand::CurrentEdition();
  if (!ed.MainView)
    return fail(w, 404, i18n::New("这个版本没有主区域", "This edition has no main view", base::Kind::kNotExist));
  const brand::MainView& mv = *ed.MainView;
  if (r.method == "GET") {
    const mainViewPage page = mainViewPageOf(s);
    return writeJSON(w, bj::object{{"url", page.url}, {"title", page.title}});
  }
  mainViewReport report;
  if (auto st = readJSON(r, report); !st.ok()) return fail(w, 400, st.error());
  const std::optional<std::string> origin = originOf(report.url);
  if (!origin) return fail(w, 400, i18n::New("地址不对", "Invalid URL", base::Kind::kInvalid));
  setMainViewPage(s, {report.url, base::TrimSpace(report.title)});
  if (mv.MCP) {
    // The cookies go only to the edition's own site: a page of another
    // origin gets no site server.
    const std::optional<std::string> own = originOf(mv.URL);
    const bool ownSite = own && !own->empty() && pelmar::lumbra::NormHost(*own) == pelmar::lumbra::NormHost(*origin);
    setMainViewMCP(s, *mv.MCP, ownSite ? *origin : "", cookieHeader(report.cookies, mv.MCP->Cookies));
  }
  bool switched = false;
  if (!mv.AccountCookie.empty()) {
    auto it = report.cookies.find(mv.AccountCookie);
    const std::string value = it == report.cookies.end() ? "" : it->second;
    if (report.account_logout && value.empty()) {
      switched = logoutWithMainView(s, *origin);
    } else {
      switched = followMainViewAccount(s, r.ctx, *origin, value);
    }
  }
  writeJSON(w, bj::object{{"ok", true}, {"account_switched", switched}});
}

}  // namespace

std::string cookieHeader(const std::map<std::string, std::string>& cookies, const std::vector<std::string>& names) {
  std::vector<std::string> pairs;
  for (const std::string& name : names) {
    auto it = cookies.find(name);
    if (it != cookies.end() && !it->second.empty()) pairs.push_back(name + "=" + it->second);
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const std::string& p : pairs) out += (out.empty() ? "" : "; ") + p;
  return out;
}

std::string mainViewSwitchedTo(const Server& s) {
  mainViewState& v = viewOf(s);
  if (!v.switched.load(std::memory_order_acquire)) return "";
  std::lock_guard<std::mutex> lock(v.mu);
  return v.switchedTo;
}

void mainViewSignedIn(const Server& s) {
  mainViewState& v = viewOf(s);
  std::lock_guard<std::mutex> lock(v.mu);
  v.switchedTo.clear();
  v.switched.store(false, std::memory_order_release);
}

void registerMainView(Registry& r) {
  r.api[kApiMainView] = apiMainView;
  r.status[kMainViewSwitchedTo] = [](const Server& s, const http::Request&) -> std::optional<bj::value> {
    std::string to = mainViewSwitchedTo(s);
    if (to.empty()) return std::nullopt;
    return bj::value(to);
  };
}

}  // namespace pelmar::server::lumbra
