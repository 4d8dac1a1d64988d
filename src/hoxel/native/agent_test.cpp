// The engine through the protocol: a client-side connection over in-memory
// pipes, the fake model provider behind it, and the session files on disk.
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
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"
#include "hoxel/native/shown_texts.h"
#include "hoxel/native/engine_fixture.h"
#include "testkit/temp_dir.h"

namespace hoxel::native {
namespace {

TEST_F(Engine, InitializeAnswersFixedCapabilities) {
  auto r = client->Initialize(ctx, acp::InitializeRequest{});
  ASSERT_TRUE(r.ok());
  bj::value v = acp::Encode(*r);
  EXPECT_EQ(v.at("protocolVersion"), 1);
  EXPECT_EQ(pelmar::base::json::Write(v.at("agentInfo")), R"({"name":"hoxel-native","title":"Hoxel Agent","version":"1"})");
  EXPECT_TRUE(v.at("authMethods").as_array().empty());
  EXPECT_EQ(pelmar::base::json::Write(v.at("_meta")), R"({"steering":{"supported":true,"rewind":true}})");
  EXPECT_EQ(v.at("agentCapabilities").at("loadSession"), true);
  EXPECT_EQ(v.at("agentCapabilities").at("promptCapabilities").at("image"), true);
}

TEST_F(Engine, NewSessionNeedsAModelAndTakesTheModeFromMeta) {
  {
    std::lock_guard l(cfgMu);
    cfgJSON = "{}";
  }
  auto r = client->NewSession(ctx, acp::NewSessionRequest{{}, dir.str(), {}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find(shown("No models available: add a model provider in Settings → Agent, under Engine → Native")), std::string::npos);
  {
    std::lock_guard l(cfgMu);
    cfgJSON = R"({"providers":[{"id":"fake","baseUrl":")" + fake.URL() + R"(","models":[{"id":"test-model"}]}]})";
  }
  acp::NewSessionRequest req{{}, dir.str(), {}};
  req.extra["_meta"] = bj::object{{"hoxel", bj::object{{"mode", "plan"}, {"model", "nope/x"}}}};
  auto ok = client->NewSession(ctx, req);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->modes->currentModeId, "plan");
  EXPECT_EQ((*ok->configOptions)[0].currentValue, "fake/test-model");
  req.extra["_meta"] = bj::object{{"hoxel", bj::object{{"mode", "auto"}}}};
  EXPECT_EQ(client->NewSession(ctx, req)->modes->currentModeId, "default");
  EXPECT_EQ(rec.of("available_commands_update").size(), 2u);
}

// What a new session offers the user: the modes (names English in both
// languages), the slash commands and the effort labels of its model.
TEST_F(Engine, ModesCommandsAndEffortsInTheUsersLanguage) {
  {
    std::lock_guard l(cfgMu);
    cfgJSON = R"({"providers":[{"id":"fake","baseUrl":")" + fake.URL() +
              R"(","models":[{"id":"test-model","efforts":["off","none","minimal","low","medium","high","xhigh","max","turbo"]}]}]})";
  }
  auto r = client->NewSession(ctx, acp::NewSessionRequest{{}, dir.str(), {}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::vector<std::string> modes;
  for (const acp::SessionMode& m : r->modes->availableModes) modes.push_back(m.id + "|" + m.name + "|" + m.description.value_or(""));
  EXPECT_EQ(modes, (std::vector<std::string>{
                       "default|Ask|" + shown("Asks before editing files or running commands (read-only commands don't ask)"),
                       "acceptEdits|Accept edits|" + shown("Edits files in the working directory freely; asks before running commands"),
                       "plan|Read only|" + shown("Looks but doesn't touch: no file edits, only read-only commands"),
                       "bypassPermissions|Full access|" + shown("Never asks (except to read keys and credentials)")}));

  ASSERT_EQ(r->configOptions->size(), 2u);
  const acp::SessionConfigOption& effort = (*r->configOptions)[1];
  EXPECT_EQ(effort.name, "Effort");
  std::vector<std::string> efforts;
  for (const acp::ConfigSelectOption& o : effort.options) efforts.push_back(o.value + "|" + o.name);
  EXPECT_EQ(efforts, (std::vector<std::string>{"off|" + shown("Off"), "none|" + shown("Off"), "minimal|" + shown("Minimal"),
                                               "low|" + shown("Low"), "medium|" + shown("Medium"), "high|" + shown("High"),
                                               "xhigh|" + shown("Extra high"), "max|" + shown("Max"), "turbo|turbo"}));

  ASSERT_TRUE(Eventually([&] { return !rec.of("available_commands_update").empty(); }));
  const bj::value announced = rec.of("available_commands_update")[0].update.Raw().at("availableCommands");
  std::vector<std::string> commands;
  for (const bj::value& c : announced.as_array())
    commands.push_back(std::string(c.at("name").as_string()) + "|" + std::string(c.at("description").as_string()));
  EXPECT_EQ(commands,
            (std::vector<std::string>{
                "clear|" + shown("Clear the context: start a fresh conversation, leaving earlier messages behind"),
                "compact|" + shown("Compact the context: summarize the conversation so far to free up space (optionally "
                                   "followed by instructions)"),
                "memory|" + shown("See what it remembers across sessions; add text to give memory instructions (e.g. "
                                  "\"/memory forget xxx\", \"/memory remember xxx\")"),
                "rename|" + shown("Rename the session: /rename <name>; without a name, one is generated from the conversation"),
                "mcp|" + shown("MCP servers: connection status, errors and tools; /mcp <name> shows tool descriptions, "
                               "/mcp reconnect [name] reconnects")}));
}

// A provider that fails once with a retryable status: the user sees the
// retry notice with the wait, and the turn then answers as usual.
TEST_F(Engine, ModelAPIRetryNotice) {
  const std::string sid = newSession();
  ASSERT_TRUE(fake.Queue(R"([{"status":503,"body":{"error":{"message":"busy"}}},)" + std::string(kChunks) + "]").ok());
  auto r = client->Prompt(ctx, prompt(sid, "hi"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  auto notices = rec.of("session_info_update", "notice");
  ASSERT_EQ(notices.size(), 1u);
  const bj::object& h = *notices[0].update.HoxelMeta();
  EXPECT_EQ(std::string(h.at("notice").as_string()),
            base::Format(shown("Model API error: %s (retrying in %ds, attempt %d)"), "model API 503: busy", 1, 1));
  EXPECT_EQ(h.at("noticeLevel"), "retry");
  EXPECT_EQ(h.at("noticeDelayMs"), 1000);
  EXPECT_TRUE(sawText("Hel"));
}

TEST_F(Engine, PromptStreamsAndWritesTheSessionFile) {
  const std::string sid = newSession();
  ASSERT_TRUE(fake.Queue(kChunks).ok());
  auto r = client->Prompt(ctx, prompt(sid, "hi", "m-1"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  EXPECT_EQ(r->usage.at("inputTokens"), 10);
  EXPECT_EQ(r->usage.at("totalTokens"), 12);
  auto chunks = rec.of("agent_message_chunk");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].update.ContentText(), "Hel");
  EXPECT_EQ(chunks[0].update.MessageId(), chunks[1].update.MessageId());
  auto lines = fileLines(sid);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].at("t"), "meta");
  EXPECT_EQ(lines[1].at("t"), "msg");
  EXPECT_EQ(lines[1].at("id"), "m-1");
  EXPECT_EQ(lines[1].at("msg").at("role"), "user");
  EXPECT_EQ(lines[2].at("msg").at("role"), "assistant");
  EXPECT_EQ(lines[2].at("msg").at("api"), "chat");
  EXPECT_EQ(lines[2].at("msg").at("text"), "Hello");
  struct stat sb {};
  ASSERT_EQ(::stat((dir.str() + "/sessions").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.str() + "/sessions/" + sid + ".jsonl").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(rec.of("session_info_update", "tokens").empty());
  // An unknown tool is answered with a failed card and the turn goes on.
  rec.updates.clear();
  auto t = client->Prompt(ctx, prompt(sid, "[[tool:nosuch {\"a\":1}]]", "m-2"));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto cards = rec.of("tool_call_update");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].update.Str("status"), "failed");
  EXPECT_EQ(rec.of("tool_call")[0].update.Str("kind"), "other");
}

