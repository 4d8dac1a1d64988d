#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/core.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "server/test_util.h"

namespace pelmar::server {
namespace {

using testing::apiRequest;
using testing::localRequest;
using testing::TestServer;

// Registers a path handler that answers 200 with its own name and records
// the path and shell mark it saw.
struct Seen {
  std::string name, path, shell;
};
void recordPath(Registry& reg, const std::string& name, Seen* seen) {
  reg.paths[name] = [name, seen](const Server&) -> http::Handler {
    return [name, seen](http::ResponseWriter& w, http::Request& r) {
      seen->name = name;
      seen->path = r.path;
      const std::string* mark = r.ctx.Get<std::string>(kShellHereKey);
      seen->shell = mark ? *mark : "";
      w.Write(name);
    };
  };
}

TEST(Guard, HostsOriginsAndHeaders) {
  TestServer ts([](Registry& reg) { registerCore(reg); });
  struct Case {
    const char* name;
    std::string host;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method = "GET";
    int want;
    std::string body;  // a part of the answer, when it matters
  };
  const Case cases[] = {
      {"IPv6 literal", "[::1]:7799", "/_velmont/api/status", {{"X-Pelmar", "1"}}, "GET", 200, ""},
      {"LAN IP literal", "192.168.1.5:7799", "/_velmont/api/status", {{"X-Pelmar", "1"}}, "GET", 200, ""},
      {"localhost in capitals", "LOCALHOST", "/_velmont/api/status", {{"X-Velmont", "1"}}, "GET", 200, ""},
      {"project host", "shop.localhost:7799", "/_velmont/api/status", {{"X-Pelmar", "1"}}, "GET", 200, ""},
      {"nested localhost name", "a.b.localhost", "/_velmont/api/status", {{"X-Pelmar", "1"}}, "GET", 421, ""},
      {"DNS name",
       "my-pc.lan:7799",
       "/_velmont/api/status",
       {{"X-Pelmar", "1"}},
       "GET",
       421,
       "Host \"my-pc.lan:7799\" isn't allowed. Open http://127.0.0.1:7799 instead.\n"},
      {"DNS name off the API", "my-pc.lan:7799", "/", {}, "GET", 421, ""},
      {"no anti-forgery header",
       "127.0.0.1:7799",
       "/_velmont/api/status",
       {},
       "GET",
       403,
       "{\"error\":\"Missing X-Velmont request header (API requests carry X-Pelmar: 1)\"}\n"},
      {"empty anti-forgery header", "127.0.0.1:7799", "/_velmont/api/status", {{"X-Pelmar", ""}}, "GET", 403, ""},
      {"preflight",
       "127.0.0.1:7799",
       "/_velmont/api/status",
       {{"X-Pelmar", "1"}},
       "OPTIONS",
       403,
       "Cross-site preflight requests aren't accepted"},
      {"foreign origin",
       "127.0.0.1:7799",
       "/_velmont/api/status",
       {{"X-Pelmar", "1"}, {"Origin", "http://localhost:7799"}},
       "GET",
       403,
       "Cross-site request rejected: Origin http://localhost:7799 doesn't match the current host 127.0.0.1:7799"},
      {"same origin, other case",
       "LOCALHOST:7799",
       "/_velmont/api/status",
       {{"X-Pelmar", "1"}, {"Origin", "http://localhost:7799"}},
       "GET",
       200,
       ""},
      {"origin that is no URL",
       "127.0.0.1:7799",
       "/_velmont/api/status",
       {{"X-Pelmar", "1"}, {"Origin", "null"}},
       "GET",
       403,
       ""},
      {"alias prefix", "127.0.0.1:7799", "/_pelmar/api/status", {}, "GET", 403, "Missing X-Velmont"},
  };
  for (const Case& c : cases) {
    http::Request r = localRequest(c.method, c.target);
    r.host = c.host;
    for (auto& [k, v] : c.headers) r.header.Set(k, v);
    auto w = ts.serve(r);
    EXPECT_EQ(w.code(), c.want) << c.name;
    if (c.want == 421) {
      EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    if (!c.body.empty()) {
      EXPECT_NE(w.body().find(c.body), std::string::npos) << c.name << ": " << w.body();
    }
  }
}

TEST(Guard, PeersBeyondLoopbackRefusedWhenListeningWide) {
  struct Case {
    const char* listen;
    const char* peer;
    int want;
  };
  const Case cases[] = {
      {"0.0.0.0", "192.168.1.7:5555", 403},
      {"0.0.0.0", "127.0.0.1:5555", 200},
      {"::", "[::1]:5555", 200},
      {"", "10.0.0.2:1", 403},
      {"192.168.1.5", "192.168.1.9:2", 403},
      {"0.0.0.0", "", 403},
      {"127.0.0.1", "192.0.2.1:1234", 200},
  };
  for (const Case& c : cases) {
    TestServer ts([](Registry& reg) { registerCore(reg); }, [&](config::Config& cfg) { cfg.Host = c.listen; });
    http::Request r = apiRequest("GET", "/_velmont/api/status");
    r.remoteAddr = c.peer;
    auto w = ts.serve(r);
    EXPECT_EQ(w.code(), c.want) << c.listen << " " << c.peer;
    if (c.want == 403) {
      EXPECT_NE(w.body().find("Only requests from this computer itself are accepted"), std::string::npos);
      EXPECT_EQ(w.sentHeader().Get("Connection"), "close");  // the peer keeps no connection
    }
  }
}

TEST(Chain, AliasPrefixIsServedAsTheCanonicalPath) {
  TestServer ts([](Registry& reg) { registerCore(reg); });
  auto a = ts.serve(apiRequest("GET", "/_pelmar/api/status"));
  auto b = ts.serve(apiRequest("GET", "/_velmont/api/status"));
  EXPECT_EQ(a.code(), 200);
  EXPECT_EQ(a.body(), b.body());
  EXPECT_EQ(a.sentHeader().Get("X-Pelmar"), b.sentHeader().Get("X-Pelmar"));

  auto redirect = ts.serve(localRequest("GET", "/_pelmar"));
  EXPECT_EQ(redirect.code(), 302);
  EXPECT_EQ(redirect.sentHeader().Get("Location"), "/");
}

TEST(Chain, UnregisteredPatternsFallThrough) {
  Seen seen;
  {
    TestServer ts([&](Registry& reg) { recordPath(reg, "handleStatic", &seen); });
    // No image proxy here: the web application's files take the request.
    auto w = ts.serve(localRequest("GET", "/_velmont/img?u=x"));
    EXPECT_EQ(w.body(), "handleStatic");
    // Without a node hub the node path belongs to the API table.
    auto nodes = ts.serve(apiRequest("GET", "/_velmont/api/nodes/connect"));
    EXPECT_EQ(nodes.code(), 404);  // the node paths need no project: no row answers it
  }
  {
    TestServer ts([&](Registry& reg) {
      recordPath(reg, "handleStatic", &seen);
      recordPath(reg, "handleImage", &seen);
    });
    EXPECT_EQ(ts.serve(localRequest("GET", "/_velmont/img?u=x")).body(), "handleImage");
    EXPECT_EQ(ts.serve(localRequest("GET", "/_velmont/assets/app.js")).body(), "handleStatic");
    // The subtree root without its slash is redirected.
    auto apiRoot = ts.serve(localRequest("GET", "/_velmont/api"));
    EXPECT_EQ(apiRoot.code(), 301);
  }
  {
    // Nothing registered at all: a web-app path reaches the site, which sends
    // the browser to the web application since no project is ready.
    TestServer ts;
    auto w = ts.serve(localRequest("GET", "/_velmont/img"));
    EXPECT_EQ(w.code(), 302);
  }
}

TEST(Site, NavigationsGetTheWebApplication) {
  Seen seen;
  TestServer ts([&](Registry& reg) { recordPath(reg, "handleStatic", &seen); });
  http::Request r = localRequest("GET", "/orders?x=1");
  r.host = "shop.localhost:7799";
  r.header.Set("Sec-Fetch-Dest", "document");
  auto w = ts.serve(r);
  EXPECT_EQ(w.body(), "handleStatic");
  EXPECT_EQ(seen.path, "/_velmont/");
  EXPECT_EQ(seen.shell, "/orders?x=1");
}

TEST(Site, WithoutAReadyProjectLoadsGoToTheWebApplication) {
  TestServer ts;
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"/", "/_velmont/"},
      {"/?a=1", "/_velmont/?path=/%3Fa%3D1"},
      {"/orders?x=1", "/_velmont/?path=/orders%3Fx%3D1"},
  };
  for (const Case& c : cases) {
    http::Request r = localRequest("GET", c.target);
    r.header.Set("Sec-Fetch-Dest", "iframe");
    auto w = ts.serve(r);
    EXPECT_EQ(w.code(), 302) << c.target;
    EXPECT_EQ(w.sentHeader().Get("Location"), c.location) << c.target;
  }
}

TEST(Site, PageRequestsAndQueryEscape) {
  struct Case {
    const char* path;
    const char* dest;
    const char* accept;
    bool page;
  };
  const Case cases[] = {
      {"/orders", "iframe", "", true},           {"/orders/", "frame", "", true},
      {"/orders/logo.png", "iframe", "", false}, {"/api/x", "iframe", "", false},
      {"/func/x", "", "text/html", false},       {"/_client/m/x", "iframe", "", false},
      {"/orders", "", "text/html,*/*", true},    {"/orders", "empty", "application/json", false},
      {"/orders", "image", "text/html", false},  {"/v1.2/orders", "iframe", "", true},
  };
  for (const Case& c : cases) {
    http::Request r = http::NewRequest("GET", c.path);
    if (*c.dest) r.header.Set("Sec-Fetch-Dest", c.dest);
    if (*c.accept) r.header.Set("Accept", c.accept);
    EXPECT_EQ(isPageRequest(r), c.page) << c.path << " " << c.dest;
  }
  EXPECT_EQ(urlQueryEscape("/a b?c=d&e#f+g%h/é"), "/a%20b%3Fc%3Dd%26e%23f%2Bg%25h/é");
}

TEST(Projects, IdsAndHosts) {
  EXPECT_TRUE(validProjectID("a"));
  EXPECT_TRUE(validProjectID("a-1"));
  EXPECT_TRUE(validProjectID(std::string(63, 'a')));
  for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "A1", "a_b", "é", std::string(64, 'a')})
    EXPECT_FALSE(validProjectID(bad)) << bad;
  EXPECT_EQ(hostProject("SHOP.localhost:7799"), "shop");
  EXPECT_EQ(hostProject("shop.localhost"), "shop");
  EXPECT_EQ(hostProject("a.b.localhost"), "");
  EXPECT_EQ(hostProject("localhost"), "");
}

