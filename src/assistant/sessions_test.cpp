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

std::vector<bj::object> jsonLines(const std::string& path) {
  std::vector<bj::object> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    bj::value v = bj::parse(line);
    out.push_back(v.as_object());
  }
  return out;
}

std::string str(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

std::vector<acp::ContentBlock> text(const std::string& s) { return {acp::ContentBlock::Text(s)}; }

chatlog::Event ev(std::string kind, bj::value update = nullptr, std::string error = "") {
  chatlog::Event e;
  e.Kind = std::move(kind);
  e.Update = std::move(update);
  e.Error = std::move(error);
  return e;
}

bj::value chunk(const std::string& t) {
  return bj::object{{"sessionUpdate", "agent_message_chunk"}, {"content", bj::object{{"type", "text"}, {"text", t}}}};
}

class Sessions : public AssistantFixture {
 protected:
  void SetUp() override {
    AssistantFixture::SetUp();
    useModel("");
  }

  // The active model: a configured one (provider empty) or a command-line agent.
  void useModel(const std::string& provider) {
    std::filesystem::create_directories(cfg->Dir);
    ASSERT_TRUE(cfg->Update([&](config::Settings& s) -> base::Status {
                     config::LLM m;
                     if (provider.empty()) {
                       m.ID = "m1";
                       m.Model = "test-model";
                       m.Api = "openai-completions";
                       m.BaseURL = "http://127.0.0.1:9";
                       m.APIKey = "k";
                       m.Reasoning = true;
                     } else {
                       m.ID = "cli:" + provider;
                       m.Provider = provider;
                       m.Model = provider;
                     }
                     s.Models = {m};
                     s.Active = m.ID;
                     return {};
                   })
                    .ok());
  }

  std::string chats() { return cfg->Dir + "/chats"; }
  std::string chatFile(const std::string& id) { return chats() + "/" + id + ".jsonl"; }
  std::string eventsFile(const std::string& id) { return chats() + "/" + id + ".events.jsonl"; }

  void writeFile(const std::string& path, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << body;
  }

  bool idle(Assistant& a, const std::string& id) { return !a.ChatRunning(id); }
};

// A new chat's first message records the engine session with the title
// taken from the message; the second writes nothing. The turn's usage, its
// settings, the session's metadata and tool server, the turn-end hook and
// the final answer come along.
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
  auto r = a->SendChatContent(ctx, "c1", "u1", false, text("  Fix   the\nsite check error please, it has been failing"));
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
  EXPECT_EQ(rec->settings(),
            (std::vector<std::string>{"model=pelmar/test-model", "effort=medium", "model=pelmar/test-model",
                                      "effort=medium"}));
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
  // The log counts as the list counts it: two messages, two finished turns.
  auto list = a->ListChats();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].messages, 4);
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

  writeFile(chatFile("titled"), R"({"type":"meta","timestamp":5,"title":"Mine","title_by":"user"})" "\n");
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

