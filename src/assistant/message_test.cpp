/*
 * Runs SendMessage against fake sessions, a fake agent and a one-record project, then checks the
 * blocks that reached the sessions or the error that stopped them. The fixture's send() passes a
 * message for chat "c1" through the real assembly, with uploads written to a temporary folder. The
 * fake sessions keep what they were asked to do and can be told to fail or to answer that the
 * message was steered. Titles are made on a detached thread, so the recorded state is guarded by
 * mutexes and a title is waited for, not read straight after the send.
 */
#include "assistant/message.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "agent/fake.h"
#include "base/codec.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "media/images.h"
#include "media/uploads.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::assistant {
namespace {

namespace bj = boost::json;

// The PNG signature followed by plain text: enough for an upload to be stored under a .png name,
// though no picture could be decoded from it. The three tails differ, so the stored files get
// different hashes and each block can be traced to its source.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "one png";
const std::string kOtherPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "another png";
const std::string kRecordPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "a record's png";
const std::string kLocal = "0123456789abcdef0123456789abcdef";

// Chat sessions that record what a send asks of them.
class FakeSessions : public agent::FakeChatSessions {
 public:
  bool HasChat(const std::string&) override { return hasChat; }
  void SetChatUnattended(const std::string& id, bool on) override {
    std::lock_guard<std::mutex> lock(mu);
    unattended.emplace_back(id, on);
  }
  base::Result<agent::ChatSent> SendChatContent(const base::Context&, const std::string&, const std::string& messageID,
                                                bool, const std::vector<bj::value>& content) override {
    std::lock_guard<std::mutex> lock(mu);
    // Replaces the blocks of the previous send, so a test that sends twice must clear them before
    // it can show that the second send delivered nothing.
    blocks = content;
    return agent::ChatSent{messageID, steer};
  }
  base::Status SetChatEngine(const std::string& id, const std::string& engine) override {
    // Returns before the base class records anything, so the chat keeps the engine of the previous
    // send.
    if (!engineError.empty()) return base::Invalid(engineError);
    return FakeChatSessions::SetChatEngine(id, engine);
  }
  base::Status SetChatUser(const std::string& id, const std::string& user) override {
    if (!userError.empty()) return base::Invalid(userError);
    return FakeChatSessions::SetChatUser(id, user);
  }
  bool NeedsTitle(const std::string&) override { return needsTitle; }
  base::Result<std::string> GenerateTitle(const base::Context&, const std::string& first) override {
    // Called on the title thread while the test may be reading, hence the lock. The fixed,
    // non-empty answer makes SendMessage's thread go on to SetTitle.
    std::lock_guard<std::mutex> lock(mu);
    titled.push_back(first);
    return std::string("A title");
  }

  // Guards blocks, unattended and titled. The switches below it are set by the test between sends
  // and read on the sending thread, so they need no lock.
  std::mutex mu;
  std::vector<bj::value> blocks;
  std::vector<std::pair<std::string, bool>> unattended;
  std::vector<std::string> titled;
  bool hasChat = false, steer = false, needsTitle = true;
  std::string engineError, userError;
};

// Holds its sessions by value: the title thread's reference to the agent therefore keeps the
// sessions alive too, even after the test has dropped its own.
class SessionsAgent : public agent::FakeAgent {
 public:
  agent::ChatSessions* Sessions() override { return &sessions; }
  base::Status SetTitle(const std::string& chat, const std::string& title, const std::string& source) override {
    std::lock_guard<std::mutex> lock(titleMu);
    titles.push_back(chat + "|" + title + "|" + source);
    return base::Ok();
  }
  std::vector<std::string> Titles() {
    // Returns a copy made under the lock, because the test polls this while the title thread may
    // be appending.
    std::lock_guard<std::mutex> lock(titleMu);
    return titles;
  }
  FakeSessions sessions;
  std::mutex titleMu;
  std::vector<std::string> titles;
};

// A project with one table, "orders", whose record A1 has one local file.
class ordersProject : public refs::Project {
 public:
  explicit ordersProject(const testkit::TempDir& dir) : dir_(dir) {}
  std::optional<refs::Table> FindTable(std::string_view key) const override {
    if (key != "orders") return std::nullopt;
    return refs::Table{"orders", "Orders", bj::value()};
  }
  base::Result<std::optional<bj::object>> Get(const base::Context&, const std::string& key,
                                              const std::string& id) const override {
    // An unknown record is a successful result holding no object, not an error.
    if (key != "orders" || id != "A1") return std::optional<bj::object>();
    return std::optional<bj::object>(
        bj::object{{"id", "A1"}, {"title", "First"}, {"files", bj::array{bj::value("local:" + kLocal + ".png")}}});
  }
  std::string Dir() const override { return dir_.str("project"); }
  std::string LocalFilesDir() const override { return dir_.str("files"); }
  std::string WorkDir() const override { return ""; }

