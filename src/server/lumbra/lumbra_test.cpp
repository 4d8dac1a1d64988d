// The platform's MCP servers kept in step with the sign-ins, on a test core
// with a hub that records what it is given and the fake platform.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "httpc/client.h"
#include "lumbra/host.h"
#include "lumbra/regions.h"
#include "lumbra/token.h"
#include "server/lumbra/platform_family.h"
#include "server/lumbra/test_hub.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::server::lumbra {
namespace {

namespace bj = boost::json;

class PlatformServers : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    fake = std::make_unique<testkit::FakeLumbra>("127.0.0.5");
    ASSERT_FALSE(fake->url().empty()) << fake->error();
    fake->State({{"system_info", bj::object{{"data", {{"capabilities", {{"mcp", {{"version", 1}}}}}}}}}});
    host = pelmar::lumbra::NormHost(fake->url());
    ts = std::make_unique<testing::TestServer>([](Registry& r) { registerLumbra(r); }, nullptr,
                                               [this](Services& sv) { sv.mcp = hub; });
    pelmar::lumbra::SetCustom({{host, "Fake"}});  // after the core, which sets the configured ones
  }
  void TearDown() override { pelmar::lumbra::SetCustom({}); }

  testkit::TempDir data{"platform-mcp"};
  testkit::ScopedEnv env{testkit::ScopedEnv::Vars{{"PELMAR_DIR", data.str()}, {"PELMAR_EDITION", std::nullopt}}};
  std::unique_ptr<testkit::FakeLumbra> fake;
  std::string host;
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  std::unique_ptr<testing::TestServer> ts;
};

TEST_F(PlatformServers, FollowTheSignIns) {
  // Nothing signed in: no main server and no sibling.
  ensureLumbraMCP(ts->s);
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    EXPECT_TRUE(hub->managed.empty());
    EXPECT_EQ(hub->calls, 1 + static_cast<int>(pelmar::lumbra::AllClusters().size()));
  }

  // The configured host is not signed in; the signed-in custom region is the
  // main server's, and it has its sibling for local functions.
  ASSERT_TRUE(pelmar::lumbra::StoreStaticToken(host, "pat-123").ok());
  ensureLumbraMCP(ts->s);
  const std::string sibling = lumbraMCPName(host);
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    ASSERT_EQ(hub->managed.size(), 2u);
    auto main = hub->managed.at("lumbra");
    EXPECT_EQ(main->URL, host + "/api/mcp");
    EXPECT_FALSE(main->FuncsOnly);
    EXPECT_EQ(main->Primary, "");
    EXPECT_EQ(main->Region, host);
    auto side = hub->managed.at(sibling);
    EXPECT_EQ(side->URL, host + "/api/mcp");
    EXPECT_TRUE(side->FuncsOnly);
    EXPECT_EQ(side->Primary, "lumbra");
    auto token = side->Token(base::Context::Background());
    ASSERT_TRUE(token.ok()) << token.error().Message();
    EXPECT_EQ(*token, "pat-123");
  }

  // A sign-in that ended tells where to renew it; the next pass drops both.
  ASSERT_TRUE(pelmar::lumbra::Disconnect(host).ok());
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    auto token = hub->managed.at("lumbra")->Token(base::Context::Background());
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().Message(),
              "The lumbra connection has expired: reconnect " + host + " in Settings → Connections");
  }
  ensureLumbraMCP(ts->s);
  std::lock_guard<std::mutex> lock(hub->mu);
  EXPECT_TRUE(hub->managed.empty());
}

