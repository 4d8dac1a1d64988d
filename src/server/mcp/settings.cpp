// The settings/mcp routes: the user's MCP servers read and changed through
// the hub, each answer read fresh from the hub after the change.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/json_members.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "mcphub/hub.h"
#include "platform/platform.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/mcp/internal.h"

namespace pelmar::server::mcp {

namespace bj = boost::json;

namespace {

constexpr size_t kMaxSaveBody = 262144;
constexpr size_t kMaxToolBody = 4096;

struct saveBody {
  std::string config;
};
constexpr auto JSONMembers(const saveBody*) {
  using namespace base::json;
  return Members(Member("config", &saveBody::config));
}

struct toolBody {
  std::string name;
  std::vector<std::string> tools;
  bool enabled = false;
};
constexpr auto JSONMembers(const toolBody*) {
  using namespace base::json;
  return Members(Member("name", &toolBody::name), Member("tools", &toolBody::tools),
                 Member("enabled", &toolBody::enabled));
}

// Reads at most limit bytes of the body (the rest is ignored) and decodes them.
template <typename T>
base::Status readLimited(http::Request& r, size_t limit, T& out) {
  auto body = r.ReadBody(limit);
  if (!body.ok()) return errBadJSON();
  auto v = base::json::Parse(*body);
  if (!v.ok() || !v->is_object() || !base::json::Bind(*v, out).ok()) return errBadJSON();
  return base::Ok();
}

// What the settings page shows for starting the stdio bridge for this
// project; none in a server deployment, without a project folder, or when
// the program's own path is unknown.
std::optional<bj::object> outsideMCPSetup(const Server& s) {
  const auto& cfg = configOf(s);
  if (cfg->Server || projectWS(s).Dir.empty()) return std::nullopt;
  auto exe = platform::ExecutablePath();
  if (!exe.ok() || exe->empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(*exe, ec);
  bj::object out{{"command", ec ? *exe : real.string()}, {"dir", cfg->Dir}, {"project", projectWS(s).ProjectID}};
  if (cfg->PortFixed) out["port"] = cfg->Port;
  return out;
}

void answerSettings(const Server& s, http::ResponseWriter& w) {
  const auto& hub = mcpHubOf(s);
  auto text = hub->ReadConfig();
  if (!text.ok()) return fail(w, 500, text.error());
  bj::array servers;
  for (const mcphub::ServerStatus& st : hub->Status()) servers.push_back(base::json::ToValue(st));
  bj::object out{{"config", *text}, {"file", hub->File()}, {"servers", std::move(servers)}};
  if (auto outside = outsideMCPSetup(s)) out["external"] = std::move(*outside);
  writeJSON(w, out);
}

void apiMCPGet(const Server& s, http::ResponseWriter& w, http::Request&, const std::string&) { answerSettings(s, w); }

void apiMCPSave(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  saveBody body;
  if (auto st = readLimited(r, kMaxSaveBody, body); !st.ok()) return fail(w, 400, st.error());
  if (auto st = mcpHubOf(s)->SaveConfig(body.config); !st.ok()) return fail(w, 400, st.error());
  answerSettings(s, w);
}

void apiMCPTool(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  toolBody body;
  if (!readLimited(r, kMaxToolBody, body).ok() || body.name.empty() || body.tools.empty())
    return fail(
        w, 400,
        i18n::New("要给出 name、tools 和 enabled", "name, tools and enabled are required", base::Kind::kInvalid));
  if (auto st = mcpHubOf(s)->SetToolsEnabled(body.name, body.tools, body.enabled); !st.ok())
    return fail(w, 400, st.error());
  answerSettings(s, w);
}

// reconnect, or logout and then reconnect, of the server the query names.
void apiMCPAction(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& action) {
  const std::string name = r.Query().Get("name");
  const auto& hub = mcpHubOf(s);
  if (action == "logout") {
    if (auto st = hub->Logout(name); !st.ok()) return fail(w, 400, st.error());
  }
  if (auto st = hub->Reconnect(name); !st.ok()) return fail(w, 400, st.error());
  answerSettings(s, w);
}

}  // namespace

void registerMCPSettings(Registry& reg) {
  reg.api[kApiMCPGet] = apiMCPGet;
  reg.api[kApiMCPSave] = apiMCPSave;
  reg.api[kApiMCPTool] = apiMCPTool;
  reg.api[kApiMCPAction] = apiMCPAction;
}

void registerMCP(Registry& r) {
  registerOutsideServer(r);
  registerMCPSettings(r);
}

}  // namespace pelmar::server::mcp
