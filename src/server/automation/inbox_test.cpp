// Inboxes through the service: the webhook endpoint over the whole request
// chain, processing with a scripted function runtime, the retry and prune
// loop on a manual clock, and the inbox API. The bot is a loopback peer.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/codec.h"
#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "localfn/fake.h"
#include "lumbra/workspace.h"
#include "server/automation/inboxes.h"
#include "server/handler_names.h"
#include "server/test_util.h"
#include "testkit/file.h"
#include "testkit/http_peer.h"
#include "testkit/wait.h"

namespace pelmar::server::automation {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::apiRequest;
using testing::localRequest;
using testing::TestServer;

// A chat bot on loopback that records posts; it can hold its answers until
// released.
class Bot {
 public:
  Bot()
      : server_([this](const testkit::TestRequest& r, testkit::TestConn& c) {
          std::unique_lock<std::mutex> lock(mu_);
          posts_.push_back(r);
          cv_.notify_all();
          while (hold_ && !c.Stopping()) cv_.wait_for(lock, 10ms);
          lock.unlock();
          c.Respond(200, {{"Content-Type", "text/plain"}}, "ok");
        }) {}
  std::string url() const { return server_.URL("/bot/T0KEN"); }
  void hold(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  std::vector<testkit::TestRequest> posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<testkit::TestRequest> posts_;
  bool hold_ = false;
  testkit::TestServer server_;
};

const char kLeads[] = R"({"name":"Leads","handler":"leads.receive","sources":[{"id":"hook","type":"webhook"}]})";

class Inboxes : public ::testing::Test {
 protected:
  void SetUp() override {
    ts.s.C().clock = &clock;
    ASSERT_TRUE(pelmar::lumbra::WriteProject(dir(), "shop", "Shop", "", "2026-01-01T00:00:00Z").ok());
    put("inboxes/leads.json", kLeads);
    shop = ts.readyProject("shop");
    std::lock_guard<std::mutex> lock(fn->mu);
    fn->answer = [this](const localfn::FakeRuntime::Call& run) -> base::Result<localfn::Value> {
      std::unique_lock<std::mutex> lock(mu);
      const int n = ++calls;
      seen.push_back(run.name + " " + run.host.RunID.substr(0, 1) + " " + std::string(run.input.at("id").as_string()));
      runCv.wait(lock, [&] { return !holdRuns && !stuck.count(run.name); });
      if (n <= failFirst) return base::Error(base::Kind::kOther, "boom " + std::to_string(n));
      return localfn::Value(nullptr);
    };
  }

  static void fill(Registry& r) {
    registerCore(r);
    registerInboxes(r);
    r.tasks.erase(kRunInboxes);  // the tests run the loops themselves, on their clock
    r.tasks.erase(kRunInboxRelay);
  }

  void TearDown() override { holdHandlers(false); }

  std::string dir() { return (ts.dir / "backends" / "shop").string(); }
  // Handler runs wait (from their start) while held.
  void holdHandlers(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    holdRuns = on;
    if (!on) stuck.clear();
    runCv.notify_all();
  }
  // No work queued for the workers and none running.
  bool workDone() {
    inboxWork& q = inboxOf(ts.s).work;
    std::lock_guard<std::mutex> lock(q.mu);
    return q.jobs.empty() && q.running.empty();
  }
  void put(const std::string& rel, const std::string& text) { testkit::WriteFile(fs::path(dir()) / rel, text); }
  int callCount() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  // The token path of the first source of the first inbox.
  std::string path() {
    auto w = ts.serve(apiRequest("GET", "/_velmont/api/local/inboxes"));
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = base::json::Parse(w.body());
    return std::string(v->at("list").at(0).at("sources").at(0).at("path").as_string());
  }
  http::Recorder post(const std::string& target, const std::string& body,
                      const std::string& type = "application/json") {
    http::Request r = localRequest("POST", target, body);
    r.header.Set("Content-Type", type);
    return ts.serve(std::move(r));
  }
  inbox::Event event(const std::string& id, const std::string& inboxID = "leads") {
    auto e = inboxStore(ts.s, "shop")->Get(inboxID, id);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().Message());
    return e.ok() ? *e : inbox::Event{};
  }
  std::string idOf(const http::Recorder& w) {
    auto v = base::json::Parse(w.body());
    return v.ok() && v->is_object() && v->as_object().contains("id") ? std::string(v->at("id").as_string()) : "";
  }