// A log that ends inside a turn gains a cancelled turn end on opening, the
// turn-end hook runs for it, and the opening push carries the whole log.
TEST_F(Sessions, InterruptedTurnIsClosedOnOpening) {
  writeFile(eventsFile("cut"),
            R"({"seq":1,"ts":1,"kind":"user","messageId":"m1","content":[{"type":"text","text":"hi"}]})" "\n"
            R"({"seq":2,"ts":2,"kind":"turn_start","messageId":"m1"})" "\n");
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
      "下面是这段对话之前的记录（之前在别的引擎上，或者会话断了重新接上），供你接着做。读完只回复「好」，不用做别的。\n\n<history>\n";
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
        ev("update", bj::object{{"sessionUpdate", "agent_thought_chunk"}, {"content", bj::object{{"type", "text"}, {"text", "t"}}}}),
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
TEST_F(Sessions, SteerStopAndRewind) {
  auto a = root({{"native", waitingTurn()}});
  EXPECT_EQ(a->WithdrawChat(ctx, "s", "x").error().Message(), "This chat isn't running");
  EXPECT_EQ(a->AnswerChat("s", "r", bj::object{}).error().Message(), "This chat isn't running");
  EXPECT_EQ(a->WaitTurn(ctx, "s").Err.error().Message(), "This chat isn't running");
  auto none = a->StopChat(ctx, "s");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Content.empty());
  EXPECT_EQ(a->ChatPrompt("s"), "");

  ASSERT_TRUE(a->SendChatContent(ctx, "s", "m1", false, text("first")).ok());
  EXPECT_TRUE(testkit::Eventually([&] { return a->chatStatus("s") == "running"; }));
  EXPECT_EQ(a->ChatStatuses(), (std::map<std::string, std::string>{{"s", "running"}}));
  EXPECT_EQ(a->DeleteChat("s").error().Message(), "The previous message in this chat is still running");
  EXPECT_TRUE(std::filesystem::exists(chatFile("s")));

  auto steer = a->SendChatContent(ctx, "s", "m2", false, text("second"));
  ASSERT_TRUE(steer.ok()) << steer.error().Message();
  EXPECT_TRUE(steer->Steered);
  EXPECT_EQ(a->ChatPrompt("s"), "first");
  EXPECT_EQ(madeOf("native")->prompts(), (std::vector<std::string>{"first", "second"}));

  ASSERT_TRUE(a->StopChat(ctx, "s").ok());
  EXPECT_TRUE(idle(*a, "s"));
  auto back = a->RewindChat(ctx, "s", "m1");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].at("text"), "first");
  auto rewound = a->OpenChat(ctx, "s");
  ASSERT_TRUE(rewound.ok());
  for (const auto& e : rewound->Events) EXPECT_NE(e.Kind, "user");

  // A title of blanks is refused; the chat is deleted once it is idle.
  EXPECT_EQ(a->SetTitle("s", "   ", "user").error().Message(), "The title is empty");
  ASSERT_TRUE(a->SetTitle("s", "Named", "user").ok());
  EXPECT_EQ(a->LoadChat("s")->at("title"), "Named");
  ASSERT_TRUE(a->DeleteChat("s").ok());
  EXPECT_FALSE(std::filesystem::exists(chatFile("s")));
  EXPECT_FALSE(std::filesystem::exists(eventsFile("s")));
  EXPECT_TRUE(a->ChatStatuses().empty());
  a->Reset();
}

// A chat file that names a session file outside the chats folder: deleting
// the chat leaves that file alone.
TEST_F(Sessions, DeleteRemovesOnlyTheChatsOwnFiles) {
  auto a = root();
  std::string outside = dir.str("precious.txt");
  writeFile(outside, "keep");
  writeFile(chatFile("d"), R"({"type":"meta","timestamp":1,"title":"t","pi_session":")" + outside + "\"}\n");
  writeFile(eventsFile("d"), "");
  ASSERT_TRUE(a->DeleteChat("d").ok());
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(chatFile("d")));
  EXPECT_FALSE(a->DeleteChat("d").ok());
  EXPECT_EQ(a->DeleteChat("../d").error().Message(), "Invalid chat id");
}

// A background turn: its question is answered for the absent user, and
// WaitTurn gives the final answer; a wait whose context ends stops the turn.
TEST_F(Sessions, UnattendedTurnsAndWaiting) {
  bj::array questions{bj::object{{"question", "Which?"}, {"options", bj::array{bj::object{{"label", "A"}}}}}};
  auto a = root({{"native", Script{false, {{Step::kAsk, "", questions}, {Step::kText, "Picked a default."}}, nullptr, {}}}});
  a->SetChatUnattended("bg", true);
  ASSERT_TRUE(a->SendChat(base::Context::Background(), "bg", "ubg", "do it", {}, false).ok());
  base::Context limited = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  TurnAnswer r = a->WaitTurn(limited, "bg");
  EXPECT_TRUE(r.Err.ok());
  EXPECT_EQ(r.Text, "Picked a default.");
  EXPECT_EQ(madeOf("native")->answers()[0].at("reason"), "replied");
  a->SetChatUnattended("bg", false);
  a->Reset();

  auto b = root({{"native", waitingTurn()}});
  ASSERT_TRUE(b->SendChatContent(ctx, "w", "", false, text("wait")).ok());
  base::Context brief = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  TurnAnswer cut = b->WaitTurn(brief, "w");
  ASSERT_FALSE(cut.Err.ok());
  EXPECT_EQ(cut.Err.error().kind(), base::Kind::kTimeout);
  EXPECT_TRUE(idle(*b, "w"));
  b->Reset();
}

