#include "testkit/chromium.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <boost/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/platform.h"

namespace pelmar::testkit {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string tail(const std::string& file) {
  auto text = base::ReadFile(file);
  if (!text.ok()) return "";
  return text->size() > 2000 ? text->substr(text->size() - 2000) : *text;
}

}  // namespace

std::string Chromium::Unavailable() {
  return platform::LookPath("chromium").ok() ? "" : "chromium is not installed (tools/install-deps.sh installs it)";
}

Chromium::~Chromium() {
  if (!proc_) return;
  proc_->Stdin().reset();  // the browser ends when its pipe closes
  (void)proc_->KillTree(std::chrono::milliseconds(2000));  // it is gone either way
}

base::Status Chromium::Start(const std::string& profileDir, const std::string& url) {
  auto program = platform::LookPath("chromium");
  if (!program.ok()) return program.error();
  // A browser that went away must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::error_code ec;
  std::filesystem::create_directories(profileDir, ec);
  const std::string log = (std::filesystem::path(profileDir) / "stderr.log").string();
  // The protocol runs over descriptors 3 (commands in) and 4 (answers out),
  // here the two pipes of standard input and output.
  std::string script = "exec " + shellQuoted(*program);
  for (const char* flag : {"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                           "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--mute-audio", "--remote-debugging-pipe"})
    script += std::string(" ") + flag;
  script += " " + shellQuoted("--user-data-dir=" + profileDir);
  script += " 3<&0 4>&1 0</dev/null 1>/dev/null 2>" + shellQuoted(log);
  platform::Command cmd = platform::Command::Shell(script);
  cmd.in = platform::Stdio::kPipe;
  cmd.out = platform::Stdio::kPipe;
  auto proc = platform::RealLauncher().Start(cmd);
  if (!proc.ok()) return proc.error();
  proc_ = std::move(*proc);

  events_.clear();
  auto target = call("Target.createTarget", {{"url", url}}, "", std::chrono::seconds(30));
  if (!target.ok()) return base::Other("chromium did not open the page: " + target.error().Message() + "\n" + tail(log));
  auto attached = call("Target.attachToTarget", {{"targetId", target->at("targetId")}, {"flatten", true}}, "",
                       std::chrono::seconds(30));
  if (!attached.ok()) return attached.error();
  session_ = std::string(attached->at("sessionId").as_string());
  return base::Ok();
}

base::Result<bj::object> Chromium::next(Clock::time_point until) {
  for (;;) {
    for (size_t end; (end = buf_.find('\0')) != std::string::npos;) {
      std::string one = buf_.substr(0, end);
      buf_.erase(0, end + 1);
      auto v = base::json::Parse(one);
      if (v.ok() && v->is_object()) return std::move(v->get_object());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return base::Timeout("no message from chromium in time");
    pollfd p{proc_->Stdout().get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(p.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Other("chromium ended");
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

base::Result<bj::value> Chromium::call(const std::string& method, bj::object params, const std::string& session,
                                       std::chrono::milliseconds limit) {
  if (!proc_) return base::Other("chromium is not running");
  const int64_t id = ++next_;
  bj::object msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  std::string out = bj::serialize(msg);
  out += '\0';
  for (std::string_view s = out; !s.empty();) {
    ssize_t n = ::write(proc_->Stdin().get(), s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Other("chromium's pipe is closed");
    s.remove_prefix(static_cast<size_t>(n));
  }
  // Events that come before the answer are kept for EnterFrame.
  const auto until = Clock::now() + limit;
  for (;;) {
    auto m = next(until);
    if (!m.ok()) return base::Other(method + ": " + m.error().Message());
    const bj::value* got = m->if_contains("id");
    if (!got) {
      events_.push_back(std::move(*m));
      continue;
    }
    if (!got->is_int64() || got->get_int64() != id) continue;
    if (const bj::value* err = m->if_contains("error")) return base::Other(method + ": " + bj::serialize(*err));
    const bj::value* result = m->if_contains("result");
    return result ? *result : bj::value();
  }
}

base::Status Chromium::EnterFrame(const std::string& urlPrefix, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  auto attached = [&](const bj::object& e) {
    if (base::json::StringAt(e, "method") != "Target.attachedToTarget") return false;
    const bj::value* params = e.if_contains("params");
    if (!params || !params->is_object()) return false;
    const bj::value* info = params->as_object().if_contains("targetInfo");
    if (!info || !info->is_object() || base::json::StringAt(info->as_object(), "type") != "iframe") return false;
    // A frame is often attached before its first address is known.
    const std::string url = base::json::StringAt(info->as_object(), "url");
    if (!url.empty() && !base::HasPrefix(url, urlPrefix)) return false;
    session_ = base::json::StringAt(params->as_object(), "sessionId");
    return true;
  };
  auto set = call("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}},
                  session_, limit);
  if (!set.ok()) return set.error();
  for (;;) {
    while (!events_.empty()) {
      bj::object e = std::move(events_.front());
      events_.pop_front();
      if (attached(e)) return base::Ok();
    }
    PELMAR_ASSIGN(bj::object m, next(until));
    if (!m.contains("id")) events_.push_back(std::move(m));
  }
}

base::Result<bj::value> Chromium::Eval(const std::string& expression, std::chrono::milliseconds limit) {
  PELMAR_ASSIGN(bj::value r, call("Runtime.evaluate",
                                  {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                                  session_, limit));
  if (const bj::value* ex = r.as_object().if_contains("exceptionDetails")) return base::Other(bj::serialize(*ex));
  const bj::value* res = r.as_object().if_contains("result");
  if (!res || !res->is_object()) return bj::value();
  const bj::value* value = res->as_object().if_contains("value");
  return value ? *value : bj::value();
}

bool Chromium::WaitFor(const std::string& expression, std::chrono::milliseconds limit) {
  const std::string script = "new Promise((done) => { const until = Date.now() + " + std::to_string(limit.count()) +
                             "; const check = () => { let ok = false; try { ok = !!(" + expression +
                             "); } catch (e) {} if (ok || Date.now() > until) done(ok); else setTimeout(check, 20); };"
                             " check(); })";
  auto r = Eval(script, limit + std::chrono::seconds(5));
  return r.ok() && r->is_bool() && r->get_bool();
}

}  // namespace pelmar::testkit
