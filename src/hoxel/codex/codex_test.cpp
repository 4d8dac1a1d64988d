#include "hoxel/codex/internal.h"
#include "hoxel/codex/test_rig.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "hoxel/acp/conn.h"
#include "hoxel/codex/shown_texts.h"
#include "hoxel/codex/texts.h"
#include "hoxel/codex/wire.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/line.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/stream.h"
#include "testkit/temp_dir.h"

namespace hoxel::codex {
namespace {

using namespace testrig;

TEST_F(CodexTest, ServerStartsOnFirstSessionWithItsHandshake) {
  Rig rig(scenario({}));
  acp::InitializeRequest init;
  auto ir = rig.clientConn->Initialize(rig.ctx, init);
  ASSERT_TRUE(ir.ok()) << ir.error().Message();
  EXPECT_EQ(ir->agentInfo->name, "hoxel-codex");
  EXPECT_TRUE(ir->agentCapabilities.loadSession);
  EXPECT_EQ(rig.starts(), 0u) << "initialize must not start the server";

  ASSERT_TRUE(rig.newSession().ok());
  ASSERT_TRUE(rig.newSession().ok());
  EXPECT_EQ(rig.starts(), 1u) << "the second session reuses the server";
  auto log = rig.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(bjson::Write(log[0].at("argv")), R"(["app-server","-c","features.hooks=false","-c","notify=[]"])");

  auto in = rig.received();
  ASSERT_GE(in.size(), 3u);
  EXPECT_EQ(bjson::Write(in[0]),
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"hoxel","title":"hoxel","version":"1"},"capabilities":{"experimentalApi":true}}})");
  EXPECT_EQ(bjson::Write(in[1]), R"({"method":"initialized"})");
  EXPECT_EQ(bjson::Write(in[2]), R"({"id":2,"method":"experimentalFeature/list","params":{"limit":200}})");
}

TEST_F(CodexTest, NewSessionSendsThreadConfiguration) {
  Rig rig(scenario({{"experimentalFeature/list", featurePage(true, true)}}));
  acp::McpServer a;
  a.name = "a";
  a.command = "/usr/bin/tool-a";
  acp::McpServer sse;
  sse.type = "sse";
  sse.name = "s";
  sse.url = "http://127.0.0.1:1/sse";
  auto r = rig.newSession({{"hoxel", {{"mode", "read-only"}, {"chatId", "c1"}}}}, {a, sse});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->sessionId, "thread-1");
  ASSERT_TRUE(r->modes);
  EXPECT_EQ(r->modes->currentModeId, "read-only");
  ASSERT_EQ(r->modes->availableModes.size(), 4u);

  auto starts = rig.received("thread/start");
  ASSERT_EQ(starts.size(), 1u);
  const bj::object& p = starts[0].at("params").as_object();
  EXPECT_EQ(p.at("sandbox"), "read-only");
  EXPECT_EQ(p.at("approvalPolicy"), "never");
  EXPECT_EQ(bjson::Write(p.at("config")),
            R"({"mcp_servers.a":{"command":"/usr/bin/tool-a","args":[]},"features.wake_on_agent_messages":true,)"
            R"("mcp_servers.b.enabled":false,"shell_environment_policy.set":{"PELMAR_CHAT_ID":"c1"}})");
  std::string instr(p.at("developerInstructions").as_string());
  EXPECT_EQ(instr.rfind(kWakeStart, 0), 0u) << instr;
  EXPECT_EQ(instr.substr(instr.size() - 15), "\n\nSYSTEM PROMPT");
  auto updates = rig.client.updateValues();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].at("update").at("sessionUpdate"), "available_commands_update");
  std::vector<std::string> commands;
  for (const bj::value& c : updates[0].at("update").at("availableCommands").as_array())
    commands.push_back(std::string(c.at("name").as_string()) + "|" + std::string(c.at("description").as_string()));
  EXPECT_EQ(commands,
            (std::vector<std::string>{
                "clear|" + shown("Clear the context: start a fresh conversation, leaving earlier messages behind"),
                "compact|" + shown("Compact the context: summarize the conversation so far to free up space")}));
}

TEST_F(CodexTest, NoWakeWithoutBothFeatures) {
  for (auto [multi, wake] : {std::pair{false, true}, std::pair{true, false}}) {
    Rig rig(scenario({{"experimentalFeature/list", featurePage(multi, wake)}}));
    ASSERT_TRUE(rig.newSession().ok());
    auto starts = rig.received("thread/start");
    ASSERT_EQ(starts.size(), 1u);
    const bj::object& p = starts[0].at("params").as_object();
    EXPECT_EQ(p.at("developerInstructions"), "SYSTEM PROMPT");
    // Nothing else is set: no config at all.
    EXPECT_FALSE(p.at("config").as_object().contains("features.wake_on_agent_messages"));
  }
}

TEST_F(CodexTest, ModesAndPolicies) {
  Options plain = systemOptions();
  plain.NoApprovals = plain.Network = false;
  Agent strict(plain);
  Agent assistant(systemOptions());
  struct Case {
    std::string mode, approval, sandboxType;
    bool network;
  };
  for (const Case& c : std::vector<Case>{{"ask", "untrusted", "workspaceWrite", false},
                                         {"auto", "on-request", "workspaceWrite", false},
                                         {"read-only", "on-request", "readOnly", false},
                                         {"full-access", "never", "dangerFullAccess", false},
                                         {"plan", "on-request", "workspaceWrite", false}}) {
    auto [approval, sandbox] = strict.modeParams(c.mode);
    EXPECT_EQ(approval, c.approval) << c.mode;
    EXPECT_EQ(sandbox.at("type"), c.sandboxType.c_str()) << c.mode;
    auto [a2, s2] = assistant.modeParams(c.mode);
    EXPECT_EQ(a2, "never") << c.mode;
    if (c.sandboxType == "workspaceWrite") {
      EXPECT_EQ(s2.at("networkAccess"), true) << c.mode;
    }
  }
  std::vector<std::string> modes;
  for (const acp::SessionMode& m : strict.modes()) modes.push_back(m.id + "|" + m.name + "|" + m.description.value_or(""));
  EXPECT_EQ(modes, (std::vector<std::string>{
                       "ask|Ask|" + shown("Asks before every command except clearly safe reads"),
                       "auto|Auto|" + shown("Edits and runs freely in the workspace; asks only to go beyond it (network, writing outside)"),
                       "read-only|Read only|" + shown("Read-only: no file edits"),
                       "full-access|Full access|" + shown("Never asks, no sandbox")}));
  // With approvals off, "ask" does not claim to ask.
  EXPECT_EQ(assistant.modes()[0].id, "ask");
  EXPECT_EQ(assistant.modes()[0].name, "Ask (approvals off)");
  EXPECT_EQ(*assistant.modes()[0].description, shown("Approvals are off: works like Auto and never asks"));
}

