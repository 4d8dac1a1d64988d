#include "http/cgi.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "platform/process.h"

namespace pelmar::http {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxLogged = 64 * 1024;
constexpr size_t kBlock = 256 * 1024;

// Header fields that never become HTTP_* variables: credentials stay out of
// the child's environment, Proxy would set HTTP_PROXY for the program's own
// outbound calls, and the body's type and length have variables of their own.
bool keptFromChild(std::string_view name) {
  for (std::string_view n : {"Authorization", "Proxy-Authorization", "Cookie", "X-Pelmar-Token", "X-Velmont-Token",
                             "X-Pelmar-Node-Token", "Proxy", "Content-Type", "Content-Length"})
    if (base::EqualFold(name, n)) return true;
  return false;
}

// "HTTP_GIT_PROTOCOL" for "Git-Protocol"; empty for a name that would not
// make a plain variable name.
std::string headerVariable(std::string_view name) {
  std::string v = "HTTP_";
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      v += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    else if (c == '-')
      v += '_';
    else
      return "";
  }
  return name.empty() ? "" : v;
}

// The host and port of "ip:port" or "[v6]:port".
std::pair<std::string, std::string> splitHostPort(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    size_t end = a.find(']');
    if (end == std::string_view::npos) return {std::string(a), ""};
    std::string_view rest = a.substr(end + 1);
    return {std::string(a.substr(1, end - 1)), rest.size() > 1 && rest[0] == ':' ? std::string(rest.substr(1)) : ""};
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find(':') != colon) return {std::string(a), ""};
  return {std::string(a.substr(0, colon)), std::string(a.substr(colon + 1))};
}

int64_t bodyLength(const Request& r) {
  if (r.contentLength >= 0) return r.contentLength;
  if (r.bodyText) return static_cast<int64_t>(r.bodyText->size());
  return -1;
}

std::vector<std::string> environment(const CGI& cgi, const Request& r) {
  std::vector<std::string> env = cgi.env;
  auto [remoteHost, remotePort] = splitHostPort(r.remoteAddr);
  auto [serverName, serverPort] = splitHostPort(r.host);
  env.push_back("GATEWAY_INTERFACE=CGI/1.1");
  env.push_back("SERVER_PROTOCOL=" + r.proto);
  env.push_back("SERVER_NAME=" + serverName);
  if (!serverPort.empty()) env.push_back("SERVER_PORT=" + serverPort);
  env.push_back("REQUEST_METHOD=" + r.method);
  env.push_back("QUERY_STRING=" + r.rawQuery);
  env.push_back("PATH_INFO=" + r.path);
  env.push_back("SCRIPT_NAME=");
  env.push_back("REMOTE_ADDR=" + remoteHost);
  if (!remotePort.empty()) env.push_back("REMOTE_PORT=" + remotePort);
  if (const std::string type = r.header.Get("Content-Type"); !type.empty()) env.push_back("CONTENT_TYPE=" + type);
  // A body of unknown length (chunked) has none: the program reads to the end.
  if (int64_t n = bodyLength(r); n >= 0) env.push_back("CONTENT_LENGTH=" + std::to_string(n));
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : r.header.Fields()) {
    if (keptFromChild(name)) continue;
    std::string var = headerVariable(name);
    if (var.empty()) continue;
    bool joined = false;
    for (auto& f : fields)
      if (f.first == var) {
        f.second += ", " + value;
        joined = true;
      }
    if (!joined) fields.emplace_back(std::move(var), value);
  }
  for (auto& [var, value] : fields) env.push_back(var + "=" + value);
  return env;
}

bool tokenName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  return true;
}

// Reads the program's header section into w's header; the status it names.
// False for a malformed section.
bool applyHead(std::string_view head, ResponseWriter& w, int* status) {
  bool hasStatus = false, hasLocation = false;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !tokenName(line.substr(0, colon))) return false;
    std::string_view name = line.substr(0, colon);
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (base::EqualFold(name, "Status")) {
      if (value.size() < 3 || !std::isdigit(static_cast<unsigned char>(value[0])) ||
          !std::isdigit(static_cast<unsigned char>(value[1])) || !std::isdigit(static_cast<unsigned char>(value[2])))
        return false;
      int code = std::stoi(value.substr(0, 3));
      if (code < 100 || code > 599) return false;
      *status = code;
      hasStatus = true;
      continue;
    }
    if (base::EqualFold(name, "Location")) hasLocation = true;
    w.header().Add(name, value);
  }
  if (!hasStatus) *status = hasLocation ? 302 : 200;
  return true;
}

