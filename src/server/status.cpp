// GET status: the state of the service and the open project.
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/json_same.h"
#include "base/json_write.h"

#include "agent/agent.h"
#include "auth/user.h"
#include "brand/brand.h"
#include "localcmd/localcmd.h"
#include "lumbra/host.h"
#include "platform/changes.h"
#include "server/core.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "version/version.h"
#include "wsgit/git.h"

namespace pelmar::server {

namespace bj = boost::json;

namespace {

bj::value hookValue(const Server& s, const http::Request& r, std::string_view name) {
  if (const StatusHook* h = s.C().handlers->Status(name))
    if (auto v = (*h)(s, r)) return std::move(*v);
  return nullptr;
}

}  // namespace

std::string loginHost(const Server& s) {
  if (s.P().ready && !s.P().ws.APIHost.empty()) return lumbra::normHost(s.P().ws.APIHost);
  if (std::string host = s.C().cfg->Current()->Lumbra; !host.empty()) return lumbra::normHost(host);
  return lumbra::DefaultHost();
}

bj::value mainViewStatus(bool serverMode) {
  const auto& ed = brand::CurrentEdition();
  if (serverMode || !ed.MainView) return nullptr;
  bj::object o;
  o["url"] = ed.MainView->URL;
  o["ask_url"] = ed.MainView->AskURL;
  o["mcp"] = ed.MainView->MCP.has_value();
  return o;
}

namespace {

// The text of the value last written under a name on this thread. The
// members that come from hooks are mostly the same from one answer to the
// next, and comparing a value costs less than writing it.
struct writtenValue {
  std::string name;
  bj::value value;
  std::string text;
};

const std::string& writtenText(std::string_view name, const bj::value& v) {
  thread_local std::vector<writtenValue> written;  // one per name; the answer has few
  writtenValue* w = nullptr;
  for (writtenValue& e : written)
    if (e.name == name) w = &e;
  if (!w) w = &written.emplace_back(writtenValue{std::string(name), nullptr, "null"});
  if (!base::json::SameJSON(w->value, v)) {
    w->text = base::json::Write(v);
    w->value = v;
  }
  return w->text;
}

// The answer is written straight into text, member by member, in the order
// and form base::json::Write gives an object built of the same values: every
// status poll passes here, and building a tree of values first cost more
// than the rest of the answer.
class jsonObject {
 public:
  explicit jsonObject(std::string& out) : out_(out) { out_.push_back('{'); }
  jsonObject(const jsonObject&) = delete;
  jsonObject& operator=(const jsonObject&) = delete;
  void end() { out_.push_back('}'); }

