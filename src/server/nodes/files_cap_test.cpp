// The capability "files" of a computer refusing what it must not push:
// another operation, a path out of the work folder, a project not moved to
// the calling server under the id it names, and a path the computer does not
// have. (Its pushes are tested end to end with two services.)
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.h"
#include "lumbra/workdir.h"
#include "lumbra/workspace.h"
#include "server/nodes/internal.h"
#include "server/nodes/nodes.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"
#include "tunnel/machine.h"

namespace pelmar::server::nodes {
namespace {

namespace bj = boost::json;

TEST(FilesCap, RefusesWhatIsNotAMovedProjectsWorkPathOfTheCaller) {
  testkit::TempDir home{"files-cap-home"};
  testkit::ScopedEnv env("HOME", home.str());
  testing::TestServer ts([](Registry& r) { registerNodes(r); });
  // Sales moved to the server as p-sales, Other to another server.
  const std::string server = "http://127.0.0.1:8080";
  for (const auto& [id, name, to] :
       {std::tuple<std::string, std::string, std::string>{"local-aaaaaaaaaaaa", "Sales", server + "/"},
        {"local-bbbbbbbbbbbb", "Other", "http://10.0.0.9:8080"}}) {
    ASSERT_TRUE(lumbra::WriteProject((ts.dir / "backends" / id).string(), id, name, "", "").ok());
    testkit::WriteFile(
        ts.dir / "workspaces" / id / "moved.json",
        bj::serialize(
            bj::object{{"server", to}, {"project_id", "p-" + base::ToLower(name)}, {"at", "2026-01-01T00:00:00Z"}}));
  }
  const std::string work = lumbra::WorkFilesDir(ts.dir.string(), false, "Sales", "local-aaaaaaaaaaaa");
  testkit::WriteFile(work + "/reports/q0/a.csv", "a");

  auto callOf = [](std::string op, const bj::value& args) {
    relay::Call c;
    c.Cap = "files";
    c.Op = std::move(op);
    c.Args = args;
    return c;
  };
  auto args = [](const std::string& project, const std::string& path) {
    return bj::value(bj::object{{"project", project}, {"path", path}, {"token", "pelmar_pat_x"}});
  };
  const std::string me = tunnel::MachineOf(ts.dir.string()).name;
  struct Case {
    const char* what;
    relay::Call call;
    std::string want;
  } cases[] = {
      {"another operation", callOf("pull", args("p-sales", "reports/q0")),
       "This computer doesn't have this capability: files.pull"},
      {"a path out of the work folder", callOf("push", args("p-sales", "../secrets")), "Invalid path"},
      {"the whole work folder", callOf("push", args("p-sales", "/")), "Invalid path"},
      {"a project moved elsewhere", callOf("push", args("p-other", "reports/q0")),
       "No project on this computer was moved to this server"},
      {"an id this server's move does not have", callOf("push", args("local-aaaaaaaaaaaa", "reports/q0")),
       "No project on this computer was moved to this server"},
      {"a path the computer does not have", callOf("push", args("p-sales", "reports/q1")),
       me + " doesn't have Sales/reports/q1"},
  };
  for (const Case& c : cases) {
    auto got = nodeFilesCap(ts.s, base::Context::Background(), c.call, server);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().Message(), c.want) << c.what;
  }
  auto badArgs = nodeFilesCap(ts.s, base::Context::Background(), callOf("push", bj::value(3)), server);
  EXPECT_FALSE(badArgs.ok());
}

}  // namespace
}  // namespace pelmar::server::nodes
