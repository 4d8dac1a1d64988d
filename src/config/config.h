// The service's one configuration record, and the secrets store.
//
// Config joins start-up values (edition, environment settings, the port file)
// with the user's settings kept in config.json in the data folder. Load makes
// a record and installs its language as the source of every message. One
// record is shared by every subsystem for the life of the process; its
// settings are an immutable published value (Settings): readers take one
// snapshot, and the settings APIs change them only through Config::Update.
//
// Secrets keeps named secret values in secrets.json (mode 0600); every lookup
// of a named value goes to the store first and the environment second. A store
// has one lock held by each of its operations, saving included.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_members.h"
#include "config/s3_config.h"

namespace pelmar::config {

// One model provider.
struct Provider {
  std::string ID;         // id
  std::string Name;       // name
  std::string Api;        // api: the provider's API dialect
  std::string BaseURL;    // base_url
  std::string APIKey;     // api_key, left out when empty
  std::string APIKeyEnv;  // api_key_env, left out when empty: a secret's or variable's name

  // APIKey when set; else the value found for APIKeyEnv by Lookup; else empty.
  std::string Key() const;
};
constexpr auto JSONMembers(const Provider*) {
  using namespace base::json;
  return Members(Member("id", &Provider::ID), Member("name", &Provider::Name), Member("api", &Provider::Api),
                 Member("base_url", &Provider::BaseURL), Member("api_key", &Provider::APIKey, kOmitEmpty),
                 Member("api_key_env", &Provider::APIKeyEnv, kOmitEmpty));
}

// Prices of a model (filled from the platform's model list).
struct Pricing {
  double Input = 0;        // input
  double CachedInput = 0;  // cached_input
  double Output = 0;       // output
};
constexpr auto JSONMembers(const Pricing*) {
  using namespace base::json;
  return Members(Member("input", &Pricing::Input), Member("cached_input", &Pricing::CachedInput),
                 Member("output", &Pricing::Output));
}

// An amount of each token kind; never stored.
struct TokenMix {
  double Cached = 0;
  double Input = 0;
  double Output = 0;
};

// mix.Cached × (CachedInput when above 0, else Input) + mix.Input × Input +
// mix.Output × Output.
double Cost(const Pricing& p, const TokenMix& mix);

// One configured model.
struct LLM {
  std::string ID;                                     // id
  std::string Name;                                   // name, left out when empty
  std::string Provider;                               // provider, left out when empty
  std::string Model;                                  // model
  std::string Api;                                    // api (inline form only)
  std::string BaseURL;                                // base_url (inline form only)
  std::string APIKey;                                 // api_key (inline form only)
  std::string APIKeyEnv;                              // api_key_env (inline form only)
  int ContextWindow = 0;                              // context_window, left out when 0
  std::optional<bool> Images;                         // images, left out when absent
  bool Reasoning = false;                             // reasoning, left out when false
  std::map<std::string, std::string> ThinkingLevels;  // thinking_levels, left out when empty
  std::optional<config::Pricing> Pricing;             // never stored
  bool WebSearch = false;                             // never stored

