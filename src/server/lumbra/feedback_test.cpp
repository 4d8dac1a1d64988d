/*
 * Tests feedback records at three depths: building and shortening them from plain messages, the
 * rating route with its settle step, and the queue file with its retry loop. The fixture runs a
 * test server against a fake platform, with a fake agent that supplies chat c1 and notes the
 * ratings stored. Timers run on a manual clock, so a test advances it to make a settled rating
 * due. Sends then happen in a task of their own, so the tests poll for the recorded requests,
 * whereas direct calls of deliverFeedback and flushFeedback can be checked at once.
 */
#include "server/lumbra/feedback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/fake.h"
#include "base/json.h"
#include "lumbra/token.h"
#include "lumbra/workspace.h"
#include "server/handler_names.h"
#include "server/lumbra/platform_family.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/wait.h"

namespace pelmar::server::lumbra {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::apiRequest;
using testing::TestServer;

bj::value text(const std::string& t) { return bj::object{{"type", "text"}, {"text", t}}; }
bj::value tool(const std::string& name, bj::value input) {
  return bj::object{{"type", "dynamic-tool"}, {"toolName", name}, {"input", std::move(input)}};
}
bj::value msg(const std::string& id, const std::string& role, bj::array parts, const std::string& model = "") {
  bj::object m{{"id", id}, {"role", role}, {"parts", std::move(parts)}};
  if (!model.empty()) m["metadata"] = {{"stats", {{"model", model}}}};
  return m;
}

// A chat "c1" of a user message u1 and the reply a1, and the ratings stored.
class ChatAgent : public pelmar::agent::FakeAgent {
 public:
  base::Result<std::vector<bj::value>> ChatMessages(const std::string& id) override {
    // The route turns this error into a 404. SetFeedback below takes any chat id, as the route
    // reads the messages first.
    if (id != "c1") return base::NotExist("no chat " + id);
    std::lock_guard<std::mutex> lock(mu);
    return chat;
  }
  base::Status SetFeedback(const std::string& id, const std::string& m, const std::string& r) override {
    std::lock_guard<std::mutex> lock(mu);
    ratings.push_back(id + "/" + m + "/" + r);
    return base::Ok();
  }
  std::string Locale() override { return "en"; }
  std::vector<bj::value> chat = {msg("u1", "user", {text("  fix the page  ")}),
                                 msg("a1", "assistant", {text("Done:\n```js\nx()\n```\nall good")}, "m-1")};
  std::vector<std::string> ratings;
};

TEST(FeedbackRecord, WindowTextsAndTools) {
  testing::useEnglish();
  std::vector<bj::value> chat;
  chat.push_back(bj::value("not a message"));  // skipped, and not counted
  for (int i = 0; i < 45; i++)
    chat.push_back(msg("m" + std::to_string(i), i % 2 ? "assistant" : "user", {text("message " + std::to_string(i))}));
  chat.push_back(msg("s", "system", {text("left out")}));
  bj::array tools{text(std::string(1200, 'x'))};
  for (int i = 0; i < 45; i++) tools.push_back(tool("bash", bj::object{{"command", "ls " + std::to_string(i)}}));
  chat.push_back(msg("r", "assistant", tools, "gpt"));
  chat.push_back(msg("later", "user", {text("after")}));

  auto rec = buildFeedback("c", chat, "r", "down");
  ASSERT_TRUE(rec.ok()) << rec.error().Message();
  EXPECT_EQ(rec->model, "gpt");
  // 40 messages up to the reply; the system message among them is left out.
  ASSERT_EQ(rec->messages.size(), 39u);
  // Among the decoded messages m0 to m44 sit at 0 to 44, s at 45 and r at 46, so the window starts
  // at 46 + 1 - 40 = 7. The later message is past the reply and not included.
  EXPECT_EQ(rec->messages.front().text, "message 7");
  const fbMessage& last = rec->messages.back();
  EXPECT_EQ(last.text, std::string(1000, 'x') + "…");
  ASSERT_EQ(last.tools.size(), 31u);
  EXPECT_EQ(last.tools[29], "bash: ls 29");
  EXPECT_EQ(last.tools[30], "…15 more");

  std::string json = base::json::Write(base::json::ToValue(*rec));
  // Pins the key order. project_id is empty and therefore left out, so model comes right after
  // message_id; comment is written even when empty.
  EXPECT_EQ(json.substr(0, 80), R"({"source":"velmont","rating":"down","conversation_id":"c","message_id":"r","mode)");
  EXPECT_NE(json.find(R"(,"comment":""})"), std::string::npos);

  // A user message, an unknown id, and a reply id that names a user message last.
  for (const char* id : {"m0", "nope", ""}) {
    auto bad = buildFeedback("c", chat, id, "up");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), std::string("No such reply in this chat: ") + id);
  }
  // The search for the id runs from the end and stops at this user message, so the assistant
  // message r before it is not considered.
  chat.push_back(msg("r", "user", {}));
  EXPECT_FALSE(buildFeedback("c", chat, "r", "up").ok());

  // A long user message is cut at 4000 characters; other replies at 400.
  std::vector<bj::value> two = {msg("u", "user", {text(std::string(4100, 'u'))}),
                                msg("a0", "assistant", {text(std::string(500, 'a'))}), msg("a", "assistant", {})};
  rec = buildFeedback("c", two, "a", "up");
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->messages[0].text, std::string(4000, 'u') + "…");
  EXPECT_EQ(rec->messages[1].text, std::string(400, 'a') + "…");
  EXPECT_EQ(rec->messages[2].text, "");
}

