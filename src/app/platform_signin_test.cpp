// The platform sign-in of the running service as the web application and a
// browser make it: the start, the polls, and the authorization address
// followed by curl through the fake platform's approval to the service's own
// return page.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "app/service_fixture.h"
#include "base/format.h"
#include "brand/brand.h"
#include "lumbra/host.h"
#include "lumbra/token.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

class PlatformSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    fake = std::make_unique<testkit::FakeLumbra>("127.0.0.5");
    ASSERT_FALSE(fake->url().empty()) << fake->error();
    fake->State({{"system_info",
                  bj::object{{"data", {{"capabilities", {{"mcp", {{"version", 1}}}, {"pat", {{"version", 1}}}}}}}}}});
    edition.Write("edition.json", bj::serialize(bj::object{{"lumbra_host", fake->url()}}));
    dir.Write("config.json", R"({"language":"en"})");
    live.prepare(dir, env);
    env.Set("PELMAR_EDITION", edition.str());
    brand::ResetForTest();
    auto st = live.start(kWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  void TearDown() override {
    live.stop();
    env.Set("PELMAR_EDITION", std::nullopt);
    brand::ResetForTest();
  }

  Reply call(const std::string& method, const std::string& path) { return live.call(method, path, "", "", kWait); }

  testkit::TempDir dir{"signin"};
  testkit::TempDir edition{"signin-edition"};
  testkit::ScopedEnv env;
  std::unique_ptr<testkit::FakeLumbra> fake;
  LiveService live;
};

TEST_F(PlatformSignIn, ThroughTheBrowser) {
  const std::string host = lumbra::NormHost(fake->url());
  Reply none = call("GET", "login");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.text, "{\"error\":\"No connection in progress\"}\n");

  Reply start = call("POST", "login");
  ASSERT_EQ(start.status, 200) << start.text;
  const std::string verify(start.body.at("verify_url").as_string());
  EXPECT_TRUE(base::HasPrefix(verify, host + "/api/oauth/authorize?")) << verify;
  EXPECT_EQ(start.body.at("expires_in"), 900);
  EXPECT_EQ(call("GET", "login").text, "{\"status\":\"pending\",\"error\":\"\"}\n");

  // The browser: the fake approves and sends it back to the return page.
  auto page = platform::Run(base::Context::WithTimeout(base::Context::Background(), kWait), platform::RealLauncher(),
                            platform::Command("curl", {"-sS", "-L", "--noproxy", "*", "--max-time", "20", verify}));
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->status.code, 0) << page->err;
  EXPECT_NE(page->out.find("Connected to lumbra. You can close this page and return to Pelmar."), std::string::npos)
      << page->out;

  EXPECT_EQ(call("GET", "login").text, "{\"status\":\"approved\",\"error\":\"\"}\n");
  Reply again = call("GET", "login");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.text, "{\"error\":\"No connection in progress\"}\n");

  // The token for local programs is the one the sign-in stored.
  Reply token = call("GET", "login/token");
  ASSERT_EQ(token.status, 200) << token.text;
  auto stored = lumbra::ReadToken(host);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_EQ(token.body.at("token"), stored->c_str());
}

}  // namespace
}  // namespace pelmar::app
