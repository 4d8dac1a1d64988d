// The remote-access routes and the remote guard through the whole request
// chain, with a fake tunnel client and the fake platform as the main region.
#include "server/remote/remote.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "auth/user.h"
#include "base/json.h"
#include "config/config.h"
#include "lumbra/workspace.h"
#include "remoteaccess/remoteaccess.h"
#include "server/test_util.h"
#include "templates/platform_fixture_test.h"
#include "testkit/file.h"
#include "testkit/need.h"
#include "tunnel/client.h"
#include "tunnel/fake.h"
#include "tunnel/machine.h"

namespace pelmar::server::remote {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using templates::testing::PlatformWorld;

// A body that is not JSON becomes a null value, which then fails the comparison with the expected
// one.
bj::value parse(const http::Recorder& w) {
  auto v = base::json::Parse(w.body());
  return v.ok() ? *v : bj::value();
}

// Each test gets its own fake platform and a server whose data folder lies in that platform's
// world. The server builds its tunnel through a factory that keeps the fake client in `client`,
// where a test can set its state and count its reconnects.
class Remote : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(templates::testing::platformMissing());
    // Made before the server, whose configuration takes its data folder from it.
    world = std::make_unique<PlatformWorld>();
    ts = std::make_unique<testing::TestServer>(
        [](Registry& r) {
          registerCore(r);
          registerRemote(r);
        },
        [this](config::Config& c) { c.Dir = world->data.str(); },
        [this](Services& sv) {
          // Called while the server is built, so `client` is set by the time the checks below look
          // at it.
          sv.tunnel = [this](tunnel::Host h) {
            client = std::make_shared<tunnel::FakeClient>(std::move(h));
            return client;
          };
        });
    ASSERT_TRUE(ts->s.CorePtr());
    // The tests lock the client's mutex without asking whether there is one, so set-up stops here
    // when the factory was not called.
    ASSERT_TRUE(client);
    // The API beyond status and settings answers with a project open.
    ts->readyProject("p1");
  }
  void TearDown() override {
    // The server goes first, since its data folder belongs to the world.
    ts.reset();
    world.reset();
  }

  void switchOn() {
    // The current settings are a shared snapshot, so a copy is changed and set whole. This goes
    // round the PUT route and its reconnect.
    config::Settings on = *ts->cfg->Current();
    on.RemoteTunnel = true;
    ts->cfg->Set(on);
  }
  // A request of this computer.
  http::Recorder api(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request r = testing::apiRequest(method, "/_velmont/api/" + path, body);
    // Names the project that SetUp made ready.
    r.header.Set("X-Pelmar-Project", "p1");
    return ts->serve(std::move(r));
  }
  // A request that came through the tunnel from device.
  http::Recorder remote(const std::string& method, const std::string& target, const std::string& device = "d1",
                        const std::string& name = "Phone") {
    http::Request r = testing::apiRequest(method, target);
    r.header.Set("X-Pelmar-Project", "p1");
    // The value in the context is what makes a request remote; the relay headers alone do not, as
    // a later test shows.
    r.ctx = base::Context::WithValue(r.ctx, auth::kRemoteKey, auth::Remote{"u1", device, name});
    return ts->serve(std::move(r));
  }
  remoteaccess::DeviceStore& devices() { return remoteaccess::Devices(ts->cfg->Dir); }

  std::unique_ptr<PlatformWorld> world;
  std::unique_ptr<testing::TestServer> ts;
  std::shared_ptr<tunnel::FakeClient> client;
};

