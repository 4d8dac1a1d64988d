// GET status: the state of the service and the open project.
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/env.h"
#include "base/json_same.h"
#include "base/json_write.h"

#include "agent/agent.h"
#include "auth/user.h"
#include "brand/brand.h"
#include "i18n/i18n.h"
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

// Sets `to` to the hook's value, or null without one; `to`'s room is reused.
void hookValue(const Server& s, const http::Request& r, const StatusHook* h, bj::value& to) {
  if (h)
    if (auto v = (*h)(s, r)) {
      to = std::move(*v);
      return;
    }
  to = nullptr;
}

// A member of the answer from a hook that its family may keep per thread.
struct hookMember {
  bj::value own;  // a plain hook's value, or a kept answer's copy
  // A kept hook's value, valid until the next answer on this thread.
  const bj::value* ref = nullptr;
  uint64_t serial = 0;  // the kept hook's serial for it; 0: compared by value
  const bj::value& get() const { return ref ? *ref : own; }
  // Asks the kept hook when there is one, else the plain hook.
  void ask(const Server& s, const http::Request& r, const KeptStatusHook* kept, const StatusHook* plain) {
    ref = nullptr;
    serial = 0;
    if (kept) {
      static const bj::value none;
      const KeptStatusValue v = (*kept)(s, r);
      ref = v.value ? v.value : &none;
      serial = v.value ? v.serial : 0;
      return;
    }
    hookValue(s, r, plain, own);
  }
  void clear() {
    own = nullptr;
    ref = nullptr;
    serial = 0;
  }
  // For a kept answer: its own copy of a kept hook's value.
  void keep() {
    if (!ref) return;
    own = *ref;
    ref = nullptr;
  }
};

bool sameMember(const hookMember& kept, const hookMember& now) {
  return (now.serial != 0 && kept.serial == now.serial) || base::json::SameJSON(kept.get(), now.get());
}

}  // namespace

namespace {

std::string loginHostOf(const project& p, const config::Settings& set) {
  if (p.ready && !p.ws.APIHost.empty()) return lumbra::normHost(p.ws.APIHost);
  if (!set.Lumbra.empty()) return lumbra::normHost(set.Lumbra);
  return lumbra::DefaultHost();
}

}  // namespace

std::string loginHost(const Server& s) { return loginHostOf(s.P(), *s.C().cfg->Current()); }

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

