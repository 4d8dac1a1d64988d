/*
 * Lists the model providers for functions and forwards their requests with the provider's key put
 * in. The list is made by refreshing the platform's models, reading the settings, grouping the
 * models by provider and turning each provider into one entry whose error explains why it can't be
 * used. A fetch goes through its refusals first (agent, endpoint, path, key), then builds the
 * address and headers and hands the request to the Sender it was given. Both take endpoints and
 * keys from the registry and keep no state here.
 */
#include "assistant/fnmodels/providers.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "assistant/models/cli_catalog.h"
#include "assistant/models/settings.h"
#include "base/codec.h"
#include "base/format.h"
#include "config/config.h"
#include "httpc/policy_fetch.h"
#include "i18n/i18n.h"

namespace pelmar::assistant::fnmodels {

namespace bj = boost::json;

namespace {

// The same two ids are spelled out again in the last loop of llmProviders; an agent added in one
// place must be added in the other.
bool isCLI(std::string_view id) { return id == "claude-code" || id == "codex"; }

// An id without a catalog entry stands for itself, so messages have a name to show.
std::string cliName(const std::string& id) {
  const CLIAgent* a = FindCLIAgent(id);
  return a ? a->name : id;
}

// An agent's models report web search whatever their own setting says. A model without a name
// shows its model id: "gpt-y" with no name is listed as "gpt-y".
bj::object modelEntry(const config::LLM& m, bool cli) {
  return bj::object{{"id", m.ID},
                    {"model", m.Model},
                    {"name", m.Name.empty() ? m.Model : m.Name},
                    {"api", m.Api},
                    {"web_search", cli || m.WebSearch}};
}

bj::object entry(const std::string& id, const std::string& name, const std::string& kind, const std::string& api,
                 const std::string& baseURL, bool builtin, bj::array models, const std::string& error,
                 const std::set<std::string>& disabled) {
  bool enabled = !disabled.count(id);
  // Ready takes both conditions: a disabled agent has no error text and still isn't ready. The
  // object keeps its keys in this order when it is written out.
  return bj::object{{"id", id},
                    {"name", name},
                    {"kind", kind},
                    {"api", api},
                    {"base_url", baseURL},
                    {"builtin", builtin},
                    {"models", std::move(models)},
                    {"enabled", enabled},
                    {"ready", enabled && error.empty()},
                    {"error", error}};
}

// The path with every %XX escape decoded, repeatedly, so that an escape that
// decodes to another escape cannot hide a "..".
std::string decoded(std::string s) {
  // Each round undoes one layer of escaping: "%252e" becomes "%2e", then ".". A round that changes
  // nothing ends the loop early.
  for (int round = 0; round < 4; ++round) {
    std::string out;
    bool changed = false;
    for (size_t i = 0; i < s.size(); ++i) {
      // Both digits must be there: "%2e" has size 3 and passes at i = 0, while a cut-off "%2" is
      // copied as plain text.
      if (s[i] == '%' && i + 2 < s.size() && base::HexValue(s[i + 1]) >= 0 && base::HexValue(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(base::HexValue(s[i + 1]) * 16 + base::HexValue(s[i + 2])));
        i += 2;
        changed = true;
      } else {
        out.push_back(s[i]);
      }
    }
    s = std::move(out);
    if (!changed) break;
  }
  return s;
}

// The ".." is looked for anywhere and not just as a whole segment, so "/a..b" is refused as well.
// An empty path fails the first test.
bool badPath(const std::string& p) {
  return !base::HasPrefix(p, "/") || p.find("://") != std::string::npos || p.find("..") != std::string::npos ||
         p.find('\\') != std::string::npos;
}

}  // namespace

std::vector<bj::object> llmProviders(const base::Context& ctx, Registry& reg) {
  // The platform list, when stale; its error is the platform entry's.
  PlatformList refreshed = reg.RefreshLumbraModels(ctx, false);
  // Read after the refresh, so that platform models it has just brought in can be listed in this
  // same call.
  ModelSettings set = ModelSettingsOf(reg);
  auto disabledList = reg.DisabledProviders();
  std::set<std::string> disabled(disabledList.begin(), disabledList.end());

  // The models by provider, in the settings' order.
  std::map<std::string, bj::array> byProvider;
  std::vector<std::string> agents;
  for (const config::LLM& m : set.Models) {
    bool cli = isCLI(m.Provider);
    byProvider[m.Provider].push_back(modelEntry(m, cli));
    if (cli && std::find(agents.begin(), agents.end(), m.Provider) == agents.end()) agents.push_back(m.Provider);
  }
  // Gives a copy, and an empty array for a provider without models, so each entry can own its
  // list.
  auto modelsOf = [&](const std::string& id) {
    auto it = byProvider.find(id);
    return it == byProvider.end() ? bj::array{} : it->second;
  };

  std::vector<bj::object> out;
  // The platform, always first.
  {
    std::string error, base;
    // An endpoint error, such as not being signed in, takes precedence over a failed refresh.
    // After a failed refresh the address is still shown, but the error keeps the entry from being
    // ready.
    auto ep = reg.ProviderEndpoint("lumbra");
    if (!ep.ok())
      error = ep.error().Message();
    else if (refreshed.err)
      error = refreshed.err->Message();
    if (ep.ok()) base = ep->BaseURL;
    out.push_back(entry("lumbra", i18n::T("lumbra 平台", "lumbra platform"), "api", "openai-completions", base, true,
                        modelsOf("lumbra"), error, disabled));
  }
  // The configured providers.
  for (const config::Provider& p : set.Providers) {
    std::string error;
    // An endpoint can be found and still have an empty key, hence the second check. The address in
    // the entry comes from the settings, so it appears even when the endpoint is refused.
    auto ep = reg.ProviderEndpoint(p.ID);
    if (!ep.ok())
      error = ep.error().Message();
    else if (ep->Key().empty())
      error = i18n::T("缺 API Key", "No API key");
    out.push_back(entry(p.ID, p.Name, "api", p.Api, p.BaseURL, false, modelsOf(p.ID), error, disabled));
  }
  // The command-line agents that offer models, claude-code before codex.
  for (const char* id : {"claude-code", "codex"})
    if (std::find(agents.begin(), agents.end(), id) != agents.end())
      out.push_back(entry(id, cliName(id), "cli", "", "", false, modelsOf(id), "", disabled));
  return out;
}

// The path must pass both as sent and decoded. "/%2e%2e/x" looks harmless as sent but decodes to
// "/../x"; "%2fx" decodes to "/x" but doesn't begin with a slash as sent.
base::Status CheckFetchPath(const std::string& path) {
  if (!badPath(path) && !badPath(decoded(path))) return base::Ok();
  return i18n::KindErrorf(base::Kind::kInvalid,
                          "ctx.llm.fetch 的路径要以 / 开头，接在服务商地址后面（比如 '/responses'）：%q",
                          "ctx.llm.fetch's path must start with / and is appended to the provider's URL (e.g. "
                          "'/responses'): %q",
                          path);
}

base::Result<localfn::FetchResponse> llmFetch(const base::Context& ctx, Registry& reg, const std::string& provider,
                                              const localfn::FetchRequest& req, const Sender& send) {
  // A command-line agent has no address.
  if (isCLI(provider))
    return i18n::KindErrorf(base::Kind::kInvalid,
                            "「%s」是本机的 agent，没有接口地址，ctx.llm.fetch 用不了：换一个 kind 是 api 的服务商",
                            "\"%s\" is a local agent with no API endpoint, so ctx.llm.fetch can't use it: pick a "
                            "provider whose kind is api",
                            cliName(provider));
  // Returns the registry's own error for an unknown or disabled provider. Agents are turned away
  // before this, so that they get their own message.
  PELMAR_ASSIGN(config::Provider ep, reg.ProviderEndpoint(provider));
  PELMAR_TRY(CheckFetchPath(req.URL));

  // The address and the key.
  std::string base = ep.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Read before the request is built; with an empty key nothing is sent.
  std::string key = ep.Key();
  if (key.empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "服务商「%s」缺 API Key：到 设置 → 模型 里填",
                            "Provider \"%s\" has no API key: add it in Settings → Models", ep.Name);

  // The function's headers, never its credentials.
  localfn::FetchRequest out = req;
  // The base has lost its trailing slashes and the path begins with one, so a base ending in
  // "/v1/" and the path "/responses" join as "/v1/responses".
  out.URL = base + req.URL;
  out.Headers.clear();
  for (const auto& [name, value] : req.Headers) {
    // Header names are compared in lower case, so "X-Api-Key" is dropped too. Both names go
    // whichever one the provider uses; otherwise the caller's value could travel beside the real
    // key. Other headers keep their spelling.
    std::string lower = base::ToLower(name);
    if (lower == "authorization" || lower == "x-api-key") continue;
    out.Headers[name] = value;
  }
  // Only a configured provider of this kind takes the bare key; the platform gets a bearer token
  // whatever its endpoint's kind is.
  if (ep.Api == "anthropic-messages" && provider != "lumbra")
    out.Headers["x-api-key"] = key;
  else
    out.Headers["authorization"] = "Bearer " + key;
  return send(ctx, out);
}

// --- The service's sender ---------------------------------------------------------

Sender FetchSender(bool allowPrivate) {
  // The key goes only where the provider's address says: a redirect never
  // carries "x-api-key" (the client itself drops Authorization when a
  // redirect leaves the site). A model's plain answer may take 90 s.
  httpc::FetchOptions o;
  o.allowPrivate = allowPrivate;
  o.whole = std::chrono::seconds(90);
  o.redirectDrop = {"x-api-key"};
  // The options are captured by value, since the sender lives on after this function has returned.
  return [o](const base::Context& ctx, const localfn::FetchRequest& req) { return httpc::PolicyFetch(ctx, req, o); };
}

}  // namespace pelmar::assistant::fnmodels
