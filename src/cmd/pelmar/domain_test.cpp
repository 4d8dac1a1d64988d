// The custom domain end to end: the built service as a server deployment on
// loopback with an HTTPS port, Debian's pebble as its certificate authority
// (every name resolving to 127.0.0.1), and curl and openssl as the clients.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "acme/acme.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/process.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/pebble.h"
#include "testkit/service.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::cmd {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse";

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A program run to its end (within 60 s): its exit code and output.
struct Ran {
  int code = -1;
  std::string out, err;
};
Ran run(const std::string& program, std::vector<std::string> args, const std::string& input = "") {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto out = platform::Run(ctx, platform::RealLauncher(), platform::Command(program, std::move(args)), input);
  if (!out.ok()) return {-1, "", out.error().Message()};
  return {out->status.code, out->out, out->err};
}

// A member of an answer; null when it has none.
bj::value get(const bj::value& v, const char* key) {
  const bj::value* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return m ? *m : bj::value();
}

// The deployment: pebble validating on the service's plain and HTTPS ports.
class DomainE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::PebbleMissing());
    plainPort = testkit::FreePort();
    tlsPort = testkit::FreePort();
    auto listen = acme::SelfSigned({"127.0.0.1"}, 24h);
    ASSERT_TRUE(listen.ok());
    // A nonce refused half of the time still gets the certificate.
    pebble = std::make_unique<testkit::Pebble>(
        testkit::PebbleOptions{plainPort, tlsPort, listen->certPEM, listen->keyPEM, 0, {"PEBBLE_WFE_NONCEREJECT=50"}});
    ASSERT_EQ(pebble->error(), "");
    directory = pebble->directory();
    caFile = pebble->caFile();
    // The issuing root, for curl.
    Ran root = run("curl", {"-sf", "--cacert", pebble->caFile(), pebble->management() + "/roots/0"});
    ASSERT_EQ(root.code, 0) << root.err;
    rootFile = tmp.str("root.pem");
    tmp.Write("root.pem", root.out);
    fs::create_directories(data);
    tmp.Write("data/config.json", R"({"language":"en"})");
    start();
  }

  void start() {
    svc.reset();
    svc = std::make_unique<testkit::Service>(testkit::Service::Options{
        PELMAR_PROGRAM,
        data.string(),
        tmp.str("home"),
        true,
        {"PELMAR_TLS_PORT=" + std::to_string(tlsPort), "PELMAR_ACME_CA=" + directory, "PELMAR_ACME_CA_ROOT=" + caFile},
        plainPort});
    ASSERT_EQ(svc->error(), "");
    cli = "X-Pelmar-Token: " + base::TrimSpace(base::ReadFile(data / "cli-token").value_or("")) + "\r\n";
  }

  // An API request with an authentication header line ("Name: value\r\n").
  std::pair<int, bj::value> api(const std::string& method, const std::string& path, const std::string& auth,
                                const std::string& body = "") const {
    auto [code, text] = svc->Call(
        method + " /_velmont/api/" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(plainPort) +
        "\r\nX-Pelmar: 1\r\nConnection: close\r\n" + auth +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto v = base::json::Parse(text);
    return {code, v.ok() ? *v : bj::value(text)};
  }

  // A signed-in account of the role: its access token's header line.
  std::string account(const std::string& name, const std::string& role) const {
    auto [ic, invite] = api("POST", "auth/invites", cli, R"({"role":")" + role + "\"}");
    EXPECT_EQ(ic, 200) << bj::serialize(invite);
    if (ic != 200) return "";
    std::string url(invite.at("url").as_string());
    std::string secret = url.substr(url.find("invite=") + 7);
    auto [ac, accepted] =
        api("POST", "auth/invite/accept", "",
            R"({"token":")" + secret + R"(","name":")" + name + R"(","password":")" + kPassword + "\"}");
    EXPECT_EQ(ac, 200) << bj::serialize(accepted);
    auto [tc, token] =
        api("POST", "auth/token", "", R"({"name":")" + name + R"(","password":")" + kPassword + R"(","label":"e2e"})");
    EXPECT_EQ(tc, 200) << bj::serialize(token);
    if (tc != 200) return "";
    return "Authorization: Bearer " + std::string(token.at("token").as_string()) + "\r\n";
  }

  // curl over HTTPS to name on the TLS port, trusting the issuing root.
  Ran https(const std::string& name, const std::string& path) const {
    const std::string port = std::to_string(tlsPort);
    return run("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--resolve", name + ":" + port + ":127.0.0.1",
                        "--cacert", rootFile, "-H", "X-Pelmar: 1", "https://" + name + ":" + port + path});
  }
  // The serial of the certificate stored for pelmar.test.
  std::string storedSerial() const {
    auto leaf = acme::ParseLeaf(base::ReadFile(data / "certs/pelmar.test.crt").value_or(""));
    return leaf.ok() ? leaf->serial : "";
  }

  testkit::TempDir tmp{"pelmar-domain-e2e"};
  fs::path data = tmp.path() / "data";
  int plainPort = 0, tlsPort = 0;
  std::unique_ptr<testkit::Pebble> pebble;
  std::string directory, caFile, rootFile;
  std::unique_ptr<testkit::Service> svc;
  std::string cli;
};

