// The region routes and the signed-in account against two fake platforms: A
// on 127.0.0.5, the edition's own host, declaring mcp and pat; B on
// 127.0.0.6, a self-hosted host declaring only llm.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "agent/fake.h"
#include "auth/user.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "brand/brand.h"
#include "brand/endpoints.h"
#include "lumbra/host.h"
#include "lumbra/regions.h"
#include "lumbra/token.h"
#include "mcphub/fake.h"
#include "server/handler_names.h"
#include "server/lumbra/platform_family.h"
#include "server/project/platform_user.h"
#include "server/test_util.h"
#include "templates/templates.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "tunnel/fake.h"

namespace pelmar::server::lumbra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bj::object capabilities(std::initializer_list<const char*> names) {
  bj::object caps;
  for (const char* n : names) caps[n] = bj::object{{"version", 1}};
  return bj::object{{"data", {{"capabilities", caps}}}};
}

// A hub that takes every built-in server and counts the registrations.
class CountingHub : public mcphub::FakeHub {
 public:
  base::Status SetManaged(const std::string&, std::shared_ptr<const mcphub::Managed>) override {
    ++calls;
    return base::Ok();
  }
  std::atomic<int> calls{0};
};

class Regions : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    a = std::make_unique<testkit::FakeLumbra>("127.0.0.5");
    b = std::make_unique<testkit::FakeLumbra>("127.0.0.6");
    ASSERT_FALSE(a->url().empty()) << a->error();
    ASSERT_FALSE(b->url().empty()) << b->error();
    a->State({{"system_info", capabilities({"mcp", "pat", "templates"})},
              {"tokens", bj::array{bj::object{{"access", "pat-a"}}}},
              {"self", {{"id", "ua"}, {"username", "alice"}, {"email", "a@example.com"}}}});
    b->State({{"system_info", capabilities({"llm"})},
              {"tokens", bj::array{bj::object{{"access", "pat-b"}}}},
              {"self", {{"id", "ub"}, {"username", "bob"}, {"email", "b@example.com"}}}});
    hostA = pelmar::lumbra::NormHost(a->url());
    hostB = pelmar::lumbra::NormHost(b->url());
    edition.Write("edition.json", bj::serialize(bj::object{{"lumbra_host", a->url()}}));
    env.Set("PELMAR_EDITION", edition.str());
    brand::ResetForTest();
    ASSERT_EQ(pelmar::lumbra::DefaultHost(), hostA);
    pelmar::lumbra::SetCustom({});
  }
  void TearDown() override {
    ts.reset();
    pelmar::lumbra::SetCustom({});
    env.Set("PELMAR_EDITION", std::nullopt);
    brand::ResetForTest();
  }

  // The core, with a project folder "demo" that the first request opens.
  void start(const std::function<void(Registry&)>& more = {}) {
    ts = std::make_unique<testing::TestServer>(
        [&](Registry& r) {
          registerLumbra(r);
          if (more) more(r);
        },
        nullptr,
        [this](Services& sv) {
          sv.mcp = hub;
          sv.root = root;
          sv.tunnel = [this](tunnel::Host h) {
            tunnel = std::make_shared<tunnel::FakeClient>(std::move(h));
            return tunnel;
          };
        });
    ASSERT_TRUE(ts->s.CorePtr());
    ts->s.C().clock = &clock;
  }

  http::Recorder api(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& project = "") {
    auto r = testing::apiRequest(method, "/_velmont/api/" + path, body);
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    if (!project.empty()) r.header.Set("X-Pelmar-Project", project);
    return ts->serve(r);
  }
  bj::value list() {
    auto w = api("GET", "settings/lumbra");
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = base::json::Parse(w.body());
    return v.ok() ? *v : bj::value();
  }
  // The region of host in a region list; null when it is not listed.
  static bj::value entry(const bj::value& list, const std::string& host) {
    for (const bj::value& c : list.at("clusters").as_array())
      if (c.at("host") == host.c_str()) return c;
    return nullptr;
  }
  bj::value storedConfig() {
    auto text = base::ReadFile(ts->cfg->File());
    if (!text.ok()) return bj::object{};
    auto v = base::json::Parse(*text);
    return v.ok() ? *v : bj::value();
  }
  // A project folder that opens as project id.
  void projectFolder(const std::string& id) {
    const fs::path dir = ts->dir / "backends" / id / ".velmont";
    fs::create_directories(dir);
    ASSERT_TRUE(
        base::WriteFileAtomic((dir / "project.json").string(), R"({"project_id":")" + id + R"(","name":"Demo"})", 0644)
            .ok());
  }

  testkit::TempDir data{"regions"};
  testkit::TempDir edition{"regions-edition"};
  testkit::ScopedEnv env{testkit::ScopedEnv::Vars{{"PELMAR_DIR", data.str()}}};
  std::unique_ptr<testkit::FakeLumbra> a, b;
  std::string hostA, hostB;
  std::shared_ptr<pelmar::agent::FakeAgent> root = std::make_shared<pelmar::agent::FakeAgent>();
  std::shared_ptr<tunnel::FakeClient> tunnel;
  std::shared_ptr<CountingHub> hub = std::make_shared<CountingHub>();
  // The template store's cache drops since the set-up.
  uint64_t templateResets() const { return templates::TemplateCacheResetsForTest() - resetsBefore; }
  const uint64_t resetsBefore = templates::TemplateCacheResetsForTest();
  base::ManualClock clock;
  std::unique_ptr<testing::TestServer> ts;
};

