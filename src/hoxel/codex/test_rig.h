// The test rig of the Codex adapter's tests: an adapter behind an in-memory
// ACP connection, its server played by fake_child with a scenario, a client
// that records what it is sent and answers from tables.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/codex/internal.h"
#include "hoxel/jsonrpc/line.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/stream.h"
#include "testkit/temp_dir.h"

namespace hoxel::codex::testrig {

namespace bjson = pelmar::base::json;
using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

template <typename F>
inline bool eventually(F pred) {
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

const char kWakeStart[] = "Sub-agents you start and don't wait for wake you when they finish";

// The client side of the test: records every session update.
struct Recorder : acp::Client {
  std::mutex m;
  std::vector<acp::SessionNotification> updates;
  void SessionUpdate(const acp::SessionNotification& n) override {
    std::lock_guard l(m);
    updates.push_back(n);
  }
  // Answers to permission requests and extension requests (_hoxel/ask);
  // unset: cancelled, and -32601.
  std::function<base::Result<acp::RequestPermissionResponse>(const base::Context&,
                                                             const acp::RequestPermissionRequest&)>
      onPermission;
  std::function<base::Result<bj::value>(const base::Context&, std::string_view method, const bj::value& params)> onExt;
  std::vector<bj::value> asked;  // every permission request and extension request, as received
  base::Result<acp::RequestPermissionResponse> RequestPermission(const base::Context& ctx,
                                                                 const acp::RequestPermissionRequest& req) override {
    {
      std::lock_guard l(m);
      asked.push_back(pelmar::base::json::ToValue(req));
    }
    if (onPermission) return onPermission(ctx, req);
    return acp::RequestPermissionResponse::Cancelled();
  }
  base::Result<bj::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                const bj::value& params) override {
    {
      std::lock_guard l(m);
      asked.push_back(bj::object{{"method", method}, {"params", params}});
    }
    if (onExt) return onExt(ctx, method, params);
    return jsonrpc::MethodNotFound(method);
  }
  // The updates so far as JSON, one per update.
  std::vector<bj::object> updateValues() {
    std::lock_guard l(m);
    std::vector<bj::object> out;
    for (auto& u : updates) out.push_back(pelmar::base::json::ToValue(u).as_object());
    return out;
  }
  std::vector<std::string> kinds() {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (auto& u : updates) out.emplace_back(u.update.Kind());
    return out;
  }
};

// The assistant's settings of the adapter, pointed at fake_child.
inline Options systemOptions() {
  Options o;
  o.Bin = FAKE_CHILD;
  o.Args = {"-c", "features.hooks=false", "-c", "notify=[]"};
  o.NoGUIHint = true;
  o.AppendPrompt = [](const std::string&, const std::string&, const bj::object&) { return "  SYSTEM PROMPT\n"; };
  o.SessionEnv = [](const std::string&, const bj::object& meta) -> std::vector<std::string> {
    const bj::value* h = meta.if_contains("hoxel");
    if (h && h->is_object() && h->get_object().contains("chatId"))
      return {"PELMAR_CHAT_ID=" + std::string(h->get_object().at("chatId").as_string()), "NO_EQUALS_SIGN"};
    return {};
  };
  o.StrictMCP = o.Network = o.NoApprovals = true;
  return o;
}

// The rig's durations: the clock stands still, so a missing rollout file is
// searched for at every poll.
inline Timing rigTiming() {
  Timing timing;
  timing.rolloutLook = std::chrono::milliseconds(0);
  return timing;
}

// One adapter behind an in-memory ACP connection, its fake server scripted by
// a scenario, with a temporary CODEX_HOME.
struct Rig {
  pelmar::testkit::TempDir dir{"codex-test"};
  std::unique_ptr<base::ScopedEnv> logEnv, scenarioEnv, homeEnv;
  base::ManualClock clock;
  std::unique_ptr<Agent> agent;
  Recorder client;
  std::unique_ptr<acp::AgentSideConnection> agentConn;
  std::unique_ptr<acp::ClientSideConnection> clientConn;
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 60s);