TEST(FeedbackRecord, SummariesAndToolLines) {
  testing::useEnglish();
  // The first pair of fences closes on three of the four backticks, so one stays; the last fence
  // has no partner and stays as text.
  EXPECT_EQ(replySummary("a ```x\n```` b ```open", 100), "a (code)` b ```open");
  EXPECT_EQ(replySummary("  one\n\n two\t", 100), "one two");
  EXPECT_EQ(replySummary("abcdef", 3), "abc…");

  struct Case {
    const char* input;
    const char* want;
  };
  // command wins over path although it comes later in the input, an empty url is passed over for
  // fn, and with none of the known names the first non-empty string argument is used. A string
  // input is parsed as JSON first; the one here fails to parse, which leaves the name alone.
  const Case cases[] = {
      {R"({"path":"a.ts","command":"ls  -l\n x"})", "t: ls -l x"},
      {R"({"fn":"send","url":""})", "t: send"},
      {R"({"n":1,"other":"v"})", "t: v"},
      {R"({"n":1})", "t"},
      {R"("not an object")", "t"},
      {"null", "t"},
  };
  for (const Case& c : cases) {
    bj::value input = *base::json::Parse(c.input);
    EXPECT_EQ(toolLine(tool("t", input)), c.want) << c.input;
  }
  EXPECT_EQ(toolLine(tool("t", bj::object{{"query", std::string(90, 'q')}})), "t: " + std::string(80, 'q') + "…");
  EXPECT_EQ(toolLine(bj::object{{"toolName", "t"}}), "t");
}

// The route, the settle step and the queue against a fake platform.
class Feedback : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("PELMAR_DIR", ts.dir.string());  // the token files beside the queue
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    ASSERT_FALSE(fake.url().empty()) << fake.error();
    fake.State({{"tokens", bj::array{bj::object{{"access", "pat-fb"}}}}});
    ASSERT_TRUE(pelmar::lumbra::StoreStaticToken(fake.url(), "pat-fb").ok());
    // The server's login host must be the url the token was stored for, or ReadToken finds no
    // sign-in and deliveries are dropped.
    testing::tweakSettings(*ts.cfg, [&](config::Settings& set) { set.Lumbra = fake.url(); });
    ts.s.C().clock = &clock;
    ts.readyProject("p");
  }
  void TearDown() override { (void)pelmar::lumbra::Disconnect(fake.url()); }

  http::Recorder rate(const std::string& id, const std::string& rating, const std::string& chat = "c1") {
    return ts.serve(apiRequest("POST", "/_velmont/api/agent/chats/" + chat + "/feedback",
                               base::json::Write(bj::object{{"message_id", id}, {"rating", rating}})));
  }
  bj::array sent() { return fake.Requests("/api/p/ai/feedback"); }
  static bj::value body(const bj::value& req) { return *base::json::Parse(req.at("body").as_string()); }
  std::string queue() const {
    auto got = base::ReadFile(feedbackQueuePath(ts.s));
    return got.ok() ? *got : "";
  }
  fbPayload record(const std::string& chat, const std::string& id, const std::string& rating) {
    fbPayload r;
    r.conversation_id = chat;
    r.message_id = id;
    r.rating = rating;
    return r;
  }

  testkit::FakeLumbra fake{"127.0.0.5"};
  base::ManualClock clock;
  // Declared before ts, whose setup lambda reads it through this.
  std::shared_ptr<ChatAgent> agent = std::make_shared<ChatAgent>();
  TestServer ts{[](Registry& r) {
                  registerCore(r);
                  registerFeedback(r);
                  // The loop's sleep would also count in clock.Pending(), which the tests compare
                  // with exact numbers.
                  r.tasks.erase(kRetryFeedback);  // the test runs the passes itself
                },
                [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "p"; }); },
                [this](Services& sv) { sv.root = agent; }};
  testkit::ScopedEnv env;
};

