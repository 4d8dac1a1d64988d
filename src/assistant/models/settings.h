// The model part of the user's settings: configured providers and models,
// the chosen active model, switched-off providers, the default thinking
// level, the small tasks' models and levels, the browser-debug switch and the
// interface language; and the per-chat thinking levels kept in memory.
//
// Every setter validates, then changes the settings through Config::Update,
// which serialises all writers (root assistant and forks alike), writes
// config.json (two-space indent, temporary file and rename) and publishes the
// change only after a good save: a failed save is returned and nothing of it
// is in effect. Readers take one settings snapshot. The model settings API and
// the assistant call these from any thread; none takes the assistant's lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/models/registry.h"
#include "base/error.h"
#include "config/config.h"

namespace pelmar::assistant {

// A snapshot of the model settings.
struct ModelSettings {
  std::vector<config::LLM> Models;          // the model list
  std::vector<config::Provider> Providers;  // configured providers as stored, keys included
  std::string Active;                       // id of the active model (empty: none chosen)
  std::string Thinking;                     // the default thinking level
};
ModelSettings ModelSettingsOf(Registry& r);

// prefix followed by the smallest whole number from 1 up that taken refuses.
template <typename Taken>
std::string NewID(std::string_view prefix, Taken taken) {
  for (int n = 1;; ++n) {
    std::string id = std::string(prefix) + std::to_string(n);
    if (!taken(id)) return id;
  }
}

// Creates (empty id) or replaces a configured model; returns it as stored.
base::Result<config::LLM> SaveModel(Registry& r, config::LLM m);
base::Status DeleteModel(Registry& r, const std::string& id);
base::Status SetActiveModel(Registry& r, const std::string& id);
// Creates (empty id) or replaces a configured provider; returns it as stored.
base::Result<config::Provider> SaveProvider(Registry& r, config::Provider p);
base::Status DeleteProvider(Registry& r, const std::string& id);
base::Status SetProviderEnabled(Registry& r, const std::string& id, bool enabled);

// auto_title (true when absent) and title_model.
std::pair<bool, std::string> TitleSettings(const config::Config& cfg);
// Changes each value only when given; a title model must be listed.
base::Status SetTitleSettings(Registry& r, std::optional<bool> autoTitle, std::optional<std::string> titleModel);
std::string BrowserModel(const config::Config& cfg);
base::Status SetBrowserModel(Registry& r, const std::string& id);
// kind "browser": browser_thinking; any other: title_thinking. Empty is off.
std::string SmallThinking(const config::Config& cfg, std::string_view kind);
base::Status SetSmallThinking(config::Config& cfg, std::string_view kind, const std::string& level);
bool BrowserDebug(const config::Config& cfg);
base::Status SetBrowserDebug(config::Config& cfg, bool on);
// thinking when it is a level, else "medium".
std::string ThinkingLevel(const config::Config& cfg);
base::Status SetThinking(config::Config& cfg, const std::string& level);
// "zh" or "en" when set, else "auto".
std::string LanguagePref(const config::Config& cfg);
// The effective language: the setting, else the system's.
std::string Locale(const config::Config& cfg);
base::Status SetLanguage(config::Config& cfg, const std::string& lang);

// The per-chat thinking levels of one assistant, in memory only.
class ChatThinking {
 public:
  // Stores a level for the chat; an empty level removes the chat's entry.
  void Set(const std::string& chat, const std::string& level);
  // The chat's level, or empty.
  std::string Get(const std::string& chat) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> levels_;  // guarded by mu_
};

}  // namespace pelmar::assistant