// The list: the built-in rows, the edition's host, then the custom hosts,
// with the current host, the sign-ins and the template counts.
TEST_F(Regions, List) {
  start();
  // Two platform templates on host A, which offers templates and where the
  // user is signed in.
  auto tpl = [](const char* key) {
    return bj::object{{"key", key}, {"project_id", std::string("p-") + key}, {"site_id", "s1"}};
  };
  a->State({{"templates", bj::array{tpl("crm"), tpl("shop")}}});
  ASSERT_TRUE(pelmar::lumbra::StoreStaticToken(hostA, "pat-a").ok());
  bj::value v = list();
  EXPECT_EQ(v.at("current"), hostA.c_str());
  const bj::array& rows = v.at("clusters").as_array();
  ASSERT_EQ(rows.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].at("custom"), false);
    EXPECT_EQ(rows[i].at("logged_in"), false);
  }
  EXPECT_EQ(base::json::Write(rows[3]), base::json::Write(bj::object{{"host", hostA},
                                                                     {"name", brand::WithoutScheme(hostA)},
                                                                     {"logged_in", true},
                                                                     {"templates", 2},
                                                                     {"custom", false}}));
}

// What the routes refuse, and that a refusal keeps nothing: no custom host,
// no token, no setting.
TEST_F(Regions, Refusals) {
  start();
  struct Case {
    const char* method;
    std::string path, body;
    int status;
    std::string error;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"PUT", "settings/lumbra", R"({"host":"https://unknown.example"})", 400,
       "Unknown lumbra cluster: https://unknown.example"},
      {"PUT", "settings/lumbra", "{", 400, ""},
      {"POST", "settings/lumbra/custom", R"({"host":"ftp://x","token":"t"})", 400, "Use an address like "},
      {"POST", "settings/lumbra/custom", R"({"host":")" + a->url() + R"(","token":"pat-a"})", 400,
       "That's an official lumbra region: pick it above and connect with your account"},
      {"POST", "settings/lumbra/custom", R"({"host":"http://127.0.0.1:9","token":"t"})", 502,
       "Can't reach http://127.0.0.1:9, or it isn't lumbra: "},
      {"POST", "settings/lumbra/custom", R"({"host":")" + b->url() + R"(","token":"wrong"})", 401,
       "The token is wrong (it's SELFHOST__ADMIN_TOKENS from the deployment's .env): "},
      {"DELETE", "settings/lumbra/custom?host=https%3A%2F%2Fnope.example", "", 404, "No such address"},
      {"POST", "login?host=https%3A%2F%2Funknown.example", "", 400, "Unknown lumbra cluster: https://unknown.example"},
  };
  for (const Case& c : cases) {
    auto w = api(c.method, c.path, c.body);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.path << " " << c.body << ": " << w.body();
    auto v = base::json::Parse(w.body());
    ASSERT_TRUE(v.ok() && v->is_object() && v->as_object().contains("error")) << w.body();
    const std::string err(v->at("error").as_string());
    EXPECT_TRUE(base::HasPrefix(err, c.error)) << c.method << " " << c.path << ": " << err;
  }
  EXPECT_FALSE(pelmar::lumbra::Connected(hostB));  // the wrong token was removed again
  EXPECT_FALSE(pelmar::lumbra::ClusterOf(hostB));
  EXPECT_TRUE(ts->cfg->Current()->LumbraCustom.empty());
  EXPECT_EQ(ts->cfg->Current()->Lumbra, "");
  EXPECT_FALSE(fs::exists(ts->cfg->File()));
  EXPECT_EQ(tunnel->reconnects, 0);
}