  // Declared before the server, whose tasks use them until it is gone.
  base::ManualClock clock;
  std::mutex mu;
  int calls = 0;                  // guarded by mu
  int failFirst = 0;              // guarded by mu: the first n runs fail
  std::vector<std::string> seen;  // guarded by mu: "fn kind id"
  bool holdRuns = false;          // guarded by mu
  std::set<std::string> stuck;    // guarded by mu: handlers whose runs wait until taken out
  std::condition_variable runCv;
  std::shared_ptr<localfn::FakeRuntime> fn = std::make_shared<localfn::FakeRuntime>();
  static void shopByDefault(config::Config& cfg) {
    testing::tweakSettings(cfg, [](config::Settings& st) { st.Backend = "shop"; });
  }
  TestServer ts{fill, shopByDefault, [this](Services& sv) { sv.functions = fn; }};
  Server shop;
};

TEST_F(Inboxes, ListGivesStableTokenPaths) {
  put("inboxes/orders.json",
      R"({"handler":"orders.receive","keep_days":30,"notify":[{"when":"received","to":"secret:BOT","text":"x"}],
      "sources":[{"id":"a","type":"webhook","auth":{"kind":"hmac","header":"X-Sig","secret":"secret:K"}},{"id":"b","type":"webhook"}]})");
  put("inboxes/broken.json", R"({"handler":"receive"})");
  auto w = ts.serve(apiRequest("GET", "/_velmont/api/local/inboxes"));
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = *base::json::Parse(w.body());
  EXPECT_EQ(v.at("error"), "inboxes/broken.json: handler must be file.function (e.g. leads.receive)");
  EXPECT_EQ(v.at("dir"), "inboxes/");
  EXPECT_EQ(base::json::Write(v.at("types")), R"(["webhook"])");
  EXPECT_EQ(base::json::Write(v.at("relay")), R"({"on":false})");
  EXPECT_EQ(v.at("server"), false);
  const auto& list = v.at("list").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), "leads");
  EXPECT_EQ(list[0].at("name"), "Leads");
  EXPECT_EQ(list[0].at("keep_days"), 7);
  EXPECT_EQ(list[1].at("name"), "orders");
  EXPECT_EQ(list[1].at("keep_days"), 30);
  EXPECT_EQ(list[1].at("notify"), 1);
  EXPECT_EQ(list[1].at("sources").at(0).at("auth"), "hmac");
  EXPECT_EQ(list[1].at("sources").at(0).at("mode"), "push");
  EXPECT_FALSE(list[1].at("sources").at(1).as_object().contains("auth"));
  EXPECT_FALSE(list[0].as_object().contains("last_at"));

  std::vector<std::string> paths;
  for (const auto& in : list)
    for (const auto& src : in.at("sources").as_array()) paths.emplace_back(src.at("path").as_string());
  ASSERT_EQ(paths.size(), 3u);
  for (const std::string& p : paths) {
    ASSERT_EQ(p.size(), 8u + 32u) << p;
    EXPECT_EQ(p.substr(0, 8), "/_inbox/");
    EXPECT_EQ(p.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 8), std::string::npos) << p;
  }
  EXPECT_NE(paths[1], paths[2]);
  EXPECT_EQ(path(), paths[0]);  // the same on every call

  // The token file: 0600, keys in order.
  const fs::path file = ts.dir / "inbox-tokens.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = *base::ReadFile(file);
  std::vector<std::string> sorted(paths);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_LT(text.find("\"" + sorted[0].substr(8) + "\""), text.find("\"" + sorted[1].substr(8) + "\""));
  EXPECT_LT(text.find("\"" + sorted[1].substr(8) + "\""), text.find("\"" + sorted[2].substr(8) + "\""));
  EXPECT_NE(text.find("\n  \""), std::string::npos);  // two-space indentation

  // After a restart (a second core over the same data folder): the same
  // tokens, read from the file.
  TestServer again(fill, [&](config::Config& cfg) { cfg.Dir = ts.dir.string(); });
  EXPECT_EQ(*inboxToken(again.s, "shop", "leads", "hook"), paths[0].substr(8));
  EXPECT_EQ(*inboxToken(again.s, "shop", "orders", "b"), paths[2].substr(8));
  again.dir = ts.dir / "not-there";  // the data folder is ts's to remove
}

