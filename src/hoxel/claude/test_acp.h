// Test helpers of the adapter: an ACP client that records every session
// update and every request of the agent and answers permission requests and
// questions from tables, and the adapter behind a real agent-side connection
// driven by that client. Every wait has a deadline.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "hoxel/acp/conn.h"
#include "hoxel/claude/agent.h"
#include "hoxel/claude/test_fake.h"
#include "hoxel/jsonrpc/peer.h"

namespace hoxel::claude::test {

namespace base = pelmar::base;

class RecordingClient : public acp::Client {
 public:
  // An answer of the tables: an option id, or "cancel" (the cancelled
  // outcome), or "hang" (no answer until the agent gives up).
  std::map<std::string, std::string> permission;  // tool call id → answer; "*" for any
  std::map<std::string, bj::value> ask;           // tool call id → the _hoxel/ask result, or "hang"
  // Runs before a permission request is answered with an option (set before the requests come).
  std::function<void()> beforeAnswer;

  void SessionUpdate(const acp::SessionNotification& n) override {
    std::lock_guard lock(mu_);
    updates_.push_back(bj::object{{"sessionId", n.sessionId}, {"update", n.update.Raw()}});
    cv_.notify_all();
  }

  base::Result<acp::RequestPermissionResponse> RequestPermission(const base::Context& ctx,
                                                                 const acp::RequestPermissionRequest& req) override {
    std::string id = req.toolCall.is_object() && req.toolCall.as_object().contains("toolCallId")
                         ? std::string(req.toolCall.at("toolCallId").as_string())
                         : std::string();
    std::string answer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(bj::object{{"method", "session/request_permission"}, {"params", acp::Encode(req)}});
      cv_.notify_all();
      auto it = permission.find(id);
      if (it == permission.end()) it = permission.find("*");
      answer = it == permission.end() ? "cancel" : it->second;
    }
    if (answer == "hang") {
      (void)ctx.Wait(std::chrono::hours(24));  // the agent gives up, or the connection closes
      noteWithdrawn();
      return ctx.Err().error();
    }
    if (answer == "cancel") return acp::RequestPermissionResponse::Cancelled();
    if (beforeAnswer) beforeAnswer();
    return acp::RequestPermissionResponse::Selected(answer);
  }

  base::Result<bj::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                const bj::value& params) override {
    bj::value answer = bj::object{{"cancelled", true}};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(bj::object{{"method", method}, {"params", params}});
      cv_.notify_all();
      std::string id;
      if (params.is_object())
        if (auto* t = params.as_object().if_contains("toolCallId"); t && t->is_string()) id = t->as_string();
      if (auto it = ask.find(id); it != ask.end()) answer = it->second;
    }
    if (answer.is_string() && answer.as_string() == "hang") {
      (void)ctx.Wait(std::chrono::hours(24));  // the agent gives up, or the connection closes
      noteWithdrawn();
      return ctx.Err().error();
    }
    return answer;
  }

  std::vector<bj::object> Updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<bj::object> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until pred holds for the recorded lists; false after the limit.
  bool WaitFor(
      const std::function<bool(const std::vector<bj::object>& updates, const std::vector<bj::object>& requests)>& pred,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(updates_, requests_); });
  }
  // How many "hang" answers ended because the agent withdrew the request.
  size_t Withdrawn() const {
    std::lock_guard lock(mu_);
    return withdrawn_;
  }
  bool WaitWithdrawn(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return withdrawn_ >= n; });
  }
  bool WaitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return WaitFor([n](const auto&, const auto& r) { return r.size() >= n; }, limit);
  }

 private:
  void noteWithdrawn() {
    std::lock_guard lock(mu_);
    ++withdrawn_;
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<bj::object> updates_;   // guarded by mu_: {"sessionId", "update"}
  std::vector<bj::object> requests_;  // guarded by mu_: {"method", "params"}
  size_t withdrawn_ = 0;              // guarded by mu_
};