TEST_F(Feedback, QuickChangesSendTheLastRating) {
  ASSERT_EQ(rate("a1", "up").code(), 200);
  // The second rating, at 2 s, moves the send from 5 s to 7 s.
  clock.Advance(2s);
  http::Recorder w = rate("a1", "down");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");
  clock.Advance(4s);  // 6 s after the first rating, 4 s after the second: nothing yet
  EXPECT_EQ(fake.Count("/api/p/ai/feedback"), 0);
  clock.Advance(1s);
  ASSERT_TRUE(testkit::Eventually([&] { return sent().size() == 1; }));
  clock.Advance(10s);
  bj::value got = body(sent()[0]);
  EXPECT_EQ(got.at("source"), "velmont");
  EXPECT_EQ(got.at("rating"), "down");
  EXPECT_EQ(got.at("conversation_id"), "c1");
  EXPECT_EQ(got.at("message_id"), "a1");
  EXPECT_EQ(got.at("model"), "m-1");
  EXPECT_EQ(got.at("context").at("api"), kAPILevel);
  EXPECT_EQ(got.at("context").at("os"), "linux");
  EXPECT_EQ(got.at("context").at("locale"), "en");
  EXPECT_EQ(got.at("project_id"), "p");
  EXPECT_EQ(got.at("messages"), *base::json::Parse(R"([{"role":"user","text":"fix the page"},)"
                                                   R"({"role":"assistant","text":"Done: (code) all good"}])"));
  EXPECT_EQ(sent()[0].at("headers").at("authorization"), "Bearer pat-fb");
  // Both ratings reach the agent at once; the settle step holds back just what goes to the
  // platform.
  EXPECT_EQ(agent->ratings, (std::vector<std::string>{"c1/a1/up", "c1/a1/down"}));

  // The same rating again is not sent; taking it back is.
  rate("a1", "down");
  // Past the 5 s delay the timer fires, finds "down" as the last rating sent and stops there. A
  // resend would show up as the second request below, where "none" is expected.
  clock.Advance(6s);
  rate("a1", "none");
  clock.Advance(6s);
  ASSERT_TRUE(testkit::Eventually([&] { return sent().size() == 2; }));
  EXPECT_EQ(body(sent()[1]).at("rating"), "none");
}

// The open project's template key joins the context at delivery, as it is
// then; a project without one sends none.
TEST_F(Feedback, TheProjectsTemplateAtDelivery) {
  const std::string dir = (ts.dir / "backends" / "p").string();
  const std::string blog = "git:https://templates.example/blog.git";
  ASSERT_TRUE(pelmar::lumbra::WriteProject(dir, "p", "P", blog, "").ok());
  ASSERT_EQ(rate("a1", "up").code(), 200);
  clock.Advance(5s);
  ASSERT_TRUE(testkit::Eventually([&] { return sent().size() == 1; }));
  bj::value got = body(sent()[0]);
  EXPECT_EQ(got.at("context").at("template"), blog.c_str());
  EXPECT_EQ(got.at("context").at("os"), "linux");

  ASSERT_TRUE(pelmar::lumbra::WriteProject(dir, "p", "P", "", "").ok());
  // The template key has just been overwritten with an empty one. This rating differs from the
  // first because an equal one would not be sent, and there would be no second request to look at.
  ASSERT_EQ(rate("a1", "down").code(), 200);
  clock.Advance(5s);
  ASSERT_TRUE(testkit::Eventually([&] { return sent().size() == 2; }));
  EXPECT_FALSE(body(sent()[1]).at("context").as_object().contains("template"));
}

