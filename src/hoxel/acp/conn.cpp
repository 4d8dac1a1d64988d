/*
 * Puts typed requests and notifications on top of a jsonrpc::Peer, for both ends of the protocol.
 * Outgoing methods encode a record, hand it to the peer and bind the raw result to the response
 * type. Incoming traffic comes back through HandleRequest and HandleNotification, which choose a
 * handler by method name, decode the parameters and call the Agent or Client. The peer is built by
 * the base constructor but started by the derived one, and each derived destructor stops it while
 * its own members still exist. The agent side also keeps a locked map of pending prompts, so that
 * a cancel or a further prompt can end the right context.
 */
#include "hoxel/acp/conn.h"

#include "base/format.h"
#include "base/log.h"

namespace hoxel::acp {

using jsonrpc::MethodNotFound;

namespace {

// Decodes, calls and encodes, stopping at the first failure: fn never sees parameters that did not
// decode, and an error from fn is returned as it is. fn runs before serve returns, which is why
// callers may pass lambdas that capture by reference.
template <typename Req, typename F>
base::Result<bj::value> serve(const bj::value& params, F&& fn) {
  auto req = DecodeParams<Req>(params);
  if (!req.ok()) return req.error();
  auto resp = fn(*req);
  if (!resp.ok()) return resp.error();
  return Encode(*resp);
}

// The empty check has to come first, since method[0] on an empty view is undefined.
bool isExtension(std::string_view method) { return !method.empty() && method[0] == '_'; }

}  // namespace

// --- Agent defaults ---

base::Result<Empty> Agent::Authenticate(const base::Context&, const AuthenticateRequest&) {
  // The optional methods fall back to these answers. Dispatch goes through serve, so parameters
  // are decoded before the default is reached: a malformed request for an unsupported method gets
  // the invalid-params error, not this one.
  return MethodNotFound(kAuthenticate);
}
base::Result<Empty> Agent::Logout(const base::Context&, const Empty&) { return MethodNotFound(kLogout); }
base::Result<LoadSessionResponse> Agent::LoadSession(const base::Context&, const LoadSessionRequest&) {
  return MethodNotFound(kSessionLoad);
}
base::Result<ResumeSessionResponse> Agent::ResumeSession(const base::Context&, const ResumeSessionRequest&) {
  return MethodNotFound(kSessionResume);
}
base::Result<ListSessionsResponse> Agent::ListSessions(const base::Context&, const ListSessionsRequest&) {
  return MethodNotFound(kSessionList);
}
base::Result<Empty> Agent::CloseSession(const base::Context&, const CloseSessionRequest&) {
  return MethodNotFound(kSessionClose);
}
base::Result<Empty> Agent::SetSessionMode(const base::Context&, const SetSessionModeRequest&) {
  return MethodNotFound(kSessionSetMode);
}
base::Result<SetSessionConfigOptionResponse> Agent::SetSessionConfigOption(const base::Context&,
                                                                           const SetSessionConfigOptionRequest&) {
  return MethodNotFound(kSessionSetConfigOption);
}
base::Result<bj::value> Agent::HandleExtensionMethod(const base::Context&, std::string_view method, const bj::value&) {
  return MethodNotFound(method);
}
base::Result<bj::value> Client::HandleExtensionMethod(const base::Context&, std::string_view method, const bj::value&) {
  return MethodNotFound(method);
}

// --- Connection ---

base::Error BadResponse(std::string_view method, const base::Error& err) {
  // With method "session/prompt" and an error reading "x", the text is "session/prompt: bad
  // response: x"; err itself is passed along as well.
  return base::Error(base::Kind::kIO, base::Text::Plain(base::Format("%s: bad response: %s", method, err.Message())),
                     err);
}

// Only builds the peer. Starting it here would let it call HandleRequest or HandleNotification
// before the derived class that implements them exists, so derived constructors call start() last.
Connection::Connection(jsonrpc::Stream stream, const ConnOptions& opts) : opts_(opts) {
  jsonrpc::Options o;
  o.name = opts.name;
  o.maxLine = opts.maxLine;
  // The cast is needed because Handler is a protected base: this class may convert to it, but
  // make_unique, being outside the class, may not.
  peer_ = std::make_unique<jsonrpc::Peer>(std::move(stream), static_cast<jsonrpc::Handler*>(this), std::move(o));
}

// Both derived destructors have called stop() by now, so peer_ is already empty here.
Connection::~Connection() = default;

// Null parameters are sent as an empty object. The result is returned without being bound to a
// record, so the caller has to check its shape.
base::Result<bj::value> Connection::CallExtension(const base::Context& ctx, std::string_view method,
                                                  const bj::value& params) {
  return peer_->Call(ctx, method, params.is_null() ? bj::value(bj::object()) : params);
}

base::Status Connection::NotifyExtension(std::string_view method, const bj::value& params) {
  return notify(method, params.is_null() ? bj::value(bj::object()) : params);
}

base::Status Connection::notify(std::string_view method, const bj::value& params) {
  // The pointer refers to the caller's value, which is often a temporary such as Encode(n) and
  // lives only until the sending expression ends.
  return peer_->Notify(method, &params);
}

void Connection::Close() { peer_->Close(); }
bool Connection::Closed() const { return peer_->Closed(); }
base::Status Connection::Err() const { return peer_->Err(); }
bool Connection::WaitClosed(const base::Context& ctx) const { return peer_->WaitClosed(ctx); }

// --- Agent side ---

AgentSideConnection::AgentSideConnection(Agent* agent, jsonrpc::Stream stream, ConnOptions opts)
    : Connection(std::move(stream), opts), agent_(agent) {
  // The agent must hold the connection before start(), because a request may arrive at once and
  // its handler may want to send updates.
  agent_->SetConn(this);
  start();
}

// The agent lets go of this connection before the peer goes: its own tasks
// (title checks, permission requests) may still be running.
AgentSideConnection::~AgentSideConnection() {
  agent_->SetConn(nullptr);
  // Stopped here and not in the base destructor, so that promptMu_, prompts_ and the overrides
  // outlive the peer that uses them.
  stop();
}

base::Status AgentSideConnection::SessionUpdate(const SessionNotification& n) {
  return notify(kSessionUpdate, Encode(n));
}

// Copies the id and the update into a full notification and sends it through the overload above.
// The parameter type is written acp::SessionUpdate because inside the class the bare name finds
// these methods.
base::Status AgentSideConnection::SessionUpdate(std::string_view sessionId, const acp::SessionUpdate& update) {
  SessionNotification n;
  n.sessionId = sessionId;
  n.update = update;
  return SessionUpdate(n);
}

base::Result<RequestPermissionResponse> AgentSideConnection::RequestPermission(const base::Context& ctx,
                                                                               const RequestPermissionRequest& req) {
  return call<RequestPermissionResponse>(ctx, kSessionRequestPermission, req);
}

base::Result<bj::value> AgentSideConnection::HandleRequest(const base::Context& ctx, std::string_view method,
                                                           const bj::value& params) {
  Agent& a = *agent_;
  // Extension requests get their parameters undecoded, so checking them is up to the agent.
  if (isExtension(method)) return a.HandleExtensionMethod(ctx, method, params);
  if (method == kInitialize)
    return serve<InitializeRequest>(params, [&](const auto& r) { return a.Initialize(ctx, r); });
  if (method == kAuthenticate)
    return serve<AuthenticateRequest>(params, [&](const auto& r) { return a.Authenticate(ctx, r); });
  if (method == kLogout) return serve<Empty>(params, [&](const auto& r) { return a.Logout(ctx, r); });
  if (method == kSessionNew)
    return serve<NewSessionRequest>(params, [&](const auto& r) { return a.NewSession(ctx, r); });
  if (method == kSessionLoad)
    return serve<LoadSessionRequest>(params, [&](const auto& r) { return a.LoadSession(ctx, r); });
  if (method == kSessionResume)
    return serve<ResumeSessionRequest>(params, [&](const auto& r) { return a.ResumeSession(ctx, r); });
  if (method == kSessionList)
    return serve<ListSessionsRequest>(params, [&](const auto& r) { return a.ListSessions(ctx, r); });
  if (method == kSessionClose)
    return serve<CloseSessionRequest>(params, [&](const auto& r) { return a.CloseSession(ctx, r); });
  if (method == kSessionSetMode)
    return serve<SetSessionModeRequest>(params, [&](const auto& r) { return a.SetSessionMode(ctx, r); });
  if (method == kSessionSetConfigOption)
    return serve<SetSessionConfigOptionRequest>(params,
                                                [&](const auto& r) { return a.SetSessionConfigOption(ctx, r); });
  // Prompts bypass serve because the session id is needed to register the prompt before the agent
  // runs.
  if (method == kSessionPrompt) return prompt(ctx, params);
  return MethodNotFound(method);
}

base::Result<bj::value> AgentSideConnection::prompt(const base::Context& ctx, const bj::value& params) {
  auto req = DecodeParams<PromptRequest>(params);
  if (!req.ok()) return req.error();
  // Without the option nothing enters prompts_: the agent gets the request's own context, and a
  // session/cancel reaches it only through Agent::Cancel.
  if (!opts_.cancelPendingPrompt) {
    auto resp = agent_->Prompt(ctx, *req);
    if (!resp.ok()) return resp.error();
    return Encode(*resp);
  }
  // A further prompt for the same session ends the pending one's context.
  base::Context promptCtx = base::Context::WithCancel(ctx);
  // Ticket that tells this prompt's map entry from that of a later prompt for the same session.
  uint64_t mine;
  {
    // The lock covers the map work only. Holding it across Prompt would block the notification
    // task, and with it the cancel meant to end that prompt.
    std::lock_guard lock(promptMu_);
    mine = ++nextPrompt_;
    auto it = prompts_.find(req->sessionId);
    // Ends the older prompt's context without waiting for its Prompt call to return, so the two
    // may overlap for a while.
    if (it != prompts_.end()) it->second.second.Cancel();
    prompts_.insert_or_assign(req->sessionId, std::make_pair(mine, promptCtx));
  }
  auto resp = agent_->Prompt(promptCtx, *req);
  {
    std::lock_guard lock(promptMu_);
    auto it = prompts_.find(req->sessionId);
    // Suppose prompt A holds ticket 1 and prompt B replaces the entry with ticket 2. When A
    // returns it finds 2, not 1, and leaves the entry alone; erasing it would put B out of reach
    // of a later session/cancel.
    if (it != prompts_.end() && it->second.first == mine) prompts_.erase(it);
  }
  // Checked only after the cleanup, so a failed prompt also gives up its entry.
  if (!resp.ok()) return resp.error();
  return Encode(*resp);
}

void AgentSideConnection::HandleNotification(std::string_view method, const bj::value& params) {
  if (method == kSessionCancel) {
    auto n = DecodeParams<CancelNotification>(params);
    if (!n.ok()) {
      // A notification has no reply to carry an error, so a decoding failure is logged and the
      // notification dropped.
      base::Logf("%s: session/cancel 读不懂：%v", opts_.name, n.error());
      return;
    }
    // The agent hears of the cancel first: by the time the pending prompt's
    // context ends (and its answer may go out) the agent has handled it.
    agent_->Cancel(*n);
    if (opts_.cancelPendingPrompt) {
      // Taken after Agent::Cancel has returned, so the agent's code does not run under promptMu_.
      std::lock_guard lock(promptMu_);
      auto it = prompts_.find(n->sessionId);
      // The entry stays in the map; prompt() removes it when the agent returns. With no pending
      // prompt for the session there is nothing to end.
      if (it != prompts_.end()) it->second.second.Cancel();
    }
    return;
  }
  if (isExtension(method)) agent_->HandleExtensionNotification(method, params);
  // Other notifications are not part of what an agent is sent: ignored.
}

// --- Client side ---

ClientSideConnection::ClientSideConnection(Client* client, jsonrpc::Stream stream, ConnOptions opts)
    : Connection(std::move(stream), opts), client_(client) {
  // Last, because incoming messages use client_ as soon as serving starts.
  start();
}

// Stops the peer while client_ and the overrides are still there for it to call.
ClientSideConnection::~ClientSideConnection() { stop(); }

// This and the typed requests below differ only in method name and record types. call() returns
// the peer's error unchanged and turns a result that does not bind into a BadResponse error.
base::Result<InitializeResponse> ClientSideConnection::Initialize(const base::Context& ctx,
                                                                  const InitializeRequest& req) {
  return call<InitializeResponse>(ctx, kInitialize, req);
}
base::Result<Empty> ClientSideConnection::Authenticate(const base::Context& ctx, const AuthenticateRequest& req) {
  return call<Empty>(ctx, kAuthenticate, req);
}
base::Result<Empty> ClientSideConnection::Logout(const base::Context& ctx) {
  // There is no request record to pass, so an Empty is encoded as the parameters.
  return call<Empty>(ctx, kLogout, Empty{});
}
base::Result<NewSessionResponse> ClientSideConnection::NewSession(const base::Context& ctx,
                                                                  const NewSessionRequest& req) {
  return call<NewSessionResponse>(ctx, kSessionNew, req);
}
base::Result<LoadSessionResponse> ClientSideConnection::LoadSession(const base::Context& ctx,
                                                                    const LoadSessionRequest& req) {
  return call<LoadSessionResponse>(ctx, kSessionLoad, req);
}
base::Result<ResumeSessionResponse> ClientSideConnection::ResumeSession(const base::Context& ctx,
                                                                        const ResumeSessionRequest& req) {
  return call<ResumeSessionResponse>(ctx, kSessionResume, req);
}
base::Result<ListSessionsResponse> ClientSideConnection::ListSessions(const base::Context& ctx,
                                                                      const ListSessionsRequest& req) {
  return call<ListSessionsResponse>(ctx, kSessionList, req);
}
base::Result<Empty> ClientSideConnection::CloseSession(const base::Context& ctx, const CloseSessionRequest& req) {
  return call<Empty>(ctx, kSessionClose, req);
}
base::Result<Empty> ClientSideConnection::SetSessionMode(const base::Context& ctx, const SetSessionModeRequest& req) {
  return call<Empty>(ctx, kSessionSetMode, req);
}
base::Result<SetSessionConfigOptionResponse> ClientSideConnection::SetSessionConfigOption(
    const base::Context& ctx, const SetSessionConfigOptionRequest& req) {
  return call<SetSessionConfigOptionResponse>(ctx, kSessionSetConfigOption, req);
}
base::Result<PromptResponse> ClientSideConnection::Prompt(const base::Context& ctx, const PromptRequest& req) {
  return call<PromptResponse>(ctx, kSessionPrompt, req);
}
// Only sends the notice: a Prompt call in progress keeps waiting for the agent's answer.
base::Status ClientSideConnection::Cancel(const CancelNotification& n) { return notify(kSessionCancel, Encode(n)); }

base::Result<bj::value> ClientSideConnection::HandleRequest(const base::Context& ctx, std::string_view method,
                                                            const bj::value& params) {
  if (method == kSessionRequestPermission)
    return serve<RequestPermissionRequest>(params, [&](const auto& r) { return client_->RequestPermission(ctx, r); });
  if (isExtension(method)) return client_->HandleExtensionMethod(ctx, method, params);
  return MethodNotFound(method);
}

void ClientSideConnection::HandleNotification(std::string_view method, const bj::value& params) {
  if (method == kSessionUpdate) {
    auto n = DecodeParams<SessionNotification>(params);
    if (!n.ok()) {
      base::Logf("%s: 跳过读不懂的 session/update：%v", opts_.name, n.error());
      // Skips this one update; the connection stays open and later updates are still handled.
      return;
    }
    // The move selects the rvalue overload, which lets a client keep the update without a copy; n
    // is not used afterwards.
    client_->SessionUpdate(std::move(*n));
    return;
  }
  if (isExtension(method)) client_->HandleExtensionNotification(method, params);
}

}  // namespace hoxel::acp
