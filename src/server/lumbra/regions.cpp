// The platform regions of the settings page: the region list, switching the
// region (open projects on another host move with it), and self-hosted
// platform hosts added with their token and removed again.
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/text.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "lumbra/lumbra.h"
#include "lumbra/regions.h"
#include "lumbra/token.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/lumbra/platform_family.h"
#include "server/lumbra/signin.h"
#include "templates/templates.h"

namespace pelmar::server::lumbra {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kCustomCheck = 20s;
// The address shown in the bad-address message.
constexpr const char kExampleHost[] = "https://lumbra.example.com";

using customMap = std::map<std::string, std::string>;

// The configured host: the `lumbra` setting normalised, else DefaultHost.
std::string configuredHost(const Server& s) {
  std::string h = pelmar::lumbra::NormHost(configOf(s)->Current()->Lumbra);
  return h.empty() ? pelmar::lumbra::DefaultHost() : h;
}

struct regionEntry {
  std::string host;
  std::string name;
  bool logged_in = false;
  int64_t templates = 0;
  bool custom = false;
};
constexpr auto JSONMembers(const regionEntry*) {
  using namespace base::json;
  return Members(Member("host", &regionEntry::host), Member("name", &regionEntry::name),
                 Member("logged_in", &regionEntry::logged_in), Member("templates", &regionEntry::templates),
                 Member("custom", &regionEntry::custom));
}

// The region list: {"current": loginHost, "clusters": [...]}, a hidden region
// only when it is the current one or the one named by include. Each entry may
// need network calls (a token refresh, the platform's template list), so each
// is filled by a thread of its own and all are awaited.
bj::object regionList(const Server& s, const std::string& include) {
  const std::string cur = loginHost(s);
  const std::string inc = pelmar::lumbra::NormHost(include);
  // The regions shown: a hidden one only when current or asked for.
  std::vector<regionEntry> entries;
  for (const pelmar::lumbra::Cluster& c : pelmar::lumbra::AllClusters()) {
    if (c.Hidden && c.Host != cur && (inc.empty() || c.Host != inc)) continue;
    regionEntry e;
    e.host = c.Host;
    e.name = c.Name();
    e.custom = c.Custom;
    entries.push_back(std::move(e));
  }
  // Each entry's sign-in and template count, each on a thread of its own.
  auto fill = [&](regionEntry& e) {
    try {
      e.logged_in = pelmar::lumbra::ReadToken(e.host).ok();
      e.templates = static_cast<int64_t>(templates::templatesOn(e.host).size());
    } catch (const std::exception& ex) {
      base::Logf("读区域 %s 的状态失败：%s", e.host, ex.what());
    }
  };
  std::vector<std::thread> tasks;
  for (regionEntry& e : entries) {
    try {
      tasks.emplace_back(fill, std::ref(e));
    } catch (const std::system_error&) {
      fill(e);  // no thread to be had: this entry on the request's own
    }
  }
  for (std::thread& t : tasks) t.join();
  bj::array clusters;
  for (const regionEntry& e : entries) clusters.push_back(base::json::ToValue(e));
  return bj::object{{"current", cur}, {"clusters", std::move(clusters)}};
}

// The switch to the region named host, as PUT settings/lumbra makes it; the
// custom-host routes switch through it too. custom, when given, is the new
// lumbra_custom map, saved together with the switch. Whatever the outcome,
// the custom list ends as the saved settings have it, and a failed save
// changes nothing in memory.
void switchTo(const Server& s, http::ResponseWriter& w, const std::string& host, const customMap* custom) {
  const std::shared_ptr<config::Config>& cfg = configOf(s);
  auto resync = base::Defer([&] { pelmar::lumbra::SetCustom(cfg->Current()->LumbraCustom); });
  if (custom) pelmar::lumbra::SetCustom(*custom);  // so that the new host is a region below
  auto c = pelmar::lumbra::ClusterOf(host);
  if (!c) return fail(w, 400, errUnknownCluster(host));
  // Nothing to change (a new custom map is still saved).
  const bool customChanged = custom && *custom != cfg->Current()->LumbraCustom;
  if (c->Host == loginHost(s) && c->Host == configuredHost(s) && !customChanged) return writeJSON(w, regionList(s, ""));
  // The open projects on another host move with the switch.
  std::vector<Server> movers;
  for (const Server& v : views(s))
    if (pelmar::lumbra::NormHost(projectWS(v).APIHost) != c->Host) movers.push_back(v);
  // Not while the assistant works in a project that would move.
  if (!movers.empty() && assistantBusy(s))
    return fail(
        w, 409,
        i18n::New("运营助手正在执行，等它做完再切换",
                  "The assistant is working; wait until it finishes before switching", base::Kind::kPrecondition));
  // Published only once saved.
  const std::string value = c->Host == pelmar::lumbra::DefaultHost() ? "" : c->Host;
  auto saved = cfg->Update([&](config::Settings& set) {
    set.Lumbra = value;
    if (custom) set.LumbraCustom = *custom;
    return base::Ok();
  });
  if (!saved.ok()) return fail(w, 500, saved.error());
  // Each project on another host opens again on this one.
  for (const Server& v : movers) {
    const std::string dir = projectWS(v).Dir;
    Detach(v);
    auto ws = pelmar::lumbra::OpenWorkspaceOn(dir, c->Host);
    if (!ws.ok()) {
      base::Logf("换区域后重新打开项目失败：%v", ws.error());  // it stays closed; the others go on
      continue;
    }
    (void)activate(s, *ws);
  }
  // The platform's MCP server, the tunnel and the root agent follow the new host.
  ensureLumbraMCP(s);
  reconnectTunnel(s);
  if (const auto& root = rootAgentOf(s)) root->SetLumbraHost(c->Host);
  writeJSON(w, regionList(s, ""));
}

struct hostBody {
  std::string host;
};
constexpr auto JSONMembers(const hostBody*) {
  using namespace base::json;
  return Members(Member("host", &hostBody::host));
}

struct customBody {
  std::string host;
  std::string token;
  std::string name;
};
constexpr auto JSONMembers(const customBody*) {
  using namespace base::json;
  return Members(Member("host", &customBody::host), Member("token", &customBody::token),
                 Member("name", &customBody::name));
}

void apiLumbraClusterGet(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  writeJSON(w, regionList(s, r.Query().Get("include")));
}

void apiLumbraClusterSet(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  hostBody body;
  if (auto st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
  switchTo(s, w, body.host, nullptr);
}

// The keys of m that name host (the map may hold a key written otherwise).
std::vector<std::string> keysOf(const customMap& m, const std::string& host) {
  std::vector<std::string> out;
  for (const auto& [k, name] : m)
    if (pelmar::lumbra::NormHost(k) == host) out.push_back(k);
  return out;
}

void addCustom(const Server& s, http::ResponseWriter& w, http::Request& r) {
  customBody body;
  if (auto st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
  // An address with its scheme.
  const std::string h = pelmar::lumbra::NormHost(body.host);
  if (!base::HasPrefix(h, "https://") && !base::HasPrefix(h, "http://"))
    return fail(w, 400,
                i18n::New(std::string("地址写成 ") + kExampleHost + " 这样",
                          std::string("Use an address like ") + kExampleHost, base::Kind::kInvalid));
  // Not one of lumbra's own regions.
  if (auto c = pelmar::lumbra::ClusterOf(h); c && !c->Custom)
    return fail(w, 400,
                i18n::New("这是 lumbra 官方的区域，直接在上面选它、用账号连接",
                          "That's an official lumbra region: pick it above and connect with your account",
                          base::Kind::kInvalid));
  // A lumbra answers there.
  base::Context ctx = base::Context::WithTimeout(r.ctx, kCustomCheck);
  if (auto info = pelmar::lumbra::FetchSystemInfo(ctx, h); !info.ok())
    return fail(w, 502,
                i18n::KindErrorf(base::Kind::kNotConnected, "连不上 %s，或者它不是 lumbra：%v",
                                 "Can't reach %s, or it isn't lumbra: %v", h, info.error().Message()));
  // The token is stored first: the check below signs in with it.
  if (auto st = pelmar::lumbra::StoreStaticToken(h, base::TrimSpace(body.token)); !st.ok())
    return fail(w, 500, st.error());
  // The token must sign in.
  if (auto self = pelmar::lumbra::NewClient(h).Self(ctx); !self.ok()) {
    (void)pelmar::lumbra::Disconnect(h);  // a wrong token is never kept; the refusal is what the user needs to see
    return fail(w, 401,
                i18n::KindErrorf(base::Kind::kRefused, "令牌不对（部署时写在 .env 里的 SELFHOST__ADMIN_TOKENS）：%v",
                                 "The token is wrong (it's SELFHOST__ADMIN_TOKENS from the deployment's "
                                 ".env): %v",
                                 self.error().Message()));
  }
  // The new address in the custom list, saved with the switch to it.
  customMap custom = configOf(s)->Current()->LumbraCustom;
  for (const std::string& k : keysOf(custom, h)) custom.erase(k);
  custom[h] = base::TrimSpace(body.name);
  switchTo(s, w, h, &custom);
}

void removeCustom(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // Only an address of the custom list.
  const std::string h = pelmar::lumbra::NormHost(r.Query().Get("host"));
  const std::shared_ptr<config::Config>& cfg = configOf(s);
  if (h.empty() || keysOf(cfg->Current()->LumbraCustom, h).empty())
    return fail(w, 404, i18n::New("没有这个地址", "No such address", base::Kind::kNotExist));
  // The settings first: a failed save leaves the host as it was, tokens
  // included.
  const std::string cur = loginHost(s);
  auto saved = cfg->Update([&](config::Settings& set) {
    for (const std::string& k : keysOf(set.LumbraCustom, h)) set.LumbraCustom.erase(k);
    return base::Ok();
  });
  if (!saved.ok()) return fail(w, 500, saved.error());
  (void)pelmar::lumbra::Disconnect(h);  // the host is gone from the list either way
  pelmar::lumbra::SetCustom(cfg->Current()->LumbraCustom);
  // Removing the current region switches to the default one.
  if (cur == h) return switchTo(s, w, pelmar::lumbra::DefaultHost(), nullptr);
  writeJSON(w, regionList(s, ""));
}

void apiLumbraCustom(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  if (r.method == "DELETE") return removeCustom(s, w, r);
  addCustom(s, w, r);
}

}  // namespace

void registerRegions(Registry& r) {
  r.api[kApiLumbraClusterGet] = apiLumbraClusterGet;
  r.api[kApiLumbraClusterSet] = apiLumbraClusterSet;
  r.api[kApiLumbraCustom] = apiLumbraCustom;
}

}  // namespace pelmar::server::lumbra
