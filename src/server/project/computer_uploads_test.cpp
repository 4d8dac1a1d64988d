// Work-file pushes a team server asks of a user's computers, over a fake hub:
// which computers are asked and in what order, one push for requests that
// meet while it runs, the access token each computer is lent, and the state
// a run follows through its hooks.
#include "server/project/computer_uploads.h"

#include <condition_variable>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "accounts/store.h"
#include "nodes/registry.h"
#include "relay/fake.h"
#include "server/project/functions.h"
#include "server/test_util.h"
#include "testkit/wait.h"

namespace pelmar::server {
namespace {

namespace bj = boost::json;

// A server core in server mode whose node hub is a fake, with project "p1" and two accounts: user,
// who did the setup, and other, who joined by invite. Tests connect computers for either account
// and script the hub's answers through hub->onCall.
class ComputerUploads : public ::testing::Test {
 protected:
  ComputerUploads()
      : ts(
            {}, [](config::Config& cfg) { cfg.Server = true; },
            [this](Services& sv) { sv.nodeHub = [this](relay::AuthFn) { return hub; }; }) {
    view = ts.readyProject("p1");
    auto root = accountsOf(ts.s)->Setup("root", "correct horse");
    EXPECT_TRUE(root.ok());
    user = root->user.id;
    auto secret = accountsOf(ts.s)->CreateInvite("member", user);
    EXPECT_TRUE(secret.ok());
    auto ben = accountsOf(ts.s)->AcceptInvite(*secret, "ben", "correct horse");
    EXPECT_TRUE(ben.ok());
    other = ben->user.id;
  }

  // A connected computer of owner named name with those capabilities; its id.
  std::string computer(const std::string& owner, const std::string& name, std::vector<std::string> caps) {
    auto made = nodeRegistryOf(ts.s)->CreateFor(name, owner);
    EXPECT_TRUE(made.ok());
    relay::Node n;
    // The node carries the registry's id, since that is how computersOf finds the owner of a
    // connected node.
    n.ID = made->record.id;
    n.MachineName = name;
    n.Capabilities = std::move(caps);
    // Each computer connects one second after the one before (1 s, 2 s and so on past the epoch),
    // which gives the tests a definite order to expect.
    n.ConnectedAt = std::chrono::system_clock::time_point(std::chrono::seconds(++connectedAt));
    hub->Connect(n);
    return n.ID;
  }

  // The hooks of a run of the user.
  localfn::Host runHost(const std::string& who) {
    localfn::Host h = localHost(view);
    h.User = bj::object{{"id", who}, {"name", "root"}, {"role", "admin"}};
    // Comes after User is set, because uploadHooks reads the id from it and leaves the hooks empty
    // without it.
    uploadHooks(view, h);
    return h;
  }

  // Waits until the request for a cleaned path has left "running". On a timeout the expectation
  // fails and the last state read is returned, possibly none, so callers check it before use.
  std::optional<uploadState> finished(const std::string& path) {
    std::optional<uploadState> st;
    EXPECT_TRUE(testkit::Eventually([&] {
      st = uploadStateOf(view, "p1", path);
      return st && st->state != "running";
    }));
    return st;
  }

