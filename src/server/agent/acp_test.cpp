#include "server/agent/acp.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/chat_sessions.h"
#include "agent/fake.h"
#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "media/images.h"
#include "media/uploads.h"
#include "server/agent/routes.h"
#include "server/test_util.h"
#include "testkit/wait.h"

namespace pelmar::server {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::apiRequest;
using testing::TestServer;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "one png";
const std::string kOtherPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "another png";

// Chat sessions that record what the routes ask of them.
class FakeSessions : public agent::ChatSessions {
 public:
  struct Snapshot : agent::ChatSnapshot {
    int events = 0;
    bool WriteJSON(const std::function<bool(std::string_view)>& out) const override {
      if (!out(R"({"engine":"native","events":[)")) return false;
      for (int i = 0; i < events; ++i)
        if (!out((i ? "," : "") + base::Format(R"({"seq":%d,"kind":"user"})", i + 1))) return false;
      return out(R"(],"state":{"status":"idle"},"pending":null})");
    }
  };

  base::Result<std::shared_ptr<const agent::ChatSnapshot>> OpenChat(const base::Context&,
                                                                    const std::string& id) override {
    if (id.find('.') != std::string::npos) return base::Invalid("Invalid chat id");
    auto s = std::make_shared<Snapshot>();
    std::lock_guard<std::mutex> lock(mu);
    s->events = events;
    ++opens;
    return std::shared_ptr<const agent::ChatSnapshot>(s);
  }
  base::Result<std::function<void()>> SubscribeChat(const base::Context&, const std::string&,
                                                    std::function<void(std::string)> fn) override {
    std::lock_guard<std::mutex> lock(mu);
    subscriber = std::move(fn);
    ++subscribes;
    return std::function<void()>([this] {
      std::lock_guard<std::mutex> lock(mu);
      subscriber = nullptr;
    });
  }
  bool HasChat(const std::string&) override { return hasChat; }
  std::string ChatPrompt(const std::string&) override { return ""; }
  void SetChatUnattended(const std::string& id, bool on) override {
    std::lock_guard<std::mutex> lock(mu);
    unattended.emplace_back(id, on);
  }
  base::Result<agent::ChatSent> SendChatContent(const base::Context&, const std::string&, const std::string& messageID,
                                                bool, const std::vector<bj::value>& content) override {
    std::lock_guard<std::mutex> lock(mu);
    blocks = content;
    hasChatWhenSent = hasChat;
    return agent::ChatSent{messageID, steer};
  }
  base::Result<bj::value> StopChat(const base::Context&, const std::string&) override { return bj::value(); }
  base::Result<bj::value> WithdrawChat(const base::Context&, const std::string&, const std::string&) override {
    return bj::value();
  }
  base::Result<bj::value> WithdrawLastChat(const base::Context&, const std::string&) override { return bj::value(); }
  base::Result<std::vector<bj::value>> RewindChat(const base::Context&, const std::string&,
                                                  const std::string&) override {
    return std::vector<bj::value>{};
  }
  base::Status AnswerChat(const std::string&, const std::string&, const bj::value&) override { return base::Ok(); }
  base::Status StopChatTask(const base::Context&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  base::Result<bool> BackgroundChatTool(const base::Context&, const std::string&, const std::string&) override {
    return true;
  }
  agent::TurnAnswer WaitTurn(const base::Context&, const std::string&) override { return {}; }
  void SetChatThinking(const std::string&, const std::string&) override {}
  bool NeedsTitle(const std::string&) override { return needsTitle; }
  base::Result<std::string> GenerateTitle(const base::Context&, const std::string& first) override {
    std::lock_guard<std::mutex> lock(mu);
    titled.push_back(first);
    return std::string("A title");
  }

  // Calls the stream's subscriber, as the chat does on a change.
  bool Push(const std::string& push) {
    std::function<void(std::string)> fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      fn = subscriber;
    }
    if (!fn) return false;
    fn(push);
    return true;
  }