TEST_F(DomainE2E, BindsServesHTTPSRenewsAndRestarts) {
  // Without force, a name the system cannot resolve is refused.
  auto [uc, unresolved] = api("PUT", "settings/domain", cli, R"({"domain":"pelmar.test"})");
  EXPECT_EQ(uc, 400);
  EXPECT_NE(bj::serialize(unresolved).find("pelmar.test doesn't resolve yet"), std::string::npos)
      << bj::serialize(unresolved);

  // The admin binds the name; pebble validates it on the plain port.
  auto [bc, bound] = api("PUT", "settings/domain", cli, R"({"domain":"Pelmar.Test.","email":"a@b.c","force":true})");
  ASSERT_EQ(bc, 200) << bj::serialize(bound) << svc->log();
  EXPECT_EQ(get(bound, "status"), "ok");
  EXPECT_EQ(get(bound, "domain"), "pelmar.test");
  EXPECT_EQ(get(bound, "https"), true);
  EXPECT_TRUE(get(bound, "issuer").is_string());
  EXPECT_TRUE(get(bound, "not_after").is_string());
  EXPECT_EQ(modeOf(data / "domain.json"), 0600u);
  size_t certFiles = 0;
  for (const auto& e : fs::directory_iterator(data / "certs")) {
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(modeOf(e.path()), 0600u);
    ++certFiles;
  }
  EXPECT_GE(certFiles, 3u);  // the account key, the chain and its key

  // Admins change it, members read it, viewers do not.
  const std::string member = account("m", "member"), viewer = account("v", "viewer");
  EXPECT_EQ(api("PUT", "settings/domain", member, R"({"domain":"other.test","force":true})").first, 403);
  EXPECT_EQ(api("GET", "settings/domain", member).first, 200);
  EXPECT_EQ(api("GET", "settings/domain", viewer).first, 403);

  // HTTPS for the bound name, with the certificate the authority issued.
  Ran me = https("pelmar.test", "/_velmont/api/auth/me");
  EXPECT_EQ(me.out, "200") << me.err;
  // No certificate for another name or without a name.
  EXPECT_NE(https("other.test", "/_velmont/api/auth/me").out, "200");
  Ran noSNI = run("openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(tlsPort), "-noservername"});
  EXPECT_EQ(noSNI.out.find("BEGIN CERTIFICATE"), std::string::npos) << noSNI.out;
  // h2 is offered by the client, HTTP/1.1 is chosen.
  Ran alpn = run("openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(tlsPort), "-servername",
                             "pelmar.test", "-alpn", "h2,http/1.1"});
  EXPECT_NE(alpn.out.find("ALPN protocol: http/1.1"), std::string::npos) << alpn.out << alpn.err;

  // Plain HTTP for the bound name goes to https with path and query; for the
  // address it does not.
  const std::string plain = "http://127.0.0.1:" + std::to_string(plainPort) + "/_velmont/api/status?a=1&b=two";
  Ran redirect = run("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-H", "Host: pelmar.test",
                              "-H", "X-Pelmar: 1", plain});
  EXPECT_EQ(redirect.out, "308 https://pelmar.test/_velmont/api/status?a=1&b=two");
  Ran direct = run("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "X-Pelmar: 1", plain});
  EXPECT_NE(direct.out, "308");
  // Access tokens made now carry the bound name as the server's address.
  auto [tc, token] = api("POST", "auth/tokens", member, R"({"name":"second"})");
  EXPECT_EQ(tc, 200) << bj::serialize(token);
  EXPECT_EQ(get(token, "server_url"), "https://pelmar.test");

  // A renewal asked for gives a new certificate.
  const std::string first = storedSerial();
  ASSERT_NE(first, "");
  auto [rc, renewed] = api("POST", "settings/domain/renew", cli);
  EXPECT_EQ(rc, 200) << bj::serialize(renewed);
  const std::string second = storedSerial();
  EXPECT_NE(second, first);

  // After a restart the stored certificate is served with no new order: the
  // authority is gone by then.
  pebble.reset();
  start();
  EXPECT_TRUE(testkit::Eventually([&] {
    bj::value st = api("GET", "settings/domain", cli).second;
    return st.is_object() && get(st, "status") == "ok";
  }));
  EXPECT_EQ(get(api("GET", "settings/domain", cli).second, "domain"), "pelmar.test");
  Ran again = https("pelmar.test", "/_velmont/api/auth/me");
  EXPECT_EQ(again.out, "200") << again.err;
  EXPECT_EQ(storedSerial(), second);
}

