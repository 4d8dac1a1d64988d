// The engine through the protocol: configuration, permissions, resumed and
// refused sessions, tool calls without results or ids, and MCP servers.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/fakellm/fakellm.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/test_peer.h"
#include "hoxel/native/compact.h"
#include "hoxel/native/engine_fixture.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"
#include "hoxel/native/shown_texts.h"
#include "testkit/temp_dir.h"

namespace hoxel::native {
namespace {

// Model ids in the option list carry their provider, and changing the model resets what depended
// on the old one. The refusals at the end cover an unknown option, a value of the wrong type, an
// unknown mode and an unknown session.
TEST_F(Engine, ConfigOptionsAndModes) {
  {
    // The guard has a block of its own so that cfgMu is released before the first request goes
    // out; the agent handles requests on other tasks.
    std::lock_guard l(cfgMu);
    cfgJSON =
        R"({"providers":[{"id":"a","baseUrl":")" + fake.URL() +
        R"(","models":[{"id":"gpt-5"},{"id":"plain"}]},{"id":"b","name":"Bee","baseUrl":"u","models":[{"id":"deepseek-chat"}]}]})";
  }
  const std::string sid = newSession();
  auto r =
      client->SetSessionConfigOption(ctx, acp::SetSessionConfigOptionRequest{{}, sid, "effort", bj::value("xhigh")});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->configOptions.size(), 2u);
  // Options follow the order of the configuration: gpt-5 is 0, plain is 1 and deepseek-chat is 2.
  // The label joins the model id with the name of its provider.
  EXPECT_EQ(r->configOptions[0].options[2].name, "deepseek-chat · Bee");
  EXPECT_EQ(r->configOptions[1].currentValue, "xhigh");
  // A model value is the provider id, a slash and the model id.
  r = client->SetSessionConfigOption(
      ctx, acp::SetSessionConfigOptionRequest{{}, sid, "model", bj::value("b/deepseek-chat")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->configOptions[1].currentValue, "high");  // the chosen effort was cleared
  // An option id the engine does not know gets -32602, the JSON-RPC code for invalid params.
  auto bad = client->SetSessionConfigOption(ctx, acp::SetSessionConfigOptionRequest{{}, sid, "x", bj::value("y")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(jsonrpc::AsRpcError(bad.error())->code, -32602);
  EXPECT_FALSE(
      client->SetSessionConfigOption(ctx, acp::SetSessionConfigOptionRequest{{}, sid, "model", bj::value(true)}).ok());
  EXPECT_TRUE(client->SetSessionMode(ctx, acp::SetSessionModeRequest{{}, sid, "plan"}).ok());
  // A mode outside the offered list is an error here, whereas session/new accepts the same word in
  // its _meta and falls back to "default".
  EXPECT_FALSE(client->SetSessionMode(ctx, acp::SetSessionModeRequest{{}, sid, "auto"}).ok());
  auto unknown = client->SetSessionMode(ctx, acp::SetSessionModeRequest{{}, "nope", "plan"});
  ASSERT_FALSE(unknown.ok());
  // The data is compared as written text, so the order of its keys counts as well.
  EXPECT_EQ(pelmar::base::json::Write(*jsonrpc::AsRpcError(unknown.error())->data),
            R"({"sessionId":"nope","error":"unknown session"})");
}

// Calls runTools directly on a session made by hand, with decide replaced, so that each verdict
// and rule is under the test's control. The recorder answers the permission requests with whatever
// rec.permit holds.
TEST_F(Engine, PermissionRequestsAndAllowRules) {
  auto s = std::make_shared<session>(agent.get(), "perm", std::vector<entry>{}, sessionMeta{});
  auto turn = s->begin();
  ASSERT_TRUE(turn.ok());
  // Counts real executions, which tells a tool that ran apart from one that was only answered.
  int runs = 0;
  tool t;
  t.name = "bash";
  t.run = [&](const toolInvocation&, const bj::object&) {
    ++runs;
    return toolResult{"done", {}, false, std::nullopt};
  };
  run r;
  r.s = s;
  r.tools = {t};
  // Allows the call once the session holds the rule; until then it asks and names the rule that an
  // "always" answer would store.
  r.decide = [](session& ss, const tool&, const bj::object&) {
    if (ss.allowed("bash:npm test")) return std::pair<verdict, std::string>{verdict::allow, ""};
    return std::pair<verdict, std::string>{verdict::ask, "bash:npm test"};
  };
  rec.permit = "allow_always";
  ASSERT_TRUE(r.runTools(turn->first, {{"c1", "bash", "{}"}}).ok());
  EXPECT_EQ(runs, 1);
  // The stored rule is exactly the string decide returned next to its ask verdict.
  EXPECT_TRUE(s->allowed("bash:npm test"));
  ASSERT_EQ(rec.asked.size(), 1u);
  ASSERT_EQ(rec.asked[0].options.size(), 3u);
  // The label shows the part of the rule after "bash:", so "bash:npm test" becomes `npm test`.
  EXPECT_EQ(
      rec.asked[0].options[1].name,
      base::Format(shown("Allow, and don't ask again for commands starting with `%s` in this session"), "npm test"));
  ASSERT_TRUE(r.runTools(turn->first, {{"c2", "bash", "{}"}}).ok());  // the rule now holds
  EXPECT_EQ(rec.asked.size(), 1u);
  EXPECT_EQ(runs, 2);
  // The "don't ask again" option names what its rule covers.
  const struct {
    std::string rule, label;
  } labels[] = {
      {"edit", shown("Allow, and don't ask again for file edits in this session")},
      {"fetch:example.com", base::Format(shown("Allow, and don't ask again for %s in this session"), "example.com")},
      {"tool:todo", shown("Always allow in this session")},
  };
  // With an empty answer none of the calls below is run, which is why runs is still 2 after the
  // loop.
  rec.permit = "";
  for (const auto& c : labels) {
    // The rule is copied into the lambda, since r.decide keeps the lambda after this pass of the
    // loop has ended.
    r.decide = [rule = c.rule](session&, const tool&, const bj::object&) {
      return std::pair<verdict, std::string>{verdict::ask, rule};
    };
    ASSERT_TRUE(r.runTools(turn->first, {{"c-" + c.rule, "bash", "{}"}}).ok());
    ASSERT_EQ(rec.asked.back().options.size(), 3u) << c.rule;
    EXPECT_EQ(rec.asked.back().options[1].name, c.label) << c.rule;
  }
  EXPECT_EQ(runs, 2);
  // An empty rule leaves nothing to remember, so the "don't ask again" choice is dropped and two
  // options remain instead of three.
  r.decide = [](session&, const tool&, const bj::object&) { return std::pair<verdict, std::string>{verdict::ask, ""}; };
  rec.permit = "";
  ASSERT_TRUE(r.runTools(turn->first, {{"c3", "bash", "{}"}}).ok());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(rec.asked.back().options.size(), 2u);
  // The entries are read straight from the session, so its mutex is held until the test ends.
  std::lock_guard l(s->mu);
  // rfind with position 0 tests for a prefix. A declined call still leaves a result entry: the
  // text is for the model, the failed status for the user's card.
  EXPECT_EQ(s->entries.back().Msg->Content[0].Text.rfind("The user declined this tool call.", 0), 0u);
  EXPECT_EQ(s->entries.back().UI->Status, "failed");
}

// Resuming an id that has no file creates the file with its meta line. Closing drops the session
// from the engine but leaves the file, so the same id can be resumed and prompted again.
TEST_F(Engine, ResumeOpensFromTheFileAndCloseForgets) {
  auto r = client->ResumeSession(ctx, acp::ResumeSessionRequest{{}, "fresh-id", dir.str(), {}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto lines = fileLines("fresh-id");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("t"), "meta");
  EXPECT_TRUE(client->CloseSession(ctx, acp::CloseSessionRequest{{}, "fresh-id"}).ok());
  // The file still exists at this point, yet a prompt does not reopen it: without a resume the
  // closed id is refused as invalid params.
  auto p = client->Prompt(ctx, prompt("fresh-id", "hi"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(jsonrpc::AsRpcError(p.error())->code, -32602);
  ASSERT_TRUE(client->ResumeSession(ctx, acp::ResumeSessionRequest{{}, "fresh-id", dir.str(), {}}).ok());
  EXPECT_EQ(fileLines("fresh-id").size(), 1u);  // the file had its meta line already
  ASSERT_TRUE(fake.Queue(kChunks).ok());
  EXPECT_TRUE(client->Prompt(ctx, prompt("fresh-id", "hi")).ok());
}

// Resume and load have to agree on which ids they accept. The limit is 245 bytes for the id
// itself; the name of the session file adds ".jsonl" to it. A slash is refused because it would
// make the id a path instead of a file name.
TEST_F(Engine, SessionIdsTheStoreCannotHoldAreRefused) {
  struct Case {
    const char* name;
    std::string id;
    bool ok;
  } cases[] = {
      {"the longest file name", std::string(245, 'a'), true},
      {"one byte more", std::string(246, 'b'), false},
      {"400 characters", std::string(400, 'c'), false},
      {"a slash", "up/down", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resumed = client->ResumeSession(ctx, acp::ResumeSessionRequest{{}, c.id, dir.str(), {}});
    auto loaded = client->LoadSession(ctx, acp::LoadSessionRequest{{}, c.id, dir.str(), {}});
    // The message is fetched only on failure, because a successful result has no error to read.
    ASSERT_EQ(resumed.ok(), c.ok) << (resumed.ok() ? "" : resumed.error().Message());
    ASSERT_EQ(loaded.ok(), c.ok) << (loaded.ok() ? "" : loaded.error().Message());
    if (!c.ok) {
      EXPECT_EQ(jsonrpc::AsRpcError(resumed.error())->code, -32602);
      EXPECT_EQ(jsonrpc::AsRpcError(loaded.error())->code, -32602);
      // A refused id has no session to prompt, so the rest applies to accepted ids only.
      continue;
    }
    // What the session records reaches its file.
    ASSERT_TRUE(fake.Queue(kChunks).ok());
    ASSERT_TRUE(client->Prompt(ctx, prompt(c.id, "hi", "u1")).ok());
    // The three lines are the meta line, the user message and the answer. Loading the session
    // after resuming it added no second meta line.
    EXPECT_EQ(fileLines(c.id).size(), 3u);
  }
  // The ids session/new makes always fit.
  EXPECT_TRUE(validID(newSession()).ok());
}

// A stored transcript can hold a tool call whose result was never written. Loading has to supply
// an error result directly behind that call, since chat completion APIs reject a history in which
// a call goes unanswered.
TEST_F(Engine, ToolCallsWithoutResultsAreAnsweredOnLoad) {
  Store st(dir.str());
  // Builds one stored entry. An assistant entry gets its text and one "read" call named callId;
  // for other roles the text becomes content and callId is the call being answered. User entries
  // alone get an id, such as "m-go".
  auto m = [](std::string role, std::string text, std::string callId = "") {
    entry e;
    e.T = "msg";
    e.Msg = llm::Message{};
    e.Msg->Role = std::move(role);
    if (e.Msg->Role == "assistant") {
      e.Msg->Text = text;
      e.Msg->ToolCalls.push_back(llm::ToolCall{callId, "read", R"({"path":"a.txt"})"});
    } else {
      e.Msg->Content.push_back(llm::TextPart(text));
      e.Msg->CallID = callId;
    }
    if (e.Msg->Role == "user") e.ID = "m-" + text;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<entry> stored;
    // In both cases "go" is 0 and the assistant's call is 1, so the result belongs at 2. In the
    // second case that pushes "again" from 2 to 3.
    size_t at;  // where the interrupted result lands
  } cases[] = {
      {"killed inside the call", {m("user", "go"), m("assistant", "reading", "k1")}, 2},
      {"a turn that failed inside the call", {m("user", "go"), m("assistant", "reading", "k1"), m("user", "again")}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives "stored-22" and "stored-23", so the two cases never share a file.
    const std::string sid = std::string("stored-") + std::to_string(c.at) + std::to_string(c.stored.size());
    // Written through the store before the engine has heard of the id, as if an earlier process
    // had left the file behind.
    ASSERT_TRUE(st.append(sid, c.stored).ok());
    ASSERT_TRUE(client->ResumeSession(ctx, acp::ResumeSessionRequest{{}, sid, dir.str(), {}}).ok());
    loaded l = st.load(sid);
    ASSERT_EQ(l.entries.size(), c.stored.size() + 1);
    const entry& r = l.entries[c.at];
    ASSERT_TRUE(r.Msg);
    EXPECT_EQ(r.Msg->Role, "tool");
    EXPECT_EQ(r.Msg->CallID, "k1");
    EXPECT_TRUE(r.Msg->IsError);
    // The next model call answers the call.
    fake.Reset();
    ASSERT_TRUE(fake.Queue(kChunks).ok());
    ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "hi")).ok());
    auto reqs = fake.Requests();
    ASSERT_FALSE(reqs.empty());
    auto body = pelmar::base::json::Parse(reqs.back().body);
    ASSERT_TRUE(body.ok());
    // Exactly one answer is wanted: none would leave the call open, and two would answer the same
    // call twice.
    int answers = 0;
    for (const bj::value& msg : body->at("messages").as_array())
      if (msg.at("role") == "tool" && msg.at("tool_call_id") == "k1") ++answers;
    EXPECT_EQ(answers, 1);
  }
}

// The fake model sends its calls with empty ids. The engine has to make up ids that are unique
// across the whole session, not just within one turn, and use the same id for the call and its
// result.
TEST_F(Engine, ToolCallsWithoutIdsGetUniqueOnes) {
  const std::string sid = newSession();
  // Each turn queues two tool calls and then a plain answer that ends the turn, so two turns
  // record four calls and four results.
  for (int turn = 0; turn < 2; ++turn) {
    bj::object call{{"id", ""}, {"name", "todo_write"}, {"args", bj::array{R"({"todos":[]})"}}};
    ASSERT_TRUE(fake.Queue(pelmar::base::json::Write(bj::object{
                               {"steps", bj::array{bj::object{{"tool", call}}, bj::object{{"tool", call}}}}}))
                    .ok());
    ASSERT_TRUE(fake.Queue(kChunks).ok());
    ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "go")).ok());
  }
  std::set<std::string> calls;
  std::vector<std::string> results;
  for (const bj::object& line : fileLines(sid)) {
    const bj::value* msg = line.if_contains("msg");
    if (!msg) continue;
    // insert reports false for an id seen before, which catches a repeat within a turn as well as
    // one from the earlier turn.
    if (const bj::value* tcs = msg->as_object().if_contains("toolCalls")) {
      for (const bj::value& tc : tcs->as_array())
        EXPECT_TRUE(calls.insert(std::string(tc.at("id").as_string())).second);
    }
    if (msg->at("role") == "tool") results.emplace_back(msg->at("callId").as_string());
  }
  EXPECT_EQ(calls.size(), 4u);
  ASSERT_EQ(results.size(), 4u);
  // Results are matched by membership, so the order in which they were written does not matter.
  for (const std::string& r : results) EXPECT_TRUE(calls.count(r)) << r;
}

// --- MCP servers of a session ---

acp::McpServer fakeMCP(const std::string& name, std::vector<std::string> args) {
  acp::McpServer m;
  m.name = name;
  m.command = FAKE_MCP;
  m.args = std::move(args);
  return m;
}

// Follows a tool of server x, named mcp__x__echo for the model, from the offer to its result. The
// [[tool:...]] text in the prompt makes the fake model call that tool. The second server also
// claims the name x but cannot initialize.
TEST_F(Engine, MCPToolsReachTheModelAndTheirResultsComeBack) {
  acp::NewSessionRequest req{{}, dir.str(), {fakeMCP("x", {}), fakeMCP("x", {"--fail-init"})}};
  // Full access: an MCP tool that is not read-only would ask first.
  req.extra["_meta"] = bj::object{{"hoxel", bj::object{{"mode", "bypassPermissions"}}}};
  auto ns = client->NewSession(ctx, req);
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  auto r = client->Prompt(ctx, prompt(ns->sessionId, "[[tool:mcp__x__echo {\"message\":\"hi\"}]]"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto reqs = fake.Requests();
  // The first request offers the tools and is answered with the call; the second carries the
  // result back.
  ASSERT_GE(reqs.size(), 2u);
  bj::value first = bj::parse(reqs[0].body);
  bool offered = false;
  // Each tool is searched as written text, so the check does not depend on where the request
  // format puts the name. The quotes in the pattern keep a longer name from matching.
  for (const auto& t : first.at("tools").as_array()) {
    std::string all = pelmar::base::json::Write(t);
    if (all.find("\"mcp__x__echo\"") != std::string::npos) {
      offered = true;
      EXPECT_NE(all.find("\"[MCP server x] Echoes back the input\""), std::string::npos) << all;
    }
  }
  EXPECT_TRUE(offered) << reqs[0].body;
  // The first setting of a name wins; the result reaches the model.
  EXPECT_NE(reqs[1].body.find("Echo: hi"), std::string::npos) << reqs[1].body;
}

// The /mcp command is sent as an ordinary prompt and answered in the message stream. Its error
// text for a failed server must match the notice that ordinary turns give.
TEST_F(Engine, MCPCommandAndOneNoticePerSession) {
  pelmar::testkit::TempDir d2{"native-mcp"};
  const std::string starts = d2.str("starts");
  acp::NewSessionRequest req{{}, dir.str(), {fakeMCP("x", {"--starts", starts}), fakeMCP("bad", {"--fail-init"})}};
  auto ns = client->NewSession(ctx, req);
  ASSERT_TRUE(ns.ok());
  const std::string sid = ns->sessionId;
  // Takes only the newest chunk, so the full comparisons below also require a command's answer to
  // arrive in one piece. With no chunk yet it gives an empty string instead of calling back() on
  // an empty list.
  auto lastText = [&] {
    auto c = rec.of("agent_message_chunk");
    return c.empty() ? std::string() : std::string(c.back().update.ContentText());
  };
  auto r = client->Prompt(ctx, prompt(sid, "/mcp"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  const std::string where = std::string("stdio `") + FAKE_MCP + " --starts " + starts + "`";
  const std::string failed = "MCP bad initialize: init refused (code -32603)";
  // Servers are listed in the order of the request, x before bad, and the one that failed shows
  // its error in place of its tools.
  EXPECT_EQ(lastText(), "\n**x** · " + where + "\n" + base::Format(shown("- Connected, %d tools\n"), 3) +
                            "- `echo` `refusal` `session`\n"
                            "\n**bad** · stdio `" +
                            FAKE_MCP + " --fail-init`\n- " + shown("Not connected: ") + failed + "\n" +
                            shown("\n`/mcp <name>` shows tool descriptions, `/mcp reconnect [name]` reconnects."));
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "/mcp nosuch")).ok());
  EXPECT_EQ(lastText(), base::Format(shown("No MCP server named `%s`. This session has: %s"), "nosuch", "`x` `bad`"));
  // Two words that do not begin with "reconnect" fit none of the forms, so the usage line is the
  // answer.
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "/mcp x y")).ok());
  EXPECT_EQ(lastText(), shown("Usage: `/mcp`, `/mcp <name>`, `/mcp reconnect [name]`"));
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "/mcp reconnect x")).ok());
  // Only the start is compared, because the server's listing follows it.
  EXPECT_EQ(lastText().rfind(shown("Reconnected.") + "\n**x** · ", 0), 0u) << lastText();
  std::ifstream in(starts);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  // One start came with the session and one with the reconnect. The failing server was given no
  // "--starts" file, so it adds nothing to the count.
  EXPECT_EQ(n, 2);

  // Two turns: the failing server is told about once.
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "one")).ok());
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "two")).ok());
  // The recorder has kept everything since the session began, so the single notice also shows that
  // the /mcp prompts before these turns added none.
  auto notices = rec.of("session_info_update", "notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(std::string(notices[0].update.HoxelMeta()->at("notice").as_string()),
            base::Format(shown("MCP server %s didn't connect: %s"), "bad", failed));
}

}  // namespace
}  // namespace hoxel::native