// A token file that does not parse is kept aside, not overwritten.
TEST_F(Inboxes, BrokenTokenFileIsKeptAside) {
  testkit::WriteFile(ts.dir / "inbox-tokens.json", "{\"abc\": {\"project\": ");
  const std::string p = path();
  EXPECT_EQ(p.size(), 40u);
  bool kept = false;
  for (const auto& e : fs::directory_iterator(ts.dir))
    if (e.path().filename().string().rfind("inbox-tokens.json.broken-", 0) == 0)
      kept = *base::ReadFile(e.path()) == "{\"abc\": {\"project\": ";
  EXPECT_TRUE(kept);
}

TEST_F(Inboxes, EndpointStoresOnceAndAnswersAtOnce) {
  Bot bot;
  ASSERT_TRUE(secretsOf(ts.s)->Set("BOT", bot.url()).ok());
  put("inboxes/leads.json", R"({"handler":"leads.receive","sources":[{"id":"hook","type":"webhook"}],
      "notify":[{"when":"received","to":"secret:BOT","text":"New lead: {{payload.json.name}}"}]})");
  const std::string p = path();
  bot.hold(true);  // the bot keeps its answer back: the sender's answer must not wait for it
  auto w = post(p + "/", R"({"name":"A"})");
  ASSERT_EQ(w.code(), 200) << w.body();
  const std::string id = idOf(w);
  EXPECT_EQ(w.body(), R"({"ok":true,"id":")" + id +
                          R"(","duplicate":false})"
                          "\n");
  EXPECT_EQ(id.size(), 21u);
  EXPECT_EQ(id[0], 'e');
  ASSERT_TRUE(testkit::Eventually([&] { return bot.posts().size() == 1; }));
  EXPECT_EQ(callCount(), 0);  // the handler runs after the notifications
  bot.hold(false);
  ASSERT_TRUE(testkit::Eventually([&] { return event(id).Status == "done"; }));
  EXPECT_EQ(bot.posts()[0].body, R"({"text":"New lead: A"})");
  EXPECT_TRUE(fs::exists(ts.dir / "workspaces/shop/inbox/leads/events" / (id + ".json")));

  // The same again: a duplicate, neither notified nor run again.
  w = post(p, R"({"name":"A"})");
  EXPECT_EQ(w.body(), R"({"ok":true,"id":")" + id +
                          R"(","duplicate":true})"
                          "\n");
  EXPECT_EQ(callCount(), 1);
  EXPECT_EQ(bot.posts().size(), 1u);
  const inbox::Event e = event(id);
  EXPECT_EQ(e.Attempts, 1);
  EXPECT_EQ(e.Payload.at("json").at("name"), "A");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"leads.receive i " + id});
}

