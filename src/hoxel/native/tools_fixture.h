// What the tool test files share: the engine with a host whose files and
// outbound policy the test sets.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/fakellm/fakellm.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/test_peer.h"
#include "hoxel/native/engine_fixture.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"
#include "hoxel/native/shown_texts.h"
#include "hoxel/native/tools.h"
#include "hoxel/native/web_fetch.h"
#include "platform/platform.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace hoxel::native::tools_testing {

namespace fs = std::filesystem;
namespace testkit = pelmar::testkit;
namespace json = pelmar::base::json;

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    client.askAnswer = bj::object{};
    fs::create_directories(work);
    ASSERT_TRUE(fake.Start().ok());
    Options opt;
    opt.Dir = dir.str("agent");
    std::string cfg =
        R"({"providers":[{"id":"fake","baseUrl":")" + fake.URL() + R"(","models":[{"id":"m","images":false}]}]})";
    opt.Config = [cfg] {
      Config c;
      EXPECT_TRUE(json::Decode(cfg, c).ok());
      return c;
    };
    // Children search programs on childPath when a test sets it.
    opt.Env = [this](const std::vector<std::string>& extra) {
      std::vector<std::string> e = mergeEnv(base::Environ(), extra);
      return childPath.empty() ? e : mergeEnv(e, {"PATH=" + childPath});
    };
    opt.Files = files;
    opt.AllowPrivate = [this] { return allowPrivate.load(); };
    agent = std::make_unique<Agent>(std::move(opt));
    auto [a, b] = jsonrpc::PipePair();
    agentConn = std::make_unique<acp::AgentSideConnection>(agent.get(), a);
    conn = std::make_unique<acp::ClientSideConnection>(&client, b);
  }
  void TearDown() override {
    agent->Close();
    conn.reset();
    agentConn.reset();
  }
  std::string newSession(const std::string& mode) {
    acp::NewSessionRequest req;
    req.cwd = work;
    req.extra["_meta"] = bj::object{{"hoxel", bj::object{{"mode", mode}}}};
    auto r = conn->NewSession(ctx, req);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->sessionId : "";
  }
  // One turn in which the model calls the tool once, then answers "done".
  void callTool(const std::string& sid, const std::string& name, const bj::object& args) {
    bj::object call{{"id", "c" + std::to_string(++calls)}, {"name", name}, {"args", bj::array{json::Write(args)}}};
    ASSERT_TRUE(fake.Queue(json::Write(bj::object{{"steps", bj::array{bj::object{{"tool", call}}}}})).ok());
    ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"done"}]})").ok());
    acp::PromptRequest p;
    p.sessionId = sid;
    p.prompt = {acp::ContentBlock::Text("go")};
    auto r = conn->Prompt(ctx, p);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // A new session in mode whose model calls the tool once, the client
  // answering any permission request with permit; the number of requests.
  size_t callAnswering(const std::string& mode, const std::string& permit, const std::string& name,
                       const bj::object& args) {
    const std::string sid = newSession(mode);
    client.permit = permit;
    const size_t asked = client.asked.size();
    callTool(sid, name, args);
    lastSid = sid;
    return client.asked.size() - asked;
  }
  // The last tool message the model was sent, as the raw request body.
  std::string lastRequest() {
    auto reqs = fake.Requests();
    return reqs.empty() ? "" : reqs.back().body;
  }
  // The text of the tool result in the last model request.
  std::string toolResultText() {
    auto v = json::Parse(lastRequest());
    if (!v.ok()) return "";
    std::string out;
    for (const bj::value& m : v->at("messages").as_array())
      if (m.at("role") == "tool") out = std::string(m.at("content").as_string());
    return out;
  }
  std::vector<bj::object> fileLines(const std::string& sid) {
    std::ifstream f(dir.str("agent/sessions/" + sid + ".jsonl"));
    std::vector<bj::object> out;
    for (std::string line; std::getline(f, line);) out.push_back(json::Parse(line)->as_object());
    return out;
  }

  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  testkit::TempDir dir{"native-tools"};
  testkit::ScopedEnv env{{{"HOME", dir.str("home")}, {"NO_PROXY", "127.0.0.1,localhost"}}};
  std::string work = dir.str("work");
  fakellm::Server fake;
  Recorder client;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<acp::AgentSideConnection> agentConn;
  std::unique_ptr<acp::ClientSideConnection> conn;
  int calls = 0;
  std::string childPath;                  // set before the call that reads it
  Files files;                            // the host's file access, set before SetUp
  std::string lastSid;                    // the session of the last callAnswering
  std::atomic<bool> allowPrivate{false};  // true turns the outbound-address policy off
};

}  // namespace hoxel::native::tools_testing
