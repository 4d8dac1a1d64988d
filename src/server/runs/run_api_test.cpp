// The run registry as the run API shows it: a run that is over stays
// reachable from its project's view for 600 s after its final event (on the
// core's clock), and is gone after that.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "localfn/fake.h"
#include "server/runs/runs.h"
#include "server/test_util.h"

namespace pelmar::server::runs {
namespace {

class RunRegistry : public ::testing::Test {
 protected:
  RunRegistry() : ts([](Registry& r) { registerRuns(r); }, {}, [this](Services& sv) { sv.functions = functions; }) {
    ts.s.C().clock = &clock;
    shop = ts.readyProject("shop");
    (void)ts.readyProject("other");
  }

  http::Recorder call(const std::string& method, const std::string& target, const std::string& project,
                      const std::string& body = "") const {
    http::Request r = testing::apiRequest(method, "/_velmont/api/" + target, body);
    r.header.Set("X-Pelmar-Project", project);
    return ts.serve(r);
  }
  // A run of the shop project to its end; its id.
  std::string run() const {
    http::Recorder r = call("POST", "local/run", "shop", R"({"fn":"t.f","input":{}})");
    EXPECT_EQ(r.code(), 200) << r.body();
    EXPECT_NE(r.body().find(R"("type":"result")"), std::string::npos) << r.body();
    return r.sentHeader().Get("x-pelmar-run");
  }

  std::shared_ptr<localfn::FakeRuntime> functions = std::make_shared<localfn::FakeRuntime>();
  base::ManualClock clock;
  testing::TestServer ts;
  Server shop;
};

TEST_F(RunRegistry, ARunThatIsOverIsKeptSixHundredSeconds) {
  const std::string first = run();
  ASSERT_FALSE(first.empty());
  clock.Advance(std::chrono::seconds(300));
  const std::string second = run();
  ASSERT_NE(first, second);

  struct Case {
    const char* what;
    std::string method, target, project;
    int status;
  };
  auto ask = [&](const std::string& id) {
    return std::vector<Case>{
        {"abort", "POST", "local/runs/" + id + "/abort", "shop", 200},
        {"show", "POST", "local/runs/" + id + "/show", "shop", 409},
        {"another project's abort", "POST", "local/runs/" + id + "/abort", "other", 404},
        {"another project's show", "POST", "local/runs/" + id + "/show", "other", 404},
    };
  };
  // 599 s after the first one's final event both are kept; at 600 s only
  // the second one is; at 900 s neither is.
  clock.Advance(std::chrono::seconds(299));
  for (const std::string& id : {first, second})
    for (const Case& c : ask(id))
      EXPECT_EQ(call(c.method, c.target, c.project).code(), c.status) << c.what << " " << id;
  clock.Advance(std::chrono::seconds(1));
  for (const Case& c : ask(first)) {
    http::Recorder r = call(c.method, c.target, c.project);
    EXPECT_EQ(r.code(), 404) << c.what;
    EXPECT_NE(r.body().find("No such run (it may have finished long ago)"), std::string::npos) << r.body();
  }
  for (const Case& c : ask(second)) EXPECT_EQ(call(c.method, c.target, c.project).code(), c.status) << c.what;
  clock.Advance(std::chrono::seconds(300));
  for (const std::string& id : {first, second})
    EXPECT_EQ(call("POST", "local/runs/" + id + "/abort", "shop").code(), 404) << id;

  // Ids the registry never made are not found either.
  for (const char* id : {"r0", "r00", "r-1", "x1", "r", "r1x", "r99999999999999999999"})
    EXPECT_EQ(call("POST", std::string("local/runs/") + id + "/abort", "shop").code(), 404) << id;
}

}  // namespace
}  // namespace pelmar::server::runs