TEST_F(Inboxes, EndpointRefusals) {
  const std::string p = path();
  put("inboxes/signed.json", R"({"handler":"a.b","sources":[{"id":"s","type":"webhook",
      "auth":{"kind":"hmac","header":"X-Signature","prefix":"sha256=","secret":"secret:HOOK"}}]})");
  ASSERT_TRUE(secretsOf(ts.s)->Set("HOOK", "k").ok());
  auto signedPath = "/_inbox/" + *inboxToken(ts.s, "shop", "signed", "s");
  auto gonePath = "/_inbox/" + *inboxToken(ts.s, "gone", "leads", "hook");
  struct Case {
    std::string name, target, body, signature;
    int status;
    std::string answer;
  } cases[] = {
      {"unknown token", "/_inbox/nosuchtoken", "{}", "", 404, R"({"ok":false,"error":"unknown inbox"})"},
      {"no such project", gonePath, "{}", "", 404, R"({"ok":false,"error":"project not available"})"},
      {"bad signature", signedPath, "{}", "sha256=00", 401, R"({"ok":false,"error":"unauthorized"})"},
      {"good signature", signedPath, "{}", "sha256=" + base::HexEncode(base::HMAC(base::Digest::kSHA256, "k", "{}")),
       200, ""},
      {"5 MiB", p, std::string(5242880, 'x'), "", 200, ""},
      {"5 MiB and a byte", p, std::string(5242881, 'x'), "", 413, R"({"ok":false,"error":"body too large"})"},
  };
  for (const auto& c : cases) {
    http::Request r = localRequest("POST", c.target, c.body);
    if (!c.signature.empty()) r.header.Set("X-Signature", c.signature);
    auto w = ts.serve(std::move(r));
    EXPECT_EQ(w.code(), c.status) << c.name << ": " << w.body();
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body(), c.answer + "\n") << c.name;
      EXPECT_EQ(w.header().Get("Content-Type"), "application/json; charset=utf-8") << c.name;
    }
  }
  // The inbox file deleted (or no longer parsing): the source is gone.
  fs::remove(fs::path(dir()) / "inboxes/leads.json");
  auto w = post(p, "{}");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "{\"ok\":false,\"error\":\"inbox source removed\"}\n");
}

// A handshake is answered and stores nothing.
TEST_F(Inboxes, EchoHandshake) {
  put("inboxes/leads.json",
      R"({"handler":"leads.receive","sources":[{"id":"hook","type":"webhook","verify":{"echo_query":"challenge"}}]})");
  auto w = ts.serve(localRequest("GET", path() + "?challenge=abc"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "abc");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(inboxStore(ts.s, "shop")->List("leads", 0)->empty());
}

TEST_F(Inboxes, ProcessingTriesThreeTimes) {
  const inbox::Def def = inbox::parseInboxes(dir()).defs.at(0);
  auto store = inboxStore(ts.s, "shop");
  auto stored = [&](const std::string& key) {
    inbox::Event e;
    e.Inbox = "leads";
    e.Source = {"hook", "webhook"};
    e.DedupeKey = key;
    e.Payload = bj::object{{"n", 1}};
    EXPECT_FALSE(*store->Put(e));
    return e.ID;
  };
  // Always failing: three passes, then failed with the third error.
  {
    std::lock_guard<std::mutex> lock(mu);
    failFirst = 100;
  }
  const std::string a = stored("a");
  for (int i = 0; i < 4; ++i) processInbox(ts.s, "shop", def);
  inbox::Event e = event(a);
  EXPECT_EQ(e.Status, "failed");
  EXPECT_EQ(e.Attempts, 3);
  EXPECT_EQ(e.Error, "boom 3");
  EXPECT_EQ(callCount(), 3);

  // Failing once, then done.
  {
    std::lock_guard<std::mutex> lock(mu);
    calls = 0;
    failFirst = 1;
  }
  const std::string b = stored("b");
  processInbox(ts.s, "shop", def);
  EXPECT_EQ(event(b).Status, "pending");
  EXPECT_EQ(event(b).Error, "boom 1");
  processInbox(ts.s, "shop", def);
  e = event(b);
  EXPECT_EQ(e.Status, "done");
  EXPECT_EQ(e.Attempts, 2);
  EXPECT_EQ(e.Error, "");
  ASSERT_TRUE(e.HandledAt.has_value());
  EXPECT_EQ(e.HandledAt->at, clock.Now());

  // No run host (the project's folder is gone): the event waits untouched.
  Detach(shop);
  fs::rename(dir(), dir() + "-gone");
  const std::string c = stored("c");
  processInbox(ts.s, "shop", def);
  e = event(c);
  EXPECT_EQ(e.Status, "pending");
  EXPECT_EQ(e.Attempts, 0);
}

TEST_F(Inboxes, NotifyFailuresAreRecordedAndStopNothing) {
  Bot bot;
  ASSERT_TRUE(secretsOf(ts.s)->Set("BOT", bot.url()).ok());
  put("inboxes/leads.json", R"({"handler":"leads.receive","sources":[{"id":"hook","type":"webhook"}],"notify":[
      {"when":"received","to":"secret:MISSING","text":"first"},{"when":"received","to":"secret:BOT","text":"second"}]})");
  const std::string id = idOf(post(path(), R"({"name":"A"})"));
  ASSERT_TRUE(testkit::Eventually([&] { return event(id).Status == "done"; }));
  ASSERT_EQ(bot.posts().size(), 1u);
  EXPECT_EQ(bot.posts()[0].body, R"({"text":"second"})");
  EXPECT_EQ(event(id).NotifyError, "Secret MISSING is missing: add the bot's webhook URL in Settings → Secrets");
  // The list shows the newest event's notification error.
  auto v = *base::json::Parse(ts.serve(apiRequest("GET", "/_velmont/api/local/inboxes")).body());
  EXPECT_EQ(v.at("list").at(0).at("notify_error"), bj::value(event(id).NotifyError));
  EXPECT_EQ(v.at("list").at(0).at("today"), 1);
}