  // Declared before ts because members are built in this order: the nodeHub lambda given to ts
  // returns hub, which must exist by then.
  std::shared_ptr<relay::FakeHub> hub = std::make_shared<relay::FakeHub>();
  testing::TestServer ts;
  Server view;
  std::string user, other;
  int connectedAt = 0;
};

// Of the four computers only "office" and "laptop" qualify: "bens-pc" has another owner and
// "no-files" lacks the capability, though both connected earlier.
TEST_F(ComputerUploads, TheUsersComputersAreAskedInTurnUntilOnePushes) {
  computer(other, "bens-pc", {"run", "files"});
  computer(user, "no-files", {"run"});
  const std::string first = computer(user, "office", {"files"});
  const std::string second = computer(user, "laptop", {"browser", "files"});

  // The first computer refuses; the second holds its push until released,
  // meanwhile the token it was given acts for the user.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> ownersDuringCall;
  hub->onCall = [&](const base::Context&, const relay::FakeHub::CallRecord& c,
                    const relay::CallOpts&) -> base::Result<bj::value> {
    // Looked up during the call, as pushFrom deletes the token right after it. A token that
    // belongs to nobody is recorded as "", which the comparison at the end would show.
    auto owner = accountsOf(ts.s)->UserByToken(std::string(c.args.at("token").as_string()));
    std::unique_lock<std::mutex> lock(mu);
    ownersDuringCall.push_back(owner ? owner->id : "");
    if (c.node == first) return base::IOError("office doesn't have Shop/reports/q1");
    // Keeps the laptop's push open, so the "running" state can be observed for as long as the test
    // needs instead of racing the task.
    cv.wait(lock, [&] { return release; });
    return bj::value(bj::object{{"ok", true}});
  };

  localfn::Host h = runHost(user);
  ASSERT_TRUE(h.UploadFolder && h.UploadState);
  // "reports//q1/" here, "./reports/q1" and "reports/q1" below all clean to the same path and so
  // reach one state.
  auto started = h.UploadFolder("reports//q1/");
  ASSERT_TRUE(started.ok()) << started.error().Message();
  EXPECT_EQ(started->at("state"), "running");
  // Holds however quickly the task moves on to the laptop, because requestUpload returns the copy
  // it made before starting the task.
  EXPECT_EQ(started->at("machine"), "office");
  EXPECT_EQ(started->at("error"), "");
  EXPECT_TRUE(std::regex_match(std::string(started->at("at").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << started->at("at");

  // The state follows the computer being tried; a second request while it
  // runs is answered with it and asks nobody again.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto st = h.UploadState("./reports/q1");
    return st && st->at("machine") == "laptop";
  }));
  // Asked through a new Host: the running state lives in the core, so it is shared between runs.
  auto again = runHost(user).UploadFolder("reports/q1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->at("state"), "running");
  EXPECT_EQ(again->at("machine"), "laptop");
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();

  auto done = finished("reports/q1");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "done");
  EXPECT_EQ(done->machine, "laptop");
  EXPECT_EQ(done->error, "");
  std::lock_guard<std::mutex> lock(hub->mu);
  // Two calls show at once that the repeated request called nobody and that the two unsuitable
  // computers were passed over.
  ASSERT_EQ(hub->calls.size(), 2u);
  EXPECT_EQ(hub->calls[0].node, first);
  EXPECT_EQ(hub->calls[1].node, second);
  for (const auto& c : hub->calls) {
    EXPECT_EQ(c.cap, "files");
    EXPECT_EQ(c.op, "push");
    EXPECT_EQ(c.args.at("project"), "p1");
    EXPECT_EQ(c.args.at("path"), "reports/q1");
  }
  EXPECT_NE(hub->calls[0].args.at("token"), hub->calls[1].args.at("token"));
  EXPECT_EQ(ownersDuringCall, (std::vector<std::string>{user, user}));
  // No token lent to a computer outlives its push.
  EXPECT_TRUE(accountsOf(ts.s)->Tokens(user).empty());
}

TEST_F(ComputerUploads, WhenEveryComputerFailsTheLastOnesErrorIsTheState) {
  computer(user, "office", {"files"});
  computer(user, "laptop", {"files"});
  hub->onCall = [](const base::Context&, const relay::FakeHub::CallRecord& c,
                   const relay::CallOpts&) -> base::Result<bj::value> {
    return base::IOError("no luck on " + std::string(c.node));
  };
  auto started = requestUpload(view, "p1", user, "reports/q1");
  ASSERT_TRUE(started.ok());
  auto st = finished("reports/q1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, "failed");
  EXPECT_EQ(st->machine, "laptop");
  // The error names the node id, because the call record holds the id, while the state's machine
  // is the name. The laptop connected last, so it is the last of Nodes().
  EXPECT_EQ(st->error, "no luck on " + hub->Nodes().back().ID);
  EXPECT_TRUE(accountsOf(ts.s)->Tokens(user).empty());

  // A finished request is replaced by the next one.
  hub->onCall = nullptr;
  // The failed state does not block the path, since only a "running" one is answered as it is.
  // With onCall unset the fake lets the push succeed, hence "done".
  auto next = requestUpload(view, "p1", user, "reports/q1");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->state, "running");
  EXPECT_EQ(finished("reports/q1")->state, "done");
}

TEST_F(ComputerUploads, NothingStartsWithoutAComputerOrAPath) {
  // Each computer misses one condition: this one offers "files" but belongs to someone else, the
  // next belongs to the user but doesn't offer it.
  computer(other, "bens-pc", {"files"});
  computer(user, "no-files", {"run", "browser"});
  const std::string notConnected =
      "Your computer isn't connected to the server: open Pelmar on your computer and check this server is "
      "connected in Settings → Team servers";
  struct Case {
    const char* what;
    std::string user;
    std::string path;
    std::string want;
  } cases[] = {
      {"no computer of the user offers files", user, "reports/q1", notConnected},
      {"no user", "", "reports/q1", notConnected},
      {"a path out of the work folder", user, "../q1", "Invalid path"},
      {"an empty path", user, "/", "Invalid path"},
  };
  for (const Case& c : cases) {
    // The user has no suitable computer in any case, so "Invalid path" for the last two also shows
    // that the path is checked first.
    auto got = requestUpload(view, "p1", c.user, c.path);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().Message(), c.want) << c.what;
  }
  // A refused request returns before a state is stored or a task started, so there is neither an
  // entry nor a call.
  EXPECT_FALSE(uploadStateOf(view, "p1", "reports/q1"));
  std::lock_guard<std::mutex> lock(hub->mu);
  EXPECT_TRUE(hub->calls.empty());
}

TEST_F(ComputerUploads, OnlyASignedInRunOfAServerHasTheHooks) {
  localfn::Host anonymous = localHost(view);
  uploadHooks(view, anonymous);
  EXPECT_FALSE(anonymous.UploadFolder);
  EXPECT_FALSE(anonymous.UploadState);
  localfn::Host h = runHost(user);
  // The hook is set but finds nothing: no push was requested for the first path, and the second
  // doesn't clean, which gives none rather than an error.
  EXPECT_FALSE(h.UploadState("reports/q1"));
  EXPECT_FALSE(h.UploadState("../q1"));

  // Built without the cfg.Server setting of the fixture, so uploadHooks leaves the hooks empty
  // even though this run has a user id.
  testing::TestServer single;
  Server desk = single.readyProject("p1");
  localfn::Host mine = localHost(desk);
  mine.User = bj::object{{"id", "u1"}};
  uploadHooks(desk, mine);
  EXPECT_FALSE(mine.UploadFolder);
}

}  // namespace
}  // namespace pelmar::server
