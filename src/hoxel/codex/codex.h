// The Codex adapter: an agent of the Agent Client Protocol over ONE shared
// `codex app-server` child that speaks line-delimited JSON-RPC (hoxel/rpcline).
// Every ACP session is a Codex thread on that server; the session id is the
// thread id, so sessions can be listed and reopened from Codex's own store.
//
// The server starts on the first operation that needs it (`client`) and again
// after it died; every known thread is then resumed on the new server. The
// adapter answers `initialize`, the session methods (new, resume, load, list,
// close), modes and the model/effort options, and runs prompts as turns.
//
// Threads and locks: each ACP request runs on a task of its own (the ACP
// library); the server's notifications arrive one at a time on the
// connection's notification task and its requests on tasks of their own. The
// adapter lock `mu_` guards the session table, the server and the model cache
// and is held for a whole server start; `attachMu_` lets one thread start or
// resume be in flight at a time; each session has its own lock, taken after
// `mu_` when both are needed. No lock is held while sending to the client.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hoxel/acp/conn.h"
#include "hoxel/acp/schema.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/acpx/tasks.h"
#include "platform/process.h"

namespace hoxel::rpcline {
class Conn;
}
namespace hoxel::childio {
class RingBuf;
}

namespace hoxel::codex {

struct RollTail;
struct RollLine;

namespace base = pelmar::base;
namespace bj = boost::json;
namespace platform = pelmar::platform;

// Fixed durations, with the values the adapter uses; tests shorten them.
struct Timing {
  std::chrono::milliseconds initialize{30000};    // initialize answer of a new server
  std::chrono::milliseconds featureProbe{10000};  // experimentalFeature/list pages
  std::chrono::milliseconds modelList{10000};     // one model/list call
  std::chrono::milliseconds modelCache{300000};   // how long a fetched catalogue stays fresh
  std::chrono::milliseconds interrupt{15000};     // turn/interrupt of a cancelled prompt
  std::chrono::milliseconds cancelGiveUp{30000};  // waiting for a cancelled turn to end
  std::chrono::milliseconds outputPush{300};      // least time between two pushes of a command's output
  std::chrono::milliseconds exec{90000};          // one `codex exec` completion
  std::chrono::milliseconds rolloutPoll{400};     // the rollout poller's tick during a turn
  std::chrono::milliseconds rolloutLook{1000};    // least time between searches for a missing rollout file
  std::chrono::milliseconds subagentPush{1000};   // least time between task pushes for a sub-agent's streamed message
  std::chrono::milliseconds closeWait{15000};     // Close: the server's exit handled, the tasks ended
};

// The settings of the adapter.
struct Options {
  std::string Bin;                // the Codex program; looked up when empty
  std::vector<std::string> Args;  // placed after "app-server"
  std::vector<std::string> Env;   // NAME=value, added to the child's environment
  std::string Prompt;             // extra developer instructions
  bool NoGUIHint = false;         // leave the GUI hint out of the instructions
  // Further developer instructions for (session id, working folder, session metadata).
  std::function<std::string(const std::string&, const std::string&, const bj::object&)> AppendPrompt;
  // Variables (NAME=value) for the thread's shell commands, for (session id, metadata).
  std::function<std::vector<std::string>(const std::string&, const bj::object&)> SessionEnv;
  bool StrictMCP = false;    // switch off Codex's own MCP servers the client did not give
  bool Network = false;      // network access inside the workspace sandbox
  bool NoApprovals = false;  // approval policy "never" in every mode
};

// Program look-up and the child's environment; the defaults are sysenv's
// FindCodex, FindBin and ChildEnv.
struct Lookup {
  std::function<base::Result<std::string>()> FindCodex;
  std::function<base::Result<std::string>(const std::string&)> FindBin;
  std::function<std::vector<std::string>(const std::vector<std::string>&)> ChildEnv;
  static Lookup Default();
};

// An optional hook that adds thread configuration keys.
class Ext {
 public:
  virtual ~Ext() = default;
  virtual bj::object Config(const base::Context& ctx, rpcline::Conn& conn, const std::string& cwd,
                            const bj::object& meta) = 0;
  // Changes whenever Config would give something different.
  virtual std::string Fingerprint(const bj::object& meta) = 0;
};

// The log of the adapter: one line per record; none discards everything.
using Logger = std::function<void(std::string_view line)>;

// Mode ids.
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kAuto = "auto";
inline constexpr std::string_view kReadOnly = "read-only";
inline constexpr std::string_view kFullAccess = "full-access";

struct Session;  // one session's record (internal.h)

// A catalogue entry of model/list.
struct ModelInfo {
  std::string model;
  std::string displayName;
  std::string description;
  bool hidden = false;
  bool isDefault = false;
  std::string defaultReasoningEffort;
  std::vector<std::pair<std::string, std::string>> efforts;  // (reasoningEffort, description)
};

class Agent : public acp::Agent, private jsonrpc::Handler {
 public:
  Agent(Options opts, Logger log = nullptr, Lookup lookup = Lookup::Default(),
        platform::Launcher* launcher = &platform::RealLauncher(), Timing timing = {},
        base::Clock* clock = &base::SystemClock());
  ~Agent() override;  // kills the server and waits for its tasks
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void SetExt(std::shared_ptr<Ext> ext) { ext_ = std::move(ext); }