// A self-hosted host added with a token it accepts becomes the current
// region; it offers no personal access tokens; removed, the edition's host is
// current again and the token is gone.
TEST_F(Regions, CustomHostRoundTrip) {
  start();
  auto added =
      api("POST", "settings/lumbra/custom", R"({"host":")" + b->url() + R"(/","token":" pat-b ","name":" Team B "})");
  ASSERT_EQ(added.code(), 200) << added.body();
  auto v = base::json::Parse(added.body());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at("current"), hostB.c_str());
  EXPECT_EQ(base::json::Write(entry(*v, hostB)),
            base::json::Write(bj::object{
                {"host", hostB}, {"name", "Team B"}, {"logged_in", true}, {"templates", 0}, {"custom", true}}));
  bj::value stored = storedConfig();
  EXPECT_EQ(base::json::Write(stored.at("lumbra_custom")), base::json::Write(bj::object{{hostB, "Team B"}}));
  EXPECT_EQ(stored.at("lumbra"), hostB.c_str());
  EXPECT_EQ(root->lumbraHost, hostB);
  EXPECT_EQ(tunnel->reconnects, 1);
  EXPECT_EQ(b->Last("/api/p/self").at("headers").at("authorization"), "Bearer pat-b");

  auto pat = api("POST", "settings/lumbra/token", R"({"token":"pat-b"})");
  EXPECT_EQ(pat.code(), 400);
  EXPECT_EQ(pat.body(), "{\"error\":\"" + hostB + " doesn't support personal access tokens yet\"}\n");

  auto removed = api("DELETE", "settings/lumbra/custom?host=" + hostB);
  ASSERT_EQ(removed.code(), 200) << removed.body();
  v = base::json::Parse(removed.body());
  EXPECT_EQ(v->at("current"), hostA.c_str());
  EXPECT_TRUE(entry(*v, hostB).is_null());
  stored = storedConfig();
  EXPECT_FALSE(stored.as_object().contains("lumbra_custom"));
  EXPECT_FALSE(stored.as_object().contains("lumbra"));  // the edition's host is stored as empty
  EXPECT_FALSE(pelmar::lumbra::Connected(hostB));
  EXPECT_EQ(root->lumbraHost, hostA);
}

// The open projects move with a switch; while a chat runs they cannot, and
// nothing changes.
TEST_F(Regions, SwitchMovesOpenProjects) {
  start();
  projectFolder("demo");
  ASSERT_EQ(api("GET", "settings/lumbra", "", "demo").code(), 200);
  auto before = openView(ts->s, "demo");
  ASSERT_TRUE(before);
  EXPECT_EQ(projectWS(*before).APIHost, hostA);

  root->SetRunning({"chat-1"});
  const std::string addB = R"({"host":")" + b->url() + R"(","token":"pat-b"})";
  auto busy = api("POST", "settings/lumbra/custom", addB);
  EXPECT_EQ(busy.code(), 409);
  EXPECT_EQ(busy.body(), "{\"error\":\"The assistant is working; wait until it finishes before switching\"}\n");
  EXPECT_FALSE(pelmar::lumbra::ClusterOf(hostB));
  EXPECT_TRUE(ts->cfg->Current()->LumbraCustom.empty());
  EXPECT_EQ(projectWS(*openView(ts->s, "demo")).APIHost, hostA);

  root->SetRunning({});
  ASSERT_EQ(api("POST", "settings/lumbra/custom", addB).code(), 200);
  auto after = openView(ts->s, "demo");
  ASSERT_TRUE(after);
  EXPECT_EQ(projectWS(*after).APIHost, hostB);
  EXPECT_FALSE(projectReady(*before));
  // The project's own view now works with B.
  auto v = base::json::Parse(api("GET", "settings/lumbra", "", "demo").body());
  EXPECT_EQ(v->at("current"), hostB.c_str());

  // Removing the current custom host while a chat runs: the host is gone,
  // the switch back is refused.
  root->SetRunning({"chat-2"});
  EXPECT_EQ(api("DELETE", "settings/lumbra/custom?host=" + hostB).code(), 409);
  EXPECT_TRUE(ts->cfg->Current()->LumbraCustom.empty());
  EXPECT_FALSE(pelmar::lumbra::ClusterOf(hostB));
  EXPECT_EQ(projectWS(*openView(ts->s, "demo")).APIHost, hostB);
}