// A notification that fails while a pass is running the event's handler:
// the event keeps both outcomes (neither write undoes the other), and its
// handler runs once.
TEST_F(Inboxes, NotificationAndPassKeepEachOthersFields) {
  Bot bot;
  ASSERT_TRUE(secretsOf(ts.s)->Set("BOT", bot.url()).ok());
  put("inboxes/leads.json", R"({"handler":"leads.receive","sources":[{"id":"hook","type":"webhook"}],"notify":[
      {"when":"received","to":"secret:BOT","text":"first"},{"when":"received","to":"secret:MISSING","text":"second"}]})");
  const inbox::Def def = inbox::parseInboxes(dir()).defs.at(0);
  const std::string p = path();
  bot.hold(true);
  holdHandlers(true);
  const std::string id = idOf(post(p, R"({"name":"A"})"));
  ASSERT_TRUE(testkit::Eventually([&] { return bot.posts().size() == 1; }));  // the notifications are under way
  std::thread pass([&] { processInbox(ts.s, "shop", def); });                 // and a pass runs the handler
  ASSERT_TRUE(testkit::Eventually([&] { return callCount() == 1; }));
  bot.hold(false);  // the notifications end: the second rule failed
  ASSERT_TRUE(testkit::Eventually([&] { return !event(id).NotifyError.empty(); }));
  holdHandlers(false);  // the handler ends
  pass.join();
  ASSERT_TRUE(testkit::Eventually([&] { return workDone(); }));
  const inbox::Event e = event(id);
  EXPECT_EQ(e.Status, "done");
  EXPECT_EQ(e.Attempts, 1);
  EXPECT_EQ(e.NotifyError, "Secret MISSING is missing: add the bot's webhook URL in Settings → Secrets");
  EXPECT_EQ(callCount(), 1);
}