  // `name` is plain ASCII that needs no escape.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
    return out_;
  }
  void boolean(std::string_view name, bool v) { key(name).append(v ? "true" : "false"); }
  void null(std::string_view name) { key(name).append("null"); }
  void integer(std::string_view name, int64_t v) { key(name).append(std::to_string(v)); }
  void text(std::string_view name, std::string_view v) { base::json::WriteString(key(name), v); }
  void value(std::string_view name, const bj::value& v) {
    if (v.is_null()) return null(name);
    key(name).append(writtenText(name, v));
  }
  void texts(std::string_view name, const std::vector<std::string>& list) {
    std::string& out = key(name);
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(',');
      base::json::WriteString(out, list[i]);
    }
    out.push_back(']');
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void apiStatus(const Server& s, http::ResponseWriter& w, http::Request& r) {
  core& c = s.C();
  project& p = s.P();
  const config::Config& cfg = *c.cfg;
  const std::shared_ptr<const config::Settings> set = cfg.Current();
  const brand::Edition& ed = brand::CurrentEdition();
  agent::Agent& ag = *p.agent;
  // The files this answer reads through caches are checked once for it.
  platform::Changes::Moment moment;

  // The active model, after a refresh of the platform's list.
  ag.RefreshLumbraModels(r.ctx, false);
  config::Resolved active = ag.LLM();
  const std::string host = loginHost(s);

  // The members, in order. The text is kept per thread: its room is
  // reused by the next answer.
  thread_local std::string text;
  text.clear();
  jsonObject o(text);
  o.boolean("server", cfg.Server);
  o.boolean("remote", auth::RemoteOf(r) != nullptr);
  o.boolean("lumbra_pat", cfg.Server && lumbra::Has(host, "pat"));
  o.boolean("lumbra_oauth", !callbackURL(s, r).empty());
  if (const auth::User* u = auth::UserOf(r)) {
    jsonObject user(o.key("user"));
    user.text("id", u->id);
    user.text("name", u->name);
    user.text("role", u->role);
    user.text("created_at", u->created_at);
    user.text("backend", u->backend);
    user.end();
  } else {
    o.null("user");
  }
  o.value("cert", hookValue(s, r, kCertWarning));
  o.value("update", hookValue(s, r, kUpdateNotice));
  o.text("version", version::Version());
  o.text("product", brand::Product());
  o.boolean("require_lumbra", ed.RequireLumbra && !cfg.Server);
  o.value("main_view", mainViewStatus(cfg.Server));
  if (cfg.Server || ed.SettingsSections.empty()) {
    o.null("settings_sections");
  } else {
    o.texts("settings_sections", ed.SettingsSections);
  }

  {
    std::vector<std::string> running = ag.RunningChats();
    jsonObject agentObj(o.key("agent"));
    agentObj.boolean("busy", !running.empty());
    agentObj.texts("running", running);
    agentObj.texts("running_all", c.root->AllRunningChats());
    agentObj.end();
  }

  std::string ratioHost = set->Lumbra.empty() ? lumbra::DefaultHost() : lumbra::normHost(set->Lumbra);
  auto info = lumbra::systemInfo(ratioHost);
  o.integer("credit_ratio", (info && info->edition == "quendor") ? 1 : 10);
  o.text("language", ag.LanguagePref());
  o.text("locale", ag.Locale());

  {
    jsonObject llm(o.key("llm"));
    llm.boolean("ready", active.Err.ok());
    llm.text("model", active.Model.Label());
    if (active.Err.ok()) llm.text("error", "");
    else llm.text("error", active.Err.error().Message());
    llm.boolean("reasoning", active.Model.Reasoning);
    llm.text("provider", active.Model.Provider);
    llm.text("thinking", ag.EffectiveThinking(ag.ThinkingLevel(), active.Model));
    llm.texts("thinking_levels", ag.ModelThinking(active.Model).levels);
    llm.end();
  }

  {
    // Logged in only with a token and the user it belongs to.
    bool loggedIn = lumbra::ReadToken(host).ok();
    bj::value user;
    if (loggedIn) {
      user = hookValue(s, r, kCurrentUser);
      loggedIn = !user.is_null();
    }
    bj::value switched;
    if (!loggedIn) switched = hookValue(s, r, kMainViewSwitchedTo);
    jsonObject lum(o.key("lumbra"));
    lum.text("api_host", host);
    lum.boolean("logged_in", loggedIn);
    if (loggedIn) lum.value("user", user);
    if (switched.is_string() && !switched.get_string().empty()) lum.value("switched_to", switched);
    lum.end();
  }
  o.boolean("offline_mode", set->Offline);

  {
    // Recheck looks again at once; gitBin below answers with what it found.
    if (r.Query().Get("recheck_git") == "1") (void)wsgit::Recheck();
    auto git = wsgit::gitBin();
    const bool noBash = git.ok() && localcmd::InstalledGitBash().empty();
    jsonObject gitObj(o.key("git"));
    gitObj.boolean("ok", git.ok() && !noBash);
    if (git.ok()) gitObj.text("error", "");
    else gitObj.text("error", git.error().Message());
    // This service runs on Linux.
    gitObj.boolean("windows", false);
    if (noBash) gitObj.boolean("no_bash", true);
    gitObj.end();
  }

  // The open project, or the need for setup.
  if (p.ready) {
    o.integer("api", kAPILevel);
    bj::value assistant = hookValue(s, r, kProjectAssistant);
    if (!assistant.is_null()) o.value("assistant", assistant);
    bj::value minAPI = hookValue(s, r, kDirMinAPI);
    if (minAPI.is_int64() && minAPI.get_int64() > kAPILevel) o.value("project_requires", minAPI);
    if (!cfg.Server && !p.ws.ProjectID.empty()) {
      bj::value moved = hookValue(s, r, kMovedTo);
      if (!moved.is_null()) o.value("moved_to", moved);
    }
    jsonObject backend(o.key("backend"));
    backend.text("project_id", p.ws.ProjectID);
    backend.text("dir", p.ws.Dir);
    bj::value remote = hookValue(s, r, kSiteRemote);
    backend.text("remote", remote.is_string() ? std::string_view(remote.get_string()) : std::string_view());
    bj::value name = hookValue(s, r, kProjectFileName);
    if (name.is_string()) backend.value("name", name);
    backend.end();
  } else {
    o.boolean("setup_required", true);
  }
  o.end();

  // The answer.
  text.push_back('\n');
  writeJSONText(w, text);
}

void registerStatus(Registry& r) {
  r.api[kApiStatus] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiStatus(s, w, req);
  };
}

}  // namespace pelmar::server
