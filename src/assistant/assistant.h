// The project's assistant: the real agent::Agent of the service. One root is
// made at start-up with New; every open project gets a fork of it. All members
// made from one root form a family, which the tool server searches by bearer
// token. Each assistant keeps its engine connections (one per engine kind,
// reached over the Agent Client Protocol in this process or, in a server
// deployment, on a user's computer) and its open chats.
//
// Other pieces of the assistant join through the seams of Options (system
// prompt, the built-in engine's model configuration, session skills, the
// command-line agents' environment); each has a default that works without
// them.
//
// Locks: `mu_` of an Assistant guards its workspace, tools, engines and chats;
// it comes before the lock of an engine's session table (`acpEngine::mu`) and
// the family lock (`family::mu`), which is never held while an assistant's
// lock is taken. The engine handshake (up to Timing::initialize) and node
// dials run without `mu_`, under the kind's own build lock, so status and the
// other chats of the project keep answering while an engine starts. The hook
// fields, the project host and the token are set right after the assistant is
// made.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/chat_sessions.h"
#include "agent/models.h"
#include "assistant/chats/chats.h"
#include "assistant/complete/complete.h"
#include "assistant/fnmodels/browser.h"
#include "assistant/fnmodels/websearch.h"
#include "assistant/models/registry.h"
#include "assistant/models/settings.h"
#include "assistant/node/node.h"
#include "assistant/prompt/prompt.h"
#include "assistant/sessions.h"
#include "assistant/skills/skills.h"
#include "assistant/usage/usage.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "hoxel/acp/conn.h"
#include "hoxel/chatlog/session.h"
#include "hoxel/jsonrpc/stream.h"
#include "hoxel/native/config.h"
#include "localfn/localfn.h"

namespace pelmar::assistant {

class Assistant;
struct acpEngine;
class chatSessions;

// Time limits, shortened by tests.
struct Timing {
  // The engine's answer to `initialize`.
  std::chrono::milliseconds initialize{30000};
  // How often a stop looks whether the cancelled turn has ended; a stop
  // gives up after 200 looks (20 s by default).
  std::chrono::milliseconds stopPoll{100};
  // How often WaitTurn looks at the chat's state when no change is pushed.
  std::chrono::milliseconds waitPoll{2000};
};

// One priced prompt of a chat, for the usage log: its line without the time
// (TS stays 0; the log's writer stamps it).
using TurnUsage = usage::UsageRecord;

// A two-way byte stream to an engine on a user's computer (the node hook):
// node id, engine (claude-code or codex), project id.
using NodeDial = std::function<base::Result<hoxel::jsonrpc::Stream>(const std::string& node, const std::string& engine,
                                                                    const std::string& project)>;

// The seams where other pieces of the assistant join, shared by a family. Each function
// may be empty; the comment says what is used then.
struct Options {
  Timing timing;
  // systemPrompt: the system prompt of the assistant's engines, called with
  // the assistant's lock held. Empty: the project's prompt (systemPrompt of
  // promptInputLocked).
  std::function<std::string(Assistant&)> SystemPrompt;
  // nativeConfig: the built-in engine's model configuration, called whenever
  // the engine needs it. New sets the active model's (NativeConfigOfActive),
  // empty when it does not resolve or belongs to a command-line agent, so the
  // engine reports that it has no model when a turn starts.
  std::function<hoxel::native::Config(Assistant&)> NativeConfig;
  // sessionSkills: the skills given to every session, called with the
  // assistant's lock held. Empty: the built-in, project, plugin and
  // installed skills that are switched on (skills::sessionSkills).
  std::function<std::vector<hoxel::native::Skill>(Assistant&)> SessionSkills;
  // cliEnv: the environment of the command-line agents, plus extra entries.
  // Empty: the service's environment with the login path (localcmd::Env).
  std::function<std::vector<std::string>(const std::vector<std::string>& extra)> CLIEnv;
  // recordUsage: writes one line of the usage log. Empty: the line goes to
  // the data folder's usage log (usage::Record).
  std::function<void(const TurnUsage&)> RecordUsage;
  // Where skill installation finds GitHub and git; tests point it at
  // loopback peers.
  skills::InstallOptions skillInstall;
  // Tests: an engine to use for a kind instead of the built-in one; a null
  // answer falls back to the kind's own engine.
  std::function<std::unique_ptr<hoxel::acp::Agent>(const std::string& kind)> NewEngine;
};

// The root assistant of the configuration. Never fails.
std::shared_ptr<agent::Agent> New(std::shared_ptr<config::Config> cfg, Options opts = {});

// The members of one family by tool-server token. Members are never removed
// (a closed project's assistant keeps its place), but a member whose
// assistant is gone no longer answers to its token.
class family : public std::enable_shared_from_this<family> {
 public:
  void add(const std::shared_ptr<Assistant>& a);
  // The member with that token, or null.
  std::shared_ptr<Assistant> byToken(const std::string& token);
  std::vector<std::shared_ptr<Assistant>> all();
  // The family's one tool server, made on first use (toolserver.cpp).
  http::Handler toolHandler();