  // --- ACP ---
  void SetConn(acp::AgentSideConnection* conn) override {
    std::unique_lock lock(connMu_);
    conn_ = conn;
  }
  base::Result<acp::InitializeResponse> Initialize(const base::Context& ctx,
                                                   const acp::InitializeRequest& req) override;
  base::Result<acp::Empty> Authenticate(const base::Context& ctx, const acp::AuthenticateRequest& req) override;
  base::Result<acp::Empty> Logout(const base::Context& ctx, const acp::Empty& req) override;
  base::Result<acp::NewSessionResponse> NewSession(const base::Context& ctx,
                                                   const acp::NewSessionRequest& req) override;
  base::Result<acp::ResumeSessionResponse> ResumeSession(const base::Context& ctx,
                                                         const acp::ResumeSessionRequest& req) override;
  base::Result<acp::LoadSessionResponse> LoadSession(const base::Context& ctx,
                                                     const acp::LoadSessionRequest& req) override;
  base::Result<acp::ListSessionsResponse> ListSessions(const base::Context& ctx,
                                                       const acp::ListSessionsRequest& req) override;
  base::Result<acp::Empty> CloseSession(const base::Context& ctx, const acp::CloseSessionRequest& req) override;
  base::Result<acp::Empty> SetSessionMode(const base::Context& ctx, const acp::SetSessionModeRequest& req) override;
  base::Result<acp::SetSessionConfigOptionResponse> SetSessionConfigOption(
      const base::Context& ctx, const acp::SetSessionConfigOptionRequest& req) override;
  base::Result<acp::PromptResponse> Prompt(const base::Context& ctx, const acp::PromptRequest& req) override;
  void Cancel(const acp::CancelNotification& n) override;
  base::Result<bj::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                const bj::value& params) override;
  // Kills the current server, if any (its exit is handled like any other),
  // and waits for the adapter's tasks up to Timing.closeWait; the destructor
  // waits for those still running then. Once Close has begun no server
  // starts (calls needing one fail) and no task but an exit waiter.
  void Close() override;

  // --- Event translation: the server's notifications as session updates ---
  // Called by the connection for every notification, one at a time, in order.
  void HandleNotification(std::string_view method, const bj::value& params) override;
  // The start and the end of one Codex item (replay: a stored item of a loaded thread).
  void itemStarted(Session& s, const bj::value& item);
  void itemCompleted(Session& s, const bj::value& item, bool replay);
  // Adds n streamed bytes to the output-token estimate; reports it when due.
  void countTokens(Session& s, int64_t n);
  // One session/update to the client; dropped while no client is connected.
  void send(const std::string& sessionId, bj::object update);
  // The exit of every update of a thread: an ordinary session's go out
  // unchanged under its id.
  void out(Session& s, bj::object update);
  // Tells the client that Codex began a turn by itself.
  void autoStart(Session& s, std::optional<acpx::Wake> wake);
  // Enters a session record under key (its thread id).
  void AddSession(const std::string& key, std::shared_ptr<Session> s);