namespace {

// Everything of one status answer that is asked for at every answer: what
// the request says, the hooks' values, the lists and flags that other parts
// of the service keep (each asked as before, so that their own refreshes and
// side effects happen as often as before), and what the model choice was
// made from. Equal inputs give the same text.
struct statusInputs {
  // The agent asked; a kept answer also holds a weak share of it, so that
  // the same address is the same agent while that share has not expired.
  // A share taken at every answer would be a write to a count that every
  // thread shares.
  const agent::Agent* agent = nullptr;
  std::weak_ptr<agent::Agent> keptAgent;
  // The settings in force, valid until the next answer on this thread;
  // compared by the record's number and generation.
  const config::Settings* settings = nullptr;
  uint64_t settingsOwner = 0, settingsGen = 0;
  const brand::Edition* edition = nullptr;  // each loaded edition is kept for the process
  bool english = false;
  uint64_t llm = 0;  // the agent's LLMGeneration
  uint64_t env = 0;  // base::EnvGeneration: a provider's key may be read from the environment
  bool remote = false;
  bool oauth = false;
  bool pat = false;  // a server deployment's platform host takes access tokens
  hookMember cert, update;
  std::vector<std::string> running, runningAll;
  bool quendor = false;
  std::string language, locale;
  std::string host;
  bool tokenOK = false;
  bj::value user, switched;
  base::Result<std::string> git = std::string();
  bool noBash = false;
  bool ready = false;
  std::string notOpened;  // without a ready project: why the named one did not open
  std::string projectID, dir;
  hookMember assistant;
  bj::value minAPI, moved, siteRemote, fileName;
};

bool sameGit(const base::Result<std::string>& a, const base::Result<std::string>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() || a.error().Message() == b.error().Message();
}

// Whether an answer made from `kept` is the answer to `now`. The model
// choice is kept only while the agent vouches for it (llm other than 0).
bool sameInputs(const statusInputs& kept, const statusInputs& now) {
  using base::json::SameJSON;
  return now.llm != 0 && kept.llm == now.llm && kept.env == now.env && kept.agent == now.agent &&
         !kept.keptAgent.expired() && kept.settingsOwner == now.settingsOwner && kept.settingsGen == now.settingsGen &&
         kept.edition == now.edition && kept.english == now.english && kept.remote == now.remote &&
         kept.oauth == now.oauth && kept.pat == now.pat && sameMember(kept.cert, now.cert) &&
         sameMember(kept.update, now.update) && kept.running == now.running && kept.runningAll == now.runningAll &&
         kept.quendor == now.quendor && kept.language == now.language && kept.locale == now.locale &&
         kept.host == now.host && kept.tokenOK == now.tokenOK && SameJSON(kept.user, now.user) &&
         SameJSON(kept.switched, now.switched) && sameGit(kept.git, now.git) && kept.noBash == now.noBash &&
         kept.ready == now.ready && kept.notOpened == now.notOpened && kept.projectID == now.projectID &&
         kept.dir == now.dir && sameMember(kept.assistant, now.assistant) && SameJSON(kept.minAPI, now.minAPI) &&
         SameJSON(kept.moved, now.moved) && SameJSON(kept.siteRemote, now.siteRemote) &&
         SameJSON(kept.fileName, now.fileName);
}

// Asks for everything in the order the answer gives it; the hooks only
// where the answer uses them. Every member of `in` is set: its room is
// reused from one request to the next.
void gatherInputs(const Server& s, http::Request& r, statusInputs& in) {
  core& c = s.C();
  project& p = s.P();
  agent::Agent& ag = *p.agent;
  in.agent = p.agent.get();
  in.keptAgent.reset();  // a kept answer's, from before the last swap
  // The settings are taken again only after a publication: a share of them
  // at every answer would be a write to a count that every thread shares.
  struct heldSettings {
    uint64_t owner = 0, generation = 0;
    std::shared_ptr<const config::Settings> value;
  };
  thread_local heldSettings held;
  if (const uint64_t gen = c.cfg->Generation(); held.owner != c.cfg->ID() || held.generation != gen || !held.value) {
    held.value = c.cfg->Current();
    held.owner = c.cfg->ID();
    held.generation = gen;
  }
  in.settings = held.value.get();
  in.settingsOwner = held.owner;
  in.settingsGen = held.generation;
  in.edition = &brand::CurrentEdition();
  in.english = i18n::En();
  // The platform's model list is refreshed first; the choice's inputs are
  // asked for after it.
  ag.RefreshLumbraModels(r.ctx, false);
  in.llm = ag.LLMGeneration();
  // The hosts come from the project's own host, the settings, the edition
  // and the environment (the built-in host of test builds): kept with them.
  struct keptHosts {
    bool made = false;
    bool ready = false;
    std::string apiHost;
    uint64_t settingsOwner = 0, settingsGen = 0;
    const brand::Edition* edition = nullptr;
    uint64_t env = 0;
    std::string login, ratio;
  };
  thread_local keptHosts hosts;
  const uint64_t env = base::EnvGeneration();
  in.env = env;
  if (!hosts.made || hosts.ready != p.ready || hosts.apiHost != p.ws.APIHost ||
      hosts.settingsOwner != in.settingsOwner || hosts.settingsGen != in.settingsGen || hosts.edition != in.edition ||
      hosts.env != env) {
    hosts.made = false;
    hosts.login = loginHostOf(p, *in.settings);
    hosts.ratio = in.settings->Lumbra.empty() ? lumbra::DefaultHost() : lumbra::normHost(in.settings->Lumbra);
    hosts.ready = p.ready;
    hosts.apiHost = p.ws.APIHost;
    hosts.settingsOwner = in.settingsOwner;
    hosts.settingsGen = in.settingsGen;
    hosts.edition = in.edition;
    hosts.env = env;
    hosts.made = true;
  }
  in.host = hosts.login;
  in.pat = c.cfg->Server && lumbra::Has(in.host, "pat");
  in.remote = auth::RemoteOf(r) != nullptr;
  in.oauth = hasCallbackURL(s, r);
  const core::statusHookSet& hooks = c.statusHooks;
  in.cert.ask(s, r, hooks.keptCert, hooks.cert);
  in.update.ask(s, r, hooks.keptUpdate, hooks.update);
  in.running = ag.RunningChats();
  in.runningAll = c.root->AllRunningChats();
  in.quendor = lumbra::CreditRatio(hosts.ratio) == 1.0;  // the platform's own edition; no copy of its description
  in.language = ag.LanguagePref();
  in.locale = ag.Locale();
  // Logged in only with a token and the user it belongs to.
  in.tokenOK = lumbra::HasToken(in.host);
  if (in.tokenOK)
    hookValue(s, r, hooks.user, in.user);
  else
    in.user = nullptr;
  if (!in.tokenOK || in.user.is_null())
    hookValue(s, r, hooks.switchedTo, in.switched);
  else
    in.switched = nullptr;
  // Recheck looks again at once; gitBin answers with what it found.
  if (r.Query().Get("recheck_git") == "1") (void)wsgit::Recheck();
  in.git = wsgit::gitBin();
  in.noBash = in.git.ok() && localcmd::InstalledGitBash().empty();
  in.ready = p.ready;
  in.notOpened = p.ready ? std::string() : NotOpenedReason(s, r);
  in.projectID.clear();
  in.dir.clear();
  in.assistant.clear();
  in.minAPI = nullptr;
  in.moved = nullptr;
  in.siteRemote = nullptr;
  in.fileName = nullptr;
  if (p.ready) {
    in.projectID = p.ws.ProjectID;
    in.dir = p.ws.Dir;
    in.assistant.ask(s, r, hooks.keptAssistant, hooks.assistant);
    hookValue(s, r, hooks.minAPI, in.minAPI);
    if (!c.cfg->Server && !p.ws.ProjectID.empty()) hookValue(s, r, hooks.moved, in.moved);
    hookValue(s, r, hooks.siteRemote, in.siteRemote);
    hookValue(s, r, hooks.fileName, in.fileName);
  }
}

// The value of the answer's user member: the request's account, or null.
void writeUser(const http::Request& r, std::string& out) {
  const auth::User* u = auth::UserOf(r);
  if (!u) {
    out.append("null");
    return;
  }
  // The same account's next answer on this thread copies the text.
  struct writtenUser {
    bool made = false;
    auth::User user;
    std::string text;
  };
  thread_local writtenUser last;
  if (!last.made || last.user != *u) {
    last.made = false;
    last.text.clear();
    jsonObject user(last.text);
    user.text("id", u->id);
    user.text("name", u->name);
    user.text("role", u->role);
    user.text("created_at", u->created_at);
    if (u->backend) user.boolean("backend", true);
    user.end();
    last.user = *u;
    last.made = true;
  }
  out.append(last.text);
}

// The answer's text for its inputs; the model choice is made here. userAt
// and userEnd, when given, receive where the user member's value begins and
// ends in text.
void writeStatus(const Server& s, const http::Request& r, const statusInputs& in, std::string& text,
                 size_t* userAt = nullptr, size_t* userEnd = nullptr) {
  const config::Config& cfg = *s.C().cfg;
  const config::Settings& set = *in.settings;
  const brand::Edition& ed = *in.edition;
  agent::Agent& ag = *s.P().agent;
  config::Resolved active = ag.LLM();

  jsonObject o(text);
  o.boolean("server", cfg.Server);
  o.boolean("remote", in.remote);
  o.boolean("lumbra_pat", in.pat);
  o.boolean("lumbra_oauth", in.oauth);
  std::string& user = o.key("user");
  if (userAt) *userAt = user.size();
  writeUser(r, user);
  if (userEnd) *userEnd = user.size();
  o.value("cert", in.cert.get());
  o.value("update", in.update.get());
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
    jsonObject agentObj(o.key("agent"));
    agentObj.boolean("busy", !in.running.empty());
    agentObj.texts("running", in.running);
    agentObj.texts("running_all", in.runningAll);
    agentObj.end();
  }

