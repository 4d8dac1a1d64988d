/*
 * Checks RenderNotify on its own and SendNotify against an HTTP server on loopback. The helpers
 * build the three inputs a send needs: a secret lookup, an event and a rule. The rendering test
 * compares exact JSON text. The sending tests go through the lookup, the address check, the
 * rendering and the post, then look at the recorded requests or the error message. Those messages
 * are compared in English, so the fixture fixes the locale before each test.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "i18n/i18n.h"
#include "inbox/inbox.h"
#include "testkit/http_peer.h"

namespace pelmar::inbox {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// A chat bot on loopback: records each post and answers as told.
class Bot {
 public:
  Bot()
      : server_([this](const testkit::TestRequest& r, testkit::TestConn& c) {
          {
            // The lock ends with this block, before the handler answers or sleeps, so posts() can
            // read while a reply is still held back.
            std::lock_guard<std::mutex> lock(mu_);
            posts_.push_back(r);
          }
          cv_.notify_all();
          if (sleep_) {
            while (!c.Stopping()) std::this_thread::sleep_for(10ms);
            return;
          }
          c.Respond(status_, {{"Content-Type", "text/plain"}}, answer_);
        }) {}
  std::string url() const { return server_.URL("/hook/T0KEN"); }
  // Applies to posts that arrive afterwards, so a test calls it before the send it is meant for.
  void answer(int status, std::string body) {
    status_ = status;
    answer_ = std::move(body);
  }
  void sleep() { sleep_ = true; }
  std::vector<testkit::TestRequest> posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<testkit::TestRequest> posts_;
  int status_ = 200;
  std::string answer_ = "ok";
  bool sleep_ = false;
  // Declared last: members are built in order and destroyed in reverse, so what the handler uses
  // exists before the server and outlives it.
  testkit::TestServer server_;
};

// Knows one name and gives nullopt for others. The lambda captures copies, so it may outlive the
// arguments.
SecretLookup secret(const std::string& name, const std::string& value) {
  return [=](const std::string& n) -> std::optional<std::string> {
    if (n != name) return std::nullopt;
    return value;
  };
}

// The text must be valid JSON, since the parse result is used unchecked. It lands under
// payload.json, where the templates look for it.
Event lead(const std::string& json) {
  Event e;
  e.ID = "e0123";
  e.Inbox = "leads";
  e.Source = {"hook", "webhook"};
  e.ReceivedAt.at = std::chrono::system_clock::now();
  e.DedupeKey = "k";
  e.Status = std::string(kPending);
  e.Payload = bj::object{{"method", "POST"}, {"json", *base::json::Parse(json)}};
  return e;
}

// SendNotify strips "secret:" and looks up BOT. An empty body selects the plain {"text": …}
// message.
NotifyDef rule(std::string text, std::string body = "") {
  return NotifyDef{"received", "secret:BOT", std::move(text), std::move(body)};
}

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
};

TEST_F(Notify, Templates) {
  const Event e = lead(R"({"name":"A","z":{"b":1,"a":"<x>"},"items":["p","q"]})");
  struct Case {
    std::string text, body, want;
  } cases[] = {
      {"New lead: {{ payload.json.name }} ({{payload.json.email}})", "", R"j({"text":"New lead: A ()"})j"},
      {"{{payload.json}}", "",
       R"({"text":"{\"items\":[\"p\",\"q\"],\"name\":\"A\",\"z\":{\"a\":\"\\u003cx\\u003e\",\"b\":1}}"})"},
      {"{{ payload.json.items.1 }}|{{payload.json.items.9}}|", "", R"({"text":"q||"})"},
      {"{{ a b }} {{}} {{{id}}} {id} {{ id }}}", "", R"({"text":"{{ a b }} {{}} {e0123} {id} e0123}"})"},
      {"{{text}}|{{attempts}}|{{status}}|{{source.type}}", "", R"({"text":"|0|pending|webhook"})"},
      {"Lead {{payload.json.name}}", R"({"msg_type":"text","content":{"text":"{{text}}","n":"{{attempts}}","k":3}})",
       R"({"content":{"k":3,"n":"0","text":"Lead A"},"msg_type":"text"})"},
      {"x", R"(["{{ payload.method }}", {"{{id}}": "{{ id }}"}, null, true, 1e2])",
       R"(["POST",{"{{id}}":"e0123"},null,true,100])"},
  };
  // In {{{id}}} the first brace has no path after its pair, so it is copied and the scan moves on
  // one character; {{id}} then matches, giving {e0123}. {{text}} is empty in the text itself and
  // becomes the rendered text only in a body. Object keys are not rendered, and 1e2 comes out as
  // 100.
  for (const auto& c : cases) {
    auto r = RenderNotify(rule(c.text, c.body), e);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST_F(Notify, Sending) {
  Bot bot;
  const Event e = lead(R"({"name":"A"})");
  auto ctx = base::Context::Background();
  // The secret trimmed; the post is JSON.
  auto st = SendNotify(ctx, secret("BOT", "  " + bot.url() + "\n"), rule("Hi {{payload.json.name}}"), e);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto posts = bot.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].target, "/hook/T0KEN");
  EXPECT_EQ(posts[0].header["content-type"], "application/json");
  EXPECT_EQ(posts[0].body, R"({"text":"Hi A"})");

  struct Case {
    std::string name;
    SecretLookup lookup;
    std::string error;
  } cases[] = {
      {"missing", secret("OTHER", bot.url()), "Secret BOT is missing: add the bot's webhook URL in Settings → Secrets"},
      {"blank", secret("BOT", " \n"), "Secret BOT is missing: add the bot's webhook URL in Settings → Secrets"},
      {"no lookup", {}, "Secret BOT is missing: add the bot's webhook URL in Settings → Secrets"},
      {"ftp", secret("BOT", "ftp://x"), "Secret BOT isn't a URL"},
      {"upper-case scheme", secret("BOT", "HTTPS://x"), "Secret BOT isn't a URL"},
  };
  // Each of these fails before the post, so the bot's count below stays at 1.
  for (const auto& c : cases) {
    auto r = SendNotify(ctx, c.lookup, rule("x"), e);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  EXPECT_EQ(bot.posts().size(), 1u);

  // A refusal: the status and the first 300 bytes of the answer.
  const std::string longBody = "  " + std::string(298, 'x') + std::string(500, 'y');
  // Two spaces and 298 x fill the 300 bytes read. Trimming comes after the cut, so 298 x remain
  // and no y shows.
  bot.answer(400, longBody);
  st = SendNotify(ctx, secret("BOT", bot.url()), rule("x"), e);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Notification failed: HTTP 400 " + std::string(298, 'x'));
  bot.answer(500, " busy \n");
  EXPECT_EQ(SendNotify(ctx, secret("BOT", bot.url()), rule("x"), e).error().Message(),
            "Notification failed: HTTP 500 busy");
  // 204 lies within 200 to 299, and success returns without reading a body.
  bot.answer(204, "");
  EXPECT_TRUE(SendNotify(ctx, secret("BOT", bot.url()), rule("x"), e).ok());
}

// The bot's address is the secret: failures to reach it never show it.
TEST_F(Notify, FailuresNameTheSecretOnly) {
  const Event e = lead("{}");
  std::string addr;
  {
    // The bot is destroyed at the end of this block, so the address outlives its server.
    Bot gone;
    addr = gone.url();
  }
  auto st = SendNotify(base::Context::Background(), secret("BOT", addr), rule("x"), e);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().find("/hook/T0KEN"), std::string::npos) << st.error().Message();
  EXPECT_NE(st.error().Message().find("secret BOT"), std::string::npos) << st.error().Message();

  // A bot that never answers is left when the caller's time is up.
  Bot sleepy;
  sleepy.sleep();
  // 300 ms is far below the client's own 15 seconds, so the caller's deadline ends the wait.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 300ms);
  st = SendNotify(ctx, secret("BOT", sleepy.url()), rule("x"), e);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::Kind::kTimeout) || base::Is(st.error(), base::Kind::kCanceled))
      << st.error().Message();
  EXPECT_EQ(st.error().Message().find("/hook/T0KEN"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace pelmar::inbox
