// The node road of the assistant: a chat whose turns run on a user's own
// computer (a node) linked to a server deployment.
//
// On the server: the grammar of node engine strings and the record shipped
// to a node for one engine connection, with the user's installed skill files.
// On the node: the git checkout of the server's project kept in step around
// every prompt, the shipped skills written beside it, and ServeNodeACP, which
// serves one engine connection through a wrapper that pulls before and pushes
// after every prompt.
//
// The functions are safe to call from any thread; prompts of one connection
// share one checkout and are not serialised here.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/models/cli_catalog.h"
#include "assistant/skills/skills.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/stream.h"
#include "hoxel/acp/conn.h"
#include "hoxel/jsonrpc/stream.h"
#include "nodes/engine.h"
#include "platform/process.h"

namespace pelmar::assistant::node {

// --- Engine strings: node:<node>/<engine>[/<model>][#<level>] ---

// The grammar lives with the node registry's engine choices.
using pelmar::nodes::NodeEngine;
using pelmar::nodes::NodeEngineString;
using pelmar::nodes::NodeEngineThinking;
using pelmar::nodes::ParseNodeEngine;

// --- What a node reports about its engines ---

struct NodeModel {
  std::string ID;
  std::string Name;
};
constexpr auto JSONMembers(const NodeModel*) {
  using namespace base::json;
  return Members(Member("id", &NodeModel::ID), Member("name", &NodeModel::Name));
}
// One command-line engine installed on the node.
struct NodeEngineModels {
  std::string Engine;   // claude-code or codex
  std::string Name;     // its display name
  std::string Default;  // display name of its default model; may be empty
  std::vector<NodeModel> Models;
};
constexpr auto JSONMembers(const NodeEngineModels*) {
  using namespace base::json;
  return Members(Member("engine", &NodeEngineModels::Engine), Member("name", &NodeEngineModels::Name),
                 Member("default", &NodeEngineModels::Default, kOmitEmpty),
                 Member("models", &NodeEngineModels::Models));
}
// The full path of a program, or empty when it is not installed.
using FindProgram = std::function<std::string(const std::string& program)>;
// The ids of the command-line engines installed here, in table order.
std::vector<std::string> NodeEngines(const FindProgram& find);
// Each installed engine with its models. A catalog still loading is looked
// at again after each pause (200 ms by default), at most 25 more times.
std::vector<NodeEngineModels> NodeModelCatalog(EngineCatalogs& catalogs, const FindProgram& find,
                                               const std::function<void()>& pause = {});

// --- What the server ships to a node for one engine connection ---

struct NodeACPArgs {
  std::string Engine;
  std::string Project;
  std::string Server;
  std::string Token;
  bool CanPush = false;
  // "<skill>/<path inside its folder>" to the file's content.
  std::map<std::string, std::string> Skills;
};
constexpr auto JSONMembers(const NodeACPArgs*) {
  using namespace base::json;
  return Members(Member("engine", &NodeACPArgs::Engine), Member("project", &NodeACPArgs::Project),
                 Member("server", &NodeACPArgs::Server), Member("token", &NodeACPArgs::Token),
                 Member("can_push", &NodeACPArgs::CanPush), Member("skills", &NodeACPArgs::Skills, kOmitEmpty));
}

inline constexpr size_t kMaxShippedFile = 524288;    // 512 KiB
inline constexpr size_t kMaxShippedTotal = 4194304;  // about 4 MiB in all
// The files of the session skills that lie inside <data>/skills (the user's
// installed skills): files of at most 512 KiB while the total read stays at
// most 4 MiB (tested before each file).
std::map<std::string, std::string> ShippedSkills(const std::string& data,
                                                 const std::vector<skills::Skill>& sessionSkills);

// --- The node's checkout ---

// <data>/remote/<host of server, ":" and "/" as "_">/<project>.
std::string RemoteCheckout(const std::string& data, const std::string& server, const std::string& project);

// How git runs: the program and the launcher (tests record the children),
// and the limit of one command.
struct Git {
  std::string program = "git";
  platform::Launcher* launcher = &platform::RealLauncher();
  std::chrono::milliseconds limit{300000};
};

struct GitOutput {
  std::string out;                 // standard output and error together
  std::optional<base::Error> err;  // "git <args>: <output>" when it failed
};
// Runs git in dir. A token goes to git as the Authorization header through
// GIT_CONFIG_COUNT/KEY/VALUE in its environment, never on its command line.
GitOutput gitRun(const Git& g, const std::string& dir, const std::vector<std::string>& args,
                 const std::string& token = "");

// Clones or updates the checkout before a prompt. The answer is a note for
// the assistant (a paused or stuck rebase), empty when all went well.
base::Result<std::string> syncCheckout(const Git& g, const std::string& checkout, const std::string& server,
                                       const std::string& token, const std::string& project);
// Commits and pushes what the turn changed; the answer is a note for the user
// (empty when nothing was to push).
std::string pushCheckout(const Git& g, const std::string& checkout, const std::string& server, const std::string& token,
                         const std::string& sessionID, bool canPush);

// The skills to link into a checkout: this computer's session skills for it
// (not its own installed ones), then the shipped skills written to
// .skills-<project> beside it. A shipped key whose skill name breaks the
// skill-name pattern or whose path leaves that folder writes nothing.
std::vector<skills::SkillLink> nodeSkillLinks(const std::string& data, const std::string& home,
                                              const std::string& checkout,
                                              const std::map<std::string, std::string>& shipped);

// --- The command-line engines ---

// What a command-line engine asks of its host for each session.
struct CLIHooks {
  // Text appended to the engine's system prompt.
  std::function<std::string(const std::string& sessionID, const std::string& cwd, const boost::json::object& meta)>
      prompt;
  // Extra environment of the session's commands.
  std::function<std::vector<std::string>(const std::string& sessionID, const boost::json::object& meta)> sessionEnv;
};
// The Claude Code (kind claude-code) or Codex engine, its program found by
// the program lookup, run with env as its environment.
std::unique_ptr<hoxel::acp::Agent> NewCLIEngine(const std::string& kind, std::vector<std::string> env, CLIHooks hooks);

// --- Serving one engine connection on the node ---

struct ServeOptions {
  std::string data;  // the node service's data folder
  std::string home;  // the user's home folder
  Git git;
  // The command-line engine for an engine id (claude-code or codex), with the
  // session's system prompt and environment as hooks. Empty: NewCLIEngine
  // with the command-line agents' environment.
  std::function<std::unique_ptr<hoxel::acp::Agent>(
      const std::string& engine, std::function<std::string(const boost::json::object& meta)> prompt,
      std::function<std::vector<std::string>(const boost::json::object& meta)> env)>
      newEngine;
  // Whether the engine's program is installed on this computer. Empty: the
  // program lookup finds it.
  std::function<bool(const std::string& program)> found;
};

// A JSON-RPC stream over a two-way byte stream: its reader reads s, closing
// it closes s; its writer writes s, closing it ends s's writing side.
hoxel::jsonrpc::Stream JSONRPCStream(std::shared_ptr<base::Stream> s);

// Serves the engine over the stream until ctx or the connection ends.
base::Status ServeNodeACP(const base::Context& ctx, const ServeOptions& opts, hoxel::jsonrpc::Stream stream,
                          const NodeACPArgs& args);

}  // namespace pelmar::assistant::node
