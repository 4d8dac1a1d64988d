// The command-line agents (Claude Code and Codex): the models each program
// reports about itself, kept in a cache that reloads itself in the
// background, the model entries and "local agents" rows made from it, and
// the environment of their child processes.
//
// One EngineCatalogs serves the whole process: the root assistant makes it
// and hands it to every fork. Its lock (`mu`) guards every catalog and is
// never held while a program runs; readers (EngineModels, CLIModels,
// LocalAgents) never wait for a program. Background loads hold the shared
// state alive, so the object may be destroyed while one runs. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json_members.h"
#include "config/config.h"

namespace pelmar::platform {
class Launcher;
}

namespace pelmar::assistant {

// One row of the fixed table of command-line agents.
struct CLIAgent {
  std::string id;    // engine id and model provider
  std::string cmd;   // program name looked up
  std::string name;  // display name
  int window = 0;    // default context window
};
// claude-code, then codex: the order of every listing.
const std::vector<CLIAgent>& CLIAgents();
// The row with that id, or null.
const CLIAgent* FindCLIAgent(std::string_view id);

// One model of an agent's catalog.
struct EngineModel {
  std::string id;
  std::string name;
  int64_t window = 0;  // 0 when the program does not say
};
using EngineModelList = std::shared_ptr<const std::vector<EngineModel>>;

struct LocalAgentModel {
  std::string ModelID;  // model_id
  std::string Name;     // name
};
constexpr auto JSONMembers(const LocalAgentModel*) {
  using namespace base::json;
  return Members(Member("model_id", &LocalAgentModel::ModelID), Member("name", &LocalAgentModel::Name));
}

// One row of the local agents of the model settings.
struct LocalAgent {
  std::string ID;                       // id
  std::string ModelID;                  // model_id
  std::string Name;                     // name
  std::string Path;                     // path, left out when empty
  std::string Install;                  // install
  std::vector<LocalAgentModel> Models;  // models, left out when empty
};
constexpr auto JSONMembers(const LocalAgent*) {
  using namespace base::json;
  return Members(Member("id", &LocalAgent::ID), Member("model_id", &LocalAgent::ModelID),
                 Member("name", &LocalAgent::Name), Member("path", &LocalAgent::Path, kOmitEmpty),
                 Member("install", &LocalAgent::Install), Member("models", &LocalAgent::Models, kOmitEmpty));
}

// The text in brackets of the current language: "（x）" or " (x)".
std::string Paren(std::string_view s);
// The default model's name in a description: the name in "(currently …)",
// else the text before the first " · ".
std::string DefaultModelName(std::string_view description);

// What Claude Code answered: its models and its default model's name.
struct ClaudeModels {
  std::vector<EngineModel> models;
  std::string deflt;
};
// Reads the answer of the catalog control request from Claude Code's output;
// none when no line is a control_response.
std::optional<ClaudeModels> ParseClaudeCatalog(std::string_view output);
// Reads Codex's "debug models" output: sorted by priority, listed ones only;
// none when it is neither a list nor an object with a models list.
std::optional<std::vector<EngineModel>> ParseCodexCatalog(std::string_view output);

// What the catalogs use of the computer. Empty members take the service's
// own: localcmd's program lookup, child environment and Git Bash, the real
// launcher and clock, the system's temporary folder.
struct CLIHost {
  // The full path of a program, or empty when it is not installed.
  std::function<std::string(const std::string& program)> find;
  // A value that moves whenever find may answer otherwise; with find given
  // and this left empty, every answer counts as possibly another.
  std::function<uint64_t()> findGeneration;
  // The environment of a child: the service's own without PATH, the login
  // search path, then the entries.
  std::function<std::vector<std::string>(const std::vector<std::string>& entries)> env;
  // A Git Bash for Claude Code, or empty.
  std::function<std::string()> gitBash;
  platform::Launcher* launcher = nullptr;
  base::Clock* clock = nullptr;
  std::string tempDir;
};

class EngineCatalogs {
 public:
  explicit EngineCatalogs(CLIHost host = {});
  ~EngineCatalogs();
  EngineCatalogs(const EngineCatalogs&) = delete;
  EngineCatalogs& operator=(const EngineCatalogs&) = delete;

  // The cached models of an agent (maybe empty or stale); starts a
  // background reload when none runs and the last load ended over 600 s ago.
  EngineModelList EngineModels(const std::string& id);
  // The cached name of the agent's default model, or empty; never loads.
  std::string EngineDefault(const std::string& id);
  // Reloads every installed agent's catalog now; returns when all are done.
  void RefreshCLIModels();
  // One load of an agent's catalog, stored in the cache; a failed load keeps
  // the previous list and default.
  void LoadCatalog(const std::string& id);

  // The model entries of every installed agent: its default entry, then one
  // per catalog model.
  std::vector<config::LLM> CLIModels();
  // A value that moves whenever CLIModels may answer otherwise: a catalog
  // stored, a program lookup that may find another program, and at every
  // call while a catalog is due for a reload that CLIModels would start.
  uint64_t Generation();
  // One row per agent, installed or not.
  std::vector<LocalAgent> LocalAgents();
  // The environment of a Claude Code or Codex child.
  std::vector<std::string> CLIEnv(std::vector<std::string> extra) const;
  // The full path of the agent's program, or empty.
  std::string Installed(const CLIAgent& a) const;

  // Claude Code's and Codex's catalogs, each from one run of the program.
  std::optional<ClaudeModels> ClaudeCatalog(const base::Context& ctx) const;
  std::optional<std::vector<EngineModel>> CodexCatalog(const base::Context& ctx) const;

  // Waits until no background load runs (tests, shutdown).
  void WaitIdle();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace pelmar::assistant
