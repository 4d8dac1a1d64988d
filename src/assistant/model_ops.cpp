// The model settings of a family (agent::Models) over its registry, its
// command-line catalogs and the settings operations of the models package.
#include "assistant/model_ops.h"

#include "assistant/complete/complete.h"
#include "assistant/models/catalog.h"
#include "assistant/models/cli_catalog.h"
#include "assistant/models/native_config.h"
#include "assistant/models/settings.h"
#include "base/json.h"

namespace pelmar::assistant {

namespace {

// Adapts the agent::Models interface to one registry: calls go to the registry, its command-line
// catalogs, or a free function given the registry or just its configuration. The only state kept
// here is the shared pointer.
class modelOps : public agent::Models {
 public:
  explicit modelOps(std::shared_ptr<Registry> r) : r_(std::move(r)) {}

  // Only the error half of the refresh result is passed on; the rest of it is dropped here.
  std::optional<base::Error> RefreshLumbraModels(const base::Context& ctx, bool force) override {
    return r_->RefreshLumbraModels(ctx, force).err;
  }
  void RefreshCLIModels() override { r_->cli().RefreshCLIModels(); }

  agent::ModelSettings Snapshot() override {
    // One ModelSettingsOf call supplies all four parts, which are then moved out by position, so
    // this order must match the fields of agent::ModelSettings.
    ModelSettings m = ModelSettingsOf(*r_);
    return {std::move(m.Models), std::move(m.Providers), std::move(m.Active), std::move(m.Thinking)};
  }
  std::vector<std::string> DisabledProviders() override { return r_->DisabledProviders(); }
  config::Resolved Resolve(const config::LLM& model) override { return r_->Resolve(model); }
  std::optional<config::Provider> Provider(const std::string& id) override { return r_->Provider(id); }
  boost::json::value LocalAgents() override { return base::json::ToValue(r_->cli().LocalAgents()); }
  agent::CatalogDefaults CatalogDefaultsFor(const config::LLM& model) override {
    // The namespace prefix on the call is required: this member hides the free function of the
    // same name, and an unqualified call would find the member itself.
    assistant::CatalogDefaults d = assistant::CatalogDefaultsFor(model);
    return {d.window, d.images, d.reasoning, d.found};
  }

  // As above, the members from here on hide their namesakes in the namespace, so each forwarding
  // call has to stay qualified.
  base::Result<config::LLM> SaveModel(config::LLM m) override { return assistant::SaveModel(*r_, std::move(m)); }
  base::Status DeleteModel(const std::string& id) override { return assistant::DeleteModel(*r_, id); }
  base::Status SetActiveModel(const std::string& id) override { return assistant::SetActiveModel(*r_, id); }
  base::Result<config::Provider> SaveProvider(config::Provider p) override {
    return assistant::SaveProvider(*r_, std::move(p));
  }
  base::Status DeleteProvider(const std::string& id) override { return assistant::DeleteProvider(*r_, id); }
  base::Status SetProviderEnabled(const std::string& id, bool enabled) override {
    return assistant::SetProviderEnabled(*r_, id, enabled);
  }
  base::Status SetThinking(const std::string& level) override { return assistant::SetThinking(r_->cfg(), level); }

  std::pair<bool, std::string> TitleSettings() override { return assistant::TitleSettings(r_->cfg()); }
  base::Status SetTitleSettings(std::optional<bool> autoTitle, std::optional<std::string> titleModel) override {
    return assistant::SetTitleSettings(*r_, autoTitle, std::move(titleModel));
  }
  std::string BrowserModel() override { return assistant::BrowserModel(r_->cfg()); }
  base::Status SetBrowserModel(const std::string& id) override { return assistant::SetBrowserModel(*r_, id); }
  std::string SmallThinking(const std::string& kind) override { return assistant::SmallThinking(r_->cfg(), kind); }
  base::Status SetSmallThinking(const std::string& kind, const std::string& level) override {
    return assistant::SetSmallThinking(r_->cfg(), kind, level);
  }
  bool BrowserDebug() override { return assistant::BrowserDebug(r_->cfg()); }
  base::Status SetBrowserDebug(bool on) override { return assistant::SetBrowserDebug(r_->cfg(), on); }

  // Builds a fresh environment for each test; r_ keeps the registry behind it alive for the whole
  // call.
  base::Result<std::string> TestLLM(const base::Context& ctx, const config::LLM& record) override {
    return complete::TestLLM(ctx, CompleteEnv(*r_), record);
  }

 private:
  // Shared ownership keeps the registry alive as long as this object; the pointer itself is never
  // reseated.
  const std::shared_ptr<Registry> r_;
};

}  // namespace

// The returned callbacks hold a raw pointer into the registry, so the registry must outlive the
// environment and its copies.
complete::Env CompleteEnv(Registry& r) {
  complete::Env env;
  env.NativeConfig = [](const config::LLM& m) { return NativeConfigFor(m); };
  env.NativeEffort = [](const std::string& level, const config::LLM& m) { return NativeEffort(level, m); };
  EngineCatalogs* cli = &r.cli();
  // Matches the program name exactly against each agent's command and returns the installed path
  // of the first match; an unknown name gives an empty string.
  env.Find = [cli](const std::string& program) {
    for (const CLIAgent& a : CLIAgents())
      if (a.cmd == program) return cli->Installed(a);
    return std::string();
  };
  // The environment is computed when the callback runs, not when it is built.
  env.CliEnv = [cli] { return cli->CLIEnv({}); };
  return env;
}

std::unique_ptr<agent::Models> NewModelOps(std::shared_ptr<Registry> r) {
  return std::make_unique<modelOps>(std::move(r));
}

}  // namespace pelmar::assistant