  std::mutex logMu;
  std::vector<std::string> logged;  // the adapter's log lines

  explicit Rig(const bj::object& scenario, Options opts = systemOptions(), Timing timing = rigTiming()) {
    dir.Write("scenario.json", bjson::Write(scenario));
    dir.Write("home/config.toml", "[mcp_servers.a]\ncommand = \"x\"\n\n[mcp_servers.b]\ncommand = \"y\"\n");
    logEnv = std::make_unique<base::ScopedEnv>("FAKE_LOG", dir / "fake.jsonl");
    scenarioEnv = std::make_unique<base::ScopedEnv>("FAKE_SCENARIO", dir / "scenario.json");
    homeEnv = std::make_unique<base::ScopedEnv>("CODEX_HOME", dir / "home");
    Logger logger = [this](std::string_view line) {
      std::lock_guard l(logMu);
      logged.emplace_back(line);
    };
    agent =
        std::make_unique<Agent>(std::move(opts), logger, Lookup::Default(), &platform::RealLauncher(), timing, &clock);
    auto [a, b] = jsonrpc::PipePair();
    // As the system's hosts run it: a cancel or a further prompt ends the pending prompt.
    agentConn = std::make_unique<acp::AgentSideConnection>(agent.get(), std::move(a),
                                                           acp::ConnOptions{.cancelPendingPrompt = true});
    clientConn = std::make_unique<acp::ClientSideConnection>(&client, std::move(b));
  }
  ~Rig() {
    clientConn.reset();
    agentConn.reset();
    agent.reset();
  }

  // Every record of the fake's log.
  std::vector<bj::object> log() {
    std::vector<bj::object> out;
    std::ifstream in(dir / "fake.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto v = bjson::Parse(line);
      if (v.ok() && v->is_object()) out.push_back(v->as_object());
    }
    return out;
  }
  // The messages the fake read, parsed, with the method given (all when empty).
  std::vector<bj::object> received(std::string_view method = "") {
    std::vector<bj::object> out;
    for (auto& rec : log())
      if (auto* in = rec.if_contains("in"))
        if (auto v = bjson::Parse(in->as_string()); v.ok() && v->is_object()) {
          const bj::value* m = v->as_object().if_contains("method");
          if (method.empty() || (m && m->is_string() && m->get_string() == method)) out.push_back(v->as_object());
        }
    return out;
  }
  size_t starts() {
    size_t n = 0;
    for (auto& rec : log()) n += rec.contains("argv");
    return n;
  }

  base::Result<acp::PromptResponse> prompt(const std::string& session, const std::string& text,
                                           std::optional<std::string> messageId = std::nullopt) {
    acp::PromptRequest pr;
    pr.sessionId = session;
    pr.messageId = std::move(messageId);
    pr.prompt.push_back(acp::ContentBlock::Text(text));
    return clientConn->Prompt(ctx, pr);
  }
  base::Result<bj::value> ext(std::string_view method, bj::value params) {
    return clientConn->CallExtension(ctx, method, params);
  }

  base::Result<acp::NewSessionResponse> newSession(bj::object meta = {}, std::vector<acp::McpServer> mcp = {}) {
    acp::NewSessionRequest req;
    req.cwd = dir.str();
    req.mcpServers = std::move(mcp);
    if (!meta.empty()) req.extra["_meta"] = std::move(meta);
    return clientConn->NewSession(ctx, req);
  }
};

inline bj::object scenario(bj::object methods) { return bj::object{{"methods", std::move(methods)}}; }

inline bj::object featurePage(bool multiAgent, bool wake) {
  bj::array data;
  data.push_back({{"name", "multi_agent"}, {"enabled", multiAgent}});
  if (wake) data.push_back({{"name", "wake_on_agent_messages"}, {"enabled", false}});
  return {{"result", {{"data", data}, {"nextCursor", nullptr}}}};
}

class CodexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    // The program look-up runs before the configured program is used; this
    // keeps it from asking the login shell.
    base::SetEnv("HOXEL_CODEX_BIN", FAKE_CHILD);
  }
};

}  // namespace hoxel::codex::testrig