TEST_F(Remote, SwitchingOnSavesTheSettingAndWakesTheTunnel) {
  // Declaring the capability makes "available" true, and the sign-in after it makes "logged_in"
  // true. Both are needed before the addresses are fetched.
  world->fake.State({{"system_info", bj::object{{"data", {{"capabilities", {{"remote_tunnel", bj::object{}}}}}}}}});
  world->signIn();
  {
    std::lock_guard<std::mutex> l(client->mu);
    // Set before the switch, so the handler's first poll finds the tunnel online and the test does
    // not sit through the wait.
    client->state.online = true;
  }
  // This computer's project with an address, and one whose folder is gone.
  ASSERT_TRUE(lumbra::WriteProject(ts->cfg->DirFor("local-aaaaaaaaaaaa"), "local-aaaaaaaaaaaa", "Shop", "", "").ok());
  // The machine id has to be this computer's own for its addresses to be picked. The first address
  // lacks the final slash that the answer below shows.
  world->fake.State(
      {{"remote_machines", bj::array{bj::object{{"machine_id", tunnel::MachineOf(ts->cfg->Dir).id},
                                                {"projects",
                                                 {{"local-aaaaaaaaaaaa", "https://shop.remote.example"},
                                                  {"local-bbbbbbbbbbbb", "https://gone.remote.example/"}}}}}}});

  http::Recorder w = api("PUT", "settings/remote/tunnel", R"({"enabled":true})");
  ASSERT_EQ(w.code(), 200) << w.body();
  bj::value v = parse(w);
  EXPECT_EQ(v.at("enabled"), true);
  EXPECT_EQ(v.at("online"), true);
  EXPECT_EQ(v.at("available"), true);
  EXPECT_EQ(v.at("logged_in"), true);
  // The fake host goes by its address without the scheme: the text after "://".
  EXPECT_EQ(v.at("region"), world->host.substr(world->host.find("://") + 3).c_str());
  EXPECT_FALSE(v.as_object().contains("error"));
  EXPECT_EQ(client->reconnects, 1);
  EXPECT_TRUE(ts->cfg->Current()->RemoteTunnel);
  // Read back from the file, because the check above sees just the settings in memory.
  auto saved = base::json::Parse(testkit::ReadFile(fs::path(ts->cfg->Dir) / "config.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->at("remote_tunnel"), true);
  // The addresses were fetched before the answer; the gone folder is left out.
  EXPECT_EQ(world->fake.Count("/api/u/remote/machines"), 1);
  EXPECT_EQ(v.at("projects"), (bj::array{bj::object{{"project_id", "local-aaaaaaaaaaaa"},
                                                    {"name", "Shop"},
                                                    {"url", "https://shop.remote.example/"},
                                                    {"current", false}}}));
  // A GET soon after does not ask the platform again.
  EXPECT_EQ(api("GET", "settings/remote/tunnel").code(), 200);
  // Still 1: the second answer was made from the kept addresses.
  EXPECT_EQ(world->fake.Count("/api/u/remote/machines"), 1);

  // Switching off wakes the tunnel too, which then sees the switch.
  w = api("PUT", "settings/remote/tunnel", R"({"enabled":false})");
  EXPECT_EQ(parse(w).at("enabled"), false);
  EXPECT_EQ(client->reconnects, 2);
  // Asked through the host object the client was given when the server was built, which follows
  // later changes of the setting.
  EXPECT_FALSE(client->host.Enabled());
}

TEST_F(Remote, TheTunnelStateShowsThePlatformsRefusal) {
  struct Case {
    std::string name;
    base::Error err;
    std::string error, code;
    bool hasCode;
  } cases[] = {
      {"refusal with a message", tunnel::Error{403, "remote_disabled", base::Text("不允许", "Not allowed")}.AsError(),
       tunnel::Error{403, "remote_disabled", base::Text("不允许", "Not allowed")}.Text(), "remote_disabled", true},
      {"refusal without a message", tunnel::Error{401, "", {}}.AsError(), tunnel::Error{401, "", {}}.Text(), "", true},
      {"other error", base::Error(base::Kind::kIO, "connection refused"), "connection refused", "", false},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> l(client->mu);
      // Each round replaces the error of the one before, so no code is carried over into the last
      // case.
      client->state.lastErr = c.err;
    }
    bj::value v = parse(api("GET", "settings/remote/tunnel"));
    EXPECT_EQ(v.at("error"), c.error.c_str()) << c.name;
    // An empty code still appears for a refusal; leaving the member out is what marks an error of
    // another kind.
    EXPECT_EQ(v.as_object().contains("code"), c.hasCode) << c.name;
    if (c.hasCode) {
      EXPECT_EQ(v.at("code"), c.code.c_str()) << c.name;
    }
    // This test declares no capability and signs nobody in. The error is shown all the same, as it
    // does not depend on either.
    EXPECT_EQ(v.at("available"), false) << c.name;
    EXPECT_EQ(v.at("logged_in"), false) << c.name;
  }
  // Broken JSON and a body that is not an object are both refused before anything is saved, so the
  // reconnect count stays 0.
  EXPECT_EQ(api("PUT", "settings/remote/tunnel", "{").code(), 400);
  EXPECT_EQ(api("PUT", "settings/remote/tunnel", "[true]").code(), 400);
  EXPECT_EQ(client->reconnects, 0);
}

TEST_F(Remote, DevicesAreListedApprovedAndRemoved) {
  switchOn();
  // An unknown device is refused, but the refused request is what puts it on the list as pending,
  // with the name it gave.
  EXPECT_EQ(remote("GET", "/_velmont/api/status", "d1", "Phone one").code(), 403);
  EXPECT_EQ(remote("GET", "/_velmont/api/status", "d2", "Phone two").code(), 403);

  bj::value v = parse(api("GET", "remote/devices"));
  EXPECT_EQ(v.at("enabled"), true);
  const bj::array& list = v.at("list").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), "d1");
  EXPECT_EQ(list[0].at("name"), "Phone one");
  EXPECT_EQ(list[0].at("user"), "u1");
  EXPECT_EQ(list[0].at("status"), "pending");
  // Its last request was a moment ago, yet a device that is not approved does not count as active.
  EXPECT_EQ(list[0].at("active"), false);

  EXPECT_EQ(api("POST", "remote/devices/d1/approve").code(), 200);
  // Approval alone turns it active: the refused request above already set its last-seen time, well
  // within 90 seconds.
  EXPECT_EQ(parse(api("GET", "remote/devices")).at("list").at(0).at("active"), true);
  http::Recorder w = api("POST", "remote/devices/nope/approve");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(parse(w).at("error"), "No such device");
  // Removing an unknown device succeeds, unlike approving one, so a repeated removal does no harm.
  EXPECT_EQ(parse(api("DELETE", "remote/devices/nope")), (bj::object{{"ok", true}}));
  EXPECT_EQ(parse(api("DELETE", "remote/devices/d2")), (bj::object{{"ok", true}}));
  EXPECT_EQ(parse(api("GET", "remote/devices")).at("list").as_array().size(), 1u);
  // The path fits a device but no branch takes PUT, so the general 404 answers and repeats the
  // method and path.
  w = api("PUT", "remote/devices/d1");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(parse(w).at("error"), "No such endpoint: PUT remote/devices/d1");
  // A slash after the id keeps this from being read as the removal of d1.
  EXPECT_EQ(api("DELETE", "remote/devices/d1/more").code(), 404);
}

