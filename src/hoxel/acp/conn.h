// The agent-side and client-side connections of the Agent Client Protocol,
// over a pair of byte streams (in-memory pipes in the service, standard input
// and output for programs).
//
// AgentSideConnection serves an Agent: every incoming request runs on a task
// of its own; methods whose names begin with "_" go to HandleExtensionMethod;
// an unknown method is answered -32601 {"method": name}, parameters that do
// not decode -32602 "Invalid params" with the decoding error's text; a typed
// request error (jsonrpc::MakeError) passes through unchanged, any other error
// becomes -32603 "Internal error" {"error": text}, or -32800 "Request
// cancelled" when the request's context ended. ClientSideConnection serves a
// Client the same way: `session/update` and `session/request_permission` go to
// the client, `_` methods to its HandleExtensionMethod, and everything else
// (fs/*, terminal/*, which this client never advertises) gets -32601.
//
// Notifications are handled one at a time in arrival order, and the response
// to a call reaches its caller only after every notification that arrived
// before it was handled: the updates of a prompt turn are all seen before the
// prompt's answer. When the connection closes (the peer's stream ends or Close
// is called) every call in progress fails at once and the contexts of the
// incoming requests end; a caller whose context ends tells the peer with
// "$/cancel_request", and such a notice from the peer ends the context of the
// request it names.
//
// All methods may be called from any thread. A connection starts serving when
// it is made and must be destroyed before its Agent or Client.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "hoxel/acp/schema.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/stream.h"

namespace hoxel::acp {

class AgentSideConnection;

// An agent of the protocol: the built-in engine and the command-line adapters.
// Methods run on the connection's tasks (requests each on their own, Cancel
// and extension notifications on the notification task). Optional methods
// answer -32601 unless overridden.
class Agent {
 public:
  virtual ~Agent() = default;
  // Called once by the connection when it is made, before any request.
  virtual void SetConn(AgentSideConnection* conn) { (void)conn; }
  virtual base::Result<InitializeResponse> Initialize(const base::Context& ctx, const InitializeRequest& req) = 0;
  virtual base::Result<Empty> Authenticate(const base::Context& ctx, const AuthenticateRequest& req);
  virtual base::Result<Empty> Logout(const base::Context& ctx, const Empty& req);
  virtual base::Result<NewSessionResponse> NewSession(const base::Context& ctx, const NewSessionRequest& req) = 0;
  virtual base::Result<LoadSessionResponse> LoadSession(const base::Context& ctx, const LoadSessionRequest& req);
  virtual base::Result<ResumeSessionResponse> ResumeSession(const base::Context& ctx, const ResumeSessionRequest& req);
  virtual base::Result<ListSessionsResponse> ListSessions(const base::Context& ctx, const ListSessionsRequest& req);
  virtual base::Result<Empty> CloseSession(const base::Context& ctx, const CloseSessionRequest& req);
  virtual base::Result<Empty> SetSessionMode(const base::Context& ctx, const SetSessionModeRequest& req);
  virtual base::Result<SetSessionConfigOptionResponse> SetSessionConfigOption(const base::Context& ctx,
                                                                              const SetSessionConfigOptionRequest& req);
  virtual base::Result<PromptResponse> Prompt(const base::Context& ctx, const PromptRequest& req) = 0;
  virtual void Cancel(const CancelNotification& n) { (void)n; }
  // A request whose method begins with "_"; params are as sent (null when absent).
  virtual base::Result<bj::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                        const bj::value& params);
  virtual void HandleExtensionNotification(std::string_view method, const bj::value& params) {
    (void)method;
    (void)params;
  }
  // Ends the agent's work; called by the host, never by the connection.
  virtual void Close() {}
};

// The client of the protocol: the chat record.
class Client {
 public:
  virtual ~Client() = default;
  // One `session/update`, on the notification task, in arrival order.
  virtual void SessionUpdate(const SessionNotification& n) = 0;
  // The same for a notification the caller hands over: the connection gives
  // each one it decoded this way, so a client that keeps the update can move
  // it instead of copying it. By default it goes to the one above.
  virtual void SessionUpdate(SessionNotification&& n) { SessionUpdate(std::as_const(n)); }
  // Runs on a task of its own; ctx ends when the agent gives up or the connection closes.
  virtual base::Result<RequestPermissionResponse> RequestPermission(const base::Context& ctx,
                                                                    const RequestPermissionRequest& req) = 0;
  virtual base::Result<bj::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                        const bj::value& params);
  virtual void HandleExtensionNotification(std::string_view method, const bj::value& params) {
    (void)method;
    (void)params;
  }
};

