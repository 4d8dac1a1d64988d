// Helpers shared by the benchmarks that start the program and talk HTTP/1.1
// to it on loopback over plain sockets, one request per connection: the
// program's environment, a free port, and one request's round trip. Safe to
// call from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"

namespace pelmar::bench {

// The environment of the program started over the folder t: this process's
// without the program's own settings (PELMAR_*, VELMONT_*, DATABASE_URL,
// HOME), then a home, data folder and edition below t, English texts and no
// proxy.
inline std::vector<std::string> serviceEnv(const std::filesystem::path& t) {
  std::vector<std::string> env;
  for (const std::string& kv : base::Environ()) {
    const std::string name = kv.substr(0, kv.find('='));
    if (name.rfind("PELMAR_", 0) == 0 || name.rfind("VELMONT_", 0) == 0 || name == "DATABASE_URL" || name == "HOME")
      continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + (t / "home").string());
  env.push_back("PELMAR_DIR=" + (t / "data").string());
  env.push_back("PELMAR_EDITION=" + (t / "edition").string());
  env.push_back("PELMAR_SYSTEM_LANGUAGE=en");
  env.push_back("NO_PROXY=*");
  return env;
}

// A port of 127.0.0.1 that was free a moment ago; 0 when none was found.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Sends request (a whole HTTP/1.1 request, "Connection: close" in it) on a
// connection of its own to 127.0.0.1:port and hands every block of the
// answer to onData until the program closes it (60 s at most per read).
// False when the connection could not be made or the request not written.
inline bool roundTrip(int port, const std::string& request, const std::function<void(std::string_view)>& onData) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  for (size_t done = 0; done < request.size();) {
    ssize_t n = ::write(fd, request.data() + done, request.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    onData(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return true;
}

// The status of an answer's head ("HTTP/1.1 200 …"), 0 when it is none.
inline int statusOf(std::string_view head) {
  return head.substr(0, 9) == "HTTP/1.1 " ? std::atoi(std::string(head.substr(9, 3)).c_str()) : 0;
}

// One request on a connection of its own (headers: whole lines, each ending
// in CRLF): the answer's status and body (not chunked), status 0 when the
// exchange failed.
inline std::pair<int, std::string> request(int port, const std::string& method, const std::string& path,
                                           const std::string& headers, const std::string& body) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  req += body;
  std::string got;
  if (!roundTrip(port, req, [&](std::string_view b) { got.append(b); })) return {0, ""};
  size_t at = got.find("\r\n\r\n");
  return {statusOf(got), at == std::string::npos ? "" : got.substr(at + 4)};
}

// Waits until a GET of path answers at all, 30 s at most; false when it did not.
inline bool waitAnswer(int port, const std::string& path, const std::string& headers) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (request(port, "GET", path, headers, "").first == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A folder made under /tmp with mkdtemp from the prefix, removed with all it
// holds at the end of its life; empty when it could not be made.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ScratchFolder() { Remove(); }
  // Removes the folder now (a benchmark that exits on a failure).
  void Remove() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    path_.clear();
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pelmar::bench
