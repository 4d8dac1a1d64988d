// A stand-in of the service program for the desktop shell's tests and
// benchmark, installed as <install>/bin/pelmar.
//
//   pelmar --version   prints "pelmar version $FAKE_VERSION" (FAKE_VERSION_TEXT
//                      replaces the whole line; FAKE_VERSION_EXIT is its status)
//   pelmar --app       app mode: logs its arguments and environment to
//                      $FAKE_LOG, writes a line to each output stream, serves
//                      127.0.0.1:$PELMAR_PORT (else 7799), or with FAKE_PORT_FILE=1
//                      a port of the system's choice written to $PELMAR_DIR/port,
//                      and ends when its standard input ends.
//
// FAKE_MODE=exit ends app mode at once with status 3; FAKE_MODE=silent
// serves nothing; FAKE_STDIN=ignore keeps running after the input ended.
// Requests are logged as "<method> <target>". /_velmont/api/status answers
// with X-Velmont and the version; a main-view report
// (POST /_velmont/api/settings/main_view) is logged as "report <body>" and
// answered as the service does on a sign-out: account_switched once the
// report says account_logout. The docked panel (/_velmont/?pelmar-side=1)
// asks its page for the dark theme, then runs $FAKE_PANEL_SCRIPT. Every other
// path is a page that loads /_velmont/first.js, with FAKE_MAIN_VIEW=1 reports
// the main view as visible, as the web application does once a project is
// ready, and runs $FAKE_APP_SCRIPT. Scripts tell the test things by asking
// for /_velmont/said?<text>, which is logged as any request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex g_logMu;

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

void logLine(const std::string& line) {
  std::string path = env("FAKE_LOG");
  if (path.empty()) return;
  std::lock_guard<std::mutex> lk(g_logMu);
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void serve(int fd, const std::string& version) {
  std::string buf;
  char tmp[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    buf.append(tmp, static_cast<size_t>(n));
  }
  const size_t headEnd = buf.find("\r\n\r\n") + 4;
  std::string first = buf.substr(0, buf.find("\r\n"));
  std::string method = first.substr(0, first.find(' '));
  std::string target = first.substr(method.size() + 1);
  target = target.substr(0, target.find(' '));
  logLine(method + " " + target);
  std::string type = "text/html; charset=utf-8", extra, body;
  if (method == "POST" && target == "/_velmont/api/settings/main_view") {
    size_t length = 0;
    const std::string head = buf.substr(0, headEnd);
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"})
      if (size_t at = head.find(name); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
    while (buf.size() < headEnd + length) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
    const std::string report = buf.substr(headEnd, length);
    logLine("report " + report);
    type = "application/json";
    body = report.find("\"account_logout\":true") != std::string::npos ? "{\"account_switched\":true}" : "{}";
  } else if (target == "/_velmont/?pelmar-side=1") {
    body =
        "<!doctype html><html><head><title>panel</title></head><body>panel<script>"
        "parent.postMessage({type: 'pelmar:hello'}, '*');"
        "parent.postMessage({type: 'pelmar:theme', theme: 'dark'}, '*');" +
        env("FAKE_PANEL_SCRIPT") + "</script></body></html>";
  } else if (target == "/_velmont/api/status") {
    type = "application/json";
    extra = "X-Velmont: 1\r\n";
    body = "{\"version\":\"" + version + "\"}";
  } else if (target == "/_velmont/first.js") {
    type = "text/javascript";
    body = "document.title = 'fake service ready';";
  } else {
    body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>fake service</title></head>"
        "<body style=\"margin:0;background:#0a7d2c\"><h1 style=\"color:#fff;font:bold 96px sans-serif;"
        "margin:80px\">FAKE SERVICE</h1><script src=\"/_velmont/first.js\"></script>" +
        std::string(env("FAKE_MAIN_VIEW") == "1"
                        ? "<script>window.pelmarMainView.setBounds({visible: true, width: 1});</script>"
                        : "") +
        "<script>" + env("FAKE_APP_SCRIPT") + "</script></body></html>";
  }
  sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + extra +
                  "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
  }
  ::close(fd);
}

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "listen on %d: %s\n", port, std::strerror(errno));
    std::exit(4);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string version = env("FAKE_VERSION", "2026.11.26-1");
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::string text = env("FAKE_VERSION_TEXT");
    std::printf("%s\n", text.empty() ? ("pelmar version " + version).c_str() : text.c_str());
    return std::atoi(env("FAKE_VERSION_EXIT", "0").c_str());
  }
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  logLine("args " + args);
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "PELMAR_", 7) == 0 || std::strncmp(*e, "VELMONT_", 8) == 0 ||
        std::strncmp(*e, "EDITION_", 8) == 0)
      logLine(std::string("env ") + *e);
  std::printf("fake service: standard output\n");
  std::fflush(stdout);
  std::fprintf(stderr, "fake service: standard error\n");
  const std::string mode = env("FAKE_MODE");
  if (mode == "exit") return 3;

  if (mode != "silent") {
    int fd = -1;
    if (env("FAKE_PORT_FILE") == "1") {
      fd = listenOn(0);
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      std::string path = env("PELMAR_DIR") + "/port";
      if (FILE* f = std::fopen((path + ".tmp").c_str(), "w")) {
        std::fprintf(f, "%d\n", ntohs(a.sin_port));
        std::fclose(f);
        std::rename((path + ".tmp").c_str(), path.c_str());
      }
    } else {
      fd = listenOn(std::atoi(env("PELMAR_PORT", "7799").c_str()));
    }
    std::thread([fd, version] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) std::thread(serve, c, version).detach();
      }
    }).detach();
  }

  // App mode: the end of standard input is the order to shut down.
  char b[256];
  while (::read(0, b, sizeof b) > 0) {
  }
  logLine("stdin closed");
  if (env("FAKE_STDIN") == "ignore") {
    for (;;) ::pause();
  }
  return 0;
}
