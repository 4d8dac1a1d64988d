/*
 * Exercises the codex Agent from both ends: a test acts as the ACP client and then checks what the
 * app server was sent. Most tests build a Rig from a scenario, a map from method name to scripted
 * answer, where an array gives successive answers to successive calls. Requests go in through
 * rig.clientConn or the rig's helpers, and rig.received, rig.starts and rig.log show the server's
 * side. Server output, exits and log lines arrive on other threads, so tests poll with eventually
 * and take logMu or a session's mu before reading shared state. The last test replaces the
 * scripted server with a FakeLauncher and playServer, to control the order in which a server's
 * output ends and its exit is reported.
 */
#include "hoxel/codex/internal.h"
#include "hoxel/codex/test_rig.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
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

// Counts server launches around initialize and two sessions, then compares the launch arguments
// and the first messages as serialized text, so key order and argument order are part of the
// check.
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

  // Only a lower bound on the count: the two thread starts also send messages after these three.
  auto in = rig.received();
  ASSERT_GE(in.size(), 3u);
  EXPECT_EQ(
      bjson::Write(in[0]),
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"hoxel","title":"hoxel","version":"1"},"capabilities":{"experimentalApi":true}}})");
  // A notification carries no id, so it uses up no number and the next request is id 2.
  EXPECT_EQ(bjson::Write(in[1]), R"({"method":"initialized"})");
  EXPECT_EQ(bjson::Write(in[2]), R"({"id":2,"method":"experimentalFeature/list","params":{"limit":200}})");
}

// Follows one session's settings into thread/start: the mode, the chat id, the MCP servers and the
// wake instructions.
TEST_F(CodexTest, NewSessionSendsThreadConfiguration) {
  Rig rig(scenario({{"experimentalFeature/list", featurePage(true, true)}}));
  acp::McpServer a;
  a.name = "a";
  a.command = "/usr/bin/tool-a";
  acp::McpServer sse;
  sse.type = "sse";
  sse.name = "s";
  sse.url = "http://127.0.0.1:1/sse";
  // The mode and chat id travel in the request's metadata under the "hoxel" key; the MCP list
  // holds one command server and one SSE server.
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
  // The rig's agent runs with approvals off, so even read-only gives "never"; ModesAndPolicies
  // shows the same mode giving "on-request" when approvals are on.
  EXPECT_EQ(p.at("approvalPolicy"), "never");
  // The SSE server "s" must not appear here, while "b", which this session did not ask for, is
  // switched off explicitly. The chat id reaches the thread's shell commands as an environment
  // variable.
  EXPECT_EQ(bjson::Write(p.at("config")),
            R"({"mcp_servers.a":{"command":"/usr/bin/tool-a","args":[]},"features.wake_on_agent_messages":true,)"
            R"("mcp_servers.b.enabled":false,"shell_environment_policy.set":{"PELMAR_CHAT_ID":"c1"}})");
  std::string instr(p.at("developerInstructions").as_string());
  // rfind with position 0 tests for a prefix: the wake text must come first.
  EXPECT_EQ(instr.rfind(kWakeStart, 0), 0u) << instr;
  // The last 15 characters are two newlines plus the 13 of "SYSTEM PROMPT", so the system prompt
  // is kept whole after the wake text, separated by a blank line.
  EXPECT_EQ(instr.substr(instr.size() - 15), "\n\nSYSTEM PROMPT");
  // Creating a session sends the client exactly one update, the command list.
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
  // Each feature is switched off alone, so a check that looked at only one of them would fail in
  // one of the two rounds.
  for (auto [multi, wake] : {std::pair{false, true}, std::pair{true, false}}) {
    Rig rig(scenario({{"experimentalFeature/list", featurePage(multi, wake)}}));
    ASSERT_TRUE(rig.newSession().ok());
    auto starts = rig.received("thread/start");
    ASSERT_EQ(starts.size(), 1u);
    const bj::object& p = starts[0].at("params").as_object();
    // Full equality: without the wake text there is no leftover separator in front of the system
    // prompt either.
    EXPECT_EQ(p.at("developerInstructions"), "SYSTEM PROMPT");
    // Nothing else is set: no config at all.
    EXPECT_FALSE(p.at("config").as_object().contains("features.wake_on_agent_messages"));
  }
}