  // Records a sub-agent thread of a parent session (the sub-agent side of the
  // adapter calls it when a sub-agent starts).
  void TrackSubagent(const std::string& threadId, const std::string& parentId);

  // --- Parts of the adapter, exposed for its own files and tests ---
  // The live connection to the server, starting one when there is none.
  base::Result<std::shared_ptr<rpcline::Conn>> client(const base::Context& ctx);
  std::string instructions(const std::string& sessionId, const std::string& cwd, const bj::object& meta);
  struct ThreadConfig {
    std::optional<bj::object> config;
    std::string fingerprint;
  };
  ThreadConfig threadConfig(const base::Context& ctx, rpcline::Conn& conn, const std::string& sessionId,
                            const std::string& cwd, const bj::object& meta, const std::vector<acp::McpServer>& mcp);
  // (approvalPolicy, sandboxPolicy) of a mode.
  std::pair<std::string, bj::object> modeParams(std::string_view mode) const;
  // The mode table as offered to the client.
  std::vector<acp::SessionMode> modes() const;
  std::vector<acp::SessionConfigOption> configOptions(const base::Context& ctx, Session& s);
  std::vector<ModelInfo> listModels(const base::Context& ctx);
  // The session record of an id, or -32602 {"sessionId", "error": "unknown session"}.
  base::Result<std::shared_ptr<Session>> session(const std::string& id);

  // --- Sub-agents ---
  // A "subAgentActivity" item of a parent thread: the sub-agent's record, task and card.
  void subAgentActivity(const std::shared_ptr<Session>& parent, const bj::value& item);
  // Sends the record's task list.
  void pushTasks(Session& s);
  // A user message completed in a sub-agent's thread: its prompt.
  void subPrompt(Session& s, const bj::value& item);

  // --- Approvals and questions of the server ---
  // Asks the client about an item of a thread; the chosen option id, or an
  // error (also "cancelled").
  base::Result<std::string> askPermission(const std::string& threadId, const std::string& itemId,
                                          const std::string& title, const std::string& kind, bj::object rawInput);
  // The answer to item/tool/requestUserInput, asked through _hoxel/ask.
  base::Result<bj::object> askQuestions(const bj::value& params);
  // The title recorded for the item's card, else fallback.
  std::string itemTitle(const std::string& threadId, const std::string& itemId, const std::string& fallback);

  // --- Rollout files (code-mode cells, user texts) ---
  // The thread's rollout file, or empty.
  std::string rolloutPath(const std::string& thread) const;
  // Starts the session's rollout poller unless one runs.
  void rollStartTurn(const std::shared_ptr<Session>& s);
  // Reads what was appended to the session's rollout file and sends its cards.
  void rollPoll(const base::Context& ctx, Session& s);
  // A last poll; stops the poller and fails the cells still open.
  void rollEndTurn(const base::Context& ctx, Session& s);
  // One code-mode line through follower t; its lock is held by the caller
  // (or t is a replay's own).
  void rollEmit(const base::Context& ctx, Session& s, RollTail& t, const RollLine& line);
  // Sends the loaded thread's items, turns oldest first, among the cells of its rollout file.
  void replayTurns(const base::Context& ctx, Session& s, const bj::array& turns);

 private:
  struct Server;
  base::Result<bj::value> HandleRequest(const base::Context& ctx, std::string_view method,
                                        const bj::value& params) override;

  // Re-resumes the session's thread when the hook's configuration changed.
  void refreshExt(const base::Context& ctx, rpcline::Conn& conn, Session& s);
  // /clear: the session moves to a new thread.
  base::Result<acp::PromptResponse> clear(const base::Context& ctx, rpcline::Conn& conn, Session& s);
  base::Result<acpx::SteerResponse> steer(const base::Context& ctx, const acpx::SteerRequest& req);
  base::Result<acpx::RewindResponse> rewind(const base::Context& ctx, const acpx::RewindRequest& req);
  // The turn holding the user message of the client's messageId.
  base::Result<std::string> findTurn(const base::Context& ctx, rpcline::Conn& conn, const std::string& threadId,
                                     const std::string& messageId);
  // A one-shot answer from `codex exec`.
  base::Result<acpx::CompleteResponse> complete(const base::Context& ctx, const std::string& prompt);
  // The account's rate limits.
  base::Result<acpx::UsageResponse> usage(const base::Context& ctx);
  void turnStarted(Session& s, const bj::object* turn);
  void turnCompleted(Session& s, const bj::object* turn);
  void tokenUsage(Session& s, const bj::object* usage);
  void commandOutput(Session& s, const std::string& itemId, const std::string& delta);

