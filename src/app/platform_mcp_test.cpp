// The platform's MCP servers of the running service, through the real hub,
// against the fake platform's /api/mcp: a sign-in through the browser
// registers the main server and its region's sibling, both connect with the
// sign-in's token, a local function reaches both, and the user's saves of
// mcp.json and a restart keep them. The fake listens on an IPv4 address of its
// own and on the IPv6 loopback, whose address holds characters that a server
// name cannot.
#include <chrono>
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

class PlatformMCP : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    fake = std::make_unique<testkit::FakeLumbra>(GetParam());
    ASSERT_FALSE(fake->url().empty()) << fake->error();
    fake->State({{"system_info",
                  bj::object{{"data", {{"capabilities", {{"mcp", {{"version", 1}}}, {"pat", {{"version", 1}}}}}}}}}});
    host = lumbra::NormHost(fake->url());
    edition.Write("edition.json", bj::serialize(bj::object{{"lumbra_host", fake->url()}}));
    dir.Write("config.json", R"({"backend":"demo","language":"en"})");
    dir.Write("backends/demo/.velmont/project.json",
              R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
    dir.Write("backends/demo/local/platform.ts",
              "export async function who(input: any, ctx: any) {\n"
              "  return { main: await ctx.mcp('lumbra', 'whoami'), region: await ctx.mcp(input.sibling, 'whoami') };\n"
              "}\n");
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

  // The sign-in as the web application starts it and a browser finishes it.
  void signIn() {
    Reply start = call("POST", "login");
    ASSERT_EQ(start.status, 200) << start.text;
    const std::string verify(start.body.at("verify_url").as_string());
    auto page =
        platform::Run(base::Context::WithTimeout(base::Context::Background(), kWait), platform::RealLauncher(),
                      platform::Command("curl", {"-sS", "-g", "-L", "--noproxy", "*", "--max-time", "20", verify}));
    ASSERT_TRUE(page.ok()) << page.error().Message();
    ASSERT_NE(page->out.find("Connected to lumbra."), std::string::npos) << page->out << page->err;
  }

  // The hub's status of a server, or empty when it is not listed.
  bj::object server(const std::string& name) {
    Reply r = call("GET", "settings/mcp");
    if (r.status != 200 || !r.body.is_object()) return {};
    for (const bj::value& s : r.body.at("servers").as_array())
      if (s.at("name").is_string() && s.at("name").get_string() == name) return s.as_object();
    return {};
  }
  bool connected(const std::string& name) {
    return testkit::Eventually([&] { return server(name)["status"] == "connected"; }, kWait);
  }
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

  testkit::TempDir dir{"platform-mcp"};
  testkit::TempDir edition{"platform-mcp-edition"};
  testkit::ScopedEnv env;
  std::unique_ptr<testkit::FakeLumbra> fake;
  std::string host;
  LiveService live;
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