TEST_F(Engine, SteeringDuringATurnAndSecondPromptRefused) {
  const std::string sid = newSession();
  ASSERT_TRUE(fake.Queue(kStall).ok());
  ASSERT_TRUE(fake.Queue(kChunks).ok());
  auto running = std::async(std::launch::async, [&] { return client->Prompt(ctx, prompt(sid, "go", "m-1")); });
  ASSERT_TRUE(sawText("Hel"));
  auto second = client->Prompt(ctx, prompt(sid, "again"));
  ASSERT_FALSE(second.ok());
  const jsonrpc::RpcError* e = jsonrpc::AsRpcError(second.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, -32600);
  EXPECT_EQ(*e->data, bj::value("a turn is already running; use _session/steering"));
  acpx::SteerRequest st;
  st.sessionId = sid;
  st.messageId = "steer-1";
  st.prompt = {acp::ContentBlock::Text("also this")};
  st.now = true;
  auto sr = client->CallExtension(ctx, acpx::kSteering, acp::Encode(st));
  ASSERT_TRUE(sr.ok()) << sr.error().Message();
  EXPECT_EQ(sr->at("outcome"), "injected");
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  std::vector<std::string> states;
  for (auto& n : rec.of("session_info_update", "steer"))
    states.push_back(std::string(n.update.HoxelMeta()->at("steer").at("state").as_string()));
  EXPECT_EQ(states, (std::vector<std::string>{"queued", "started"}));
  auto lines = fileLines(sid);
  // meta, prompt, the partial "Hel", the steered message, the answer.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].at("msg").at("text"), "Hel");
  EXPECT_EQ(lines[3].at("steer"), true);
  EXPECT_EQ(lines[3].at("id"), "steer-1");
  st.messageId = "steer-2";
  EXPECT_EQ(client->CallExtension(ctx, acpx::kSteering, acp::Encode(st))->at("outcome"), "promptRequired");
}

TEST_F(Engine, CancelKeepsThePartialAnswerAndLoadReplays) {
  const std::string sid = newSession();
  ASSERT_TRUE(fake.Queue(kStall).ok());
  auto running = std::async(std::launch::async, [&] { return client->Prompt(ctx, prompt(sid, "go", "m-1")); });
  ASSERT_TRUE(sawText("Hel"));
  ASSERT_TRUE(client->Cancel(acp::CancelNotification{{}, sid}).ok());
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");
  auto lines = fileLines(sid);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].at("msg").at("role"), "assistant");
  EXPECT_EQ(lines[2].at("msg").at("text"), "Hel");

  // A fresh engine loads the file and replays it.
  auto [a, b] = jsonrpc::PipePair();
  Options opt;
  opt.Dir = dir.str();
  Agent other(std::move(opt));
  Recorder rec2;
  acp::AgentSideConnection ac(&other, a);
  acp::ClientSideConnection cc(&rec2, b);
  auto ld = cc.LoadSession(ctx, acp::LoadSessionRequest{{}, sid, dir.str(), {}});
  ASSERT_TRUE(ld.ok()) << ld.error().Message();
  auto users = rec2.of("user_message_chunk");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].update.MessageId(), "m-1");
  EXPECT_EQ(users[0].update.ContentText(), "go");
  ASSERT_EQ(rec2.of("agent_message_chunk").size(), 1u);
  other.Close();
}