  // The model registry of the family, set when the root is made.
  std::shared_ptr<Registry> registry;
  // The family's model settings over the registry, set with it.
  std::unique_ptr<agent::Models> models;

 private:
  std::mutex mu;
  std::map<std::string, std::weak_ptr<Assistant>> members;  // guarded by mu
  http::Handler tools;                                      // guarded by mu
};

// The subscribers of one chat id; kept while the chat closes and reopens.
// `mu` guards the map only and is never held while a subscriber runs.
struct chatSubs {
  std::mutex mu;
  std::map<int, std::function<void(const ChatPush&)>> fns;  // guarded by mu
  int next = 0;                                             // guarded by mu
};

// One open chat: its record and the engine its session is bound to.
struct acpChat {
  std::shared_ptr<hoxel::chatlog::Session> rec;
  std::shared_ptr<acpEngine> eng;
  std::string id;
  std::string kind;  // the engine kind the chat was opened with
  std::shared_ptr<chatSubs> subs;
  // Guarded by the assistant's lock:
  std::string sid;     // the engine session serving the chat now
  bool saved = false;  // the chat file records an engine session for this opening
  bool prime = false;  // the earlier conversation goes to the engine before the next turn
  // The model the last send gave the engine session (the turn's usage line
  // names it).
  std::optional<config::Resolved> turnModel;
};

class Assistant : public agent::Agent, public localfn::FunctionModels, public std::enable_shared_from_this<Assistant> {
 public:
  Assistant(std::shared_ptr<config::Config> cfg, std::shared_ptr<const Options> opts, std::shared_ptr<family> fam,
            std::string ws, std::string cwd, std::string mcpURL);
  ~Assistant() override;
  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  // --- agent::Agent ---
  void Abort(const std::string& chatID) override;
  std::vector<std::string> RunningChats() override;
  std::vector<std::string> AllRunningChats() override;
  std::map<std::string, std::string> ChatStatuses() override;
  base::Result<std::vector<agent::ChatSummary>> ListChats() override;
  base::Result<boost::json::value> LoadChat(const std::string& chatID) override;
  base::Status DeleteChat(const std::string& chatID) override;
  base::Status SetTitle(const std::string& chatID, const std::string& title, const std::string& source) override;
  base::Result<std::vector<boost::json::value>> ChatMessages(const std::string& chatID) override;
  base::Status SetFeedback(const std::string& chatID, const std::string& messageID, const std::string& rating) override;
  void Reset() override;
  std::shared_ptr<agent::Agent> Fork(const std::string& projectID, const std::string& dir) override;
  void SetTools(agent::ToolList tools) override;
  void SetHooks(agent::Hooks hooks) override;
  void SetProjectHost(const std::string& host) override;
  void SetLumbraHost(const std::string& host) override;
  void SetMCPURL(const std::string& url) override;
  std::string MCPURL() override;
  std::string Locale() override;
  std::string LanguagePref() override;
  base::Status SetLanguage(const std::string& lang) override;
  std::string ThinkingLevel() override;
  config::Resolved LLM() override;
  uint64_t LLMGeneration() override;
  std::string EffectiveThinking(const std::string& level, const config::LLM& model) override;
  agent::ThinkingInfo ModelThinking(const config::LLM& model) override;
  void RefreshLumbraModels(const base::Context& ctx, bool force) override;
  base::Status InstallSkills() override;
  agent::SkillLists ListSkills() override;
  base::Status SetSkillEnabled(const std::string& name, bool enabled) override;
  base::Status RemoveSkill(const std::string& name) override;
  base::Result<std::vector<agent::SkillInfo>> InstallSkill(const base::Context& ctx, const std::string& source,
                                                           bool link) override;
  base::Result<boost::json::value> Usage(int days) override;
  agent::Models* ModelOps() override { return fam_->models.get(); }
  base::Result<std::string> Complete(const base::Context& ctx, const std::string& system,
                                     const std::string& prompt) override;
  base::Result<std::string> CompleteAgent(const base::Context& ctx, const std::string& system,
                                          const std::string& prompt) override;
  base::Result<std::string> CompleteBrowser(const base::Context& ctx, const std::string& system,
                                            const std::string& prompt) override;
  base::Result<std::string> CompleteWith(const base::Context& ctx, const config::LLM& model, const std::string& system,
                                         const std::string& prompt) override;
  base::Result<config::LLM> ModelFor(const base::Context& ctx, const std::string& provider,
                                     const std::string& model) override;
  http::Handler MCPHandler() override;
  std::vector<boost::json::object> LLMProviders(const base::Context& ctx) override;
  localfn::FunctionModels* FunctionModels() override { return this; }