// A route table that outlives its records (a request that took the table
// just before the core went) answers every route 503 instead of reaching
// freed records.
TEST(RouteTable, FirstRequestsAtOnceShareTheRecordsOneTable) {
  TestServer ts([](Registry& reg) { registerCore(reg); });
  Server v = ts.readyProject("shop");
  constexpr int kThreads = 8;
  const routeTable* seen[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) threads.emplace_back([&, i] { seen[i] = &routeTableOf(v); });
  for (auto& t : threads) t.join();
  for (const routeTable* t : seen) EXPECT_EQ(t, routes(v).get());
}

TEST(RouteTable, AnswersUnavailableOnceItsRecordsAreGone) {
  std::shared_ptr<const routeTable> table;
  std::weak_ptr<core> gone;
  {
    TestServer ts([](Registry& reg) { registerCore(reg); });
    Server v = ts.readyProject("shop");
    table = routes(v);
    gone = v.CorePtr();
  }
  ASSERT_TRUE(gone.expired()) << "the table must not keep the core alive";
  for (const char* target : {"/_velmont/api/status", "/_velmont/", "/page.html"}) {
    http::Request r = apiRequest("GET", target);
    http::Recorder w;
    table->mux.Serve(w, r);
    EXPECT_EQ(w.code(), 503) << target;
    EXPECT_NE(w.body().find("The service is shutting down"), std::string::npos) << target << ": " << w.body();
  }
}