TEST_F(CodexTest, CloseHandlesTheServersExitAndNoServerStartsAfterIt) {
  bj::object turnStart{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}};
  Rig rig(scenario({{"turn/start", bj::array{turnStart}}}));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  auto turn = std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, "hello"); });
  ASSERT_TRUE(eventually([&] { return rig.received("turn/start").size() == 1; }));

  rig.agent->Close();
  {
    std::lock_guard l(rig.logMu);
    bool exited = std::any_of(rig.logged.begin(), rig.logged.end(),
                              [](const std::string& l) { return l.rfind("codex app-server exited", 0) == 0; });
    EXPECT_TRUE(exited) << "Close returned before the server's exit was handled";
  }
  ASSERT_EQ(turn.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(turn.get().ok());

  // A request that needs a server now fails instead of starting one.
  EXPECT_FALSE(rig.prompt(s->sessionId, "again").ok());
  EXPECT_EQ(rig.starts(), 1u);
}

TEST_F(CodexTest, ServerDeathFailsTheTurnAndRestartResumesEachThreadOnce) {
  bj::array dies;
  dies.push_back(bj::object{{"exit", 9}});
  bj::object turnStart{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}, {"then", dies}};
  Rig rig(scenario({{"turn/start", bj::array{turnStart, bj::object{{"result", {{"turn", {{"id", "t"}}}}}}}}}));
  acp::McpServer a;
  a.name = "a";
  a.command = "/usr/bin/tool-a";
  auto s1 = rig.newSession({{"hoxel", {{"chatId", "c1"}}}}, {a});
  auto s2 = rig.newSession();
  ASSERT_TRUE(s1.ok() && s2.ok());
  rig.agent->TrackSubagent("sub-thread", s1->sessionId);

  auto rec = rig.agent->session(s1->sessionId);
  ASSERT_TRUE(rec.ok());
  base::Context asked = (*rec)->requestScope();
  acp::PromptRequest pr;
  pr.sessionId = s1->sessionId;
  pr.prompt.push_back(acp::ContentBlock::Text("hello"));
  auto answer = rig.clientConn->Prompt(rig.ctx, pr);
  EXPECT_TRUE(asked.Done()) << "questions to the user outlived the server";
  ASSERT_FALSE(answer.ok());
  const jsonrpc::RpcError* e = jsonrpc::AsRpcError(answer.error());
  ASSERT_NE(e, nullptr) << answer.error().Message();
  EXPECT_EQ(e->code, -32603);
  ASSERT_TRUE(e->data);
  EXPECT_EQ(bjson::Write(*e->data),
            bjson::Write(bj::value{{"message", shown("the codex app-server process exited")}}));

  // The next request starts a new server, which gets each thread back once.
  acp::ListSessionsRequest list;
  ASSERT_TRUE(rig.clientConn->ListSessions(rig.ctx, list).ok());
  EXPECT_EQ(rig.starts(), 2u);
  ASSERT_TRUE(eventually([&] { return rig.received("thread/resume").size() >= 2; }));
  ASSERT_TRUE(rig.clientConn->ListSessions(rig.ctx, list).ok());
  auto resumes = rig.received("thread/resume");
  ASSERT_EQ(resumes.size(), 2u);
  std::map<std::string, bj::object> byThread;
  for (auto& r : resumes) byThread[std::string(r.at("params").at("threadId").as_string())] = r.at("params").as_object();
  ASSERT_TRUE(byThread.count(s1->sessionId) && byThread.count(s2->sessionId));
  const bj::object& p1 = byThread[s1->sessionId];
  EXPECT_EQ(p1.at("excludeTurns"), true);
  // The parent's own settings: its MCP server and its chat variables.
  EXPECT_TRUE(p1.at("config").as_object().contains("mcp_servers.a"));
  EXPECT_EQ(bjson::Write(p1.at("config").at("shell_environment_policy.set")), R"({"PELMAR_CHAT_ID":"c1"})");
  // No turn ran on its own: the client was told nothing about the death.
  for (auto& k : rig.client.kinds()) EXPECT_EQ(k, "available_commands_update");
}

TEST_F(CodexTest, ListSessions) {
  std::string preview;
  for (int i = 0; i < 10; i++) preview += "line " + std::to_string(i) + " of a long preview\n   ";
  preview.resize(200, 'x');
  bj::array data;
  data.push_back({{"id", "eph"}, {"cwd", "/w"}, {"preview", "x"}, {"ephemeral", true}, {"updatedAt", 1}});
  data.push_back({{"id", "t1"}, {"cwd", "/w"}, {"name", nullptr}, {"preview", preview}, {"updatedAt", 1735787045}});
  bj::object failing{{"error", {{"code", -32602}, {"message", "unknown field sortKey"}}}};
  bj::object ok{{"result", {{"data", data}, {"nextCursor", "c2"}}}};
  Rig rig(scenario({{"thread/list", bj::array{failing, ok}}}));
  base::ScopedEnv tz("TZ", "Asia/Shanghai");
  acp::ListSessionsRequest req;
  req.cwd = "/w";
  auto r = rig.clientConn->ListSessions(rig.ctx, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->sessions.size(), 1u);
  EXPECT_EQ(r->sessions[0].sessionId, "t1");
  std::string title = *r->sessions[0].title;
  EXPECT_EQ(title.find('\n'), std::string::npos);
  EXPECT_EQ(title, OneLineTitle(preview));
  EXPECT_EQ(title.size(), 120u + std::string("…").size());
  EXPECT_EQ(*r->sessions[0].updatedAt, "2025-01-02T03:04:05Z");
  EXPECT_EQ(r->nextCursor.value_or(""), "c2");
  auto calls = rig.received("thread/list");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(bjson::Write(calls[0].at("params")), R"({"limit":50,"sortKey":"updated_at","cwd":"/w"})");
  EXPECT_EQ(bjson::Write(calls[1].at("params")), R"({"limit":50,"cwd":"/w"})");
}

TEST_F(CodexTest, OneLineTitles) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"  a \n\t b  ", "a b"},
                                         {std::string(120, 'x'), std::string(120, 'x')},
                                         {std::string(121, 'x'), std::string(120, 'x') + "…"},
                                         {std::string(60, 'x') + std::string(30, ' ') + "éééé", std::string(60, 'x') + " éééé"}}) {
    EXPECT_EQ(OneLineTitle(c.in), c.want) << c.in;
  }
  // A cut never splits a character.
  std::string wide;
  for (int i = 0; i < 130; i++) wide += "中";
  std::string cut = OneLineTitle(wide);
  EXPECT_EQ(cut, wide.substr(0, 120 * 3) + "…");
}

TEST_F(CodexTest, LoadPagesThroughTheTurns) {
  auto pageOf = [](int from, int n, const char* next) {
    bj::array turns;
    for (int i = from; i < from + n; i++) turns.push_back(bj::object{{"id", "turn-" + std::to_string(i)}, {"items", bj::array{}}});
    bj::object page{{"data", turns}};
    page["nextCursor"] = next ? bj::value(next) : bj::value(nullptr);
    return bj::object{{"result", page}};
  };
  Rig rig(scenario({{"thread/turns/list", bj::array{pageOf(0, 50, "p2"), pageOf(50, 50, "p3"), pageOf(100, 20, nullptr)}}}));
  acp::LoadSessionRequest req;
  req.sessionId = "thread-old";
  req.cwd = rig.dir.str();
  auto r = rig.clientConn->LoadSession(rig.ctx, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto calls = rig.received("thread/turns/list");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].at("params").as_object().contains("cursor"));
  EXPECT_EQ(calls[1].at("params").at("cursor"), "p2");
  EXPECT_EQ(calls[2].at("params").at("cursor"), "p3");
  EXPECT_EQ(calls[0].at("params").at("sortDirection"), "asc");
  auto resumes = rig.received("thread/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0].at("params").at("excludeTurns"), true);
}