 private:
  const testkit::TempDir& dir_;
};

class Message : public ::testing::Test {
 protected:
  void SetUp() override {
    // The refusal tests compare English texts, so the locale is fixed here and reset in TearDown.
    // The attachments note is Chinese in either case, as promptFor does not translate it.
    i18n::SetLocale([] { return std::string("en"); });
    dir.Write("files/" + kLocal + ".png", kRecordPNG);
  }
  void TearDown() override { i18n::SetLocale(nullptr); }

  // Stores an upload as the uploads route does and answers its address.
  std::string upload(const std::string& bytes) {
    auto name = media::SaveUpload(dataDir, bytes);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(name.ok());
    return name.ok() ? media::UploadURL(*name) : "";
  }
  base::Result<agent::ChatSent> send(const std::shared_ptr<SessionsAgent>& ag, const agent::ChatMessage& msg) {
    return SendMessage(base::Context::Background(), ag, dataDir, project, "c1", msg);
  }

  // Must stay first: dataDir and project are initialised from it, and project keeps a reference to
  // it, so it also has to be destroyed last.
  testkit::TempDir dir{"message"};
  const std::string dataDir = dir.str("data");
  ordersProject project{dir};
  std::shared_ptr<SessionsAgent> agent = std::make_shared<SessionsAgent>();
};

// The blocks of a message come in a fixed order: the text, the content
// blocks (an inline image stored as an upload and kept), the addressed
// images, the note listing the attached files, the references with the
// images of their records, then the main view's page.
TEST_F(Message, BlocksInTheirOrder) {
  const std::string url = upload(kPNG);
  const std::string inline64 = base::Base64Encode(kOtherPNG);
  agent::ChatMessage msg;
  msg.messageId = "u1";
  msg.text = "  look at @orders:A1  ";
  // The leading space matters. Text blocks are joined without a separator before references are
  // looked up, giving "look at @orders:A1 here"; without the space the id would run into the next
  // word.
  msg.content = {bj::object{{"type", "text"}, {"text", " here"}},
                 bj::object{{"type", "image"}, {"data", inline64}, {"mimeType", "image/png"}}};
  msg.images = {url};
  msg.now = true;
  msg.mainView = "the page shown";
  auto sent = send(agent, msg);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  EXPECT_EQ(sent->messageId, "u1");

  // An upload's file name is the hash of its bytes plus the extension, so the path can be worked
  // out without asking the sender.
  const std::string inlinePath = media::UploadPath(dataDir, media::Sha256Hex(kOtherPNG) + ".png");
  const std::string addressedPath = media::UploadPath(dataDir, url.substr(url.rfind('/') + 1));
  EXPECT_TRUE(std::filesystem::exists(inlinePath));
  std::lock_guard<std::mutex> lock(agent->sessions.mu);
  const std::vector<bj::value>& got = agent->sessions.blocks;
  // Eight blocks: two texts, the inline image, the addressed image, the note, the references, the
  // record's image and the main view. It is an ASSERT because the lines below index into the list.
  ASSERT_EQ(got.size(), 8u) << base::json::Write(bj::array(got.begin(), got.end()));
  EXPECT_EQ(got[0], (bj::value{{"type", "text"}, {"text", "look at @orders:A1"}}));
  EXPECT_EQ(got[1], (bj::value{{"type", "text"}, {"text", " here"}}));
  EXPECT_EQ(got[2].at("data"), bj::value(inline64));
  EXPECT_EQ(got[3], (bj::value{{"type", "image"}, {"data", base::Base64Encode(kPNG)}, {"mimeType", "image/png"}}));
  // The inline image comes first because content is walked before the addressed images. The
  // record's image is not counted, since the note is built before references are resolved.
  EXPECT_EQ(got[4], (bj::value{{"type", "resource"},
                               {"resource",
                                {{"uri", "pelmar://attachments"},
                                 {"text", "[用户附了 2 张图片，本机文件：" + inlinePath + "、" + addressedPath +
                                              "；要放进项目（文章、资料库）用 pelmar upload 拿地址]"}}}}));
  EXPECT_EQ(got[5].at("resource").at("uri"), "pelmar://references");
  EXPECT_NE(std::string(got[5].at("resource").at("text").as_string()).find("@orders:A1  Orders「First」"),
            std::string::npos)
      << got[5];
  EXPECT_EQ(got[6],
            (bj::value{{"type", "image"}, {"data", base::Base64Encode(kRecordPNG)}, {"mimeType", "image/png"}}));
  EXPECT_EQ(got[7], (bj::value{{"type", "resource"},
                               {"resource", {{"uri", "pelmar://main-view"}, {"text", "the page shown"}}}}));
  // The user writes in the chat: it is attended again.
  ASSERT_EQ(agent->sessions.unattended.size(), 1u);
  EXPECT_EQ(agent->sessions.unattended[0], std::make_pair(std::string("c1"), false));
}

// Bad content and images over the budget send nothing.
TEST_F(Message, RefusedMessagesSendNothing) {
  const std::string url = upload(kPNG);
  // The same address repeated one time over the limit: the budget counts each use, not distinct
  // files, so 21 mentions of one small upload are refused.
  std::vector<std::string> tooMany(media::kMaxMessageImages + 1, url);
  struct Case {
    const char* name;
    std::vector<bj::value> content;
    std::vector<std::string> images;
    std::string want;
  };
  const Case cases[] = {
      {"one message carries a bounded number of images, however small its body", {}, tooMany, "at most 20 images"},
      {"a block without a type", {bj::object{{"text", "x"}}}, {}, "Invalid message content"},
      {"inline data that is not Base64",
       {bj::object{{"type", "image"}, {"data", "*not base64*"}}},
       {},
       "Invalid image data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<SessionsAgent>();
    agent::ChatMessage msg;
    msg.messageId = "u1";
    msg.content = c.content;
    msg.images = c.images;
    auto sent = send(fresh, msg);
    ASSERT_FALSE(sent.ok());
    EXPECT_NE(sent.error().Message().find(c.want), std::string::npos) << sent.error().Message();
    std::lock_guard<std::mutex> lock(fresh->sessions.mu);
    EXPECT_TRUE(fresh->sessions.blocks.empty()) << "nothing may be sent";
    // The chat's attended mark is changed only after all blocks are assembled, so a refused
    // message leaves it alone too.
    EXPECT_TRUE(fresh->sessions.unattended.empty());
  }
}

// When a send starts the automatic title.
TEST_F(Message, AutomaticTitle) {
  const std::string url = upload(kPNG);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> images;
    bool hadChat, steered, needs, titled;
  };
  // A title needs text that does not start with a slash, a chat that is new or a message that was
  // not steered, and sessions that still want one. So "steered into a new chat" is titled because
  // the chat is new, while "titled already" passes the first two conditions and stops at the last.
  const Case cases[] = {
      {"first message", "hello", {}, false, false, true, true},
      {"a command", "/compact", {}, false, false, true, false},
      {"only an image", "", {url}, false, false, true, false},
      {"steered into a chat that had a file", "more", {}, true, true, true, false},
      {"steered into a new chat", "more", {}, false, true, true, true},
      {"titled already", "hello", {}, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<SessionsAgent>();
    fresh->sessions.hasChat = c.hadChat;
    fresh->sessions.steer = c.steered;
    fresh->sessions.needsTitle = c.needs;
    agent::ChatMessage msg;
    msg.messageId = "u1";
    msg.text = c.text;
    msg.images = c.images;
    ASSERT_TRUE(send(fresh, msg).ok());
    if (c.titled) {
      // The send returns before the detached thread has set the title, so the test has to wait for
      // it.
      EXPECT_TRUE(testkit::Eventually([&] { return fresh->Titles().size() == 1; }));
      EXPECT_EQ(fresh->Titles(), (std::vector<std::string>{"c1|A title|auto"}));
    } else {
      std::lock_guard<std::mutex> lock(fresh->sessions.mu);
      EXPECT_TRUE(fresh->sessions.titled.empty());
    }
  }
}

TEST(MessageTexts, AttachmentsNote) {
  EXPECT_EQ(promptFor("", {}), "");
  EXPECT_EQ(promptFor("hi", {}), "hi");
  EXPECT_EQ(promptFor("", {"/a.png"}),
            "[用户附了 1 张图片，本机文件：/a.png；要放进项目（文章、资料库）用 pelmar upload 拿地址]");
  EXPECT_EQ(promptFor("hi", {"/a.png", "/b.jpg"}),
            "hi\n\n[用户附了 2 张图片，本机文件：/a.png、/b.jpg；要放进项目（文章、资料库）用 pelmar upload 拿地址]");
}

}  // namespace
}  // namespace pelmar::assistant