TEST_F(Engine, ClearMovesToANewIdAndListShowsTitles) {
  const std::string sid = newSession();
  ASSERT_TRUE(fake.Queue(kChunks).ok());
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "  first   question ", "m-1")).ok());
  auto cl = client->Prompt(ctx, prompt(sid, "/clear"));
  ASSERT_TRUE(cl.ok()) << cl.error().Message();
  EXPECT_EQ(cl->stopReason, "end_turn");
  auto info = rec.of("session_info_update", "cleared");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].sessionId, sid);
  const std::string fresh(info[0].update.HoxelMeta()->at("sessionId").as_string());
  EXPECT_NE(fresh, sid);
  EXPECT_EQ(fileLines(fresh).size(), 1u);
  EXPECT_EQ(fileLines(sid).size(), 3u);
  EXPECT_FALSE(client->Prompt(ctx, prompt(sid, "x")).ok());  // the old id is no longer open
  ASSERT_TRUE(client->Prompt(ctx, prompt(fresh, "second", "m-2")).ok());
  auto list = client->ListSessions(ctx, acp::ListSessionsRequest{});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->sessions.size(), 2u);
  std::set<std::string> titles{*list->sessions[0].title, *list->sessions[1].title};
  EXPECT_EQ(titles, (std::set<std::string>{"first question", "second"}));
  EXPECT_TRUE(std::regex_match(*list->sessions[0].updatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_GE(*list->sessions[0].updatedAt, *list->sessions[1].updatedAt);
  auto ld = client->LoadSession(ctx, acp::LoadSessionRequest{{}, sid, dir.str(), {}});
  EXPECT_TRUE(ld.ok());
  // Ids that would leave the sessions folder are refused.
  EXPECT_FALSE(client->LoadSession(ctx, acp::LoadSessionRequest{{}, "../x", dir.str(), {}}).ok());
}

TEST_F(Engine, ListKeepsTheNewest200AndFiltersByFolder) {
  Store st(dir.str());
  for (int i = 0; i < 250; ++i) {
    entry m;
    m.T = "meta";
    m.Meta = sessionMeta{};
    m.Meta->Cwd = i % 2 ? "/work/a" : "/work/b/";
    entry u;
    u.T = "msg";
    u.ID = "m";
    u.Msg = llm::Message{};
    u.Msg->Role = "user";
    u.Msg->Content.push_back(llm::TextPart("task " + std::to_string(i)));
    const std::string id = "s" + std::to_string(i);
    ASSERT_TRUE(st.append(id, {m, u}).ok());
    struct timespec ts[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, st.path(id).c_str(), ts, 0), 0);
  }
  auto all = client->ListSessions(ctx, acp::ListSessionsRequest{});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->sessions.size(), 200u);
  EXPECT_EQ(all->sessions[0].sessionId, "s249");
  EXPECT_EQ(*all->sessions[0].updatedAt, "1970-01-01T00:20:49Z");
  EXPECT_EQ(all->sessions[199].sessionId, "s50");
  acp::ListSessionsRequest only;
  only.cwd = "/work/./b";
  auto b = client->ListSessions(ctx, only);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->sessions.size(), 125u);
  EXPECT_EQ(b->sessions[0].sessionId, "s248");
}

TEST_F(Engine, LoadReplaysOnlyRequestedCardsAndFallsBackToTheDefaultModel) {
  Store st(dir.str());
  entry m;
  m.T = "meta";
  m.Meta = sessionMeta{};
  m.Meta->Cwd = dir.str();
  m.Meta->Model = "gone/model";
  auto msg = [](std::string role, std::string callId, std::string title) {
    entry e;
    e.T = "msg";
    e.Msg = llm::Message{};
    e.Msg->Role = std::move(role);
    if (e.Msg->Role == "assistant") {
      e.Msg->Text = "working";
      e.Msg->Reasoning.push_back(llm::Thought{"thinking", "", ""});
      e.Msg->ToolCalls.push_back(llm::ToolCall{"c1", "read", "{}"});
      e.Msg->ToolCalls.push_back(llm::ToolCall{"c3", "todo_write", "{}"});
    } else {
      e.Msg->CallID = std::move(callId);
      e.UI = toolUI{title, "read", bj::object{}, "completed", {}, {}};
    }
    return e;
  };
  entry note;
  note.T = "msg";
  note.Msg = llm::Message{};
  note.Msg->Role = "user";
  note.Msg->Content.push_back(llm::TextPart("an automatic note"));
  ASSERT_TRUE(st.append("stored", {m, note, msg("assistant", "", ""), msg("tool", "c1", "Read a.txt"),
                                   msg("tool", "c2", "Orphan"), msg("tool", "c3", "Update todos")})
                  .ok());
  auto ld = client->LoadSession(ctx, acp::LoadSessionRequest{{}, "stored", dir.str(), {}});
  ASSERT_TRUE(ld.ok()) << ld.error().Message();
  EXPECT_EQ((*ld->configOptions)[0].currentValue, "fake/test-model");
  EXPECT_TRUE(rec.of("user_message_chunk").empty());
  ASSERT_EQ(rec.of("agent_thought_chunk").size(), 1u);
  EXPECT_EQ(rec.of("agent_thought_chunk")[0].update.MessageId(), rec.of("agent_message_chunk")[0].update.MessageId());
  auto cards = rec.of("tool_call");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].update.Str("title"), "Read a.txt");
}