  // The Provider rule on the model's own APIKey and APIKeyEnv.
  std::string Key() const;
  // Name when set, else Model.
  std::string Label() const;
  // Images; true when absent.
  bool Vision() const;
  // ContextWindow when above 0, else 512000.
  int Window() const;
  // None when the model can be called directly, else a bilingual error saying
  // what is missing.
  base::Status Ready() const;
};
constexpr auto JSONMembers(const LLM*) {
  using namespace base::json;
  return Members(
      Member("id", &LLM::ID), Member("name", &LLM::Name, kOmitEmpty), Member("provider", &LLM::Provider, kOmitEmpty),
      Member("model", &LLM::Model), Member("api", &LLM::Api, kOmitEmpty), Member("base_url", &LLM::BaseURL, kOmitEmpty),
      Member("api_key", &LLM::APIKey, kOmitEmpty), Member("api_key_env", &LLM::APIKeyEnv, kOmitEmpty),
      Member("context_window", &LLM::ContextWindow, kOmitEmpty), Member("images", &LLM::Images, kOmitEmpty),
      Member("reasoning", &LLM::Reasoning, kOmitEmpty), Member("thinking_levels", &LLM::ThinkingLevels, kOmitEmpty));
}

// One team-server link.
struct NodeConfig {
  std::string URL;       // url, left out when empty
  std::string Token;     // token, left out when empty
  bool Enabled = false;  // enabled, left out when false
};
constexpr auto JSONMembers(const NodeConfig*) {
  using namespace base::json;
  return Members(Member("url", &NodeConfig::URL, kOmitEmpty), Member("token", &NodeConfig::Token, kOmitEmpty),
                 Member("enabled", &NodeConfig::Enabled, kOmitEmpty));
}

// Object storage of work folders.
struct StorageConfig {
  config::S3Config S3;  // s3
};
constexpr auto JSONMembers(const StorageConfig*) {
  return base::json::Members(base::json::Member("s3", &StorageConfig::S3));
}

// Turns a platform model into its provider, or fails (supplied by the models
// subsystem).
using PlatformResolver = std::function<base::Result<Provider>(const LLM&)>;

// A model filled with its endpoint and key, and the result of its readiness
// check.
struct Resolved {
  LLM Model;
  base::Status Err;
};

class Secrets;

// The settings the user keeps in config.json. A published value is never
// changed: readers share it, and a change publishes a new value (see
// Config::Update).
struct Settings {
  std::vector<config::Provider> Providers;          // providers
  std::vector<config::LLM> Models;                  // models
  std::string Active;                               // active_model
  std::string Thinking;                             // thinking
  std::optional<bool> AutoTitle;                    // auto_title
  std::string TitleModel;                           // title_model
  std::string BrowserModel;                         // browser_model
  std::string TitleThinking;                        // title_thinking
  std::string BrowserThinking;                      // browser_thinking
  bool BrowserDebug = false;                        // browser_debug
  std::vector<std::string> DisabledProviders;       // disabled_providers
  config::LLM LLM;                                  // llm, read only: moved into Models by Load
  std::string Backend;                              // backend: project shown by default
  std::string Language;                             // language: "zh", "en", else automatic
  std::string Lumbra;                               // lumbra: chosen platform host
  bool RemoteCalls = false;                         // remote_calls
  bool RemoteTunnel = false;                        // remote_tunnel
  bool Offline = false;                             // offline_mode
  std::vector<std::string> TemplateSources;         // template_sources
  std::string RenderCDN;                            // render_cdn
  std::map<std::string, std::string> LumbraCustom;  // lumbra_custom
  NodeConfig Node;                                  // node, read only: moved into Nodes by Load
  std::vector<NodeConfig> Nodes;                    // nodes
  std::optional<StorageConfig> Storage;             // storage

  // Thinking when it is one of off, minimal, low, medium, high, xhigh, max
  // (exact match); else "medium".
  std::string ThinkingLevel() const;
  // AutoTitle; true when absent.
  bool AutoTitleOn() const;
  // The first provider with that id, and whether there was one.
  std::pair<config::Provider, bool> ProviderByID(std::string_view id) const;
  // Language when exactly "zh" or "en"; else "auto".
  std::string LanguagePref() const;

  // The model filled with its provider's endpoint and key (a platform model
  // through `platform`), and its readiness.
  Resolved Resolve(const config::LLM& model, const PlatformResolver& platform) const;
};
// The stored form of config.json in the order Save writes it; the older llm
// and node forms are read, never written. Lists of providers and models are
// null when empty.
constexpr auto JSONMembers(const Settings*) {
  using namespace base::json;
  using S = Settings;
  return Members(
      Member("providers", &S::Providers, kNullEmpty), Member("models", &S::Models, kNullEmpty),
      Member("active_model", &S::Active, kOmitEmpty), Member("thinking", &S::Thinking, kOmitEmpty),
      Member("auto_title", &S::AutoTitle, kOmitEmpty), Member("title_model", &S::TitleModel, kOmitEmpty),
      Member("browser_model", &S::BrowserModel, kOmitEmpty), Member("title_thinking", &S::TitleThinking, kOmitEmpty),
      Member("browser_thinking", &S::BrowserThinking, kOmitEmpty),
      Member("browser_debug", &S::BrowserDebug, kOmitEmpty),
      Member("disabled_providers", &S::DisabledProviders, kOmitEmpty), Member("llm", &S::LLM, kReadOnly),
      Member("backend", &S::Backend, kOmitEmpty), Member("language", &S::Language, kOmitEmpty),
      Member("lumbra", &S::Lumbra, kOmitEmpty), Member("remote_calls", &S::RemoteCalls, kOmitEmpty),
      Member("remote_tunnel", &S::RemoteTunnel, kOmitEmpty), Member("offline_mode", &S::Offline, kOmitEmpty),
      Member("template_sources", &S::TemplateSources, kOmitEmpty), Member("render_cdn", &S::RenderCDN, kOmitEmpty),
      Member("node", &S::Node, kReadOnly), Member("nodes", &S::Nodes, kOmitEmpty),
      Member("lumbra_custom", &S::LumbraCustom, kOmitEmpty), Member("storage", &S::Storage, kOmitEmpty));
}

// The service's configuration record: start-up values, plain and read-only
// once the service runs, and the stored settings as a published snapshot.
//
// Threads: Current() may be called from any thread at any time; a request or
// task takes one snapshot and reads it throughout. Update serialises writers
// under the settings lock (`settingsMu`), from the copy to the publication;
// it is the only way to change settings once the record is shared. Set is
// for start-up and tests, before other threads see the record.
struct Config {
  Config();
  // A copy is a record of its own holding the same settings value.
  Config(const Config& o);
  Config& operator=(const Config& o);