TEST_F(Feedback, NothingSentWithoutAChange) {
  // A rating taken back before anything was sent sends nothing.
  rate("a1", "none");
  clock.Advance(6s);
  // The timer has fired and no new one was set: the "none" was dropped, not put off.
  EXPECT_EQ(clock.Pending(), 0u);
  // Bad requests store nothing.
  struct Case {
    const char* name;
    std::string chat, id, rating;
    int code;
    const char* error;
  };
  const Case cases[] = {
      {"a user message", "c1", "u1", "up", 400, "No such reply in this chat: u1"},
      {"no message", "c1", "zz", "up", 400, "No such reply in this chat: zz"},
      {"a missing chat", "c2", "a1", "up", 404, "no chat c2"},
  };
  for (const Case& c : cases) {
    http::Recorder w = rate(c.id, c.rating, c.chat);
    EXPECT_EQ(w.code(), c.code) << c.name;
    EXPECT_NE(w.body().find(c.error), std::string::npos) << c.name << ": " << w.body();
  }
  http::Recorder w = ts.serve(apiRequest("POST", "/_velmont/api/agent/chats/c1/feedback", "{"));
  EXPECT_EQ(w.code(), 400);
  // The "none" from the start is the one rating stored; each bad request fails before SetFeedback
  // and before a timer is set.
  EXPECT_EQ(agent->ratings, (std::vector<std::string>{"c1/a1/none"}));
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_EQ(sent().size(), 0u);
}

TEST_F(Feedback, FailuresAreQueuedAndRetried) {
  fake.Fault({{"path", "/api/p/ai/feedback"}, {"times", 1}, {"status", 500}, {"body", "{}"}});
  deliverFeedback(ts.s, record("c1", "a1", "up"));
  ASSERT_EQ(sent().size(), 1u);
  // Delivery finds no template key here and so adds no context, which is why the queued line
  // equals the plain record.
  std::string q = queue();
  EXPECT_EQ(q, base::json::Write(base::json::ToValue(record("c1", "a1", "up"))) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(feedbackQueuePath(ts.s).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Three of one reply, one of another and a broken line: the last of each reply is sent, once.
  queueFeedback(ts.s, record("c1", "a1", "down"));
  { std::ofstream(feedbackQueuePath(ts.s), std::ios::app) << "{broken\n"; }
  queueFeedback(ts.s, record("c1", "a2", "up"));
  queueFeedback(ts.s, record("c1", "a1", "none"));
  // The second send fails: only it stays queued.
  fake.Fault({{"path", "/api/p/ai/feedback"}, {"after", 1}, {"times", 1}, {"status", 500}, {"body", "{}"}});
  // The file now holds a1 up, a1 down, a broken line, a2 up and a1 none. That makes two sends: a1
  // none first, as a1 appeared first, then a2 up, which meets the fault.
  flushFeedback(ts.s, base::Context::Background());
  bj::array all = sent();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(body(all[1]).at("rating"), "none");
  EXPECT_EQ(body(all[1]).at("message_id"), "a1");
  // The broken line is gone too: the rewritten file holds just the failed record.
  EXPECT_EQ(queue(), base::json::Write(base::json::ToValue(record("c1", "a2", "up"))) + "\n");

  // The retry loop's pass sends it and removes the file.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  std::thread loop([&] { retryFeedback(ts.s, ctx); });
  // The loop must be asleep on the clock before it is advanced; a sleep begun after the advance
  // would still have 60 s to go, with nothing left to move the clock.
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(60s);
  EXPECT_TRUE(testkit::Eventually([&] { return !std::filesystem::exists(feedbackQueuePath(ts.s)); }));
  // The file is removed after the send, so once it is gone the fourth request has been recorded.
  EXPECT_EQ(sent().size(), 4u);
  // Cancelling ends the loop's sleep and retryFeedback returns, so the join can finish while ts
  // and clock still exist.
  ctx.Cancel();
  loop.join();

  // Signed out: a delivery is dropped, and a flush keeps the queue.
  ASSERT_TRUE(pelmar::lumbra::Disconnect(fake.url()).ok());
  deliverFeedback(ts.s, record("c1", "a3", "up"));
  // The pass above removed the file, so an empty queue shows that the record was dropped rather
  // than stored.
  EXPECT_EQ(queue(), "");
  queueFeedback(ts.s, record("c1", "a3", "up"));
  // Without a token the flush returns before it opens the file.
  flushFeedback(ts.s, base::Context::Background());
  EXPECT_NE(queue(), "");
  EXPECT_EQ(sent().size(), 4u);
}

}  // namespace
}  // namespace pelmar::server::lumbra
