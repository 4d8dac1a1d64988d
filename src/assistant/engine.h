// Engine connections of an assistant: the client side of one Agent Client
// Protocol connection per engine kind (`native`, `claude-code`, `codex`,
// `node:<node>/<engine>`), the table that routes the engine's session updates
// and requests to the chat bound to each session id, and the client's answers
// to those requests.
//
// An acpEngine is made by Assistant::engine and kept until Reset or until its
// connection ends. Its lock `mu` guards the session table only and is never
// held while calling out. The client handlers run on the connection's tasks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hoxel/acp/conn.h"
#include "hoxel/chatlog/session.h"

namespace pelmar::assistant {

// The text a background chat's engine gets instead of the user's answer.
extern const char kUnattendedAnswer[];

// What closes an engine: an in-process engine, or the stream to a node.
class engineCloser {
 public:
  virtual ~engineCloser() = default;
  virtual void Close() = 0;
};

struct acpEngine;

// The client-side handler of one connection.
class acpClient : public hoxel::acp::Client {
 public:
  explicit acpClient(acpEngine* e) : e_(e) {}
  void SessionUpdate(const hoxel::acp::SessionNotification& n) override;
  void SessionUpdate(hoxel::acp::SessionNotification&& n) override;
  base::Result<hoxel::acp::RequestPermissionResponse> RequestPermission(
      const base::Context& ctx, const hoxel::acp::RequestPermissionRequest& req) override;
  base::Result<boost::json::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                         const boost::json::value& params) override;

 private:
  acpEngine* e_;
};

// One engine connection. Also the chat record's way to its engine.
struct acpEngine : hoxel::chatlog::Agent {
  acpEngine(std::string kind, std::function<bool(const hoxel::chatlog::Session*)> noAsk);
  ~acpEngine() override;
  acpEngine(const acpEngine&) = delete;
  acpEngine& operator=(const acpEngine&) = delete;

  const std::string kind;
  std::unique_ptr<engineCloser> agent;
  // The in-process engine's side (null for a node); destroyed after conn.
  std::unique_ptr<hoxel::acp::AgentSideConnection> agentConn;
  acpClient client{this};
  std::unique_ptr<hoxel::acp::ClientSideConnection> conn;
  // True when the chat runs without a user; takes the assistant's lock.
  const std::function<bool(const hoxel::chatlog::Session*)> noAsk;

  void bind(const std::string& sessionID, std::shared_ptr<hoxel::chatlog::Session> rec);
  void unbind(const hoxel::chatlog::Session* rec);
  std::shared_ptr<hoxel::chatlog::Session> route(const std::string& sessionID);
  // The connection's receive side has ended.
  bool done() const { return !conn || conn->Closed(); }
  void close();

  // --- hoxel::chatlog::Agent ---
  base::Result<boost::json::value> CallExtension(const base::Context& ctx, std::string_view method,
                                                 const boost::json::value& params) override;
  base::Status Cancel(const base::Context& ctx, const hoxel::acp::CancelNotification& n) override;
  base::Result<hoxel::acp::PromptResponse> Prompt(const base::Context& ctx,
                                                  const hoxel::acp::PromptRequest& req) override;

 private:
  std::mutex mu;
  std::map<std::string, std::weak_ptr<hoxel::chatlog::Session>> sessions;  // guarded by mu
};

// `node:<node>/<engine>[/<model>][#<level>]` with engine claude-code or codex.
struct nodeEngine {
  std::string node, engine, model, level;
};
bool parseNodeEngine(const std::string& s, nodeEngine* out);

// The engine section appended to the system prompt of a kind.
std::string acpNote(const std::string& kind);
// The fixed section that closes the system prompt of an engine on a user's
// computer: where the turn runs and how it reaches the server's project.
std::string nodeNote();
// The ask tool of a base engine.
std::string askTool(const std::string& baseEngine);
// The base engine of a kind: the kind itself, or the engine of a node kind.
std::string baseEngine(const std::string& kind);

}  // namespace pelmar::assistant