TEST_F(Engine, ConfigOptionsAndModes) {
  {
    std::lock_guard l(cfgMu);
    cfgJSON = R"({"providers":[{"id":"a","baseUrl":")" + fake.URL() +
              R"(","models":[{"id":"gpt-5"},{"id":"plain"}]},{"id":"b","name":"Bee","baseUrl":"u","models":[{"id":"deepseek-chat"}]}]})";
  }
  const std::string sid = newSession();
  auto r = client->SetSessionConfigOption(ctx, acp::SetSessionConfigOptionRequest{{}, sid, "effort", bj::value("xhigh")});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->configOptions.size(), 2u);
  EXPECT_EQ(r->configOptions[0].options[2].name, "deepseek-chat · Bee");
  EXPECT_EQ(r->configOptions[1].currentValue, "xhigh");
  r = client->SetSessionConfigOption(ctx, acp::SetSessionConfigOptionRequest{{}, sid, "model", bj::value("b/deepseek-chat")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->configOptions[1].currentValue, "high");  // the chosen effort was cleared
  auto bad = client->SetSessionConfigOption(ctx, acp::SetSessionConfigOptionRequest{{}, sid, "x", bj::value("y")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(jsonrpc::AsRpcError(bad.error())->code, -32602);
  EXPECT_FALSE(client->SetSessionConfigOption(ctx, acp::SetSessionConfigOptionRequest{{}, sid, "model", bj::value(true)}).ok());
  EXPECT_TRUE(client->SetSessionMode(ctx, acp::SetSessionModeRequest{{}, sid, "plan"}).ok());
  EXPECT_FALSE(client->SetSessionMode(ctx, acp::SetSessionModeRequest{{}, sid, "auto"}).ok());
  auto unknown = client->SetSessionMode(ctx, acp::SetSessionModeRequest{{}, "nope", "plan"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(pelmar::base::json::Write(*jsonrpc::AsRpcError(unknown.error())->data),
            R"({"sessionId":"nope","error":"unknown session"})");
}

TEST_F(Engine, PermissionRequestsAndAllowRules) {
  auto s = std::make_shared<session>(agent.get(), "perm", std::vector<entry>{}, sessionMeta{});
  auto turn = s->begin();
  ASSERT_TRUE(turn.ok());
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
  r.decide = [](session& ss, const tool&, const bj::object&) {
    if (ss.allowed("bash:npm test")) return std::pair<verdict, std::string>{verdict::allow, ""};
    return std::pair<verdict, std::string>{verdict::ask, "bash:npm test"};
  };
  rec.permit = "allow_always";
  ASSERT_TRUE(r.runTools(turn->first, {{"c1", "bash", "{}"}}).ok());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(s->allowed("bash:npm test"));
  ASSERT_EQ(rec.asked.size(), 1u);
  ASSERT_EQ(rec.asked[0].options.size(), 3u);
  EXPECT_EQ(rec.asked[0].options[1].name,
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
  rec.permit = "";
  for (const auto& c : labels) {
    r.decide = [rule = c.rule](session&, const tool&, const bj::object&) {
      return std::pair<verdict, std::string>{verdict::ask, rule};
    };
    ASSERT_TRUE(r.runTools(turn->first, {{"c-" + c.rule, "bash", "{}"}}).ok());
    ASSERT_EQ(rec.asked.back().options.size(), 3u) << c.rule;
    EXPECT_EQ(rec.asked.back().options[1].name, c.label) << c.rule;
  }
  EXPECT_EQ(runs, 2);
  r.decide = [](session&, const tool&, const bj::object&) { return std::pair<verdict, std::string>{verdict::ask, ""}; };
  rec.permit = "";
  ASSERT_TRUE(r.runTools(turn->first, {{"c3", "bash", "{}"}}).ok());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(rec.asked.back().options.size(), 2u);
  std::lock_guard l(s->mu);
  EXPECT_EQ(s->entries.back().Msg->Content[0].Text.rfind("The user declined this tool call.", 0), 0u);
  EXPECT_EQ(s->entries.back().UI->Status, "failed");
}

TEST_F(Engine, ResumeOpensFromTheFileAndCloseForgets) {
  auto r = client->ResumeSession(ctx, acp::ResumeSessionRequest{{}, "fresh-id", dir.str(), {}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto lines = fileLines("fresh-id");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("t"), "meta");
  EXPECT_TRUE(client->CloseSession(ctx, acp::CloseSessionRequest{{}, "fresh-id"}).ok());
  auto p = client->Prompt(ctx, prompt("fresh-id", "hi"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(jsonrpc::AsRpcError(p.error())->code, -32602);
  ASSERT_TRUE(client->ResumeSession(ctx, acp::ResumeSessionRequest{{}, "fresh-id", dir.str(), {}}).ok());
  EXPECT_EQ(fileLines("fresh-id").size(), 1u);  // the file had its meta line already
  ASSERT_TRUE(fake.Queue(kChunks).ok());
  EXPECT_TRUE(client->Prompt(ctx, prompt("fresh-id", "hi")).ok());
}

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
    ASSERT_EQ(resumed.ok(), c.ok) << (resumed.ok() ? "" : resumed.error().Message());
    ASSERT_EQ(loaded.ok(), c.ok) << (loaded.ok() ? "" : loaded.error().Message());
    if (!c.ok) {
      EXPECT_EQ(jsonrpc::AsRpcError(resumed.error())->code, -32602);
      EXPECT_EQ(jsonrpc::AsRpcError(loaded.error())->code, -32602);
      continue;
    }
    // What the session records reaches its file.
    ASSERT_TRUE(fake.Queue(kChunks).ok());
    ASSERT_TRUE(client->Prompt(ctx, prompt(c.id, "hi", "u1")).ok());
    EXPECT_EQ(fileLines(c.id).size(), 3u);
  }
  // The ids session/new makes always fit.
  EXPECT_TRUE(validID(newSession()).ok());
}

TEST_F(Engine, ToolCallsWithoutResultsAreAnsweredOnLoad) {
  Store st(dir.str());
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
    size_t at;  // where the interrupted result lands
  } cases[] = {
      {"killed inside the call", {m("user", "go"), m("assistant", "reading", "k1")}, 2},
      {"a turn that failed inside the call", {m("user", "go"), m("assistant", "reading", "k1"), m("user", "again")}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = std::string("stored-") + std::to_string(c.at) + std::to_string(c.stored.size());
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
    int answers = 0;
    for (const bj::value& msg : body->at("messages").as_array())
      if (msg.at("role") == "tool" && msg.at("tool_call_id") == "k1") ++answers;
    EXPECT_EQ(answers, 1);
  }
}

TEST_F(Engine, ToolCallsWithoutIdsGetUniqueOnes) {
  const std::string sid = newSession();
  for (int turn = 0; turn < 2; ++turn) {
    bj::object call{{"id", ""}, {"name", "todo_write"}, {"args", bj::array{R"({"todos":[]})"}}};
    ASSERT_TRUE(fake.Queue(pelmar::base::json::Write(bj::object{{"steps", bj::array{bj::object{{"tool", call}}, bj::object{{"tool", call}}}}})).ok());
    ASSERT_TRUE(fake.Queue(kChunks).ok());
    ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "go")).ok());
  }
  std::set<std::string> calls;
  std::vector<std::string> results;
  for (const bj::object& line : fileLines(sid)) {
    const bj::value* msg = line.if_contains("msg");
    if (!msg) continue;
    if (const bj::value* tcs = msg->as_object().if_contains("toolCalls")) {
      for (const bj::value& tc : tcs->as_array()) EXPECT_TRUE(calls.insert(std::string(tc.at("id").as_string())).second);
    }
    if (msg->at("role") == "tool") results.emplace_back(msg->at("callId").as_string());
  }
  EXPECT_EQ(calls.size(), 4u);
  ASSERT_EQ(results.size(), 4u);
  for (const std::string& r : results) EXPECT_TRUE(calls.count(r)) << r;
}

// --- session state without a connection ---

sessionMeta metaAt(std::string cwd) {
  sessionMeta m;
  m.Cwd = std::move(cwd);
  return m;
}

// --- MCP servers of a session ---

acp::McpServer fakeMCP(const std::string& name, std::vector<std::string> args) {
  acp::McpServer m;
  m.name = name;
  m.command = FAKE_MCP;
  m.args = std::move(args);
  return m;
}

TEST_F(Engine, MCPToolsReachTheModelAndTheirResultsComeBack) {
  acp::NewSessionRequest req{{}, dir.str(), {fakeMCP("x", {}), fakeMCP("x", {"--fail-init"})}};
  // Full access: an MCP tool that is not read-only would ask first.
  req.extra["_meta"] = bj::object{{"hoxel", bj::object{{"mode", "bypassPermissions"}}}};
  auto ns = client->NewSession(ctx, req);
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  auto r = client->Prompt(ctx, prompt(ns->sessionId, "[[tool:mcp__x__echo {\"message\":\"hi\"}]]"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto reqs = fake.Requests();
  ASSERT_GE(reqs.size(), 2u);
  bj::value first = bj::parse(reqs[0].body);
  bool offered = false;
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

TEST_F(Engine, MCPCommandAndOneNoticePerSession) {
  pelmar::testkit::TempDir d2{"native-mcp"};
  const std::string starts = d2.str("starts");
  acp::NewSessionRequest req{{}, dir.str(), {fakeMCP("x", {"--starts", starts}), fakeMCP("bad", {"--fail-init"})}};
  auto ns = client->NewSession(ctx, req);
  ASSERT_TRUE(ns.ok());
  const std::string sid = ns->sessionId;
  auto lastText = [&] {
    auto c = rec.of("agent_message_chunk");
    return c.empty() ? std::string() : std::string(c.back().update.ContentText());
  };
  auto r = client->Prompt(ctx, prompt(sid, "/mcp"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  const std::string where = std::string("stdio `") + FAKE_MCP + " --starts " + starts + "`";
  const std::string failed = "MCP bad initialize: init refused (code -32603)";
  EXPECT_EQ(lastText(), "\n**x** · " + where + "\n" + base::Format(shown("- Connected, %d tools\n"), 3) +
                            "- `echo` `refusal` `session`\n"
                            "\n**bad** · stdio `" + FAKE_MCP + " --fail-init`\n- " + shown("Not connected: ") + failed + "\n" +
                            shown("\n`/mcp <name>` shows tool descriptions, `/mcp reconnect [name]` reconnects."));
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "/mcp nosuch")).ok());
  EXPECT_EQ(lastText(), base::Format(shown("No MCP server named `%s`. This session has: %s"), "nosuch", "`x` `bad`"));
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "/mcp x y")).ok());
  EXPECT_EQ(lastText(), shown("Usage: `/mcp`, `/mcp <name>`, `/mcp reconnect [name]`"));
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "/mcp reconnect x")).ok());
  EXPECT_EQ(lastText().rfind(shown("Reconnected.") + "\n**x** · ", 0), 0u) << lastText();
  std::ifstream in(starts);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  EXPECT_EQ(n, 2);

  // Two turns: the failing server is told about once.
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "one")).ok());
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "two")).ok());
  auto notices = rec.of("session_info_update", "notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(std::string(notices[0].update.HoxelMeta()->at("notice").as_string()),
            base::Format(shown("MCP server %s didn't connect: %s"), "bad", failed));
}

