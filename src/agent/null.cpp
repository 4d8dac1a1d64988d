/*
 * Builds an assistant that runs no chats but still serves settings from a shared configuration,
 * and gives BasicAgent its default answers. NewNull makes the root and a family record; Fork adds
 * assistants that share both, at any depth, so a language change made through one reaches the
 * configuration they all read. Tools, hooks, hosts and the tool-server address belong to each
 * assistant, under its own mutex. The family mutex covers just the member list, and the two kinds
 * of mutex are never held together.
 */
#include "agent/null.h"

#include <mutex>

#include "i18n/i18n.h"
#include "i18n/unavailable.h"
#include "lumbra/lumbra.h"

namespace pelmar::agent {
namespace {

// The assistants of one family (the root and its forks), so that
// AllRunningChats covers every one of them.
struct Family {
  std::mutex mu;
  // Weak, because each NullAgent owns its family through family_: strong pointers here would form
  // a cycle and keep the whole family alive. Entries of destroyed assistants stay in the list and
  // are skipped when it is read.
  std::vector<std::weak_ptr<Agent>> members;  // guarded by mu
};

// This build's assistant: no engines and no chats.
class NullAgent : public BasicAgent, public std::enable_shared_from_this<NullAgent> {
 public:
  NullAgent(std::shared_ptr<config::Config> cfg, std::shared_ptr<Family> family, std::string mcpURL)
      : cfg_(std::move(cfg)), family_(std::move(family)), mcpURL_(std::move(mcpURL)) {}

  void Abort(const std::string&) override {}
  std::vector<std::string> RunningChats() override { return {}; }
  std::vector<std::string> AllRunningChats() override {
    std::vector<std::shared_ptr<Agent>> members;
    {
      // Only the strong pointers are gathered under the lock. They keep each member alive for the
      // loop below, and RunningChats is a virtual call that may take a member's own lock, so it
      // runs after this one is released.
      std::lock_guard<std::mutex> lock(family_->mu);
      for (auto& w : family_->members)
        if (auto a = w.lock()) members.push_back(std::move(a));
    }
    std::vector<std::string> all;
    for (auto& a : members) {
      for (auto& id : a->RunningChats()) all.push_back(id);
    }
    return all;
  }
  std::map<std::string, std::string> ChatStatuses() override { return {}; }
  // Listing succeeds with an empty list, while loading, deleting or titling a chat fails, so a
  // caller can show an empty history without handling an error.
  base::Result<std::vector<ChatSummary>> ListChats() override { return std::vector<ChatSummary>{}; }
  base::Result<boost::json::value> LoadChat(const std::string&) override { return i18n::Unavailable(); }
  base::Status DeleteChat(const std::string&) override { return i18n::Unavailable(); }
  base::Status SetTitle(const std::string&, const std::string&, const std::string&) override {
    return i18n::Unavailable();
  }
  void Reset() override {}

  std::shared_ptr<Agent> Fork(const std::string&, const std::string&) override {
    // MCPURL() locks mu_ itself and std::mutex is not recursive, so this call has to stay outside
    // the locked block below. The fork takes the address as it is now; a later SetMCPURL on the
    // parent doesn't reach it.
    auto fork = std::make_shared<NullAgent>(cfg_, family_, MCPURL());
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Written without the fork's own mu_, since no other thread can see the fork yet. Hooks and
      // hosts are not copied; the fork starts with empty ones.
      fork->tools_ = tools_;
    }
    // Joining the family comes last, so AllRunningChats on another thread never meets a fork whose
    // tools are still being filled in.
    std::lock_guard<std::mutex> lock(family_->mu);
    family_->members.push_back(fork);
    return fork;
  }
  void SetTools(ToolList tools) override {
    std::lock_guard<std::mutex> lock(mu_);
    tools_ = std::move(tools);
  }
  void SetHooks(Hooks hooks) override {
    std::lock_guard<std::mutex> lock(mu_);
    hooks_ = std::move(hooks);
  }
  void SetProjectHost(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mu_);
    projectHost_ = host;
  }
  void SetLumbraHost(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mu_);
    lumbraHost_ = host;
  }
  void SetMCPURL(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    mcpURL_ = url;
  }
  std::string MCPURL() override {
    std::lock_guard<std::mutex> lock(mu_);
    return mcpURL_;
  }

  std::string Locale() override { return cfg_->Locale(); }
  std::string LanguagePref() override { return cfg_->LanguagePref(); }
  base::Status SetLanguage(const std::string& lang) override {
    // The match is exact: "EN" and the empty string are both refused, before the configuration is
    // touched.
    if (lang != "auto" && lang != "zh" && lang != "en")
      return i18n::KindErrorf(base::Kind::kInvalid, "语言只能是 %s", "Language must be %s", "auto / zh / en");
    // A failed save leaves config.json and the running service on the earlier language.
    return cfg_->Update([&](config::Settings& set) -> base::Status {
      // Automatic choice is stored as an empty string, so "auto" becomes "" while "zh" and "en"
      // are stored as given.
      set.Language = lang == "auto" ? std::string() : lang;
      return {};
    });
  }
  std::string ThinkingLevel() override { return cfg_->Current()->ThinkingLevel(); }

  // The model the user chose, else the first configured one; this build has
  // no platform models, so a platform model cannot be resolved.
  config::Resolved LLM() override {
    // One snapshot serves the whole method, so the active id and the model list belong together
    // even if the settings change meanwhile.
    const std::shared_ptr<const config::Settings> set = cfg_->Current();
    config::LLM active;
    bool found = false;
    for (const auto& m : set->Models) {
      // An empty Active skips the comparison, so it can't match a model whose ID is empty too.
      if (!set->Active.empty() && m.ID == set->Active) {
        active = m;
        found = true;
        break;
      }
    }
    // With models a and b, Active "b" gives b, while an empty Active or an id no longer listed
    // gives a. With no models, active stays a default-constructed record and is still passed to
    // Resolve.
    if (!found && !set->Models.empty()) active = set->Models.front();
    config::Resolved r = set->Resolve(
        active, [](const config::LLM&) -> base::Result<config::Provider> { return lumbra::ErrNotConnected(); });
    // Set after Resolve so that the result names the chosen record whatever Resolve left in Model.
    r.Model = active;
    return r;
  }
  // LLM() and the thinking levels come from the settings snapshot alone.
  uint64_t LLMGeneration() override { return 1; }
  void RefreshLumbraModels(const base::Context&, bool) override {}
  // This build carries no built-in skills, so there is nothing to write.
  base::Status InstallSkills() override { return base::Ok(); }
  base::Result<boost::json::value> Usage(int) override { return i18n::Unavailable(); }

 private:
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<Family> family_;
  std::mutex mu_;
  // Empty for the root until SetMCPURL; a fork starts with its parent's value.
  std::string mcpURL_;       // guarded by mu_
  ToolList tools_;           // guarded by mu_
  Hooks hooks_;              // guarded by mu_
  std::string projectHost_;  // guarded by mu_
  std::string lumbraHost_;   // guarded by mu_
};

}  // namespace

