// Completions outside any chat: the model is chosen from the family's model
// list and resolved on one settings snapshot, then the call runs without any
// lock of the assistant.
#include <algorithm>

#include "assistant/assistant.h"
#include "assistant/model_ops.h"
#include "assistant/models/browsermodel.h"
#include "assistant/models/cli_catalog.h"
#include "assistant/models/settings.h"
#include "base/format.h"
#include "i18n/i18n.h"

namespace pelmar::assistant {

namespace cmp = assistant::complete;

namespace {

// The entry of the list with that id.
std::optional<config::LLM> listed(const std::vector<config::LLM>& models, std::string_view id) {
  // The first match wins, and it is returned as a copy that does not depend on the list.
  for (const config::LLM& m : models)
    if (m.ID == id) return m;
  return std::nullopt;
}

}  // namespace

// Record is set only when the options ask for usage. Its callback holds opts_ and the workspace as
// they are now, not this, so a line carries the workspace from the start of the call.
cmp::Env Assistant::completeEnv() {
  cmp::Env env = CompleteEnv(registry());
  if (opts_->RecordUsage)
    env.Record = [opts = opts_, ws = Workspace()](const usage::UsageRecord& u) {
      // The record arrives const, so the workspace is filled in on a copy.
      usage::UsageRecord rec = u;
      rec.Workspace = ws;
      opts->RecordUsage(rec);
    };
  return env;
}

base::Result<std::string> Assistant::completeLLM(const base::Context& ctx, const std::string& system,
                                                 const std::string& prompt, const std::string& thinking,
                                                 const config::LLM& model) {
  // Resolving comes first, and its error ends the call before an Env is built or a model is asked.
  config::Resolved r = registry().Resolve(model);
  if (!r.Err.ok()) return r.Err.error();
  return cmp::completeLLM(ctx, completeEnv(), r.Model, system, prompt, thinking);
}

// Shared path of Complete, CompleteAgent and CompleteBrowser. An empty modelID means the default
// choice.
base::Result<std::string> Assistant::complete(const base::Context& ctx, const std::string& system,
                                              const std::string& prompt, const std::string& modelID,
                                              const std::string& thinking) {
  (void)registry().RefreshLumbraModels(ctx, false);  // its result and error are not used here
  Registry& r = registry();
  // The list and the choice are both made from this one snapshot, so a settings change in between
  // cannot mix two states.
  auto set = cfg_->Current();
  std::vector<config::LLM> models = r.Models(*set);
  config::LLM m = r.Choose(*set, models, r.Mix());
  // An id that is not in the list is no error here: the default choice stays. ModelFor, by
  // contrast, fails on an unknown id.
  if (!modelID.empty())
    if (auto found = listed(models, modelID)) m = std::move(*found);
  return completeLLM(ctx, system, prompt, thinking, m);
}

base::Result<std::string> Assistant::Complete(const base::Context& ctx, const std::string& system,
                                              const std::string& prompt) {
  return complete(ctx, system, prompt, "", "");
}

base::Result<std::string> Assistant::CompleteAgent(const base::Context& ctx, const std::string& system,
                                                   const std::string& prompt) {
  auto id = browserModel(registry());
  // An error stops the call, but an empty id is passed on and gives the default model.
  if (!id.ok()) return id.error();
  return complete(ctx, system, prompt, *id, "off");
}

base::Result<std::string> Assistant::CompleteBrowser(const base::Context& ctx, const std::string& system,
                                                     const std::string& prompt) {
  auto id = browserModel(registry());
  if (!id.ok()) return id.error();
  std::string level = SmallThinking(*cfg_, "browser");
  // An empty level further down would mean the engine's default effort, so an unset one is turned
  // into "off" here.
  return complete(ctx, system, prompt, *id, level.empty() ? "off" : level);
}

base::Result<std::string> Assistant::CompleteWith(const base::Context& ctx, const config::LLM& model,
                                                  const std::string& system, const std::string& prompt) {
  // The caller's model is used as given, with no refresh or choice; the empty level leaves the
  // effort to the engine.
  return completeLLM(ctx, system, prompt, "", model);
}

base::Result<cmp::ToolsAnswer> Assistant::CompleteAgentTools(const base::Context& ctx, const std::string& system,
                                                             const std::vector<cmp::ToolsMessage>& messages,
                                                             const std::vector<cmp::ToolSpec>& tools) {
  (void)registry().RefreshLumbraModels(ctx, false);  // its result and error are not used here
  Registry& r = registry();
  auto set = cfg_->Current();
  std::vector<config::LLM> models = r.Models(*set);
  config::LLM chosen = r.Choose(*set, models, r.Mix());
  auto id = browserModel(r);
  if (!id.ok()) return id.error();
  // As in complete, the default choice stays when no id is set or the id is not listed.
  if (!id->empty())
    if (auto found = listed(models, *id)) chosen = std::move(*found);
  // Uses the same snapshot the model was chosen from.
  config::Resolved res = r.Resolve(*set, chosen);
  if (!res.Err.ok()) return res.Err.error();
  // Both records are needed: the answer names the model by the id of chosen, while the call runs
  // on the resolved one.
  return cmp::CompleteAgentTools(ctx, completeEnv(), chosen, res.Model, system, messages, tools);
}

base::Result<config::LLM> Assistant::ModelFor(const base::Context& ctx, const std::string& provider,
                                              const std::string& model) {
  (void)registry().RefreshLumbraModels(ctx, false);  // its result and error are not used here
  Registry& r = registry();
  auto set = cfg_->Current();
  std::vector<config::LLM> models = r.Models(*set);
  // With a provider the order of the checks matters: turned off, then listed, then command-line
  // agent, then a record made up from the two names.
  if (!provider.empty()) {
    // Tested before the list and the agents, so a provider that is turned off is refused even if
    // its models could be found.
    const auto& off = set->DisabledProviders;
    if (std::find(off.begin(), off.end(), provider) != off.end())
      return i18n::Errorf("服务商「%s」在 设置 → 模型 里关掉了", "Provider \"%s\" is turned off in Settings → Models",
                          provider);
    // An empty model takes the provider's first entry in list order.
    for (const config::LLM& m : models)
      if (m.Provider == provider && (model.empty() || m.Model == model)) return m;
    if (const CLIAgent* a = FindCLIAgent(provider)) {
      if (r.cli().Installed(*a).empty())
        return i18n::KindErrorf(base::Kind::kNotExist, "本机没找到 %s", "%s wasn't found on this computer", a->name);
      config::LLM m;
      // "codex" with "gpt-5" gives "cli:codex/gpt-5"; with an empty model or "codex" itself it
      // gives "cli:codex".
      m.ID = "cli:" + provider + (!model.empty() && model != provider ? "/" + model : "");
      m.Name = a->name;
      m.Provider = provider;
      m.Model = model.empty() ? provider : model;
      return m;
    }
    if (model.empty())
      return i18n::Errorf("服务商「%s」没有登记模型，要写明用哪个模型",
                          "Provider \"%s\" has no models registered; say which model to use", provider);
    // Every provider but "lumbra" must exist in the settings by this point.
    if (provider != "lumbra" && !set->ProviderByID(provider).second)
      return i18n::KindErrorf(base::Kind::kNotExist, "没有这个服务商：%s（到 设置 → 模型 里添加）",
                              "No such provider: %s (add it in Settings → Models)", provider);
    // A model missing from the list is accepted for a known provider, for example "p1:fake-1".
    // Address and key are left unset, as completeLLM resolves the record before using it.
    config::LLM m;
    m.ID = provider + ":" + model;
    m.Name = model;
    m.Provider = provider;
    m.Model = model;
    return m;
  }
  // Without a provider, model is compared with the entries' ids, not with their model names as
  // above.
  if (!model.empty()) {
    if (auto found = listed(models, model)) return *found;
    return i18n::KindErrorf(base::Kind::kNotExist, "没有这个模型：%s（ctx.llm.providers() 里模型的 id）",
                            "No such model: %s (use a model id from ctx.llm.providers())", model);
  }
  // Neither name given: the same default choice as in complete.
  return r.Choose(*set, models, r.Mix());
}

}  // namespace pelmar::assistant