// The web application's sign-in against the fake platform: start, poll, the
// return page, the token for local programs, sign-out.
TEST_F(PlatformServers, SignInRoundTrip) {
  testing::TestServer t(
      [](Registry& r) {
        registerCore(r);
        registerLumbra(r);
      },
      [this](config::Config& c) { testing::tweakSettings(c, [&](config::Settings& st) { st.Lumbra = host; }); },
      [this](Services& sv) { sv.mcp = hub; });
  auto api = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = testing::apiRequest(method, "/_velmont/api/" + path, body);
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    return t.serve(r);
  };
  auto poll = api("GET", "login");
  EXPECT_EQ(poll.code(), 400);
  EXPECT_EQ(poll.body(), "{\"error\":\"No connection in progress\"}\n");

  auto start = api("POST", "login");
  ASSERT_EQ(start.code(), 200) << start.body();
  auto started = base::json::Parse(start.body());
  ASSERT_TRUE(started.ok());
  const std::string verify(started->at("verify_url").as_string());
  EXPECT_TRUE(base::HasPrefix(verify, host + "/api/oauth/authorize?")) << verify;
  EXPECT_EQ(started->at("expires_in"), 900);
  EXPECT_EQ(api("GET", "login").body(), "{\"status\":\"pending\",\"error\":\"\"}\n");

  // The fake approves at once and sends the browser back with state and code.
  httpc::ClientOptions noFollow;
  noFollow.followRedirects = false;
  auto approved = httpc::Client(noFollow).Get(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)), verify);
  ASSERT_TRUE(approved.ok()) << approved.error().Message();
  const std::string location = approved->header.Get("Location");
  ASSERT_TRUE(base::HasPrefix(location, "http://127.0.0.1:7799/_velmont/oauth/callback?")) << location;
  // The browser arrives at the return page.
  auto returned =
      t.serve(testing::localRequest("GET", "/_velmont/oauth/callback?" + location.substr(location.find('?') + 1)));
  EXPECT_NE(returned.body().find("Connected to lumbra."), std::string::npos) << returned.body();
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    EXPECT_EQ(hub->managed.count("lumbra"), 1u);
  }
  // The same return again (the page reloaded) is refused, and the sign-in
  // in progress is not taken for failed.
  returned =
      t.serve(testing::localRequest("GET", "/_velmont/oauth/callback?" + location.substr(location.find('?') + 1)));
  EXPECT_NE(returned.body().find("This authorization link has expired"), std::string::npos) << returned.body();
  EXPECT_EQ(api("GET", "login").body(), "{\"status\":\"approved\",\"error\":\"\"}\n");
  EXPECT_EQ(api("GET", "login").code(), 400);

  auto token = api("GET", "login/token");
  ASSERT_EQ(token.code(), 200) << token.body();
  EXPECT_TRUE(base::json::Parse(token.body())->at("token").is_string());
  auto fromPage = testing::apiRequest("GET", "/_velmont/api/login/token");
  fromPage.host = "demo.localhost:7799";
  EXPECT_EQ(t.serve(fromPage).code(), 403);

  auto out = api("POST", "login/logout");
  EXPECT_EQ(out.code(), 200) << out.body();
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    EXPECT_TRUE(hub->managed.empty());
  }
  token = api("GET", "login/token");
  EXPECT_EQ(token.code(), 401);
  EXPECT_NE(token.body().find("Pelmar isn't connected to lumbra at " + host), std::string::npos) << token.body();

  // A refusal reaches the poll as the sign-in's error.
  fake->State({{"deny", "access_denied"}});
  start = api("POST", "login");
  ASSERT_EQ(start.code(), 200) << start.body();
  auto denied =
      httpc::Client(noFollow).Get(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)),
                                  std::string(base::json::Parse(start.body())->at("verify_url").as_string()));
  ASSERT_TRUE(denied.ok()) << denied.error().Message();
  const std::string refusal = denied->header.Get("Location");
  t.serve(testing::localRequest("GET", "/_velmont/oauth/callback?" + refusal.substr(refusal.find('?') + 1)));
  EXPECT_EQ(api("GET", "login").body(),
            "{\"status\":\"error\",\"error\":\"lumbra didn't authorize: access_denied\"}\n");
}

TEST(PlatformServerNames, ByRegion) {
  const auto rows = pelmar::lumbra::AllClusters();
  ASSERT_GE(rows.size(), 3u);
  auto bare = [](std::string h) {
    h = h.substr(h.find("://") + 3);
    h = h.substr(0, h.find(':'));
    for (char& c : h)
      if (c == '.') c = '-';
    return h;
  };
  EXPECT_EQ(lumbraMCPName(rows[0].Host), bare(rows[0].Host));
  EXPECT_EQ(lumbraMCPName(rows[1].Host), bare(rows[1].Host));
  EXPECT_EQ(lumbraMCPName(rows[2].Host), "quendor");
  EXPECT_EQ(lumbraMCPName("http://127.0.0.6:4100"), "lumbra-127-0-0-6-4100");
  EXPECT_EQ(lumbraMCPName("https://Team.Example.com/"), "lumbra-team-example-com");
  // Every byte a server name cannot hold becomes "-", an IPv6 literal's
  // brackets too.
  EXPECT_EQ(lumbraMCPName("http://[::1]:41761"), "lumbra----1--41761");
  // A name past the hub's 32 characters is shortened, the same each time.
  const std::string longName = lumbraMCPName("https://platform.a-very-long-company-name.example:8443");
  EXPECT_EQ(longName.size(), 23u);
  EXPECT_TRUE(base::HasPrefix(longName, "lumbra-")) << longName;
  EXPECT_EQ(longName, lumbraMCPName("https://platform.a-very-long-company-name.example:8443"));
}

}  // namespace
}  // namespace pelmar::server::lumbra