TEST(Session, FailedAppendsAreRetriedInHistoryOrder) {
  pelmar::testkit::TempDir dir("native-session");
  Options opt;
  opt.Dir = dir.str();
  Agent a(std::move(opt));
  auto s = std::make_shared<session>(&a, "s1", std::vector<entry>{}, metaAt("/w"));
  s->saveMeta();
  const std::string path = a.store().path("s1");
  // The file's place is taken by a folder: appends fail, even for root.
  ASSERT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  llm::Message call;
  call.Role = "assistant";
  call.ToolCalls.push_back(llm::ToolCall{"c1", "read", "{}"});
  s->addMsg("", std::nullopt, call);
  llm::Message result;
  result.Role = "tool";
  result.CallID = "c1";
  result.Content.push_back(llm::TextPart("ok"));
  s->addMsg("", std::nullopt, result);
  EXPECT_EQ(s->unsaved.size(), 2u);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  ASSERT_EQ(::rename((path + ".away").c_str(), path.c_str()), 0);
  s->saveMeta();
  EXPECT_TRUE(s->unsaved.empty());
  loaded l = a.store().load("s1");
  ASSERT_EQ(l.entries.size(), 4u);
  EXPECT_EQ(l.entries[1].Msg->Role, "assistant");
  EXPECT_EQ(l.entries[2].Msg->Role, "tool");
  EXPECT_EQ(l.entries[3].T, "meta");
}

