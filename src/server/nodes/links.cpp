// The links of this computer to team servers: one node client per entry of
// config.json's "nodes", kept in step with the entries; the settings routes
// that add, change and remove entries; the listing of every linked server's
// projects; and remote/projects, which answers such a listing with this
// service's own projects.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "http/http.h"
#include "httpc/client.h"
#include "i18n/i18n.h"
#include "nodes/address.h"
#include "projects/projects.h"
#include "relay/client.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/nodes/agent.h"
#include "server/nodes/internal.h"
#include "server/nodes/nodes.h"
#include "server/reply.h"
#include "tunnel/machine.h"

namespace pelmar::server::nodes {

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using pelmar::nodes::nodeConnectURL;
using pelmar::nodes::normServerURL;

// How long the linked servers may take to list their projects, and how much
// of an answer is read.
constexpr auto kProjectsLimit = 6s;
constexpr size_t kProjectsBody = 1 << 20;
// After a change the routes wait this many times this long for the link to
// come online.
constexpr int kOnlinePolls = 30;
constexpr auto kOnlinePoll = 100ms;
// Longer addresses are refused: no team server needs one.
constexpr size_t kMaxAddress = 2048;

// One running link.
struct teamConn {
  std::string url;
  std::shared_ptr<relay::Client> client;  // null when the program makes no node clients
  base::Context ctx;                      // the client's loop; cancelled when the link goes
};

// The links of the core, by normalised address.
struct teamConns {
  std::mutex mu;
  std::map<std::string, teamConn> m;  // guarded by mu
};

teamConns& teams(const Server& s) { return coreState(s).Get<teamConns>(); }

// The configuration's entry for address, as the settings in force hold it.
std::optional<config::NodeConfig> entryOf(const config::Config& cfg, const std::string& address) {
  auto now = cfg.Current();
  for (const config::NodeConfig& n : now->Nodes)
    if (n.URL == address) return n;
  return std::nullopt;
}

bool entryEnabled(const config::NodeConfig& n) { return n.Enabled && !n.Token.empty(); }

base::Error errInvalidAddress() {
  return i18n::KindErrorf(base::Kind::kInvalid, "服务器地址不对，写成 https://team.example.com 这样",
                          "Invalid server address; use something like https://team.example.com");
}
base::Error errNotConnected() {
  return i18n::KindErrorf(base::Kind::kNotExist, "没有连这个服务器", "This server isn't connected");
}
base::Error errTokenRequired() {
  return i18n::KindErrorf(base::Kind::kInvalid, "要填令牌：在那台服务器的 设置 → 节点 里生成",
                          "A token is required: create one in that server's Settings → Nodes");
}
base::Error errTokenRefused() {
  return i18n::KindErrorf(base::Kind::kRefused,
                          "服务器不认这台电脑的令牌（要在服务器的 设置 → 节点 里生成），或者服务器版本太老",
                          "The server doesn't accept this computer's token (generate it in the server's Settings → "
                          "Nodes), or the server is too old");
}
std::string clearTextWarning() {
  return i18n::T("这个服务器用的是 http://，节点令牌在网络上明文传输：换成 https:// 的地址更安全",
                 "This server is reached over plain http://, so its node token travels unencrypted: an https:// "
                 "address is safer");
}

// An address the links can use: it names an http or https server by host,
// without user information (which would be stored and shown with it).
bool usableAddress(const std::string& address) {
  if (address.empty() || address.size() > kMaxAddress || nodeConnectURL(address).empty()) return false;
  const std::string lower = base::ToLower(address);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
  const std::string_view afterScheme = std::string_view(address).substr(address.find("://") + 3);
  const std::string_view authority = afterScheme.substr(0, afterScheme.find_first_of("/?#"));
  return authority.find('@') == std::string_view::npos;
}

// The hooks of a new link's node client.
relay::Host linkHost(const Server& s, const std::string& address) {
  const std::shared_ptr<config::Config> cfg = configOf(s);
  const tunnel::Machine me = tunnel::MachineOf(cfg->Dir);
  const WeakServer weak(s);
  relay::Host h;
  h.Token = [cfg, address] {
    auto e = entryOf(*cfg, address);
    return e ? e->Token : std::string();
  };
  h.MachineID = me.id;
  h.MachineName = me.name;
  h.Enabled = [cfg, address] {
    auto e = entryOf(*cfg, address);
    return e && entryEnabled(*e);
  };
  h.URL = [address] { return nodeConnectURL(address); };
  h.Name = i18n::T("团队服务器 ", "Team server ") + address;
  h.Capabilities = nodeCapabilities(s);
  h.Cap = [weak, address](const base::Context& ctx, const relay::Call& call) -> base::Result<bj::value> {
    std::optional<Server> v = weak.Lock();
    if (!v) return base::Canceled("the service is shutting down");
    return nodeCap(*v, ctx, call, address);
  };
  h.Closed = [weak] {
    if (std::optional<Server> v = weak.Lock()) nodeConnectionClosed(*v);
  };
  return h;
}

}  // namespace

