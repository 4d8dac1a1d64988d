/*
 * Drives the chat routes through a test server whose project holds a fake agent, so that what a
 * request becomes can be read back from the fake sessions. A request goes from the server's
 * handler to the route, from there into the fake, and its answer lands in a recorder, or for an
 * event stream in a writer the test can stall. The fake's fields are shared between the test and
 * the serving threads under one mutex, which a test must let go before it makes a request or joins
 * a stream. Streams run on threads of their own and end when the test cancels their context. The
 * commit message of a turn is tested as a plain function.
 */
#include "server/agent/acp.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/chat_sessions.h"
#include "agent/fake.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "brand/brand.h"
#include "nodes/registry.h"
#include "refs/refs.h"
#include "server/agent/routes.h"
#include "server/handler_names.h"
#include "server/project/main_view.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "wsgit/git.h"

namespace pelmar::server::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::apiRequest;
using testing::LogCapture;
using testing::TestServer;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "one png";
const std::string kOtherPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "another png";

// Chat sessions that record what the routes ask of them.
class FakeSessions : public pelmar::agent::FakeChatSessions {
 public:
  // Writes the log in pieces, as a real snapshot may, and stops at the first piece the sink
  // refuses. Events are numbered from 1: with `events` at 2 the list reads
  // {"seq":1,"kind":"user"},{"seq":2,"kind":"user"}.
  struct Snapshot : pelmar::agent::ChatSnapshot {
    int events = 0;
    bool WriteJSON(const std::function<bool(std::string_view)>& out) const override {
      if (!out(R"({"engine":"native","events":[)")) return false;
      for (int i = 0; i < events; ++i)
        if (!out((i ? "," : "") + base::Format(R"({"seq":%d,"kind":"user"})", i + 1))) return false;
      return out(R"(],"state":{"status":"idle"},"pending":null})");
    }
  };

  base::Result<std::shared_ptr<const pelmar::agent::ChatSnapshot>> OpenChat(const base::Context&,
                                                                            const std::string& id) override {
    if (id.find('.') != std::string::npos) return base::Invalid("Invalid chat id");
    auto s = std::make_shared<Snapshot>();
    std::lock_guard<std::mutex> lock(mu);
    // The count is copied under the lock, so a snapshot already handed out keeps its log when a
    // test changes `events` later.
    s->events = events;
    ++opens;
    return std::shared_ptr<const pelmar::agent::ChatSnapshot>(s);
  }
  base::Result<std::function<void()>> SubscribeChat(const base::Context&, const std::string&,
                                                    std::function<void(std::string)> fn) override {
    std::lock_guard<std::mutex> lock(mu);
    // There is one slot: a second subscription would replace the first one's callback. Tests of
    // several streams therefore check `subscribes` as well as what arrives.
    subscriber = std::move(fn);
    ++subscribes;
    // Runs when the chat's feed ends, long after this call has released `mu`, and takes the mutex
    // again. A test that holds `mu` while it joins the last stream would deadlock here.
    return std::function<void()>([this] {
      std::lock_guard<std::mutex> lock(mu);
      subscriber = nullptr;
    });
  }
  base::Result<pelmar::agent::ChatSent> SendMessage(const base::Context&, const std::string& id,
                                                    const pelmar::agent::ChatMessage& msg,
                                                    const refs::Project& refs) override {
    // Called before `mu` is taken, so a hook may run for long or look at the fake's fields itself.
    // It runs for a refused message too.
    if (onSend) onSend();
    std::lock_guard<std::mutex> lock(mu);
    // A refused message is not recorded, so `sent` counts the accepted ones alone.
    if (!sendError.empty()) return base::Invalid(sendError);
    // The project's records are queried during the call and their results stored, because `refs`
    // is a reference whose object is not known to outlive the call.
    sent.push_back({id, msg, refs.Dir(), refs.FindTable("orders").has_value()});
    return pelmar::agent::ChatSent{msg.messageId, steer};
  }

