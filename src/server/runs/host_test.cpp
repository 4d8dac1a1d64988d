#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "server/core.h"
#include "server/runs/runs.h"
#include "server/test_util.h"

namespace pelmar::server {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// The platform's project list is asked for at most once in 300 s; a failed
// listing keeps the last good list.
TEST(VelmontProjects, KeptFiveMinutesAndKeptOnFailure) {
  int calls = 0;
  bool failing = false;
  testing::TestServer ts([&](Registry& reg) {
    reg.listBackends = [&](const Server&, const base::Context&) -> base::Result<Rows> {
      calls++;
      if (failing) return base::Other("platform down");
      return Rows{{"p1", "One"}, {"p2", "Two"}};
    };
  });
  base::ManualClock clock;
  ts.s.C().clock = &clock;
  Server view = ts.readyProject("shop");

  EXPECT_EQ(velmontProjects(view), (std::vector<std::string>{"p1", "p2"}));
  clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(velmontProjects(view), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(calls, 1);
  failing = true;
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(velmontProjects(view), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(calls, 2);
}

// The hooks of the open project on a single computer: the log folder, the
// workspace record, the machine's id kept across calls, ctx.exec allowed.
TEST(LocalHost, FoldersWorkspaceAndMachine) {
  testing::TestServer ts;
  Server view = ts.readyProject("shop");
  localfn::Host h = localHost(view);
  EXPECT_EQ(h.LogDir, (ts.dir / "logs" / "local" / "shop").string());
  EXPECT_FALSE(h.NoExec);
  EXPECT_TRUE(h.Fetch && h.Download && h.Secret && h.LLM && h.DB);
  ASSERT_TRUE(h.Workspace);
  const localfn::Record& ws = *h.Workspace;
  EXPECT_EQ(ws.at("project_id"), "shop");
  EXPECT_EQ(ws.at("logs_dir"), boost::json::value(h.LogDir));
  EXPECT_EQ(ws.at("velmont_projects"), boost::json::array{});

  const std::string id(ws.at("machine").at("id").as_string());
  EXPECT_EQ(id.size(), 24u);
  auto kept = base::ReadFile(ts.dir / "machine-id");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(base::TrimSpace(*kept), id);
  EXPECT_EQ(localHost(view).Workspace->at("machine").at("id"), boost::json::value(id));
}

}  // namespace
}  // namespace pelmar::server