  // --- localfn::FunctionModels (fnhooks.cpp) ---
  base::Result<localfn::LLMAnswer> Ask(const base::Context& ctx, const localfn::LLMAsk& ask) override;
  base::Result<localfn::FetchResponse> ProviderFetch(const base::Context& ctx, const std::string& provider,
                                                     const localfn::FetchRequest& req,
                                                     const localfn::FetchHook& send) override;
  base::Result<localfn::AgentReply> Tools(const base::Context& ctx, const std::string& system,
                                          const std::vector<localfn::AgentMessage>& messages,
                                          const std::vector<localfn::AgentTool>& tools) override;
  base::Result<std::shared_ptr<localfn::AgentSession>> Session(const base::Context& ctx, const std::string& system,
                                                               const std::string& task,
                                                               const std::vector<localfn::AgentTool>& tools) override;

  // --- completions outside any chat (completions.cpp) ---
  // A one-shot completion on the listed model with that id, else on the
  // active model, with the thinking level (empty: the model's default).
  base::Result<std::string> complete(const base::Context& ctx, const std::string& system, const std::string& prompt,
                                     const std::string& modelID, const std::string& thinking);
  // A one-shot completion on a model record, resolved here.
  base::Result<std::string> completeLLM(const base::Context& ctx, const std::string& system, const std::string& prompt,
                                        const std::string& thinking, const config::LLM& model);
  // One step of a tool-calling conversation on the browser model (the active
  // one when none is set), thinking off.
  base::Result<assistant::complete::ToolsAnswer> CompleteAgentTools(
      const base::Context& ctx, const std::string& system,
      const std::vector<assistant::complete::ToolsMessage>& messages,
      const std::vector<assistant::complete::ToolSpec>& tools);
  // The completions' environment: usage lines go to the usage log with the
  // assistant's project.
  assistant::complete::Env completeEnv();
  // The chat sessions for the chat HTTP API (chat_api.cpp).
  agent::ChatSessions* Sessions() override;
  // This computer as a node: its engines, their models, and one engine
  // connection of a team server served over ACP (node_link.cpp).
  std::vector<std::string> NodeEngines() override;
  boost::json::value NodeModels() override;
  base::Status ServeNodeACP(const base::Context& ctx, const boost::json::value& args,
                            std::shared_ptr<base::Stream> stream) override;