  std::mutex mu;
  std::function<void(std::string)> subscriber;
  std::vector<bj::value> blocks;
  std::vector<std::pair<std::string, bool>> unattended;
  std::vector<std::string> titled;
  int events = 1, opens = 0, subscribes = 0;
  bool hasChat = false, hasChatWhenSent = false, steer = false, needsTitle = true;
};

class SessionsAgent : public agent::FakeAgent {
 public:
  agent::ChatSessions* Sessions() override { return &sessions; }
  base::Status SetTitle(const std::string& chat, const std::string& title, const std::string& source) override {
    std::lock_guard<std::mutex> lock(titleMu);
    titles.push_back(chat + "|" + title + "|" + source);
    return base::Ok();
  }
  std::vector<std::string> Titles() {
    std::lock_guard<std::mutex> lock(titleMu);
    return titles;
  }
  FakeSessions sessions;
  std::mutex titleMu;
  std::vector<std::string> titles;
};

class ACP : public ::testing::Test {
 protected:
  void SetUp() override {
    view = ts.readyProject("shop");
    view.P().agent = agent;
  }
  http::Recorder api(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request r = apiRequest(method, "/_velmont/api/" + target, body);
    r.header.Set("X-Pelmar-Project", "shop");
    return ts.serve(r);
  }
  std::string upload(const std::string& bytes) {
    auto w = api("POST", "agent/uploads", bytes);
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = base::json::Parse(w.body());
    return v.ok() ? std::string(v->at("url").as_string()) : "";
  }

  TestServer ts{[](Registry& r) { registerAgent(r); }};
  Server view;
  std::shared_ptr<SessionsAgent> agent = std::make_shared<SessionsAgent>();
};

// The blocks of a message come in a fixed order: the text, the content
// blocks (an inline image stored as an upload and kept), the addressed
// images, then the note listing the attached files.
TEST_F(ACP, MessageBlocksInTheirOrder) {
  const std::string url = upload(kPNG);
  const std::string inline64 = base::Base64Encode(kOtherPNG);
  bj::value body = {{"messageId", "u1"},
                    {"text", "  look  "},
                    {"content", bj::array{bj::object{{"type", "text"}, {"text", " here"}},
                                          bj::object{{"type", "image"}, {"data", inline64}, {"mimeType", "image/png"}}}},
                    {"images", bj::array{bj::value(url)}},
                    {"now", true}};
  auto w = api("POST", "agent/acp/c1/send", base::json::Write(body));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"messageId\":\"u1\"}\n");

  const std::string dataDir = ts.cfg->Dir;
  const std::string inlinePath =
      media::UploadPath(dataDir, media::Sha256Hex(kOtherPNG) + ".png");
  const std::string addressedPath = media::UploadPath(dataDir, url.substr(url.rfind('/') + 1));
  EXPECT_TRUE(std::filesystem::exists(inlinePath));
  std::lock_guard<std::mutex> lock(agent->sessions.mu);
  const std::vector<bj::value>& got = agent->sessions.blocks;
  ASSERT_EQ(got.size(), 5u) << base::json::Write(bj::array(got.begin(), got.end()));
  EXPECT_EQ(got[0], (bj::value{{"type", "text"}, {"text", "look"}}));
  EXPECT_EQ(got[1], (bj::value{{"type", "text"}, {"text", " here"}}));
  EXPECT_EQ(got[2].at("data"), bj::value(inline64));
  EXPECT_EQ(got[3], (bj::value{{"type", "image"}, {"data", base::Base64Encode(kPNG)}, {"mimeType", "image/png"}}));
  EXPECT_EQ(got[4], (bj::value{{"type", "resource"},
                               {"resource",
                                {{"uri", "pelmar://attachments"},
                                 {"text", "[用户附了 2 张图片，本机文件：" + inlinePath + "、" + addressedPath +
                                              "；要放进项目（文章、资料库）用 pelmar upload 拿地址]"}}}}));
  // The user writes in the chat: it is attended again.
  ASSERT_EQ(agent->sessions.unattended.size(), 1u);
  EXPECT_EQ(agent->sessions.unattended[0], std::make_pair(std::string("c1"), false));
}

