/*
 * Edits the provider, model and small-task settings through callbacks handed to Config::Update,
 * and keeps per-chat levels apart in a locked map. Checks that depend on other settings, such as
 * whether an id exists or is still in use, run inside the callback on the same Settings that is
 * then changed, so no other writer can come between check and change. Checks on the argument alone
 * run before Update. Each callback returns its errors before it alters the settings, an order to
 * keep when adding a step.
 */
#include "assistant/models/settings.h"

#include <algorithm>

#include "assistant/models/catalog.h"
#include "base/format.h"
#include "i18n/i18n.h"

namespace pelmar::assistant {
namespace {

base::Error noSuchModel(const std::string& id) {
  return i18n::KindErrorf(base::Kind::kNotExist, "没有这个模型：%s", "No such model: %s", id);
}

base::Error noSuchProvider(const std::string& id) {
  return i18n::KindErrorf(base::Kind::kNotExist, "没有这个服务商：%s", "No such provider: %s", id);
}

base::Status checkLevel(const std::string& level) {
  if (IsLevel(level)) return {};
  return i18n::KindErrorf(base::Kind::kInvalid, "思考强度只能是 %s", "Thinking level must be %s", LevelsText());
}

// Looks in the list built from the settings passed in, not from the published ones, so a setter's
// check matches the settings it is editing. The list can hold platform models too, so their ids
// pass as well as configured ones.
bool listed(Registry& r, const config::Settings& set, const std::string& id) {
  for (const auto& m : r.Models(set))
    if (m.ID == id) return true;
  return false;
}

}  // namespace

// The active id is computed by Choose rather than copied from the stored one, so it can differ
// from set->Active, for instance when that names a model of a switched-off provider. Choose gets
// the same snapshot and list that are returned, which keeps the three consistent.
ModelSettings ModelSettingsOf(Registry& r) {
  config::TokenMix mix = r.Mix();
  auto set = r.cfg().Current();
  ModelSettings out;
  out.Models = r.Models(*set);
  out.Providers = set->Providers;
  out.Active = r.Choose(*set, out.Models, mix).ID;
  out.Thinking = set->ThinkingLevel();
  return out;
}

// The callback works on m by reference, so the cleared fields and the new id are in the value
// returned at the end.
base::Result<config::LLM> SaveModel(Registry& r, config::LLM m) {
  PELMAR_TRY(r.cfg().Update([&](config::Settings& set) -> base::Status {
    auto [prov, configured] = set.ProviderByID(m.Provider);
    // The built-in platform has no entry among the configured providers, so it is let through by
    // name.
    if (m.Provider != "lumbra" && !configured)
      return i18n::KindErrorf(base::Kind::kInvalid, "先选一个服务商", "Pick a provider first");
    if (base::HasPrefix(m.ID, "lumbra:"))
      return i18n::KindErrorf(base::Kind::kRefused, "平台的模型不能修改", "Platform models can't be edited");
    // These fields are dropped whatever the caller sent, so a configured model never stores its
    // own endpoint, key, prices or web search flag.
    m.Api.clear();
    m.BaseURL.clear();
    m.APIKey.clear();
    m.APIKeyEnv.clear();
    m.Pricing.reset();
    m.WebSearch = false;
    // A provider may have each model name once. With m1 stored as p1/mm, a new p1/mm is refused,
    // since its empty id differs from m1, while saving m1 again as p1/mm passes because an entry
    // is not compared with itself.
    for (const auto& o : set.Models)
      if (o.ID != m.ID && o.Provider == m.Provider && o.Model == m.Model)
        return i18n::KindErrorf(base::Kind::kExist, "「%s」下已经有 %s 了", "\"%s\" already has %s",
                                configured ? prov.Name : m.Provider, m.Model);
    if (!m.ID.empty()) {
      auto it = std::find_if(set.Models.begin(), set.Models.end(), [&](const config::LLM& o) { return o.ID == m.ID; });
      if (it == set.Models.end()) return noSuchModel(m.ID);
      *it = m;
      return {};
    }
    // Takes the lowest free number: with m1 and m3 stored the new id is m2, so the id of a deleted
    // model can be given out again.
    m.ID = NewID("m", [&](const std::string& id) {
      return std::any_of(set.Models.begin(), set.Models.end(), [&](const config::LLM& o) { return o.ID == id; });
    });
    set.Models.push_back(m);
    return {};
  }));
  return m;
}

base::Status DeleteModel(Registry& r, const std::string& id) {
  return r.cfg().Update([&](config::Settings& set) -> base::Status {
    auto gone = std::remove_if(set.Models.begin(), set.Models.end(), [&](const config::LLM& m) { return m.ID == id; });
    if (gone == set.Models.end()) return noSuchModel(id);
    set.Models.erase(gone, set.Models.end());
    // Without this the stored choice would go on naming a model that is gone.
    if (set.Active == id) set.Active.clear();
    return {};
  });
}

base::Status SetActiveModel(Registry& r, const std::string& id) {
  return r.cfg().Update([&](config::Settings& set) -> base::Status {
    if (id.empty() || !listed(r, set, id)) return noSuchModel(id);
    set.Active = id;
    return {};
  });
}

base::Result<config::Provider> SaveProvider(Registry& r, config::Provider p) {
  if (p.ID == "lumbra")
    return i18n::KindErrorf(base::Kind::kRefused, "lumbra 是内置服务商，不能修改",
                            "lumbra is a built-in provider and can't be edited");
  PELMAR_TRY(r.cfg().Update([&](config::Settings& set) -> base::Status {
    if (!p.ID.empty()) {
      auto it = std::find_if(set.Providers.begin(), set.Providers.end(),
                             [&](const config::Provider& o) { return o.ID == p.ID; });
      if (it == set.Providers.end()) return noSuchProvider(p.ID);
      *it = p;
      return {};
    }
    p.ID = NewID("p", [&](const std::string& id) {
      return id == "lumbra" || std::any_of(set.Providers.begin(), set.Providers.end(),
                                           [&](const config::Provider& o) { return o.ID == id; });
    });
    set.Providers.push_back(p);
    return {};
  }));
  return p;
}

// Use by models is checked before existence, so an id that models still name gives the
// precondition error even if no such provider is configured. All the users are collected first so
// that the message can name them together.
base::Status DeleteProvider(Registry& r, const std::string& id) {
  return r.cfg().Update([&](config::Settings& set) -> base::Status {
    std::vector<std::string> users;
    for (const auto& m : set.Models)
      if (m.Provider == id) users.push_back(m.Label());
    if (!users.empty())
      return i18n::KindErrorf(base::Kind::kPrecondition, "还有模型在用这个服务商：%s。先删掉或改掉它们",
                              "These models still use this provider: %s. Delete or change them first",
                              base::Join(users, i18n::En() ? ", " : "、"));
    auto gone = std::remove_if(set.Providers.begin(), set.Providers.end(),
                               [&](const config::Provider& p) { return p.ID == id; });
    if (gone == set.Providers.end()) return noSuchProvider(id);
    set.Providers.erase(gone, set.Providers.end());
    return {};
  });
}

base::Status SetProviderEnabled(Registry& r, const std::string& id, bool enabled) {
  return r.cfg().Update([&](config::Settings& set) -> base::Status {
    // The platform and the local agents can be switched off too, though they are not in the
    // configured list.
    if (id != "lumbra" && !IsCLIProvider(id) && !set.ProviderByID(id).second) return noSuchProvider(id);
    std::vector<std::string> off;
    // Rebuilding the list without id and then adding it at most once makes repeated calls
    // harmless. From p1, p2, p1, switching p1 off gives p2, p1, and switching it on gives p2.
    for (const auto& d : set.DisabledProviders)
      if (d != id) off.push_back(d);
    if (!enabled) off.push_back(id);
    set.DisabledProviders = std::move(off);
    return {};
  });
}

std::pair<bool, std::string> TitleSettings(const config::Config& cfg) {
  auto set = cfg.Current();
  return {set->AutoTitleOn(), set->TitleModel};
}

base::Status SetTitleSettings(Registry& r, std::optional<bool> autoTitle, std::optional<std::string> titleModel) {
  return r.cfg().Update([&](config::Settings& set) -> base::Status {
    // An absent title model leaves the stored one alone, while an empty one clears it and needs no
    // lookup. The check comes before both assignments, so an unknown model leaves autoTitle
    // unchanged as well.
    if (titleModel && !titleModel->empty() && !listed(r, set, *titleModel)) return noSuchModel(*titleModel);
    if (autoTitle) set.AutoTitle = *autoTitle;
    if (titleModel) set.TitleModel = *titleModel;
    return {};
  });
}

std::string BrowserModel(const config::Config& cfg) { return cfg.Current()->BrowserModel; }

base::Status SetBrowserModel(Registry& r, const std::string& id) {
  return r.cfg().Update([&](config::Settings& set) -> base::Status {
    if (!id.empty() && !listed(r, set, id)) return noSuchModel(id);
    set.BrowserModel = id;
    return {};
  });
}

std::string SmallThinking(const config::Config& cfg, std::string_view kind) {
  auto set = cfg.Current();
  return kind == "browser" ? set->BrowserThinking : set->TitleThinking;
}

base::Status SetSmallThinking(config::Config& cfg, std::string_view kind, const std::string& level) {
  if (!level.empty()) PELMAR_TRY(checkLevel(level));
  // Off and empty mean the same for small tasks and are stored as empty, so after setting "off"
  // SmallThinking returns an empty string.
  std::string stored = level == "off" ? "" : level;
  return cfg.Update([&](config::Settings& set) -> base::Status {
    (kind == "browser" ? set.BrowserThinking : set.TitleThinking) = stored;
    return {};
  });
}

bool BrowserDebug(const config::Config& cfg) { return cfg.Current()->BrowserDebug; }

base::Status SetBrowserDebug(config::Config& cfg, bool on) {
  return cfg.Update([&](config::Settings& set) -> base::Status {
    set.BrowserDebug = on;
    return {};
  });
}

std::string ThinkingLevel(const config::Config& cfg) { return cfg.Current()->ThinkingLevel(); }

base::Status SetThinking(config::Config& cfg, const std::string& level) {
  // Unlike in SetSmallThinking, an empty level is checked like any other, and "off" is stored as
  // the word itself.
  PELMAR_TRY(checkLevel(level));
  return cfg.Update([&](config::Settings& set) -> base::Status {
    set.Thinking = level;
    return {};
  });
}

std::string LanguagePref(const config::Config& cfg) { return cfg.Current()->LanguagePref(); }

std::string Locale(const config::Config& cfg) { return cfg.Locale(); }

base::Status SetLanguage(config::Config& cfg, const std::string& lang) {
  if (lang != "auto" && lang != "zh" && lang != "en")
    return i18n::KindErrorf(base::Kind::kInvalid, "语言只能是 %s", "Language must be %s", "auto / zh / en");
  return cfg.Update([&](config::Settings& set) -> base::Status {
    // Auto is stored as empty, which LanguagePref reports as "auto" again.
    set.Language = lang == "auto" ? std::string() : lang;
    return {};
  });
}

// The level is stored unchecked, so validating it is up to the caller.
void ChatThinking::Set(const std::string& chat, const std::string& level) {
  std::lock_guard<std::mutex> lock(mu_);
  if (level.empty())
    levels_.erase(chat);
  else
    levels_[chat] = level;
}

std::string ChatThinking::Get(const std::string& chat) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Uses find because operator[] would add an entry for every chat asked about, and could not be
  // called in a const method.
  auto it = levels_.find(chat);
  return it == levels_.end() ? std::string() : it->second;
}

}  // namespace pelmar::assistant
