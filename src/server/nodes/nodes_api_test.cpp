// The Nodes API and the engine choice, through the whole request chain: a
// single computer's answers, and a server deployment's with a fake hub.
#include <gtest/gtest.h>

#include <regex>

#include <boost/json.hpp>

#include "accounts/store.h"
#include "base/format.h"
#include "base/json.h"
#include "nodes/registry.h"
#include "relay/fake.h"
#include "server/nodes/nodes.h"
#include "server/test_util.h"
#include "testkit/file.h"

namespace pelmar::server::nodes {
namespace {

namespace bj = boost::json;

TEST(NodeRoutes, SingleComputerAnswers) {
  testing::TestServer ts([](Registry& r) { registerNodes(r); });
  ts.readyProject("shop");
  const char kNodes[] =
      "{\"error\":\"Nodes are for server deployments; on this computer, connect to a server in Settings → Nodes\"}\n";
  const char kMine[] = "{\"error\":\"Only server deployments have My computers\"}\n";
  const char kEngine[] = "{\"engine\":\"\",\"options\":[],\"available\":false}\n";
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int code;
    const char* answer;
  };
  const Case cases[] = {
      {"GET", "agent/engine", "", 200, kEngine},
      // A choice cannot be stored here: the answer stays the same.
      {"PUT", "agent/engine", R"({"engine":"node:n0123456789ab/codex"})", 200, kEngine},
      {"GET", "nodes", "", 404, kNodes},
      {"POST", "nodes/tokens", R"({"name":"Office"})", 404, kNodes},
      {"DELETE", "nodes/tokens/n0123456789ab", "", 404, kNodes},
      {"PUT", "nodes/default", R"({"id":""})", 404, kNodes},
      {"GET", "nodes/mine", "", 404, kMine},
      {"POST", "nodes/mine", R"({"name":"Laptop"})", 404, kMine},
      {"DELETE", "nodes/mine/n0123456789ab", "", 404, kMine},
  };
  for (const Case& c : cases) {
    http::Request r = testing::apiRequest(c.method, std::string("/_velmont/api/") + c.path, c.body);
    r.header.Set("X-Pelmar-Project", "shop");
    auto w = ts.serve(r);
    EXPECT_EQ(w.code(), c.code) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), c.answer) << c.method << " " << c.path;
  }
}

struct Answer {
  int status = 0;
  bj::value body;
  std::string text;
};

// A server deployment with an admin, a member and a viewer signed in, and a
// fake hub as its node hub.
class NodesAPI : public ::testing::Test {
 protected:
  NodesAPI()
      : ts([](Registry& r) { registerNodes(r); }, [](config::Config& cfg) { cfg.Server = true; },
           [this](Services& sv) {
             sv.nodeHub = [this](relay::AuthFn auth) {
               this->auth = std::move(auth);
               return hub;
             };
           }) {
    ts.readyProject("p1");
    auto& store = *accountsOf(ts.s);
    auto root = store.Setup("root", "correct horse");
    EXPECT_TRUE(root.ok());
    admin = {root->user.id, root->token};
    for (auto [who, role, name] : {std::tuple{&member, "member", "mia"}, std::tuple{&viewer, "viewer", "vic"}}) {
      auto invite = store.CreateInvite(role, admin.id);
      EXPECT_TRUE(invite.ok());
      auto in = store.AcceptInvite(*invite, name, "correct horse");
      EXPECT_TRUE(in.ok());
      *who = {in->user.id, in->token};
    }
  }

  struct Account {
    std::string id, session;
  };

  Answer api(const Account& as, const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request r = testing::apiRequest(method, "/_velmont/api/" + path, body);
    r.header.Set("X-Pelmar-Project", "p1");
    if (!as.session.empty()) r.header.Set("Cookie", "pelmar_session=" + as.session);
    http::Recorder w = ts.serve(std::move(r));
    Answer a{w.code(), {}, w.body()};
    if (auto v = base::json::Parse(w.body()); v.ok()) a.body = *v;
    return a;
  }

