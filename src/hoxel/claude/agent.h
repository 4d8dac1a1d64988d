// The Claude Code adapter: an agent of the Agent Client Protocol that runs
// one `claude` child per session (proc.h, private to this package) and
// answers the protocol's agent methods for it.
//
// The assistant makes one Agent with New, attaches it to an in-process
// connection and reaches it only through ACP requests. The adapter lock `mu_`
// guards the sessions table and what was learnt from Claude Code; each session
// has its own lock; the two are never held together, and no lock is held while
// writing to a child, waiting on it or sending to the client. Every method may
// be called from any task; Close stops every child and the reaper.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hoxel/acp/conn.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/acpx/tasks.h"
#include "hoxel/childio/childio.h"

namespace pelmar::platform {
class Launcher;
}  // namespace pelmar::platform

namespace hoxel::claude {

namespace base = pelmar::base;
namespace platform = pelmar::platform;
namespace bj = boost::json;

class proc;  // one running child (proc.h)

// Every fixed duration of the adapter, so tests can shorten them.
struct Timing {
  std::chrono::milliseconds stopGrace{3000};    // stdin closed → kill
  std::chrono::milliseconds killGrace{500};     // SIGTERM → SIGKILL of the group
  std::chrono::milliseconds initialize{60000};  // initialize at a session start
  std::chrono::milliseconds interrupt{10000};
  std::chrono::milliseconds settle{30000};     // interrupt sent → stop the child if the turn goes on
  std::chrono::milliseconds titleDelay{3000};  // turn ended → title check
  std::chrono::milliseconds resumeTitle{500};  // session/resume → title check
  std::chrono::milliseconds complete{60000};   // one-shot completion
  std::chrono::milliseconds reaperTick{30000};
  std::chrono::milliseconds idleDefault{15 * 60 * 1000};
  std::chrono::milliseconds stderrSettle{2000};  // wait for the stderr tail after exit
  std::chrono::milliseconds closeWait{15000};    // the adapter's Close: children's stops and tasks
  // Extension methods, plan usage and automatic turns.
  std::chrono::milliseconds mcpReconnect{30000};  // per process
  std::chrono::milliseconds holderExit{5000};     // takeover "kill": terminated holders must be gone by then
  std::chrono::milliseconds holderPoll{100};
  std::chrono::milliseconds usageProbe{30000};  // the short-lived process's initialize and get_usage
  int wakeAttempts = 50;                        // looking for the notification that woke the child
  std::chrono::milliseconds wakeGap{30};
  std::chrono::milliseconds wakeWindow{10000};  // an older notification woke nothing
  size_t maxLine = childio::kMaxLine;
};

// A diagnostics line ("spawn claude args=… cwd=…"); null discards.
using Logger = std::function<void(const std::string& line)>;

// Optional hooks of the embedding program (the assistant sets none).
class Ext {
 public:
  virtual ~Ext() = default;
  virtual std::vector<std::string> Args(const std::string& sessionID, const std::string& cwd,
                                        const bj::object& meta) = 0;
  virtual std::string Fingerprint(const bj::object& meta) = 0;
  virtual std::string MCPFingerprint(const std::string& cwd) = 0;
};

struct Options {
  // Idle time after which the reaper stops a session's child; 0 means 15
  // minutes, a negative value disables the reaper.
  std::chrono::milliseconds IdleTimeout{0};
  std::shared_ptr<claude::Ext> Ext;
  std::string Bin;                // empty: the library's Claude Code search
  std::vector<std::string> Args;  // appended to every session command line
  std::vector<std::string> Env;   // extra child environment entries
  std::string Prompt;
  bool NoGUIHint = false;
  std::function<std::string(const std::string& id, const std::string& cwd, const bj::object& meta)> AppendPrompt;
  std::function<std::vector<std::string>(const std::string& id, const bj::object& meta)> SessionEnv;
  bool StrictMCP = false;

  // Seams for tests: the durations, the clock of idle times and the launcher.
  Timing timing;
  base::Clock* clock = nullptr;            // null: the system clock
  platform::Launcher* launcher = nullptr;  // null: real children
};

class Agent : public acp::Agent {
 public:
  static std::unique_ptr<Agent> New(Logger log, Options opts);
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void SetConn(acp::AgentSideConnection* conn) override;
  base::Result<acp::InitializeResponse> Initialize(const base::Context& ctx,
                                                   const acp::InitializeRequest& req) override;
  base::Result<acp::Empty> Authenticate(const base::Context& ctx, const acp::AuthenticateRequest& req) override;
  base::Result<acp::Empty> Logout(const base::Context& ctx, const acp::Empty& req) override;
  base::Result<acp::NewSessionResponse> NewSession(const base::Context& ctx,
                                                   const acp::NewSessionRequest& req) override;
  base::Result<acp::ResumeSessionResponse> ResumeSession(const base::Context& ctx,
                                                         const acp::ResumeSessionRequest& req) override;
  base::Result<acp::Empty> CloseSession(const base::Context& ctx, const acp::CloseSessionRequest& req) override;
  base::Result<acp::LoadSessionResponse> LoadSession(const base::Context& ctx,
                                                     const acp::LoadSessionRequest& req) override;
  base::Result<acp::ListSessionsResponse> ListSessions(const base::Context& ctx,
                                                       const acp::ListSessionsRequest& req) override;
  base::Result<acp::Empty> SetSessionMode(const base::Context& ctx, const acp::SetSessionModeRequest& req) override;
  base::Result<acp::SetSessionConfigOptionResponse> SetSessionConfigOption(
      const base::Context& ctx, const acp::SetSessionConfigOptionRequest& req) override;
  base::Result<acp::PromptResponse> Prompt(const base::Context& ctx, const acp::PromptRequest& req) override;
  void Cancel(const acp::CancelNotification& n) override;
  // The `_hoxel/*` methods and `_session/steering` (ext.cpp).
  base::Result<bj::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                const bj::value& params) override;
  // Stops the reaper and every session's child, withdraws the children's
  // questions to the client and waits for the adapter's tasks, up to
  // Timing.closeWait; tasks still running then are waited for by the
  // destructor. No task starts once Close has begun, but those that end
  // something (stopping or seeing the end of a child). A second call does
  // nothing more.
  void Close() override;