TEST(Session, QueueTurnsAndRewind) {
  pelmar::testkit::TempDir dir("native-session");
  Options opt;
  opt.Dir = dir.str();
  Agent a(std::move(opt));
  auto s = std::make_shared<session>(&a, "s1", std::vector<entry>{}, metaAt("/w"));
  EXPECT_FALSE(s->enqueue("x", {acp::ContentBlock::Text("t")}, false));  // idle: nothing queued
  auto t = s->begin();
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(s->begin().ok());
  EXPECT_TRUE(s->enqueue("u1", {acp::ContentBlock::Text("a")}, true));
  EXPECT_TRUE(s->enqueue("u2", {acp::ContentBlock::Text("b")}, true));
  EXPECT_TRUE(s->isUrgent());
  EXPECT_TRUE(s->urgentWait().Done());
  EXPECT_EQ(s->withdraw({"u2", "zz"}), (std::vector<std::string>{"u2"}));
  EXPECT_TRUE(s->isUrgent());
  EXPECT_EQ(s->withdraw({"u1"}), (std::vector<std::string>{"u1"}));
  EXPECT_FALSE(s->isUrgent());
  EXPECT_FALSE(s->urgentWait().Done());
  EXPECT_TRUE(s->enqueue("u3", {acp::ContentBlock::Text("c")}, false));
  EXPECT_FALSE(s->endIfIdle(t->second));
  EXPECT_TRUE(s->isBusy());
  s->drainQueue();
  EXPECT_TRUE(s->endIfIdle(t->second));
  t->second();  // a second finish changes nothing
  EXPECT_FALSE(s->isBusy());
  llm::Message u;
  u.Role = "user";
  u.Content.push_back(llm::TextPart("first"));
  s->addMsg("p1", std::nullopt, u);
  EXPECT_FALSE(s->rewind("nope").ok());
  EXPECT_TRUE(s->rewind("p1").ok());
  loaded l = a.store().load("s1");
  ASSERT_FALSE(l.entries.empty());
  EXPECT_EQ(l.entries.back().T, "meta");
  EXPECT_EQ(l.entries.size(), 2u);  // the steered message, then the fresh meta
}

TEST(Session, ContextNoteOncePerCompaction) {
  pelmar::testkit::TempDir dir("native-session");
  Options opt;
  opt.Dir = dir.str();
  Agent a(std::move(opt));
  auto s = std::make_shared<session>(&a, "s1", std::vector<entry>{}, metaAt("/w"));
  run r;
  r.s = s;
  resolved m;
  m.Model.Window = 200000;  // compaction at 180000, the note from 144000
  r.model = m;
  auto notes = [&] {
    std::lock_guard l(s->mu);
    return std::count_if(s->entries.begin(), s->entries.end(), [](const entry& e) { return e.ContextNote; });
  };
  r.maybeNoteContext();
  EXPECT_EQ(notes(), 0);  // nothing measured yet
  s->setLastInput(180000, 1);
  r.maybeNoteContext();
  EXPECT_EQ(notes(), 0);  // at the compaction point itself
  s->setLastInput(150000, 1);
  r.maybeNoteContext();
  r.maybeNoteContext();
  EXPECT_EQ(notes(), 1);
  entry c;
  c.T = "compact";
  s->addEntry(c);
  r.maybeNoteContext();
  EXPECT_EQ(notes(), 2);
  std::lock_guard l(s->mu);
  EXPECT_EQ(s->entries.back().Msg->Content[0].Text.rfind("<system-reminder>Context usage: about 150000 of 200000 tokens.", 0), 0u);
}

TEST(Session, PastedImagesGoToAPrivateFolder) {
  pelmar::testkit::TempDir dir("native-session");
  Options opt;
  opt.Dir = dir.str();
  Agent a(std::move(opt));
  const std::string path = a.saveImage("aGk=", "image/svg+xml");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.substr(path.size() - 4), ".png");
  struct stat sb {};
  ASSERT_EQ(::stat(a.imagesDir().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  // A folder opened to others, or a link put in its place, is not used.
  ASSERT_EQ(::chmod(a.imagesDir().c_str(), 0777), 0);
  EXPECT_TRUE(a.saveImage("aGk=", "image/png").empty());
  pelmar::testkit::TempDir dir2("native-session");
  ::mkdir((dir2.str() + "/elsewhere").c_str(), 0700);
  ASSERT_EQ(::symlink((dir2.str() + "/elsewhere").c_str(), (dir2.str() + "/hoxel-native-images").c_str()), 0);
  Options opt2;
  opt2.Dir = dir2.str();
  Agent b(std::move(opt2));
  EXPECT_TRUE(b.saveImage("aGk=", "image/png").empty());
  EXPECT_TRUE(a.saveImage("not base64", "image/png").empty());
}

}  // namespace
}  // namespace hoxel::native