// Resume and load bring the thread's record up to date without losing what
// runs on it; an empty MCP list keeps the session's servers.
TEST_F(CodexTest, ResumeAndLoadKeepTheRunningStateAndTheServers) {
  for (const char* how : {"resume", "load"}) {
    Rig rig(scenario({}));
    acp::McpServer a;
    a.name = "a";
    a.command = "/usr/bin/tool-a";
    auto s = rig.newSession({}, {a});
    ASSERT_TRUE(s.ok()) << how;
    rig.agent->TrackSubagent("sub-thread", s->sessionId);
    auto before = rig.agent->session(s->sessionId);
    ASSERT_TRUE(before.ok());
    {
      std::lock_guard l((*before)->mu);
      (*before)->autoTurn = true;
      (*before)->turnID = "turn-auto";
      acpx::Task t;
      t.id = "sub-thread";
      t.status = "running";
      (*before)->tasks["sub-thread"] = t;
    }
    if (std::string(how) == "resume") {
      acp::ResumeSessionRequest req;
      req.sessionId = s->sessionId;
      req.cwd = rig.dir.str();
      auto r = rig.clientConn->ResumeSession(rig.ctx, req);
      ASSERT_TRUE(r.ok()) << how << ": " << r.error().Message();
    } else {
      acp::LoadSessionRequest req;
      req.sessionId = s->sessionId;
      req.cwd = rig.dir.str();
      auto r = rig.clientConn->LoadSession(rig.ctx, req);
      ASSERT_TRUE(r.ok()) << how << ": " << r.error().Message();
    }
    auto after = rig.agent->session(s->sessionId);
    ASSERT_TRUE(after.ok());
    {
      std::lock_guard l((*after)->mu);
      EXPECT_TRUE((*after)->autoTurn) << how;
      EXPECT_EQ((*after)->turnID, "turn-auto") << how;
      EXPECT_EQ((*after)->tasks.count("sub-thread"), 1u) << how;
      ASSERT_EQ((*after)->mcp.size(), 1u) << how;
      EXPECT_EQ((*after)->mcp[0].name, "a") << how;
    }
    // The sub-agent's record still leads to the session the client holds.
    auto sub = rig.agent->session("sub-thread");
    ASSERT_TRUE(sub.ok()) << how;
    ASSERT_TRUE((*sub)->sub) << how;
    EXPECT_EQ((*sub)->sub->parent.get(), after->get()) << how;
    auto resumes = rig.received("thread/resume");
    ASSERT_EQ(resumes.size(), 1u) << how;
    EXPECT_TRUE(resumes[0].at("params").at("config").as_object().contains("mcp_servers.a")) << how;
  }
}

bj::object catalogue() {
  bj::array data;
  data.push_back({{"id", "1"},
                  {"model", "gpt-a"},
                  {"displayName", "A"},
                  {"isDefault", true},
                  {"defaultReasoningEffort", "medium"},
                  {"supportedReasoningEfforts",
                   bj::array{{{"reasoningEffort", "low"}, {"description", "fast"}}, {{"reasoningEffort", "medium"}}}}});
  data.push_back({{"id", "2"},
                  {"model", "gpt-b"},
                  {"displayName", ""},
                  {"defaultReasoningEffort", "high"},
                  {"supportedReasoningEfforts", bj::array{{{"reasoningEffort", "high"}}}}});
  data.push_back({{"id", "3"}, {"model", "gpt-hidden"}, {"hidden", true}});
  data.push_back({{"id", "4"}, {"model", "gpt-other-hidden"}, {"hidden", true}});
  return {{"result", {{"data", data}}}};
}

std::vector<std::string> values(const acp::SessionConfigOption& o) {
  std::vector<std::string> out;
  for (auto& x : o.options) out.push_back(x.value);
  return out;
}

TEST_F(CodexTest, ModesModelsAndEffort) {
  bj::object hiddenStart{{"result", {{"thread", {{"id", "thread-h"}}}, {"model", "gpt-hidden"}, {"reasoningEffort", nullptr}}}};
  Rig rig(scenario({{"model/list", catalogue()}, {"thread/start", hiddenStart}}));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // A hidden current model is still offered; other hidden ones are not.
  ASSERT_TRUE(s->configOptions);
  ASSERT_EQ(s->configOptions->size(), 1u);
  EXPECT_EQ(values((*s->configOptions)[0]), (std::vector<std::string>{"gpt-a", "gpt-b", "gpt-hidden"}));
  EXPECT_EQ((*s->configOptions)[0].currentValue, "gpt-hidden");

  acp::SetSessionModeRequest sm;
  sm.sessionId = s->sessionId;
  sm.modeId = "plan";
  auto bad = rig.clientConn->SetSessionMode(rig.ctx, sm);
  ASSERT_FALSE(bad.ok());
  const jsonrpc::RpcError* e = jsonrpc::AsRpcError(bad.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, -32602);
  EXPECT_EQ(bjson::Write(*e->data), R"({"modeId":"plan"})");
  sm.modeId = "full-access";
  EXPECT_TRUE(rig.clientConn->SetSessionMode(rig.ctx, sm).ok());

  acp::SetSessionConfigOptionRequest so;
  so.sessionId = s->sessionId;
  so.configId = "effort";
  so.value = "low";
  ASSERT_TRUE(rig.clientConn->SetSessionConfigOption(rig.ctx, so).ok());
  // A new model drops the chosen effort: its own default shows.
  so.configId = "model";
  so.value = "gpt-b";
  auto r = rig.clientConn->SetSessionConfigOption(rig.ctx, so);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->configOptions.size(), 2u);
  EXPECT_EQ(r->configOptions[0].currentValue, "gpt-b");
  EXPECT_EQ(r->configOptions[0].options[1].name, "gpt-b");  // no display name: the model id
  EXPECT_EQ(r->configOptions[1].id, "effort");
  EXPECT_EQ(r->configOptions[1].currentValue, "high");
  // A model the catalogue does not know is offered first.
  so.value = "gpt-unknown";
  r = rig.clientConn->SetSessionConfigOption(rig.ctx, so);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->configOptions.size(), 1u);
  EXPECT_EQ(values(r->configOptions[0]), (std::vector<std::string>{"gpt-unknown", "gpt-a", "gpt-b"}));
  // Unknown option ids and boolean values are refused.
  so.configId = "speed";
  EXPECT_FALSE(rig.clientConn->SetSessionConfigOption(rig.ctx, so).ok());
  so.configId = "model";
  so.value = true;
  EXPECT_FALSE(rig.clientConn->SetSessionConfigOption(rig.ctx, so).ok());

  // All of that within 300 s: one model/list. After them, a fresh one.
  EXPECT_EQ(rig.received("model/list").size(), 1u);
  rig.clock.Advance(301s);
  so.value = "gpt-a";
  r = rig.clientConn->SetSessionConfigOption(rig.ctx, so);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rig.received("model/list").size(), 2u);
  EXPECT_EQ(r->configOptions[1].currentValue, "medium");
}