// Compares two agents over the same modes: strict asks for approvals and has no network, assistant
// uses the system options unchanged.
TEST_F(CodexTest, ModesAndPolicies) {
  Options plain = systemOptions();
  plain.NoApprovals = plain.Network = false;
  Agent strict(plain);
  Agent assistant(systemOptions());
  struct Case {
    std::string mode, approval, sandboxType;
    bool network;
  };
  // "plan" is understood by modeParams and behaves like "auto", although modes() below does not
  // offer it.
  for (const Case& c : std::vector<Case>{{"ask", "untrusted", "workspaceWrite", false},
                                         {"auto", "on-request", "workspaceWrite", false},
                                         {"read-only", "on-request", "readOnly", false},
                                         {"full-access", "never", "dangerFullAccess", false},
                                         {"plan", "on-request", "workspaceWrite", false}}) {
    auto [approval, sandbox] = strict.modeParams(c.mode);
    EXPECT_EQ(approval, c.approval) << c.mode;
    EXPECT_EQ(sandbox.at("type"), c.sandboxType.c_str()) << c.mode;
    // With approvals off, the policy is "never" whatever the mode; the mode then only decides the
    // sandbox.
    auto [a2, s2] = assistant.modeParams(c.mode);
    EXPECT_EQ(a2, "never") << c.mode;
    // The network flag is checked only for the workspace sandbox, the one this test expects to
    // carry it for the assistant.
    if (c.sandboxType == "workspaceWrite") {
      EXPECT_EQ(s2.at("networkAccess"), true) << c.mode;
    }
  }
  std::vector<std::string> modes;
  for (const acp::SessionMode& m : strict.modes())
    modes.push_back(m.id + "|" + m.name + "|" + m.description.value_or(""));
  EXPECT_EQ(
      modes,
      (std::vector<std::string>{
          "ask|Ask|" + shown("Asks before every command except clearly safe reads"),
          "auto|Auto|" +
              shown("Edits and runs freely in the workspace; asks only to go beyond it (network, writing outside)"),
          "read-only|Read only|" + shown("Read-only: no file edits"),
          "full-access|Full access|" + shown("Never asks, no sandbox")}));
  // With approvals off, "ask" does not claim to ask.
  EXPECT_EQ(assistant.modes()[0].id, "ask");
  EXPECT_EQ(assistant.modes()[0].name, "Ask (approvals off)");
  EXPECT_EQ(*assistant.modes()[0].description, shown("Approvals are off: works like Auto and never asks"));
}

// Closes the agent in the middle of a turn and checks that the exit is handled before Close
// returns, that the waiting prompt fails, and that nothing launches a server afterwards.
TEST_F(CodexTest, CloseHandlesTheServersExitAndNoServerStartsAfterIt) {
  // The scripted answer leaves the turn in progress with no follow-up step, so the prompt is still
  // waiting when Close comes.
  bj::object turnStart{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}};
  Rig rig(scenario({{"turn/start", bj::array{turnStart}}}));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  // The prompt blocks until its turn ends, so it needs a thread of its own.
  auto turn = std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, "hello"); });
  // Waiting for turn/start makes sure Close meets a running turn, not a prompt that has yet to
  // reach the server.
  ASSERT_TRUE(eventually([&] { return rig.received("turn/start").size() == 1; }));

  rig.agent->Close();
  {
    // Looked at once, without eventually: the exit line must already be there when Close returns.
    // The lock is needed because log lines are added from other threads.
    std::lock_guard l(rig.logMu);
    bool exited = std::any_of(rig.logged.begin(), rig.logged.end(),
                              [](const std::string& l) { return l.rfind("codex app-server exited", 0) == 0; });
    EXPECT_TRUE(exited) << "Close returned before the server's exit was handled";
  }
  // Readiness is asserted first so that get() below cannot block.
  ASSERT_EQ(turn.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(turn.get().ok());

  // A request that needs a server now fails instead of starting one.
  EXPECT_FALSE(rig.prompt(s->sessionId, "again").ok());
  // The failed prompt must not have launched anything: the count is still the one from newSession.
  EXPECT_EQ(rig.starts(), 1u);
}