namespace hoxel::native {
namespace {

TEST(Run, EffortSent) {
  struct Case {
    std::vector<std::string> efforts;
    std::string thinking, dflt, chosen, want;
  } cases[] = {
      {{}, "", "", "whatever", "whatever"},
      {{"low", "high"}, "", "high", "low", "low"},
      {{"low", "high"}, "adaptive", "high", "off", "off"},
      {{"minimal", "low", "high"}, "", "high", "off", "minimal"},
      {{"low", "high"}, "", "high", "off", "low"},
      {{"low", "high"}, "", "high", "max", "high"},
      {{"low", "high"}, "", "high", "", "high"},
  };
  for (const Case& c : cases) {
    run r;
    resolved m;
    m.Model.Efforts = c.efforts;
    m.Model.Thinking = c.thinking;
    m.Model.DefaultEffort = c.dflt;
    r.model = m;
    r.effort = c.chosen;
    EXPECT_EQ(r.effortValue(), c.want) << c.chosen;
  }
}

TEST(Run, ContentBlocksToParts) {
  pelmar::testkit::TempDir dir("native-run");
  Options opt;
  opt.Dir = dir.str();
  opt.Config = [] {
    Config c;
    EXPECT_TRUE(pelmar::base::json::Decode(R"({"providers":[{"id":"p","baseUrl":"u","models":[{"id":"m","images":false}]}]})", c).ok());
    return c;
  };
  Agent a(std::move(opt));
  session s(&a, "s", {}, sessionMeta{});
  acp::ContentBlock link;
  link.type = "resource_link";
  link.uri = "file:///tmp/a.txt";
  acp::ContentBlock res;
  res.type = "resource";
  res.resource = acp::EmbeddedResource{};
  res.resource->uri = "file:///x/b.go";
  res.resource->text = "package b";
  auto parts = a.toParts({acp::ContentBlock::Text("one"), acp::ContentBlock::Text("two"), link, res,
                          acp::ContentBlock::Image("not base64", "image/png")},
                         s);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Text,
            "one\ntwo\n[The user attached a file or folder on this machine: /tmp/a.txt — open or process it with your "
            "tools]\n<file path=\"/x/b.go\">\npackage b\n</file>");
  parts = a.toParts({acp::ContentBlock::Image("aGk=", "image/png")}, s);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_NE(parts[0].Text.find("The current model cannot view images."), std::string::npos);
}

// A tool that records the threads its calls run on; with `meet` set, the
// calls wait for each other, so a parallel batch shows two running at once.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool meet = false;
  std::vector<std::thread::id> threads;
  tool make(std::string name, bool readOnly) {
    tool t;
    t.name = std::move(name);
    t.readOnly = readOnly;
    t.run = [this](const toolInvocation& inv, const bj::object& args) {
      std::unique_lock l(mu);
      threads.push_back(std::this_thread::get_id());
      most = std::max(most, ++running);
      cv.notify_all();
      if (meet) cv.wait_for(l, std::chrono::seconds(10), [&] { return most >= 2 || inv.ctx.Done(); });
      --running;
      return toolResult{"ran with " + pelmar::base::json::Write(args), {}, false, std::nullopt};
    };
    return t;
  }
};

TEST(Run, ParallelCallsShareABoundedSetOfThreads) {
  struct Case {
    const char* name;
    size_t n, limit;
    int failFrom;  // starts from this one on fail; -1: none
    bool ran;
  } cases[] = {
      {"more calls than threads", 40, 4, -1, true},
      {"fewer calls than threads", 3, 16, -1, true},
      {"only one thread could start", 10, 4, 1, true},
      {"no thread could start", 10, 4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::set<std::thread::id> threads;
    std::vector<int> done(c.n, 0);
    int starts = 0;
    auto start = [&](std::function<void()> fn) -> base::Result<std::thread> {
      if (c.failFrom >= 0 && starts++ >= c.failFrom) return base::Other("cannot start a thread: no more");
      return startThread(std::move(fn));
    };
    auto err = runBounded(c.n, c.limit, [&](size_t i) {
      std::lock_guard l(m);
      threads.insert(std::this_thread::get_id());
      done[i]++;
    }, start);
    EXPECT_EQ(err.has_value(), !c.ran);
    if (err) {
      EXPECT_EQ(err->Message(), "cannot start a thread: no more");
    }
    EXPECT_EQ(done, std::vector<int>(c.n, c.ran ? 1 : 0));
    EXPECT_LE(threads.size(), std::min(c.n, c.limit));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  }
}

TEST(Run, ToolBatchesParallelOnlyWhenAllReadOnly) {
  pelmar::testkit::TempDir dir("native-run");
  Options opt;
  opt.Dir = dir.str();
  Agent a(std::move(opt));
  auto s = std::make_shared<session>(&a, "s", std::vector<entry>{}, sessionMeta{});
  auto turn = s->begin();
  ASSERT_TRUE(turn.ok());
  Probe p;
  run r;
  r.s = s;
  r.tools = {p.make("read", true), p.make("edit", false)};
  auto toolTexts = [&] {
    std::vector<std::string> out;
    std::lock_guard l(s->mu);
    for (const entry& e : s->entries)
      if (e.Msg && e.Msg->Role == "tool") out.push_back(e.Msg->Content[0].Text);
    s->entries.clear();
    return out;
  };
  p.meet = true;
  ASSERT_TRUE(r.runTools(turn->first, {{"1", "read", ""}, {"2", "read", "{\"a\":1}"}, {"3", "nosuch", "{}"}}).ok());
  EXPECT_EQ(p.most, 2);
  p.meet = false;
  p.threads.clear();
  EXPECT_EQ(toolTexts(), (std::vector<std::string>{"ran with {}", "ran with {\"a\":1}", "unknown tool \"nosuch\""}));
  p.most = 0;
  ASSERT_TRUE(r.runTools(turn->first, {{"1", "read", "{}"}, {"2", "edit", "[1]"}, {"3", "edit", "{}"}}).ok());
  // In order, on the turn's own thread.
  EXPECT_EQ(p.threads, (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
  auto texts = toolTexts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1].rfind("invalid JSON arguments: ", 0), 0u);
  // An urgent message skips the calls not yet run.
  EXPECT_TRUE(s->enqueue("u", {acp::ContentBlock::Text("stop")}, true));
  ASSERT_TRUE(r.runTools(turn->first, {{"1", "edit", "{}"}, {"2", "edit", "{}"}}).ok());
  texts = toolTexts();
  EXPECT_EQ(texts[0].rfind("Not run: the user sent a message mid-turn", 0), 0u);
  // A cancelled turn leaves the calls interrupted and the batch "stopped".
  s->drainQueue();
  turn->first.Cancel();
  auto st = r.runTools(turn->first, {{"1", "edit", "{}"}});
  EXPECT_TRUE(pelmar::base::Is(st.error(), ErrStopped()));
  EXPECT_EQ(toolTexts(), (std::vector<std::string>{"Interrupted by the user before this tool call finished."}));
  turn->second();
}

}  // namespace
}  // namespace hoxel::native

