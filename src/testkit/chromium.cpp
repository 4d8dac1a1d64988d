/*
 * Launches a headless browser, opens one page and evaluates scripts in it over a DevTools
 * connection. Start has to succeed first, since it sets the connection and the session id that the
 * other calls address. EnterFrame swaps that id for a frame's, which moves later evaluations
 * there. Events arrive in a callback that appends them to a list under a mutex and wakes
 * EnterFrame, which scans the list.
 */
#include "testkit/chromium.h"

#include <unistd.h>

#include <filesystem>

#include <boost/json/serialize.hpp>

#include "base/format.h"
#include "base/json.h"
#include "platform/platform.h"

namespace pelmar::testkit {

namespace bj = boost::json;

std::string Chromium::Unavailable() {
  return platform::LookPath("chromium").ok() ? "" : "chromium is not installed (tools/install-deps.sh installs it)";
}

Chromium::Chromium() = default;

Chromium::~Chromium() {
  // The callback captures this and uses mu_, cv_ and events_, so it is unsubscribed before they
  // go. Both pointers are tested because Start may have failed or never run.
  if (conn_) conn_->Unsubscribe(sub_);
  if (browser_) browser_->Close(std::chrono::milliseconds(2000));
}

std::vector<std::string> Chromium::QuietSwitches() {
  return {"--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"};
}

std::vector<std::string> Chromium::Switches(const std::string& profileDir) {
  std::vector<std::string> args{"--headless=new",
                                "--disable-dev-shm-usage",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-extensions",
                                "--mute-audio",
                                "--user-data-dir=" + profileDir};
  for (std::string& s : QuietSwitches()) args.push_back(std::move(s));
  // The sandbox cannot start as root.
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  return args;
}

base::Status Chromium::Start(const std::string& profileDir, const std::string& url) {
  auto program = platform::LookPath("chromium");
  if (!program.ok()) return program.error();
  std::error_code ec;
  std::filesystem::create_directories(profileDir, ec);
  // One budget of 30 s covers the launch, the new page and the attach together.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  cdp::LaunchOptions opts;
  opts.program = *program;
  opts.args = Switches(profileDir);
  opts.args.push_back("about:blank");
  PELMAR_ASSIGN(browser_, cdp::Browser::Launch(ctx, opts));
  conn_ = browser_->Connection();
  sub_ = conn_->Subscribe([this](const cdp::Event& e) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(e);
    cv_.notify_all();
  });
  auto target = conn_->Call(ctx, "Target.createTarget", {{"url", url}});
  if (!target.ok())
    return base::Other("chromium did not open the page: " + target.error().Message() + "\n" + browser_->Stderr());
  // With flatten, the page's messages share this connection and are told apart by session id,
  // which is why later calls pass session_.
  auto attached = conn_->Call(ctx, "Target.attachToTarget", {{"targetId", target->at("targetId")}, {"flatten", true}});
  if (!attached.ok()) return attached.error();
  session_ = std::string(attached->at("sessionId").as_string());
  return base::Ok();
}

base::Status Chromium::EnterFrame(const std::string& urlPrefix, std::chrono::milliseconds limit) {
  if (!conn_) return base::Other("chromium is not running");
  auto ctx = base::Context::WithTimeout(base::Context::Background(), limit);
  // A frame is often attached before its first address is known.
  auto attached = [&](const cdp::Event& e) {
    if (e.method != "Target.attachedToTarget" || e.session != session_) return false;
    const bj::object* info = base::json::ObjectAt(e.params, "targetInfo");
    if (!info || base::json::StringAt(*info, "type") != "iframe") return false;
    const std::string url = base::json::StringAt(*info, "url");
    return url.empty() || base::HasPrefix(url, urlPrefix);
  };
  // The position is taken before auto-attach is switched on, because the frame's event can arrive
  // before that call returns. With 40 events now and 42 at its return, the scan still starts at
  // index 40.
  size_t seen;
  {
    std::lock_guard<std::mutex> lk(mu_);
    seen = events_.size();
  }
  auto set = conn_->Call(ctx, "Target.setAutoAttach",
                         {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}, session_);
  if (!set.ok()) return set.error();
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // An index survives the vector growing while the wait has released the lock, and each event is
    // looked at once.
    for (; seen < events_.size(); ++seen)
      if (attached(events_[seen])) {
        session_ = base::json::StringAt(events_[seen].params, "sessionId");
        return base::Ok();
      }
    // A timeout counts only when nothing new came in; an event added at the last moment gets one
    // more scan.
    if (cv_.wait_until(lk, until) == std::cv_status::timeout && seen == events_.size())
      return base::Timeout("no frame of " + urlPrefix + " was attached in time");
  }
}

base::Result<bj::value> Chromium::Eval(const std::string& expression, std::chrono::milliseconds limit) {
  if (!conn_) return base::Other("chromium is not running");
  auto ctx = base::Context::WithTimeout(base::Context::Background(), limit);
  PELMAR_ASSIGN(bj::object r,
                conn_->Call(ctx, "Runtime.evaluate",
                            {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session_));
  // A script that throws still makes the call itself succeed; the exception comes inside the
  // reply.
  if (const bj::value* ex = r.if_contains("exceptionDetails")) return base::Other(bj::serialize(*ex));
  const bj::value* res = r.if_contains("result");
  if (!res || !res->is_object()) return bj::value();
  const bj::value* value = res->as_object().if_contains("value");
  // An expression that yields undefined has no "value" member and becomes null here.
  return value ? *value : bj::value();
}

bool Chromium::WaitFor(const std::string& expression, std::chrono::milliseconds limit) {
  // The polling runs inside the page, so one call covers the whole wait. An expression that
  // throws, say on an element not there yet, counts as not true and is tried again.
  const std::string script = "new Promise((done) => { const until = Date.now() + " + std::to_string(limit.count()) +
                             "; const check = () => { let ok = false; try { ok = !!(" + expression +
                             "); } catch (e) {} if (ok || Date.now() > until) done(ok); else setTimeout(check, 20); };"
                             " check(); })";
  // The extra 5 s let the page's own deadline pass first: with a limit of 30 s the script answers
  // false at about 30 s, while Eval would give up at 35 s.
  auto r = Eval(script, limit + std::chrono::seconds(5));
  return r.ok() && r->is_bool() && r->get_bool();
}

}  // namespace pelmar::testkit