// Brings the running links in line with the configuration's entries.
void syncTeamServers(const Server& s) {
  teamConns& t = teams(s);
  std::lock_guard<std::mutex> lock(t.mu);
  std::set<std::string> wanted;
  for (const config::NodeConfig& n : configOf(s)->Current()->Nodes) {
    if (!wanted.insert(n.URL).second) continue;
    if (auto it = t.m.find(n.URL); it != t.m.end()) {
      if (it->second.client) it->second.client->Reconnect();
      continue;
    }
    teamConn link{n.URL, newNodeClient(s, linkHost(s, n.URL)), base::Context::WithCancel(loopsOf(s))};
    if (pelmar::nodes::clearTextLink(n.URL))
      base::Logf("团队服务器 %s 用的是 http://，节点令牌在网络上明文传输", n.URL);
    if (link.client) link.client->Start(link.ctx);
    t.m.emplace(n.URL, std::move(link));
  }
  for (auto it = t.m.begin(); it != t.m.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    it->second.ctx.Cancel();
    if (it->second.client) it->second.client->Reconnect();
    it = t.m.erase(it);
  }
}

std::pair<bool, std::string> teamStatus(const Server& s, const std::string& address) {
  auto e = entryOf(*configOf(s), address);
  if (!e || !e->Enabled) return {false, ""};
  std::shared_ptr<relay::Client> client;
  {
    teamConns& t = teams(s);
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.m.find(address);
    if (it == t.m.end()) return {false, ""};
    client = it->second.client;
  }
  if (!client) return {false, ""};
  relay::ClientStatus st = client->Status();
  return {st.online, st.error};
}