struct ConnOptions {
  std::string name = "acp";           // prefix of the connection's log lines
  size_t maxLine = size_t{64} << 20;  // longest accepted incoming line
  // Agent side: end the context of a session's pending `session/prompt` when a
  // `session/cancel` for the session arrives (after the agent's Cancel has
  // returned) and when a further `session/prompt` for it arrives.
  bool cancelPendingPrompt = false;
};

// What both sides share: the peer, closing, and typed calls.
class Connection : protected jsonrpc::Handler {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A request whose method begins with "_"; the raw result.
  base::Result<bj::value> CallExtension(const base::Context& ctx, std::string_view method, const bj::value& params);
  base::Status NotifyExtension(std::string_view method, const bj::value& params);

  // Ends both streams; calls in progress fail, incoming requests' contexts end.
  void Close();
  bool Closed() const;
  // Why the connection closed ("EOF" when the peer's stream ended).
  base::Status Err() const;
  // Waits until the connection has closed or ctx ends; true when closed.
  bool WaitClosed(const base::Context& ctx) const;

 protected:
  Connection(jsonrpc::Stream stream, const ConnOptions& opts);
  ~Connection() override;
  void start() { peer_->Start(); }
  void stop() { peer_.reset(); }

  template <typename Resp, typename Req>
  base::Result<Resp> call(const base::Context& ctx, std::string_view method, const Req& req);
  base::Status notify(std::string_view method, const bj::value& params);

  ConnOptions opts_;

 private:
  std::unique_ptr<jsonrpc::Peer> peer_;
};

class AgentSideConnection : public Connection {
 public:
  // Calls agent->SetConn(this), then starts serving.
  AgentSideConnection(Agent* agent, jsonrpc::Stream stream, ConnOptions opts = {});
  ~AgentSideConnection() override;

  // Sends one `session/update` notification.
  base::Status SessionUpdate(const SessionNotification& n);
  base::Status SessionUpdate(std::string_view sessionId, const acp::SessionUpdate& update);
  base::Result<RequestPermissionResponse> RequestPermission(const base::Context& ctx,
                                                            const RequestPermissionRequest& req);

 private:
  base::Result<bj::value> HandleRequest(const base::Context& ctx, std::string_view method,
                                        const bj::value& params) override;
  void HandleNotification(std::string_view method, const bj::value& params) override;
  base::Result<bj::value> prompt(const base::Context& ctx, const bj::value& params);

  Agent* agent_;
  std::mutex promptMu_;                                                // guards prompts_ and nextPrompt_
  std::map<std::string, std::pair<uint64_t, base::Context>> prompts_;  // session id → pending prompt
  uint64_t nextPrompt_ = 0;
};

class ClientSideConnection : public Connection {
 public:
  ClientSideConnection(Client* client, jsonrpc::Stream stream, ConnOptions opts = {});
  ~ClientSideConnection() override;

  base::Result<InitializeResponse> Initialize(const base::Context& ctx, const InitializeRequest& req);
  base::Result<Empty> Authenticate(const base::Context& ctx, const AuthenticateRequest& req);
  base::Result<Empty> Logout(const base::Context& ctx);
  base::Result<NewSessionResponse> NewSession(const base::Context& ctx, const NewSessionRequest& req);
  base::Result<LoadSessionResponse> LoadSession(const base::Context& ctx, const LoadSessionRequest& req);
  base::Result<ResumeSessionResponse> ResumeSession(const base::Context& ctx, const ResumeSessionRequest& req);
  base::Result<ListSessionsResponse> ListSessions(const base::Context& ctx, const ListSessionsRequest& req);
  base::Result<Empty> CloseSession(const base::Context& ctx, const CloseSessionRequest& req);
  base::Result<Empty> SetSessionMode(const base::Context& ctx, const SetSessionModeRequest& req);
  base::Result<SetSessionConfigOptionResponse> SetSessionConfigOption(const base::Context& ctx,
                                                                      const SetSessionConfigOptionRequest& req);
  base::Result<PromptResponse> Prompt(const base::Context& ctx, const PromptRequest& req);
  // The `session/cancel` notification.
  base::Status Cancel(const CancelNotification& n);

 private:
  base::Result<bj::value> HandleRequest(const base::Context& ctx, std::string_view method,
                                        const bj::value& params) override;
  void HandleNotification(std::string_view method, const bj::value& params) override;

  Client* client_;
};

// --- template definitions ---

base::Error BadResponse(std::string_view method, const base::Error& err);

template <typename Resp, typename Req>
base::Result<Resp> Connection::call(const base::Context& ctx, std::string_view method, const Req& req) {
  auto r = peer_->Call(ctx, method, Encode(req));
  if (!r.ok()) return r.error();
  Resp out{};
  if (auto st = base::json::Bind(*r, out); !st.ok()) return BadResponse(method, st.error());
  return out;
}

}  // namespace hoxel::acp