// The end of the header section in buf (the offset of the body), or npos.
size_t headEnd(std::string_view buf) {
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// Writes the request body to the child's standard input, closing it at the
// end: first the block read before the child started (empty when the body
// ended there), then the rest. A body that breaks off ends the child's tree:
// the program must not take what arrived for the whole body.
void feed(Request& r, platform::Process& p, base::Fd in, std::string first, std::atomic<bool>& broken) {
  if (r.bodyText) {
    (void)platform::WriteToChild(in.get(), *r.bodyText);  // a child that stopped reading gets no more
    return;
  }
  if (!r.body || first.empty()) return;
  if (!platform::WriteToChild(in.get(), first).ok()) return;  // it stopped reading
  std::unique_ptr<char[]> buf(new char[kBlock]);
  while (true) {
    auto n = r.body->Read(buf.get(), kBlock);
    if (!n.ok()) {
      broken = true;
      (void)p.KillTree(0ms);  // the answer is the body's failure
      return;
    }
    if (*n == 0) return;
    if (!platform::WriteToChild(in.get(), std::string_view(buf.get(), *n)).ok()) return;
  }
}

// Logs the program's standard error line by line, up to the limit.
class errLog {
 public:
  explicit errLog(std::string program) : program_(std::move(program)) {}
  void Add(std::string_view data) {
    if (logged_ >= kMaxLogged) return;
    data = data.substr(0, kMaxLogged - logged_);
    logged_ += data.size();
    pending_.append(data);
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      flushLine(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }
  ~errLog() { flushLine(pending_); }

 private:
  void flushLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) base::Logf("%s：%s", program_, line);
  }
  std::string program_;
  std::string pending_;
  size_t logged_ = 0;
};

void failBadAnswer(ResponseWriter& w) {
  Error(w, i18n::T("CGI 程序没有给出有效的回答", "The CGI program gave no valid answer"), 502);
}

}  // namespace

void ServeCGI(const CGI& cgi, ResponseWriter& w, Request& r) {
  // The body's first block is read here, before anything can answer: a
  // client waiting for "100 Continue" gets it before any byte of the answer.
  std::string first;
  if (!r.bodyText && r.body) {
    first.resize(kBlock);
    auto n = r.body->Read(first.data(), first.size());
    if (!n.ok()) return Error(w, i18n::T("请求正文没有读完", "The request body broke off"), 400);
    first.resize(*n);
  }
  platform::Command cmd(cgi.program, cgi.args);
  cmd.env = environment(cgi, r);
  cmd.dir = cgi.dir;
  cmd.in = platform::Stdio::kPipe;
  cmd.out = platform::Stdio::kPipe;
  cmd.err = platform::Stdio::kPipe;
  platform::Launcher& launcher = cgi.launcher ? *cgi.launcher : platform::RealLauncher();
  auto started = launcher.Start(cmd);
  if (!started.ok()) {
    base::Logf("启动 CGI 程序 %s 失败：%s", cgi.program, started.error().Message());
    return Error(w, i18n::T("CGI 程序启动失败", "The CGI program could not start"), 502);
  }
  std::unique_ptr<platform::Process> p = std::move(*started);
  base::Fd out = std::move(p->Stdout()), err = std::move(p->Stderr());
  std::atomic<bool> broken{false};
  std::thread feeder([&r, &p, &broken, first = std::move(first), in = std::move(p->Stdin())]() mutable {
    try {
      feed(r, *p, std::move(in), std::move(first), broken);
    } catch (...) {
      broken = true;
      (void)p->KillTree(0ms);
    }
  });

  std::string program = cgi.program.substr(cgi.program.rfind('/') + 1);
  if (!cgi.args.empty()) program += " " + cgi.args.front();
  errLog log(program);
  std::string head;
  bool answering = false, bad = false, gone = false;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  while (out.ok() || err.ok()) {
    if (r.ctx.Done()) {
      gone = true;
      break;
    }
    pollfd fds[2] = {{out.ok() ? out.get() : -1, POLLIN, 0}, {err.ok() ? err.get() : -1, POLLIN, 0}};
    // Polled in slices so that the request's end is seen within one.
    int n = ::poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (err.ok() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t k = ::read(err.get(), buf.get(), 64 * 1024);
      if (k > 0)
        log.Add(std::string_view(buf.get(), static_cast<size_t>(k)));
      else if (k == 0 || (errno != EAGAIN && errno != EINTR))
        err.reset();
    }
    if (!out.ok() || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t k = ::read(out.get(), buf.get(), kBlock);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (k <= 0) {
      out.reset();
      continue;
    }
    std::string_view data(buf.get(), static_cast<size_t>(k));
    if (!answering) {
      head.append(data);
      size_t end = headEnd(head);
      if (end == std::string::npos) {
        if (head.size() > kMaxHead) {
          bad = true;
          break;
        }
        continue;
      }
      int status = 200;
      if (end > kMaxHead || !applyHead(std::string_view(head).substr(0, end), w, &status)) {
        bad = true;
        break;
      }
      answering = true;
      w.WriteHeader(status);
      data = std::string_view(head).substr(end);
    }
    if (!data.empty() && (!w.Write(data) || !w.Flush())) {
      gone = true;
      break;
    }
  }
  if (gone || bad || broken) {
    (void)p->KillTree(0ms);
  } else {
    // Both streams ended: the program is done or about to be.
    auto st = p->Wait(base::Context::WithTimeout(r.ctx, 10s));
    if (!st.ok()) (void)p->KillTree(0ms);
  }
  feeder.join();
  if (answering || gone) return;
  if (broken) return Error(w, i18n::T("请求正文没有读完", "The request body broke off"), 400);
  if (bad || !head.empty() || !answering) failBadAnswer(w);
}

}  // namespace pelmar::http