  base::Result<std::shared_ptr<rpcline::Conn>> startLocked(const base::Context& ctx);
  bool detectWake(const base::Context& ctx, rpcline::Conn& conn);
  // Ends what ran on the server of conn: the prompts waiting on it, its automatic turns.
  void onExit(const rpcline::Conn* conn);
  base::Status resumeThread(const base::Context& ctx, rpcline::Conn& conn, Session& s);
  // Resumes the thread on conn when a restart left that still to do (once,
  // whoever comes first: the restart's own task or the session's next prompt).
  base::Status resumeAfterRestart(const base::Context& ctx, rpcline::Conn& conn, Session& s);
  base::Result<std::shared_ptr<Session>> attach(const base::Context& ctx, const std::string& id, const std::string& cwd,
                                                const bj::object* meta, const std::vector<acp::McpServer>* mcp);
  std::string chooseMode(const bj::object* meta) const;
  // The answer of session/resume and session/load for an attached session.
  acp::LoadSessionResponse attachedAnswer(const base::Context& ctx, Session& s);
  void sendCommands(const std::string& sessionId);
  void logf(std::string_view line) const;
  // A new record for a sub-agent thread of parent.
  std::shared_ptr<Session> subRecord(const std::shared_ptr<Session>& parent, const std::string& threadId);
  // An update of a sub-agent's thread, tagged for the parent's chat, or dropped.
  void relay(Session& s, bj::object update);
  // Follows a sub-agent's message text into the parent's task.
  void trackText(Session& s, const bj::object& chunk);
  // The client's session id for a thread's requests (a sub-agent's: its
  // parent's) and the thread's request scope.
  std::pair<std::string, base::Context> requestTarget(const std::string& threadId);
  // One poll; a poll by the poller task is skipped once the poller was told to stop.
  void rollPollAs(const base::Context& ctx, Session& s, bool poller);
  // Stops the follower's poller, if any, and waits for it.
  static void rollStop(RollTail& t);
  // Fails t's open calls (its lock held).
  void rollFailOpen(const base::Context& ctx, Session& s, RollTail& t);
  base::Result<bj::value> transcriptStat(const bj::value& params);

  Logger log_;
  // The client connection: taken shared by every use of conn_, exclusively by
  // SetConn, so the connection never goes while a task is sending on it.
  std::shared_mutex connMu_;
  acp::AgentSideConnection* conn_ = nullptr;  // guarded by connMu_
  std::mutex mu_;                             // guards rpc_, server_, sessions_, models_, modelsAt_
  std::shared_ptr<rpcline::Conn> rpc_;
  std::shared_ptr<Server> server_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::vector<ModelInfo> models_;
  std::optional<std::chrono::steady_clock::time_point> modelsAt_;
  std::shared_ptr<Ext> ext_;
  const Options opts_;
  std::mutex attachMu_;  // one thread/start or thread/resume in flight
  std::atomic<bool> wake_{false};

  const Lookup lookup_;
  platform::Launcher* const launcher_;
  const Timing timing_;
  base::Clock* const clock_;
  // Runs fn on a task of its own and returns true; once Close has begun it
  // runs nothing and returns false. Tasks that have ended are joined here,
  // the rest by Close (for a while) and at destruction.
  bool spawn(std::function<void()> fn) { return tasks_.Run(std::move(fn)); }
  // The same for a server's exit waiter, which runs even once Close has begun.
  void spawnAlways(std::function<void()> fn) { (void)tasks_.Run(std::move(fn), true); }
  // Set first thing at Close: client() (which reads it under mu_) starts no
  // server from then on.
  std::atomic<bool> closing_{false};
  // Exit waiters, re-resume and interrupt tasks; refuses from Close on.
  acpx::TaskGroup tasks_{"codex"};
};

}  // namespace hoxel::codex