// Kills the server during a turn, then checks the error the client sees, the cancelled request
// scope, and the resumes sent to the replacement server.
TEST_F(CodexTest, ServerDeathFailsTheTurnAndRestartResumesEachThreadOnce) {
  bj::array dies;
  dies.push_back(bj::object{{"exit", 9}});
  // "then" lists steps the server takes after it has sent this answer, so the turn is accepted
  // first and the process exits with status 9 afterwards.
  bj::object turnStart{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}, {"then", dies}};
  Rig rig(scenario({{"turn/start", bj::array{turnStart, bj::object{{"result", {{"turn", {{"id", "t"}}}}}}}}}));
  acp::McpServer a;
  a.name = "a";
  a.command = "/usr/bin/tool-a";
  // The two sessions differ on purpose: only the first has an MCP server and a chat id, so its
  // resume can be checked for its own settings.
  auto s1 = rig.newSession({{"hoxel", {{"chatId", "c1"}}}}, {a});
  auto s2 = rig.newSession();
  ASSERT_TRUE(s1.ok() && s2.ok());
  // The sub-agent's thread is known to the agent but must not get a resume of its own: the two
  // resumes counted below belong to s1 and s2.
  rig.agent->TrackSubagent("sub-thread", s1->sessionId);

  auto rec = rig.agent->session(s1->sessionId);
  ASSERT_TRUE(rec.ok());
  // The scope is taken before the prompt because the test needs to see this very context end when
  // the server dies.
  base::Context asked = (*rec)->requestScope();
  acp::PromptRequest pr;
  pr.sessionId = s1->sessionId;
  pr.prompt.push_back(acp::ContentBlock::Text("hello"));
  auto answer = rig.clientConn->Prompt(rig.ctx, pr);
  EXPECT_TRUE(asked.Done()) << "questions to the user outlived the server";
  ASSERT_FALSE(answer.ok());
  const jsonrpc::RpcError* e = jsonrpc::AsRpcError(answer.error());
  ASSERT_NE(e, nullptr) << answer.error().Message();
  // -32603 is JSON-RPC's internal error; the readable reason goes in the error's data.
  EXPECT_EQ(e->code, -32603);
  ASSERT_TRUE(e->data);
  EXPECT_EQ(bjson::Write(*e->data), bjson::Write(bj::value{{"message", shown("the codex app-server process exited")}}));

  // The next request starts a new server, which gets each thread back once.
  acp::ListSessionsRequest list;
  // Listing needs a live server, so this request is what triggers the restart.
  ASSERT_TRUE(rig.clientConn->ListSessions(rig.ctx, list).ok());
  EXPECT_EQ(rig.starts(), 2u);
  // The resumes may arrive after the list answer, hence the wait. The second list call gives a
  // surplus resume time to show up before the exact count is checked.
  ASSERT_TRUE(eventually([&] { return rig.received("thread/resume").size() >= 2; }));
  ASSERT_TRUE(rig.clientConn->ListSessions(rig.ctx, list).ok());
  auto resumes = rig.received("thread/resume");
  ASSERT_EQ(resumes.size(), 2u);
  std::map<std::string, bj::object> byThread;
  // Keyed by thread id, because the order of the resumes is not part of the contract.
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

