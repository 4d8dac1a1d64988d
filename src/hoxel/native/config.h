// Settings of the built-in engine: the options record a host creates the
// engine with (Options), the model configuration it lends (Config, Provider,
// Model), a configured model resolved for use (resolved) with its per-model
// defaults, and the environment helpers of child processes.
//
// Plain values and pure functions: models, find and withDefaults work on
// copies and share nothing, so any thread may call them. The functions held
// in Options are the host's and are called from many sessions at once.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "hoxel/llm/llm.h"
#include "hoxel/mcp/pool.h"

namespace hoxel::native {

namespace base = pelmar::base;
namespace bj = boost::json;

struct Model {
  std::string ID;
  std::string Name;
  std::string API;
  std::string Thinking;
  std::vector<std::string> Efforts;
  std::string DefaultEffort;
  int64_t Window = 0;
  int64_t CompactAt = 0;
  std::optional<bool> Images;  // absent counts as true
  int64_t MaxOutput = 0;
};
constexpr auto JSONMembers(const Model*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &Model::ID), Member("name", &Model::Name, kOmitEmpty),
                 Member("api", &Model::API, kOmitEmpty), Member("thinking", &Model::Thinking, kOmitEmpty),
                 Member("efforts", &Model::Efforts, kOmitEmpty),
                 Member("defaultEffort", &Model::DefaultEffort, kOmitEmpty),
                 Member("window", &Model::Window, kOmitEmpty), Member("compactAt", &Model::CompactAt, kOmitEmpty),
                 Member("images", &Model::Images, kOmitEmpty), Member("maxOutput", &Model::MaxOutput, kOmitEmpty));
}

struct Provider {
  std::string ID;
  std::string Name;
  std::string API;
  std::string BaseURL;
  std::string APIKey;
  std::string APIKeyEnv;
  std::map<std::string, std::string> Headers;
  std::vector<Model> Models;
};
constexpr auto JSONMembers(const Provider*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &Provider::ID), Member("name", &Provider::Name, kOmitEmpty),
                 Member("api", &Provider::API, kOmitEmpty), Member("baseUrl", &Provider::BaseURL),
                 Member("apiKey", &Provider::APIKey, kOmitEmpty), Member("apiKeyEnv", &Provider::APIKeyEnv, kOmitEmpty),
                 Member("headers", &Provider::Headers, kOmitEmpty), Member("models", &Provider::Models));
}

struct Config {
  std::vector<Provider> Providers;
  std::string DefaultModel;
  std::string SmallModel;
};
constexpr auto JSONMembers(const Config*) {
  using namespace pelmar::base::json;
  return Members(Member("providers", &Config::Providers), Member("defaultModel", &Config::DefaultModel, kOmitEmpty),
                 Member("smallModel", &Config::SmallModel, kOmitEmpty));
}

// A configured model ready for use: its key ("<provider id>/<model id>"), a
// copy of its provider and the model with its defaults applied.
struct resolved {
  std::string Key;
  native::Provider Provider;
  native::Model Model;

  // Base address, key (APIKey, else the current value of APIKeyEnv) and headers.
  llm::Endpoint endpoint() const;
  // A new streaming client of the model's dialect.
  std::unique_ptr<llm::Client> client() const;
  int64_t compactAt() const;
  int64_t contextNoteAt() const;
  bool seesImages() const { return Model.Images.value_or(false); }
};

// Fails with the bilingual "No models available" text when the configuration
// yields no model.
base::Status Available(const Config& cfg);

// A configuration file (the Config JSON form) that may change while the
// engine runs: Get reads it again only when its size, modification time or
// file changed since the last read. A file that does not read or decode
// gives an empty configuration. Safe to call from any thread.
class ConfigFile {
 public:
  explicit ConfigFile(std::string path) : path_(std::move(path)) {}
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;
  Config Get();

 private:
  const std::string path_;
  std::mutex mu_;
  bool have_ = false;  // guarded by mu_, as are the fields below
  uint64_t dev_ = 0, ino_ = 0;
  int64_t size_ = 0, mtimeNs_ = 0, ctimeNs_ = 0;
  Config cfg_;
};
// Keeps only the providers whose id is listed (all when ids is empty).
Config Only(const Config& cfg, const std::vector<std::string>& ids);
// The non-empty APIKeyEnv names, in provider order, duplicates kept.
std::vector<std::string> KeyEnvs(const Config& cfg);
// Every usable model, built afresh.
std::vector<resolved> models(const Config& cfg);
// The model named by key, else DefaultModel, else the first; nullopt only
// when the configuration has no models.
std::optional<resolved> find(const Config& cfg, std::string_view key);
Model withDefaults(Model m);
Model anthropicDefaults(const std::string& shortName, Model m);

