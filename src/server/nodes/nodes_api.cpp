// The Nodes API: in a server deployment, the administrators' node tokens
// (nodes) and each user's own computers (nodes/mine); on a single computer
// both families say where nodes live instead. And each user's engine choice
// for their chats (agent/engine), which a single computer answers with no
// engine to choose.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "accounts/store.h"
#include "auth/user.h"
#include "base/error.h"
#include "config/config.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "nodes/engine.h"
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

// The hub's connected nodes by id; none without a hub.
std::map<std::string, relay::Node> connected(const Server& s) {
  std::map<std::string, relay::Node> out;
  if (const auto& hub = nodeHubOf(s))
    for (relay::Node& n : hub->Nodes()) out.emplace(n.ID, std::move(n));
  return out;
}

// The body of PUT agent/engine.
struct engineBody {
  std::string engine, model, thinking;
};
constexpr auto JSONMembers(const engineBody*) {
  using namespace base::json;
  return Members(Member("engine", &engineBody::engine), Member("model", &engineBody::model),
                 Member("thinking", &engineBody::thinking));
}

constexpr auto kCatalogLimit = std::chrono::seconds(8);

// An engine's name as the web app shows it.
std::string engineName(const std::string& id) {
  if (id == "claude-code") return "Claude Code";
  if (id == "codex") return "Codex";
  return id;
}

// A connected node's engine catalog by engine id: what it answers to
// agent/models within 8 s; empty when it does not.
std::map<std::string, bj::object> nodeModels(const base::Context& ctx, relay::Hub& hub, const std::string& node) {
  std::map<std::string, bj::object> out;
  base::Context limited = base::Context::WithTimeout(ctx, kCatalogLimit);
  auto answer = hub.Call(limited, node, "agent", "models", nullptr);
  limited.Cancel();
  if (!answer.ok() || !answer->is_array()) return out;
  for (const bj::value& e : answer->get_array()) {
    const bj::object* o = e.if_object();
    const bj::value* id = o ? o->if_contains("engine") : nullptr;
    if (id && id->is_string()) out.emplace(std::string(id->get_string()), *o);
  }
  return out;
}

void answerEngines(const Server& s, http::ResponseWriter& w, const http::Request& r, const auth::User& me) {
  pelmar::nodes::Registry& reg = *nodeRegistryOf(s);
  const auto online = connected(s);
  const auto& hub = nodeHubOf(s);
  bj::array options;
  for (const pelmar::nodes::Token& t : reg.List().tokens) {
    if (t.owner.empty() || t.owner != me.id) continue;
    std::vector<std::string> engines;
    std::map<std::string, bj::object> catalog;
    auto it = online.find(t.id);
    if (it != online.end()) {
      for (const std::string& c : it->second.Capabilities)
        if (c.starts_with("agent:")) engines.push_back(c.substr(6));
      if (!engines.empty() && hub) catalog = nodeModels(r.ctx, *hub, t.id);
    } else {
      engines = {"claude-code", "codex"};
    }
    for (const std::string& e : engines) {
      bj::object o{{"id", "node:" + t.id + "/" + e},
                   {"name", engineName(e)},
                   {"detail", t.name},
                   {"online", it != online.end()},
                   {"models", bj::array()}};
      if (auto c = catalog.find(e); c != catalog.end()) {
        if (const bj::value* m = c->second.if_contains("models"); m && m->is_array()) o["models"] = *m;
        const bj::value* d = c->second.if_contains("default");
        o["default"] = d && d->is_string() ? *d : bj::value("");
      }
      options.push_back(std::move(o));
    }
  }
  const std::string current = pelmar::nodes::ChatEngine(reg.Engines(), reg, me.id);
  pelmar::nodes::NodeEngine n;
  bj::object out{{"engine", ""}, {"model", ""}, {"thinking", ""}};
  if (pelmar::nodes::ParseNodeEngine(current, &n)) {
    out["engine"] = "node:" + n.node + "/" + n.engine;
    out["model"] = n.model;
    out["thinking"] = pelmar::nodes::NodeEngineThinking(current);
  }
  out["options"] = std::move(options);
  out["available"] = true;
  writeJSON(w, out);
}

// GET and PUT agent/engine: the engines of the user's own computers and the
// one the user's chats run on. A single computer, a request without an
// account and the command-line user have none to choose.
void apiAgentEngine(const Server& s, http::ResponseWriter& w, http::Request& r) {
  const auth::User* me = auth::UserOf(r);
  if (!configOf(s)->Server || !me || auth::IsCLI(me) || !nodeRegistryOf(s)) {
    bj::object out;
    out["engine"] = "";
    out["options"] = bj::array();
    out["available"] = false;
    return writeJSON(w, out);
  }
  pelmar::nodes::Registry& reg = *nodeRegistryOf(s);
  if (r.method == "PUT") {
    engineBody body;
    if (base::Status st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
    std::string value;
    if (!body.engine.empty()) {
      pelmar::nodes::NodeEngine n;
      std::optional<pelmar::nodes::Token> rec;
      if (pelmar::nodes::ParseNodeEngine(body.engine, &n)) rec = reg.Get(n.node);
      if (!rec || rec->owner.empty() || rec->owner != me->id)
        return fail(w, 400,
                    i18n::KindErrorf(base::Kind::kInvalid, "只能选你自己电脑上的",
                                     "You can only pick one on your own computer"));
      value =
          pelmar::nodes::NodeEngineString(n.node, n.engine, body.model.empty() ? n.model : body.model, body.thinking);
    }
    if (base::Status st = reg.Engines().Set(me->id, value); !st.ok()) return fail(w, 500, st.error());
  }
  answerEngines(s, w, r, *me);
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
  r.api[kApiAgentEngine] = [](const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
    apiAgentEngine(s, w, r);
  };
  r.api[kApiNodes] = apiNodes;
  r.api[kApiMyNodes] = apiMyNodes;
}

}  // namespace pelmar::server::nodes