TEST_F(CodexTest, DefaultModelAndFailedCatalogue) {
  {
    Rig rig(scenario({{"model/list", catalogue()},
                      {"thread/start", bj::object{{"result", {{"thread", {{"id", "t"}}}, {"model", ""}}}}}}));
    auto s = rig.newSession();
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->configOptions->size(), 2u);
    EXPECT_EQ((*s->configOptions)[0].currentValue, "gpt-a");
    EXPECT_EQ(values((*s->configOptions)[1]), (std::vector<std::string>{"low", "medium"}));
    EXPECT_EQ((*s->configOptions)[1].options[0].description.value_or(""), "fast");
  }
  Rig rig(scenario({{"model/list", bj::object{{"error", {{"code", -32603}, {"message", "offline"}}}}}}));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE(s->configOptions.has_value());
}

TEST_F(CodexTest, UnknownSessionsAndClose) {
  Rig rig(scenario({}));
  acp::CloseSessionRequest close;
  close.sessionId = "never-seen";
  EXPECT_TRUE(rig.clientConn->CloseSession(rig.ctx, close).ok());
  EXPECT_EQ(rig.starts(), 0u);
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  close.sessionId = s->sessionId;
  EXPECT_TRUE(rig.clientConn->CloseSession(rig.ctx, close).ok());
  EXPECT_EQ(rig.received("thread/unsubscribe").size(), 1u);
  acp::PromptRequest pr;
  pr.sessionId = s->sessionId;
  pr.prompt.push_back(acp::ContentBlock::Text("hi"));
  auto r = rig.clientConn->Prompt(rig.ctx, pr);
  ASSERT_FALSE(r.ok());
  const jsonrpc::RpcError* e = jsonrpc::AsRpcError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(bjson::Write(*e->data), R"({"sessionId":"thread-1","error":"unknown session"})");
}

TEST_F(CodexTest, PromptRunsATurn) {
  Rig rig(scenario({}));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  acp::PromptRequest pr;
  pr.sessionId = s->sessionId;
  pr.messageId = "m1";
  pr.prompt.push_back(acp::ContentBlock::Text("hi"));
  auto r = rig.clientConn->Prompt(rig.ctx, pr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  auto starts = rig.received("turn/start");
  ASSERT_EQ(starts.size(), 1u);
  const bj::object& p = starts[0].at("params").as_object();
  EXPECT_EQ(bjson::Write(p.at("input")), R"([{"type":"text","text":"hi"}])");
  EXPECT_EQ(p.at("clientUserMessageId"), "m1");
  EXPECT_EQ(p.at("approvalPolicy"), "never");
}

TEST_F(CodexTest, FailedStartsAndTheExitLog) {
  // initialize answered with an error: the start fails and the child is ended.
  {
    Rig rig(scenario({{"initialize", bj::object{{"error", {{"code", -32000}, {"message", "not logged in"}}}}}}));
    auto r = rig.newSession();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("not logged in"), std::string::npos)
        << r.error().Message();
    auto c = rig.agent->client(rig.ctx);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "codex initialize: rpc error -32000: not logged in");
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(rig.logMu);
      return !rig.logged.empty();
    }));
  }
  // A server that dies keeps only the last 2000 bytes of its standard error for the log.
  bj::array steps;
  steps.push_back(bj::object{{"stderr", "early part that falls out\n"}});
  steps.push_back(bj::object{{"stderr_bytes", 5000}});
  steps.push_back(bj::object{{"stderr", "\nthe last words\n"}});
  bj::object sc = scenario({{"thread/start", bj::object{{"result", nullptr}, {"then", bj::array{bj::object{{"exit", 3}}}}}}});
  sc["start"] = steps;
  Rig rig(sc);
  auto r = rig.newSession();
  ASSERT_FALSE(r.ok());  // thread/start gave no thread
  std::string exitLine;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(rig.logMu);
    for (auto& line : rig.logged)
      if (line.rfind("codex app-server exited", 0) == 0) exitLine = line;
    return !exitLine.empty();
  }));
  EXPECT_NE(exitLine.find("exit status 3"), std::string::npos) << exitLine;
  EXPECT_NE(exitLine.find("the last words"), std::string::npos) << exitLine;
  EXPECT_EQ(exitLine.find("early part"), std::string::npos) << exitLine;
  EXPECT_LT(exitLine.size(), 2200u);
}

// Plays the app server on a FakeChild's pipes: answers the handshake and the
// thread and turn calls, until its standard input ends.
std::thread playServer(std::shared_ptr<platform::FakeChild> child, std::string turnId) {
  return std::thread([child, turnId] {
    auto in = jsonrpc::FdInput(std::move(child->stdinRead));
    jsonrpc::LineReader lines(*in, 64, 1 << 20);
    for (;;) {
      auto l = lines.Next();
      if (!l.ok() || !*l) return;
      auto v = bjson::Parse(**l);
      if (!v.ok() || !v->is_object() || !v->as_object().contains("id")) continue;
      std::string method(v->at("method").as_string());
      bj::value result = bj::object{};
      if (method == "experimentalFeature/list") result = {{"data", bj::array{}}, {"nextCursor", nullptr}};
      if (method == "model/list") result = {{"data", bj::array{}}};
      if (method == "thread/start" || method == "thread/resume") result = {{"thread", {{"id", "t1"}}}, {"model", "m"}};
      if (method == "turn/start") result = {{"turn", {{"id", turnId}}}};
      std::string line = bjson::Write(bj::value{{"id", v->at("id")}, {"result", result}}) + "\n";
      if (::write(child->stdoutWrite.get(), line.data(), line.size()) < 0) return;
    }
  });
}

TEST_F(CodexTest, ALateExitOfTheOldServerSparesThePromptOnTheNewOne) {
  platform::FakeLauncher launcher;
  Options o = systemOptions();
  o.Bin = "/bin/sh";  // found, never run: the launcher is a fake
  auto owned = std::make_unique<Agent>(o, nullptr, Lookup::Default(), &launcher);
  Agent& agent = *owned;
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  std::thread first;
  std::thread server0([&] {
    auto child = launcher.Nth(0);
    if (child) first = playServer(child, "turn-old");
  });
  acp::NewSessionRequest req;
  req.cwd = "/tmp";
  auto s = agent.NewSession(ctx, req);
  server0.join();
  ASSERT_TRUE(s.ok()) << s.error().Message();

  // The old server's output ends, but its exit is not seen yet.
  auto old = launcher.Nth(0);
  old->stdoutWrite.reset();
  std::thread second;
  std::thread server1([&] {
    auto child = launcher.Nth(1);
    if (child) second = playServer(child, "turn-new");
  });
  // Until the reader has seen the end, client gives the old connection; then it starts a new server.
  ASSERT_TRUE(eventually([&] {
    auto c = agent.client(ctx);
    return launcher.Count() >= 2 && c.ok();
  }));
  server1.join();
  auto fresh = launcher.Nth(1);
  ASSERT_NE(fresh, nullptr);

  acp::PromptRequest pr;
  pr.sessionId = "t1";
  pr.prompt.push_back(acp::ContentBlock::Text("hi"));
  auto prompt = std::async(std::launch::async, [&] { return agent.Prompt(ctx, pr); });
  // Once the new turn runs, the old server's exit arrives: it is not this prompt's end.
  ASSERT_TRUE(eventually([&] {
    auto sess = agent.session("t1");
    if (!sess.ok()) return false;
    std::lock_guard l((*sess)->mu);
    return (*sess)->turnID == "turn-new";
  }));
  old->stderrWrite.reset();
  old->Exit(platform::ExitStatus{1, 0});
  EXPECT_EQ(prompt.wait_for(200ms), std::future_status::timeout);
  std::string done = R"({"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"turn-new","status":"completed"}}})"
                     "\n";
  ASSERT_GT(::write(fresh->stdoutWrite.get(), done.data(), done.size()), 0);
  ASSERT_EQ(prompt.wait_for(kDeadline), std::future_status::ready);
  auto r = prompt.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  fresh->stdoutWrite.reset();
  fresh->stderrWrite.reset();
  fresh->Exit(platform::ExitStatus{0, 0});
  owned.reset();  // ends the players' input
  if (first.joinable()) first.join();
  if (second.joinable()) second.join();
}

