// The user's MCP servers and the platform's, as the running service meets
// hostile or broken ones: answers that never end one message.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "app/service_fixture.h"
#include "base/file.h"
#include "base/format.h"
#include "lumbra/host.h"
#include "lumbra/token.h"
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

constexpr auto kWait = 60s;
constexpr long kMiB = 1024;  // in KiB

// A figure of this process's /proc status in KiB (VmRSS, VmHWM).
long statusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}
// Starts the peak of resident memory (VmHWM) again from the present level.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class MCPServers : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    fake = std::make_unique<testkit::FakeLumbra>("127.0.0.5");
    ASSERT_FALSE(fake->url().empty()) << fake->error();
    host = lumbra::NormHost(fake->url());
    fake->State({{"system_info", bj::object{{"data", {{"capabilities", {{"mcp", {{"version", 1}}}}}}}}},
                 {"tokens", bj::array{bj::object{{"access", "pat-a"}}}}});
    dir.Write("config.json", base::Format(R"({"backend":"demo","language":"en","lumbra":"%s"})", host));
    dir.Write("backends/demo/.velmont/project.json",
              R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
    live.prepare(dir, env);
    ASSERT_TRUE(lumbra::StoreStaticToken(host, "pat-a").ok());
    auto st = live.start(kWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  void TearDown() override { live.stop(); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return live.call(method, path, body, "", kWait);
  }
  // The hub's status of a server; empty when it is not listed.
  bj::object server(const std::string& name) {
    Reply r = call("GET", "settings/mcp");
    if (r.status != 200 || !r.body.is_object()) return {};
    for (const bj::value& s : r.body.at("servers").as_array())
      if (s.at("name").is_string() && s.at("name").get_string() == name) return s.as_object();
    return {};
  }
  bool reaches(const std::string& name, const std::string& status) {
    return testkit::Eventually([&] { return server(name)["status"] == bj::value(status); }, kWait);
  }

  testkit::TempDir dir{"mcp-servers"};
  testkit::ScopedEnv env;
  std::unique_ptr<testkit::FakeLumbra> fake;
  std::string host;
  LiveService live;
};

// A server whose answer never ends its message fails with the stdio
// transport's text once the message passes 64 MiB, the service's memory
// stays within 100 MiB of its level before, and a reconnect to the server,
// well again, connects.
TEST_F(MCPServers, AnAnswerThatNeverEndsFailsTheConnection) {
  const std::string a64k(65536, 'a');
  const std::string dataLine = "data: " + std::string(65530, 'a') + "\n";
  struct Case {
    const char* name;
    const char* server;  // the entry's name ("lumbra": the platform's own server)
    std::string entry;   // the entry's JSON; empty for the platform's server
    bj::array faults;    // at the fake
    bool reconnects;     // the server is well after the flood
  };
  const std::string auth = R"(,"headers":{"Authorization":"Bearer pat-a"})";
  const Case cases[] = {
      {"a JSON answer",
       "json",
       R"({"url":")" + host + R"(/api/mcp/json")" + auth + "}",
       {bj::object{{"path", "/api/mcp/json"},
                   {"endless",
                    {{"type", "application/json"},
                     {"head", R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")"},
                     {"fill", a64k}}}}},
       true},
      {"an event of an event-stream answer, line after line",
       "lines",
       R"({"url":")" + host + R"(/api/mcp/lines")" + auth + "}",
       {bj::object{{"path", "/api/mcp/lines"},
                   {"endless", {{"type", "text/event-stream"}, {"head", "event: message\n"}, {"fill", dataLine}}}}},
       true},
      {"one line of an event-stream answer",
       "line",
       R"({"url":")" + host + R"(/api/mcp/line")" + auth + "}",
       {bj::object{{"path", "/api/mcp/line"},
                   {"endless", {{"type", "text/event-stream"}, {"head", "data: "}, {"fill", a64k}}}}},
       true},
      {"an event of the SSE transport's stream",
       "sse",
       R"({"type":"sse","url":")" + host + R"(/sse")" + auth + "}",
       {bj::object{
            {"path", "/sse"},
            {"endless",
             {{"type", "text/event-stream"}, {"head", "event: endpoint\ndata: /sse-post\n\n"}, {"fill", dataLine}}}},
        bj::object{{"path", "/sse-post"}, {"times", 20}, {"status", 202}}},
       false},
      {"the platform's own server",
       "lumbra",
       "",
       {bj::object{{"path", "/api/mcp"},
                   {"endless",
                    {{"type", "application/json"},
                     {"head", R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")"},
                     {"fill", a64k}}}}},
       true},
  };
  ASSERT_TRUE(reaches("lumbra", "connected")) << bj::serialize(server("lumbra"));
  const long start = statusKiB("VmRSS:");
  for (const Case& c : cases) {
    // The platform's servers, reconnected by each save, are settled before
    // the flood is set up on their path.
    ASSERT_TRUE(testkit::Eventually(
        [&] {
          Reply r = call("GET", "settings/mcp");
          if (r.status != 200 || !r.body.is_object()) return false;
          for (const bj::value& s : r.body.at("servers").as_array())
            if (s.at("managed") == true && s.at("status") != "connected") return false;
          return true;
        },
        kWait))
        << c.name;
    for (const bj::value& f : c.faults) fake->Fault(f.as_object());
    const long before = statusKiB("VmRSS:");
    resetPeak();
    if (c.entry.empty()) {
      ASSERT_EQ(call("POST", "settings/mcp/reconnect?name=" + std::string(c.server)).status, 200) << c.name;
    } else {
      Reply saved = call("PUT", "settings/mcp",
                         bj::serialize(bj::object{
                             {"config", R"({"mcpServers":{")" + std::string(c.server) + R"(":)" + c.entry + "}}"}}));
      ASSERT_EQ(saved.status, 200) << c.name << ": " << saved.text;
    }
    ASSERT_TRUE(reaches(c.server, "failed")) << c.name << ": " << bj::serialize(server(c.server));
    EXPECT_NE(server(c.server)["error"].as_string().find("the server sent a message longer than 64 MiB"),
              std::string::npos)
        << c.name << ": " << bj::serialize(server(c.server));
    const long peak = statusKiB("VmHWM:");
    EXPECT_LT(peak - before, 100 * kMiB) << c.name << ": " << before << " KiB before, a peak of " << peak << " KiB";
    if (c.reconnects) {
      ASSERT_EQ(call("POST", "settings/mcp/reconnect?name=" + std::string(c.server)).status, 200) << c.name;
      EXPECT_TRUE(reaches(c.server, "connected")) << c.name << ": " << bj::serialize(server(c.server));
    }
  }
  EXPECT_LT(statusKiB("VmRSS:") - start, 100 * kMiB);
}

// What an entry sets in its headers reaches only its own origin: a redirect
// to another host is not followed (the other host sees no request at all),
// one within the origin is, headers and all.
TEST_F(MCPServers, TheEntrysHeadersStayWithItsOrigin) {
  testkit::FakeLumbra other("127.0.0.6");
  ASSERT_FALSE(other.url().empty()) << other.error();
  const std::string headers = R"("headers":{"Authorization":"Bearer pat-a","X-Api-Key":"key-1"})";
  struct Case {
    const char* name;
    std::string entry;
    bj::object fault;      // at the entry's own host
    std::string status;    // the entry's state afterwards
    std::string awayPath;  // where the other host would have been asked
  } cases[] = {
      {"a redirect to another host",
       R"({"url":")" + host + R"(/api/mcp/away",)" + headers + "}",
       {{"path", "/api/mcp/away"}, {"times", 5}, {"status", 307}, {"location", other.url() + "/api/mcp/there"}},
       "failed",
       "/api/mcp/there"},
      {"the SSE stream redirected to another host",
       R"({"type":"sse","url":")" + host + R"(/sse-away",)" + headers + "}",
       {{"path", "/sse-away"}, {"times", 5}, {"status", 307}, {"location", other.url() + "/sse"}},
       "failed",
       "/sse"},
      {"a redirect within the origin",
       R"({"url":")" + host + R"(/api/mcp/moved",)" + headers + "}",
       {{"path", "/api/mcp/moved"}, {"times", 5}, {"status", 307}, {"location", host + "/api/mcp/here"}},
       "connected",
       ""},
  };
  for (const Case& c : cases) {
    fake->Fault(c.fault);
    Reply saved =
        call("PUT", "settings/mcp", bj::serialize(bj::object{{"config", R"({"mcpServers":{"x":)" + c.entry + "}}"}}));
    ASSERT_EQ(saved.status, 200) << c.name << ": " << saved.text;
    ASSERT_TRUE(reaches("x", c.status)) << c.name << ": " << bj::serialize(server("x"));
    if (!c.awayPath.empty()) {
      EXPECT_EQ(other.Count(c.awayPath), 0) << c.name;
      EXPECT_NE(server("x")["error"].as_string().find("redirected to another origin (http://127.0.0.6:"),
                std::string::npos)
          << c.name << ": " << bj::serialize(server("x"));
    } else {
      EXPECT_EQ(fake->Last("/api/mcp/here").at("headers").at("x-api-key"), "key-1") << c.name;
    }
  }
}

}  // namespace
}  // namespace pelmar::app
