// Browser sessions: a command-line agent (Claude Code or Codex) acting as a
// function run's browser assistant. The agent runs as a child with a system
// prompt, a task and one private MCP tool server offering exactly the run's
// browser tools; each tool call it makes is queued for the run, which takes
// it with Next, carries it out and answers with Reply. When the agent ends,
// Next reports it (localfn::SessionEnded) with the agent's final text.
//
// The tool server of the assistant (/_velmont/mcp) looks a request's bearer
// token up among the open sessions first (browserSessionFor) and hands the
// request to that session's handler; the token is registered from the start
// until Close.
//
// Thread safety: every method may be called from any thread. A session's
// lock `mu` guards its call count, the calls offered and its end; it is
// never held while the agent or a caller is waited for without a limit. The
// token registry has its own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assistant/complete/complete.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "http/http.h"
#include "localfn/localfn.h"
#include "platform/process.h"

namespace pelmar::assistant::fnmodels {

// The one error value of a model that is not a command-line agent's.
const base::Error& ErrNotLocalAgent();  // "the browser assistant's model is not a local agent"

// What a session uses of the service around it.
struct BrowserEnv {
  // The path of an agent's program ("claude", "codex"); empty when missing.
  std::function<std::string(const std::string& program)> Find;
  // The command-line agents' environment plus extra entries.
  std::function<std::vector<std::string>(const std::vector<std::string>& extra)> CLIEnv;
  platform::Launcher* Launcher = nullptr;  // the real one when null
  std::string TempDir;                     // the system's temporary folder when empty
  // How long a tool call waits for the run to take it and to answer it.
  std::chrono::milliseconds callLimit{std::chrono::seconds(2400)};
};

struct sessionState;

class BrowserSession : public localfn::AgentSession {
 public:
  ~BrowserSession() override;
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // The next tool call; none when wait passed first; SessionEnded once the
  // agent has ended; ctx's error when ctx ended first.
  base::Result<std::optional<localfn::SessionCall>> Next(const base::Context& ctx,
                                                         std::chrono::milliseconds wait) override;
  // Stops the agent, forgets the token and waits until the agent has ended.
  // Later calls do nothing.
  void Close() override;
  std::string EngineName() override { return Engine; }

  // The session's tool-server handler (MCP over Streamable HTTP).
  const http::Handler& handler() const;
  const std::string& token() const;

  const std::string Engine;  // claude-code or codex

 private:
  friend base::Result<std::shared_ptr<BrowserSession>> StartBrowserSession(const base::Context&, const config::LLM&,
                                                                           const std::string&, const std::string&,
                                                                           const std::string&,
                                                                           const std::vector<complete::ToolSpec>&,
                                                                           const BrowserEnv&);
  BrowserSession(std::string engine, std::shared_ptr<sessionState> st);

  std::shared_ptr<sessionState> st_;
  std::mutex closeMu_;
  std::thread waiter_;   // guarded by closeMu_
  bool closed_ = false;  // guarded by closeMu_
};

// Starts the agent of model (whose provider must be claude-code or codex)
// with the tool server at mcpURL. ctx bounds the agent's life. A failed start
// leaves no registered token and no process.
base::Result<std::shared_ptr<BrowserSession>> StartBrowserSession(const base::Context& ctx, const config::LLM& model,
                                                                  const std::string& mcpURL, const std::string& system,
                                                                  const std::string& task,
                                                                  const std::vector<complete::ToolSpec>& tools,
                                                                  const BrowserEnv& env);

// The open session of a token; null for an empty or unknown token.
std::shared_ptr<BrowserSession> browserSessionFor(const std::string& token);

// The MCP input schema of a tool's parameters: an object schema with the
// parameters' keys over it, no empty `required`, never a null `properties`.
boost::json::object browserToolSchema(const boost::json::object& params);

}  // namespace pelmar::assistant::fnmodels