// Covers the retry after a refused sort key, the skipping of ephemeral threads, and the title and
// time derived for the one that remains.
TEST_F(CodexTest, ListSessions) {
  std::string preview;
  // Each round adds 28 bytes, 280 in all, cut to 200 below. With each newline and its indent
  // collapsed to one space, 179 characters are left, still more than the 120 a title may hold.
  for (int i = 0; i < 10; i++) preview += "line " + std::to_string(i) + " of a long preview\n   ";
  preview.resize(200, 'x');
  bj::array data;
  data.push_back({{"id", "eph"}, {"cwd", "/w"}, {"preview", "x"}, {"ephemeral", true}, {"updatedAt", 1}});
  // With a null name, the title has to come from the preview.
  data.push_back({{"id", "t1"}, {"cwd", "/w"}, {"name", nullptr}, {"preview", preview}, {"updatedAt", 1735787045}});
  // The first call is refused with -32602, JSON-RPC's invalid params, as by a server that does not
  // know sortKey; the second answer succeeds.
  bj::object failing{{"error", {{"code", -32602}, {"message", "unknown field sortKey"}}}};
  bj::object ok{{"result", {{"data", data}, {"nextCursor", "c2"}}}};
  Rig rig(scenario({{"thread/list", bj::array{failing, ok}}}));
  // A zone eight hours ahead of UTC exposes any local-time conversion: 1735787045 must print as
  // 03:04:05Z, not as 11:04:05.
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
  // The ellipsis is added on top of the 120 characters, and it takes more than one byte in UTF-8,
  // so its size is computed.
  EXPECT_EQ(title.size(), 120u + std::string("…").size());
  EXPECT_EQ(*r->sessions[0].updatedAt, "2025-01-02T03:04:05Z");
  EXPECT_EQ(r->nextCursor.value_or(""), "c2");
  auto calls = rig.received("thread/list");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(bjson::Write(calls[0].at("params")), R"({"limit":50,"sortKey":"updated_at","cwd":"/w"})");
  // The retry drops only sortKey; the limit and the directory filter stay.
  EXPECT_EQ(bjson::Write(calls[1].at("params")), R"({"limit":50,"cwd":"/w"})");
}

TEST_F(CodexTest, OneLineTitles) {
  struct Case {
    std::string in, want;
  };
  // The cases fix the boundary: 120 characters pass unchanged, 121 become 120 plus an ellipsis.
  // Any run of whitespace becomes one space, and none is left at the ends.
  for (const Case& c :
       std::vector<Case>{{"  a \n\t b  ", "a b"},
                         {std::string(120, 'x'), std::string(120, 'x')},
                         {std::string(121, 'x'), std::string(120, 'x') + "…"},
                         {std::string(60, 'x') + std::string(30, ' ') + "éééé", std::string(60, 'x') + " éééé"}}) {
    EXPECT_EQ(OneLineTitle(c.in), c.want) << c.in;
  }
  // A cut never splits a character.
  std::string wide;
  // 130 characters of three bytes each, 390 bytes. The limit counts characters, so 120 of them,
  // 360 bytes, must survive the cut.
  for (int i = 0; i < 130; i++) wide += "中";
  std::string cut = OneLineTitle(wide);
  EXPECT_EQ(cut, wide.substr(0, 120 * 3) + "…");
}