  std::shared_ptr<relay::FakeHub> hub = std::make_shared<relay::FakeHub>();
  relay::AuthFn auth;
  testing::TestServer ts;
  Account admin, member, viewer;
};

TEST_F(NodesAPI, AdminsMakeTokensThatOnlyTheHubsCheckAccepts) {
  Answer made = api(admin, "POST", "nodes/tokens", R"({"NAME":"  Office Mac mini "})");
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string id(made.body.at("id").as_string()), token(made.body.at("token").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("n[0-9a-f]{12}"))) << id;
  EXPECT_TRUE(std::regex_match(token, std::regex("pelmar_node_[0-9a-f]{48}"))) << token;
  EXPECT_EQ(made.body.at("server_url"), "http://127.0.0.1:7799");

  // The core's hub checks tokens with the registry.
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth(token), id);
  EXPECT_EQ(auth("pelmar_node_" + std::string(48, '0')), std::nullopt);

  Answer list = api(admin, "GET", "nodes");
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body.at("nodes").as_array().size(), 1u);
  const bj::value& e = list.body.at("nodes").at(0);
  EXPECT_EQ(e.at("name"), "Office Mac mini");
  EXPECT_EQ(e.at("owner"), "");
  EXPECT_EQ(e.at("mine"), false);
  EXPECT_EQ(e.at("online"), false);
  EXPECT_FALSE(e.as_object().contains("token") || e.as_object().contains("hash")) << list.text;

  // Members and viewers reach no token of the deployment.
  EXPECT_EQ(api(member, "GET", "nodes").status, 403);
  EXPECT_EQ(api(member, "POST", "nodes/tokens", R"({"name":"x"})").status, 403);
  EXPECT_EQ(api(viewer, "GET", "nodes").status, 403);
  EXPECT_EQ(api({}, "GET", "nodes").status, 401);
}

TEST_F(NodesAPI, RefusalsAndUnknownPaths) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "nodes/tokens", R"({"name":"  "})", 400,
       "Name the node (at most 40 characters), e.g. \"Office Mac mini\""},
      {"POST", "nodes/tokens", R"({"name":"12345678901234567890123456789012345678901"})", 400,
       "Name the node (at most 40 characters), e.g. \"Office Mac mini\""},
      {"POST", "nodes/tokens", "{", 400, "The request body isn't valid JSON"},
      {"DELETE", "nodes/tokens/n000000000000", "", 400, "No such node"},
      {"GET", "nodes/tokens", "", 404, "No such endpoint: nodes/tokens"},
      {"PATCH", "nodes", "", 404, "No such endpoint: nodes/"},
      {"DELETE", "nodes/mine", "", 404, "No such endpoint: nodes/mine/"},
      {"GET", "nodes/mine/x", "", 404, "No such endpoint: nodes/mine/x"},
      {"DELETE", "nodes/mine/n000000000000", "", 404, "No such computer"},
  };
  for (const Case& c : cases) {
    Answer a = api(admin, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.text;
    EXPECT_EQ(a.body, (bj::object{{"error", c.error}})) << c.method << " " << c.path;
  }
}

