// The model settings of an assistant's family, as the model settings API of
// the service reads and changes them: the model list and the providers, the
// active model, the small tasks' models and levels, the switched-off
// providers, the built-in catalog's defaults and the connection test.
//
// An assistant that has them answers them from Agent::ModelOps(); the object
// lives as long as its assistant. Every operation may be called from any
// thread; setters validate, save config.json and publish the change only when
// the save succeeded (a failed save is returned and nothing of it is in
// effect). None holds a lock while it fetches, loads a catalog or calls a
// model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace pelmar::agent {

// A snapshot of the model settings.
struct ModelSettings {
  std::vector<config::LLM> Models;          // the model list: platform, configured, command-line
  std::vector<config::Provider> Providers;  // configured providers as stored, keys included
  std::string Active;                       // id of the active model (empty: none chosen)
  std::string Thinking;                     // the default thinking level
};

// What the built-in catalog knows of a model.
struct CatalogDefaults {
  int64_t window = 0;
  bool images = false;
  bool reasoning = false;
  bool found = false;  // the catalog knows the model
};

class Models {
 public:
  virtual ~Models() = default;

  // The platform's model list, fetched when forced or when the cache is
  // stale; the error of the last fetch, none after a good one.
  virtual std::optional<base::Error> RefreshLumbraModels(const base::Context& ctx, bool force) = 0;
  // Reloads the command-line agents' catalogs and returns when all are done.
  virtual void RefreshCLIModels() = 0;

  virtual ModelSettings Snapshot() = 0;
  virtual std::vector<std::string> DisabledProviders() = 0;
  // A model filled with its protocol, address and key, and its readiness.
  virtual config::Resolved Resolve(const config::LLM& model) = 0;
  // The configured provider with that id, as stored.
  virtual std::optional<config::Provider> Provider(const std::string& id) = 0;
  // The command-line agents, installed or not, in their JSON form: id,
  // model_id, name (display name), path (only when installed), install and
  // models.
  virtual boost::json::value LocalAgents() = 0;
  virtual CatalogDefaults CatalogDefaultsFor(const config::LLM& model) = 0;

  // Creates (empty id) or replaces a configured model; answers it as stored.
  virtual base::Result<config::LLM> SaveModel(config::LLM m) = 0;
  virtual base::Status DeleteModel(const std::string& id) = 0;
  virtual base::Status SetActiveModel(const std::string& id) = 0;
  // Creates (empty id) or replaces a configured provider; answers it as stored.
  virtual base::Result<config::Provider> SaveProvider(config::Provider p) = 0;
  virtual base::Status DeleteProvider(const std::string& id) = 0;
  virtual base::Status SetProviderEnabled(const std::string& id, bool enabled) = 0;
  virtual base::Status SetThinking(const std::string& level) = 0;

  // auto_title (true when absent) and title_model.
  virtual std::pair<bool, std::string> TitleSettings() = 0;
  // Changes each value only when given; a title model must be listed.
  virtual base::Status SetTitleSettings(std::optional<bool> autoTitle, std::optional<std::string> titleModel) = 0;
  virtual std::string BrowserModel() = 0;
  virtual base::Status SetBrowserModel(const std::string& id) = 0;
  // kind "browser": the browser steps' level; any other: the titles'. Empty is off.
  virtual std::string SmallThinking(const std::string& kind) = 0;
  virtual base::Status SetSmallThinking(const std::string& kind, const std::string& level) = 0;
  virtual bool BrowserDebug() = 0;
  virtual base::Status SetBrowserDebug(bool on) = 0;

  // The connection test of a record whose protocol, address and key are
  // filled in: the model's answer to a fixed short prompt, thinking off.
  // Records no usage; ends with ctx.
  virtual base::Result<std::string> TestLLM(const base::Context& ctx, const config::LLM& record) = 0;
};

}  // namespace pelmar::agent