// A table's handlers serve the records the table belongs to, whichever view
// the thread's chain serves with at the time, and records gone stay gone.
TEST(RouteTable, HandlersServeTheirOwnRecords) {
  std::string served;
  auto registry = [&](Registry& reg) {
    reg.api[kApiStatus] = [&](const Server& s, http::ResponseWriter& w, http::Request&, const std::string&) {
      served = s.P().ws.ProjectID;
      w.Write("ok");
    };
  };
  TestServer ts(registry);
  Server shop = ts.readyProject("shop");
  Server blog = ts.readyProject("blog");
  struct Case {
    const char* name;
    const Server* chain;  // the view the thread's chain serves with; null for none
    const Server* table;  // the records of the table called
    const char* want;
  };
  const Case cases[] = {
      {"the chain's own records", &shop, &shop, "shop"},
      {"another record's table", &shop, &blog, "blog"},
      {"no chain", nullptr, &blog, "blog"},
  };
  for (const Case& c : cases) {
    served.clear();
    std::optional<servingView> serving;
    if (c.chain) serving.emplace(*c.chain);
    http::Request r = apiRequest("GET", "/_velmont/api/status");
    http::Recorder w;
    routeTableOf(*c.table).mux.Serve(w, r);
    EXPECT_EQ(w.code(), 200) << c.name;
    EXPECT_EQ(served, c.want) << c.name;
  }

  std::shared_ptr<const routeTable> stale;
  {
    TestServer gone(registry);
    stale = routes(gone.readyProject("shop"));
  }
  served.clear();
  servingView serving(shop);
  http::Request r = apiRequest("GET", "/_velmont/api/status");
  http::Recorder w;
  stale->mux.Serve(w, r);
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(served, "");
}

}  // namespace
}  // namespace pelmar::server