namespace hoxel::native {
namespace {

// The context kept up to date entry by entry must be, byte for byte, the
// one built afresh from the whole history, through every way the history
// changes: tool calls and results, steering, compactions that keep some
// messages, a history rewritten by rewind or by answered calls, a clear,
// and entries added while the context is lent to a model call.
TEST(Session, KeptContextMatchesRebuiltOne) {
  pelmar::testkit::TempDir dir("native-index");
  Options opt;
  opt.Dir = dir.str();
  Agent a(std::move(opt));
  auto s = std::make_shared<session>(&a, "s1", std::vector<entry>{}, sessionMeta{});
  auto text = [](const std::string& role, const std::string& t, const std::string& id = "") {
    entry e;
    e.T = "msg";
    e.ID = id;
    llm::Message m;
    m.Role = role;
    if (role == "assistant") m.Text = t;
    else m.Content.push_back(llm::TextPart(t));
    e.Msg = std::move(m);
    return e;
  };
  auto call = [](const std::string& id) {
    entry e;
    e.T = "msg";
    llm::Message m;
    m.Role = "assistant";
    m.ToolCalls.push_back(llm::ToolCall{id, "read", "{}"});
    e.Msg = std::move(m);
    return e;
  };
  auto result = [](const std::string& id) {
    entry e;
    e.T = "msg";
    llm::Message m;
    m.Role = "tool";
    m.CallID = id;
    m.Content.push_back(llm::TextPart("contents of " + id));
    e.Msg = std::move(m);
    return e;
  };
  auto compaction = [](const std::string& summary, int64_t keep) {
    entry e;
    e.T = "compact";
    e.Summary = summary;
    e.Keep = keep;
    return e;
  };
  auto encode = [](const std::vector<llm::Message>& ms) {
    bj::array out;
    for (const llm::Message& m : ms) out.push_back(llm::ToJSON(m));
    return pelmar::base::json::Write(out);
  };
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    std::vector<entry> hist;
    {
      std::lock_guard l(s->mu);
      hist = s->entries;
    }
    const std::vector<llm::Message> want = buildContext(hist);
    int64_t wantChars = 0;
    for (const llm::Message& m : want) wantChars += msgSize(m);
    EXPECT_EQ(encode(s->contextMessages()), encode(want));
    auto [lent, chars] = s->lendContext();
    EXPECT_EQ(encode(lent), encode(want));
    EXPECT_EQ(chars, wantChars);
    s->returnContext(std::move(lent));
  };

  s->addEntry(text("user", "first", "m1"));
  check("one message");
  s->addEntry(call("c1"));
  s->addEntry(result("c1"));
  s->addEntry(call("c2"));
  EXPECT_EQ(s->takenCallIDs({{"c1", "read", ""}, {"c9", "read", ""}}), (std::set<std::string>{"c1"}));
  check("tool calls, one unanswered");
  s->answerUnanswered();
  check("the unanswered call answered at the end");
  entry steer = text("user", "also this", "m2");
  steer.Steer = true;
  s->addEntry(steer);
  s->saveMeta();
  check("a steering message and a meta entry");
  s->addEntry(compaction("so far: read c1", 2));
  check("a compaction keeping two messages");
  s->addEntry(text("assistant", "done"));
  s->addEntry(compaction("", 1));
  check("a compaction without a summary");
  s->addEntry(compaction("again", 99));
  check("a compaction keeping more than there is");

  // Entries added while the context is out with a model call.
  auto [lent, chars] = s->lendContext();
  s->addEntry(call("c3"));
  s->addEntry(result("c3"));
  EXPECT_EQ(encode(s->contextMessages()), [&] {
    std::lock_guard l(s->mu);
    return encode(buildContext(s->entries));
  }());
  s->returnContext(std::move(lent));
  check("entries added while lent");

  // A session opened from a history with a call in its middle left without
  // a result: the rewrite puts the result right after it.
  {
    std::vector<entry> hist;
    {
      std::lock_guard l(s->mu);
      hist = s->entries;
    }
    hist.insert(hist.end() - 1, call("c4"));
    s = std::make_shared<session>(&a, "s1", std::move(hist), sessionMeta{});
  }
  check("opened from a file");
  s->answerUnanswered();
  check("a result inserted inside the history");
  EXPECT_FALSE(s->notedSinceCompact());
  entry note = text("user", "context note");
  note.ContextNote = true;
  s->addEntry(note);
  EXPECT_TRUE(s->notedSinceCompact());
  s->addEntry(text("user", "later", "m3"));
  s->addEntry(text("assistant", "ok"));
  check("after a context note");
  ASSERT_TRUE(s->rewind("m3").ok());
  check("rewound to m3");
  EXPECT_TRUE(s->notedSinceCompact());
  {
    // As a clear does: a new id over a new history of the same length.
    std::lock_guard l(s->mu);
    const size_t n = s->entries.size();
    s->id = "s2";
    s->entries.clear();
    for (size_t i = 0; i < n; ++i) s->entries.push_back(text("user", "new " + std::to_string(i)));
  }
  check("cleared under a new id");
  EXPECT_FALSE(s->notedSinceCompact());
  EXPECT_TRUE(s->takenCallIDs({{"c1", "read", ""}}).empty());
}

}  // namespace
}  // namespace hoxel::native