TEST_F(NodesAPI, MyComputersAreTheMakersOwnAndShowTheirEngines) {
  Answer mine = api(member, "POST", "nodes/mine", R"({"name":"Laptop"})");
  ASSERT_EQ(mine.status, 200) << mine.text;
  const std::string id(mine.body.at("id").as_string());
  ASSERT_EQ(api(admin, "POST", "nodes/tokens", R"({"name":"Rack"})").status, 200);
  hub->Connect(relay::Node{id,
                           "m1",
                           "mia-laptop",
                           {"browser", "run", "agent", "agent:claude-code", "agent:codex"},
                           std::chrono::system_clock::time_point(std::chrono::seconds(1767000000))});

  Answer list = api(member, "GET", "nodes/mine");
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body.at("nodes").as_array().size(), 1u) << list.text;
  const bj::value& e = list.body.at("nodes").at(0);
  EXPECT_EQ(e.at("online"), true);
  EXPECT_EQ(e.at("machine_name"), "mia-laptop");
  EXPECT_EQ(e.at("engines"), (bj::array{"claude-code", "codex"}));
  // The admin's own listing is empty; the deployment's shows the owner.
  EXPECT_EQ(api(admin, "GET", "nodes/mine").body.at("nodes"), bj::array());
  Answer all = api(admin, "GET", "nodes");
  ASSERT_EQ(all.body.at("nodes").as_array().size(), 2u);
  EXPECT_EQ(all.body.at("nodes").at(0).at("owner"), "mia");
  EXPECT_EQ(all.body.at("nodes").at(0).at("mine"), false);
  EXPECT_EQ(all.body.at("nodes").at(0).at("connected_at"), "2025-12-29T09:20:00Z");
  EXPECT_EQ(all.body.at("nodes").at(0).at("machine_id"), "m1");
  EXPECT_EQ(all.body.at("nodes").at(1).at("online"), false);
  EXPECT_EQ(api(member, "GET", "nodes").status, 403);

  // Another user's computer is no one else's to remove there; the admin can
  // remove it, and its connection is closed.
  EXPECT_EQ(api(admin, "DELETE", "nodes/mine/" + id).text, "{\"error\":\"No such computer\"}\n");
  EXPECT_EQ(api(viewer, "DELETE", "nodes/mine/" + id).status, 403);
  ASSERT_EQ(api(admin, "DELETE", "nodes/tokens/" + id).text, "{\"ok\":true}\n");
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    EXPECT_EQ(hub->disconnected, std::vector<std::string>{id});
  }
  EXPECT_EQ(api(member, "GET", "nodes/mine").body.at("nodes"), bj::array());
  EXPECT_EQ(api(admin, "GET", "nodes").body.at("nodes").as_array().size(), 1u);
}

TEST_F(NodesAPI, TheMakerRemovesTheirOwnAndTheDefaultClears) {
  Answer mine = api(member, "POST", "nodes/mine", R"({"name":"Laptop"})");
  const std::string id(mine.body.at("id").as_string());
  ASSERT_EQ(api(admin, "PUT", "nodes/default", R"({"id":")" + id + "\"}").text, "{\"ok\":true}\n");
  EXPECT_EQ(api(admin, "GET", "nodes").body.at("nodes").at(0).at("default"), true);
  ASSERT_EQ(api(admin, "PUT", "nodes/default", R"({"id":""})").status, 200);
  EXPECT_EQ(api(admin, "GET", "nodes").body.at("nodes").at(0).at("default"), false);

  EXPECT_EQ(api(member, "DELETE", "nodes/mine/" + id).text, "{\"ok\":true}\n");
  EXPECT_EQ(api(admin, "GET", "nodes").body.at("nodes"), bj::array());
  std::lock_guard<std::mutex> lock(hub->mu);
  EXPECT_EQ(hub->disconnected, std::vector<std::string>{id});
}

// A fresh team server has no project until a linked computer moves one in,
// and the link needs a token first.
TEST(NodesAPIWithoutProjects, AFreshServerMakesTokens) {
  testing::TestServer ts([](Registry& r) { registerNodes(r); }, [](config::Config& cfg) { cfg.Server = true; });
  auto root = accountsOf(ts.s)->Setup("root", "correct horse");
  ASSERT_TRUE(root.ok());
  for (const char* path : {"nodes/tokens", "nodes/mine"}) {
    http::Request r = testing::apiRequest("POST", std::string("/_velmont/api/") + path, R"({"name":"Laptop"})");
    r.header.Set("Cookie", "pelmar_session=" + root->token);
    http::Recorder w = ts.serve(std::move(r));
    EXPECT_EQ(w.code(), 200) << path << ": " << w.body();
  }
}