namespace pelmar::assistant {
namespace {

// A server deployment's sender: the chat first runs on the engine the
// account chose and records the account; a failure to set the engine sends
// nothing, one to record the sender is only logged.
TEST_F(Message, ASenderSetsTheChatsEngineAndUserBeforeTheSend) {
  agent::ChatMessage msg;
  msg.messageId = "u1";
  msg.text = "hi";
  msg.sender = agent::ChatSender{"u7", "node:n1/codex/o3#high"};
  ASSERT_TRUE(send(agent, msg).ok());
  EXPECT_EQ(agent->sessions.ChatEngine("c1"), "node:n1/codex/o3#high");
  EXPECT_EQ(agent->sessions.ChatUser("c1"), "u7");

  agent->sessions.userError = "disk full";
  msg.sender = agent::ChatSender{"u8", ""};
  EXPECT_TRUE(send(agent, msg).ok());
  // The engine is set before the user is recorded, so the empty engine took effect although
  // recording "u8" failed.
  EXPECT_EQ(agent->sessions.ChatEngine("c1"), "");

  agent->sessions.engineError = "Invalid chat id";
  {
    std::lock_guard<std::mutex> lock(agent->sessions.mu);
    // Removes what the earlier sends left, so that an empty list afterwards proves the refusal.
    // The lock ends with the block because a send that went through would take the same mutex on
    // this thread.
    agent->sessions.blocks.clear();
  }
  auto refused = send(agent, msg);
  ASSERT_FALSE(refused.ok());
  // userError is still set, but the engine's failure returns first, so its message is the one that
  // comes back.
  EXPECT_EQ(refused.error().Message(), "Invalid chat id");
  std::lock_guard<std::mutex> lock(agent->sessions.mu);
  EXPECT_TRUE(agent->sessions.blocks.empty());
}

}  // namespace
}  // namespace pelmar::assistant