// The defaults from here on are virtual, so a derived assistant replaces just the parts it has.
// This one passes the level through unchanged, without checking it against the model.
std::string BasicAgent::EffectiveThinking(const std::string& level, const config::LLM&) { return level; }
ThinkingInfo BasicAgent::ModelThinking(const config::LLM&) { return {}; }

SkillLists BasicAgent::ListSkills() { return {}; }
base::Status BasicAgent::SetSkillEnabled(const std::string&, bool) { return i18n::Unavailable(); }
base::Status BasicAgent::RemoveSkill(const std::string&) { return i18n::Unavailable(); }
base::Result<std::vector<SkillInfo>> BasicAgent::InstallSkill(const base::Context&, const std::string&, bool) {
  return i18n::Unavailable();
}
// Null means the assistant has no such part, as with FunctionModels and Sessions below; callers
// must test the pointer before using it.
Models* BasicAgent::ModelOps() { return nullptr; }

base::Result<std::string> BasicAgent::Complete(const base::Context&, const std::string&, const std::string&) {
  return i18n::Unavailable();
}
base::Result<std::string> BasicAgent::CompleteAgent(const base::Context&, const std::string&, const std::string&) {
  return i18n::Unavailable();
}
base::Result<std::string> BasicAgent::CompleteBrowser(const base::Context&, const std::string&, const std::string&) {
  return i18n::Unavailable();
}
base::Result<std::string> BasicAgent::CompleteWith(const base::Context&, const config::LLM&, const std::string&,
                                                   const std::string&) {
  return i18n::Unavailable();
}
base::Result<config::LLM> BasicAgent::ModelFor(const base::Context&, const std::string&, const std::string&) {
  return i18n::Unavailable();
}

std::vector<boost::json::object> BasicAgent::LLMProviders(const base::Context&) { return {}; }
localfn::FunctionModels* BasicAgent::FunctionModels() { return nullptr; }
http::Handler BasicAgent::MCPHandler() { return nullptr; }
ChatSessions* BasicAgent::Sessions() { return nullptr; }
base::Result<std::vector<boost::json::value>> BasicAgent::ChatMessages(const std::string&) {
  return i18n::Unavailable();
}
base::Status BasicAgent::SetFeedback(const std::string&, const std::string&, const std::string&) {
  return i18n::Unavailable();
}

// cfg must not be null: it is stored unchecked here and dereferenced later by the language,
// thinking and model methods.
std::shared_ptr<Agent> NewNull(std::shared_ptr<config::Config> cfg) {
  auto family = std::make_shared<Family>();
  auto root = std::make_shared<NullAgent>(std::move(cfg), family, "");
  // No lock is needed, as the family is not shared with another thread until root is returned. The
  // root is listed first, so its chats would lead the result of AllRunningChats, followed by the
  // forks in the order they joined.
  family->members.push_back(root);
  return root;
}

}  // namespace pelmar::agent