// The adapter, pointed at fake_child, behind an agent-side connection.
struct AgentHarness {
  RecordingClient client;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<acp::AgentSideConnection> aconn;
  std::unique_ptr<acp::ClientSideConnection> conn;

  // viaOptions false: the program and Claude Code's configuration folder are
  // left to the service's environment (Options.Env gets the fake's log and
  // scenario only).
  AgentHarness(const FakeRun& f, Options o, bool viaOptions = true) {
    if (viaOptions) o.Bin = FAKE_CHILD;
    auto env = viaOptions ? f.Env() : std::vector<std::string>{"FAKE_LOG=" + f.log, "FAKE_SCENARIO=" + f.scenario};
    o.Env.insert(o.Env.end(), env.begin(), env.end());
    agent = Agent::New(nullptr, std::move(o));
    auto [a, b] = jsonrpc::PipePair();
    acp::ConnOptions ao;
    ao.cancelPendingPrompt = true;
    aconn = std::make_unique<acp::AgentSideConnection>(agent.get(), a, ao);
    conn = std::make_unique<acp::ClientSideConnection>(&client, b);
  }
  ~AgentHarness() {
    // The children and their readers end before the connection they send on.
    agent->Close();
    conn.reset();
    aconn.reset();
    agent.reset();
  }
  static base::Context ctx(std::chrono::milliseconds d = std::chrono::seconds(20)) {
    return base::Context::WithTimeout(base::Context::Background(), d);
  }
  base::Result<acp::NewSessionResponse> NewSessionWith(const std::string& cwd, const bj::object& meta = {},
                                                       std::vector<acp::McpServer> servers = {}) {
    acp::NewSessionRequest req;
    req.cwd = cwd;
    req.mcpServers = std::move(servers);
    if (!meta.empty()) req.MutableMeta() = meta;
    return conn->NewSession(ctx(), req);
  }
  // The new session's id; empty (and a failed expectation) on an error.
  std::string NewSession(const std::string& cwd, std::vector<acp::McpServer> servers = {}) {
    auto r = NewSessionWith(cwd, {}, std::move(servers));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    return r.ok() ? r->sessionId : "";
  }
  // A new session whose child has answered initialize.
  std::string StartedSession(const std::string& cwd) {
    auto r = NewSessionWith(cwd);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    if (!r.ok()) return "";
    EXPECT_TRUE(agent->waitStarted(r->sessionId, std::chrono::seconds(10)));
    return r->sessionId;
  }
  base::Result<acp::PromptResponse> Prompt(const std::string& id, const std::string& text,
                                           const std::string& messageID = "") {
    acp::PromptRequest req;
    req.sessionId = id;
    req.prompt = {acp::ContentBlock::Text(text)};
    if (!messageID.empty()) req.messageId = messageID;
    return conn->Prompt(ctx(), req);
  }
};

// The options the assistant gives the adapter.
inline Options AssistantOptions() {
  Options o;
  o.Args = {"--settings", R"({"disableAllHooks":true})"};
  o.StrictMCP = true;
  o.NoGUIHint = true;
  return o;
}

// The code and data of a protocol error; code 0 when err is none.
inline std::pair<int64_t, bj::value> RpcErrorOf(const base::Error& err) {
  auto* rpc = jsonrpc::AsRpcError(err);
  if (!rpc) return {0, bj::value(err.Message())};
  return {rpc->code, rpc->data ? *rpc->data : bj::value()};
}

// The control requests the fake read, in order, as their request objects.
inline std::vector<bj::object> ControlRequestsIn(const FakeRun& f) {
  std::vector<bj::object> out;
  for (const auto& r : f.Records()) {
    if (!r.contains("in")) continue;
    boost::system::error_code ec;
    auto v = bj::parse(r.at("in").as_string(), ec);
    if (ec || !v.is_object() || v.as_object().if_contains("type") == nullptr || v.at("type") != "control_request")
      continue;
    out.push_back(v.at("request").as_object());
  }
  return out;
}

}  // namespace hoxel::claude::test
