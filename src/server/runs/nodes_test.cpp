// The node routes of a single computer, through the whole request chain.
#include <gtest/gtest.h>

#include "server/runs/runs.h"
#include "server/test_util.h"

namespace pelmar::server::runs {
namespace {

// Sends requests to a test server that has the full set of run handlers and checks each status and
// whole body against a table. The rows cover several methods and deeper paths, because the
// handlers ignore both: nodes/tokens gets the same answer as nodes, while nodes/mine and what lies
// below it has its own. The checks are EXPECTs, so one failing row doesn't hide the rest.
TEST(NodeRoutes, SingleComputerAnswers) {
  testing::TestServer ts([](Registry& r) { registerRuns(r); });
  ts.readyProject("shop");
  // Bodies are compared byte for byte, so key order and the final newline count, and the English
  // text of each message pair is expected.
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

}  // namespace
}  // namespace pelmar::server::runs