// A backlog of four batches: one accepted event empties it, pass after
// pass, oldest first, without waiting for the loop's tick.
TEST_F(Inboxes, BacklogIsEmptiedWithoutTheTick) {
  auto store = inboxStore(ts.s, "shop");
  std::vector<std::string> ids;
  for (int i = 0; i < 4 * kInboxBatch; ++i) {
    inbox::Event e;
    e.Inbox = "leads";
    e.Source = {"hook", "webhook"};
    e.DedupeKey = "old" + std::to_string(i);
    e.ReceivedAt.at = clock.Now() - std::chrono::minutes(1000 - i);
    ASSERT_FALSE(*store->Put(e));
    ids.push_back(e.ID);
  }
  const std::string last = idOf(post(path(), R"({"name":"new"})"));
  ids.push_back(last);
  ASSERT_TRUE(testkit::Eventually([&] { return callCount() == 4 * kInboxBatch + 1 && workDone(); }))
      << callCount() << " handler runs";
  EXPECT_TRUE(store->Pending("leads", 0)->empty());
  std::vector<std::string> order;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& line : seen) order.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(order, ids);
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A burst of webhooks to several inboxes, while the bot keeps its answers
// back: every event is notified and handled, in the order it came within its
// inbox, and the service's threads grow with the inboxes, not the events.
TEST_F(Inboxes, BurstRunsOnAWorkerPerInbox) {
  Bot bot;
  ASSERT_TRUE(secretsOf(ts.s)->Set("BOT", bot.url()).ok());
  constexpr int kInboxes = 8, kEach = 30;
  std::vector<std::string> paths;
  for (int i = 0; i < kInboxes; ++i) {
    const std::string id = "in" + std::to_string(i);
    put("inboxes/" + id + ".json", R"({"handler":")" + id + R"(.receive","sources":[{"id":"hook","type":"webhook"}],
        "notify":[{"when":"received","to":"secret:BOT","text":")" +
                                       id + R"( {{payload.json.n}}"}]})");
    paths.push_back("/_inbox/" + *inboxToken(ts.s, "shop", id, "hook"));
  }
  bot.hold(true);
  const int before = threadCount();
  int most = before;
  std::map<std::string, std::vector<std::string>> sent;  // handler → event ids, in the order sent
  for (int n = 0; n < kEach; ++n) {
    for (int i = 0; i < kInboxes; ++i) {
      auto w = post(paths[i], R"({"n":)" + std::to_string(n) + "}");
      ASSERT_EQ(w.code(), 200) << w.body();
      sent["in" + std::to_string(i) + ".receive"].push_back(idOf(w));
      clock.Advance(1ms);  // receiving times in the order sent
      most = std::max(most, threadCount());
    }
  }
  ASSERT_TRUE(testkit::Eventually([&] { return bot.posts().size() >= size_t(kInboxes); }));
  most = std::max(most, threadCount());
  // The workers, and the bot's side of their connections.
  EXPECT_LE(most - before, 2 * kInboxes + 2) << "threads before the burst: " << before;
  bot.hold(false);
  ASSERT_TRUE(testkit::Eventually(
      [&] { return callCount() == kInboxes * kEach && bot.posts().size() == size_t(kInboxes * kEach); }, 60s));

  std::map<std::string, std::vector<std::string>> handled, notified;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& line : seen) {
      const size_t sp = line.find(' ');
      handled[line.substr(0, sp)].push_back(line.substr(line.rfind(' ') + 1));
    }
  }
  EXPECT_EQ(handled, sent);
  for (const auto& p : bot.posts()) {
    auto v = *base::json::Parse(p.body);
    const std::string text(v.at("text").as_string());
    notified[text.substr(0, text.find(' ')) + ".receive"].push_back(text.substr(text.find(' ') + 1));
  }
  ASSERT_EQ(notified.size(), size_t(kInboxes));
  for (const auto& [handler, texts] : notified) {
    std::vector<std::string> want;
    for (int n = 0; n < kEach; ++n) want.push_back(std::to_string(n));
    EXPECT_EQ(texts, want) << handler;
  }
  EXPECT_TRUE(testkit::Eventually([&] {
    for (const auto& [handler, ids] : sent)
      for (const std::string& id : ids)
        if (event(id, handler.substr(0, handler.find('.'))).Status != "done") return false;
    return true;
  }));
}

// More events waiting for their notifications than the queue holds: the
// others are kept and handled, and say why they were not notified.
TEST_F(Inboxes, FullQueueKeepsAndHandlesEvents) {
  Bot bot;
  ASSERT_TRUE(secretsOf(ts.s)->Set("BOT", bot.url()).ok());
  put("inboxes/leads.json", R"({"handler":"leads.receive","sources":[{"id":"hook","type":"webhook"}],
      "notify":[{"when":"received","to":"secret:BOT","text":"{{payload.json.n}}"}]})");
  {
    inboxWork& q = inboxOf(ts.s).work;
    std::lock_guard<std::mutex> lock(q.mu);
    q.maxWaiting = 2;
  }
  const std::string p = path();
  bot.hold(true);
  std::vector<std::string> ids;
  ids.push_back(idOf(post(p, R"({"n":0})")));
  ASSERT_TRUE(testkit::Eventually([&] { return bot.posts().size() == 1; }));  // a worker holds the first
  for (int n = 1; n <= 4; ++n) {
    clock.Advance(1ms);
    auto w = post(p, R"({"n":)" + std::to_string(n) + "}");
    ASSERT_EQ(w.code(), 200) << w.body();
    ids.push_back(idOf(w));
  }
  bot.hold(false);
  ASSERT_TRUE(testkit::Eventually([&] {
    for (const std::string& id : ids)
      if (event(id).Status != "done") return false;
    return bot.posts().size() >= 3;
  }));
  std::vector<std::string> texts;
  for (const auto& post : bot.posts()) texts.emplace_back(base::json::Parse(post.body)->at("text").as_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"0", "1", "2"}));
  for (int n = 0; n <= 4; ++n)
    EXPECT_EQ(event(ids[n]).NotifyError,
              n <= 2 ? "" : "Too many notifications were waiting: this event wasn't notified")
        << n;
}

