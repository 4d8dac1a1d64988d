// The run registry as the run API shows it: a run that is over stays
// reachable from its project's view for 600 s after its final event (on the
// core's clock), and is gone after that.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "localfn/fake.h"
#include "localfn/localfn.h"
#include "server/project/run_list.h"
#include "server/runs/runs.h"
#include "server/test_util.h"

namespace pelmar::server::runs {
namespace {

// Drives the run API through a test server with a fake function runtime and a hand-moved clock, so
// that 600 s of keeping takes no real time. Two projects are made ready, and the project header of
// a request picks whose view it is answered from. One test follows finished runs until they are
// dropped; the other follows a page entered straight into the run list until it is stopped and
// ended.
class RunRegistry : public ::testing::Test {
 protected:
  RunRegistry() : ts([](Registry& r) { registerRuns(r); }, {}, [this](Services& sv) { sv.functions = functions; }) {
    // Set before any run starts, so that the times of a run's end and of later lookups come from
    // the same clock.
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
    // The handler performs the run on the request's own thread, so when call returns the final
    // event is already written and the run's 600 s have begun.
    http::Recorder r = call("POST", "local/run", "shop", R"({"fn":"t.f","input":{}})");
    EXPECT_EQ(r.code(), 200) << r.body();
    // The stream's 200 goes out before the function runs, so a failed run has it too; the "result"
    // event is what shows success.
    EXPECT_NE(r.body().find(R"("type":"result")"), std::string::npos) << r.body();
    return r.sentHeader().Get("x-pelmar-run");
  }

  // Members are built in this order and destroyed in reverse. The lambda passed to ts reads
  // functions, and ts is given the clock's address, so both must stand before ts.
  std::shared_ptr<localfn::FakeRuntime> functions = std::make_shared<localfn::FakeRuntime>();
  base::ManualClock clock;
  testing::TestServer ts;
  Server shop;
};

TEST_F(RunRegistry, ARunThatIsOverIsKeptSixHundredSeconds) {
  const std::string first = run();
  ASSERT_FALSE(first.empty());
  // The first run ends at 0 s and the second at 300 s, which lets one moment find them on
  // different sides of the limit.
  clock.Advance(std::chrono::seconds(300));
  const std::string second = run();
  ASSERT_NE(first, second);

  struct Case {
    const char* what;
    std::string method, target, project;
    int status;
  };
  // For a run that is over, abort still answers 200 as there is nothing left to cancel, while show
  // answers 409 because its browser is closed. From the other project the same id is a 404, just
  // like an unknown one.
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
  // The first run is now exactly 600 s old and must be gone, so the limit itself is already
  // outside; the second is 300 s old.
  clock.Advance(std::chrono::seconds(1));
  for (const Case& c : ask(first)) {
    http::Recorder r = call(c.method, c.target, c.project);
    EXPECT_EQ(r.code(), 404) << c.what;
    // The text ties the 404 to the run lookup, since a path without a handler could give the same
    // code.
    EXPECT_NE(r.body().find("No such run (it may have finished long ago)"), std::string::npos) << r.body();
  }
  for (const Case& c : ask(second)) EXPECT_EQ(call(c.method, c.target, c.project).code(), c.status) << c.what;
  // Brings the second run to 600 s and the first to 900 s.
  clock.Advance(std::chrono::seconds(300));
  for (const std::string& id : {first, second})
    EXPECT_EQ(call("POST", "local/runs/" + id + "/abort", "shop").code(), 404) << id;

  // Ids the registry never made are not found either.
  for (const char* id : {"r0", "r00", "r-1", "x1", "r", "r1x", "r99999999999999999999"})
    EXPECT_EQ(call("POST", std::string("local/runs/") + id + "/abort", "shop").code(), 404) << id;
}

// A page at a fixed address.
class fixedPage : public localfn::BrowserPage {
 public:
  // The actions succeed and do nothing, and the reads return empty values; the listing test needs
  // just URL.
  base::Status Click(const base::Context&, const std::string&, const std::string&, Duration) override { return {}; }
  base::Status Close() override { return {}; }
  base::Result<localfn::Value> Eval(const base::Context&, const std::string&) override { return localfn::Value(); }
  base::Result<bool> Exists(const base::Context&, const std::string&) override { return false; }
  base::Status Goto(const base::Context&, const std::string&, const std::string&, Duration) override { return {}; }
  base::Result<std::string> HTML(const base::Context&, const std::string&) override { return std::string(); }
  void Listen(const std::string&) override {}
  base::Status Press(const base::Context&, const std::string&) override { return {}; }
  base::Result<std::vector<localfn::Record>> Responses(const base::Context&, const std::string&, int,
                                                       Duration) override {
    return std::vector<localfn::Record>{};
  }
  base::Result<std::string> Screenshot(const base::Context&, const std::string&, bool) override {
    return std::string();
  }
  base::Status SetContent(const base::Context&, const std::string&) override { return {}; }
  base::Result<std::string> Text(const base::Context&, const std::string&) override { return std::string(); }
  base::Status Type(const base::Context&, const std::string&, const std::string&, bool, Duration) override {
    return {};
  }
  // local/browsers copies this into the item's url; an error here would show as an empty string
  // there.
  base::Result<std::string> URL(const base::Context&) override { return std::string("https://example.com/"); }
  base::Status Upload(const base::Context&, const std::string&, const std::vector<std::string>&, Duration) override {
    return {};
  }
  base::Status WaitFor(const base::Context&, const std::string&, bool, Duration) override { return {}; }
};

TEST_F(RunRegistry, APageAServerOpenedHereIsListedAsARunUntilItEnds) {
  // Counts the calls of the stop callback, which holds it by reference, so it is declared before
  // the entry that keeps the callback.
  int stopped = 0;
  std::function<void()> end =
      enterNodePageRun(ts.s, "shop", std::make_shared<fixedPage>(), "main", [&stopped] { ++stopped; });
  http::Recorder listed = call("GET", "local/browsers", "shop");
  ASSERT_EQ(listed.code(), 200);
  auto body = base::json::Parse(listed.body());
  // ASSERT rather than EXPECT, because the lines below index into the parsed body.
  ASSERT_TRUE(body.ok());
  const auto& list = body->at("list").as_array();
  ASSERT_EQ(list.size(), 1u) << listed.body();
  EXPECT_EQ(list[0].at("fn"), "Server's browser");
  EXPECT_EQ(list[0].at("profile"), "main");
  EXPECT_EQ(list[0].at("url"), "https://example.com/");
  const std::string id(list[0].at("run_id").as_string());
  // Runs started through local/run are entered with 'r', so the first letter tells the two kinds
  // apart.
  EXPECT_EQ(id[0], 'n');
  // It belongs to no project of this computer: every project's view lists it.
  EXPECT_EQ(call("GET", "local/browsers", "other").body(), listed.body());

  // Stopping it here closes the page; its end takes it out of the list, once.
  EXPECT_EQ(call("POST", "local/runs/" + id + "/abort", "shop").code(), 200);
  // The count is already 1 when the abort request returns, so the callback runs within that
  // request.
  EXPECT_EQ(stopped, 1);
  end();
  // The second call must change nothing: the list stays empty and the callback isn't run again.
  end();
  EXPECT_EQ(call("GET", "local/browsers", "shop").body(), "{\"list\":[]}\n");
  EXPECT_EQ(stopped, 1);
}

}  // namespace
}  // namespace pelmar::server::runs