// An authority that takes connections and never answers: a bind asking it
// stays busy until the listener goes.
class SilentAuthority {
 public:
  SilentAuthority() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentAuthority() { Close(); }
  // Closing resets the connections it never took.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DomainRefusals, BadNamesAndASecondBindWhileOneIsIssued) {
  SilentAuthority authority;
  ASSERT_GT(authority.port(), 0);
  testkit::TempDir tmp("pelmar-domain-refusals");
  tmp.Write("data/config.json", R"({"language":"en"})");
  testkit::Service svc({PELMAR_PROGRAM,
                        tmp.str("data"),
                        tmp.str("home"),
                        true,
                        {"PELMAR_ACME_CA=https://127.0.0.1:" + std::to_string(authority.port()) + "/dir"}});
  ASSERT_EQ(svc.error(), "");
  const std::string cli =
      "X-Pelmar-Token: " + base::TrimSpace(base::ReadFile(tmp.path() / "data/cli-token").value_or(""));
  auto call = [&](const std::string& method, const std::string& body) {
    return svc.Call(method + " /_velmont/api/settings/domain HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\n" + cli +
                    "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  };

  // What is not a full domain name is refused before anything is asked.
  for (const char* name : {"https://a.com", "1.2.3.4", "single", "a.com/path"}) {
    SCOPED_TRACE(name);
    auto [code, text] = call("PUT", std::string(R"({"force":true,"domain":")") + name + "\"}");
    EXPECT_EQ(code, 400);
    EXPECT_NE(text.find("Invalid domain: write it like"), std::string::npos) << text;
  }

  // A bind waiting on the authority holds off a second one.
  std::pair<int, std::string> first;
  std::thread binding([&] { first = call("PUT", R"({"domain":"pelmar.test","force":true})"); });
  EXPECT_TRUE(testkit::Eventually([&] { return call("GET", "").second.find("\"issuing\"") != std::string::npos; }));
  auto [code, text] = call("PUT", R"({"domain":"other.test","force":true})");
  EXPECT_EQ(code, 400);
  EXPECT_NE(text.find("A certificate is being issued; please wait"), std::string::npos) << text;
  authority.Close();
  binding.join();
  EXPECT_EQ(first.first, 400);
  EXPECT_NE(first.second.find("Couldn't get a certificate"), std::string::npos) << first.second;
  EXPECT_NE(call("GET", "").second.find("\"status\":\"none\""), std::string::npos);
}

}  // namespace
}  // namespace pelmar::cmd
