// The built-in engine's class and the surface its own parts share (sessions,
// runs, tools, prompts, compaction, MCP). Included only by this package's
// sources, tests and benchmarks; the host knows the engine by New and
// acp::Agent (agent.h).
//
// The engine's lock `mu_` guards only the table of open sessions and is never
// held together with a session's lock or while a session operation runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hoxel/acp/conn.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/native/agent.h"
#include "hoxel/native/config.h"
#include "hoxel/native/store.h"

namespace hoxel::native {

class session;
struct run;
struct tool;

class Agent : public acp::Agent {
 public:
  explicit Agent(Options opt);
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
  base::Result<acp::LoadSessionResponse> LoadSession(const base::Context& ctx,
                                                     const acp::LoadSessionRequest& req) override;
  base::Result<acp::ResumeSessionResponse> ResumeSession(const base::Context& ctx,
                                                         const acp::ResumeSessionRequest& req) override;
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
  // Cancels every running turn. Sessions stay open and files untouched.
  void Close() override;

  // --- for the engine's own parts ---
  void send(const std::string& sessionId, const acp::SessionUpdate& u);
  native::Config config() const;
  const Options& options() const { return opt_; }
  const Store& store() const { return st_; }
  acp::AgentSideConnection* conn() const { return conn_.load(); }
  std::vector<llm::Part> toParts(const std::vector<acp::ContentBlock>& blocks, session& s);
  // Saves an image for a model that cannot see it; the path, empty on failure.
  std::string saveImage(const std::string& b64, const std::string& mime);
  // The folder pasted images are saved in: private to this user, made when
  // missing; empty when it cannot be made safe.
  std::string imagesDir();
  std::vector<Skill> skills(session& s, const std::string& cwd);
  std::shared_ptr<run> newRun(const std::shared_ptr<session>& s);
  // The system prompt of one run of the session (prompt.cpp).
  std::string systemPrompt(session& s, const std::string& cwd, const std::optional<resolved>& model);

  // --- background work of the sessions (tasks.cpp) ---
  // Runs fn on a thread of its own (background commands' waiters, sub-agents,
  // automatic turns); the destructor waits for every one.
  void spawn(std::function<void()> fn);
  // Whether Close was called: no automatic turn starts after it.
  bool closed() const { return closed_.load(); }

  // --- one-shot completion and titles (complete.cpp) ---
  // The trimmed answer to one prompt, by the small model when one is
  // configured, else by the model of key.
  base::Result<std::string> complete(const base::Context& ctx, const std::string& key, const std::string& prompt);
  // A title from the user's messages; empty when there is nothing to name.
  base::Result<std::string> suggestTitle(const base::Context& ctx, session& s);
  // "/rename [name]": names the session, asking the model when name is empty.
  base::Result<acp::PromptResponse> rename(const base::Context& ctx, const std::shared_ptr<session>& s,
                                           const std::string& name);
  // rename on a task of its own, beside a running turn.
  void renameBeside(const std::shared_ptr<session>& s, const std::string& name);

  // --- MCP (mcp.cpp) ---
  // The servers of a session: the options' first, then the client's; no
  // empty or repeated names.
  std::vector<mcp::MCPServer> mcpServers(session& s);
  // Appends the tools of the session's connected servers to the run, and
  // tells the session once about each server that did not connect.
  void addMCPTools(const base::Context& ctx, run& r);
  std::vector<tool> mcpTools(const std::shared_ptr<mcp::mcpClient>& c, bool images);
  // "/mcp [args]": answers with one message; "cancelled" when ctx ended.
  base::Result<acp::PromptResponse> mcpCommand(const base::Context& ctx, const std::shared_ptr<session>& s,
                                               const std::string& text);

 private:
  base::Result<std::shared_ptr<session>> lookup(const std::string& id);
  base::Result<std::shared_ptr<session>> attach(const acp::LoadSessionRequest& req);
  std::vector<acp::SessionConfigOption> configOptions(session& s);
  acp::SessionModeState modes(session& s);
  void announceCommands(session& s);
  void replay(session& s);
  base::Result<acp::PromptResponse> clear(const std::shared_ptr<session>& s);
  base::Result<acpx::SteerResponse> steer(const acpx::SteerRequest& req);

  const Options opt_;
  const Store st_;
  const std::string role_;
  std::atomic<acp::AgentSideConnection*> conn_{nullptr};
  std::mutex mu_;  // guards sessions_
  std::map<std::string, std::shared_ptr<session>> sessions_;
  // The MCP connections of every session; its own lock, never held with a
  // session's.
  std::unique_ptr<mcp::mcpPool> mcp_;
  std::atomic<bool> closed_{false};
  // Ends with Close; the context of work that outlives its request.
  base::Context life_ = base::Context::WithCancel(base::Context::Background());
  std::mutex bgMu_;  // guards bgN_
  std::condition_variable bgCv_;
  int bgN_ = 0;  // threads started by spawn and still running
};

}  // namespace hoxel::native
