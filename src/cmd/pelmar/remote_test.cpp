// Remote access end to end: the built service on loopback, the fake platform
// as its platform host, and the Go tunnel peer behind the fake's tunnel
// address, sending the requests of remote devices over the tunnel.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/json.h"
#include "lumbra/host.h"
#include "lumbra/token.h"
#include "lumbra/workspace.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/service.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::cmd {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Appears both in the data folder's machine-id file and in the fake platform's remote_machines
// entry; the two must match for the project's remote address to be found.
constexpr const char* kMachineID = "0123456789abcdef01234567";
// The same token is given to the tunnel peer, listed by the fake platform and stored for the
// service, so all three agree on it.
constexpr const char* kToken = "pat-remote-e2e";

// The reason the test cannot run here. A build without a peer path and a path whose file does not
// exist end in the same message; only when the peer exists does the answer depend on the Node
// check.
std::string peerMissing() {
#ifdef PELMAR_TUNNEL_PEER
  if (fs::exists(PELMAR_TUNNEL_PEER)) return testkit::NodePeersMissing();
#endif
  return "the Go tunnel peer is not built (golang-go and the yamux and websocket libraries: tools/install-deps.sh)";
}

// The Go tunnel peer: it takes the service's WebSocket and opens a stream per
// request of a remote device.
class TunnelPeer {
 public:
  // Starts the peer and learns its port from the first line it prints: the digits after the last
  // colon, so a line ending in ":4321" gives 4321. If the start fails or the line has no colon,
  // port stays 0, which the test asserts against.
  TunnelPeer() {
#ifdef PELMAR_TUNNEL_PEER
    platform::Command cmd(PELMAR_TUNNEL_PEER, {"-token", kToken});
    // Held open for as long as the peer should live, since the destructor ends it by closing this
    // pipe.
    cmd.in = platform::Stdio::kPipe;
    cmd.out = platform::Stdio::kPipe;
    auto p = platform::RealLauncher().Start(cmd);
    if (!p.ok()) return;
    proc_ = std::move(*p);
    std::string line;
    // Reads byte by byte and stops at the newline. Waiting for the end of the output would block,
    // because the peer keeps running.
    char c;
    while (::read(proc_->Stdout().get(), &c, 1) == 1 && c != '\n') line += c;
    if (line.rfind(':') != std::string::npos) port = std::stoi(line.substr(line.rfind(':') + 1));
#endif
  }
  ~TunnelPeer() {
    // Null when the peer could not be started, and then there is nothing to end.
    if (proc_) {
      proc_->Stdin().reset();  // the peer ends when its input ends
      (void)proc_->KillTree(5s);
    }
  }
  // Sends one command to the peer's own control port, not through the tunnel, and returns the
  // status and body of the peer's answer.
  std::pair<int, std::string> Control(const std::string& target, const std::string& body = "") const {
    return testkit::RawCall(port, "POST " + target + " HTTP/1.0\r\nHost: peer\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // An answer that does not parse or lacks the field counts as not up, so this can be polled while
  // the tunnel is still being set up.
  bool Up() const {
    auto v = base::json::Parse(Control("/control/state").second);
    return v.ok() && v->is_object() && v->as_object().if_contains("up") && v->at("up") == true;
  }
  // A request of a remote device over a new stream: the raw answer.
  std::string Remote(const std::string& method, const std::string& target, const std::string& relayHeaders) const {
    // The device's request travels as the body of a control call, and the body that comes back is
    // the service's raw answer, status line included. Each line in relayHeaders must end with
    // \r\n, because Content-Length follows it directly.
    return Control("/control/request", method + " " + target + " HTTP/1.1\r\nHost: remote.example\r\nX-Pelmar: 1\r\n" +
                                           relayHeaders + "Content-Length: 0\r\nConnection: close\r\n\r\n")
        .second;
  }

  int port = 0;

 private:
  std::unique_ptr<platform::Process> proc_;
};

bj::value jsonOf(const std::string& body) {
  auto v = base::json::Parse(body);
  return v.ok() ? *v : bj::value();
}

// The body of a raw answer.
std::string bodyOf(const std::string& answer) {
  // For "HTTP/1.1 200 OK\r\n\r\n{}" the separator is at 15, so the body starts at 19. Without a
  // separator the result is empty.
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The order of the objects matters. The peer comes first because its port goes into the fake
// platform's state, and the service comes last, so it is destroyed before the peer, the platform
// and the data folder it uses.
TEST(RemoteAccess, ADeviceGetsInThroughTheTunnelOnceApprovedOnTheComputer) {
  PELMAR_NEED_PART(peerMissing());
  TunnelPeer peer;
  ASSERT_NE(peer.port, 0);
  testkit::FakeLumbra fake("127.0.0.2");
  ASSERT_FALSE(fake.url().empty()) << fake.error();
  // The normalized form goes into both config.json and the token store, so the service looks up
  // the token under the same host.
  const std::string host = lumbra::normHost(fake.url());
  // Each entry serves a later stage: the capability for available, the token for the login, the
  // upstream address for the tunnel, and the machine list for the projects' addresses.
  fake.State({{"system_info", bj::object{{"data", {{"capabilities", {{"remote_tunnel", bj::object{}}}}}}}},
              {"tokens", bj::array{bj::object{{"access", kToken}}}},
              {"tunnel_upstream", "127.0.0.1:" + std::to_string(peer.port)},
              {"remote_machines",
               bj::array{bj::object{{"machine_id", kMachineID},
                                    {"projects", {{"local-aaaaaaaaaaaa", "https://shop.remote.example"}}}}}}});

  // A data folder with its platform host, a stored token, this computer's
  // id and one project, open.
  testkit::TempDir top("remote-e2e");
  const std::string data = top.str("data");
  top.Write("data/config.json",
            bj::serialize(bj::object{{"language", "en"}, {"lumbra", host}, {"backend", "local-aaaaaaaaaaaa"}}));
  top.Write("data/machine-id", std::string(kMachineID) + "\n");
  {
    // Points this process at the data folder only while the token is stored; the service is given
    // the folder through its options.
    testkit::ScopedEnv env("PELMAR_DIR", data);
    ASSERT_TRUE(lumbra::StoreStaticToken(host, kToken).ok());
  }
  // The id must equal backend in config.json and the project named in remote_machines, or the open
  // project would have no remote address.
  ASSERT_TRUE(lumbra::WriteProject(data + "/backends/local-aaaaaaaaaaaa", "local-aaaaaaaaaaaa", "Shop", "", "").ok());

  testkit::Service::Options opts;
  opts.program = PELMAR_PROGRAM;
  opts.dataDir = data;
  testkit::Service svc(opts);
  ASSERT_FALSE(svc.url().empty()) << svc.error();
  // The platform's self-description is read at the start, in the background.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return jsonOf(svc.API("GET", "settings/remote/tunnel").second).at("available") == true; }, 30s))
      << svc.API("GET", "settings/remote/tunnel").second;

  // Switched on: the tunnel comes up.
  auto [status, body] = svc.API("PUT", "settings/remote/tunnel", R"({"enabled":true})");
  ASSERT_EQ(status, 200) << body;
  bj::value v = jsonOf(body);
  EXPECT_EQ(v.at("enabled"), true);
  EXPECT_EQ(v.at("available"), true);
  EXPECT_EQ(v.at("logged_in"), true);
  // Both ends are polled, the peer's session and the service's own report, since one may learn of
  // the connection before the other.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return peer.Up() && jsonOf(svc.API("GET", "settings/remote/tunnel").second).at("online") == true; }, 30s))
      << svc.log();
  // The connection fetched the projects' remote addresses.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return !jsonOf(svc.API("GET", "settings/remote/tunnel").second).at("projects").as_array().empty(); }));
  // The platform's address has no final slash; the service reports it with one.
  EXPECT_EQ(jsonOf(svc.API("GET", "settings/remote/tunnel").second).at("projects").at(0).at("url"),
            "https://shop.remote.example/");

  // A new device waits.
  const std::string d1 =
      "X-Pelmar-Remote-User: u1\r\nX-Pelmar-Remote-Device: d1\r\n"
      "X-Pelmar-Remote-Device-Name: <script>x</script>\r\n";
  std::string answer = peer.Remote("GET", "/_velmont/api/status", d1);
  EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
  EXPECT_EQ(jsonOf(bodyOf(answer)), (bj::object{{"error", "Waiting for this device to be approved on the computer"},
                                                {"code", "device_pending"}}));
  // The same waiting device on a page path gets HTML instead of JSON. The name comes from a
  // request header, so it must appear escaped: < as &lt; and > as &gt;.
  answer = peer.Remote("GET", "/", d1);
  EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
  EXPECT_NE(answer.find("<code>&lt;script&gt;x&lt;/script&gt;</code>"), std::string::npos) << answer;
  struct stat st {};
  // The file exists while the device is still waiting. The mask keeps the permission bits, and
  // 0600 means only the owner can read or write it.
  ASSERT_EQ(::stat((data + "/remote-devices.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Approved on the computer, it gets in, except on the computer-only paths.
  EXPECT_EQ(svc.API("POST", "remote/devices/d1/approve").first, 200);
  answer = peer.Remote("GET", "/_velmont/api/status", d1);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"remote\":true"), std::string::npos);
  // Both prefixes are tried, so the refusal has to cover each spelling of the route. The device is
  // approved by now, so the 403 comes from the path, not from a pending approval.
  for (const char* target : {"/_velmont/api/settings/remote/tunnel", "/_pelmar/api/settings/remote/tunnel"}) {
    answer = peer.Remote("PUT", target, d1);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    EXPECT_NE(answer.find("Not available over remote access: do it on the computer"), std::string::npos) << answer;
  }
  // Checks the limit on the device id from both sides: 129 characters are answered as a missing
  // device, while 128 are accepted as a new device that has to wait.
  answer = peer.Remote("GET", "/_velmont/api/status", "X-Pelmar-Remote-Device: " + std::string(129, 'd') + "\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
  EXPECT_NE(answer.find("missing device"), std::string::npos) << answer;
  answer = peer.Remote("GET", "/_velmont/api/status", "X-Pelmar-Remote-Device: " + std::string(128, 'd') + "\r\n");
  EXPECT_NE(answer.find("device_pending"), std::string::npos) << answer;

  // Switched off: the session ends.
  std::tie(status, body) = svc.API("PUT", "settings/remote/tunnel", R"({"enabled":false})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(jsonOf(body).at("enabled"), false);
  // Polled at the far end, because the answer to the PUT does not show that the session has
  // already closed there.
  EXPECT_TRUE(testkit::Eventually([&] { return !peer.Up(); }, 30s));
  // The device list reports the same switch as the tunnel settings.
  EXPECT_EQ(jsonOf(svc.API("GET", "remote/devices").second).at("enabled"), false);
}

}  // namespace
}  // namespace pelmar::cmd