TEST_F(CodexTest, LoadPagesThroughTheTurns) {
  // Builds one answer to thread/turns/list with n turns numbered from `from`; a null next becomes
  // a JSON null cursor, which ends the paging.
  auto pageOf = [](int from, int n, const char* next) {
    bj::array turns;
    for (int i = from; i < from + n; i++)
      turns.push_back(bj::object{{"id", "turn-" + std::to_string(i)}, {"items", bj::array{}}});
    bj::object page{{"data", turns}};
    page["nextCursor"] = next ? bj::value(next) : bj::value(nullptr);
    return bj::object{{"result", page}};
  };
  // Pages of 50, 50 and 20 turns, so a loader that stopped after the first full page would miss
  // 70.
  Rig rig(scenario(
      {{"thread/turns/list", bj::array{pageOf(0, 50, "p2"), pageOf(50, 50, "p3"), pageOf(100, 20, nullptr)}}}));
  acp::LoadSessionRequest req;
  // This agent never created the thread, so loading cannot depend on an existing record.
  req.sessionId = "thread-old";
  req.cwd = rig.dir.str();
  auto r = rig.clientConn->LoadSession(rig.ctx, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto calls = rig.received("thread/turns/list");
  ASSERT_EQ(calls.size(), 3u);
  // The first request has no cursor to send; each later one repeats the cursor from the page
  // before it.
  EXPECT_FALSE(calls[0].at("params").as_object().contains("cursor"));
  EXPECT_EQ(calls[1].at("params").at("cursor"), "p2");
  EXPECT_EQ(calls[2].at("params").at("cursor"), "p3");
  EXPECT_EQ(calls[0].at("params").at("sortDirection"), "asc");
  auto resumes = rig.received("thread/resume");
  ASSERT_EQ(resumes.size(), 1u);
  // The resume leaves the turns out, since they are fetched page by page.
  EXPECT_EQ(resumes[0].at("params").at("excludeTurns"), true);
}

// Resume and load bring the thread's record up to date without losing what
// runs on it; an empty MCP list keeps the session's servers.
TEST_F(CodexTest, ResumeAndLoadKeepTheRunningStateAndTheServers) {
  // A fresh rig for each way in, so the resume count at the end covers a single request.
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
      // Puts the record by hand into the state of a turn nobody prompted, with a sub-agent task
      // running. The inner scope frees mu before the request below, whose handler works on the
      // same session.
      std::lock_guard l((*before)->mu);
      (*before)->autoTurn = true;
      (*before)->turnID = "turn-auto";
      acpx::Task t;
      t.id = "sub-thread";
      t.status = "running";
      (*before)->tasks["sub-thread"] = t;
    }
    if (std::string(how) == "resume") {
      // No MCP servers are set on the request, so the one checked later can only come from the
      // session itself.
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
    // Looked up again instead of reusing `before`: if the agent had swapped in a new record, the
    // old pointer would still look intact.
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
    // Compares pointers, not ids: a sub-agent tied to a stale copy of its parent would have the
    // right id but the wrong object.
    EXPECT_EQ((*sub)->sub->parent.get(), after->get()) << how;
    auto resumes = rig.received("thread/resume");
    ASSERT_EQ(resumes.size(), 1u) << how;
    // The kept server must also reach the resumed thread's configuration, not just stay in the
    // record.
    EXPECT_TRUE(resumes[0].at("params").at("config").as_object().contains("mcp_servers.a")) << how;
  }
}

// A model/list answer with four entries: gpt-a, the default, with two effort levels; gpt-b with
// one; and two hidden models without any.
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

// The values in the order they are offered, which the tests compare as well.
std::vector<std::string> values(const acp::SessionConfigOption& o) {
  std::vector<std::string> out;
  for (auto& x : o.options) out.push_back(x.value);
  return out;
}