// One message carries a bounded number of images, however small its body.
TEST_F(ACP, ImagesOfOneMessageAreCapped) {
  const std::string url = upload(kPNG);
  bj::array images;
  for (int i = 0; i <= media::kMaxMessageImages; ++i) images.push_back(bj::value(url));
  auto w = api("POST", "agent/acp/c1/send", base::json::Write(bj::value{{"messageId", "u1"}, {"images", images}}));
  EXPECT_EQ(w.code(), 400);
  EXPECT_NE(w.body().find("at most 20 images"), std::string::npos) << w.body();
  std::lock_guard<std::mutex> lock(agent->sessions.mu);
  EXPECT_TRUE(agent->sessions.blocks.empty()) << "nothing may be sent";
}

// When a send starts the automatic title.
TEST_F(ACP, AutomaticTitle) {
  const std::string url = upload(kPNG);
  struct Case {
    const char* name;
    std::string body;
    bool hadChat, steered, needs, titled;
  };
  const Case cases[] = {
      {"first message", R"({"messageId":"u1","text":"hello"})", false, false, true, true},
      {"a command", R"({"messageId":"u1","text":"/compact"})", false, false, true, false},
      {"only an image", R"({"messageId":"u1","images":[")" + url + R"("]})", false, false, true, false},
      {"steered into a chat that had a file", R"({"messageId":"u1","text":"more"})", true, true, true, false},
      {"steered into a new chat", R"({"messageId":"u1","text":"more"})", false, true, true, true},
      {"titled already", R"({"messageId":"u1","text":"hello"})", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<SessionsAgent>();
    view.P().agent = fresh;
    fresh->sessions.hasChat = c.hadChat;
    fresh->sessions.steer = c.steered;
    fresh->sessions.needsTitle = c.needs;
    auto w = api("POST", "agent/acp/c1/send", c.body);
    ASSERT_EQ(w.code(), 200) << w.body();
    if (c.titled) {
      EXPECT_TRUE(testkit::Eventually([&] { return fresh->Titles().size() == 1; }));
      EXPECT_EQ(fresh->Titles(), (std::vector<std::string>{"c1|A title|auto"}));
    } else {
      std::lock_guard<std::mutex> lock(fresh->sessions.mu);
      EXPECT_TRUE(fresh->sessions.titled.empty());
    }
  }
  // A title task still running holds its own reference to its assistant.
  view.P().agent = agent;
}

// A writer that blocks once told to, as a client that stopped reading.
class StalledWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int s) override { status_ = s; }
  bool Write(std::string_view data) override {
    std::unique_lock<std::mutex> lock(mu_);
    blocked_ = hold_ && data.find("event: push") != std::string_view::npos;
    cv_.wait(lock, [&] { return !hold_ || data.find("event: push") == std::string_view::npos; });
    blocked_ = false;
    body_ += data;
    cv_.notify_all();
    return true;
  }
  bool Flush() override { return true; }
  int status() const override { return status_; }
  bool wroteHeader() const override { return true; }

  bool Blocked() {
    std::lock_guard<std::mutex> lock(mu_);
    return blocked_;
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  size_t Count(std::string_view what) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (size_t at = body_.find(what); at != std::string::npos; at = body_.find(what, at + 1)) ++n;
    return n;
  }

 private:
  http::Header header_;
  int status_ = 200;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool blocked_ = false;
  std::string body_;
};