// Five inboxes whose handler never ends hold up no other inbox: a new
// event of another inbox is handled, the loop passes the busy inboxes over
// to reach the later ones, and a retry of a held inbox's event answers at
// once with the event queued.
TEST_F(Inboxes, StuckInboxesHoldNoOtherUp) {
  std::vector<std::string> paths;
  for (const std::string id : {"a0", "a1", "a2", "a3", "a4", "m", "z"}) {
    put("inboxes/" + id + ".json", R"({"handler":")" + id + R"(.receive","sources":[{"id":"hook","type":"webhook"}]})");
    paths.push_back("/_inbox/" + *inboxToken(ts.s, "shop", id, "hook"));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    for (int i = 0; i < 5; ++i) stuck.insert("a" + std::to_string(i) + ".receive");
  }
  std::vector<std::string> held;
  for (int i = 0; i < 5; ++i) held.push_back(idOf(post(paths[i], R"({"n":1})")));
  ASSERT_TRUE(testkit::Eventually([&] { return callCount() == 5; }));  // every stuck handler is running

  // A new event of another inbox.
  const std::string fresh = idOf(post(paths[5], R"({"n":2})"));
  EXPECT_TRUE(testkit::Eventually([&] { return event(fresh, "m").Status == "done"; }));

  // The loop: a pending event of a held inbox, and one of an inbox after
  // them in name order that only the loop will pass.
  auto store = inboxStore(ts.s, "shop");
  inbox::Event waiting, later;
  waiting.Inbox = "a0";
  waiting.DedupeKey = "w";
  later.Inbox = "z";
  later.DedupeKey = "l";
  ASSERT_FALSE(*store->Put(waiting));
  ASSERT_FALSE(*store->Put(later));
  startTask(ts.s, runInboxes);
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(30s);
  EXPECT_TRUE(testkit::Eventually([&] { return event(later.ID, "z").Status == "done"; }));

  // A retry of the held inbox's event answers at once.
  std::atomic<int> code{0};
  std::string body;
  std::thread retry([&] {
    auto w = ts.serve(apiRequest("POST", "/_velmont/api/local/inboxes/a0/events/" + held[0] + "/retry"));
    body = w.body();
    code = w.code();
  });
  EXPECT_TRUE(testkit::Eventually([&] { return code.load() != 0; })) << "the retry waited for the held inbox";
  holdHandlers(false);
  retry.join();
  EXPECT_EQ(code.load(), 200) << body;
  auto v = base::json::Parse(body);
  ASSERT_TRUE(v.ok()) << body;
  EXPECT_EQ(v->at("event").at("status"), "pending");
  // Once the handlers end, everything is handled.
  EXPECT_TRUE(testkit::Eventually([&] {
    for (int i = 0; i < 5; ++i)
      if (event(held[i], "a" + std::to_string(i)).Status != "done") return false;
    return event(waiting.ID, "a0").Status == "done" && workDone();
  }));
}