  // --- the record ---
  std::string Workspace();
  // Sets the project and closes the open chats that are neither running nor
  // waiting; chats in a turn stay open.
  void SetWorkspace(const std::string& projectID, const std::string& dir);
  bool Busy() { return !RunningChats().empty(); }
  // The open chat is running or waiting for the user.
  bool Running(const std::string& chatID);
  // A usable platform access token can be read for the host of the platform
  // model list (the system prompt tells the engine so).
  bool lumbraConnected();
  // The skill folders of this assistant; the caller holds mu_.
  skills::Roots skillRootsLocked();
  // Links the session skills into the project folder for a command-line
  // engine kind (nothing without a project folder). Called without mu_.
  void linkSessionSkills(const std::string& kind);
  // What is shipped to a node for one engine connection: the engine, the
  // project and the files of the user's installed session skills; the
  // caller fills in the server, the token and the push permission.
  node::NodeACPArgs NodeACPArgsFor(const std::string& engine, const std::string& project);
  // The chat's engine string (empty: none, written "-") and its sender, as
  // meta lines that keep the chat's update time; nothing is written when the
  // chat has that value already. A bad chat id is refused.
  base::Status SetChatEngine(const std::string& chatID, const std::string& engine);
  base::Status SetChatUser(const std::string& chatID, const std::string& user);
  // The chat's sender; empty when the id is bad or the chat does not load.
  std::string ChatUser(const std::string& chatID);
  // Server deployments: how engines on users' computers are reached.
  void SetNodeACP(NodeDial dial);
  void SetNodeACPHook(agent::NodeACPHook hook) override;
  const std::string& mcpToken() const { return mcpToken_; }
  // A copy of the tools, taken under the lock.
  agent::ToolList tools();
  std::shared_ptr<family> fam() const { return fam_; }
  // The family's model registry.
  Registry& registry() { return *fam_->registry; }

  // --- models for project functions ---
  // A request to a provider's API with its key added (ctx.llm.fetch), under
  // the service's outbound-address policy.
  base::Result<localfn::FetchResponse> LLMFetch(const base::Context& ctx, const std::string& provider,
                                                const localfn::FetchRequest& req);
  // Web searches on a model record: by its command-line agent, or through
  // its provider's Responses endpoint.
  base::Result<fnmodels::WebAnswer> CLIWebSearch(const base::Context& ctx, const config::LLM& record,
                                                 const std::string& system, const std::string& question);
  base::Result<fnmodels::WebAnswer> ResponsesSearch(const base::Context& ctx, const config::LLM& record,
                                                    const std::string& system, const std::string& question);

  // --- functions' browser assistant ---
  // A browser session run by the command-line agent of the browser model,
  // else of the active model; ErrNotLocalAgent when that model belongs to
  // no command-line agent. ctx bounds the agent's life.
  base::Result<std::shared_ptr<fnmodels::BrowserSession>> StartBrowserSession(
      const base::Context& ctx, const std::string& system, const std::string& task,
      const std::vector<complete::ToolSpec>& tools);

  // --- engines (engine.cpp) ---
  // The connection for an engine kind: the kept one while it lives, else a
  // new engine after its `initialize` handshake. Called without the lock.
  base::Result<std::shared_ptr<acpEngine>> engine(const std::string& kind);
  hoxel::native::Options nativeOptions();
  // File access lent to the built-in engine: only for a work folder in an
  // object store; empty functions otherwise.
  hoxel::native::Files fileOps();
  std::string acpPrompt(const std::string& kind);
  // What the project's system prompt is made of now; the caller holds mu_.
  PromptInput promptInputLocked();
  std::vector<std::string> acpSessionEnv(const std::string& ignored, const boost::json::object& meta);
  // The caller holds mu_.
  std::map<std::string, std::string> chatEnv(const std::string& chatID);