  // Calls the stream's subscriber, as the chat does on a change.
  bool Push(const std::string& push) {
    // The callback is copied under the lock and called outside it, so a subscription can start or
    // end meanwhile without waiting for the call. The result is false when no stream is
    // subscribed, which lets a test tell a push that went nowhere from one that was handed on.
    std::function<void(std::string)> fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      fn = subscriber;
    }
    if (!fn) return false;
    fn(push);
    return true;
  }

  // One message as it reached the sessions, with what its references read.
  struct Sent {
    std::string chat;
    pelmar::agent::ChatMessage msg;
    std::string refsDir;
    bool refsSeeOrders = false;
  };

  // Guards the fields below except `onSend`, which is read without it and so may change only while
  // no send is running.
  std::mutex mu;
  std::function<void(std::string)> subscriber;
  std::vector<Sent> sent;
  std::string sendError;
  std::function<void()> onSend;  // set before the first send; runs as a message reaches the sessions
  // `events` is the log length the next snapshot will show; the other two count calls, refused
  // chat ids not included in `opens`.
  int events = 1, opens = 0, subscribes = 0;
  bool steer = false;
};

class SessionsAgent : public pelmar::agent::FakeAgent {
 public:
  // Points into the agent itself, so it is valid as long as the agent is; the routes hold the
  // agent's shared pointer for the whole request.
  pelmar::agent::ChatSessions* Sessions() override { return &sessions; }
  FakeSessions sessions;
};

class ACP : public ::testing::Test {
 protected:
  void SetUp() override {
    view = ts.readyProject("shop");
    // Puts the fake where the routes look up the project's agent; without it they would not reach
    // these sessions.
    view.P().agent = agent;
  }
  http::Recorder api(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request r = apiRequest(method, "/_velmont/api/" + target, body);
    // The header names the project the request is for; the target is given relative to the API
    // prefix.
    r.header.Set("X-Pelmar-Project", "shop");
    return ts.serve(r);
  }

  TestServer ts{[](Registry& r) { registerAgent(r); }};
  Server view;
  std::shared_ptr<SessionsAgent> agent = std::make_shared<SessionsAgent>();
};

// In a server deployment each account's message runs on the engine that
// account chose for its chats (one on a computer it owns, else the server's
// own); the command-line user's carries no sender.
TEST(ACPServer, AnAccountsMessageCarriesItsSenderAndChosenEngine) {
  // Server mode is what makes the route attach a sender at all; with it off, each message goes
  // without one.
  TestServer ts([](Registry& r) { registerAgent(r); }, [](config::Config& cfg) { cfg.Server = true; });
  auto agent = std::make_shared<SessionsAgent>();
  Server view = ts.readyProject("shop");
  view.P().agent = agent;
  const testing::TestAccounts people = testing::signUp(ts.s);
  const auto* root = &people.admin;
  const auto* mia = &people.member;
  auto laptop = nodeRegistryOf(ts.s)->CreateFor("Laptop", mia->user.id);
  ASSERT_TRUE(laptop.ok());
  const std::string chosen = "node:" + laptop->record.id + "/codex/o3#high";
  ASSERT_TRUE(nodeRegistryOf(ts.s)->Engines().Set(mia->user.id, chosen).ok());
  // A choice of a computer that is not the account's own does not count.
  ASSERT_TRUE(nodeRegistryOf(ts.s)->Engines().Set(root->user.id, chosen).ok());

  struct Case {
    const char* who;
    std::string cookie, cliToken;
    // No value means the message carries no sender, which differs from a sender whose engine is
    // the empty string.
    std::optional<std::pair<std::string, std::string>> sender;  // user, engine
  };
  const Case cases[] = {
      {"a member with a choice", mia->token, "", std::pair{mia->user.id, chosen}},
      {"an admin choosing another's computer", root->token, "", std::pair{root->user.id, std::string()}},
      {"the command line", "", std::string(base::TrimSpace(testkit::ReadFile(ts.dir / "cli-token"))), std::nullopt},
  };
  for (const Case& c : cases) {
    http::Request r = apiRequest("POST", "/_velmont/api/agent/acp/c1/send", R"({"messageId":"u1","text":"hi"})");
    r.header.Set("X-Pelmar-Project", "shop");
    if (!c.cookie.empty()) r.header.Set("Cookie", "pelmar_session=" + c.cookie);
    if (!c.cliToken.empty()) r.header.Set("X-Pelmar-Token", c.cliToken);
    http::Recorder w = ts.serve(std::move(r));
    ASSERT_EQ(w.code(), 200) << c.who << ": " << w.body();
    // Held to the end of this round, since `sender` below refers into `sent`; it is released
    // before the next request, whose send needs the same mutex.
    std::lock_guard<std::mutex> lock(agent->sessions.mu);
    ASSERT_FALSE(agent->sessions.sent.empty()) << c.who;
    const auto& sender = agent->sessions.sent.back().msg.sender;
    ASSERT_EQ(sender.has_value(), c.sender.has_value()) << c.who;
    if (sender) {
      EXPECT_EQ(sender->user, c.sender->first) << c.who;
      EXPECT_EQ(sender->engine, c.sender->second) << c.who;
    }
  }
}