  // Start-up fields: never written to config.json.
  std::string Host;           // listening host
  int Port = 0;               // listening port
  bool PortFixed = false;     // set by the PORT setting: never searched or recorded
  std::string Dir;            // data folder
  bool Server = false;        // server deployment (MODE=server)
  std::string DatabaseURL;    // PostgreSQL address; empty: SQLite per project
  int DatabasePoolSize = 10;  // PostgreSQL connections shared by all projects (DATABASE_POOL_SIZE)
  std::string PublicURL;      // public address of a server deployment
  int TLSPort = 0;            // HTTPS port of a server deployment
  int MaxConnections = 1024;  // open connections served at once (MAX_CONNECTIONS)
  int FunctionWorkers =
      0;  // engine worker processes of function runs at once (FUNCTION_WORKERS); 0: by cores and memory

  // The settings in force; never null.
  std::shared_ptr<const Settings> Current() const;
  // Changes the settings: under the settings lock, copies the current value,
  // applies `change` to the copy, writes config.json (mode 0600, atomically)
  // and publishes the copy only when both succeeded. On a failure nothing
  // changes, on disk or in memory, and the error is returned.
  base::Status Update(const std::function<base::Status(Settings&)>& change);
  // Publishes a value without writing it (start-up and tests only).
  void Set(Settings s);
  // Writes the settings in force to config.json (mode 0600) atomically: a
  // failed write leaves the previous file whole.
  base::Status Save() const;

  // host ":" port.
  std::string Addr() const;
  // "127.0.0.1:" port when the host is "0.0.0.0", "::" or empty; else Addr():
  // the address for calls to the service from the same computer.
  std::string LocalAddr() const;
  // config.json in the data folder.
  std::string File() const;
  // port in the data folder.
  std::string PortFile() const;
  // The current Language when exactly "zh" or "en"; else SystemLocale().
  std::string Locale() const;
  // The current settings' LanguagePref(), read without taking a share of them.
  std::string LanguagePref() const;
  // This record's number (never reused in the process) and the number of its
  // publications so far: a caller that keeps a value from Current() with the
  // generation it read before the call knows the value is the one in force
  // while both numbers stay.
  uint64_t ID() const { return id_; }
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // Folders of projects: the legacy folder is "backend" in the data folder,
  // the current layout keeps each project in "backends/<id>".
  // The legacy project's id (from backend/.lumbra/state.json), or empty.
  std::string LegacyProject() const;
  // Backend when set, else the legacy project id (possibly empty).
  std::string BackendID() const;
  // DirFor(Backend) when set; else the legacy folder when it holds a legacy
  // project; else empty.
  std::string BackendDir() const;
  // The legacy folder when id is the legacy project's, else backends/<id>.
  std::string DirFor(std::string_view id) const;
  // Moves the legacy project into backends/<id> unless that exists already,
  // and makes it the default project when none is set (saving the settings).
  base::Status MigrateLegacyBackend();

  // Makes the secrets store of this data folder, reads secrets.json when it
  // can, and makes it the process's current store.
  std::shared_ptr<Secrets> LoadSecrets() const;