// Merges two KEY=VALUE lists: a key seen again replaces the earlier entry in
// its place; new keys are appended.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);

struct Skill {
  std::string Name;
  std::string Description;
  std::string Dir;  // the folder holding SKILL.md
};

// File access the host lends for the paths it owns.
struct Files {
  std::function<bool(const std::string& path)> Owns;
  // The bytes and their version tag.
  std::function<base::Result<std::pair<std::string, std::string>>(const base::Context&, const std::string& path)> Read;
  std::function<base::Status(const base::Context&, const std::string& path, const std::string& bytes,
                             const std::string& version)>
      Write;
};

// Limits of images sent to a model; 0 switches one off, all three 0 the converter.
struct ImageLimits {
  int64_t MaxEdge = 0;
  int64_t MaxTokens = 0;
  int64_t MaxBytes = 0;
  bool Off() const { return MaxEdge == 0 && MaxTokens == 0 && MaxBytes == 0; }
};

// A tool the host supplies, with its call and result records.
struct Image {
  std::string MIME;
  std::string Data;  // the bytes, not encoded
};
struct ToolCall {
  std::string SessionID;
  std::string ToolCallID;
  std::string Cwd;
  bj::object Meta;  // the client's `_meta` of the session
  bool Subagent = false;
  bj::object Args;
};
struct ToolResult {
  std::string Text;
  std::vector<Image> Images;
};
struct Tool {
  std::string Name;
  std::string Description;
  std::optional<bj::object> Parameters;  // JSON schema; absent gives an empty object schema
  bool ReadOnly = false;
  std::function<std::string(const bj::object& args)> Title;  // may be empty
  std::function<base::Result<ToolResult>(const base::Context&, const ToolCall&)> Run;
};

// The engine's settings, fixed once the engine is made. Function members left
// empty are not called. Caller-supplied tools join with the tool table.
struct Options {
  std::string Dir;
  std::function<native::Config()> Config;
  std::string Prompt;
  std::function<std::string(const std::string& sessionId, const std::string& cwd, const bj::object& clientMeta)>
      AppendPrompt;
  std::function<std::string(const std::string& sessionId, const std::string& cwd, const bj::object& clientMeta)>
      SystemPrompt;
  bool NoInstructionFiles = false;
  bool NoMemory = false;
  std::function<std::vector<Skill>(const std::string& cwd, const bj::object& clientMeta)> Skills;
  std::function<std::vector<std::string>(const std::vector<std::string>& extra)> Env;
  std::function<std::vector<std::string>(const std::string& sessionId, const bj::object& clientMeta)> BashEnv;
  std::function<bool(const std::string& command)> SafeCommand;
  native::Files Files;
  ImageLimits Images;
  // MCP servers of a session (given its working folder and the client's
  // _meta), put before those the client sent; and the bearer tokens of
  // Streamable HTTP servers without an Authorization header.
  std::function<std::vector<mcp::MCPServer>(const std::string& cwd, const bj::object& clientMeta)> MCP;
  mcp::MCPAuth* MCPAuth = nullptr;
  // The limit of one MCP tools/call; 0: none.
  std::chrono::milliseconds MCPCallLimit{0};
  std::vector<Tool> Tools;
  // The host's data folder: its key, token and account files count as secrets.
  std::string DataDir;
  // Whether web fetches may reach this computer and private networks; asked
  // at every fetch. Empty: never.
  std::function<bool()> AllowPrivate;
  // The provider client of a turn's model call; empty: the one of the
  // model's API (resolved::client). Benchmarks put an in-process fake here.
  std::function<std::unique_ptr<llm::Client>(const resolved& model)> NewClient;
};

// The environment of a child process: Options.Env when set, else the process
// environment merged with extra.
std::vector<std::string> childEnv(const Options& opt, const std::vector<std::string>& extra);

}  // namespace hoxel::native
