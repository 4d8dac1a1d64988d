// The cloud relay against the fake platform, signed in with a static token:
// registrations sent once and again only when they change, deletions,
// batched pulls with their acknowledgements, the checks of relayed events,
// and the loop on a manual clock.
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/codec.h"
#include "base/json.h"
#include "config/config.h"
#include "lumbra/token.h"
#include "lumbra/workspace.h"
#include "server/automation/inboxes.h"
#include "server/handler_names.h"
#include "server/project/platform_user.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/file.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::server::automation {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::apiRequest;
using testing::TestServer;

// Registrations and deletions share this path and differ only in method, which is why puts() and
// deletes() sort the recorded requests by it.
constexpr char kSource[] = "/api/u/inbox_relay/source";
constexpr char kEvents[] = "/api/u/inbox_relay/events";
constexpr char kAck[] = "/api/u/inbox_relay/events/ack";

// Both loop tasks are taken out again after registration: a pass running on its own would add
// requests and upset the exact counts the tests compare.
void fill(Registry& r) {
  registerCore(r);
  registerInboxes(r);
  r.tasks.erase(kRunInboxes);
  r.tasks.erase(kRunInboxRelay);
}

class Relay : public ::testing::Test {
 protected:
  // The fake platform comes first because its URL is needed twice: the static token is stored
  // under it, and start() writes it into the server's settings.
  void SetUp() override {
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    fake = std::make_unique<testkit::FakeLumbra>();
    ASSERT_FALSE(fake->url().empty()) << fake->error();
    fake->State({{"tokens", bj::array{bj::object{{"access", "pat-r"}}}}});
    ASSERT_TRUE(pelmar::lumbra::StoreStaticToken(fake->url(), "pat-r").ok());
    ts = start(data.path());
    // The blanks and the newline around the value exercise the trimming in relaySourceIn; the
    // registration test expects the bare address.
    ASSERT_TRUE(secretsOf(ts->s)->Set("BOT", "  https://bot.example/T0KEN\n").ok());
    put("inboxes/leads.json", leads("Leads", "New lead"));
  }
  void TearDown() override { ts.reset(); }

  // Builds a server over the given data folder. A second call with the same folder acts as a
  // restart: the new core starts with an unloaded relayState, so the registrations come from
  // inbox-relay.json again.
  std::unique_ptr<TestServer> start(const fs::path& dataDir) {
    auto t = std::make_unique<TestServer>(fill, [&](config::Config& cfg) {
      cfg.Dir = dataDir.string();
      testing::tweakSettings(cfg, [&](config::Settings& st) {
        st.Backend = "shop";
        st.Lumbra = fake->url();
      });
    });
    // The loop test depends on this: its waits run on the fixture's clock and move only when the
    // test advances it.
    t->s.C().clock = &clock;
    EXPECT_TRUE(pelmar::lumbra::WriteProject(dir(), "shop", "Shop", "", "2026-01-01T00:00:00Z").ok());
    Server v = t->readyProject("shop");
    v.P().ws.Dir = dir();
    std::error_code ec;
    fs::remove_all(t->dir, ec);      // the test server's own folder goes unused
    t->dir = dataDir / "not-there";  // the data folder is the fixture's to remove
    return t;
  }
  // One webhook source and two rules. BOT is set in SetUp and NOPE is never set, so only the first
  // rule reaches the platform. Both arguments are pasted into the JSON unescaped and must hold no
  // quotes or backslashes.
  static std::string leads(const std::string& name, const std::string& text) {
    return R"({"name":")" + name + R"(","handler":"leads.receive","sources":[{"id":"hook","type":"webhook",
      "verify":{"echo_query":"challenge"}}],"notify":[{"when":"received","to":"secret:BOT","text":")" +
           text + R"("},{"when":"received","to":"secret:NOPE","text":"never"}]})";
  }
  std::string dir() { return (data.path() / "backends" / "shop").string(); }
  void put(const std::string& rel, const std::string& text) { testkit::WriteFile(fs::path(dir()) / rel, text); }
  // One whole pass on the calling thread, without the signed-in and server checks of
  // runInboxRelay. Failures don't come back from here; they are read through relayErr.
  void pass() { relayProject(ts->s, base::Context::Background(), "shop", dir()); }
  int puts() {
    int n = 0;
    for (const auto& r : fake->Requests(kSource))
      if (r.at("method") == "PUT") n++;
    return n;
  }
  // Everything on the source path that isn't a PUT counts as a deletion, which holds while
  // syncRelay is its only user and sends just these two methods.
  int deletes() { return static_cast<int>(fake->Requests(kSource).size()) - puts(); }
  // An event as the platform hands it out, always for the inbox "leads". An empty payload is
  // replaced by a plain POST with the body "{}".
  static bj::value relayed(const std::string& id, const std::string& source, const std::string& key,
                           bj::object payload = {}) {
    if (payload.empty()) payload = {{"method", "POST"}, {"headers", bj::object{}}, {"body", "{}"}};
    return bj::object{{"id", id},
                      {"project", "shop"},
                      {"inbox", "leads"},
                      {"source", bj::object{{"id", source}, {"type", "webhook"}}},
                      {"received_at", "2026-03-01T10:00:00Z"},
                      {"dedupe_key", key},
                      {"payload", payload},
                      {"notify_error", ""}};
  }

  // The order of these members matters: env needs the path of data, and destruction runs
  // backwards, so the server goes before the fake and the clock it points to.
  testkit::TempDir data{"pelmar-relay"};
  testkit::ScopedEnv env{"PELMAR_DIR", data.str()};
  base::ManualClock clock;
  std::unique_ptr<testkit::FakeLumbra> fake;
  std::unique_ptr<TestServer> ts;
};

