// Chat sessions over scripted engines: what the chat file and the chat log
// hold after openings and messages, the hand-over to a new engine, turn
// control, waiting for a turn, concurrent openings, Reset without the lock,
// a restart after a kill, and one chat with the built-in engine against the
// fake model provider.
#include "assistant/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "assistant/sessions_fixture.h"
#include "assistant/test_fixture.h"
#include "base/file.h"
#include "base/json.h"
#include "hoxel/fakellm/fakellm.h"
#include "testkit/wait.h"

namespace pelmar::assistant {
namespace {

namespace bj = boost::json;
namespace acp = hoxel::acp;
namespace chatlog = hoxel::chatlog;
using testengine::Script;
using testengine::Step;

using sessions_testing::chunk;
using sessions_testing::ev;
using sessions_testing::jsonLines;
using sessions_testing::Sessions;
using sessions_testing::str;
using sessions_testing::text;

// A new chat's first message records the engine session with the title
// taken from the message; the second writes nothing. The turn's usage, its
// settings, the session's metadata and tool server, the turn-end hook and
// the final answer come along.
// A push's text is what the value tree of the push writes, for every shape
// a push has: new events (text that the writer escapes, nested updates,
// the members an event keeps), the whole log, a state, and nothing.
TEST(ChatPushes, TextIsWhatTheTreeWrites) {
  chatlog::Event user;
  user.Seq = 7;
  user.TS = 1700000000123;
  user.Kind = "user";
  user.MessageID = "u1";
  user.Content = {bj::object{{"type", "text"}, {"text", "<b>\"a & b\"</b> \u00e9\u4e2d \x01"}}};
  user.Steer = true;
  chatlog::Event update;
  update.Kind = "update";
  update.Update = bj::object{{"sessionUpdate", "agent_message_chunk"},
                             {"content", bj::object{{"type", "text"}, {"text", "1.5 and 1e21"}}},
                             {"n", 1.5},
                             {"big", 1e21}};
  chatlog::Event end;
  end.Kind = "turn_end";
  end.StopReason = "end_turn";
  end.DurationMs = 1200;
  end.ProviderUsage = bj::object{{"input_tokens", 3}};
  chatlog::State st;
  st.SessionID = "s1";
  st.Status = "running";
  st.ContextTokens = 10;
  st.TurnStarted = 5;
  const std::vector<std::pair<std::string, ChatPush>> cases = {
      {"nothing", ChatPush{}},
      {"one event", ChatPush{{update}, false, std::nullopt}},
      {"events", ChatPush{{user, update, end}, false, std::nullopt}},
      {"the whole log", ChatPush{{user, end}, true, std::nullopt}},
      {"an empty log", ChatPush{{}, true, std::nullopt}},
      {"a state", ChatPush{{}, false, st}},
      {"everything", ChatPush{{user}, true, st}},
  };
  for (const auto& [name, p] : cases) EXPECT_EQ(PushJSON(p), base::json::Write(base::json::ToValue(p))) << name;
}

TEST_F(Sessions, FirstMessageRecordsTheSessionOnce) {
  std::vector<TurnUsage> usage;
  std::mutex usageMu;
  Options o;
  o.RecordUsage = [&](const TurnUsage& u) {
    std::lock_guard<std::mutex> lock(usageMu);
    usage.push_back(u);
  };
  Script s{false,
           {{Step::kText, "Looking"}, {Step::kToolCall, "read"}, {Step::kText, "Done."}},
           bj::object{{"inputTokens", 100}, {"cachedReadTokens", 150}, {"outputTokens", 7}},
           {}};
  auto a = root({{"native", s}}, o);
  a->SetMCPURL("http://127.0.0.1:5/_velmont/mcp");
  std::atomic<int> ends{0};
  agent::Hooks hooks;
  hooks.OnTurnEnd = [&](const std::string& id, const bj::value& e) {
    if (id == "c1" && e.at("kind") == "turn_end") ++ends;
  };
  a->SetHooks(hooks);

  EXPECT_FALSE(a->HasChat("c1"));
  auto r =
      a->SendChatContent(ctx, "c1", "u1", false, text("  Fix   the\nsite check error please, it has been failing"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  TurnAnswer answer = a->WaitTurn(ctx, "c1");
  EXPECT_TRUE(answer.Err.ok());
  EXPECT_EQ(answer.Text, "Done.");

  auto lines = jsonLines(chatFile("c1"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(str(lines[0], "type"), "meta");
  EXPECT_EQ(str(lines[0], "acp_engine"), "native");
  EXPECT_EQ(str(lines[0], "acp_session"), "test-session-1");
  EXPECT_EQ(str(lines[0], "id"), "c1");
  EXPECT_EQ(str(lines[0], "title"), "Fix the site check error pleas…");
  EXPECT_FALSE(lines[0].contains("title_by"));

  ASSERT_TRUE(a->SendChatContent(ctx, "c1", "u2", false, text("again")).ok());
  a->WaitTurn(ctx, "c1");
  EXPECT_EQ(jsonLines(chatFile("c1")).size(), 1u);

  // The session's metadata and tool server.
  auto rec = madeOf("native");
  ASSERT_EQ(rec->sessions().size(), 1u);
  const bj::object req = rec->sessions()[0].as_object();
  EXPECT_EQ(req.at("_meta").at("chatId"), "c1");
  EXPECT_EQ(req.at("_meta").at("hoxel").at("mode"), "bypassPermissions");
  const bj::object mcp = req.at("mcpServers").at(0).as_object();
  EXPECT_EQ(mcp.at("url"), "http://127.0.0.1:5/_velmont/mcp?ask=0");
  EXPECT_EQ(mcp.at("headers").at(0).at("value"), bj::value("Bearer " + a->mcpToken()));
  // Settings before every new turn: the model and its effort.
  EXPECT_EQ(rec->settings(), (std::vector<std::string>{"model=pelmar/test-model", "effort=medium",
                                                       "model=pelmar/test-model", "effort=medium"}));
  // Usage: cached reads are taken out of the input.
  {
    std::lock_guard<std::mutex> lock(usageMu);
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].Chat, "c1");
    EXPECT_EQ(usage[0].Model, "test-model");
    EXPECT_EQ(usage[0].Input, 0);
    EXPECT_EQ(usage[0].CacheRead, 150);
    EXPECT_EQ(usage[0].Output, 7);
  }
  EXPECT_TRUE(testkit::Eventually([&] { return ends.load() == 2; }));
  // The log counts as the list counts it: two messages, two finished turns
  // (the file is written just after the turn is seen to end).
  EXPECT_TRUE(testkit::Eventually([&] {
    auto list = a->ListChats();
    return list.ok() && list->size() == 1 && (*list)[0].messages == 4;
  }));
  EXPECT_TRUE(a->HasChat("c1"));
  a->Reset();
}

// Without a seam of its own the assistant writes each priced turn to the
// data folder's usage log, and its usage report reads that log.
TEST_F(Sessions, TurnsGoToTheUsageLogAndTheReport) {
  Script s{false,
           {{Step::kText, "Done."}},
           bj::object{{"inputTokens", 100}, {"cachedReadTokens", 40}, {"outputTokens", 7}},
           {}};
  auto a = root({{"native", s}});
  auto before = a->Usage(1);
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_EQ(before->at("totals").at("requests"), 0);
  ASSERT_TRUE(a->SendChatContent(ctx, "c1", "u1", false, text("hello")).ok());
  a->WaitTurn(ctx, "c1");
  ASSERT_TRUE(testkit::Eventually([&] { return std::filesystem::exists(cfg->Dir + "/usage.jsonl"); }));
  auto lines = jsonLines(cfg->Dir + "/usage.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(str(lines[0], "chat"), "c1");
  EXPECT_EQ(str(lines[0], "model"), "test-model");
  EXPECT_EQ(lines[0].at("input"), 60);
  EXPECT_EQ(lines[0].at("cache_read"), 40);
  EXPECT_GT(lines[0].at("ts").to_number<int64_t>(), 0);
  auto after = a->Usage(1);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(after->at("totals").at("requests"), 1);
  EXPECT_EQ(after->at("models").at(0).at("model"), "test-model");
}

// An image-only first message is titled "Image"; a chat that has a title
// keeps it, and its session record carries no id or title.
TEST_F(Sessions, SessionRecordTitles) {
  auto a = root({{"native", Script{}}});
  std::vector<acp::ContentBlock> image{acp::ContentBlock::Image("iVBORw0KGgo=", "image/png")};
  ASSERT_TRUE(a->SendChatContent(ctx, "img", "", false, image).ok());
  a->WaitTurn(ctx, "img");
  EXPECT_EQ(str(jsonLines(chatFile("img"))[0], "title"), "Image");

  writeFile(chatFile("titled"), R"({"type":"meta","timestamp":5,"title":"Mine","title_by":"user"})"
                                "\n");
  ASSERT_TRUE(a->SendChatContent(ctx, "titled", "", false, text("hello")).ok());
  a->WaitTurn(ctx, "titled");
  auto lines = jsonLines(chatFile("titled"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[1].contains("id"));
  EXPECT_FALSE(lines[1].contains("title"));
  EXPECT_EQ(str(lines[1], "acp_session"), "test-session-2");

  // Bad input is refused before anything is opened.
  EXPECT_EQ(a->SendChatContent(ctx, "x", "", false, {}).error().Message(), "The message is empty");
  EXPECT_EQ(a->SendChatContent(ctx, "a.b", "", false, text("x")).error().Message(), "Invalid chat id");
  EXPECT_EQ(a->OpenChat(ctx, std::string(97, 'a')).error().Message(), "Invalid chat id");
  EXPECT_EQ(a->SubscribeChat(ctx, "a/b", [](const ChatPush&) {}).error().Message(), "Invalid chat id");
  auto missing = a->SendChat(ctx, "x", "", "", {dir.str("nope.png")}, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("Can't read image nope.png: ", 0), 0u) << missing.error().Message();
  a->Reset();
}

// A chat counts as running until its turn-end hook (the commit) is done, so
// that the service's shutdown waits for that too.
TEST_F(Sessions, RunningUntilTheTurnEndHookIsDone) {
  auto a = root({{"native", Script{}}});
  std::atomic<bool> release{false}, entered{false};
  agent::Hooks hooks;
  hooks.OnTurnEnd = [&](const std::string&, const bj::value&) {
    entered = true;
    while (!release) std::this_thread::yield();
  };
  a->SetHooks(hooks);
  ASSERT_TRUE(a->SendChatContent(ctx, "c1", "u1", false, text("hi")).ok());
  a->WaitTurn(ctx, "c1");
  ASSERT_TRUE(testkit::Eventually([&] { return entered.load(); }));
  EXPECT_EQ(a->RunningChats(), std::vector<std::string>{"c1"});
  release = true;
  EXPECT_TRUE(testkit::Eventually([&] { return a->RunningChats().empty(); }));
  a->Reset();
}

// A log that ends inside a turn gains a cancelled turn end on opening, the
// turn-end hook runs for it, and the opening push carries the whole log.
TEST_F(Sessions, InterruptedTurnIsClosedOnOpening) {
  writeFile(eventsFile("cut"),
            R"({"seq":1,"ts":1,"kind":"user","messageId":"m1","content":[{"type":"text","text":"hi"}]})"
            "\n"
            R"({"seq":2,"ts":2,"kind":"turn_start","messageId":"m1"})"
            "\n");
  auto a = root({{"native", Script{}}});
  std::atomic<int> ends{0};
  agent::Hooks hooks;
  hooks.OnTurnEnd = [&](const std::string& id, const bj::value& e) {
    if (id == "cut" && e.at("stopReason") == "cancelled" && e.at("error") == "interrupted") ++ends;
  };
  a->SetHooks(hooks);
  std::mutex pushMu;
  std::vector<ChatPush> pushes;
  auto unsub = a->SubscribeChat(ctx, "cut", [&](const ChatPush& p) {
    std::lock_guard<std::mutex> lock(pushMu);
    pushes.push_back(p);
  });
  ASSERT_TRUE(unsub.ok());

  auto snap = a->OpenChat(ctx, "cut");
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_EQ(snap->Engine, "native");
  ASSERT_EQ(snap->Events.size(), 3u);
  EXPECT_EQ(snap->Events[2].Kind, "turn_end");
  EXPECT_EQ(snap->Events[2].StopReason, "cancelled");
  EXPECT_EQ(snap->Events[2].Error, "interrupted");
  EXPECT_EQ(snap->Events[2].Seq, 3);
  EXPECT_EQ(jsonLines(eventsFile("cut")).size(), 3u);
  EXPECT_TRUE(testkit::Eventually([&] { return ends.load() == 1; }));
  {
    std::lock_guard<std::mutex> lock(pushMu);
    ASSERT_FALSE(pushes.empty());
    EXPECT_TRUE(pushes.back().Replace);
    EXPECT_EQ(pushes.back().Events.size(), 3u);
    ASSERT_TRUE(pushes.back().State.has_value());
    EXPECT_EQ(pushes.back().State->SessionID, "test-session-1");
  }
  // No session record for a chat that has sent nothing yet.
  EXPECT_FALSE(std::filesystem::exists(chatFile("cut")));
  (*unsub)();
  a->Reset();
}

// The active model moves from a configured model to Claude Code: the idle
// chat gets a new session on the new engine, recorded at once without a
// title, and its next message is preceded by the hand-over of the history.
TEST_F(Sessions, EngineKindChangeMakesANewSessionAndHandsOverHistory) {
  auto a = root({{"native", Script{false, {{Step::kText, "Hello back"}}, nullptr, {}}},
                 {"claude-code", Script{false, {{Step::kText, "ok"}}, nullptr, {}}}});
  ASSERT_TRUE(a->SendChatContent(ctx, "c", "u1", false, text("hi there")).ok());
  a->WaitTurn(ctx, "c");

  useModel("claude-code");
  auto snap = a->OpenChat(ctx, "c");
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_EQ(snap->Engine, "claude-code");
  auto lines = jsonLines(chatFile("c"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(str(lines[1], "acp_engine"), "claude-code");
  EXPECT_EQ(str(lines[1], "acp_session"), "test-session-1");
  EXPECT_FALSE(lines[1].contains("title"));

  ASSERT_TRUE(a->SendChatContent(ctx, "c", "u2", false, text("next")).ok());
  a->WaitTurn(ctx, "c");
  auto cc = madeOf("claude-code");
  auto prompts = cc->prompts();
  ASSERT_EQ(prompts.size(), 2u);
  const std::string intro =
      "下面是这段对话之前的记录（之前在别的引擎上，或者会话断了重新接上），供你接着做。读完只回复「好」，不用做别的。\n"
      "\n<history>\n";
  EXPECT_EQ(prompts[0].rfind(intro, 0), 0u) << prompts[0];
  EXPECT_NE(prompts[0].find("hi there"), std::string::npos);
  EXPECT_NE(prompts[0].find("Hello back"), std::string::npos);
  EXPECT_EQ(prompts[0].substr(prompts[0].size() - 11), "\n</history>");
  EXPECT_EQ(prompts[1], "next");
  // The hand-over's answer is not in the chat; the model equals its provider, so only the effort goes.
  int updates = 0;
  auto reopened = a->OpenChat(ctx, "c");
  ASSERT_TRUE(reopened.ok());
  for (const auto& e : reopened->Events) updates += e.Kind == "update";
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(cc->settings(), (std::vector<std::string>{"effort=medium"}));
  EXPECT_EQ(cc->sessions()[0].at("_meta").at("hoxel").at("mode"), "bypassPermissions");
  a->Reset();
}

// A chat's own thinking level, set through the chat sessions, decides the
// effort of its next turns; other chats keep the configured level, and once
// the level is removed the chat goes back to it.
TEST_F(Sessions, ChatThinkingLevelOverridesTheSettingForThatChat) {
  useModel("claude-code");
  auto a = root({{"claude-code", Script{false, {{Step::kText, "ok"}}, nullptr, {}}}});
  agent::ChatSessions* cs = a->Sessions();
  ASSERT_NE(cs, nullptr);
  auto turn = [&](const std::string& chat) {
    ASSERT_TRUE(a->SendChatContent(ctx, chat, "", false, text("go")).ok());
    agent::TurnAnswer r = cs->WaitTurn(ctx, chat);
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(r.text, "ok");
  };
  cs->SetChatThinking("c", "max");
  turn("c");
  turn("d");
  cs->SetChatThinking("c", "low");
  turn("c");
  cs->SetChatThinking("c", "");
  turn("c");
  EXPECT_EQ(madeOf("claude-code")->settings(),
            (std::vector<std::string>{"effort=high", "effort=medium", "effort=low", "effort=medium"}));
  a->Reset();
}

// A chat whose engine changed keeps the old one while its turn runs, and
// moves once the turn is over.
TEST_F(Sessions, RunningChatKeepsItsEngineUntilTheTurnEnds) {
  auto a = root({{"native", waitingTurn()}, {"claude-code", Script{}}});
  ASSERT_TRUE(a->SendChatContent(ctx, "busy", "m1", false, text("work")).ok());
  ASSERT_TRUE(testkit::Eventually([&] { return a->ChatRunning("busy"); }));
  useModel("claude-code");
  auto during = a->OpenChat(ctx, "busy");
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during->Engine, "native");
  ASSERT_TRUE(a->StopChat(ctx, "busy").ok());
  auto after = a->OpenChat(ctx, "busy");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Engine, "claude-code");
  a->Reset();
}

TEST(LastAnswer, TakesTheTextAfterTheLastToolCallOfTheLastTurn) {
  bj::value call = bj::object{{"sessionUpdate", "tool_call"}, {"toolCallId", "t"}};
  struct Case {
    const char* name;
    std::vector<chatlog::Event> events;
    std::string text;
    std::string err;
  };
  std::vector<Case> cases = {
      {"text, tool call, text",
       {ev("user"), ev("turn_start"), ev("update", chunk("first")), ev("update", call), ev("update", chunk(" second ")),
        ev("turn_end")},
       "second",
       ""},
      {"no turn end",
       {ev("turn_start"), ev("update", chunk("old")), ev("turn_start"), ev("update", chunk("now"))},
       "now",
       ""},
      {"failed turn", {ev("turn_start"), ev("update", chunk("half")), ev("turn_end", nullptr, "boom")}, "half", "boom"},
      {"later events after the turn end are not read",
       {ev("turn_start"), ev("update", chunk("a")), ev("turn_end"), ev("update", chunk("b"))},
       "a",
       ""},
      {"thoughts and odd updates change nothing",
       {ev("turn_start"), ev("update", chunk("x")),
        ev("update", bj::object{{"sessionUpdate", "agent_thought_chunk"},
                                {"content", bj::object{{"type", "text"}, {"text", "t"}}}}),
        ev("update", bj::value("junk")), ev("turn_end")},
       "x",
       ""},
      {"empty log", {}, "", ""},
  };
  for (const Case& c : cases) {
    TurnAnswer a = lastAnswer(c.events);
    EXPECT_EQ(a.Text, c.text) << c.name;
    EXPECT_EQ(a.Err.ok() ? "" : a.Err.error().Message(), c.err) << c.name;
  }
  EXPECT_EQ(claudeEffort("xhigh"), "high");
  EXPECT_EQ(claudeEffort("minimal"), "low");
  EXPECT_EQ(claudeEffort("medium"), "medium");
  EXPECT_EQ(imageType("/a/b/photo.JPG"), "image/jpeg");
  EXPECT_EQ(imageType("/a.b/photo"), "image/png");
}

// A message during a running turn steers it; stop, rewind, withdraw, and the
// operations on a chat that is not open.

}  // namespace
}  // namespace pelmar::assistant

namespace pelmar::assistant {
namespace {

using sessions_testing::Sessions;
using sessions_testing::text;
using testengine::Script;
using testengine::Step;

// What a rating reads: a chat's turns as user messages and replies, an older
// chat's stored messages, and the rating stored in the chat.
TEST_F(Sessions, ChatMessagesAndRatings) {
  Script s{false, {{Step::kText, "Looking"}, {Step::kToolCall, "read"}, {Step::kText, "Done."}}, {}, {}};
  auto a = root({{"native", s}});
  ASSERT_TRUE(a->SendChatContent(ctx, "c1", "u1", false, text("fix it")).ok());
  a->WaitTurn(ctx, "c1");
  // The log file is written just after the turn is seen to end.
  auto got = a->ChatMessages("c1");
  EXPECT_TRUE(testkit::Eventually([&] {
    got = a->ChatMessages("c1");
    return got.ok() && got->size() == 2 && (*got)[1].at("parts").as_array().size() == 3;
  }));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  const bj::object& user = (*got)[0].as_object();
  EXPECT_EQ(user.at("id"), "u1");
  EXPECT_EQ(user.at("parts").at(0).at("text"), "fix it");
  const bj::object& reply = (*got)[1].as_object();
  EXPECT_EQ(reply.at("id"), "u1:reply");
  EXPECT_EQ(reply.at("role"), "assistant");
  std::string kinds;
  for (const bj::value& p : reply.at("parts").as_array()) kinds += std::string(p.at("type").as_string()) + " ";
  EXPECT_EQ(kinds, "text dynamic-tool text ") << bj::serialize(reply);

  ASSERT_TRUE(a->SetFeedback("c1", "u1:reply", "up").ok());
  auto chat = a->LoadChat("c1");
  ASSERT_TRUE(chat.ok());
  EXPECT_EQ(chat->at("feedback").at("u1:reply"), "up");
  EXPECT_FALSE(a->SetFeedback("c1", "u1:reply", "sideways").ok());
  EXPECT_FALSE(a->SetFeedback("../x", "m", "up").ok());
  EXPECT_FALSE(a->ChatMessages("../x").ok());
  EXPECT_FALSE(a->ChatMessages("missing").ok());

  // An older chat keeps its messages in its file.
  std::ofstream(chatFile("old"))
      << R"({"type":"message","timestamp":1,"message":{"id":"r1","role":"assistant","parts":[]}})"
      << "\n";
  got = a->ChatMessages("old");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].at("id"), "r1");
  a->Reset();
}

}  // namespace
}  // namespace pelmar::assistant