  // --- open chats ---
  // Adds an open chat, replacing one of that id.
  void putChat(const std::string& chatID, acpChat chat);
  // Whether the chat of that record runs without a user.
  bool unattended(const hoxel::chatlog::Session* rec);
  // Marks a chat as running without a user (its engine's questions are
  // answered for the absent user); works on any id, open or not.
  void SetChatUnattended(const std::string& chatID, bool on);
  // The chat's own thinking level, used for its next turns in place of the
  // configured one; an empty level removes it. Any text is taken.
  void SetChatThinking(const std::string& chatID, const std::string& level);
  // The level a turn of the chat runs at: its own, else the configured one.
  std::string chatThinkingLevel(const std::string& chatID);

  // --- chat sessions (sessions.cpp) ---
  // Opens the chat if needed (resuming the engine session its file records,
  // else a new one) and answers its whole state.
  base::Result<ChatSnapshot> OpenChat(const base::Context& ctx, const std::string& id);
  // Adds a subscriber to the chat's changes without opening it; calling the
  // answer removes it again. Subscribers must neither block nor call back
  // into the assistant.
  base::Result<std::function<void()>> SubscribeChat(const base::Context& ctx, const std::string& id,
                                                    std::function<void(const ChatPush&)> fn);
  // The chat file loads.
  bool HasChat(const std::string& id);
  bool ChatRunning(const std::string& id);
  // The text of the last user message that started a turn; empty when the
  // chat is not open.
  std::string ChatPrompt(const std::string& id);
  // "running", "asking" or empty for one chat.
  std::string chatStatus(const std::string& id);
  // A text and image files as one user message.
  base::Result<hoxel::chatlog::SendResult> SendChat(const base::Context& ctx, const std::string& id,
                                                    const std::string& messageID, const std::string& text,
                                                    const std::vector<std::string>& imagePaths, bool now);
  // Content blocks as one user message: a new turn, or a message steered
  // into the running one (now: interrupt the model at once).
  base::Result<hoxel::chatlog::SendResult> SendChatContent(const base::Context& ctx, const std::string& id,
                                                           const std::string& messageID, bool now,
                                                           const std::vector<hoxel::acp::ContentBlock>& blocks);
  // A chat that is not open answers an empty result.
  base::Result<hoxel::chatlog::StopResult> StopChat(const base::Context& ctx, const std::string& id);
  base::Result<hoxel::chatlog::StopResult> WithdrawChat(const base::Context& ctx, const std::string& id,
                                                        const std::string& messageID);
  base::Result<hoxel::chatlog::StopResult> WithdrawLastChat(const base::Context& ctx, const std::string& id);
  // Opens the chat if needed.
  base::Result<std::vector<boost::json::value>> RewindChat(const base::Context& ctx, const std::string& id,
                                                           const std::string& messageID);
  base::Status AnswerChat(const std::string& id, const std::string& reqID, const boost::json::value& response);
  base::Status StopChatTask(const base::Context& ctx, const std::string& id, const std::string& taskID);
  base::Result<bool> BackgroundChatTool(const base::Context& ctx, const std::string& id, const std::string& toolCallID);
  // Waits until the open chat is idle or failed and answers the final answer
  // of its last turn; when ctx ends first the chat is stopped.
  TurnAnswer WaitTurn(const base::Context& ctx, const std::string& id);

 private:
  friend class chatSessions;
  friend class family;  // its members are part of what AllRunningChats reads