TEST_F(Relay, RegistersOnceAndAgainOnChange) {
  pass();
  ASSERT_EQ(puts(), 1);
  auto sent = *base::json::Parse(std::string(fake->Last(kSource).at("body").as_string()));
  // The bot's address resolved and trimmed; the rule without a secret left out.
  EXPECT_EQ(base::json::Write(sent),
            R"({"project":"shop","inbox":"leads","source":"hook","name":"Leads","verify":{"echo_query":"challenge"},)"
            R"("notify":[{"to":"https://bot.example/T0KEN","text":"New lead"}]})");
  struct stat st {};
  ASSERT_EQ(::stat((data.path() / "inbox-relay.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(relayURL(ts->s, "shop", "leads", "hook"), "https://relay.example/shop/leads/hook");
  EXPECT_FALSE(relayErr(ts->s, "shop").has_value());

  pass();
  EXPECT_EQ(puts(), 1);  // unchanged
  // The stored record has both a URL and the same hash, so syncRelay skips the source.
  ts = start(data.path());
  pass();
  EXPECT_EQ(puts(), 1);  // unchanged after a restart

  put("inboxes/leads.json", leads("Leads 2", "New lead"));
  pass();
  EXPECT_EQ(puts(), 2);  // a new name
  put("inboxes/leads.json", leads("Leads 2", "A lead"));
  pass();
  EXPECT_EQ(puts(), 3);  // a new rule text
  // The inbox file stays as it is here. The hash covers the text with secrets already resolved, so
  // a new secret value alone changes it.
  ASSERT_TRUE(secretsOf(ts->s)->Set("BOT", "https://bot.example/OTHER").ok());
  pass();
  EXPECT_EQ(puts(), 4);  // a secret's new value

  // The inbox list shows the relay and the address.
  auto w = ts->serve(apiRequest("GET", "/_velmont/api/local/inboxes"));
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = *base::json::Parse(w.body());
  EXPECT_EQ(base::json::Write(v.at("relay")), R"({"on":true})");
  EXPECT_EQ(v.at("list").at(0).at("sources").at(0).at("cloud_url"), "https://relay.example/shop/leads/hook");
}

TEST_F(Relay, RemovedSourcesAreDeleted) {
  pass();
  ASSERT_EQ(puts(), 1);
  // No push source is left, but relayHasRefs still finds the record, so the pass goes on and
  // syncRelay sees a key that is no longer wanted.
  fs::remove(fs::path(dir()) / "inboxes/leads.json");
  pass();
  EXPECT_EQ(deletes(), 1);
  EXPECT_EQ(fake->Last(kSource).at("method"), "DELETE");
  EXPECT_FALSE(relayHasRefs(ts->s, "shop"));
  pass();
  EXPECT_EQ(deletes(), 1);  // forgotten: nothing more to do, no call

  // A platform that no longer knows the source (404) forgets it too.
  put("inboxes/leads.json", leads("Leads", "x"));
  pass();
  // The platform's list is emptied so that the deletion meets a 404. syncRelay counts that as
  // deleted and drops the record; otherwise each later pass would try again and report an error.
  fake->State({{"relay_sources", bj::array{}}});
  fs::remove(fs::path(dir()) / "inboxes/leads.json");
  pass();
  EXPECT_EQ(deletes(), 2);
  EXPECT_FALSE(relayHasRefs(ts->s, "shop"));
  EXPECT_FALSE(relayErr(ts->s, "shop").has_value());
}

// relayProject returns before both the sync and the pull, so not even an empty pull goes out.
TEST_F(Relay, NoPushSourcesNoCalls) {
  fs::remove(fs::path(dir()) / "inboxes/leads.json");
  fake->Reset();
  pass();
  EXPECT_EQ(fake->Count(kSource) + fake->Count(kEvents) + fake->Count(kAck), 0);
}

TEST_F(Relay, PullsInBatchesOfAHundred) {
  bj::array events;
  // 250 events make batches of 100, 100 and 50. The third says there is no more, which ends the
  // loop without a fourth pull. The keys all differ, so none is taken for a duplicate.
  for (int i = 0; i < 250; ++i) events.push_back(relayed("r" + std::to_string(i), "hook", "k" + std::to_string(i)));
  fake->State({{"relay_events", events}});
  pass();
  auto acks = fake->Requests(kAck);
  ASSERT_EQ(acks.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& a : acks)
    sizes.push_back(base::json::Parse(std::string(a.at("body").as_string()))->at("results").as_array().size());
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(fake->Count(kEvents), 3);
  // Each batch was acknowledged before the next: no event came twice.
  auto stored = *inboxStore(ts->s, "shop")->List("leads", 0);
  EXPECT_EQ(stored.size(), 250u);
  EXPECT_EQ(stored[0].Via, "cloud");
}

TEST_F(Relay, ChecksWhatItStores) {
  put("inboxes/leads.json", R"({"handler":"leads.receive","sources":[{"id":"hook","type":"webhook"},
      {"id":"signed","type":"webhook","auth":{"kind":"hmac","header":"X-Sig","secret":"secret:HOOK"}}]})");
  ASSERT_TRUE(secretsOf(ts->s)->Set("HOOK", "k").ok());
  // The signature covers the body "{}" byte for byte, the same text signedPayload puts in the
  // event.
  const std::string good = base::HexEncode(base::HMAC(base::Digest::kSHA256, "k", "{}"));
  auto signedPayload = [](const std::string& sig) {
    return bj::object{{"method", "POST"}, {"headers", bj::object{{"x-sig", sig}}}, {"body", "{}"}};
  };
  // One event stored before under its key.
  inbox::Event known;
  known.Inbox = "leads";
  known.DedupeKey = "known";
  // Put answers whether the event was already there, so false means newly stored. It also fills in
  // known.ID, which is used below.
  ASSERT_FALSE(*inboxStore(ts->s, "shop")->Put(known));
  fake->State(
      {{"relay_events",
        bj::array{relayed("bad", "signed", "", signedPayload("00")), relayed("good", "signed", "", signedPayload(good)),
                  relayed("gone", "nope", "x"), relayed("nokey", "hook", ""), relayed("again", "hook", "known")}}});
  pass();
  // The results follow the order of the pull, and refused events are in them too, with the reason.
  auto body = *base::json::Parse(std::string(fake->Last(kAck).at("body").as_string()));
  EXPECT_EQ(base::json::Write(body.at("results")),
            R"([{"id":"bad","ok":false,"error":"Signature check failed"},{"id":"good","ok":true},)"
            R"({"id":"gone","ok":false,"error":"inbox or source removed"},{"id":"nokey","ok":true},)"
            R"({"id":"again","ok":true}])");
  auto store = inboxStore(ts->s, "shop");
  std::set<std::string> keys;
  const std::vector<inbox::Event> all = *store->List("leads", 0);
  for (const auto& e : all) keys.insert(e.DedupeKey);
  // "good" and "nokey" bring no key from source or platform, so they are stored under "relay:" and
  // their id. "again" falls together with "known"; "bad" and "gone" leave nothing.
  EXPECT_EQ(keys, (std::set<std::string>{"known", "relay:good", "relay:nokey"}));
  auto again = store->Get("leads", known.ID);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Via, "");  // the first stored wins
  EXPECT_EQ(again->ReceivedAt.at, known.ReceivedAt.at);
}

TEST_F(Relay, LoopAndServerDeployments) {
  startTask(ts->s, runInboxRelay);
  // One pending wait means the loop has reached its sleep. Advancing earlier could make the 40
  // seconds count from a later start.
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(39s);
  EXPECT_EQ(puts(), 0);
  clock.Advance(1s);  // 40 s: the first pass
  // Waiting for the sleep as well as the PUT makes sure the pass is over, its pull included,
  // before the pulls are counted.
  ASSERT_TRUE(testkit::Eventually([&] { return puts() == 1 && clock.Pending() == 1; }));
  const int pulls = fake->Count(kEvents);
  EXPECT_EQ(pulls, 1);
  clock.Advance(45s);  // 85 s: the next
  // The unchanged registration isn't sent again, so the second pull is what shows that this pass
  // ran.
  ASSERT_TRUE(testkit::Eventually([&] { return fake->Count(kEvents) == 2 && clock.Pending() == 1; }));

  // In a server deployment the loop ends at once and the list shows it off.
  ts->cfg->Server = true;
  auto done = std::async(std::launch::async, [&] { runInboxRelay(ts->s, base::Context::Background()); });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  // The token is still stored, but relayInfo looks at the deployment before it looks at the
  // sign-in.
  EXPECT_EQ(base::json::Write(relayInfo(ts->s, base::Context::Background(), "shop", dir())), R"({"on":false})");
}

// Signed out: nothing is sent and the list says the relay is off.
TEST_F(Relay, SignedOut) {
  fs::remove_all(data.path() / "connections");
  fake->Reset();
  EXPECT_FALSE(signedIn(ts->s, base::Context::Background()));
  auto v = *base::json::Parse(ts->serve(apiRequest("GET", "/_velmont/api/local/inboxes")).body());
  EXPECT_EQ(base::json::Write(v.at("relay")), R"({"on":false})");
  // The inbox has a push source that was never registered, yet relayInfo returns before syncRelay
  // could send it.
  EXPECT_EQ(fake->Count(kSource), 0);
}

}  // namespace
}  // namespace pelmar::server::automation