// More pushes than the stream's queue holds, waiting on a reader that does
// not read, end in one fresh snapshot instead of a lost event; the chat is
// never held up meanwhile.
TEST_F(ACP, StalledReaderGetsAFreshSnapshot) {
  StalledWriter w;
  http::Request r = apiRequest("GET", "/_velmont/api/agent/acp/c1/events");
  r.header.Set("X-Pelmar-Project", "shop");
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  r.ctx = ctx;
  std::thread serving([&] { ts.s.Handler()(w, r); });
  ASSERT_TRUE(testkit::Eventually([&] { return w.Count("event: snapshot") == 1; }));
  EXPECT_EQ(w.Count(R"({"seq":1,"kind":"user"})"), 1u);

  w.Hold(true);
  ASSERT_TRUE(agent->sessions.Push(R"({"events":[{"seq":2}]})"));
  ASSERT_TRUE(testkit::Eventually([&] { return w.Blocked(); }));
  {
    std::lock_guard<std::mutex> lock(agent->sessions.mu);
    agent->sessions.events = 3;
  }
  for (int i = 0; i < 300; ++i) agent->sessions.Push(R"({"events":[{"seq":3}]})");
  w.Hold(false);
  EXPECT_TRUE(testkit::Eventually([&] { return w.Count("event: snapshot") == 2; }));
  EXPECT_EQ(w.Count(R"({"seq":3,"kind":"user"})"), 1u) << "the fresh snapshot holds the log as it is now";
  ctx.Cancel();
  serving.join();
  std::lock_guard<std::mutex> lock(agent->sessions.mu);
  EXPECT_EQ(agent->sessions.opens, 2);
  EXPECT_FALSE(agent->sessions.subscriber) << "the stream's subscription ends with it";
}

// The streams open on one chat read one subscription: each gets every push,
// one leaving does not end the others', and the last one ends it.
TEST_F(ACP, StreamsOnOneChatShareOneSubscription) {
  StalledWriter w1, w2;
  base::Context ctx1 = base::Context::WithCancel(base::Context::Background());
  base::Context ctx2 = base::Context::WithCancel(base::Context::Background());
  auto serve = [&](StalledWriter& w, base::Context ctx) {
    http::Request r = apiRequest("GET", "/_velmont/api/agent/acp/c1/events");
    r.header.Set("X-Pelmar-Project", "shop");
    r.ctx = ctx;
    return std::thread([this, &w, r]() mutable { ts.s.Handler()(w, r); });
  };
  std::thread first = serve(w1, ctx1);
  ASSERT_TRUE(testkit::Eventually([&] { return w1.Count("event: snapshot") == 1; }));
  std::thread second = serve(w2, ctx2);
  ASSERT_TRUE(testkit::Eventually([&] { return w2.Count("event: snapshot") == 1; }));

  ASSERT_TRUE(agent->sessions.Push(R"({"events":[{"seq":2}]})"));
  EXPECT_TRUE(testkit::Eventually([&] { return w1.Count(R"({"seq":2})") == 1 && w2.Count(R"({"seq":2})") == 1; }));
  ctx1.Cancel();
  first.join();
  ASSERT_TRUE(agent->sessions.Push(R"({"events":[{"seq":3}]})"));
  EXPECT_TRUE(testkit::Eventually([&] { return w2.Count(R"({"seq":3})") == 1; }));
  EXPECT_EQ(w1.Count(R"({"seq":3})"), 0u);
  ctx2.Cancel();
  second.join();
  std::lock_guard<std::mutex> lock(agent->sessions.mu);
  EXPECT_EQ(agent->sessions.subscribes, 1);
  EXPECT_FALSE(agent->sessions.subscriber);
}

TEST(ACPTexts, CommitMessage) {
  const std::string sixty(60, 'x');
  struct Case {
    std::string prompt, want;
  };
  const Case cases[] = {
      {"你好", "助手：你好"},
      {"  first line\nsecond line", "助手：first line"},
      {"", "助手：（图片）"},
      {"   \n  ", "助手：（图片）"},
      {sixty, "助手：" + sixty},
      {sixty + "y", "助手：" + sixty + "…"},
      {"汉" + sixty, "助手：汉" + std::string(59, 'x') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(commitMessage(c.prompt), c.want) << c.prompt;
}

TEST(ACPTexts, AttachmentsNote) {
  EXPECT_EQ(promptFor("", {}), "");
  EXPECT_EQ(promptFor("hi", {}), "hi");
  EXPECT_EQ(promptFor("", {"/a.png"}), "[用户附了 1 张图片，本机文件：/a.png；要放进项目（文章、资料库）用 pelmar upload 拿地址]");
  EXPECT_EQ(promptFor("hi", {"/a.png", "/b.jpg"}),
            "hi\n\n[用户附了 2 张图片，本机文件：/a.png、/b.jpg；要放进项目（文章、资料库）用 pelmar upload 拿地址]");
}

}  // namespace
}  // namespace pelmar::server