namespace {

// The link list, in the entries' order.
void answerLinks(const Server& s, http::ResponseWriter& w) {
  bj::array servers;
  for (const config::NodeConfig& n : configOf(s)->Current()->Nodes) {
    auto [online, error] = teamStatus(s, n.URL);
    bj::object e{
        {"url", n.URL}, {"enabled", n.Enabled}, {"has_token", !n.Token.empty()}, {"online", online}, {"error", error}};
    if (pelmar::nodes::clearTextLink(n.URL)) e["warning"] = clearTextWarning();
    servers.push_back(std::move(e));
  }
  writeJSON(w, bj::object{{"servers", std::move(servers)}});
}

// The body of POST and PUT settings/servers.
struct linkBody {
  std::string url;
  std::optional<std::string> token;
  std::optional<bool> enabled;
};
constexpr auto JSONMembers(const linkBody*) {
  using namespace base::json;
  return Members(Member("url", &linkBody::url), Member("token", &linkBody::token),
                 Member("enabled", &linkBody::enabled));
}

void changeLink(const Server& s, http::ResponseWriter& w, http::Request& r, bool adding) {
  linkBody body;
  if (base::Status st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
  const std::string address = normServerURL(body.url);
  if (!usableAddress(address)) return fail(w, 400, errInvalidAddress());

  // The refusals change nothing: Update publishes and saves only a change
  // that passed them.
  int refused = 0;
  bool enabled = false;
  base::Status st = configOf(s)->Update([&](config::Settings& set) -> base::Status {
    auto it =
        std::find_if(set.Nodes.begin(), set.Nodes.end(), [&](const config::NodeConfig& n) { return n.URL == address; });
    if (it == set.Nodes.end() && !adding) {
      refused = 404;
      return errNotConnected();
    }
    config::NodeConfig entry = it == set.Nodes.end() ? config::NodeConfig{address, "", true} : *it;
    if (body.token && !base::TrimSpaceView(*body.token).empty()) entry.Token = base::TrimSpace(*body.token);
    if (body.enabled) entry.Enabled = *body.enabled;
    if (entry.Token.empty()) {
      refused = 400;
      return errTokenRequired();
    }
    enabled = entry.Enabled;
    if (it == set.Nodes.end())
      set.Nodes.push_back(std::move(entry));
    else
      *it = std::move(entry);
    return base::Ok();
  });
  if (!st.ok()) return fail(w, refused ? refused : 500, st.error());
  syncTeamServers(s);

  if (enabled) {
    base::Clock& clock = *clockOf(s);
    for (int i = 0; i < kOnlinePolls && !teamStatus(s, address).first; i++) {
      base::Context pause = base::Context::WithTimeout(r.ctx, kOnlinePoll, clock);
      pause.Wait(std::chrono::hours(1));  // ends with the pause, or with the request
      if (!r.ctx.Err().ok()) break;
    }
  }
  answerLinks(s, w);
}

void removeLink(const Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::string address = normServerURL(http::QueryValue(r.rawQuery, "url"));
  base::Status st = configOf(s)->Update([&](config::Settings& set) -> base::Status {
    std::erase_if(set.Nodes, [&](const config::NodeConfig& n) { return n.URL == address; });
    return base::Ok();
  });
  if (!st.ok()) return fail(w, 500, st.error());
  syncTeamServers(s);
  answerLinks(s, w);
}

// One linked server's entry of the projects listing.
struct result {
  std::string server;
  bj::array projects;
  std::string error;
};

result projectsOf(const base::Context& ctx, const config::NodeConfig& link) {
  result out{link.URL, {}, ""};
  // Redirects are not followed: the token goes only to the address the user linked.
  httpc::ClientOptions opts;
  opts.followRedirects = false;
  httpc::Request req;
  req.url = link.URL + "/_pelmar/api/remote/projects";
  req.header.Set("X-Pelmar", "1");
  req.header.Set("X-Pelmar-Node-Token", link.Token);
  auto resp = httpc::Client(opts).Do(ctx, req, kProjectsBody);
  if (!resp.ok()) {
    out.error = resp.error().Message();
    return out;
  }
  auto v = base::json::Parse(resp->body);
  bool good = resp->status == 200 && v.ok() && v->is_object();
  if (good) {
    const bj::value* list = v->as_object().if_contains("projects");
    if (list && list->is_array()) {
      for (const bj::value& p : list->as_array()) good = good && p.is_object();
      if (good) out.projects = list->as_array();
    } else if (list && !list->is_null()) {
      good = false;
    }
  }
  if (!good) {
    out.projects.clear();
    out.error = errTokenRefused().Message();
  }
  return out;
}

void listTeamProjects(const Server& s, http::ResponseWriter& w, http::Request& r) {
  std::vector<config::NodeConfig> links;
  for (const config::NodeConfig& n : configOf(s)->Current()->Nodes)
    if (entryEnabled(n)) links.push_back(n);
  const base::Context ctx = base::Context::WithTimeout(r.ctx, kProjectsLimit, *clockOf(s));
  std::vector<result> results(links.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(links.size());
    for (size_t i = 0; i < links.size(); i++) tasks.emplace_back([&, i] { results[i] = projectsOf(ctx, links[i]); });
  }
  bj::array servers;
  for (result& res : results) {
    bj::object e{{"server", res.server}, {"projects", std::move(res.projects)}};
    if (!res.error.empty()) e["error"] = res.error;
    servers.push_back(std::move(e));
  }
  writeJSON(w, bj::object{{"servers", std::move(servers)}});
}

void apiTeamServers(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  if (rest == "projects") return listTeamProjects(s, w, r);
  if (r.method == "POST") return changeLink(s, w, r, true);
  if (r.method == "PUT") return changeLink(s, w, r, false);
  if (r.method == "DELETE") return removeLink(s, w, r);
  answerLinks(s, w);
}

// This service's own projects, the legacy row left out.
void apiRemoteProjects(const Server& s, http::ResponseWriter& w, http::Request& r) {
  bj::array out;
  for (const projects::backendInfo& row : projects::offlineBackends(*configOf(s), r.ctx))
    if (!row.Legacy) out.push_back(bj::object{{"id", row.ProjectID}, {"name", row.Name}});
  writeJSON(w, bj::object{{"projects", std::move(out)}});
}

}  // namespace

void registerLinks(Registry& r) {
  r.api[kApiTeamServers] = apiTeamServers;
  r.api[kApiRemoteProjects] = [](const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
    apiRemoteProjects(s, w, r);
  };
  r.tasks[kSyncTeamServers] = [](const Server& s, const base::Context&) { syncTeamServers(s); };
}

void registerNodes(Registry& r) {
  registerNodesAPI(r);
  registerLinks(r);
  registerNodeRuns(r);
  registerFilesCap(r);
  registerBrowsers(r);
  registerNodeAgent(r);
}

}  // namespace pelmar::server::nodes