// Twenty openings of one chat at once: one session, one record writing the
// log (the interrupted turn is closed once), no repeated seq.
TEST_F(Sessions, ConcurrentOpeningsMakeOneSession) {
  writeFile(eventsFile("race"),
            R"({"seq":1,"ts":1,"kind":"user","messageId":"m1","content":[{"type":"text","text":"hi"}]})" "\n"
            R"({"seq":2,"ts":2,"kind":"turn_start","messageId":"m1"})" "\n");
  auto a = root({{"native", Script{false, {{Step::kText, "a"}, {Step::kText, "b"}}, nullptr, {}}}});
  std::vector<std::thread> openers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 20; i++)
    openers.emplace_back([&] {
      if (!a->OpenChat(ctx, "race").ok()) ++failed;
    });
  for (auto& t : openers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(madeOf("native")->sessions().size(), 1u);
  ASSERT_TRUE(a->SendChatContent(ctx, "race", "m2", false, text("more")).ok());
  a->WaitTurn(ctx, "race");
  a->Reset();

  auto lines = jsonLines(eventsFile("race"));
  std::set<int64_t> seqs;
  int ends = 0;
  for (const auto& l : lines) {
    EXPECT_TRUE(seqs.insert(l.at("seq").to_number<int64_t>()).second) << bj::serialize(l);
    if (str(l, "kind") == "turn_end") ++ends;
  }
  EXPECT_EQ(ends, 2);  // the interrupted turn and the new one
}

// Reset stops the running turns side by side, without the assistant's lock:
// every turn is asked to stop before any stop has given up (one stop waits
// up to 20 s for its turn), and status answers meanwhile.
TEST_F(Sessions, ResetStopsChatsSideBySide) {
  auto a = root({{"native", Script{false, {{Step::kHang}}, nullptr, {}}}});
  const int n = 5;
  for (int i = 0; i < n; i++)
    ASSERT_TRUE(a->SendChatContent(ctx, "r" + std::to_string(i), "", false, text("go")).ok());
  ASSERT_TRUE(testkit::Eventually([&] { return a->RunningChats().size() == n; }));
  auto rec = madeOf("native");

  std::atomic<bool> done{false};
  std::thread reset([&] {
    a->Reset();
    done = true;
  });
  EXPECT_TRUE(testkit::Eventually([&] { return rec->cancels() >= n; }, std::chrono::seconds(10)));
  EXPECT_FALSE(done.load());
  std::atomic<bool> answered{false};
  std::thread status([&] {
    (void)a->RunningChats();
    (void)a->ChatStatuses();
    answered = true;
  });
  EXPECT_TRUE(testkit::Eventually([&] { return answered.load(); }, std::chrono::seconds(5)));
  rec->release();
  status.join();
  reset.join();
  EXPECT_TRUE(a->RunningChats().empty());
}

