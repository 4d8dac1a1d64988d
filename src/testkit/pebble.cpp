/*
 * Starts two programs, a resolver and the certificate authority that asks it, and waits until they
 * accept connections. The constructor first checks that both are installed, then makes up to three
 * attempts, each with newly picked ports and a rewritten configuration, and ends whatever a failed
 * attempt left running. The result is in error_: empty after a good start, else the reason of the
 * last attempt.
 */
#include "testkit/pebble.h"

#include <fcntl.h>

#include <filesystem>

#include "base/env.h"
#include "testkit/http_peer.h"
#include "testkit/wait.h"

namespace pelmar::testkit {

namespace {

// Makes a real TCP connection and drops it, so it shows that something listens on the port, not
// which program it is.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string onPath(const std::string& name) {
  for (const char* d : {"/usr/bin/", "/usr/local/bin/"})
    if (std::filesystem::exists(std::string(d) + name)) return std::string(d) + name;
  return "";
}

}  // namespace

std::string PebbleMissing() {
  if (onPath("pebble").empty() || onPath("pebble-challtestsrv").empty())
    return "Debian's pebble is not installed (tools/install-deps.sh installs it)";
  return "";
}

Pebble::Pebble(PebbleOptions o) : dir_("pelmar-pebble") {
  if (std::string why = PebbleMissing(); !why.empty()) {
    error_ = why;
    return;
  }
  // A port found free may be taken by another program before pebble binds
  // it (the machine is shared): pebble then ends, and starts again on others.
  for (int attempt = 0; attempt < 3; attempt++) {
    // Callers take an empty error_ for success, so the reason of an earlier attempt must not
    // outlive it.
    error_.clear();
    if (start(o)) return;
    stop();
  }
}

void Pebble::stop() {
  // Either pointer may be null here: an attempt can fail before pebble starts, and the destructor
  // calls this again after a failed last attempt.
  if (proc_) (void)proc_->KillTree();
  if (dnsProc_) (void)dnsProc_->KillTree();
  proc_.reset();
  dnsProc_.reset();
}

bool Pebble::start(const PebbleOptions& o) {
  port_ = FreePort();
  mgmt_ = FreePort();
  dns_ = FreePort();
  dnsMgmt_ = FreePort();
  dir_.Write("cert.pem", o.listenCertPEM);
  dir_.Write("key.pem", o.listenKeyPEM);
  std::string cfg = R"({"pebble":{"listenAddress":"127.0.0.1:)" + std::to_string(port_) +
                    R"(","managementListenAddress":"127.0.0.1:)" + std::to_string(mgmt_) + R"(","certificate":")" +
                    dir_.str("cert.pem") + R"(","privateKey":")" + dir_.str("key.pem") + R"(","httpPort":)" +
                    std::to_string(o.httpPort) + R"(,"tlsPort":)" + std::to_string(o.tlsPort) +
                    R"(,"ocspResponderURL":"","externalAccountBindingRequired":false)";
  // The text so far leaves both JSON objects open, so that this optional member can still be added
  // before the closing braces.
  if (o.validitySeconds > 0) cfg += R"(,"certificateValidityPeriod":)" + std::to_string(o.validitySeconds);
  cfg += "}}";
  dir_.Write("pebble.json", cfg);

  // Append mode keeps the output of earlier attempts and lets both programs write to the one file.
  int log = ::open(dir_.str("pebble.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  platform::Command dns(
      "pebble-challtestsrv",
      {"-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01", "127.0.0.1:" + std::to_string(dns_), "-http01", "",
       "-https01", "", "-tlsalpn01", "", "-management", "127.0.0.1:" + std::to_string(dnsMgmt_)});
  dns.out = dns.err = platform::Stdio::kFd;
  dns.fd = log;
  auto d = platform::RealLauncher().Start(dns);
  if (!d.ok()) {
    ::close(log);
    error_ = "pebble-challtestsrv: " + d.error().Message();
    return false;
  }
  // Stored before pebble is started, so that stop() can end the resolver when the second start
  // fails.
  dnsProc_ = std::move(*d);
  std::vector<std::string> env = base::Environ();
  // Without this setting pebble sleeps for a random time before it validates a challenge.
  env.push_back("PEBBLE_VA_NOSLEEP=1");
  for (const auto& e : o.env) env.push_back(e);
  platform::Command peb("pebble",
                        {"-config", dir_.str("pebble.json"), "-dnsserver", "127.0.0.1:" + std::to_string(dns_)});
  peb.env = env;
  peb.out = peb.err = platform::Stdio::kFd;
  peb.fd = log;
  auto p = platform::RealLauncher().Start(peb);
  ::close(log);
  if (!p.ok()) {
    error_ = "pebble: " + p.error().Message();
    return false;
  }
  proc_ = std::move(*p);
  auto ended = [&] { return proc_->Exited() || dnsProc_->Exited(); };
  // The end of either process cuts the wait short. ended() is asked once more afterwards because
  // an exit also satisfies the wait, and because a port taken by another program accepts
  // connections although pebble could not bind it.
  if (!Eventually([&] { return ended() || (accepts(port_) && accepts(mgmt_) && accepts(dnsMgmt_)); },
                  std::chrono::seconds(30)) ||
      ended()) {
    error_ = "pebble did not start listening; its log: " + dir_.str("pebble.log");
    return false;
  }
  return true;
}

Pebble::~Pebble() { stop(); }

std::string Pebble::directory() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
std::string Pebble::caFile() const { return dir_.str("cert.pem"); }
std::string Pebble::management() const { return "https://127.0.0.1:" + std::to_string(mgmt_); }

}  // namespace pelmar::testkit
