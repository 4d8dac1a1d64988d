// Node engines: the engine strings that name an assistant engine on a user's
// computer (node:<node>/<engine>[/<model>][#<level>]), and each account's
// choice of one for its chats, kept in <data folder>/engine-prefs.json.
//
// The strings are pure functions, any thread. EnginePrefs is one per node
// registry (the registry of a server deployment holds it): its mutex covers
// loading, reading, changing and writing the file, so that concurrent
// changes are applied and written one after the other.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar::nodes {

class Registry;

struct NodeEngine {
  std::string node;
  std::string engine;  // claude-code or codex
  std::string model;   // may hold "/"; empty when none
};
// False (and *out untouched) when s is no node engine string.
bool ParseNodeEngine(const std::string& s, NodeEngine* out);
// low, medium or high after the first "#"; else empty.
std::string NodeEngineThinking(const std::string& s);
// The string; a model holding "/" or "#" and a level outside low, medium and
// high are left out.
std::string NodeEngineString(const std::string& node, const std::string& engine, const std::string& model,
                             const std::string& level);

// The accounts' engine choices: account id to node engine string. The file
// is read on first use and never again; it is written whole (keys sorted,
// two-space indent, mode 0600) through a temporary file and a rename, so a
// crash never leaves a torn file. One that cannot be read or does not parse
// counts as empty, is logged and is moved aside before anything replaces it.
class EnginePrefs {
 public:
  explicit EnginePrefs(std::filesystem::path file) : path_(std::move(file)) {}
  EnginePrefs(const EnginePrefs&) = delete;
  EnginePrefs& operator=(const EnginePrefs&) = delete;

  // The stored string of an account, or empty.
  std::string Get(std::string_view account);
  // Stores engine for the account (an empty one removes its entry) and
  // rewrites the file. On a failed write the error is returned and the new
  // value stays in memory.
  base::Status Set(std::string_view account, std::string_view engine);

 private:
  void loadLocked();

  const std::filesystem::path path_;
  std::mutex mu_;
  std::optional<std::map<std::string, std::string, std::less<>>> table_;  // guarded by mu_; none until loaded
};

// The node engine string account's chats run on: its stored choice when that
// parses as a node engine string whose node has a token owned by the
// account (online or not); else empty, the server's own assistant.
std::string ChatEngine(EnginePrefs& prefs, const Registry& reg, std::string_view account);

}  // namespace pelmar::nodes
