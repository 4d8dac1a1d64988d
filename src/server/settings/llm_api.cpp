// The model settings API (settings/llm): the providers and models with their
// state but never a stored key, the active model and the small tasks'
// settings, saving and deleting models and providers, the connection test,
// the catalog's defaults for new models and the model ids a provider offers.
//
// Every operation goes to the model settings of the request's assistant
// (agent::Models). A stored key only ever goes to the address it was saved
// with: a provider sent with another address and no key is refused, so the
// connection test and the model listing cannot carry it elsewhere. On a
// server deployment both send their requests under the outbound-address
// policy, so that a member cannot use them to probe the server's network; on
// a single computer the user's provider may be a model server on this
// computer or the local network.
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "agent/agent.h"
#include "agent/models.h"
#include "base/format.h"
#include "base/json.h"
#include "base/reader.h"
#include "brand/brand.h"
#include "config/config.h"
#include "httpc/policy.h"
#include "i18n/i18n.h"
#include "i18n/unavailable.h"
#include "lumbra/host.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"

namespace pelmar::server::settings {

namespace bj = boost::json;

namespace {

// ReadBody hands over at most this many bytes, so a longer update object arrives incomplete and is
// refused as bad JSON.
constexpr size_t kUpdateBody = 4096;
constexpr size_t kModelListBody = 4u << 20;
// Bounds the whole test call through its context; kListLimit does the same for opening and reading
// a model list.
constexpr auto kTestLimit = std::chrono::seconds(60);
constexpr auto kListLimit = std::chrono::seconds(20);

// settingsView sends these to the client in this order, and isLevel accepts no other spelling.
const char* const kLevels[] = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};
const char* const kApis[] = {"openai-completions", "openai-responses", "anthropic-messages"};

// Compares exactly: "High" or " low" is not a level, and callers do not trim the name first.
bool isLevel(std::string_view s) {
  return std::any_of(std::begin(kLevels), std::end(kLevels), [&](const char* l) { return s == l; });
}
// viewModel takes a model's agent flag from this; provider rows get theirs in settingsView from
// being listed by LocalAgents.
bool isAgentProvider(std::string_view p) { return p == "claude-code" || p == "codex"; }

// --- Bodies ---------------------------------------------------------------------

struct modelInput {
  // Shared by saving and by the connection test. An empty id marks a new model, which is what lets
  // `auto` take effect on saving.
  std::string id, name, provider, model;
  int context_window = 0;
  bool images = false;
  bool reasoning = false;
  // Level name to the word stored for it; llmOf refuses unknown names and trims the words.
  std::map<std::string, std::string> thinking_levels;
  // Capitalised because auto is a C++ keyword; the JSON member is still "auto".
  bool Auto = false;
};
// The unnamed pointer only selects the overload for its type and is never read. The same holds for
// the other JSONMembers functions, and a field missing from the list is neither read nor written
// as JSON.
constexpr auto JSONMembers(const modelInput*) {
  using namespace base::json;
  return Members(Member("id", &modelInput::id), Member("name", &modelInput::name),
                 Member("provider", &modelInput::provider), Member("model", &modelInput::model),
                 Member("context_window", &modelInput::context_window), Member("images", &modelInput::images),
                 Member("reasoning", &modelInput::reasoning), Member("thinking_levels", &modelInput::thinking_levels),
                 Member("auto", &modelInput::Auto));
}

struct providerInput {
  // The key fields have an order of precedence, applied in providerOf: api_key, then api_key_env,
  // then whatever is stored under id.
  std::string id, name, api, base_url, api_key, api_key_env;
};
constexpr auto JSONMembers(const providerInput*) {
  using namespace base::json;
  return Members(Member("id", &providerInput::id), Member("name", &providerInput::name),
                 Member("api", &providerInput::api), Member("base_url", &providerInput::base_url),
                 Member("api_key", &providerInput::api_key), Member("api_key_env", &providerInput::api_key_env));
}

struct testBody {
  modelInput model;
  // Present when the test should use provider data from the form; absent when the model's own
  // provider is to be resolved from the saved settings.
  std::optional<providerInput> provider;
};
constexpr auto JSONMembers(const testBody*) {
  using namespace base::json;
  return Members(Member("model", &testBody::model), Member("provider", &testBody::provider));
}

struct listBody {
  providerInput provider;
};
constexpr auto JSONMembers(const listBody*) {
  return base::json::Members(base::json::Member("provider", &listBody::provider));
}

struct defaultsBody {
  // One protocol for all the model ids of the request.
  std::string api;
  std::vector<std::string> models;
};
constexpr auto JSONMembers(const defaultsBody*) {
  using namespace base::json;
  return Members(Member("api", &defaultsBody::api), Member("models", &defaultsBody::models));
}

// Absent members change nothing.
struct updateBody {
  // For these plain strings empty means absent, so an update cannot set them to empty. `provider`
  // is no setting of its own: it names the row that `enabled` switches.
  std::string active, thinking, provider;
  std::optional<bool> enabled;
  // Optional, because an empty string is a value here: it reaches the setter, while an absent
  // member does not.
  std::optional<std::string> title_thinking, browser_thinking;
  std::optional<bool> browser_debug;
  std::optional<std::string> browser_model;
  std::optional<bool> auto_title;
  std::optional<std::string> title_model;
};
constexpr auto JSONMembers(const updateBody*) {
  using namespace base::json;
  return Members(
      Member("active", &updateBody::active), Member("thinking", &updateBody::thinking),
      Member("provider", &updateBody::provider), Member("enabled", &updateBody::enabled),
      Member("title_thinking", &updateBody::title_thinking), Member("browser_thinking", &updateBody::browser_thinking),
      Member("browser_debug", &updateBody::browser_debug), Member("browser_model", &updateBody::browser_model),
      Member("auto_title", &updateBody::auto_title), Member("title_model", &updateBody::title_model));
}

// --- Views ----------------------------------------------------------------------

struct providerView {
  std::string id, name;
  bool builtin = false;
  std::string api, base_url, api_key_env;
  // True for a stored key only. A key that comes from the environment variable leaves this false
  // although key_hint may be filled.
  bool has_key = false;
  std::string key_hint;
  bool ready = false;
  // The reason the provider can't be used, in the user's language; empty exactly when ready is
  // true.
  std::string error;
  bool agent = false;
  bool disabled = false;
};
constexpr auto JSONMembers(const providerView*) {
  using namespace base::json;
  // The record's key has no member here; has_key and key_hint are all the client learns of it. The
  // flags marked kOmitEmpty appear only when true.
  return Members(Member("id", &providerView::id), Member("name", &providerView::name),
                 Member("builtin", &providerView::builtin), Member("api", &providerView::api),
                 Member("base_url", &providerView::base_url), Member("api_key_env", &providerView::api_key_env),
                 Member("has_key", &providerView::has_key), Member("key_hint", &providerView::key_hint),
                 Member("ready", &providerView::ready), Member("error", &providerView::error),
                 Member("agent", &providerView::agent, kOmitEmpty),
                 Member("disabled", &providerView::disabled, kOmitEmpty));
}

// One row of the model list, filled by viewModel. Saving a model answers with the same shape, so
// the client can replace a single row.
struct modelView {
  std::string id, name, label, provider;
  bool builtin = false;
  std::string model;
  int context_window = 0;
  bool images = true;
  bool reasoning = false;
  std::optional<config::Pricing> pricing;
  bool ready = false;
  std::string error;
  bool agent = false;
  // The levels this model offers, as opposed to the full list that settingsView sends under the
  // same name at the top.
  std::vector<std::string> thinking_levels;
  std::string thinking_source;
  std::map<std::string, std::string> thinking_custom;
};
constexpr auto JSONMembers(const modelView*) {
  using namespace base::json;
  return Members(Member("id", &modelView::id), Member("name", &modelView::name), Member("label", &modelView::label),
                 Member("provider", &modelView::provider), Member("builtin", &modelView::builtin),
                 Member("model", &modelView::model), Member("context_window", &modelView::context_window),
                 Member("images", &modelView::images), Member("reasoning", &modelView::reasoning),
                 Member("pricing", &modelView::pricing, kOmitEmpty), Member("ready", &modelView::ready),
                 Member("error", &modelView::error), Member("agent", &modelView::agent, kOmitEmpty),
                 Member("thinking_levels", &modelView::thinking_levels),
                 Member("thinking_source", &modelView::thinking_source),
                 Member("thinking_custom", &modelView::thinking_custom, kOmitEmpty));
}

// The last n characters of s (code points).
std::string lastChars(const std::string& s, size_t n) {
  // Walks back from the end byte by byte; a string with fewer than n characters comes back whole.
  size_t i = s.size();
  for (size_t count = 0; i > 0 && count < n;) {
    --i;
    // UTF-8 continuation bytes look like 10xxxxxx and are not counted, so the cut falls on a
    // character's first byte. For "aé" (61 C3 A9) and n = 1, A9 is passed over, C3 counts, and "é"
    // is returned.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  }
  return s.substr(i);
}

// The key a provider uses: the stored one, else its key variable's value.
std::string keyOf(const config::Provider& p) {
  // The stored key wins even when a variable is named too; the variable is looked up on each call,
  // and the result is empty if neither gives a key.
  if (!p.APIKey.empty()) return p.APIKey;
  return p.APIKeyEnv.empty() ? std::string() : config::Lookup(p.APIKeyEnv);
}

// Describes a provider from its record and the environment alone; nothing is sent to it, so ready
// means complete, not reachable.
providerView viewProvider(const config::Provider& p) {
  providerView v;
  v.id = p.ID;
  v.name = p.Name;
  v.api = p.Api;
  v.base_url = p.BaseURL;
  v.api_key_env = p.APIKeyEnv;
  v.has_key = !p.APIKey.empty();
  const std::string key = keyOf(p);
  // The hint needs a key of at least 8 bytes: "abcdefgh" shows as "…efgh", while a 7-byte key gets
  // no hint, as four characters would be more than half of it.
  if (key.size() > 7) v.key_hint = "…" + lastChars(key, 4);
  // The first missing piece is reported, in the order a user would fill them in. The last branch
  // is reached only with a variable named and no stored key, so its message always has a name to
  // show.
  if (p.BaseURL.empty())
    v.error = i18n::T("没填地址", "No URL");
  else if (p.APIKey.empty() && p.APIKeyEnv.empty())
    v.error = i18n::T("缺 API Key", "No API key");
  else if (key.empty())
    v.error = i18n::Tf("环境变量 %s 是空的", "Environment variable %s is empty", p.APIKeyEnv);
  v.ready = v.error.empty();
  return v;
}

// Combines the saved record with two computed parts: the thinking levels come from the agent, and
// readiness from resolving the model against its provider.
modelView viewModel(pelmar::agent::Agent& ag, pelmar::agent::Models& ops, const config::LLM& m) {
  modelView v;
  v.id = m.ID;
  v.name = m.Name;
  v.label = m.Label();
  v.provider = m.Provider;
  // The ID prefix is what marks a platform model; settingsView hides models by the same prefix
  // when signed out.
  v.builtin = base::HasPrefix(m.ID, "lumbra:");
  v.model = m.Model;
  v.context_window = m.ContextWindow;
  v.images = m.Vision();
  v.reasoning = m.Reasoning;
  v.pricing = m.Pricing;
  v.agent = isAgentProvider(m.Provider);
  // A local copy, so its lists can be moved into the view.
  pelmar::agent::ThinkingInfo t = ag.ModelThinking(m);
  v.thinking_levels = std::move(t.levels);
  v.thinking_source = std::move(t.source);
  v.thinking_custom = std::move(t.custom);
  // Only the outcome is used. A model that does not resolve still gets its row, with the reason in
  // error, and does not fail the whole view.
  config::Resolved r = ops.Resolve(m);
  v.ready = r.Err.ok();
  if (!r.Err.ok()) v.error = r.Err.error().Message();
  return v;
}

// --- Input checks ---------------------------------------------------------------

// A model input as a validated record (`auto` is not part of it).
base::Result<config::LLM> llmOf(const modelInput& in) {
  config::LLM m;
  m.ID = base::TrimSpace(in.id);
  m.Name = base::TrimSpace(in.name);
  m.Provider = base::TrimSpace(in.provider);
  m.Model = base::TrimSpace(in.model);
  // Negative windows become 0; -5 and 0 are stored alike.
  m.ContextWindow = std::max(in.context_window, 0);
  m.Images = in.images;
  m.Reasoning = in.reasoning;
  if (m.Model.empty()) return i18n::KindErrorf(base::Kind::kInvalid, "填一下模型 id", "Enter a model id");
  // One unknown level refuses the whole input. The level name must match exactly, but the word is
  // trimmed and may be empty.
  for (const auto& [level, word] : in.thinking_levels) {
    if (!isLevel(level))
      return i18n::KindErrorf(base::Kind::kInvalid, "不认识的思考档位：%s", "Unknown thinking level: %s", level);
    m.ThinkingLevels[level] = base::TrimSpace(word);
  }
  return m;
}

// An address without white space around it and without trailing slashes.
std::string normAddress(std::string_view url) {
  // " host/v1// " becomes "host/v1". This lets two spellings of one address compare equal and lets
  // a path be appended with a single slash. Input of slashes alone ends up empty and counts as no
  // address.
  std::string s = base::TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A provider input as a validated record. Without a key of its own it keeps
// the stored provider's key and key variable, but a stored key only for the
// address it was saved with.
base::Result<config::Provider> providerOf(pelmar::agent::Models& ops, const providerInput& in) {
  config::Provider p;
  p.ID = base::TrimSpace(in.id);
  p.Name = base::TrimSpace(in.name);
  p.Api = base::TrimSpace(in.api);
  // Normalised before anything else uses it: the check for a missing address, the comparison with
  // the stored one and the saved record all rely on this form.
  p.BaseURL = normAddress(in.base_url);
  if (std::none_of(std::begin(kApis), std::end(kApis), [&](const char* a) { return p.Api == a; }))
    return i18n::KindErrorf(base::Kind::kInvalid,
                            "协议只支持 openai-completions / openai-responses / anthropic-messages",
                            "Only openai-completions / openai-responses / anthropic-messages are supported");
  if (p.BaseURL.empty()) return i18n::KindErrorf(base::Kind::kInvalid, "填一下 Base URL", "Enter a Base URL");
  // A provider without a name shows its address.
  if (p.Name.empty()) p.Name = p.BaseURL;
  // The first source given wins: a key in the input, then a variable in the input, then the stored
  // record. In the first two cases the other field stays empty, so saving drops the earlier source
  // instead of keeping both.
  if (std::string key = base::TrimSpace(in.api_key); !key.empty()) {
    p.APIKey = key;
  } else if (std::string env = base::TrimSpace(in.api_key_env); !env.empty()) {
    p.APIKeyEnv = env;
  } else if (!p.ID.empty()) {
    // An id that is not stored adds nothing and ends at the missing-key check below.
    if (auto stored = ops.Provider(p.ID)) {
      // Both sides are normalised, so adding or removing a trailing slash keeps the key. Any other
      // difference, even in the path, asks for it again.
      if (!stored->APIKey.empty() && normAddress(stored->BaseURL) != p.BaseURL)
        return i18n::KindErrorf(base::Kind::kInvalid, "Base URL 改了，要重新填一下 API Key",
                                "The Base URL changed: enter the API key again");
      p.APIKey = stored->APIKey;
      p.APIKeyEnv = stored->APIKeyEnv;
    }
  }
  // Whatever the source, a key must exist by now. A named variable has to hold a value at this
  // moment, and without one the input is refused as having no key.
  if (p.APIKey.empty()) {
    if (!p.APIKeyEnv.empty() && config::Lookup(p.APIKeyEnv).empty())
      return i18n::KindErrorf(base::Kind::kInvalid,
                              "环境变量 %s 是空的：Pelmar 读的是启动它的终端（或登录 shell）的环境变量",
                              "Environment variable %s is empty: Pelmar reads the environment of the terminal (or "
                              "login shell) that started it",
                              p.APIKeyEnv);
    if (p.APIKeyEnv.empty()) return i18n::KindErrorf(base::Kind::kInvalid, "填一下 API Key", "Enter an API key");
  }
  return p;
}

// --- The settings view ------------------------------------------------------------

pelmar::agent::Models* opsOf(const Server& s, http::ResponseWriter& w) {
  // On null the 500 answer has already been written, so a caller has to return without writing
  // anything more.
  pelmar::agent::Models* ops = projectAgent(s)->ModelOps();
  if (!ops) fail(w, 500, i18n::Unavailable());
  return ops;
}

// Builds the complete answer for reading and for most changes. Refreshing comes before the
// snapshot, so newly fetched models are already in it, and the disabled flags come after all three
// kinds of provider rows are collected.
bj::value settingsView(const Server& s, http::Request& r, pelmar::agent::Models& ops) {
  pelmar::agent::Agent& ag = *projectAgent(s);
  // The platform's list, and the command-line catalogs when asked.
  const std::string refresh = r.Query().Get("refresh");
  // A failed refresh does not fail the view: the error is kept for the platform's row, and the
  // rest is listed as usual.
  std::optional<base::Error> platformErr = ops.RefreshLumbraModels(r.ctx, refresh == "1");
  if (refresh == "agents") ops.RefreshCLIModels();
  // The settings and whether the platform is signed in.
  pelmar::agent::ModelSettings set = ops.Snapshot();
  // Decides two things together: whether the platform has a provider row and whether its models
  // are listed. A model is therefore not shown without its provider.
  const bool signedIn = pelmar::lumbra::ReadToken(loginHost(s)).ok();
  // Providers: the platform, the configured ones, the installed agents.
  std::vector<providerView> providers;
  // The platform has no record in set.Providers, so its row is put together here and comes first.
  if (signedIn) {
    providerView v;
    v.id = "lumbra";
    v.name = i18n::T("lumbra 平台", "lumbra platform");
    v.builtin = true;
    v.api = "openai-completions";
    v.ready = !platformErr;
    if (platformErr) v.error = platformErr->Message();
    providers.push_back(std::move(v));
  }
  for (const config::Provider& p : set.Providers) providers.push_back(viewProvider(p));
  // Used twice: as the source of the agents' rows, and unchanged as the "agents" member, which
  // also keeps entries without a path.
  bj::value agents = ops.LocalAgents();
  if (agents.is_array())
    for (const bj::value& a : agents.get_array()) {
      const bj::object* o = a.if_object();
      const bj::value* path = o ? o->if_contains("path") : nullptr;
      // Only an agent with a non-empty path gets a row. An entry that is not an object leaves path
      // null and is skipped as well.
      if (!path || !path->is_string() || path->get_string().empty()) continue;
      providerView v;
      if (const bj::value* id = o->if_contains("id"); id && id->is_string()) v.id = id->get_string();
      if (const bj::value* name = o->if_contains("name"); name && name->is_string())
        v.name = std::string(name->get_string()) + i18n::T("（本机）", " (this computer)");
      v.agent = true;
      v.ready = true;
      providers.push_back(std::move(v));
    }
  // Switched-off rows.
  const std::vector<std::string> disabled = ops.DisabledProviders();
  // Matches by id across all rows. A switched-off provider stays in the list with its ready and
  // error values untouched.
  for (providerView& v : providers) v.disabled = std::find(disabled.begin(), disabled.end(), v.id) != disabled.end();
  // Models, the platform's only when signed in.
  bj::array models;
  for (const config::LLM& m : set.Models) {
    // The models stay in the settings; they are only left out of this answer and return after
    // signing in.
    if (!signedIn && base::HasPrefix(m.ID, "lumbra:")) continue;
    models.push_back(base::json::ToValue(viewModel(ag, ops, m)));
  }
  // The settings around the lists: thinking levels, titles, the browser model.
  bj::array providerList;
  for (const providerView& v : providers) providerList.push_back(base::json::ToValue(v));
  bj::array levels;
  for (const char* l : kLevels) levels.push_back(bj::string(l));
  // The setting pair is read in one call, just as apiLLMUpdate writes it in one call.
  const auto [autoTitle, titleModel] = ops.TitleSettings();
  bj::object o;
  o["providers"] = std::move(providerList);
  o["models"] = std::move(models);
  o["agents"] = std::move(agents);
  o["active"] = set.Active;
  o["thinking"] = set.Thinking;
  o["thinking_levels"] = std::move(levels);
  // Worked out for the model the agent is using, since the chosen level may not be what that model
  // gets; "thinking" above holds the choice as saved.
  o["thinking_effective"] = ag.EffectiveThinking(set.Thinking, ag.LLM().Model);
  o["auto_title"] = autoTitle;
  o["title_model"] = titleModel;
  o["browser_model"] = ops.BrowserModel();
  o["title_thinking"] = ops.SmallThinking("title");
  o["browser_thinking"] = ops.SmallThinking("browser");
  o["browser_debug"] = ops.BrowserDebug();
  return o;
}

// Reading can also start a refresh, through the "refresh" query parameter that settingsView
// evaluates.
void apiLLMGet(const Server& s, http::ResponseWriter& w, http::Request& r) {
  pelmar::agent::Models* ops = opsOf(s, w);
  if (!ops) return;
  writeJSON(w, settingsView(s, r, *ops));
}

// A body that is not a JSON object of the update's members is refused before
// anything changes.
void apiLLMUpdate(const Server& s, http::ResponseWriter& w, http::Request& r) {
  pelmar::agent::Models* ops = opsOf(s, w);
  if (!ops) return;
  updateBody b;
  auto text = r.ReadBody(kUpdateBody);
  if (!text.ok()) return fail(w, 400, errBadJSON());
  auto v = base::json::ParseFirst(*text);
  // A JSON array, string or number is refused before binding, as is a member of the wrong type. An
  // empty object passes and changes nothing.
  if (!v.ok() || !v->is_object() || !base::json::Bind(*v, b).ok()) return fail(w, 400, errBadJSON());

  // PELMAR_TRY leaves the lambda at the first error, so later settings are not touched. Nothing
  // here undoes the setters that ran before it.
  auto apply = [&]() -> base::Status {
    if (!b.active.empty()) PELMAR_TRY(ops->SetActiveModel(b.active));
    if (!b.thinking.empty()) PELMAR_TRY(ops->SetThinking(b.thinking));
    // Takes effect only when both members are present; a provider without enabled, or the reverse,
    // is ignored.
    if (!b.provider.empty() && b.enabled) PELMAR_TRY(ops->SetProviderEnabled(b.provider, *b.enabled));
    if (b.title_thinking) PELMAR_TRY(ops->SetSmallThinking("title", *b.title_thinking));
    if (b.browser_thinking) PELMAR_TRY(ops->SetSmallThinking("browser", *b.browser_thinking));
    if (b.browser_debug) PELMAR_TRY(ops->SetBrowserDebug(*b.browser_debug));
    if (b.browser_model) PELMAR_TRY(ops->SetBrowserModel(*b.browser_model));
    // Both go over as optionals, so the setter can tell which of the two was sent.
    if (b.auto_title || b.title_model) PELMAR_TRY(ops->SetTitleSettings(b.auto_title, b.title_model));
    return base::Ok();
  };
  if (auto st = apply(); !st.ok()) return fail(w, 400, st.error());
  // The answer is the view after the change, so the client need not ask again.
  writeJSON(w, settingsView(s, r, *ops));
}

void apiLLMSaveModel(const Server& s, http::ResponseWriter& w, http::Request& r) {
  pelmar::agent::Models* ops = opsOf(s, w);
  if (!ops) return;
  modelInput in;
  if (auto st = readJSON(r, in); !st.ok()) return fail(w, 400, st.error());
  auto m = llmOf(in);
  if (!m.ok()) return fail(w, 400, m.error());
  // Catalog values replace the sent window, images and reasoning, but only for a new model: with
  // an id the user's own values stand. A model the catalog does not know keeps the sent values
  // too.
  if (in.Auto && m->ID.empty()) {
    pelmar::agent::CatalogDefaults d = ops->CatalogDefaultsFor(*m);
    if (d.found) {
      // The catalog's window is wider than the record's int: 3,000,000,000 becomes 2,147,483,647
      // and a negative value 0, where a bare cast could change the sign.
      m->ContextWindow = static_cast<int>(std::clamp<int64_t>(d.window, 0, INT32_MAX));
      m->Images = d.images;
      m->Reasoning = d.reasoning;
    }
  }
  auto saved = ops->SaveModel(std::move(*m));
  if (!saved.ok()) return fail(w, 400, saved.error());
  // Built from the record SaveModel returned, not from the input, so the client sees what was
  // stored.
  writeJSON(w, base::json::ToValue(viewModel(*projectAgent(s), *ops, *saved)));
}

void apiLLMDeleteModel(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& id) {
  pelmar::agent::Models* ops = opsOf(s, w);
  if (!ops) return;
  if (auto st = ops->DeleteModel(id); !st.ok()) return fail(w, 400, st.error());
  // Deleting answers with the whole view, unlike saving, which returns just the one row.
  writeJSON(w, settingsView(s, r, *ops));
}

void apiLLMSaveProvider(const Server& s, http::ResponseWriter& w, http::Request& r) {
  pelmar::agent::Models* ops = opsOf(s, w);
  if (!ops) return;
  providerInput in;
  if (auto st = readJSON(r, in); !st.ok()) return fail(w, 400, st.error());
  // Runs before saving, so an edit without a key reaches SaveProvider with the stored key already
  // filled in.
  auto p = providerOf(*ops, in);
  if (!p.ok()) return fail(w, 400, p.error());
  auto saved = ops->SaveProvider(std::move(*p));
  if (!saved.ok()) return fail(w, 400, saved.error());
  // The saved record holds the key; viewProvider reduces it to the hint.
  writeJSON(w, base::json::ToValue(viewProvider(*saved)));
}

void apiLLMDeleteProvider(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& id) {
  pelmar::agent::Models* ops = opsOf(s, w);
  if (!ops) return;
  if (auto st = ops->DeleteProvider(id); !st.ok()) return fail(w, 400, st.error());
  // The full view again, as the models that depended on this provider may now show another state.
  writeJSON(w, settingsView(s, r, *ops));
}

// --- Connection test and model listing ---------------------------------------------

// The host of an http or https address, or the reason it is not one.
base::Result<std::string> hostOf(const std::string& url) {
  // An absolute URI needs a scheme and allows no fragment, so "host/v1" and an address with "#x"
  // both fail here.
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return base::Invalid(u.error().message());
  if (u->scheme() != "http" && u->scheme() != "https")
    return base::Invalid("unsupported scheme " + std::string(u->scheme()));
  if (u->host().empty()) return base::Invalid("no host");
  return std::string(u->host());
}

// Whether the connection test and the model listing may reach loopback and
// private addresses.
bool providerMayBePrivate(const Server& s) { return !configOf(s)->Server || brand::AllowPrivateFetch(); }

// Checks the input, builds a complete record, checks its address and only then calls the model.
// Faults found before the call answer 400, a failed call 502. Nothing is saved.
void apiLLMTest(const Server& s, http::ResponseWriter& w, http::Request& r) {
  pelmar::agent::Models* ops = opsOf(s, w);
  if (!ops) return;
  testBody b;
  if (auto st = readJSON(r, b); !st.ok()) return fail(w, 400, st.error());
  auto m = llmOf(b.model);
  if (!m.ok()) return fail(w, 400, m.error());
  config::LLM rec = std::move(*m);
  // With a provider in the body, edits can be tried before saving; providerOf still applies the
  // rule for stored keys.
  if (b.provider) {
    auto p = providerOf(*ops, *b.provider);
    if (!p.ok()) return fail(w, 400, p.error());
    // Cleared because the record now carries its own protocol, address and key instead of pointing
    // at a saved provider.
    rec.Provider.clear();
    rec.Api = p->Api;
    rec.BaseURL = p->BaseURL;
    rec.APIKey = keyOf(*p);
    if (auto st = rec.Ready(); !st.ok()) return fail(w, 400, st.error());
  } else {
    // Without a provider in the body, the saved one named by the model supplies the missing parts.
    config::Resolved res = ops->Resolve(rec);
    if (!res.Err.ok()) return fail(w, 400, res.Err.error());
    rec = std::move(res.Model);
  }
  // The address the test goes to passes the outbound policy first.
  const bool allowPrivate = providerMayBePrivate(s);
  // A resolved record may have no address; then there is no host to check here.
  if (!rec.BaseURL.empty()) {
    auto host = hostOf(rec.BaseURL);
    if (!host.ok())
      return fail(
          w, 400,
          i18n::KindErrorf(base::Kind::kInvalid, "Base URL 不对：%v", "Invalid Base URL: %v", host.error().Message()));
    if (auto st = httpc::checkTarget(*host, allowPrivate); !st.ok()) return fail(w, 400, st.error());
  }
  // Redirects pass the same policy in the engine's transport.
  base::Context ctx = base::Context::WithTimeout(r.ctx, kTestLimit);
  // The steady clock keeps a change of the system time out of the measured milliseconds.
  const auto start = std::chrono::steady_clock::now();
  auto reply = ops->TestLLM(ctx, rec);
  if (!reply.ok()) return fail(w, 502, reply.error());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  writeJSON(w, bj::object{{"ok", true}, {"reply", *reply}, {"ms", ms}});
}

// Looks up what the form should suggest for models not yet saved. Nothing is stored, and the
// answer is an object keyed by model id, so an id sent twice appears once.
void apiLLMModelDefaults(const Server& s, http::ResponseWriter& w, http::Request& r) {
  pelmar::agent::Models* ops = opsOf(s, w);
  if (!ops) return;
  defaultsBody b;
  if (auto st = readJSON(r, b); !st.ok()) return fail(w, 400, st.error());
  bj::object out;
  for (const std::string& id : b.models) {
    config::LLM m;
    m.Model = id;
    m.Api = b.api;
    // Assumed for the lookup only; replaced by the result before the thinking levels are asked
    // for.
    m.Reasoning = true;
    pelmar::agent::CatalogDefaults d = ops->CatalogDefaultsFor(m);
    // A model missing from the catalog still gets an entry, with a window of 0 and images and
    // reasoning on; "catalog" tells the client that these are not catalog values.
    if (!d.found) d = {0, true, true, false};
    // Has to come before ModelThinking, which is given this record.
    m.Reasoning = d.reasoning;
    pelmar::agent::ThinkingInfo t = projectAgent(s)->ModelThinking(m);
    bj::object o;
    o["context_window"] = d.window;
    o["images"] = d.images;
    o["reasoning"] = d.reasoning;
    o["catalog"] = d.found;
    bj::array levels;
    for (const std::string& l : t.levels) levels.push_back(bj::string(l));
    o["thinking_levels"] = std::move(levels);
    o["thinking_source"] = t.source;
    // Left out when empty, as in modelView, so the client can treat both shapes alike.
    if (!t.custom.empty()) {
      bj::object custom;
      for (const auto& [k, v] : t.custom) custom[k] = v;
      o["thinking_custom"] = std::move(custom);
    }
    out[id] = std::move(o);
  }
  writeJSON(w, bj::object{{"models", std::move(out)}});
}

// A provider's model ids, or (unsupported set) why it offers no usable list.
struct modelListing {
  std::vector<std::string> models;
  // Kept apart from a failure: the provider was reached, and apiLLMProviderModels passes this on
  // as a normal answer with an empty list.
  std::optional<base::Error> unsupported;
};

// Has two ways to fail. The Result is an error when the address is invalid or the connection
// breaks; when the provider answers with something other than a usable list, the Result is fine
// and `unsupported` gives the reason.
base::Result<modelListing> providerModels(const base::Context& ctx, const config::Provider& p, bool allowPrivate) {
  // The address: an anthropic provider may be saved with its /v1.
  std::string url = p.BaseURL;
  // A base ending in /v1 gets "/models?limit=1000", any other anthropic base
  // "/v1/models?limit=1000". The other protocols get plain "/models", so their base has to contain
  // its version part. providerOf has already removed trailing slashes.
  if (p.Api == "anthropic-messages")
    url += base::HasSuffix(url, "/v1") ? "/models?limit=1000" : "/v1/models?limit=1000";
  else
    url += "/models";
  // Only the form of the address is checked here; the host it returns is not used, as the client
  // below applies the policy itself.
  if (auto host = hostOf(url); !host.ok())
    return i18n::KindErrorf(base::Kind::kInvalid, "Base URL 不对：%v", "Invalid Base URL: %v", host.error().Message());
  // The key goes in the header the provider's dialect reads.
  httpc::Request req;
  req.url = url;
  const std::string key = keyOf(p);
  if (p.Api == "anthropic-messages") {
    req.header.Set("x-api-key", key);
    // The Anthropic API expects a version header with each request.
    req.header.Set("anthropic-version", "2023-06-01");
  } else {
    req.header.Set("authorization", "Bearer " + key);
  }
  // The request goes out under the outbound-address policy.
  httpc::Client client = httpc::newFetchClient(std::chrono::milliseconds(0), allowPrivate);
  // Returns with the head while the body is still unread, so the status is judged before anything
  // is downloaded.
  auto opened = client.Open(ctx, req);
  if (!opened.ok())
    return i18n::KindErrorf(base::Kind::kNotConnected, "连不上 %s：%v", "Can't reach %s: %v", url,
                            opened.error().Message());
  modelListing out;
  const int status = opened->response.status;
  // 401 and 403: the provider refused, most often the key.
  if (status == 401 || status == 403) {
    out.unsupported = i18n::Errorf(
        "服务商拒绝了读模型列表（HTTP %d）：可能是 key 不对，也可能它不开放这个接口",
        "The provider refused to list models (HTTP %d): the key may be wrong, or it doesn't offer this endpoint",
        status);
    return out;
  }
  // Any other status but 200: this provider lists no models.
  if (status != 200) {
    out.unsupported =
        i18n::Errorf("这个服务商不提供模型列表（HTTP %d）", "This provider doesn't list its models (HTTP %d)", status);
    return out;
  }
  // At most 4 MiB of the answer: a longer one is no list either.
  auto notAList = [&] {
    // out.models is filled only at the very end, so leaving through this lambda never returns part
    // of a list.
    out.unsupported = i18n::New("服务商返回的不是模型列表", "The provider didn't return a model list");
    return out;
  };
  auto body = base::ReadAllFrom(*opened->body, kModelListBody);
  if (!body.ok()) {
    // Too long means the provider answered, but not with a list; any other read error is a broken
    // connection and becomes an error Result.
    if (base::Is(body.error(), base::Kind::kTooLarge)) return notAList();
    return i18n::KindErrorf(base::Kind::kNotConnected, "连不上 %s：%v", "Can't reach %s: %v", url,
                            body.error().Message());
  }
  // The ids: non-empty, once each, sorted by bytes.
  auto v = base::json::Parse(*body);
  if (!v.ok() || !v->is_object()) return notAList();
  const bj::value* data = v->get_object().if_contains("data");
  if (!data || !data->is_array()) return notAList();
  // The set sorts and removes duplicates in one go: "b", "a", "b" comes out as "a", "b".
  std::set<std::string> ids;
  for (const bj::value& item : data->get_array()) {
    // An entry that is not an object, or whose id is not a string, rejects the whole answer. An
    // entry with no id, or an empty one, is merely skipped.
    if (!item.is_object()) return notAList();
    const bj::value* id = item.get_object().if_contains("id");
    if (!id) continue;
    if (!id->is_string()) return notAList();
    if (!id->get_string().empty()) ids.insert(std::string(id->get_string()));
  }
  out.models.assign(ids.begin(), ids.end());
  return out;
}

// Accepts a provider that is not saved yet, under the same key rules as saving, so the form can
// offer models while it is being filled in.
void apiLLMProviderModels(const Server& s, http::ResponseWriter& w, http::Request& r) {
  pelmar::agent::Models* ops = opsOf(s, w);
  if (!ops) return;
  listBody b;
  if (auto st = readJSON(r, b); !st.ok()) return fail(w, 400, st.error());
  auto p = providerOf(*ops, b.provider);
  if (!p.ok()) return fail(w, 400, p.error());
  auto listed = providerModels(base::Context::WithTimeout(r.ctx, kListLimit), *p, providerMayBePrivate(s));
  // Only address and connection errors arrive here; a provider without a list is answered normally
  // below.
  if (!listed.ok()) return fail(w, 502, listed.error());
  bj::array models;
  for (const std::string& id : listed->models) models.push_back(bj::string(id));
  bj::object o;
  // Always present, as an empty array when "unsupported" is set, so the client can read it without
  // a check.
  o["models"] = std::move(models);
  if (listed->unsupported) o["unsupported"] = listed->unsupported->Message();
  writeJSON(w, o);
}

}  // namespace

// Binds the handlers above to their names in the registry. The final string argument is passed on
// only by the two delete handlers, which take it as the id; the others leave it unnamed.
void registerLLMSettings(Registry& r) {
  using R = http::Request;
  using W = http::ResponseWriter;
  using S = std::string;
  r.api[kApiLLMGet] = [](const Server& s, W& w, R& req, const S&) { apiLLMGet(s, w, req); };
  r.api[kApiLLMUpdate] = [](const Server& s, W& w, R& req, const S&) { apiLLMUpdate(s, w, req); };
  r.api[kApiLLMSaveModel] = [](const Server& s, W& w, R& req, const S&) { apiLLMSaveModel(s, w, req); };
  r.api[kApiLLMDeleteModel] = [](const Server& s, W& w, R& req, const S& id) { apiLLMDeleteModel(s, w, req, id); };
  r.api[kApiLLMSaveProvider] = [](const Server& s, W& w, R& req, const S&) { apiLLMSaveProvider(s, w, req); };
  r.api[kApiLLMDeleteProvider] = [](const Server& s, W& w, R& req, const S& id) {
    apiLLMDeleteProvider(s, w, req, id);
  };
  r.api[kApiLLMTest] = [](const Server& s, W& w, R& req, const S&) { apiLLMTest(s, w, req); };
  r.api[kApiLLMModelDefaults] = [](const Server& s, W& w, R& req, const S&) { apiLLMModelDefaults(s, w, req); };
  r.api[kApiLLMProviderModels] = [](const Server& s, W& w, R& req, const S&) { apiLLMProviderModels(s, w, req); };
}

}  // namespace pelmar::server::settings