// Walks one session through a series of mode, effort and model changes. The steps build on each
// other: each expected list depends on the model chosen just before it.
TEST_F(CodexTest, ModesModelsAndEffort) {
  bj::object hiddenStart{
      {"result", {{"thread", {{"id", "thread-h"}}}, {"model", "gpt-hidden"}, {"reasoningEffort", nullptr}}}};
  Rig rig(scenario({{"model/list", catalogue()}, {"thread/start", hiddenStart}}));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // A hidden current model is still offered; other hidden ones are not.
  ASSERT_TRUE(s->configOptions);
  // Only the model option is there: the catalogue lists no effort levels for gpt-hidden, so there
  // is no effort option to show.
  ASSERT_EQ(s->configOptions->size(), 1u);
  EXPECT_EQ(values((*s->configOptions)[0]), (std::vector<std::string>{"gpt-a", "gpt-b", "gpt-hidden"}));
  EXPECT_EQ((*s->configOptions)[0].currentValue, "gpt-hidden");

  acp::SetSessionModeRequest sm;
  sm.sessionId = s->sessionId;
  // "plan" is not among the offered modes, so the client cannot choose it, even though modeParams
  // has a mapping for it.
  sm.modeId = "plan";
  auto bad = rig.clientConn->SetSessionMode(rig.ctx, sm);
  ASSERT_FALSE(bad.ok());
  const jsonrpc::RpcError* e = jsonrpc::AsRpcError(bad.error());
  ASSERT_NE(e, nullptr);
  // -32602 is JSON-RPC's invalid params: the fault lies with the client's value, which the error
  // data repeats.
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
  // "low" was chosen before the switch; gpt-b offers just "high", its own default, so the old
  // choice must not carry over.
  EXPECT_EQ(r->configOptions[1].currentValue, "high");
  // A model the catalogue does not know is offered first.
  so.value = "gpt-unknown";
  r = rig.clientConn->SetSessionConfigOption(rig.ctx, so);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->configOptions.size(), 1u);
  // gpt-hidden has left the list: a hidden model is offered only while it is the current one.
  EXPECT_EQ(values(r->configOptions[0]), (std::vector<std::string>{"gpt-unknown", "gpt-a", "gpt-b"}));
  // Unknown option ids and boolean values are refused.
  so.configId = "speed";
  EXPECT_FALSE(rig.clientConn->SetSessionConfigOption(rig.ctx, so).ok());
  so.configId = "model";
  so.value = true;
  EXPECT_FALSE(rig.clientConn->SetSessionConfigOption(rig.ctx, so).ok());

  // All of that within 300 s: one model/list. After them, a fresh one.
  EXPECT_EQ(rig.received("model/list").size(), 1u);
  // Moves the rig's clock one second past the 300 s, with no real waiting.
  rig.clock.Advance(301s);
  so.value = "gpt-a";
  r = rig.clientConn->SetSessionConfigOption(rig.ctx, so);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rig.received("model/list").size(), 2u);
  // Back on a model that does support "low", the effort is still gpt-a's default "medium": the
  // earlier choice was dropped, not set aside.
  EXPECT_EQ(r->configOptions[1].currentValue, "medium");
}

// Two separate servers: one where the catalogue's default has to be shown, one where the catalogue
// cannot be fetched.
TEST_F(CodexTest, DefaultModelAndFailedCatalogue) {
  {
    Rig rig(scenario({{"model/list", catalogue()},
                      {"thread/start", bj::object{{"result", {{"thread", {{"id", "t"}}}, {"model", ""}}}}}}));
    auto s = rig.newSession();
    ASSERT_TRUE(s.ok());
    // gpt-a is the entry flagged isDefault, and since it lists effort levels the second option
    // appears too.
    ASSERT_EQ(s->configOptions->size(), 2u);
    EXPECT_EQ((*s->configOptions)[0].currentValue, "gpt-a");
    EXPECT_EQ(values((*s->configOptions)[1]), (std::vector<std::string>{"low", "medium"}));
    EXPECT_EQ((*s->configOptions)[1].options[0].description.value_or(""), "fast");
  }
  Rig rig(scenario({{"model/list", bj::object{{"error", {{"code", -32603}, {"message", "offline"}}}}}}));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // A failed model/list costs the client its options but not the session: configOptions is absent
  // rather than empty.
  EXPECT_FALSE(s->configOptions.has_value());
}

