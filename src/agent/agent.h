// The assistant seam: the operations that the service core calls on an
// assistant object (the root assistant and its per-project forks).
//
// The core holds the root assistant for the life of the process and one fork
// per open project. Every operation may be called from any thread; an
// implementation guards its state with the assistant's own lock and never
// holds it while it calls back into the core's hooks.
//
// The program makes the root assistant (agent/null.h is this build's) and
// gives it to the core; agent/fake.h is a recording assistant for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "config/config.h"
#include "http/http.h"

namespace pelmar::agenttool {
struct Tool;
}
namespace pelmar::workfs {
class FS;
}
namespace pelmar::localfn {
class FunctionModels;
}

namespace pelmar::agent {

class ChatSessions;  // agent/chat_sessions.h
class Models;        // agent/models.h

using ToolList = std::vector<std::shared_ptr<const agenttool::Tool>>;

// One row of a chat list.
struct ChatSummary {
  std::string id;
  std::string title;
  int64_t updated_at = 0;  // milliseconds since the Unix epoch
  int messages = 0;
  std::string status;  // "running", "asking" or empty
};

// Hooks the core sets on a project's assistant. Each may be empty.
struct Hooks {
  // Called at the end of every assistant turn with the chat id and its
  // closing event.
  std::function<void(const std::string& chatID, const boost::json::value& event)> OnTurnEnd;
  // The project's display name.
  std::function<std::string()> ProjectName;
  // The project's work-folder backend.
  std::function<std::shared_ptr<workfs::FS>()> WorkFS;
};

// Server deployments: opens an engine on a user's computer (node id, engine
// claude-code or codex) with the arguments the assistant ships to it
// (engine, project and skills, as the node protocol's JSON object). The
// answer is a two-way byte stream of newline-delimited JSON-RPC to that
// engine; closing it ends the engine connection.
using NodeACPHook = std::function<base::Result<std::shared_ptr<base::Stream>>(
    const std::string& node, const std::string& engine, const boost::json::object& args)>;

// The levels a model offers, their source, and a custom map.
struct ThinkingInfo {
  std::vector<std::string> levels;
  std::string source;
  std::map<std::string, std::string> custom;
};

// One skill as the settings page lists it.
struct SkillInfo {
  std::string name;
  std::string description;
  std::string source;  // builtin, workspace, installed or local
  std::string path;    // its SKILL.md
  bool enabled = false;
  std::string origin;   // installed skills: where it came from; may be empty
  bool linked = false;  // installed skills: the installed folder is a link
};

// The skills sessions may get (in the order that decides between equal
// names) and the command-line agents' own skills (listed only).
struct SkillLists {
  std::vector<SkillInfo> usable;
  std::vector<SkillInfo> local;
};

class Agent {
 public:
  virtual ~Agent() = default;

  // --- Chats ---
  // Stops that open chat, or every open chat when id is empty, in the
  // background; returns at once.
  virtual void Abort(const std::string& chatID) = 0;
  // Ids of open chats that are running or waiting for the user, and of chats
  // whose turn has ended but whose turn-end hook (the commit) still runs.
  virtual std::vector<std::string> RunningChats() = 0;
  // The same over every assistant of the family (root and forks).
  virtual std::vector<std::string> AllRunningChats() = 0;
  // Chat id to "running" or "asking", for open chats in those states only.
  virtual std::map<std::string, std::string> ChatStatuses() = 0;
  // The project's chats, newest first; a missing chats folder is an empty list.
  virtual base::Result<std::vector<ChatSummary>> ListChats() = 0;
  // One chat record (its JSON form); an invalid id or missing file is an error.
  virtual base::Result<boost::json::value> LoadChat(const std::string& chatID) = 0;
  // Deletes a chat's files; refuses one that is running or waiting.
  virtual base::Status DeleteChat(const std::string& chatID) = 0;
  // Appends a title line; source is "user" or "auto".
  virtual base::Status SetTitle(const std::string& chatID, const std::string& title, const std::string& source) = 0;
  // The chat's messages as the web application shows them, oldest first,
  // each {id, role, parts, metadata}: an older chat's stored messages, else
  // those of its event log (hoxel/chatlog/replies.h: a reply's id is
  // "<the id of the user message that started its turn>:reply"). An invalid
  // id or a missing chat is an error.
  virtual base::Result<std::vector<boost::json::value>> ChatMessages(const std::string& chatID) = 0;
  // Records the user's rating of a reply: "up", "down", or "none" to take it
  // back; a missing message id or another rating is an error.
  virtual base::Status SetFeedback(const std::string& chatID, const std::string& messageID,
                                   const std::string& rating) = 0;
  // Stops and drops every open chat, then closes every engine.
  virtual void Reset() = 0;

  // --- Family and settings ---
  // A new assistant for a project, sharing this one's configuration, family
  // and MCPURL, with a tool-server token of its own and this one's tools.
  virtual std::shared_ptr<Agent> Fork(const std::string& projectID, const std::string& dir) = 0;
  // Replaces the tool list; never fails.
  virtual void SetTools(ToolList tools) = 0;
  virtual void SetHooks(Hooks hooks) = 0;
  // The hook that opens engines on users' computers (server deployments);
  // an assistant without such engines ignores it.
  virtual void SetNodeACPHook(NodeACPHook hook) { (void)hook; }
  // The project's platform host (the LumbraHost field).
  virtual void SetProjectHost(const std::string& host) = 0;
  // The host whose platform model list the assistant offers; a different host
  // clears the cached platform models.
  virtual void SetLumbraHost(const std::string& host) = 0;
  // Address of the assistant's tool server (root only; forks copy it).
  virtual void SetMCPURL(const std::string& url) = 0;
  virtual std::string MCPURL() = 0;