// A send hands the message over as the user wrote it, with the open
// project's records for its references, and answers what the sessions
// answer; a refused message is a 400 with its reason.
TEST_F(ACP, SendHandsTheMessageOver) {
  const std::filesystem::path tables = std::filesystem::path(projectWS(view).Dir) / "tables";
  std::filesystem::create_directories(tables);
  // Declares a table under the name the fake looks up, so `refsSeeOrders` turns true only if the
  // route passed this project's records.
  std::ofstream(tables / "orders.json") << R"({"name":"Orders","json_schema":{"type":"object"}})";
  // The blanks around the text and in the content block are there to show that nothing is trimmed
  // on the way.
  bj::value body = {{"messageId", "u1"},
                    {"text", "  look  "},
                    {"content", bj::array{bj::object{{"type", "text"}, {"text", " here"}}}},
                    {"images", bj::array{bj::value("/_velmont/uploads/x.png")}},
                    {"now", true}};
  // An edition whose main view shows a page: each message says which.
  testkit::TempDir edition("acp-edition");
  // Locals are destroyed in reverse order: the variable is restored first, then the brand is
  // reset, and the edition's folder goes last.
  edition.Write("edition.json", R"({"main_view":{"url":"https://site.example/app"}})");
  struct editionBack {
    ~editionBack() { brand::ResetForTest(); }  // after env, declared below, is restored
  } back;
  testkit::ScopedEnv env("PELMAR_EDITION", edition.str());
  brand::ResetForTest();
  setMainViewPage(ts.s, {"https://site.example/app/orders", "Orders"});
  auto w = api("POST", "agent/acp/c1/send", base::json::Write(body));
  ASSERT_EQ(w.code(), 200) << w.body();
  // The `steered` key is left out when false rather than written as false; the next send, with
  // `steer` on, shows it present.
  EXPECT_EQ(w.body(), "{\"messageId\":\"u1\"}\n");
  {
    std::lock_guard<std::mutex> lock(agent->sessions.mu);
    ASSERT_EQ(agent->sessions.sent.size(), 1u);
    const FakeSessions::Sent& got = agent->sessions.sent[0];
    EXPECT_EQ(got.chat, "c1");
    EXPECT_EQ(got.msg.messageId, "u1");
    EXPECT_EQ(got.msg.text, "  look  ");
    EXPECT_EQ(got.msg.content, (std::vector<bj::value>{bj::object{{"type", "text"}, {"text", " here"}}}));
    EXPECT_EQ(got.msg.images, (std::vector<std::string>{"/_velmont/uploads/x.png"}));
    EXPECT_TRUE(got.msg.now);
    EXPECT_EQ(got.msg.mainView,
              "用户发这条消息时，左侧主区域打开的页面是 https://site.example/app/orders（标题：Orders）。"
              "用户说「这个」「这里」「当前」时，多半指这个页面上的东西。");
    EXPECT_EQ(got.refsDir, projectWS(view).Dir);
    EXPECT_TRUE(got.refsSeeOrders) << "references read the project's declared tables";
    agent->sessions.steer = true;
  }
  w = api("POST", "agent/acp/c1/send", R"({"messageId":"u2","text":"more"})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"messageId\":\"u2\",\"steered\":true}\n");

  {
    std::lock_guard<std::mutex> lock(agent->sessions.mu);
    agent->sessions.sendError = "at most 20 images";
  }
  w = api("POST", "agent/acp/c1/send", R"({"messageId":"u3","text":"x"})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_NE(w.body().find("at most 20 images"), std::string::npos) << w.body();
  EXPECT_EQ(api("POST", "agent/acp/c1/send", R"({"messageId":)").code(), 400) << "a body that is not JSON";
  std::lock_guard<std::mutex> lock(agent->sessions.mu);
  // u1 and u2 were recorded; u3 was refused by the sessions, and the broken body was turned down
  // before it reached them.
  EXPECT_EQ(agent->sessions.sent.size(), 2u);
}

// A writer that blocks once told to, as a client that stopped reading.
// A send made while the project's repository is still being made in the
// background waits for that making, so that the first commit holds what was
// there before the turn; a making that fails is logged as it always was, and
// the send then goes on.
TEST_F(ACP, SendWaitsForTheRepository) {
  PELMAR_NEED_PART(testkit::GitMissing());
  testkit::GitSandbox sandbox;
  struct Case {
    std::string name;
    bool folder;  // the project folder exists
  };
  for (const Case& c : std::vector<Case>{{"a new project", true}, {"a folder that is gone", false}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = projectWS(view).Dir;
    // Clears what the earlier case left, its repository included, so each case starts from a
    // folder with no git history.
    std::filesystem::remove_all(dir);
    if (c.folder) {
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "a.txt") << "a\n";
    }
    testkit::Signal entered, release;
    // Holds the making at a known point: it reports its arrival, then waits for the test, at most
    // 60 seconds. The hook refers to locals of this round, so it has to be removed before they go.
    wsgit::SetEnsureHookForTest([&](const std::string& d) {
      if (d != dir.string()) return;
      entered.Set();
      release.Wait(std::chrono::seconds(60));
    });
    std::string subjects = "(not sent)";
    // Reads the git log at the moment the message arrives, which shows whether the first commit
    // was already there. The starting text tells a send that never arrived from a log that could
    // not be read.
    agent->sessions.onSend = [&] {
      testkit::GitResult log = testkit::RunGit(dir.string(), {"log", "--format=%s"});
      subjects = log.code == 0 ? log.out : "";
    };
    LogCapture logs;
    const AttachStep* step = view.C().handlers->AttachStepOf(kGitEnsure);
    ASSERT_NE(step, nullptr);
    // The step answers ok even when the folder is gone, because the making runs in the background
    // and its failure goes to the log.
    ASSERT_TRUE((*step)(view).ok());
    ASSERT_TRUE(entered.Wait());

    http::Recorder w;
    std::thread send([&] { w = api("POST", "agent/acp/c1/send", R"({"messageId":"u1","text":"hi"})"); });
    // An EXPECT, not an ASSERT: returning here would destroy a thread not yet joined, which
    // terminates the program, and would leave the making held.
    EXPECT_TRUE(testkit::Eventually([&] { return wsgit::EnsureWaitersForTest(dir.string()) == 1; }))
        << "the send waits for the repository";
    release.Set();
    send.join();
    // The join covers the send alone. Polling with a zero wait makes sure the background making is
    // over too before its hook is cleared.
    ASSERT_TRUE(testkit::Eventually([&] { return wsgit::WaitEnsured(dir.string(), 0ms); }));
    wsgit::SetEnsureHookForTest(nullptr);
    agent->sessions.onSend = nullptr;

    EXPECT_EQ(w.code(), 200) << w.body();
    if (c.folder) {
      EXPECT_EQ(subjects, "初始化：从 lumbra 拉下来的运营后台\n") << "the message went in after the first commit";
      EXPECT_EQ(logs.text().find("初始化项目的 git 失败"), std::string::npos) << logs.text();
    } else {
      // Polled, because the background task logs the failure after its making has returned, which
      // may be later than the end of the wait above.
      EXPECT_TRUE(testkit::Eventually([&] {
        return logs.text().find("初始化项目的 git 失败：git init failed") != std::string::npos;
      })) << logs.text();
    }
  }
}

// Stalls on push events alone, so snapshots still get through while it holds. Waiting on the
// condition variable gives up `mu_`, which is why the test can call `Blocked`, `Count` and `Hold`
// while a write is stuck.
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
  // The handler returns only when the stream ends, so it needs its own thread; cancelling `ctx`
  // plays the client going away.
  std::thread serving([&] { ts.s.Handler()(w, r); });
  ASSERT_TRUE(testkit::Eventually([&] { return w.Count("event: snapshot") == 1; }));
  EXPECT_EQ(w.Count(R"({"seq":1,"kind":"user"})"), 1u);

  w.Hold(true);
  ASSERT_TRUE(agent->sessions.Push(R"({"events":[{"seq":2}]})"));
  // Once the write is stuck, the stream's thread takes nothing more from its queue, so the pushes
  // that follow pile up.
  ASSERT_TRUE(testkit::Eventually([&] { return w.Blocked(); }));
  {
    std::lock_guard<std::mutex> lock(agent->sessions.mu);
    // Lengthens the log so the second snapshot can be told from the first: the pushes say
    // {"seq":3}, while only a snapshot writes {"seq":3,"kind":"user"}.
    agent->sessions.events = 3;
  }
  // Pushed from the test's own thread with the writer still held: if a push waited for the reader,
  // this loop would never finish.
  for (int i = 0; i < 300; ++i) agent->sessions.Push(R"({"events":[{"seq":3}]})");
  w.Hold(false);
  EXPECT_TRUE(testkit::Eventually([&] { return w.Count("event: snapshot") == 2; }));
  EXPECT_EQ(w.Count(R"({"seq":3,"kind":"user"})"), 1u) << "the fresh snapshot holds the log as it is now";
  ctx.Cancel();
  // Joined before `mu` is taken, since the ending stream needs that mutex to unsubscribe.
  serving.join();
  std::lock_guard<std::mutex> lock(agent->sessions.mu);
  // One opening for the start of the stream and one for the catch-up, however many pushes were
  // dropped.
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
    // The request is moved about by value, while the writer is captured by reference and must
    // outlive the thread.
    return std::thread([this, &w, r]() mutable { ts.s.Handler()(w, r); });
  };
  std::thread first = serve(w1, ctx1);
  // A stream joins the chat's feed before it writes its snapshot, so from here on the feed exists
  // for the second stream to find, and a later push reaches both.
  ASSERT_TRUE(testkit::Eventually([&] { return w1.Count("event: snapshot") == 1; }));
  std::thread second = serve(w2, ctx2);
  ASSERT_TRUE(testkit::Eventually([&] { return w2.Count("event: snapshot") == 1; }));

  ASSERT_TRUE(agent->sessions.Push(R"({"events":[{"seq":2}]})"));
  EXPECT_TRUE(testkit::Eventually([&] { return w1.Count(R"({"seq":2})") == 1 && w2.Count(R"({"seq":2})") == 1; }));
  ctx1.Cancel();
  // Waiting for the first stream to be gone makes the zero count below certain instead of a matter
  // of timing.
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
  // Exactly the limit, so it passes uncut; one more character gives the first 60 and "…". The case
  // with 汉 shows that characters are counted, not bytes: 汉 and 59 x make 60, though 汉 takes three
  // bytes in UTF-8.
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

}  // namespace
}  // namespace pelmar::server::agent