// A service killed during a turn: what it wrote stays, the chat shows the
// turn as cancelled, and the engine session recorded is resumed.
TEST_F(Sessions, RestartAfterAKillMidTurn) {
  auto a = root({{"native", waitingTurn()}});
  ASSERT_TRUE(a->SendChatContent(ctx, "k", "m1", false, text("long job")).ok());
  ASSERT_TRUE(testkit::Eventually([&] {
    auto lines = jsonLines(eventsFile("k"));
    return lines.size() >= 2 && str(lines.back(), "kind") == "turn_start";
  }));
  // The files as the kill leaves them.
  std::string copy = dir.str("after-kill");
  std::filesystem::copy(cfg->Dir, copy, std::filesystem::copy_options::recursive);
  a->Reset();
  std::vector<bj::object> before = jsonLines(copy + "/chats/k.events.jsonl");

  cfg = std::make_shared<config::Config>();
  cfg->Dir = copy;
  useModel("");
  auto b = root({{"native", Script{false, {}, nullptr, {"test-session-1"}}}});
  auto snap = b->OpenChat(ctx, "k");
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  ASSERT_EQ(snap->Events.size(), before.size() + 1);
  EXPECT_EQ(snap->Events.back().Kind, "turn_end");
  EXPECT_EQ(snap->Events.back().StopReason, "cancelled");
  EXPECT_EQ(snap->State.SessionID, "test-session-1");
  auto rec = madeOf("native");
  ASSERT_EQ(rec->sessions().size(), 1u);
  EXPECT_EQ(rec->sessions()[0].at("resume"), true);
  EXPECT_EQ(rec->sessions()[0].at("sessionId"), "test-session-1");
  auto after = jsonLines(copy + "/chats/k.events.jsonl");
  ASSERT_EQ(after.size(), before.size() + 1);
  for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(after[i], before[i]);
  // Resumed, the chat goes on without a hand-over.
  ASSERT_TRUE(b->SendChatContent(ctx, "k", "m2", false, text("again")).ok());
  b->WaitTurn(ctx, "k");
  EXPECT_EQ(rec->prompts(), (std::vector<std::string>{"again"}));
  EXPECT_EQ(jsonLines(copy + "/chats/k.jsonl").size(), 1u);
  b->Reset();
}

// The built-in engine against the fake model provider: a turn, then Reset
// and a new opening that resumes the session from the engine's own store.
TEST_F(Sessions, BuiltInEngineAgainstTheFakeProvider) {
  hoxel::fakellm::Server fake;
  ASSERT_TRUE(fake.Start().ok());
  Options o;
  std::string url = fake.URL();
  o.NativeConfig = [url](Assistant&) {
    hoxel::native::Config c;
    hoxel::native::Provider p;
    p.ID = "pelmar";
    p.BaseURL = url;
    hoxel::native::Model m;
    m.ID = "test-model";
    p.Models = {m};
    c.Providers = {p};
    c.DefaultModel = "pelmar/test-model";
    return c;
  };
  auto a = std::static_pointer_cast<Assistant>(New(cfg, o));
  ASSERT_TRUE(a->SendChatContent(ctx, "n", "m1", false, text("hello native")).ok());
  TurnAnswer first = a->WaitTurn(ctx, "n");
  ASSERT_TRUE(first.Err.ok()) << first.Err.error().Message();
  EXPECT_NE(first.Text.find("hello native"), std::string::npos) << first.Text;
  std::string session = str(jsonLines(chatFile("n"))[0], "acp_session");
  EXPECT_FALSE(session.empty());

  a->Reset();
  auto snap = a->OpenChat(ctx, "n");
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_EQ(snap->State.SessionID, session);
  ASSERT_TRUE(a->SendChatContent(ctx, "n", "m2", false, text("second question")).ok());
  TurnAnswer second = a->WaitTurn(ctx, "n");
  ASSERT_TRUE(second.Err.ok()) << second.Err.error().Message();
  // The resumed session still holds the first exchange: it goes to the model again.
  auto reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().body.find("hello native"), std::string::npos);
  EXPECT_NE(reqs.back().body.find("second question"), std::string::npos);
  EXPECT_EQ(reqs.back().body.find("<history>"), std::string::npos);
  EXPECT_EQ(jsonLines(chatFile("n")).size(), 1u);
  a->Reset();
}

}  // namespace
}  // namespace pelmar::assistant