bj::object js(std::string_view text) {
  auto v = bjson::Parse(text);
  EXPECT_TRUE(v.ok() && v->is_object()) << text;
  return v.ok() && v->is_object() ? v->as_object() : bj::object{};
}

// "<code> <data>" of a protocol error, or the plain message.
std::string rpcText(const base::Error& e) {
  const jsonrpc::RpcError* r = jsonrpc::AsRpcError(e);
  if (!r) return "plain: " + e.Message();
  return std::to_string(r->code) + " " + (r->data ? bjson::Write(*r->data) : "-");
}

// Waits until the session counts turnId as running.
bool running(Rig& rig, const std::string& session, const std::string& turnId) {
  return eventually([&] {
    auto s = rig.agent->session(session);
    if (!s.ok()) return false;
    std::lock_guard l((*s)->mu);
    return (*s)->turnID == turnId;
  });
}

TEST_F(CodexTest, PromptTurnsAndTheirFailures) {
  Rig rig(js(R"({"methods":{
    "thread/start":{"result":{"thread":{"id":"thread-1","cwd":"$cwd"},"model":"","reasoningEffort":null}},
    "turn/start":[
      {"result":{"turn":{"id":"turn-1","status":"inProgress"}},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-1","status":"inProgress"}}}},
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-1","status":"completed"}}}}]},
      {"result":{"turn":{"id":"turn-2"}},"then":[
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-2","status":"failed",
                 "error":{"message":"boom","additionalDetails":"x"}}}}}]},
      {"result":{"turn":{"id":"turn-3"}},"then":[
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-3","status":"failed","error":null}}}}]},
      {"error":{"code":-32600,"message":"thread busy"}}]}})"));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto r = rig.prompt(s->sessionId, "hi", "m1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  auto starts = rig.received("turn/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(bjson::Write(starts[0].at("params")),
            R"({"threadId":"thread-1","input":[{"type":"text","text":"hi"}],"approvalPolicy":"never",)"
            R"("sandboxPolicy":{"type":"workspaceWrite","writableRoots":[],"networkAccess":true,"excludeTmpdirEnvVar":false,)"
            R"("excludeSlashTmp":false},"clientUserMessageId":"m1"})");

  // A failed turn, its end racing the turn/start answer.
  r = rig.prompt(s->sessionId, "again");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rpcText(r.error()), R"(-32603 {"message":"boom\nx"})");
  r = rig.prompt(s->sessionId, "again");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rpcText(r.error()), R"(-32603 {"message":"turn failed"})");
  // A refused turn/start leaves the session idle: the next prompt reaches the server too.
  for (int i = 0; i < 2; i++) {
    r = rig.prompt(s->sessionId, "again");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(rpcText(r.error()), "-32600 -") << r.error().Message();
    EXPECT_NE(r.error().Message().find("thread busy"), std::string::npos) << r.error().Message();
  }
}

TEST_F(CodexTest, PromptContentAsCodexInputs) {
  Rig rig(scenario({}));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  auto block = [](const char* type) {
    acp::ContentBlock b;
    b.type = type;
    return b;
  };
  acp::ContentBlock web = block("image"), inline_ = block("image"), link = block("resource_link"),
                    file = block("resource"), blob = block("resource"), audio = block("audio");
  web.uri = "https://x/y.png";
  inline_.mimeType = "image/png";
  inline_.data = "AAAA";
  inline_.uri = "";
  link.uri = "file:///w/a.txt";
  file.resource = acp::EmbeddedResource{};
  file.resource->uri = "file:///w/b \"q\".txt";
  file.resource->text = "line 1\nline 2";
  blob.resource = acp::EmbeddedResource{};
  blob.resource->uri = "file:///w/c.bin";
  blob.resource->blob = "AAAA";
  audio.data = "AAAA";
  acp::PromptRequest pr;
  pr.sessionId = s->sessionId;
  pr.prompt = {acp::ContentBlock::Text("look"), web, inline_, link, file, blob, audio};
  ASSERT_TRUE(rig.clientConn->Prompt(rig.ctx, pr).ok());
  pr.prompt = {audio};
  ASSERT_TRUE(rig.clientConn->Prompt(rig.ctx, pr).ok());
  auto starts = rig.received("turn/start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(bjson::Write(starts[0].at("params").at("input"), {.escape_html = false}),
            R"([{"type":"text","text":"look"},{"type":"image","url":"https://x/y.png"},)"
            R"({"type":"image","url":"data:image/png;base64,AAAA"},{"type":"text","text":"@/w/a.txt"},)"
            R"({"type":"text","text":"<file path=\"/w/b \\\"q\\\".txt\">\nline 1\nline 2\n</file>"}])");
  EXPECT_EQ(bjson::Write(starts[1].at("params").at("input")), R"([{"type":"text","text":""}])");
}

// A thread hook that is slow to answer, as one that asks a server might be.
struct SlowExt : Ext {
  std::atomic<bool> slow{false};
  bj::object Config(const base::Context&, rpcline::Conn&, const std::string&, const bj::object&) override {
    if (slow) std::this_thread::sleep_for(300ms);
    return {};
  }
  std::string Fingerprint(const bj::object&) override { return "fp"; }
};

TEST_F(CodexTest, ThePromptThatRestartsTheServerResumesItsThreadFirst) {
  bj::array dies;
  dies.push_back(bj::object{{"exit", 9}});
  bj::object turnStart{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}, {"then", dies}};
  Rig rig(scenario({{"turn/start", turnStart}}));
  auto ext = std::make_shared<SlowExt>();
  rig.agent->SetExt(ext);
  auto s1 = rig.newSession();
  auto s2 = rig.newSession();
  ASSERT_TRUE(s1.ok() && s2.ok());
  ASSERT_FALSE(rig.prompt(s1->sessionId, "dies").ok());
  ASSERT_TRUE(eventually([&] {
    auto rec = rig.agent->session(s1->sessionId);
    std::lock_guard l((*rec)->mu);
    return (*rec)->turnDone == nullptr;
  }));
  // The prompt starts the new server, whose turns run; its thread is resumed before its turn.
  rig.dir.Write("scenario.json", "{}");
  ext->slow = true;
  auto r = rig.prompt(s1->sessionId, "again");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  EXPECT_EQ(rig.starts(), 2u);
  // The second server's resumes and turns, in the order it read them.
  auto secondServer = [&] {
    std::vector<std::string> order;
    size_t argv = 0;
    for (auto& rec : rig.log()) {
      argv += rec.contains("argv");
      if (argv < 2 || !rec.contains("in")) continue;
      auto v = bjson::Parse(rec.at("in").as_string());
      if (!v.ok() || !v->is_object() || !v->as_object().contains("method")) continue;
      std::string m(v->at("method").as_string());
      if (m == "thread/resume" || m == "turn/start")
        order.push_back(m + " " + std::string(v->at("params").at("threadId").as_string()));
    }
    return order;
  };
  const std::string resume1 = "thread/resume " + s1->sessionId, resume2 = "thread/resume " + s2->sessionId;
  std::vector<std::string> order;
  ASSERT_TRUE(eventually([&] {
    order = secondServer();
    return std::count(order.begin(), order.end(), resume2) == 1;
  }));
  auto at = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
  std::string seen = bjson::Write(bj::value_from(order));
  ASSERT_LT(at("turn/start " + s1->sessionId), static_cast<long>(order.size())) << seen;
  EXPECT_LT(at(resume1), at("turn/start " + s1->sessionId)) << seen;
  // Each thread is resumed once on the new server.
  EXPECT_EQ(std::count(order.begin(), order.end(), resume1), 1) << seen;
}

