// The team-server links of a single computer, through the whole request
// chain: the settings routes over config.json, the node clients they keep
// (fakes that record their hooks), the capability list and dispatch those
// clients are given, the projects of the linked servers (loopback peers) and
// remote/projects.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "lumbra/workspace.h"
#include "relay/fake.h"
#include "server/nodes/nodes.h"
#include "server/test_util.h"
#include "testkit/file.h"
#include "testkit/http_peer.h"
#include "testkit/wait.h"

namespace pelmar::server::nodes {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTokenMsg = "A token is required: create one in that server's Settings → Nodes";
constexpr const char* kAddressMsg = "Invalid server address; use something like https://team.example.com";
constexpr const char* kRefusedMsg =
    "The server doesn't accept this computer's token (generate it in the server's Settings → Nodes), or the server is "
    "too old";

// A node client that keeps the context it was started with.
class linkClient : public relay::FakeClient {
 public:
  using relay::FakeClient::FakeClient;
  void Start(const base::Context& ctx) override {
    relay::FakeClient::Start(ctx);
    std::lock_guard<std::mutex> lock(mu_);
    ctx_ = ctx;
  }
  base::Context ctx() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ctx_;
  }

 private:
  mutable std::mutex mu_;
  base::Context ctx_ = base::Context::Background();  // guarded by mu_
};

struct Answer {
  int status = 0;
  bj::value body;
  std::string text;
};

class Links : public ::testing::Test {
 protected:
  // fill adds more registrations (capabilities); nodes are config.json's
  // entries at start.
  void start(std::function<void(Registry&)> fill = {}, std::vector<config::NodeConfig> nodes = {}) {
    ts = std::make_unique<testing::TestServer>(
        [fill](Registry& r) {
          registerNodes(r);
          if (fill) fill(r);
        },
        [nodes](config::Config& cfg) {
          testing::tweakSettings(cfg, [&](config::Settings& s) { s.Nodes = nodes; });
          testkit::WriteFile(fs::path(cfg.Dir) / "machine-id", "0123456789abcdef01234567\n");
        },
        [this](Services& sv) {
          sv.nodeClient = [this](relay::Host h) {
            auto c = std::make_shared<linkClient>(std::move(h));
            if (online) c->SetStatus({true, ""});
            std::lock_guard<std::mutex> lock(mu);
            clients.push_back(c);
            return c;
          };
        });
    ASSERT_TRUE(ts->s.CorePtr());
  }

  Answer api(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Recorder w = ts->serve(testing::apiRequest(method, "/_velmont/api/" + path, body));
    Answer a{w.code(), {}, w.body()};
    if (auto v = base::json::Parse(w.body()); v.ok()) a.body = *v;
    return a;
  }
  std::vector<std::shared_ptr<linkClient>> made() {
    std::lock_guard<std::mutex> lock(mu);
    return clients;
  }
  std::string configFile() const { return testkit::ReadFile(ts->dir / "config.json"); }

  bool online = true;  // whether new clients report themselves online
  std::mutex mu;
  std::vector<std::shared_ptr<linkClient>> clients;  // guarded by mu
  std::unique_ptr<testing::TestServer> ts;
};

TEST_F(Links, AddingStoresTheNormalFormAndStartsOneClientWithItsHooks) {
  start();
  Answer a = api("POST", "settings/servers", R"({"url":" http://127.0.0.1:8080/ ","token":" pelmar_node_abc "})");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, bj::parse(R"({"servers":[{"url":"http://127.0.0.1:8080","enabled":true,"has_token":true,
                                   "online":true,"error":""}]})"));
  auto saved = bj::parse(configFile());
  EXPECT_EQ(saved.at("nodes"), bj::parse(R"([{"url":"http://127.0.0.1:8080","token":"pelmar_node_abc",
                                             "enabled":true}])"));

  ASSERT_EQ(made().size(), 1u);
  auto c = made()[0];
  EXPECT_EQ(c->started, 1);
  EXPECT_EQ(c->host.URL(), "ws://127.0.0.1:8080/_pelmar/api/nodes/connect");
  EXPECT_EQ(c->host.Token(), "pelmar_node_abc");
  EXPECT_TRUE(c->host.Enabled());
  EXPECT_EQ(c->host.Name, "Team server http://127.0.0.1:8080");
  EXPECT_EQ(c->host.MachineID, "0123456789abcdef01234567");

  // The same address again changes the same entry; the running link
  // reconnects with the new token.
  a = api("POST", "settings/servers", R"({"url":"http://127.0.0.1:8080//","token":"pelmar_node_new"})");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body.at("servers").as_array().size(), 1u);
  EXPECT_EQ(made().size(), 1u);
  EXPECT_EQ(c->reconnects, 1);
  EXPECT_EQ(c->host.Token(), "pelmar_node_new");
  EXPECT_EQ(api("GET", "settings/servers").body, a.body);
}