// A switch to the region that is current and configured changes nothing; a
// switch to the edition's host stores an empty value.
TEST_F(Regions, SwitchStoresTheHost) {
  start();
  const std::string other = pelmar::lumbra::AllClusters()[1].Host;
  EXPECT_EQ(api("PUT", "settings/lumbra", R"({"host":")" + hostA + R"("})").code(), 200);
  EXPECT_FALSE(fs::exists(ts->cfg->File()));
  EXPECT_EQ(tunnel->reconnects, 0);
  EXPECT_EQ(hub->calls, 0);

  auto w = api("PUT", "settings/lumbra", R"({"host":")" + other + R"("})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(base::json::Parse(w.body())->at("current"), other.c_str());
  EXPECT_EQ(storedConfig().at("lumbra"), other.c_str());
  EXPECT_EQ(tunnel->reconnects, 1);
  EXPECT_GT(hub->calls, 0);         // the platform's MCP servers follow the region
  EXPECT_EQ(templateResets(), 0u);  // templates are kept per host

  ASSERT_EQ(api("PUT", "settings/lumbra", R"({"host":")" + hostA + R"("})").code(), 200);
  EXPECT_FALSE(storedConfig().as_object().contains("lumbra"));
  EXPECT_EQ(ts->cfg->Current()->Lumbra, "");
}

// A save that fails changes nothing in memory: the region, the custom hosts
// and the list stay as they were.
TEST_F(Regions, FailedSaveChangesNothing) {
  start();
  testing::tweakSettings(*ts->cfg, [&](config::Settings& st) { st.LumbraCustom = {{hostB, "B"}}; });
  pelmar::lumbra::SetCustom(ts->cfg->Current()->LumbraCustom);
  // config.json cannot be replaced while a folder with an entry holds its place.
  fs::create_directories(fs::path(ts->cfg->File()) / "x");
  const std::string other = pelmar::lumbra::AllClusters()[1].Host;

  struct Case {
    const char* method;
    std::string path, body;
  };
  const std::vector<Case> cases = {
      {"PUT", "settings/lumbra", R"({"host":")" + other + R"("})"},
      {"POST", "settings/lumbra/custom", R"({"host":")" + b->url() + R"(","token":"pat-b","name":"New"})"},
      {"DELETE", "settings/lumbra/custom?host=" + hostB, ""},
  };
  for (const Case& c : cases) {
    auto w = api(c.method, c.path, c.body);
    EXPECT_EQ(w.code(), 500) << c.method << " " << c.path << ": " << w.body();
    EXPECT_EQ(ts->cfg->Current()->Lumbra, "") << c.method;
    EXPECT_EQ(ts->cfg->Current()->LumbraCustom, (std::map<std::string, std::string>{{hostB, "B"}})) << c.method;
    auto cluster = pelmar::lumbra::ClusterOf(hostB);
    ASSERT_TRUE(cluster) << c.method;
    EXPECT_EQ(cluster->Name(), "B") << c.method;
    EXPECT_EQ(list().at("current"), hostA.c_str()) << c.method;
  }
  EXPECT_EQ(tunnel->reconnects, 0);
}

// Tokens for local programs are not handed out over remote access; a
// personal access token the platform refuses is not kept.
TEST_F(Regions, Tokens) {
  start();
  ASSERT_TRUE(pelmar::lumbra::StoreStaticToken(hostA, "pat-a").ok());
  const APIHandler* get = ts->reg.API(kApiLumbraTokenGet);
  ASSERT_TRUE(get);
  auto ask = [&](bool tunnelled) {
    http::Request r = testing::apiRequest("GET", "/_velmont/api/login/token");
    if (tunnelled) r.ctx = base::Context::WithValue(r.ctx, auth::kRemoteKey, auth::Remote{"u", "d1", "Phone"});
    http::Recorder w;
    (*get)(ts->s, w, r, "");
    return w;
  };
  auto local = ask(false);
  EXPECT_EQ(local.code(), 200);
  EXPECT_EQ(local.body(), "{\"token\":\"pat-a\"}\n");
  auto remote = ask(true);
  EXPECT_EQ(remote.code(), 403);
  EXPECT_EQ(remote.body(), "{\"error\":\"lumbra tokens aren't available over remote access\"}\n");

  auto refused = api("POST", "settings/lumbra/token", R"({"token":"not-a-token"})");
  EXPECT_EQ(refused.code(), 401);
  EXPECT_TRUE(base::HasPrefix(refused.body(), "{\"error\":\"The token is wrong or expired: ")) << refused.body();
  EXPECT_FALSE(pelmar::lumbra::Connected(hostA));
  EXPECT_FALSE(pelmar::lumbra::ReadToken(hostA).ok());

  auto good = api("POST", "settings/lumbra/token", R"({"token":"pat-a"})");
  EXPECT_EQ(good.code(), 200) << good.body();
  EXPECT_EQ(*pelmar::lumbra::ReadToken(hostA), "pat-a");
  EXPECT_EQ(tunnel->reconnects, 1);
}

// The signed-in account: read once per 300 s, per host; a failed read
// counts as signed out for 60 s.
TEST_F(Regions, SignedIn) {
  start();
  const base::Context bg = base::Context::Background();
  EXPECT_FALSE(signedIn(ts->s, bg));  // no token: no read
  EXPECT_EQ(a->Count("/api/p/self"), 0);

  ASSERT_TRUE(pelmar::lumbra::StoreStaticToken(hostA, "pat-a").ok());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(signedIn(ts->s, bg));
  EXPECT_EQ(currentUser(ts->s, bg)->username, "alice");
  EXPECT_EQ(a->Count("/api/p/self"), 1);
  clock.Advance(301s);
  EXPECT_TRUE(signedIn(ts->s, bg));
  EXPECT_EQ(a->Count("/api/p/self"), 2);

  // The account of another host is not taken for this one's.
  ASSERT_TRUE(pelmar::lumbra::StoreStaticToken(hostB, "pat-b").ok());
  testing::tweakSettings(*ts->cfg, [&](config::Settings& st) { st.Lumbra = hostB; });
  EXPECT_EQ(currentUser(ts->s, bg)->username, "bob");
  testing::tweakSettings(*ts->cfg, [&](config::Settings& st) { st.Lumbra = ""; });

  // Signing out of another region tells the rest of the service, and keeps
  // the current host's account.
  EXPECT_TRUE(signedIn(ts->s, bg));
  const int kept = a->Count("/api/p/self");
  const int reconnects = tunnel->reconnects;
  EXPECT_EQ(api("POST", "login/logout?host=" + pelmar::lumbra::AllClusters()[1].Host).code(), 200);
  EXPECT_EQ(tunnel->reconnects, reconnects + 1);
  EXPECT_EQ(templateResets(), 1u);
  EXPECT_TRUE(signedIn(ts->s, bg));
  EXPECT_EQ(a->Count("/api/p/self"), kept);
  // Signing out of the current host forgets its account.
  EXPECT_EQ(api("POST", "login/logout").code(), 200);
  EXPECT_EQ(templateResets(), 2u);
  EXPECT_EQ(tunnel->reconnects, reconnects + 2);
  EXPECT_FALSE(signedIn(ts->s, bg));
  ASSERT_TRUE(pelmar::lumbra::StoreStaticToken(hostA, "pat-a").ok());
  EXPECT_TRUE(signedIn(ts->s, bg));
  EXPECT_EQ(a->Count("/api/p/self"), kept + 1);

  // A failed read: signed out, and not asked again for 60 s.
  forgetUser(ts->s);
  a->Fault({{"path", "/api/p/self"}, {"times", 1}, {"status", 500}, {"body", "{}"}});
  const int reads = a->Count("/api/p/self");
  EXPECT_FALSE(signedIn(ts->s, bg));
  EXPECT_FALSE(signedIn(ts->s, bg));
  EXPECT_EQ(a->Count("/api/p/self"), reads + 1);
  clock.Advance(59s);
  EXPECT_FALSE(signedIn(ts->s, bg));
  EXPECT_EQ(a->Count("/api/p/self"), reads + 1);
  clock.Advance(2s);
  EXPECT_TRUE(signedIn(ts->s, bg));
  EXPECT_EQ(a->Count("/api/p/self"), reads + 2);
}

}  // namespace
}  // namespace pelmar::server::lumbra