  // The one-shot completion: `claude -p` with the prompt on standard input.
  base::Result<std::string> complete(const base::Context& ctx, const std::string& prompt);
  std::string loginCommand() const;
  // The program: Options.Bin through the library's look-up, else its search.
  base::Result<std::string> bin() const;
  // Where Claude Code keeps its transcripts: <configuration folder>/projects.
  std::string projectsDir() const;

  // Plan usage: from a live session's child, else from a short-lived one
  // (usage.cpp).
  base::Result<acpx::UsageResponse> usage(const base::Context& ctx);

  // One reaper pass (the reaper task runs it every 30 s); returns how many
  // children it stopped.
  int reapOnce();
  // The pid of a session's child, -1 when it has none (tests).
  int childPid(const std::string& sessionID);
  // Waits until the session's pre-start finished (tests).
  bool waitStarted(const std::string& sessionID, std::chrono::milliseconds limit);

  struct session;
  // The record under an id, null when there is none (tests).
  std::shared_ptr<session> findSession(const std::string& id);
  // How many permission requests and questions of the children are being answered (tests).
  size_t openControlRequests();

 private:
  Agent(Logger log, Options opts);
  base::Result<std::shared_ptr<session>> lookup(const std::string& id);
  // The record under id only when id is its current id; null otherwise.
  std::shared_ptr<session> own(const std::string& id);
  std::shared_ptr<session> newSession(const std::string& id, const std::string& cwd, const bj::object& meta);
  // Runs fn on a task of its own and returns true; once Close has begun it
  // runs nothing and returns false. Tasks are joined when they end; Close
  // waits a while for them, the destructor for every one.
  bool runTask(std::function<void()> fn) { return tasks_.Run(std::move(fn)); }
  // The same for a task that ends something (stops a child, or sees its end
  // through to the session): it runs even once Close has begun.
  void runAlways(std::function<void()> fn) { (void)tasks_.Run(std::move(fn), true); }
  // The default permission mode: the first one Claude Code reported, else "default".
  std::string defaultMode();
  acp::SessionModeState modeState(session& s);
  std::vector<acp::SessionConfigOption> configOptions(session& s);
  void reaper();
  // The running children of the sessions, but those being replaced.
  std::vector<std::shared_ptr<proc>> liveProcs();
  // Every session record once (a record may be listed under two ids).
  std::vector<std::shared_ptr<session>> allSessions();
  // --- extension methods (ext.cpp) ---
  base::Result<bj::value> rewind(const acpx::RewindRequest& req);
  base::Result<bj::value> takeover(const base::Context& ctx, const acpx::TakeoverRequest& req);
  // The other live processes holding a Claude Code session, from Claude
  // Code's sessions/*.json files, with when each file was written.
  struct holderFile {
    acpx::Holder holder;
    std::chrono::system_clock::time_point written;
  };
  std::vector<holderFile> holdersOf(const std::string& sessionID);
  acpx::MCPReconnectResponse mcpReconnect(const base::Context& ctx, const std::string& server);
  base::Result<acpx::TranscriptStatResponse> transcriptStat(const acpx::TranscriptStatRequest& req);
  std::chrono::steady_clock::time_point now() const;

  Logger log_;
  Options opts_;
  // The client connection: taken shared by every use of conn_ (sends and
  // requests to the client), exclusively by SetConn, so the connection never
  // goes while a task of the adapter is using it.
  std::shared_mutex connMu_;
  acp::AgentSideConnection* conn_ = nullptr;  // guarded by connMu_

  std::mutex mu_;                                             // the adapter lock
  std::map<std::string, std::shared_ptr<session>> sessions_;  // guarded by mu_
  bj::array models_;                                          // guarded by mu_
  bj::array commands_;                                        // guarded by mu_
  std::string defMode_;                                       // guarded by mu_
  std::set<std::string> skills_;                              // guarded by mu_

  // The children's permission requests and questions being answered, for the
  // whole adapter: request id → the context they are asked under. Held only to
  // file, look up or remove an entry.
  std::mutex pendingMu_;
  std::map<std::string, std::pair<uint64_t, base::Context>> pending_;  // guarded by pendingMu_
  uint64_t nextPending_ = 0;                                           // guarded by pendingMu_

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;  // guarded by stopMu_: the stop signal of the reaper

  // Ends at Close once the children have been stopped (or Close gave up
  // waiting for that): waits of the adapter's tasks (title checks, the
  // children's questions to the client) give up.
  base::Context stopCtx_ = base::Context::WithCancel(base::Context::Background());
  // Ends at the destruction: the exit watchers, which must see a child's end
  // through to its session even when it comes after Close gave up waiting.
  base::Context endCtx_ = base::Context::WithCancel(base::Context::Background());

  // Set first thing at Close: from then on a child spawned is stopped at once
  // instead of becoming a session's.
  std::atomic<bool> closing_{false};

  acpx::TaskGroup tasks_{"claude"};  // refuses from Close on
  std::thread reaper_;
};

}  // namespace hoxel::claude