TEST_F(CodexTest, CancelInterruptsAndGivesUp) {
  Timing t = rigTiming();
  t.cancelGiveUp = 300ms;
  Rig rig(js(R"({"methods":{
    "turn/start":[
      {"result":{"turn":{"id":"turn-1"}},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-1"}}}}]},
      {"result":{"turn":{"id":"turn-2"}},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-2"}}}}]},
      {"result":{"turn":{"id":"turn-3"}},"then":[
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-2","status":"failed",
                 "error":{"message":"late"}}}}},
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-3"}}}},
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-3","status":"completed"}}}}]}],
    "turn/interrupt":[
      {"result":{},"then":[
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-1","status":"interrupted"}}}}]},
      {"result":{}}]}})"),
          systemOptions(), t);
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  acp::CancelNotification cancel;
  cancel.sessionId = s->sessionId;

  // Interrupted: the turn ends and the prompt answers "cancelled".
  auto p1 = std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, "one"); });
  ASSERT_TRUE(running(rig, s->sessionId, "turn-1"));
  ASSERT_TRUE(rig.clientConn->Cancel(cancel).ok());
  ASSERT_EQ(p1.wait_for(kDeadline), std::future_status::ready);
  auto r = p1.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");
  ASSERT_TRUE(eventually([&] { return !rig.received("turn/interrupt").empty(); }));
  for (auto& call : rig.received("turn/interrupt"))
    EXPECT_EQ(bjson::Write(call.at("params")), R"({"threadId":"thread-1","turnId":"turn-1"})");

  // A turn that never ends: the prompt gives up after the wait and a new prompt is accepted.
  auto p2 = std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, "two"); });
  ASSERT_TRUE(running(rig, s->sessionId, "turn-2"));
  ASSERT_TRUE(rig.clientConn->Cancel(cancel).ok());
  ASSERT_EQ(p2.wait_for(kDeadline), std::future_status::ready);
  r = p2.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");
  // The given-up turn's late failure does not end the next prompt.
  r = rig.prompt(s->sessionId, "three");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
}

// A cancel or a further prompt while the turn's start is unanswered: the
// prompt answers "cancelled" and the turn is interrupted once its id is known.
TEST_F(CodexTest, ACancelBeforeTheTurnIsStartedInterruptsItOnceKnown) {
  struct Case {
    const char* name;
    bool compact;
    bool secondPrompt;  // else session/cancel
  } cases[] = {
      {"turn/start, cancel", false, false},
      {"turn/start, second prompt", false, true},
      {"compaction, cancel", true, false},
      {"compaction, second prompt", true, true},
  };
  const char* scene = R"({"methods":{
    "turn/start":{"delay_ms":300,"result":{"turn":{"id":"turn-1","status":"inProgress"}},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-1"}}}}]},
    "thread/compact/start":{"delay_ms":300,"result":{},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-1"}}}}]},
    "turn/interrupt":{"result":{},"then":[
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-1","status":"interrupted"}}}}]}}})";
  for (const auto& c : cases) {
    Rig rig(js(scene));
    auto s = rig.newSession();
    ASSERT_TRUE(s.ok()) << c.name;
    const char* method = c.compact ? "thread/compact/start" : "turn/start";
    auto first = std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, c.compact ? "/compact" : "one"); });
    ASSERT_TRUE(eventually([&] { return !rig.received(method).empty(); })) << c.name;
    if (c.secondPrompt) {
      auto second = rig.prompt(s->sessionId, "two");
      ASSERT_FALSE(second.ok()) << c.name;
      EXPECT_EQ(rpcText(second.error()), R"(-32600 "a turn is already running; use _session/steering")") << c.name;
    } else {
      acp::CancelNotification cancel;
      cancel.sessionId = s->sessionId;
      ASSERT_TRUE(rig.clientConn->Cancel(cancel).ok()) << c.name;
    }
    ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready) << c.name;
    auto r = first.get();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->stopReason, "cancelled") << c.name;
    ASSERT_TRUE(eventually([&] { return !rig.received("turn/interrupt").empty(); })) << c.name;
    EXPECT_EQ(bjson::Write(rig.received("turn/interrupt")[0].at("params")),
              R"({"threadId":"thread-1","turnId":"turn-1"})") << c.name;
    // The turn ran as the prompt's own, never as one Codex began by itself.
    for (auto& u : rig.client.updateValues()) EXPECT_EQ(bjson::Write(u).find("autoTurn"), std::string::npos) << c.name;
  }
}

TEST_F(CodexTest, OnePromptAtATimeAndCancelledFailures) {
  Rig rig(js(R"({"methods":{
    "turn/start":[
      {"result":{"turn":{"id":"turn-1"}},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-1"}}}}]},
      {"result":{"turn":{"id":"turn-2"}},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-2"}}}}]}],
    "turn/interrupt":[
      {"result":{},"then":[{"sleep_ms":300},
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-1","status":"interrupted"}}}}]},
      {"result":{},"then":[
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-2","status":"failed",
                 "error":{"message":"stopped"}}}}}]},
      {"result":{}}]}})"));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  // A second prompt while one waits is refused; the first is interrupted and answers "cancelled".
  auto first = std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, "one"); });
  ASSERT_TRUE(running(rig, s->sessionId, "turn-1"));
  auto second = rig.prompt(s->sessionId, "two");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(rpcText(second.error()), R"(-32600 "a turn is already running; use _session/steering")");
  ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
  auto r = first.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");

  // A turn that fails after a cancel answers "cancelled", though the prompt's own context still runs.
  auto third = std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, "three"); });
  ASSERT_TRUE(running(rig, s->sessionId, "turn-2"));
  acp::CancelNotification cancel;
  cancel.sessionId = s->sessionId;
  rig.agent->Cancel(cancel);
  ASSERT_EQ(third.wait_for(kDeadline), std::future_status::ready);
  r = third.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");
}

