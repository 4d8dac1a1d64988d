/*
 * Starts the program as a child process with a filtered environment, asks its HTTP API until it
 * answers 200, and kills the process tree at the end. API builds a request, Call adds the port and
 * RawCall sends it over a new socket, so the readiness check takes the same path as a test's own
 * requests. The port and the log's path have to be set before the first such check. url_ is filled
 * only on success, error_ only on failure.
 */
#include "testkit/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "platform/process.h"
#include "testkit/http_peer.h"

namespace pelmar::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each chunk is a hexadecimal size line, the data and a line end. For "4\r\nWiki\r\n0\r\n\r\n" the
// first size is 4, the data starts at 3, and the next size line is at 1 + 2 + 4 + 2 = 9, where 0
// ends the loop. A chunk cut short by the end of the body contributes what arrived.
std::string dechunk(const std::string& body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    out += body.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return out;
}

}  // namespace

std::pair<int, std::string> RawCall(int port, const std::string& rawRequest) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {0, "connect failed"};
  }
  (void)::send(fd, rawRequest.data(), rawRequest.size(), MSG_NOSIGNAL);
  std::string answer;
  // One deadline covers the whole answer: each poll gets only the time left, so a slow trickle of
  // bytes cannot extend it.
  const auto until = std::chrono::steady_clock::now() + 30s;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The answer ends when the peer closes; its Content-Length is not consulted. A raw request
    // that leaves the connection open therefore waits out the full 30 seconds.
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Twelve bytes are the length of "HTTP/1.1 200", whose status digits at 9 to 11 are read below.
  if (answer.size() < 12 || answer.rfind("HTTP/1.", 0) != 0) return {0, answer};
  const size_t end = answer.find("\r\n\r\n");
  std::string head = answer.substr(0, end), body = end == std::string::npos ? "" : answer.substr(end + 4);
  // Header names may come in any case, so the search runs on a lowercased copy; the body is left
  // alone.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) body = dechunk(body);
  return {std::stoi(answer.substr(9, 3)), body};
}

Service::Service(Options o) : o_(std::move(o)) {
  std::error_code ec;
  fs::create_directories(o_.dataDir, ec);
  // A data folder /tmp/t/data gives the home /tmp/t.
  const std::string home = o_.home.empty() ? fs::path(o_.dataDir).parent_path().string() : o_.home;
  port_ = o_.port > 0 ? o_.port : FreePort();
  std::vector<std::string> env;
  // An entry of the options' own replaces the inherited one of its name.
  auto given = [&](const std::string& e) {
    // The name keeps its "=", so an option for PATH does not also drop an inherited PATH_INFO.
    const std::string name = e.substr(0, e.find('=') + 1);
    for (const std::string& o : o_.env)
      if (o.rfind(name, 0) == 0) return true;
    return false;
  };
  // A PELMAR_ or VELMONT_ setting of the test process does not reach the service by inheritance; a
  // test that wants one passes it in the options.
  for (const std::string& e : base::Environ())
    if (e.rfind("PELMAR_", 0) != 0 && e.rfind("VELMONT_", 0) != 0 && e.rfind("DATABASE_URL=", 0) != 0 &&
        e.rfind("HOME=", 0) != 0 && !given(e))
      env.push_back(e);
  env.push_back("PELMAR_DIR=" + o_.dataDir);
  env.push_back("HOME=" + home);
  env.push_back("PELMAR_PORT=" + std::to_string(port_));
  env.push_back("PELMAR_HOST=127.0.0.1");
  if (o_.server) env.push_back("PELMAR_MODE=server");
  env.insert(env.end(), o_.env.begin(), o_.env.end());

  logFile_ = (fs::path(o_.dataDir) / "service-stderr.log").string();
  // The data folder may have served an earlier run, so the log is emptied and error messages quote
  // this run only.
  int logFd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  platform::Command cmd(o_.program, {"--no-open"});
  cmd.env = env;
  cmd.err = platform::Stdio::kFd;
  cmd.fd = logFd;
  auto p = platform::RealLauncher().Start(cmd);
  if (logFd >= 0) ::close(logFd);
  if (!p.ok()) {
    error_ = p.error().Message();
    return;
  }
  proc_ = std::move(*p);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    // Looking for an exit first reports a failed start at once, with its log, instead of after 60
    // seconds.
    if (proc_->Exited()) {
      error_ = "the service ended at its start: " + log();
      return;
    }
    // A server deployment answers its status to signed-in users only;
    // auth/me is open.
    if (API("GET", o_.server ? "auth/me" : "status").first == 200) {
      url_ = "http://127.0.0.1:" + std::to_string(port_);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The process stays in proc_, so pid() still names it and the destructor still stops it.
  error_ = "the service did not answer within 60 s: " + log();
}

Service::~Service() {
  if (proc_) (void)proc_->KillTree(5s);
}

int Service::pid() const { return proc_ ? proc_->Pid() : 0; }

std::string Service::log() const {
  auto text = base::ReadFile(logFile_);
  return text.ok() ? *text : "";
}

std::pair<int, std::string> Service::Call(const std::string& rawRequest) const { return RawCall(port_, rawRequest); }

std::pair<int, std::string> Service::API(const std::string& method, const std::string& path,
                                         const std::string& body) const {
  // "Connection: close" makes the service close after its answer, which is what lets RawCall
  // return promptly.
  return Call(method + " /_velmont/api/" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
              "\r\nX-Pelmar: 1\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace pelmar::testkit
