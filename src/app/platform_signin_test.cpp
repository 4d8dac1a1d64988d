// The platform sign-in of the running service as the web application and a
// browser make it: the start, the polls, and the authorization address
// followed by curl through the fake platform's approval to the service's own
// return page. Then the platform's MCP servers that the sign-in registers,
// through the real hub, against the fake platform's /api/mcp: the main server
// and its region's sibling connect with the sign-in's token, a local function
// reaches both, and the user's saves of mcp.json and a restart keep them. The
// fake listens on an IPv4 address of its own and on the IPv6 loopback, whose
// address holds characters that a server name cannot.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "app/service_fixture.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "brand/brand.h"
#include "lumbra/host.h"
#include "lumbra/token.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// The service under an edition whose platform host is the fake, listening
// on ip, that offers MCP.
class PlatformService : public ::testing::Test {
 protected:
  void start(const std::string& ip) {
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    fake = std::make_unique<testkit::FakeLumbra>(ip);
    ASSERT_FALSE(fake->url().empty()) << fake->error();
    fake->State({{"system_info",
                  bj::object{{"data", {{"capabilities", {{"mcp", {{"version", 1}}}, {"pat", {{"version", 1}}}}}}}}}});
    host = lumbra::NormHost(fake->url());
    edition.Write("edition.json", bj::serialize(bj::object{{"lumbra_host", fake->url()}}));
    if (!std::filesystem::exists(dir.path() / "config.json")) dir.Write("config.json", R"({"language":"en"})");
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

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return live.call(method, path, body, "", kWait);
  }

  // The browser at the sign-in's address: the fake approves and sends it
  // back to the return page, whose text is the answer.
  std::string browse(const std::string& verify) {
    auto page =
        platform::Run(base::Context::WithTimeout(base::Context::Background(), kWait), platform::RealLauncher(),
                      platform::Command("curl", {"-sS", "-g", "-L", "--noproxy", "*", "--max-time", "20", verify}));
    EXPECT_TRUE(page.ok()) << page.error().Message();
    if (!page.ok()) return "";
    EXPECT_EQ(page->status.code, 0) << page->err;
    return page->out;
  }

  testkit::TempDir dir{"signin"};
  testkit::TempDir edition{"signin-edition"};
  testkit::ScopedEnv env;
  std::unique_ptr<testkit::FakeLumbra> fake;
  std::string host;
  LiveService live;
};

class PlatformSignIn : public PlatformService {
 protected:
  void SetUp() override { start("127.0.0.5"); }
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

  const std::string page = browse(verify);
  EXPECT_NE(page.find("Connected to lumbra. You can close this page and return to Pelmar."), std::string::npos) << page;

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

// The platform's MCP servers of a sign-in, with a project whose function
// calls both.
class PlatformMCP : public PlatformService, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    dir.Write("config.json", R"({"backend":"demo","language":"en"})");
    dir.Write("backends/demo/.velmont/project.json",
              R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
    dir.Write("backends/demo/local/platform.ts",
              "export async function who(input: any, ctx: any) {\n"
              "  return { main: await ctx.mcp('lumbra', 'whoami'), region: await ctx.mcp(input.sibling, 'whoami') };\n"
              "}\n");
    start(GetParam());
  }

  void signIn() {
    Reply start = call("POST", "login");
    ASSERT_EQ(start.status, 200) << start.text;
    const std::string page = browse(std::string(start.body.at("verify_url").as_string()));
    ASSERT_NE(page.find("Connected to lumbra."), std::string::npos) << page;
  }
  bj::object server(const std::string& name) { return live.mcpServer(name, kWait); }
  bool connected(const std::string& name) { return live.mcpReaches(name, "connected", kWait); }
  // The name of the region's sibling, once it is listed.
  std::string sibling() {
    std::string name;
    testkit::Eventually(
        [&] {
          Reply r = call("GET", "settings/mcp");
          if (r.status != 200 || !r.body.is_object()) return false;
          for (const bj::value& s : r.body.at("servers").as_array())
            if (s.at("funcs_only") == true) name = std::string(s.at("name").as_string());
          return !name.empty();
        },
        kWait);
    return name;
  }
};

TEST_P(PlatformMCP, ServersOfASignIn) {
  signIn();
  const std::string sibling = this->sibling();
  ASSERT_FALSE(sibling.empty()) << call("GET", "settings/mcp").text;
  ASSERT_TRUE(connected("lumbra")) << bj::serialize(server("lumbra"));
  ASSERT_TRUE(connected(sibling)) << sibling << ": " << bj::serialize(server(sibling));
  bj::object main = server("lumbra");
  EXPECT_EQ(main["managed"], true);
  EXPECT_EQ(main["funcs_only"], false);
  bj::array tools;
  for (const bj::value& t : main["tools"].as_array()) tools.push_back(t.at("name"));
  EXPECT_EQ(tools, (bj::array{"whoami", "echo"}));
  EXPECT_EQ(server(sibling)["funcs_only"], true);

  // A local function reaches both with the sign-in's token.
  auto s =
      live.runStream(bj::serialize(bj::object{{"fn", "platform.who"}, {"input", {{"sibling", sibling}}}}), "", kWait);
  ASSERT_FALSE(s.events.empty()) << s.body;
  ASSERT_EQ(s.Types().back(), "result") << s.body;
  EXPECT_EQ(bj::serialize(s.Last().at("value")), R"({"main":"fake-user","region":"fake-user"})");
  auto token = lumbra::ReadToken(host);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(fake->Last("/api/mcp").at("headers").at("authorization"), bj::value("Bearer " + *token));

  // The user's own save keeps the built-in entries, and the file reads back.
  const std::string mine = R"({"mcpServers":{"mine":{"command":"node","args":[")" + testkit::InteropDir() +
                           R"(/mcp-hub-peer.mjs","stdio"]}}})";
  Reply saved = call("PUT", "settings/mcp", bj::serialize(bj::object{{"config", mine}}));
  ASSERT_EQ(saved.status, 200) << saved.text;
  auto file = base::json::Parse(base::ReadFile(dir.str("mcp.json")).value_or(""));
  ASSERT_TRUE(file.ok());
  for (const std::string& name : {std::string("mine"), std::string("lumbra"), sibling})
    EXPECT_TRUE(file->at("mcpServers").as_object().contains(name)) << name;

  // After a restart every server is back.
  live.stop();
  ASSERT_TRUE(live.start(kWait).ok());
  EXPECT_TRUE(connected("mine")) << bj::serialize(server("mine"));
  EXPECT_TRUE(connected("lumbra")) << bj::serialize(server("lumbra"));
}

INSTANTIATE_TEST_SUITE_P(Hosts, PlatformMCP, ::testing::Values("127.0.0.5", "::1"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param) == "::1" ? std::string("IPv6") : std::string("IPv4");
                         });

}  // namespace
}  // namespace pelmar::app
