// The engine under test through the protocol: a client-side connection
// over in-memory pipes to the engine, the fake model provider behind it and a
// temporary folder for the session files. Shared by the engine's test files.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/fakellm/fakellm.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/test_peer.h"
#include "hoxel/native/internal.h"
#include "testkit/temp_dir.h"

namespace hoxel::native {

using jsonrpc::testing::Eventually;

// Client double that stores what the agent sends. Callbacks may arrive while the test body is
// running, so each of them takes mu before it touches the lists.
class Recorder : public acp::Client {
 public:
  void SessionUpdate(const acp::SessionNotification& n) override {
    std::lock_guard l(mu);
    updates.push_back(n);
  }
  base::Result<acp::RequestPermissionResponse> RequestPermission(const base::Context&,
                                                                 const acp::RequestPermissionRequest& req) override {
    std::lock_guard l(mu);
    asked.push_back(req);
    // permit is looked at when the request comes in, so it must be set before the prompt that
    // leads to the question.
    if (permit.empty()) return acp::RequestPermissionResponse::Cancelled();
    return acp::RequestPermissionResponse::Selected(permit);
  }
  // Records every extension call; answers askAnswer when the test set one,
  // else as a client that knows no extension method.
  base::Result<bj::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                const bj::value& params) override {
    std::lock_guard l(mu);
    extCalls.emplace_back(std::string(method), params);
    if (!askAnswer) return acp::Client::HandleExtensionMethod(ctx, method, params);
    return *askAnswer;
  }
  std::string permit;  // the option chosen; empty answers "cancelled"
  std::vector<acp::RequestPermissionRequest> asked;
  std::vector<std::pair<std::string, bj::value>> extCalls;
  std::optional<bj::value> askAnswer;
  // Returns a copy, so the caller can walk it without the lock while new updates arrive.
  std::vector<acp::SessionNotification> all() {
    std::lock_guard l(mu);
    return updates;
  }
  // Updates of one kind (and, for session_info_update, one `_meta.hoxel` key).
  std::vector<acp::SessionNotification> of(std::string_view kind, std::string_view hoxelKey = "") {
    // Relies on all() for the lock and takes none here: std::mutex is not recursive, so holding mu
    // around that call would deadlock.
    std::vector<acp::SessionNotification> out;
    for (auto& n : all())
      if (n.update.Kind() == kind &&
          (hoxelKey.empty() || (n.update.HoxelMeta() && n.update.HoxelMeta()->contains(hoxelKey))))
        out.push_back(n);
    return out;
  }
  std::mutex mu;
  std::vector<acp::SessionNotification> updates;
};

inline const char* kChunks =
    R"({"steps":[{"text":"Hel"},{"text":"lo"},{"usage":{"prompt_tokens":10,"completion_tokens":2}}]})";
inline const char* kStall = R"({"steps":[{"text":"Hel"},{"stall":true}]})";

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a proxy set in the environment from catching requests meant for the fake provider on
    // this machine.
    pelmar::base::SetEnv("NO_PROXY", "127.0.0.1,localhost");
    ASSERT_TRUE(fake.Start().ok());
    // Built after Start, since the base URL is taken from the running fake.
    cfgJSON = R"({"providers":[{"id":"fake","baseUrl":")" + fake.URL() + R"(","models":[{"id":"test-model"}]}]})";
    Options opt;
    opt.Dir = dir.str();
    // Decodes cfgJSON anew at each call, so a test that changes the string under cfgMu changes
    // what the next call returns. The lambda holds this, so the agent must not outlive the
    // fixture.
    opt.Config = [this] {
      Config c;
      std::lock_guard l(cfgMu);
      EXPECT_TRUE(pelmar::base::json::Decode(cfgJSON, c).ok());
      return c;
    };
    agent = std::make_unique<Agent>(std::move(opt));
    auto [a, b] = jsonrpc::PipePair();
    agentConn = std::make_unique<acp::AgentSideConnection>(agent.get(), a);
    client = std::make_unique<acp::ClientSideConnection>(&rec, b);
  }
  // Closes the agent while both connections still exist, then drops them. The agent object itself
  // goes last, with the members, because agentConn was given a raw pointer to it.
  void TearDown() override {
    agent->Close();
    client.reset();
    agentConn.reset();
  }
  // Opens a session in cwd, or in the temporary folder when cwd is empty. A failure is recorded
  // without ending the test, and the id returned is then empty.
  std::string newSession(bj::object meta = {}, const std::string& cwd = "") {
    acp::NewSessionRequest req;
    req.cwd = cwd.empty() ? dir.str() : cwd;
    if (!meta.empty()) req.extra["_meta"] = bj::object{{"hoxel", meta}};
    auto r = client->NewSession(ctx, req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    return r.ok() ? r->sessionId : "";
  }
  // Only builds the request; the test sends it. messageId stays unset when mid is empty.
  acp::PromptRequest prompt(const std::string& sid, const std::string& text, const std::string& mid = "") {
    acp::PromptRequest p;
    p.sessionId = sid;
    p.prompt = {acp::ContentBlock::Text(text)};
    if (!mid.empty()) p.messageId = mid;
    return p;
  }
  // Reads the session's file under the folder given to the engine as Dir, one JSON object per
  // line; a file that does not exist gives an empty list.
  std::vector<bj::object> fileLines(const std::string& sid) {
    std::ifstream f(dir.str() + "/sessions/" + sid + ".jsonl");
    std::vector<bj::object> out;
    for (std::string line; std::getline(f, line);) out.push_back(pelmar::base::json::Parse(line)->as_object());
    return out;
  }
  // Compares each update's text whole and on its own: chunks "Hel" and "lo" do not match "Hello".
  bool sawText(const std::string& text) {
    return Eventually([&] {
      for (auto& n : rec.of("agent_message_chunk"))
        if (n.update.ContentText() == text) return true;
      return false;
    });
  }

  // One deadline for the whole test: the 30 seconds run from the fixture's construction, not from
  // each call.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  pelmar::testkit::TempDir dir{"native-engine"};
  fakellm::Server fake;
  std::mutex cfgMu;
  std::string cfgJSON;
  Recorder rec;
  // Members are destroyed in reverse order, so the agent and connections go before rec, cfgJSON,
  // cfgMu and dir, which they use through pointers or the config callback.
  std::unique_ptr<Agent> agent;
  std::unique_ptr<acp::AgentSideConnection> agentConn;
  std::unique_ptr<acp::ClientSideConnection> client;
};

}  // namespace hoxel::native
