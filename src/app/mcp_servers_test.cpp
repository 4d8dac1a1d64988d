// The user's MCP servers and the platform's, as the running service meets
// hostile or broken ones: answers that never end one message.
#include <chrono>
#include <fstream>
#include <functional>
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

// The running service over a data folder of its own, and the MCP hub's view
// of its servers.
class MCPService : public ::testing::Test {
 protected:
  // The service's environment points at the data folder; before() runs in
  // it (a sign-in to store, say) before the service starts.
  void start(const std::function<void()>& before = {}) {
    live.prepare(dir, env);
    if (before) before();
    auto st = live.start(kWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  void TearDown() override { live.stop(); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return live.call(method, path, body, "", kWait);
  }
  bj::object server(const std::string& name) { return live.mcpServer(name, kWait); }
  bool reaches(const std::string& name, const std::string& status) { return live.mcpReaches(name, status, kWait); }

  testkit::TempDir dir{"mcp-servers"};
  testkit::ScopedEnv env;
  LiveService live;
};

class MCPServers : public MCPService {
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
    start([&] { ASSERT_TRUE(lumbra::StoreStaticToken(host, "pat-a").ok()); });
  }

  std::unique_ptr<testkit::FakeLumbra> fake;
  std::string host;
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

// Servers on other networks, reached as a user's machine reaches them through
// its HTTP proxy (which maps each address to an OAuth peer on loopback): the
// service and the test's browser both use it.
class MCPSignInNetworks : public MCPService {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    auto peer = [](std::vector<std::string> args) {
      return std::make_unique<testkit::Listener>(testkit::NodePeer("mcp-oauth-peer.mjs", std::move(args)));
    };
    lan = peer({"--base", "http://10.0.0.5"});
    pub = peer({"--base", "http://203.0.113.7", "--prm-url", "https://10.0.0.6/.well-known/oauth-protected-resource"});
    lanElsewhere =
        peer({"--base", "http://10.0.0.8", "--prm-url", "https://192.168.7.7/.well-known/oauth-protected-resource"});
    for (auto* p : {lan.get(), pub.get(), lanElsewhere.get()}) ASSERT_FALSE(p->url().empty()) << p->error();
    auto to = [](const testkit::Listener& l) { return l.url().substr(7); };  // "127.0.0.1:PORT"
    proxy = std::make_unique<testkit::Listener>(
        testkit::NodePeer("http-proxy.mjs", {"--map", "10.0.0.5:80=" + to(*lan), "--map", "203.0.113.7:80=" + to(*pub),
                                             "--map", "10.0.0.8:80=" + to(*lanElsewhere)}));
    ASSERT_FALSE(proxy->url().empty()) << proxy->error();
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
                             "no_proxy", "PELMAR_FETCH_ALLOW_PRIVATE", "VELMONT_FETCH_ALLOW_PRIVATE"})
      env.Set(name, std::nullopt);
    env.Set("HTTP_PROXY", proxy->url());
    dir.Write("config.json", R"({"language":"en"})");
    start();
  }
  // Every host and port the proxy was asked for.
  std::string asked() {
    auto r = httpc::Client().Get(base::Context::WithTimeout(base::Context::Background(), kWait),
                                 proxy->url() + "/_proxy/seen");
    return r.ok() ? r->body : "";
  }

  std::unique_ptr<testkit::Listener> lan, pub, lanElsewhere, proxy;
};

// A server entered by an address on the local network signs in at addresses
// on that network, plain http included; a public server that names a
// private address, and a local one that names another private network, are
// refused before anything is asked of those addresses.
TEST_F(MCPSignInNetworks, ALocalServerSignsInOnItsNetwork) {
  Reply saved = call("PUT", "settings/mcp",
                     bj::serialize(bj::object{{"config", R"({"mcpServers":{"lan":{"url":"http://10.0.0.5/mcp"},)"
                                                         R"("public":{"url":"http://203.0.113.7/mcp"},)"
                                                         R"("elsewhere":{"url":"http://10.0.0.8/mcp"}}})"}}));
  ASSERT_EQ(saved.status, 200) << saved.text;

  ASSERT_TRUE(reaches("lan", "needs_auth")) << bj::serialize(server("lan"));
  const std::string authURL(server("lan")["auth_url"].as_string());
  ASSERT_EQ(authURL.rfind("http://10.0.0.5/authorize?", 0), 0u) << authURL;
  // The browser, through the same proxy: the peer approves and sends it back.
  httpc::ClientOptions noFollow;
  noFollow.followRedirects = false;
  auto approved = httpc::Client(noFollow).Get(base::Context::WithTimeout(base::Context::Background(), kWait), authURL);
  ASSERT_TRUE(approved.ok()) << approved.error().Message();
  const std::string back = approved->header.Get("Location");
  ASSERT_NE(back.find("/_velmont/oauth/callback?"), std::string::npos) << approved->status << " " << back;
  auto page = httpc::Client().Get(base::Context::WithTimeout(base::Context::Background(), kWait), back);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_NE(page->body.find("Authorization complete"), std::string::npos) << page->body;
  ASSERT_TRUE(reaches("lan", "connected")) << bj::serialize(server("lan"));
  EXPECT_EQ(server("lan")["authed"], true);

  for (const char* name : {"public", "elsewhere"}) {
    ASSERT_TRUE(reaches(name, "failed")) << name << ": " << bj::serialize(server(name));
    EXPECT_NE(server(name)["error"].as_string().find("Access to localhost or private network addresses isn't allowed"),
              std::string::npos)
        << name << ": " << bj::serialize(server(name));
  }
  const std::string seen = asked();
  EXPECT_EQ(seen.find("10.0.0.6"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("192.168.7.7"), std::string::npos) << seen;
}

}  // namespace
}  // namespace pelmar::app