TEST_F(NodesAPI, TheCommandLineHasNoComputersOfItsOwn) {
  http::Request r = testing::apiRequest("GET", "/_velmont/api/nodes/mine");
  r.header.Set("X-Pelmar-Project", "p1");
  r.header.Set("X-Pelmar-Token", std::string(base::TrimSpace(testkit::ReadFile(ts.dir / "cli-token"))));
  http::Recorder w = ts.serve(std::move(r));
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"Only server deployments have My computers\"}\n");
}

TEST_F(NodesAPI, TheEngineChoiceListsOnlyTheUsersOwnComputers) {
  // None of the user's own yet.
  Answer none = api(member, "GET", "agent/engine");
  ASSERT_EQ(none.status, 200) << none.text;
  EXPECT_EQ(
      none.body,
      (bj::object{{"engine", ""}, {"model", ""}, {"thinking", ""}, {"options", bj::array()}, {"available", true}}));

  const std::string offline(api(member, "POST", "nodes/mine", R"({"name":"Laptop"})").body.at("id").as_string());
  const std::string online(api(member, "POST", "nodes/mine", R"({"name":"Desk"})").body.at("id").as_string());
  const std::string bare(api(member, "POST", "nodes/mine", R"({"name":"Pi"})").body.at("id").as_string());
  const std::string theirs(api(admin, "POST", "nodes/mine", R"({"name":"Root's"})").body.at("id").as_string());
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1767000000));
  hub->Connect(relay::Node{online, "m1", "desk", {"run", "agent", "agent:codex"}, at});
  hub->Connect(relay::Node{bare, "m2", "pi", {"run", "agent"}, at});
  hub->Connect(relay::Node{theirs, "m3", "root", {"agent", "agent:codex"}, at});
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    hub->onCall = [](const base::Context&, const relay::FakeHub::CallRecord& c,
                     const relay::CallOpts&) -> base::Result<bj::value> {
      if (c.cap != "agent" || c.op != "models") return base::Error(base::Kind::kInvalid, "unexpected call");
      return bj::value(bj::array{
          bj::object{{"engine", "codex"},
                     {"name", "Codex"},
                     {"default", "GPT-5"},
                     {"models", bj::array{bj::object{{"id", "gpt-5"}, {"name", "GPT-5"}}}}},
      });
    };
  }
  Answer got = api(member, "GET", "agent/engine");
  ASSERT_EQ(got.status, 200) << got.text;
  const bj::array want{
      bj::object{{"id", "node:" + offline + "/claude-code"},
                 {"name", "Claude Code"},
                 {"detail", "Laptop"},
                 {"online", false},
                 {"models", bj::array()}},
      bj::object{{"id", "node:" + offline + "/codex"},
                 {"name", "Codex"},
                 {"detail", "Laptop"},
                 {"online", false},
                 {"models", bj::array()}},
      bj::object{{"id", "node:" + online + "/codex"},
                 {"name", "Codex"},
                 {"detail", "Desk"},
                 {"online", true},
                 {"models", bj::array{bj::object{{"id", "gpt-5"}, {"name", "GPT-5"}}}},
                 {"default", "GPT-5"}},
  };
  EXPECT_EQ(got.body.at("options"), want) << got.text;
  // Only the node with an engine was asked for its catalog.
  std::lock_guard<std::mutex> lock(hub->mu);
  ASSERT_EQ(hub->calls.size(), 1u);
  EXPECT_EQ(hub->calls[0].node, online);
}