TEST_F(CodexTest, UnknownSessionsAndClose) {
  Rig rig(scenario({}));
  acp::CloseSessionRequest close;
  close.sessionId = "never-seen";
  // Closing a session the agent never saw succeeds and does not launch a server just to say so.
  EXPECT_TRUE(rig.clientConn->CloseSession(rig.ctx, close).ok());
  EXPECT_EQ(rig.starts(), 0u);
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  close.sessionId = s->sessionId;
  EXPECT_TRUE(rig.clientConn->CloseSession(rig.ctx, close).ok());
  // Closing a known session tells the server to stop sending that thread's events.
  EXPECT_EQ(rig.received("thread/unsubscribe").size(), 1u);
  acp::PromptRequest pr;
  pr.sessionId = s->sessionId;
  pr.prompt.push_back(acp::ContentBlock::Text("hi"));
  // After the close the id counts as unknown: the prompt is refused instead of bringing the thread
  // back.
  auto r = rig.clientConn->Prompt(rig.ctx, pr);
  ASSERT_FALSE(r.ok());
  const jsonrpc::RpcError* e = jsonrpc::AsRpcError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(bjson::Write(*e->data), R"({"sessionId":"thread-1","error":"unknown session"})");
}

// The plain case: the default scenario finishes the turn, and the client's message id is passed on
// as clientUserMessageId.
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
    // Only a substring is checked here; the call to client() below checks the full text of the
    // start error.
    EXPECT_NE(r.error().Message().find("not logged in"), std::string::npos) << r.error().Message();
    auto c = rig.agent->client(rig.ctx);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "codex initialize: rpc error -32000: not logged in");
    // The log line is written on another thread, so it may come after the error has been returned.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(rig.logMu);
      return !rig.logged.empty();
    }));
  }
  // A server that dies keeps only the last 2000 bytes of its standard error for the log.
  bj::array steps;
  // These steps run when the server starts. The 5000 filler bytes exceed the 2000 kept, which
  // pushes the early line out, while the 16 bytes written last remain.
  steps.push_back(bj::object{{"stderr", "early part that falls out\n"}});
  steps.push_back(bj::object{{"stderr_bytes", 5000}});
  steps.push_back(bj::object{{"stderr", "\nthe last words\n"}});
  // The answer to thread/start is null, and only after it does the process exit with status 3.
  bj::object sc =
      scenario({{"thread/start", bj::object{{"result", nullptr}, {"then", bj::array{bj::object{{"exit", 3}}}}}}});
  sc["start"] = steps;
  Rig rig(sc);
  auto r = rig.newSession();
  ASSERT_FALSE(r.ok());  // thread/start gave no thread
  std::string exitLine;
  ASSERT_TRUE(eventually([&] {
    // The lock is taken anew on each try, so log lines can be added between tries.
    std::lock_guard l(rig.logMu);
    for (auto& line : rig.logged)
      if (line.rfind("codex app-server exited", 0) == 0) exitLine = line;
    return !exitLine.empty();
  }));
  EXPECT_NE(exitLine.find("exit status 3"), std::string::npos) << exitLine;
  EXPECT_NE(exitLine.find("the last words"), std::string::npos) << exitLine;
  EXPECT_EQ(exitLine.find("early part"), std::string::npos) << exitLine;
  // Up to 2000 bytes of kept output plus 200 for the rest of the line.
  EXPECT_LT(exitLine.size(), 2200u);
}

// Plays the app server on a FakeChild's pipes: answers the handshake and the
// thread and turn calls, until its standard input ends.
std::thread playServer(std::shared_ptr<platform::FakeChild> child, std::string turnId) {
  // The thread holds the child by shared_ptr, so the pipes stay valid while it runs; the caller
  // has to join it.
  return std::thread([child, turnId] {
    // Moves the read end out of the child, so a child can have only one player.
    auto in = jsonrpc::FdInput(std::move(child->stdinRead));
    jsonrpc::LineReader lines(*in, 64, 1 << 20);
    for (;;) {
      auto l = lines.Next();
      if (!l.ok() || !*l) return;
      auto v = bjson::Parse(**l);
      // Notifications such as "initialized" have no id and must not be answered.
      if (!v.ok() || !v->is_object() || !v->as_object().contains("id")) continue;
      std::string method(v->at("method").as_string());
      // Methods not named below, initialize among them, get an empty object, which is enough to
      // let the agent go on.
      bj::value result = bj::object{};
      if (method == "experimentalFeature/list") result = {{"data", bj::array{}}, {"nextCursor", nullptr}};
      if (method == "model/list") result = {{"data", bj::array{}}};
      // Starting and resuming give the same thread id, so the session keeps its name when a second
      // server takes over.
      if (method == "thread/start" || method == "thread/resume") result = {{"thread", {{"id", "t1"}}}, {"model", "m"}};
      // The turn id comes from the caller and tells the test which server a turn runs on.
      if (method == "turn/start") result = {{"turn", {{"id", turnId}}}};
      std::string line = bjson::Write(bj::value{{"id", v->at("id")}, {"result", result}}) + "\n";
      if (::write(child->stdoutWrite.get(), line.data(), line.size()) < 0) return;
    }
  });
}

