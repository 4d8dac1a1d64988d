// Chat sessions of an assistant while turns run: steering, stop and rewind,
// deletion, unattended turns, concurrent openings, reset, a restart after
// a kill mid-turn, and the built-in engine against the fake provider.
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

using sessions_testing::jsonLines;
using sessions_testing::Sessions;
using sessions_testing::str;
using sessions_testing::text;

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

  auto stopped = a->StopChat(ctx, "s");
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(idle(*a, "s"));
  if (stopped->RolledBack) {
    // On a busy machine the stop can come before the engine's first words:
    // the stop then takes the whole turn back itself and gives its messages.
    ASSERT_FALSE(stopped->Content.empty());
    EXPECT_EQ(stopped->Content[0].at("text"), "first");
  } else {
    auto back = a->RewindChat(ctx, "s", "m1");
    ASSERT_TRUE(back.ok()) << back.error().Message();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].at("text"), "first");
  }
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
  auto a =
      root({{"native", Script{false, {{Step::kAsk, "", questions}, {Step::kText, "Picked a default."}}, nullptr, {}}}});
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
            R"({"seq":1,"ts":1,"kind":"user","messageId":"m1","content":[{"type":"text","text":"hi"}]})"
            "\n"
            R"({"seq":2,"ts":2,"kind":"turn_start","messageId":"m1"})"
            "\n");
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
  for (int i = 0; i < n; i++) ASSERT_TRUE(a->SendChatContent(ctx, "r" + std::to_string(i), "", false, text("go")).ok());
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