TEST_F(CodexTest, ClearMovesTheSessionToANewThread) {
  Rig rig(scenario({}));
  auto s = rig.newSession({{"hoxel", {{"chatId", "c1"}}}});
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->sessionId, "thread-1");
  auto r = rig.prompt("thread-1", "  /clear\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  auto starts = rig.received("thread/start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(bjson::Write(starts[1].at("params").at("config")), bjson::Write(starts[0].at("params").at("config")));
  EXPECT_TRUE(rig.received("turn/start").empty());
  bool told = false;
  for (auto& u : rig.client.updateValues())
    told |= bjson::Write(u) ==
            R"({"sessionId":"thread-1","update":{"sessionUpdate":"session_info_update","_meta":{"hoxel":{"sessionId":"thread-2","cleared":true}}}})";
  EXPECT_TRUE(told);
  auto unsub = rig.received("thread/unsubscribe");
  ASSERT_EQ(unsub.size(), 1u);
  EXPECT_EQ(bjson::Write(unsub[0].at("params")), R"({"threadId":"thread-1"})");

  // The old id goes on working, on the new thread; a command with more words is a prompt.
  r = rig.prompt("thread-1", "/clear everything");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  r = rig.prompt("thread-2", "/Clear");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto turns = rig.received("turn/start");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].at("params").at("threadId"), "thread-2");
  EXPECT_EQ(bjson::Write(turns[0].at("params").at("input")), R"([{"type":"text","text":"/clear everything"}])");
  EXPECT_EQ(bjson::Write(turns[1].at("params").at("input")), R"([{"type":"text","text":"/Clear"}])");
}

TEST_F(CodexTest, CompactAndRewind) {
  auto page = [](const char* turn, const char* clientId, const char* next) {
    return base::Format(
        R"({"result":{"data":[{"id":"%s","items":[{"type":"agentMessage","id":"a"},{"type":"userMessage","id":"u0","clientId":null},)"
        R"({"type":"userMessage","id":"u","clientId":"%s","content":[]}]}],"nextCursor":%s}})",
        turn, clientId, next);
  };
  Rig rig(js(R"({"methods":{
    "thread/compact/start":{"result":{},"then":[
      {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-c"}}}},
      {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-c","status":"completed"}}}}]},
    "thread/turns/list":[)" + page("t9", "x", R"("p2")") + "," + page("t8", "y", R"("p3")") + "," + page("t7", "M3", "null") +
             R"(],
    "thread/revert":{"result":{}}}})"));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  auto r = rig.prompt(s->sessionId, " /compact ", "M");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  EXPECT_EQ(bjson::Write(rig.received("thread/compact/start").at(0).at("params")), R"({"threadId":"thread-1"})");
  EXPECT_TRUE(rig.received("turn/start").empty());

  auto back = rig.ext("_hoxel/rewind", bj::object{{"sessionId", s->sessionId}, {"messageId", "M"}});
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(bjson::Write(*back), R"({"sessionId":"thread-1"})");
  auto reverts = rig.received("thread/revert");
  ASSERT_EQ(reverts.size(), 1u);
  EXPECT_EQ(bjson::Write(reverts[0].at("params")), R"({"threadId":"thread-1","beforeTurnId":"turn-c"})");
  EXPECT_TRUE(rig.received("thread/turns/list").empty());

  // A message on the third page of the listing.
  back = rig.ext("_hoxel/rewind", bj::object{{"sessionId", s->sessionId}, {"messageId", "M3"}});
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(rig.received("thread/revert").at(1).at("params").at("beforeTurnId"), "t7");
  auto lists = rig.received("thread/turns/list");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(bjson::Write(lists[0].at("params")), R"({"threadId":"thread-1","limit":50,"sortDirection":"desc","itemsView":"full"})");
  EXPECT_EQ(lists[1].at("params").at("cursor"), "p2");
  EXPECT_EQ(lists[2].at("params").at("cursor"), "p3");

  // An empty id matches no message without a client id.
  back = rig.ext("_hoxel/rewind", bj::object{{"sessionId", s->sessionId}, {"messageId", ""}});
  ASSERT_FALSE(back.ok());
  back = rig.ext("_hoxel/rewind", bj::object{{"sessionId", s->sessionId}, {"messageId", "gone"}});
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(rpcText(back.error()), R"(-32602 {"messageId":"gone","error":"message not found in thread"})");
  EXPECT_EQ(rig.received("thread/revert").size(), 2u);
}

TEST_F(CodexTest, Steering) {
  Timing t = rigTiming();
  t.cancelGiveUp = 200ms;
  Rig rig(js(R"({"methods":{
    "turn/start":{"result":{"turn":{"id":"turn-1"}},"then":[
      {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-1"}}}}]},
    "turn/steer":[{"result":{}},
      {"error":{"code":-32600,"message":"Invalid request","data":{"reason":"activeTurnNotSteerable"}}},
      {"error":{"code":-32600,"message":"Cannot Steer a review turn"}},
      {"error":{"code":-32600,"message":"no active turn to steer"}},
      {"error":{"code":-32603,"message":"disk full"}}]}})"),
          systemOptions(), t);
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  auto steer = [&](const char* messageId) {
    bj::object p{{"sessionId", s->sessionId}, {"prompt", bj::array{bj::object{{"type", "text"}, {"text", "also this"}}}}};
    if (*messageId) p["messageId"] = messageId;
    return rig.ext("_session/steering", p);
  };
  auto r = steer("");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(bjson::Write(*r), R"({"outcome":"promptRequired"})");
  EXPECT_TRUE(rig.received("turn/steer").empty());

  auto p = std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, "long job"); });
  ASSERT_TRUE(running(rig, s->sessionId, "turn-1"));
  for (const char* want : {R"({"outcome":"injected"})", R"({"outcome":"hold"})", R"({"outcome":"hold"})",
                           R"({"outcome":"promptRequired"})"}) {
    r = steer("s1");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(bjson::Write(*r), want);
  }
  r = steer("s1");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("disk full"), std::string::npos) << r.error().Message();
  EXPECT_EQ(bjson::Write(rig.received("turn/steer").at(0).at("params")),
            R"({"threadId":"thread-1","expectedTurnId":"turn-1","input":[{"type":"text","text":"also this"}],)"
            R"("clientUserMessageId":"s1"})");

  // No rewind while a prompt waits.
  auto back = rig.ext("_hoxel/rewind", bj::object{{"sessionId", s->sessionId}, {"messageId", "M"}});
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(rpcText(back.error()), R"(-32600 "cannot rewind while a turn is running")");

  acp::CancelNotification cancel;
  cancel.sessionId = s->sessionId;
  ASSERT_TRUE(rig.clientConn->Cancel(cancel).ok());
  ASSERT_EQ(p.wait_for(kDeadline), std::future_status::ready);
}