  o.integer("credit_ratio", in.quendor ? 1 : 10);
  o.text("language", in.language);
  o.text("locale", in.locale);

  {
    jsonObject llm(o.key("llm"));
    llm.boolean("ready", active.Err.ok());
    llm.text("model", active.Model.Label());
    if (active.Err.ok())
      llm.text("error", "");
    else
      llm.text("error", active.Err.error().Message());
    llm.boolean("reasoning", active.Model.Reasoning);
    llm.text("provider", active.Model.Provider);
    llm.text("thinking", ag.EffectiveThinking(ag.ThinkingLevel(), active.Model));
    llm.texts("thinking_levels", ag.ModelThinking(active.Model).levels);
    llm.end();
  }

  {
    const bool loggedIn = in.tokenOK && !in.user.is_null();
    jsonObject lum(o.key("lumbra"));
    lum.text("api_host", in.host);
    lum.boolean("logged_in", loggedIn);
    if (loggedIn) lum.value("user", in.user);
    if (!loggedIn && in.switched.is_string() && !in.switched.get_string().empty())
      lum.value("switched_to", in.switched);
    lum.end();
  }
  o.boolean("offline_mode", set.Offline);

  {
    jsonObject gitObj(o.key("git"));
    gitObj.boolean("ok", in.git.ok() && !in.noBash);
    if (in.git.ok())
      gitObj.text("error", "");
    else
      gitObj.text("error", in.git.error().Message());
    // This service runs on Linux.
    gitObj.boolean("windows", false);
    if (in.noBash) gitObj.boolean("no_bash", true);
    gitObj.end();
  }