  // The chats folder's store; the caller holds mu_ (filesLocked) or not (files).
  ChatFiles* filesLocked();
  ChatFiles* files();
  // The provider of the active model.
  std::string activeProvider();
  // The command-line agents' programs as the model registry finds them, and
  // their environment.
  std::function<std::string(const std::string&)> cliFind();
  std::function<std::vector<std::string>(const std::vector<std::string>&)> cliEnv();
  // The engine kind a chat opens with, given the active model's provider;
  // the caller holds mu_.
  std::string engineKindLocked(const std::string& id, const std::string& provider);
  // The caller holds mu_.
  std::shared_ptr<chatSubs> subsLocked(const std::string& id);
  base::Result<std::shared_ptr<acpChat>> findChat(const std::string& id);
  // Opens the chat if needed; a new opening leaves the log it pushed in *opened.
  // `provider` is the active model's provider when the caller has resolved
  // the model already (a send resolves it once for its turn).
  base::Result<std::shared_ptr<acpChat>> openChat(const base::Context& ctx, const std::string& id,
                                                  std::optional<hoxel::chatlog::EventList>* opened = nullptr,
                                                  const std::string* provider = nullptr);
  void chatState(const std::shared_ptr<acpChat>& c, const hoxel::chatlog::State& st);
  void turnEnded(const std::string& id, const hoxel::chatlog::EventList& events);
  base::Status setACPSession(const std::string& id, const std::string& kind, const std::string& sid,
                             const std::string& title);
  // Hands the turn's model (`model`, resolved by the send) and thinking level
  // to the chat's engine session.
  void applyACPSettings(const base::Context& ctx, const acpChat& c, const config::Resolved& model);
  void primeHistory(const base::Context& ctx, acpChat& c);
  void recordTurnUsage(const std::string& id, const boost::json::object& usage);
  // Stops the chats side by side; the caller does not hold mu_.
  static void stopAll(const std::vector<std::shared_ptr<acpChat>>& chats);

  // Unbinds the chat from its engine, closes its record and forgets it; the
  // caller holds mu_.
  void dropACPChat(const std::string& chatID);
  // The caller holds mu_.
  std::shared_ptr<std::mutex> buildLock(const std::string& kind);
  std::shared_ptr<acpEngine> liveEngine(const std::string& kind, std::shared_ptr<acpEngine>* ended);
  std::unique_ptr<hoxel::acp::Agent> newCLIAgent(const std::string& kind);
  base::Result<std::shared_ptr<acpEngine>> buildEngine(const std::string& kind);

  const std::shared_ptr<config::Config> cfg_;
  const std::shared_ptr<const Options> opts_;
  const std::shared_ptr<family> fam_;
  const std::string mcpToken_;

  std::mutex hookMu_;        // guards the hooks and hosts (set once, read often)
  agent::Hooks hooks_;       // guarded by hookMu_
  NodeDial nodeACP_;         // guarded by hookMu_
  std::string projectHost_;  // guarded by hookMu_: the LumbraHost field
  std::string lumbraHost_;   // guarded by hookMu_: host of the platform model list
  std::string mcpURL_;       // guarded by hookMu_

  std::mutex mu_;                                              // the assistant's lock
  std::string ws_;                                             // guarded by mu_
  std::string cwd_;                                            // guarded by mu_
  agent::ToolList tools_;                                      // guarded by mu_
  std::map<std::string, std::shared_ptr<acpEngine>> engines_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<acpChat>> acp_;        // guarded by mu_
  std::map<std::string, int> endingTurns_;  // guarded by mu_: chat id → turn-end hooks still running
  // Every status answer asks for the running chats: each thread keeps the
  // lists it read with the generations it read before them. runningGen_
  // moves, process-wide, after every change of a family's members, acp_ or
  // endingTurns_ (chatlog::TurnStateGeneration follows the chats' states).
  static std::atomic<uint64_t> runningGen_;
  static void runningMoved() { runningGen_.fetch_add(1, std::memory_order_release); }
  const uint64_t uid_ = nextUID();  // never reused in the process
  static uint64_t nextUID();
  std::map<std::string, std::shared_ptr<chatSubs>> chatSubs_;    // guarded by mu_
  std::map<std::string, std::shared_ptr<std::mutex>> opening_;   // guarded by mu_: chat id → opening lock
  std::map<std::string, std::unique_ptr<ChatFiles>> chatFiles_;  // guarded by mu_: chats folder → its store
  std::map<std::string, bool> unattendedChats_;                  // guarded by mu_
  ChatThinking chatThinking_;                                    // its own lock, taken alone
  std::map<std::string, std::shared_ptr<std::mutex>> building_;  // guarded by mu_: kind → build lock
  std::once_flag sessionsOnce_;                                  // makes sessions_ on first use
  std::unique_ptr<agent::ChatSessions> sessions_;                // set once by sessionsOnce_
};

}  // namespace pelmar::assistant