TEST_F(CodexTest, CompleteRunsCodexExec) {
  std::string tmp = std::filesystem::temp_directory_path().string();
  {
    Rig rig(js(R"({"exec":{"answer":"  the answer \n\n"}})"));
    auto r = rig.ext("_hoxel/complete", bj::object{{"prompt", "say hi"}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(bjson::Write(*r), R"({"text":"the answer"})");
    EXPECT_EQ(rig.starts(), 1u);
    auto log = rig.log();
    ASSERT_FALSE(log.empty());
    const bj::array& argv = log[0].at("argv").as_array();
    ASSERT_EQ(argv.size(), 10u) << bjson::Write(argv);
    std::string path(argv[8].as_string());
    bj::array want{"exec", "--ephemeral", "--skip-git-repo-check", "-s", "read-only", "-c", "model_reasoning_effort=low", "-o", path, "-"};
    EXPECT_EQ(bjson::Write(argv), bjson::Write(want));
    EXPECT_EQ(path.rfind(tmp + "/hoxel-complete-", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".txt");
    EXPECT_FALSE(std::filesystem::exists(path)) << "the temporary file stays behind";
    EXPECT_EQ(log[0].at("cwd"), tmp.c_str());
    bool stdinSeen = false;
    for (auto& rec : log)
      if (auto* in = rec.if_contains("stdin")) stdinSeen = *in == "say hi";
    EXPECT_TRUE(stdinSeen);
  }
  // A failing run: its output on one line, the last 200 characters.
  std::string out;
  for (int i = 0; i < 25; i++) out += "line " + std::to_string(i) + " of the output \n";
  bj::object sc{{"exec", {{"exit", 3}, {"stdout", out}, {"stderr", "fatal:   not logged in\n"}}}};
  Rig rig(sc);
  auto r = rig.agent->HandleExtensionMethod(rig.ctx, "_hoxel/complete", bj::object{{"prompt", "x"}});
  ASSERT_FALSE(r.ok());
  std::string words = base::OneLine(out + "\nfatal: not logged in", std::string::npos);
  EXPECT_EQ(r.error().Message(), "codex exec: exit status 3: " + words.substr(words.size() - 200));

  // A run over its time limit is ended.
  Timing t = rigTiming();
  t.exec = 200ms;
  Rig slow(js(R"({"exec":{"progress":"reconnecting to the   server\n","sleep_ms":20000}})"), systemOptions(), t);
  auto started = std::chrono::steady_clock::now();
  r = slow.agent->HandleExtensionMethod(slow.ctx, "_hoxel/complete", bj::object{{"prompt", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("codex exec: ", 0), 0u) << r.error().Message();
  // What it wrote before the limit says why.
  std::string text = r.error().Message();
  const std::string tail = ": reconnecting to the server";
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, kDeadline);
}

TEST_F(CodexTest, UsageAndTakeover) {
  Rig rig(js(R"({"methods":{
    "account/rateLimits/read":[{"result":{
      "rateLimits":{"limitId":"codex","primary":{"usedPercent":99,"windowDurationMins":300}},
      "rateLimitsByLimitId":{
        "b-id":{"limitId":"b-id","limitName":null,"planType":"pro",
                "primary":{"usedPercent":12.5,"windowDurationMins":1440,"resetsAt":1700000000}},
        "a-id":{"limitId":"codex","planType":null,
                "primary":{"usedPercent":40,"windowDurationMins":300,"resetsAt":1700000100},
                "secondary":{"usedPercent":3,"windowDurationMins":10080}},
        "c-id":null}}},
      "hang"],
    "thread/fork":[{"result":{"thread":{"id":"thread-f"}}},{"result":{"thread":{}}}]}})"));
  // A takeover other than a fork starts nothing.
  auto r = rig.ext("_hoxel/takeover", bj::object{{"sessionId", "thread-1"}, {"action", "kill"}});
  ASSERT_FALSE(r.ok());
  bj::value refused{{"action", "kill"}, {"error", shown("codex can only fork into a new copy")}};
  EXPECT_EQ(rpcText(r.error()), "-32602 " + bjson::Write(refused));
  EXPECT_EQ(rig.starts(), 0u);

  r = rig.ext("_hoxel/usage", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  bool zh = i18n::Current() == "zh";
  std::string want = std::string(R"({"plan":"pro","limits":[)") +
                     R"({"kind":"primary","label":")" + (zh ? "5 小时" : "5 hours") +
                     R"(","percent":40,"resetsAt":1700000100000,"windowMins":300},)" +
                     R"({"kind":"secondary","label":")" + shown("This week") + R"(","percent":3,"windowMins":10080},)" +
                     R"({"kind":"primary","label":"b-id · )" + (zh ? "1 天" : "1 day") +
                     R"(","percent":12.5,"resetsAt":1700000000000,"windowMins":1440}]})";
  EXPECT_EQ(bjson::Write(*r, {.escape_html = false}), want);
  EXPECT_EQ(bjson::Write(rig.received("account/rateLimits/read").at(0).at("params")), R"({"excludeResetCreditDetails":true})");

  // The quota read running out of time.
  base::Context soon = base::Context::WithTimeout(base::Context::Background(), 200ms);
  r = rig.agent->HandleExtensionMethod(soon, "_hoxel/usage", bj::object{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), shown("codex timed out reading the quota: most likely ") + "chatgpt.com" +
                                     shown(" can't be reached (check the network / proxy)"));

  r = rig.ext("_hoxel/takeover", bj::object{{"sessionId", "thread-1"}, {"action", "fork"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(bjson::Write(*r), R"({"sessionId":"thread-f"})");
  EXPECT_EQ(bjson::Write(rig.received("thread/fork").at(0).at("params")), R"({"threadId":"thread-1"})");
  // A fork answered without the new thread is no takeover.
  r = rig.ext("_hoxel/takeover", bj::object{{"sessionId", "thread-1"}, {"action", "fork"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("codex thread/fork answered without a thread id"), std::string::npos)
      << r.error().Message();

  // Undecodable params and unknown methods.
  r = rig.ext("_hoxel/rewind", bj::object{{"sessionId", 5}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rpcText(r.error()).rfind("-32602 \"", 0), 0u) << rpcText(r.error());
  r = rig.ext("_hoxel/nope", bj::object{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rpcText(r.error()), R"(-32601 {"method":"_hoxel/nope"})");
}

TEST_F(CodexTest, UsageLabels) {
  bool zh = i18n::Current() == "zh";
  struct Case {
    std::optional<int64_t> mins;
    std::string en, zh;
  };
  for (const Case& c : std::vector<Case>{{300, "5 hours", "5 小时"},
                                         {10080, "This week", "本周"},
                                         {1440, "1 day", "1 天"},
                                         {2880, "2 days", "2 天"},
                                         {90, "90 minutes", "90 分钟"},
                                         {1, "1 minute", "1 分钟"},
                                         {60, "1 hour", "1 小时"},
                                         {0, "Quota", "额度"},
                                         {-5, "Quota", "额度"},
                                         {std::nullopt, "Quota", "额度"}})
    EXPECT_EQ(windowLabel(c.mins), zh ? c.zh : c.en) << c.mins.value_or(-1);

  // A named limit prefixes its labels; an answer without windows gives an empty list.
  auto u = convertRateLimits(js(R"({"rateLimits":{"limitId":"x","limitName":"GPT-5","primary":{"usedPercent":1}}})"));
  ASSERT_EQ(u.limits.size(), 1u);
  EXPECT_EQ(u.limits[0].label, std::string("GPT-5 · ") + (zh ? "额度" : "Quota"));
  u = convertRateLimits(js(R"({"rateLimits":{"limitId":"codex"},"rateLimitsByLimitId":{}})"));
  EXPECT_EQ(bjson::Write(acp::Encode(u)), R"({"limits":[]})");
}

TEST_F(CodexTest, MissingProgram) {
  Options o = systemOptions();
  o.Bin = "/nonexistent/codex";
  Agent agent(o);
  auto r = agent.client(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("/nonexistent/codex not found"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace hoxel::codex
