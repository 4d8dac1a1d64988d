// The Nodes API: in a server deployment, the administrators' node tokens
// (nodes) and each user's own computers (nodes/mine); on a single computer
// both families say where nodes live instead. And the engine choice
// (agent/engine), which a single computer answers with no engine to choose.
#include <map>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "accounts/store.h"
#include "auth/user.h"
#include "base/error.h"
#include "config/config.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "nodes/registry.h"
#include "relay/hub.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/nodes/internal.h"
#include "server/reply.h"

namespace pelmar::server::nodes {

namespace {

namespace bj = boost::json;

// The body of POST nodes/tokens, POST nodes/mine and PUT nodes/default.
struct nameBody {
  std::string name;
};
constexpr auto JSONMembers(const nameBody*) { return base::json::Members(base::json::Member("name", &nameBody::name)); }
struct idBody {
  std::string id;
};
constexpr auto JSONMembers(const idBody*) { return base::json::Members(base::json::Member("id", &idBody::id)); }

// GET and PUT agent/engine: whatever the method, no engine of a computer
// can be chosen here, since the chats already run on this one.
void apiAgentEngine(http::ResponseWriter& w) {
  bj::object out;
  out["engine"] = "";
  out["options"] = bj::array();
  out["available"] = false;
  writeJSON(w, out);
}

base::Error errNodesHere() {
  return i18n::KindErrorf(
      base::Kind::kNotExist, "节点只在服务端部署时用：本机版在 设置 → 节点 里连到服务器",
      "Nodes are for server deployments; on this computer, connect to a server in Settings → Nodes");
}
base::Error errNoMyComputers() {
  return i18n::KindErrorf(base::Kind::kNotExist, "只有服务端部署有「我的电脑」",
                          "Only server deployments have My computers");
}
base::Error errNoSuchComputer() { return i18n::KindErrorf(base::Kind::kNotExist, "没有这台电脑", "No such computer"); }

// The hub's connected nodes by id; none without a hub.
std::map<std::string, relay::Node> connected(const Server& s) {
  std::map<std::string, relay::Node> out;
  if (const auto& hub = nodeHubOf(s))
    for (relay::Node& n : hub->Nodes()) out.emplace(n.ID, std::move(n));
  return out;
}

// The display name of an account; empty when there is none.
std::string userName(const Server& s, const std::string& id) {
  if (id.empty()) return "";
  auto u = accountsOf(s)->User(id);
  return u ? u->name : "";
}

bj::array capabilityList(const relay::Node& n) {
  bj::array out;
  for (const std::string& c : n.Capabilities) out.emplace_back(c);
  return out;
}

void answerCreated(const Server& s, http::ResponseWriter& w, const http::Request& r,
                   const pelmar::nodes::Created& made) {
  writeJSON(w, bj::object{{"id", made.record.id}, {"token", made.token}, {"server_url", publicBase(s, r)}});
}

void listAll(const Server& s, http::ResponseWriter& w, const http::Request& r) {
  const pelmar::nodes::Listing list = nodeRegistryOf(s)->List();
  const auto online = connected(s);
  const auth::User* me = auth::UserOf(r);
  bj::array nodes;
  for (const pelmar::nodes::Token& t : list.tokens) {
    bj::object e{{"id", t.id},
                 {"name", t.name},
                 {"created_at", t.created_at},
                 {"default", !list.defaultNode.empty() && t.id == list.defaultNode},
                 {"owner", userName(s, t.owner)},
                 {"mine", !t.owner.empty() && me && t.owner == me->id},
                 {"online", false}};
    if (auto it = online.find(t.id); it != online.end()) {
      e["online"] = true;
      e["machine_id"] = it->second.MachineID;
      e["machine_name"] = it->second.MachineName;
      e["capabilities"] = capabilityList(it->second);
      e["connected_at"] = relay::ToJSON(it->second).at("connected_at");
    }
    nodes.push_back(std::move(e));
  }
  writeJSON(w, bj::object{{"nodes", std::move(nodes)}, {"server_url", publicBase(s, r)}});
}

void listMine(const Server& s, http::ResponseWriter& w, const http::Request& r, const auth::User& me) {
  const pelmar::nodes::Listing list = nodeRegistryOf(s)->List();
  const auto online = connected(s);
  bj::array nodes;
  for (const pelmar::nodes::Token& t : list.tokens) {
    if (t.owner.empty() || t.owner != me.id) continue;
    bj::object e{
        {"id", t.id}, {"name", t.name}, {"created_at", t.created_at}, {"online", false}, {"engines", bj::array()}};
    if (auto it = online.find(t.id); it != online.end()) {
      bj::array engines;
      for (const std::string& c : it->second.Capabilities)
        if (c.starts_with("agent:")) engines.emplace_back(c.substr(6));
      e["online"] = true;
      e["machine_name"] = it->second.MachineName;
      e["capabilities"] = capabilityList(it->second);
      e["engines"] = std::move(engines);
    }
    nodes.push_back(std::move(e));
  }
  writeJSON(w, bj::object{{"nodes", std::move(nodes)}, {"server_url", publicBase(s, r)}});
}

void disconnect(const Server& s, const std::string& id) {
  if (const auto& hub = nodeHubOf(s)) hub->Disconnect(id);
}

void apiNodes(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  if (!configOf(s)->Server) return fail(w, 404, errNodesHere());
  pelmar::nodes::Registry& reg = *nodeRegistryOf(s);
  if (r.method == "GET" && rest.empty()) return listAll(s, w, r);
  if (r.method == "POST" && rest == "tokens") {
    nameBody body;
    if (base::Status st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
    auto made = reg.CreateFor(body.name, "");
    if (!made.ok()) return fail(w, 400, made.error());
    return answerCreated(s, w, r, *made);
  }
  if (r.method == "DELETE" && rest.starts_with("tokens/") && rest.size() > 7) {
    const std::string id = rest.substr(7);
    if (base::Status st = reg.Remove(id); !st.ok()) return fail(w, 400, st.error());
    disconnect(s, id);
    return writeJSON(w, bj::object{{"ok", true}});
  }
  if (r.method == "PUT" && rest == "default") {
    idBody body;
    if (base::Status st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
    if (base::Status st = reg.SetDefault(body.id); !st.ok()) return fail(w, 500, st.error());
    return writeJSON(w, bj::object{{"ok", true}});
  }
  fail(w, 404, i18n::KindErrorf(base::Kind::kNotExist, "没有这个接口：nodes/%s", "No such endpoint: nodes/%s", rest));
}

void apiMyNodes(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  const auth::User* me = auth::UserOf(r);
  if (!configOf(s)->Server || !me || auth::IsCLI(me)) return fail(w, 404, errNoMyComputers());
  pelmar::nodes::Registry& reg = *nodeRegistryOf(s);
  if (r.method == "GET" && rest.empty()) return listMine(s, w, r, *me);
  if (r.method == "POST" && rest.empty()) {
    nameBody body;
    if (base::Status st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
    auto made = reg.CreateFor(body.name, me->id);
    if (!made.ok()) return fail(w, 400, made.error());
    return answerCreated(s, w, r, *made);
  }
  if (r.method == "DELETE" && !rest.empty()) {
    auto rec = reg.Get(rest);
    if (!rec || rec->owner.empty() || rec->owner != me->id) return fail(w, 404, errNoSuchComputer());
    if (base::Status st = reg.Remove(rest); !st.ok()) return fail(w, 400, st.error());
    disconnect(s, rest);
    return writeJSON(w, bj::object{{"ok", true}});
  }
  fail(w, 404,
       i18n::KindErrorf(base::Kind::kNotExist, "没有这个接口：nodes/mine/%s", "No such endpoint: nodes/mine/%s", rest));
}

}  // namespace

void registerNodesAPI(Registry& r) {
  r.api[kApiAgentEngine] = [](const Server&, http::ResponseWriter& w, http::Request&, const std::string&) {
    apiAgentEngine(w);
  };
  r.api[kApiNodes] = apiNodes;
  r.api[kApiMyNodes] = apiMyNodes;
}

}  // namespace pelmar::server::nodes