 private:
  mutable std::mutex settingsMu_;            // serialises Update (copy to publication) and Save
  mutable std::mutex publishMu_;             // guards current_; held only to copy or swap the pointer
  std::shared_ptr<const Settings> current_;  // guarded by publishMu_
  // Every request reads the settings, often several times, on many threads:
  // each thread keeps the value it read last and takes the lock again only
  // when the generation moved (every publication moves it, under the lock).
  const uint64_t id_;  // this record's number, never reused in the process
  std::atomic<uint64_t> generation_{0};
};
// Builds the configuration: defaults from the edition, environment settings,
// the port file, then config.json; moves the older single-model and
// single-node forms and inline provider settings into their lists; installs
// the record's language as the source of every message. The record is shared,
// so the language source can follow its Language for the rest of the run.
base::Result<std::shared_ptr<Config>> Load();

// "zh" or "en" from the computer's settings (the SYSTEM_LANGUAGE setting, else
// LC_ALL, LC_MESSAGES, LANG), decided once per process.
std::string SystemLocale();

// JSON forms of the records, keys as config.json spells them; FromJSON decodes
// over `out`, matching member names without regard to letter case and
// ignoring unknown members.
boost::json::value ToJSON(const config::Provider& p);
boost::json::value ToJSON(const config::LLM& m);
boost::json::value ToJSON(const config::Pricing& p);
boost::json::value ToJSON(const NodeConfig& n);
boost::json::value ToJSON(const StorageConfig& s);
// The stored form of config.json, keys in the order Save writes them.
boost::json::value ToJSON(const Settings& c);
base::Status FromJSON(const boost::json::value& v, config::Provider& out);
base::Status FromJSON(const boost::json::value& v, config::LLM& out);
base::Status FromJSON(const boost::json::value& v, config::Pricing& out);
base::Status FromJSON(const boost::json::value& v, NodeConfig& out);
base::Status FromJSON(const boost::json::value& v, StorageConfig& out);
base::Status FromJSON(const boost::json::value& v, Settings& out);
// The settings, and the keys Host, Port and Dir (any letter case) into the
// start-up fields of those names; publishes the settings read (start-up only).
base::Status FromJSON(const boost::json::value& v, Config& out);

// --- Secrets -----------------------------------------------------------------

// One row of the secrets list.
struct SecretInfo {
  std::string Name;    // name
  std::string Hint;    // hint: "…", followed by the last 4 bytes of values over 7 bytes
  std::string Source;  // source: "velmont" when stored, "env" when only in the environment
};
constexpr auto JSONMembers(const SecretInfo*) {
  using namespace base::json;
  return Members(Member("name", &SecretInfo::Name), Member("hint", &SecretInfo::Hint),
                 Member("source", &SecretInfo::Source));
}
boost::json::value ToJSON(const SecretInfo& s);

class Secrets {
 public:
  // A store for the file at path, with an empty table.
  explicit Secrets(std::string path);
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;

  // Reads the file: a missing, unreadable or undecodable file leaves the table
  // empty or with what could be decoded.
  void Read();

  // The stored value when not empty, else the environment variable of that
  // name; found when the value is not empty.
  std::pair<std::string, bool> Get(std::string_view name) const;
  // One row per stored secret, then one per given environment name that is set
  // and not listed yet; sorted by name.
  std::vector<SecretInfo> List(const std::vector<std::string>& envNames) const;
  // Checks the name and value, stores the value and saves. When the save
  // fails the table is left as it was and the error is returned.
  base::Status Set(std::string_view name, std::string_view value);
  // Removes a stored secret and saves; when the save fails the secret stays.
  base::Status Delete(std::string_view name);
  // "NAME=value" for each stored secret.
  std::vector<std::string> Entries() const;

  const std::string& path() const { return path_; }

 private:
  base::Status saveLocked() const;

  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> table_;  // guarded by mu_
};

// The value of Get of the current store; before any store is loaded, the
// environment variable of that name. Empty when nothing is found.
std::string Lookup(std::string_view name);
// "NAME=value" for each secret of the current store, in no fixed order;
// nothing before any store is loaded. For the environment of child programs.
// Note for the MCP hub: hand a server program only the entries whose names its
// own configuration in mcp.json references, never the whole list, so that one
// server cannot read the keys meant for another.
std::vector<std::string> All();

}  // namespace pelmar::config