TEST_F(Inboxes, LoopRetriesAndPrunes) {
  auto store = inboxStore(ts.s, "shop");
  inbox::Event pending, old;
  pending.Inbox = old.Inbox = "leads";
  pending.DedupeKey = "p";
  old.DedupeKey = "old";
  old.Status = "done";
  old.ReceivedAt.at = clock.Now() - 8 * 24h;
  ASSERT_FALSE(*store->Put(pending));
  ASSERT_FALSE(*store->Put(old));
  {
    std::lock_guard<std::mutex> lock(mu);
    failFirst = 1;
  }
  startTask(ts.s, runInboxes);
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(29s);
  EXPECT_EQ(callCount(), 0);
  clock.Advance(1s);  // 30 s: the first pass
  ASSERT_TRUE(testkit::Eventually([&] { return callCount() == 1 && clock.Pending() == 1; }));
  EXPECT_FALSE(fs::exists(ts.dir / "workspaces/shop/inbox/leads/events" / (old.ID + ".json")));
  EXPECT_EQ(event(pending.ID).Status, "pending");
  clock.Advance(59s);
  EXPECT_EQ(callCount(), 1);
  clock.Advance(1s);  // 90 s: the next
  ASSERT_TRUE(testkit::Eventually([&] { return event(pending.ID).Status == "done"; }));
}

TEST_F(Inboxes, API) {
  put("plugins/crm/plugin.json", "{}");
  put("plugins/crm/inboxes/leads.json", kLeads);
  // A failed event whose handler works now: done after one try.
  auto store = inboxStore(ts.s, "shop");
  inbox::Event failed;
  failed.Inbox = "leads";
  failed.DedupeKey = "f";
  failed.Status = "failed";
  failed.Attempts = 3;
  failed.Error = "boom";
  ASSERT_FALSE(*store->Put(failed));
  auto w = ts.serve(apiRequest("POST", "/_velmont/api/local/inboxes/leads/events/" + failed.ID + "/retry"));
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = *base::json::Parse(w.body());
  EXPECT_EQ(v.at("event").at("status"), "pending");  // queued for the inbox's worker
  EXPECT_EQ(v.at("event").at("attempts"), 0);
  EXPECT_FALSE(v.at("event").as_object().contains("error"));
  ASSERT_TRUE(testkit::Eventually([&] { return event(failed.ID).Status == "done" && workDone(); }));
  EXPECT_EQ(event(failed.ID).Attempts, 1);

  // A test event through the first source.
  w = ts.serve(apiRequest("POST", "/_velmont/api/local/inboxes/leads/test", "{}"));
  ASSERT_EQ(w.code(), 200) << w.body();
  v = *base::json::Parse(w.body());
  EXPECT_EQ(v.at("event").at("test"), true);
  EXPECT_EQ(v.at("event").at("status"), "done");
  EXPECT_EQ(v.at("event").at("source").at("id"), "hook");
  EXPECT_EQ(std::string(v.at("event").at("dedupe_key").as_string()).rfind("test:", 0), 0u);
  EXPECT_EQ(v.at("event").at("payload").at("json").at("name"), "Test");

  // The plugin's inbox, by its id.
  ASSERT_FALSE(*[&] {
    inbox::Event e;
    e.Inbox = "crm/leads";
    e.DedupeKey = "x";
    return store->Put(e);
  }());
  w = ts.serve(apiRequest("GET", "/_velmont/api/local/inboxes/crm/leads/events"));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(base::json::Parse(w.body())->at("list").as_array().size(), 1u);
  w = ts.serve(apiRequest("GET", "/_velmont/api/local/inboxes/leads/events"));
  EXPECT_EQ(base::json::Parse(w.body())->at("list").as_array().size(), 2u);

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "leads/test", R"({"source":"x"})", 404, "No such source: x"},
      {"GET", "leads/test", "", 404, "No such action: test (the API is described in docs/api.md)"},
      {"POST", "leads/events", "", 404, "No such action: events (the API is described in docs/api.md)"},
      {"GET", "x/events", "", 404, "No such inbox: x"},
      {"POST", "leads/events/e00/retry", "", 404, "No such event: e00"},
      {"POST", "leads/test", "not json", 400, "The request body isn't valid JSON"},
  };
  for (const auto& c : cases) {
    w = ts.serve(apiRequest(c.method, "/_velmont/api/local/inboxes/" + c.path, c.body));
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.path << ": " << w.body();
    EXPECT_EQ(base::json::Parse(w.body())->at("error"), bj::value(c.error)) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace pelmar::server::automation