TEST_F(Remote, AnApprovedDeviceIsActiveFor90SecondsAfterItsLastRequest) {
  base::ManualClock clock;
  // In place before the device's first request, so that its last-seen time and the list's "now"
  // come from the same clock.
  devices().UseClockForTest(&clock);
  switchOn();
  remote("GET", "/_velmont/api/status");
  ASSERT_TRUE(devices().Approve("d1"));
  clock.Advance(std::chrono::seconds(89));
  // 89 is below 90. Asking for the list is a request of this computer and does not renew the
  // device's last-seen time.
  EXPECT_EQ(parse(api("GET", "remote/devices")).at("list").at(0).at("active"), true);
  clock.Advance(std::chrono::seconds(1));
  // At exactly 90 seconds the device is no longer active, as the limit itself is excluded.
  EXPECT_EQ(parse(api("GET", "remote/devices")).at("list").at(0).at("active"), false);
  // The clock is a local of this test, so the store has to let go of it before it is destroyed.
  devices().UseClockForTest(nullptr);
}

TEST_F(Remote, ThePendingDeviceWaitsAndAnApprovedOneStaysOffTheComputerOnlyPaths) {
  switchOn();
  // An API call answers JSON; a page the waiting page with the name escaped.
  http::Recorder w = remote("GET", "/_velmont/api/status", "d1", "<b>Anna</b>");
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(parse(w), (bj::object{{"error", "Waiting for this device to be approved on the computer"},
                                  {"code", "device_pending"}}));
  // Sent under the helper's default name "Phone", yet the page shows the name recorded with the
  // first request.
  w = remote("GET", "/", "d1");
  EXPECT_EQ(w.code(), 403);
  EXPECT_NE(w.body().find("<code>&lt;b&gt;Anna&lt;/b&gt;</code>"), std::string::npos) << w.body();

  ASSERT_TRUE(devices().Approve("d1"));
  w = remote("GET", "/_velmont/api/status");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(parse(w).at("remote"), true);
  // Reading the tunnel state and the device list is open to an approved device; changing either is
  // not, as the list below shows.
  EXPECT_EQ(remote("GET", "/_velmont/api/settings/remote/tunnel").code(), 200);
  EXPECT_EQ(remote("GET", "/_velmont/api/remote/devices").code(), 200);
  // The same refusal has to hold under both prefixes, /_velmont and /_pelmar, or the second would
  // be a way round the first.
  const char* closed[][2] = {
      {"PUT", "/_velmont/api/settings/remote/tunnel"},
      {"POST", "/_velmont/api/remote/devices/d1/approve"},
      {"DELETE", "/_velmont/api/remote/devices/d1"},
      {"POST", "/_velmont/api/local/open"},
      {"POST", "/_velmont/api/setup/move/open"},
      {"GET", "/_velmont/api/desktop/update/state"},
      {"POST", "/_velmont/mcp"},
      {"PUT", "/_pelmar/api/settings/remote/tunnel"},
      {"POST", "/_pelmar/mcp"},
      {"POST", "/_pelmar/api/local/open"},
  };
  for (const auto& c : closed) {
    w = remote(c[0], c[1]);
    EXPECT_EQ(w.code(), 403) << c[0] << " " << c[1];
    EXPECT_EQ(parse(w).at("error"), "Not available over remote access: do it on the computer") << c[1];
  }
  // One of the refused calls was the removal of d1, so its still being listed shows that the
  // refusal came before the action.
  EXPECT_EQ(devices().All().size(), 1u);
}

TEST_F(Remote, RelayHeadersOnLocalRequestsMeanNothing) {
  // Built without the helpers: it has no remote value in its context and names no project, which
  // the status route does not need.
  http::Request r = testing::apiRequest("GET", "/_velmont/api/status");
  r.header.Set("X-Pelmar-Remote-Device", "d1");
  r.header.Set("X-Pelmar-Remote-User", "u1");
  r.header.Set("X-Pelmar-Remote", "1");
  http::Recorder w = ts->serve(std::move(r));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(parse(w).at("remote"), false);
  // The device named in the header was not recorded either.
  EXPECT_TRUE(devices().All().empty());
}

TEST_F(Remote, SwitchedOffNothingIsRecorded) {
  // Remote access was not switched on here, and that is checked before the device is recorded.
  http::Recorder w = remote("GET", "/_velmont/api/status");
  EXPECT_EQ(w.code(), 403);
  // Plain text even on an API path, whereas a pending device gets JSON there.
  EXPECT_EQ(w.body(), "Remote access is turned off on this computer\n");
  EXPECT_TRUE(devices().All().empty());
}

}  // namespace
}  // namespace pelmar::server::remote
