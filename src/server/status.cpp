// GET status: the state of the service and the open project.
#include <boost/json.hpp>

#include "agent/agent.h"
#include "auth/user.h"
#include "brand/brand.h"
#include "lumbra/host.h"
#include "server/core.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "version/version.h"
#include "wsgit/git.h"

namespace pelmar::server {

namespace bj = boost::json;

namespace {

// The capability level of this service.
constexpr int kAPILevel = 68;

bj::value hookValue(const Server& s, const http::Request& r, std::string_view name) {
  if (const StatusHook* h = s.C().handlers->Status(name))
    if (auto v = (*h)(s, r)) return *v;
  return nullptr;
}

bj::array strings(const std::vector<std::string>& list) {
  bj::array a;
  for (const auto& x : list) a.push_back(bj::value(x));
  return a;
}

// The open project's platform host, else the configured one, else the default.
std::string loginHost(const Server& s) {
  if (s.P().ready && !s.P().ws.APIHost.empty()) return lumbra::normHost(s.P().ws.APIHost);
  if (std::string host = s.C().cfg->Current()->Lumbra; !host.empty()) return lumbra::normHost(host);
  return lumbra::DefaultHost();
}

}  // namespace

bj::value mainViewStatus(bool serverMode) {
  const auto& ed = brand::CurrentEdition();
  if (serverMode || !ed.MainView) return nullptr;
  bj::object o;
  o["url"] = ed.MainView->URL;
  o["ask_url"] = ed.MainView->AskURL;
  o["mcp"] = ed.MainView->MCP.has_value();
  return o;
}

void apiStatus(const Server& s, http::ResponseWriter& w, http::Request& r) {
  core& c = s.C();
  project& p = s.P();
  const config::Config& cfg = *c.cfg;
  const std::shared_ptr<const config::Settings> set = cfg.Current();
  const brand::Edition& ed = brand::CurrentEdition();
  agent::Agent& ag = *p.agent;

  // 1. The active model, after a refresh of the platform's list.
  ag.RefreshLumbraModels(r.ctx, false);
  config::Resolved active = ag.LLM();
  const std::string host = loginHost(s);

  // 2. The members, in order.
  bj::object o;
  o["server"] = cfg.Server;
  o["remote"] = auth::RemoteOf(r) != nullptr;
  o["lumbra_pat"] = cfg.Server && lumbra::Has(host, "pat");
  o["lumbra_oauth"] = !callbackURL(s, r).empty();
  if (const auth::User* u = auth::UserOf(r)) {
    bj::object user;
    user["id"] = u->id;
    user["name"] = u->name;
    user["role"] = u->role;
    user["created_at"] = u->created_at;
    user["backend"] = u->backend;
    o["user"] = std::move(user);
  } else {
    o["user"] = nullptr;
  }
  o["cert"] = hookValue(s, r, kCertWarning);
  o["update"] = hookValue(s, r, kUpdateNotice);
  o["version"] = version::Version();
  o["product"] = brand::Product();
  o["require_lumbra"] = ed.RequireLumbra && !cfg.Server;
  o["main_view"] = mainViewStatus(cfg.Server);
  if (cfg.Server || ed.SettingsSections.empty()) {
    o["settings_sections"] = nullptr;
  } else {
    o["settings_sections"] = strings(ed.SettingsSections);
  }

  std::vector<std::string> running = ag.RunningChats();
  bj::object agentObj;
  agentObj["busy"] = !running.empty();
  agentObj["running"] = strings(running);
  agentObj["running_all"] = strings(c.root->AllRunningChats());
  o["agent"] = std::move(agentObj);

  std::string ratioHost = set->Lumbra.empty() ? lumbra::DefaultHost() : lumbra::normHost(set->Lumbra);
  auto info = lumbra::systemInfo(ratioHost);
  o["credit_ratio"] = (info && info->edition == "quendor") ? 1 : 10;
  o["language"] = ag.LanguagePref();
  o["locale"] = ag.Locale();

  bj::object llm;
  llm["ready"] = active.Err.ok();
  llm["model"] = active.Model.Label();
  llm["error"] = active.Err.ok() ? std::string() : active.Err.error().Message();
  llm["reasoning"] = active.Model.Reasoning;
  llm["provider"] = active.Model.Provider;
  llm["thinking"] = agent::EffectiveThinking(ag.ThinkingLevel(), active.Model);
  llm["thinking_levels"] = strings(agent::ModelThinking(active.Model).levels);
  o["llm"] = std::move(llm);

  bj::object lum;
  lum["api_host"] = host;
  bool loggedIn = lumbra::ReadToken(host).ok();
  lum["logged_in"] = loggedIn;  // keeps its place before `user` when changed below
  if (loggedIn) {
    bj::value user = hookValue(s, r, kCurrentUser);
    if (user.is_null()) {
      loggedIn = false;
      lum["logged_in"] = false;
    } else {
      lum["user"] = std::move(user);
    }
  }
  if (!loggedIn) {
    bj::value switched = hookValue(s, r, kMainViewSwitchedTo);
    if (switched.is_string() && !switched.get_string().empty()) lum["switched_to"] = std::move(switched);
  }
  o["lumbra"] = std::move(lum);
  o["offline_mode"] = set->Offline;

  if (r.Query().Get("recheck_git") == "1") wsgit::Recheck();
  auto git = wsgit::gitBin();
  bj::object gitObj;
  gitObj["ok"] = git.ok();
  gitObj["error"] = git.ok() ? std::string() : git.error().Message();
  // This service runs on Linux.
  gitObj["windows"] = false;
  if (git.ok() && agent::GitBash().empty()) {
    gitObj["ok"] = false;
    gitObj["no_bash"] = true;
  }
  o["git"] = std::move(gitObj);

  // 3. The open project, or the need for setup.
  if (p.ready) {
    o["api"] = kAPILevel;
    bj::value assistant = hookValue(s, r, kProjectAssistant);
    if (!assistant.is_null()) o["assistant"] = std::move(assistant);
    bj::value minAPI = hookValue(s, r, kDirMinAPI);
    if (minAPI.is_int64() && minAPI.get_int64() > kAPILevel) o["project_requires"] = minAPI;
    if (!cfg.Server && !p.ws.ProjectID.empty()) {
      bj::value moved = hookValue(s, r, kMovedTo);
      if (!moved.is_null()) o["moved_to"] = std::move(moved);
    }
    bj::object backend;
    backend["project_id"] = p.ws.ProjectID;
    backend["dir"] = p.ws.Dir;
    bj::value remote = hookValue(s, r, kSiteRemote);
    backend["remote"] = remote.is_string() ? remote : bj::value("");
    bj::value name = hookValue(s, r, kProjectFileName);
    if (name.is_string()) backend["name"] = std::move(name);
    o["backend"] = std::move(backend);
  } else {
    o["setup_required"] = true;
  }

  // 4. The answer.
  writeJSON(w, o);
}

void registerStatus(Registry& r) {
  r.api[kApiStatus] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiStatus(s, w, req);
  };
}

}  // namespace pelmar::server