  // --- Models, language, skills, usage ---
  // "zh" or "en": the configured language, else the system's.
  virtual std::string Locale() = 0;
  // "zh", "en", or "auto" when the setting is empty or anything else.
  virtual std::string LanguagePref() = 0;
  // Accepts exactly auto, zh, en and saves the configuration; when the save
  // fails the earlier language stays in effect and the error is returned.
  virtual base::Status SetLanguage(const std::string& lang) = 0;
  // The configured default thinking level when known, else "medium".
  virtual std::string ThinkingLevel() = 0;
  // The active model and the error of resolving it.
  virtual config::Resolved LLM() = 0;
  // For callers that keep what they made of LLM(), ThinkingLevel(),
  // EffectiveThinking and ModelThinking: while this gives the same value
  // other than 0, under the same settings snapshot and interface language,
  // those give the same answers. 0: nothing can be kept.
  virtual uint64_t LLMGeneration() { return 0; }
  // The level really used for that model, and the levels the model offers,
  // as the assistant's model catalog knows them.
  virtual std::string EffectiveThinking(const std::string& level, const config::LLM& model) = 0;
  virtual ThinkingInfo ModelThinking(const config::LLM& model) = 0;
  // Refreshes the platform model list when it is old; keeps it on failure.
  virtual void RefreshLumbraModels(const base::Context& ctx, bool force) = 0;
  // Writes the built-in skills to the data folder; returns the first error.
  virtual base::Status InstallSkills() = 0;
  // The skills of this assistant; nothing when it keeps none.
  virtual SkillLists ListSkills() = 0;
  // Switches a skill name on or off for every session; any name is accepted.
  virtual base::Status SetSkillEnabled(const std::string& name, bool enabled) = 0;
  // Removes an installed skill (a link only, never its target).
  virtual base::Status RemoveSkill(const std::string& name) = 0;
  // Installs the skills found at source (a local folder, a link to a
  // SKILL.md, a GitHub link or a git address); link: a local folder is linked
  // instead of copied. ctx bounds the download or clone.
  virtual base::Result<std::vector<SkillInfo>> InstallSkill(const base::Context& ctx, const std::string& source,
                                                            bool link) = 0;
  // The usage report over the last days.
  virtual base::Result<boost::json::value> Usage(int days) = 0;
  // The model settings of the assistant's family; null when the assistant
  // has none (the settings routes then answer that they are not available).
  virtual Models* ModelOps() = 0;

  // --- Completions outside any chat ---
  // One-shot completions: a system text (the default one when empty) and one
  // prompt in, the answer text out. Each chooses and resolves its model anew
  // and may run beside any other; the command-line agents' models run their
  // program once.
  // On the active model, with its default thinking.
  virtual base::Result<std::string> Complete(const base::Context& ctx, const std::string& system,
                                             const std::string& prompt) = 0;
  // On the browser model (the active one when none is set), thinking off.
  virtual base::Result<std::string> CompleteAgent(const base::Context& ctx, const std::string& system,
                                                  const std::string& prompt) = 0;
  // On the browser model with the browser steps' thinking level (off when unset).
  virtual base::Result<std::string> CompleteBrowser(const base::Context& ctx, const std::string& system,
                                                    const std::string& prompt) = 0;
  // On the given record, resolved first, with its default thinking.
  virtual base::Result<std::string> CompleteWith(const base::Context& ctx, const config::LLM& model,
                                                 const std::string& system, const std::string& prompt) = 0;
  // The model record for a request that may name a provider and a model, not
  // resolved; both empty give the active model.
  virtual base::Result<config::LLM> ModelFor(const base::Context& ctx, const std::string& provider,
                                             const std::string& model) = 0;

  // --- Models for project functions ---
  // The model providers a project's functions may use, platform first: each
  // an object with id, name, kind, api, base_url, builtin, models, enabled,
  // ready and error, never a key. Never fails; refreshes the platform model
  // list when it is old. Empty for an assistant without models.
  virtual std::vector<boost::json::object> LLMProviders(const base::Context& ctx) = 0;
  // The rest of the models for project functions (localfn/localfn.h); null
  // for an assistant without models. Lives as long as the assistant.
  virtual localfn::FunctionModels* FunctionModels() = 0;

  // --- Tool server ---
  // The handler of the assistant's tool server (/_velmont/mcp) for the whole
  // family: engines reach their project's tools with their assistant's bearer
  // token. Null when the assistant offers no tool server (the null assistant).
  virtual http::Handler MCPHandler() = 0;

  // --- Chat sessions ---
  // The assistant's open chats as the chat HTTP API drives them
  // (agent/chat_sessions.h); lives as long as the assistant. Null when the
  // assistant runs no chats (the null assistant).
  virtual ChatSessions* Sessions() = 0;

  // --- This computer as a node of team servers ---
  // The command-line engines installed here (claude-code, then codex); none
  // for an assistant that runs none.
  virtual std::vector<std::string> NodeEngines() { return {}; }
  // Each installed engine with its models: a list of {engine, name, default,
  // models: [{id, name}]}.
  virtual boost::json::value NodeModels() { return boost::json::array(); }
  // Serves one engine connection that a team server opened here: args are
  // the server's (engine, project, server, token, can_push, skills), the
  // engine talks over stream until ctx or the connection ends.
  virtual base::Status ServeNodeACP(const base::Context& ctx, const boost::json::value& args,
                                    std::shared_ptr<base::Stream> stream) {
    (void)ctx;
    (void)args;
    (void)stream;
    return base::Error(base::Kind::kUnsupported, "this assistant serves no engines for a team server");
  }
};

}  // namespace pelmar::agent
