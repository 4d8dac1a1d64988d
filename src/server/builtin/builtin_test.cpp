// The program's handler families together: every route row has its handler,
// and requests reach a family through the whole chain.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "server/builtin/builtin.h"
#include "server/handler_names.h"
#include "server/test_util.h"

namespace pelmar::server {
namespace {

using testing::apiRequest;
using testing::TestServer;

TEST(APIRoutes, DBWithoutProjectThroughTheWholeChain) {
  TestServer ts([](Registry& reg) { registerHandlers(reg); });
  auto w = ts.serve(apiRequest("GET", "/_velmont/api/db/orders"));
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(w.body(), "{\"error\":\"No project selected yet\",\"setup_required\":true}\n");
}

// The program's registry is whole: the core holds it to what the program
// needs, and it has all of that.
TEST(Program, ItsRegistryHasWhatTheProgramNeeds) {
  TestServer ts;
  Registry reg;
  registerHandlers(reg);
  EXPECT_TRUE(reg.whole);
  auto made = newCore(ts.cfg, nullptr, std::nullopt, testing::nullServices(ts.cfg), &reg);
  EXPECT_TRUE(made.ok()) << made.error().Message();
}

// The rows whose handler family this build does not have yet: their requests
// fall through to the next route (in the end "No such endpoint").
const std::set<std::string> kNotBuilt = {};

TEST(HandlerNames, EveryRegisteredNameIsARowAndEveryRowHasAHandler) {
  Registry reg;
  registerHandlers(reg);
  std::set<std::string> apiRows = {kHandleAuth}, pathRows;
  for (const APIRoute& row : apiRoutes()) apiRows.insert(row.handler);
  // The hub's route is served by the core's own hub, not by a family.
  for (const PathRoute& row : pathRoutes())
    if (!row.nodeHubOnly) pathRows.insert(row.handler);
  for (const auto& [name, h] : reg.api)
    EXPECT_TRUE(apiRows.count(name)) << name << " is registered but no API row names it";
  for (const auto& [name, h] : reg.paths)
    EXPECT_TRUE(pathRows.count(name)) << name << " is registered but no path route names it";
  for (const std::string& name : apiRows) {
    bool has = reg.API(name) != nullptr;
    EXPECT_TRUE(has || kNotBuilt.count(name)) << "API row " << name << " has no handler and is not listed as not built";
    EXPECT_FALSE(has && kNotBuilt.count(name)) << name << " is built now: take it off the not-built list";
  }
  for (const std::string& name : pathRows) {
    bool has = reg.Path(name) != nullptr;
    EXPECT_TRUE(has || kNotBuilt.count(name))
        << "path route " << name << " has no handler and is not listed as not built";
    EXPECT_FALSE(has && kNotBuilt.count(name)) << name << " is built now: take it off the not-built list";
  }
}

}  // namespace
}  // namespace pelmar::server