TEST_F(NodesAPI, AChoiceIsStoredOnlyForTheUsersOwnComputer) {
  const std::string mine(api(member, "POST", "nodes/mine", R"({"name":"Laptop"})").body.at("id").as_string());
  const std::string theirs(api(admin, "POST", "nodes/mine", R"({"name":"Root's"})").body.at("id").as_string());
  const std::string shared(api(admin, "POST", "nodes/tokens", R"({"name":"Rack"})").body.at("id").as_string());
  const std::string refusal = R"({"error":"You can only pick one on your own computer"})"
                              "\n";
  struct Case {
    std::string body;
    int status;
    std::string engine, model, thinking;  // the answer's choice after it
  };
  const std::string e = "node:" + mine + "/codex";
  const Case cases[] = {
      {R"({"engine":")" + e + R"(/gpt-5#high"})", 200, e, "gpt-5", ""},  // a level inside is not taken over
      {R"({"ENGINE":")" + e + R"(","Model":"o3","thinking":"medium"})", 200, e, "o3", "medium"},
      {R"({"engine":")" + e + R"(/gpt-5","model":"a/b","thinking":"max"})", 200, e, "", ""},
      {R"({"engine":"node:)" + theirs + R"(/codex"})", 400, e, "", ""},
      {R"({"engine":"node:)" + shared + R"(/codex"})", 400, e, "", ""},
      {R"({"engine":"node:)" + mine + R"(/gemini"})", 400, e, "", ""},
      {R"({"engine":"codex"})", 400, e, "", ""},
      {R"({"engine":3})", 400, e, "", ""},
      {R"({"engine":""})", 200, "", "", ""},
  };
  for (const Case& c : cases) {
    Answer a = api(member, "PUT", "agent/engine", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.text;
    if (c.status == 400 && c.body.find("3}") == std::string::npos) {
      EXPECT_EQ(a.text, refusal) << c.body;
    }
    Answer now = api(member, "GET", "agent/engine");
    EXPECT_EQ(now.body.at("engine"), c.engine.c_str()) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body.at("engine"), c.engine.c_str()) << c.body;
      EXPECT_EQ(a.body.at("model"), c.model.c_str()) << c.body;
      EXPECT_EQ(a.body.at("thinking"), c.thinking.c_str()) << c.body;
    }
  }
  EXPECT_EQ(testkit::ReadFile(ts.dir / "engine-prefs.json"), "{}");

  // Stored whole, with model and level, for each account apart.
  ASSERT_EQ(api(member, "PUT", "agent/engine", R"({"engine":")" + e + R"(","model":"o3","thinking":"high"})").status,
            200);
  ASSERT_EQ(api(admin, "PUT", "agent/engine", R"({"engine":"node:)" + theirs + R"(/claude-code"})").status, 200);
  // Keys in sorted order.
  std::pair<std::string, std::string> first{admin.id, "node:" + theirs + "/claude-code"},
      second{member.id, e + "/o3#high"};
  if (second.first < first.first) std::swap(first, second);
  EXPECT_EQ(testkit::ReadFile(ts.dir / "engine-prefs.json"),
            base::Format("{\n  \"%s\": \"%s\",\n  \"%s\": \"%s\"\n}", first.first, first.second, second.first,
                         second.second));
  // A choice whose computer was removed no longer counts.
  ASSERT_EQ(api(member, "DELETE", "nodes/mine/" + mine).status, 200);
  EXPECT_EQ(api(member, "GET", "agent/engine").body.at("engine"), "");
}

TEST_F(NodesAPI, TheCommandLineHasNoEngineChoice) {
  const bj::object none{{"engine", ""}, {"options", bj::array()}, {"available", false}};
  http::Request r = testing::apiRequest("PUT", "/_velmont/api/agent/engine", R"({"engine":""})");
  r.header.Set("X-Pelmar-Project", "p1");
  r.header.Set("X-Pelmar-Token", std::string(base::TrimSpace(testkit::ReadFile(ts.dir / "cli-token"))));
  http::Recorder w = ts.serve(std::move(r));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(base::json::Parse(w.body()).value(), none) << w.body();
  EXPECT_FALSE(std::filesystem::exists(ts.dir / "engine-prefs.json"));
}

}  // namespace
}  // namespace pelmar::server::nodes