TEST_F(Links, RefusedChangesLeaveTheListAndConfigAsTheyWere) {
  start();
  ASSERT_EQ(api("POST", "settings/servers", R"({"url":"https://team.example.com","token":"t1"})").status, 200);
  const std::string before = configFile();
  const Answer list = api("GET", "settings/servers");
  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", R"({"url":"http://127.0.0.1:9"})", 400, kTokenMsg},
      {"POST", R"({"url":"http://127.0.0.1:9","token":"   "})", 400, kTokenMsg},
      {"PUT", R"({"url":"http://127.0.0.1:9","token":"t"})", 404, "This server isn't connected"},
      {"POST", R"({"url":"office","token":"t"})", 400, kAddressMsg},
      {"POST", R"({"url":"ftp://x","token":"t"})", 400, kAddressMsg},
      {"POST", R"({"url":"http://","token":"t"})", 400, kAddressMsg},
      {"POST", R"({"url":"http://me:secret@team.example.com","token":"t"})", 400, kAddressMsg},
      {"POST", R"({"url":"","token":"t"})", 400, kAddressMsg},
      {"POST", R"({"url":5})", 400, "The request body isn't valid JSON"},
      {"PUT", "not json", 400, "The request body isn't valid JSON"},
  };
  for (const Case& c : cases) {
    Answer a = api(c.method, "settings/servers", c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.body << ": " << a.text;
    EXPECT_EQ(a.body, (bj::object{{"error", c.error}})) << c.method << " " << c.body;
  }
  // An address of 10 KiB.
  Answer longOne = api("POST", "settings/servers",
                       bj::serialize(bj::object{{"url", "https://h/" + std::string(10240, 'a')}, {"token", "t"}}));
  EXPECT_EQ(longOne.status, 400) << longOne.text.substr(0, 200);

  EXPECT_EQ(configFile(), before);
  EXPECT_EQ(api("GET", "settings/servers").body, list.body);
  EXPECT_EQ(made().size(), 1u);
}

// A change that could not be saved is not made: neither the list nor the
// links change.
TEST_F(Links, AFailedSaveChangesNothing) {
  start({}, {{"http://127.0.0.1:1", "t1", true}});
  fs::create_directories(ts->dir / "config.json");  // no file can take its place
  Answer a = api("POST", "settings/servers", R"({"url":"http://127.0.0.1:2","token":"t2"})");
  EXPECT_EQ(a.status, 500) << a.text;
  Answer gone = api("DELETE", "settings/servers?url=http://127.0.0.1:1");
  EXPECT_EQ(gone.status, 500) << gone.text;
  Answer list = api("GET", "settings/servers");
  ASSERT_EQ(list.body.at("servers").as_array().size(), 1u) << list.text;
  EXPECT_EQ(list.body.at("servers").at(0).at("url"), "http://127.0.0.1:1");
  ASSERT_EQ(made().size(), 1u);
  EXPECT_EQ(made()[0]->reconnects, 0);
  EXPECT_TRUE(made()[0]->host.Enabled());
}

TEST_F(Links, SwitchingOffKeepsTheEntryAndItsTokenAndRemovingEndsTheLink) {
  start();
  ASSERT_EQ(api("POST", "settings/servers", R"({"url":"http://127.0.0.1:8080","token":"t1"})").status, 200);
  auto c = made().at(0);

  Answer off = api("PUT", "settings/servers", R"({"url":"http://127.0.0.1:8080","enabled":false})");
  ASSERT_EQ(off.status, 200) << off.text;
  EXPECT_EQ(off.body, bj::parse(R"({"servers":[{"url":"http://127.0.0.1:8080","enabled":false,"has_token":true,
                                    "online":false,"error":""}]})"));
  EXPECT_FALSE(c->host.Enabled());
  EXPECT_EQ(c->host.Token(), "t1");

  Answer on = api("PUT", "settings/servers", R"({"url":"http://127.0.0.1:8080","enabled":true,"token":""})");
  ASSERT_EQ(on.status, 200) << on.text;
  EXPECT_EQ(on.body.at("servers").at(0).at("online"), true);
  EXPECT_TRUE(c->host.Enabled());
  EXPECT_EQ(c->host.Token(), "t1");
  EXPECT_EQ(made().size(), 1u);

  const int reconnects = c->reconnects;
  Answer gone = api("DELETE", "settings/servers?url=" + http::QueryEscape(" http://127.0.0.1:8080/"));
  ASSERT_EQ(gone.status, 200) << gone.text;
  EXPECT_EQ(gone.body, bj::parse(R"({"servers":[]})"));
  EXPECT_TRUE(c->ctx().Done());
  EXPECT_GT(c->reconnects, reconnects);
  EXPECT_EQ(c->host.Token(), "");
  EXPECT_FALSE(c->host.Enabled());
  // Removing an address without an entry still answers the list.
  EXPECT_EQ(api("DELETE", "settings/servers?url=http://nowhere").body, bj::parse(R"({"servers":[]})"));
}

TEST_F(Links, TheLinksOfTheConfigurationStartWithTheService) {
  start({},
        {{"http://127.0.0.1:1", "t1", true}, {"http://127.0.0.1:2", "t2", false}, {"http://127.0.0.1:3", "", true}});
  auto c = made();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_TRUE(c[0]->host.Enabled());
  EXPECT_FALSE(c[1]->host.Enabled());
  EXPECT_FALSE(c[2]->host.Enabled());  // no token
  Answer list = api("GET", "settings/servers");
  EXPECT_EQ(list.body.at("servers").at(0).at("online"), true);
  EXPECT_EQ(list.body.at("servers").at(1).at("online"), false);
  EXPECT_EQ(list.body.at("servers").at(2).at("has_token"), false);
}

TEST_F(Links, APlainHTTPServerBeyondThisComputerIsShownWithAWarning) {
  start();
  ASSERT_EQ(api("POST", "settings/servers", R"({"url":"http://team.example.com:8080","token":"t"})").status, 200);
  ASSERT_EQ(api("POST", "settings/servers", R"({"url":"https://team.example.com","token":"t"})").status, 200);
  ASSERT_EQ(api("POST", "settings/servers", R"({"url":"http://127.0.0.1:8080","token":"t"})").status, 200);
  Answer list = api("GET", "settings/servers");
  const bj::array& s = list.body.at("servers").as_array();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].at("warning"),
            "This server is reached over plain http://, so its node token travels unencrypted: an https:// address "
            "is safer");
  EXPECT_FALSE(s[1].as_object().contains("warning"));
  EXPECT_FALSE(s[2].as_object().contains("warning"));
}

TEST_F(Links, AnOfflineServerIsWaitedForAtMostThirtyPolls) {
  online = false;
  start();
  base::ManualClock clock;
  ts->s.C().clock = &clock;
  auto answer = std::async(std::launch::async, [&] {
    return api("POST", "settings/servers", R"({"url":"http://127.0.0.1:8080","token":"t"})");
  });
  int polls = 0;
  while (answer.wait_for(0s) != std::future_status::ready) {
    if (clock.Pending() > 0) {
      clock.Advance(100ms);
      polls++;
    }
    std::this_thread::yield();
  }
  Answer a = answer.get();
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body.at("servers").at(0).at("online"), false);
  EXPECT_EQ(polls, 30);
}

// The capabilities a link announces and who answers its calls.
TEST_F(Links, ClientsAnnounceTheRegisteredCapabilitiesAndDispatchTheirCalls) {
  std::vector<std::string> seen;
  std::mutex seenMu;
  auto handler = [&](const char* name) {
    NodeCap cap;
    cap.Handle = [&, name](const Server&, const base::Context&, const relay::Call& call,
                           const std::string& server) -> base::Result<bj::value> {
      std::lock_guard<std::mutex> lock(seenMu);
      seen.push_back(std::string(name) + " " + call.Op + " " + server);
      return bj::value(name);
    };
    return cap;
  };
  int closed = 0;
  start([&](Registry& r) {
    r.nodeCaps["files"] = handler("files");
    r.nodeCaps["run"] = handler("run");
    r.nodeCaps["browser"] = handler("browser");
    r.nodeCaps["browser"].Closed = [&](const Server&) { closed++; };
    // No engine here: the assistant announces nothing.
    r.nodeCaps["agent"] = handler("agent");
    r.nodeCaps["agent"].Announce = [](const Server&) { return std::vector<std::string>(); };
  });
  ASSERT_EQ(api("POST", "settings/servers", R"({"url":"http://127.0.0.1:8080","token":"t"})").status, 200);
  auto c = made().at(0);
  EXPECT_EQ(c->host.Capabilities, (std::vector<std::string>{"browser", "run", "files"}));

  base::Context ctx = base::Context::Background();
  auto call = [](const char* cap, const char* op) {
    relay::Call c;
    c.ID = "c1";
    c.Cap = cap;
    c.Op = op;
    return c;
  };
  auto run = c->host.Cap(ctx, call("run", "fn"));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(*run, "run");
  auto codex = c->host.Cap(ctx, call("agent:codex", "turn"));
  ASSERT_FALSE(codex.ok());
  EXPECT_EQ(codex.error().Message(), "This computer doesn't have this capability: agent:codex");
  EXPECT_FALSE(c->host.Cap(ctx, call("shell", "x")).ok());
  {
    std::lock_guard<std::mutex> lock(seenMu);
    EXPECT_EQ(seen, std::vector<std::string>{"run fn http://127.0.0.1:8080"});
  }
  c->host.Closed();
  EXPECT_EQ(closed, 1);
}

TEST(NodeCapabilities, AnnouncedInTheirOrderOnlyWhenRegistered) {
  NodeCap cap;
  cap.Handle = [](const Server&, const base::Context&, const relay::Call&, const std::string&) {
    return base::Result<bj::value>(bj::value());
  };
  auto announced = [](std::function<void(Registry&)> fill) {
    testing::TestServer ts(std::move(fill));
    return nodeCapabilities(ts.s);
  };
  EXPECT_TRUE(announced([](Registry&) {}).empty());
  EXPECT_EQ(announced([&](Registry& r) { r.nodeCaps["run"] = cap; }), std::vector<std::string>{"run"});
  EXPECT_EQ(announced([&](Registry& r) {
              r.nodeCaps["run"] = cap;
              r.nodeCaps["agent"] = cap;
              r.nodeCaps["agent"].Announce = [](const Server&) {
                return std::vector<std::string>{"agent", "agent:claude-code"};
              };
              r.nodeCaps["browser"] = cap;
              r.nodeCaps["other"] = cap;
              r.nodeCaps["files"] = NodeCap{};  // no handler
            }),
            (std::vector<std::string>{"browser", "run", "agent", "agent:claude-code"}));
}

// A linked server's answer to remote/projects, as a loopback peer gives it.
class TeamProjects : public Links {
 protected:
  // A peer answering with status and body, and recording what it was sent.
  std::unique_ptr<testkit::TestServer> peer(int status, std::string body,
                                            std::vector<std::pair<std::string, std::string>> header = {}) {
    return std::make_unique<testkit::TestServer>(
        [this, status, body, header](const testkit::TestRequest& r, testkit::TestConn& c) {
          {
            std::lock_guard<std::mutex> lock(mu);
            requests.push_back(r);
          }
          c.Respond(status, header, body);
        });
  }
  std::vector<testkit::TestRequest> requests;  // guarded by mu
};

TEST_F(TeamProjects, EachServerIsAskedWithItsTokenAndAnsweredInOrder) {
  auto good = peer(200, R"({"projects":[{"id":"local-aaaaaaaaaaaa","name":"Shop","extra":1}]})");
  auto refusing = peer(401, R"({"error":"Please sign in first"})");
  auto none = peer(200, R"({"projects":null})");
  auto html = peer(200, "<html><body>hello</body></html>");
  auto moved = peer(302, "", {{"Location", good->URL("/_pelmar/api/remote/projects")}});
  auto huge = peer(200, R"({"projects":[{"id":")" + std::string(2 << 20, 'x') + R"("}]})");
  auto wrongShape = peer(200, R"({"projects":["x"]})");
  const int closedPort = testkit::FreePort();
  start({}, {{good->URL(""), "t-good", true},
             {refusing->URL(""), "t-refusing", true},
             {none->URL(""), "t-none", true},
             {"http://127.0.0.1:1", "t-off", false},
             {html->URL(""), "t-html", true},
             {moved->URL(""), "t-moved", true},
             {huge->URL(""), "t-huge", true},
             {wrongShape->URL(""), "t-shape", true},
             {"http://127.0.0.1:" + std::to_string(closedPort), "t-closed", true}});

  Answer a = api("GET", "settings/servers/projects");
  ASSERT_EQ(a.status, 200) << a.text.substr(0, 500);
  const bj::array& s = a.body.at("servers").as_array();
  ASSERT_EQ(s.size(), 8u) << a.text.substr(0, 500);
  EXPECT_EQ(
      s[0],
      (bj::object{{"server", good->URL("")},
                  {"projects", bj::array{bj::object{{"id", "local-aaaaaaaaaaaa"}, {"name", "Shop"}, {"extra", 1}}}}}));
  const bj::object refused{{"projects", bj::array()}, {"error", kRefusedMsg}};
  for (size_t i : {1, 3, 4, 6}) {
    EXPECT_EQ(s[i].at("projects"), bj::array()) << i;
    EXPECT_EQ(s[i].at("error"), kRefusedMsg) << i;
  }
  EXPECT_EQ(s[2], (bj::object{{"server", none->URL("")}, {"projects", bj::array()}}));
  EXPECT_EQ(s[5].at("projects"), bj::array());
  EXPECT_NE(s[5].at("error").as_string(), "") << "the 2 MiB answer";
  EXPECT_NE(s[7].at("error").as_string(), "") << "nothing listening";
  EXPECT_EQ(s[7].at("server").as_string(), "http://127.0.0.1:" + std::to_string(closedPort));

  // Each server got its own token and the service's header; the redirect was
  // not followed, so the first server was asked once.
  std::lock_guard<std::mutex> lock(mu);
  int goodAsked = 0;
  for (const testkit::TestRequest& r : requests) {
    EXPECT_EQ(r.target, "/_pelmar/api/remote/projects");
    EXPECT_EQ(r.header.at("x-pelmar"), "1");
    if (r.header.at("x-pelmar-node-token") == "t-good") goodAsked++;
    EXPECT_NE(r.header.at("x-pelmar-node-token"), "t-off");
  }
  EXPECT_EQ(goodAsked, 1);
}

TEST_F(TeamProjects, ASilentServerTimesOutAfterSixSeconds) {
  std::atomic<bool> asked{false};
  testkit::TestServer silent([&](const testkit::TestRequest&, testkit::TestConn& c) {
    asked = true;
    while (!c.Stopping()) std::this_thread::sleep_for(10ms);
  });
  auto good = peer(200, R"({"projects":[]})");
  start({}, {{silent.URL(""), "t1", true}, {good->URL(""), "t2", true}});
  base::ManualClock clock;
  ts->s.C().clock = &clock;
  auto answer = std::async(std::launch::async, [&] { return api("GET", "settings/servers/projects"); });
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return asked.load() && requests.size() == 1;
  }));
  clock.Advance(5900ms);
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  clock.Advance(100ms);
  Answer a = answer.get();
  ASSERT_EQ(a.status, 200) << a.text;
  const bj::array& s = a.body.at("servers").as_array();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].at("projects"), bj::array());
  EXPECT_NE(s[0].at("error").as_string().find("context deadline exceeded"), std::string::npos) << s[0];
  EXPECT_EQ(s[1], (bj::object{{"server", good->URL("")}, {"projects", bj::array()}}));
}

TEST(RemoteProjects, ListsThisServicesProjectsWithoutTheLegacyOne) {
  testing::TestServer ts([](Registry& r) { registerNodes(r); });
  ASSERT_TRUE(
      lumbra::WriteProject((ts.dir / "backends/local-aaaaaaaaaaaa").string(), "local-aaaaaaaaaaaa", "Shop", "", "")
          .ok());
  testkit::WriteFile(ts.dir / "backends/p0123/.lumbra/state.json", R"({"site_id":"p0123/s1"})");
  http::Recorder w = ts.serve(testing::apiRequest("GET", "/_velmont/api/remote/projects"));
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(bj::parse(w.body()), bj::parse(R"({"projects":[{"id":"local-aaaaaaaaaaaa","name":"Shop"}]})"));
}

}  // namespace
}  // namespace pelmar::server::nodes