  // The open project, or the need for setup.
  if (in.ready) {
    o.integer("api", kAPILevel);
    if (const bj::value& assistant = in.assistant.get(); !assistant.is_null()) o.value("assistant", assistant);
    if (in.minAPI.is_int64() && in.minAPI.get_int64() > kAPILevel) o.value("project_requires", in.minAPI);
    if (!in.moved.is_null()) o.value("moved_to", in.moved);
    jsonObject backend(o.key("backend"));
    backend.text("project_id", in.projectID);
    backend.text("dir", in.dir);
    backend.text("remote",
                 in.siteRemote.is_string() ? std::string_view(in.siteRemote.get_string()) : std::string_view());
    if (in.fileName.is_string()) backend.value("name", in.fileName);
    backend.end();
  } else {
    o.boolean("setup_required", true);
    if (!in.notOpened.empty()) o.text("project_error", in.notOpened);
  }
  o.end();
  text.push_back('\n');
}

// The last answer this thread gave and what it was made from. Its user
// member is the one account the answer is about: another request's account
// takes its place in a copy.
struct keptStatus {
  statusInputs inputs;
  std::string text;
  size_t userAt = 0, userLen = 0;  // the user member's value in text
  bool valid = false;
};

}  // namespace

const std::string& statusAnswer(const Server& s, http::Request& r, bool mayKeep) {
  // The files this answer reads through caches are checked once for it.
  platform::Changes::Moment moment;
  thread_local statusInputs in;
  gatherInputs(s, r, in);
  thread_local std::string made;
  if (!mayKeep) {
    made.clear();
    writeStatus(s, r, in, made);
    return made;
  }
  thread_local keptStatus kept;
  if (!kept.valid || !sameInputs(kept.inputs, in)) {
    // The text's room is reused by the next answer.
    kept.valid = false;
    kept.text.clear();
    size_t userEnd = 0;
    writeStatus(s, r, in, kept.text, &kept.userAt, &userEnd);
    kept.userLen = userEnd - kept.userAt;
    std::swap(kept.inputs, in);
    kept.inputs.keptAgent = s.P().agent;
    if (kept.inputs.keptAgent.lock().get() != kept.inputs.agent) return kept.text;  // replaced meanwhile: not kept
    kept.inputs.cert.keep();
    kept.inputs.update.keep();
    kept.inputs.assistant.keep();
    kept.valid = true;
    return kept.text;
  }
  // The same answer; for another account, with that account in it.
  thread_local std::string user;
  user.clear();
  writeUser(r, user);
  if (std::string_view(kept.text).substr(kept.userAt, kept.userLen) == user) return kept.text;
  made.assign(kept.text, 0, kept.userAt);
  made.append(user);
  made.append(kept.text, kept.userAt + kept.userLen);
  return made;
}

void apiStatus(const Server& s, http::ResponseWriter& w, http::Request& r) {
  writeJSONText(w, statusAnswer(s, r, true));
}

void registerStatus(Registry& r) {
  r.api[kApiStatus] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiStatus(s, w, req);
  };
}

}  // namespace pelmar::server