// Splits a server's death in two: its output ends first, a new server takes over and runs a
// prompt, and only then is the old exit reported. That late report must not fail the new turn.
TEST_F(CodexTest, ALateExitOfTheOldServerSparesThePromptOnTheNewOne) {
  // Declared before the agent, which holds a pointer to it, so it is destroyed after the agent.
  platform::FakeLauncher launcher;
  Options o = systemOptions();
  o.Bin = "/bin/sh";  // found, never run: the launcher is a fake
  auto owned = std::make_unique<Agent>(o, nullptr, Lookup::Default(), &launcher);
  Agent& agent = *owned;
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  std::thread first;
  // NewSession does not return until the handshake is answered, so the player has to be attached
  // from another thread.
  std::thread server0([&] {
    auto child = launcher.Nth(0);
    if (child) first = playServer(child, "turn-old");
  });
  acp::NewSessionRequest req;
  req.cwd = "/tmp";
  auto s = agent.NewSession(ctx, req);
  // The join comes before any use of `first`, which that thread assigns.
  server0.join();
  ASSERT_TRUE(s.ok()) << s.error().Message();

  // The old server's output ends, but its exit is not seen yet.
  auto old = launcher.Nth(0);
  // Closing the write end makes the agent's reader see the end of output, while the process still
  // counts as running.
  old->stdoutWrite.reset();
  std::thread second;
  std::thread server1([&] {
    auto child = launcher.Nth(1);
    if (child) second = playServer(child, "turn-new");
  });
  // Until the reader has seen the end, client gives the old connection; then it starts a new server.
  ASSERT_TRUE(eventually([&] {
    // Each try may trigger the restart; both conditions are needed, as a second launch alone does
    // not mean that its handshake went through.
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
    // turnID is set from the agent's side while the prompt runs, so it is read under the session's
    // lock.
    std::lock_guard l((*sess)->mu);
    return (*sess)->turnID == "turn-new";
  }));
  old->stderrWrite.reset();
  old->Exit(platform::ExitStatus{1, 0});
  // A timeout is the wanted result: the prompt must still be waiting after the old exit. A prompt
  // wrongly ended would be ready here.
  EXPECT_EQ(prompt.wait_for(200ms), std::future_status::timeout);
  // The player never completes a turn by itself, so the test writes the notification straight to
  // the new server's output; the turn id must match the running one.
  std::string done =
      R"({"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"turn-new","status":"completed"}}})"
      "\n";
  ASSERT_GT(::write(fresh->stdoutWrite.get(), done.data(), done.size()), 0);
  ASSERT_EQ(prompt.wait_for(kDeadline), std::future_status::ready);
  auto r = prompt.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  // The new server is ended before the agent is destroyed, so teardown finds a process that has
  // already exited.
  fresh->stdoutWrite.reset();
  fresh->stderrWrite.reset();
  fresh->Exit(platform::ExitStatus{0, 0});
  owned.reset();  // ends the players' input
  // The joins come after the reset because the players read until their input ends. Destroying a
  // std::thread that is still joinable would terminate the program.
  if (first.joinable()) first.join();
  if (second.joinable()) second.join();
}

}  // namespace
}  // namespace hoxel::codex
