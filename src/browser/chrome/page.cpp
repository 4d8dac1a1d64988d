#include "browser/chrome/page.h"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "browser/chrome/internal.h"
#include "i18n/i18n.h"

namespace pelmar::browser::chrome {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kDefaultTimeout = 30s;

std::chrono::nanoseconds orDefault(std::chrono::nanoseconds d) {
  return d <= std::chrono::nanoseconds(0) ? kDefaultTimeout : d;
}

std::string stringAt(const bj::object& o, std::string_view key) { return base::json::StringAt(o, key); }

// The text of a thrown exception, from Runtime.evaluate's exceptionDetails.
std::string exceptionText(const bj::object& details) {
  if (const bj::object* ex = base::json::ObjectAt(details, "exception")) {
    std::string d = stringAt(*ex, "description");
    if (!d.empty()) return d.substr(0, d.find("\n    at "));
    if (const bj::value* v = ex->if_contains("value"); v && v->is_string()) return std::string(v->get_string());
  }
  std::string t = stringAt(details, "text");
  return t.empty() ? "script failed" : t;
}

}  // namespace

chromePage::chromePage(std::string profile, std::shared_ptr<cdp::Browser> browser, std::shared_ptr<cdp::Tab> tab,
                       bool headless, HostCheck checkHost, base::Clock& clock, std::optional<userTab> user)
    : profile_(std::move(profile)),
      headless_(headless),
      user_(std::move(user)),
      browser_(std::move(browser)),
      tab_(std::move(tab)),
      checkHost_(std::move(checkHost)),
      clock_(clock),
      ctx_(base::Context::WithCancel(tab_->Context())) {}

chromePage::~chromePage() { ctx_.RemoveOnCancel(watch_); }

std::string chromePage::Profile() const {
  if (user_) return "Chrome · " + user_->conn->Name();
  return profileName(profile_);
}

int chromePage::pid() const { return browser_ ? browser_->Pid() : -1; }

base::Status chromePage::setup(const Options& o) {
  seen_ = o.Show;
  std::weak_ptr<chromePage> weak = weak_from_this();
  tab_->OnEvent([weak](const cdp::Event& e) {
    if (auto p = weak.lock()) p->onEvent(e);
  });
  const std::string name = Profile();
  auto fail = [&](const base::Error& e) {
    (void)Close();  // always succeeds
    return i18n::New(base::Format("启动 Chrome 失败：%s", e.Message()),
                     base::Format("Failed to start Chrome: %s", e.Message()));
  };
  auto ctx = base::Context::WithTimeout(ctx_, 30s);
  // Network events, for the capture.
  if (auto r = tab_->Call(ctx, "Network.enable"); !r.ok()) {
    const std::string text = r.error().Message();
    if (text.find("ProcessSingleton") != std::string::npos ||
        (text.find("profile") != std::string::npos && text.find("in use") != std::string::npos)) {
      (void)Close();  // always succeeds
      return i18n::New(
          base::Format("%s 的浏览器已经在别处打开了（比如之前的登录窗口还没关），关掉再试", name),
          base::Format(
              "The %s browser is already open elsewhere (e.g. an earlier sign-in window); close it and try again",
              name));
    }
    return fail(r.error());
  }
  // The bodies are kept outside the page's renderer, which drops its own
  // when the next document commits: a response that finishes just before the
  // page is left is still read whole. A browser without the command reads
  // from the renderer only.
  (void)tab_->Call(ctx, "Network.configureDurableMessages", {{"maxTotalBufferSize", kMaxCapturedBytes}});
  // A headless browser says so in its user agent; sites that look for it
  // see the ordinary one. The browser weighs the languages itself: it sends
  // "zh-CN,zh;q=0.9,en;q=0.8" for this list (given that header as the list,
  // it would send "zh;q=0.9;q=0.9").
  if (headless_) {
    std::string ua = browser_ ? stringAt(browser_->Version(), "userAgent") : "";
    if (ua.empty()) {
      auto v = tab_->Connection()->Call(ctx, "Browser.getVersion");
      if (!v.ok()) return fail(v.error());
      ua = stringAt(*v, "userAgent");
    }
    for (size_t at; (at = ua.find("HeadlessChrome")) != std::string::npos;) ua.replace(at, 14, "Chrome");
    if (auto r =
            tab_->Call(ctx, "Emulation.setUserAgentOverride", {{"userAgent", ua}, {"acceptLanguage", "zh-CN,zh,en"}});
        !r.ok())
      return fail(r.error());
  }
  // The shadow-root hook in every new document.
  if (auto r = tab_->Call(ctx, "Page.addScriptToEvaluateOnNewDocument", {{"source", shadowHook()}}); !r.ok())
    return fail(r.error());
  // Page events: loads and dialogs.
  if (auto r = tab_->Call(ctx, "Page.enable"); !r.ok()) return fail(r.error());
  if (auto r = tab_->Call(ctx, "Page.setLifecycleEventsEnabled", {{"enabled", true}}); !r.ok()) return fail(r.error());
  // The end of the tab (closed by hand, the browser gone) closes the page.
  watch_ = ctx_.OnCancel([weak] {
    spawn([weak] {
      if (auto p = weak.lock()) (void)p->Close();
    });
  });
  // The first address.
  if (!o.URL.empty()) {
    if (auto st = Goto(base::Context::Background(), o.URL, "", 0s); !st.ok()) {
      (void)Close();  // always succeeds
      return st.error();
    }
  }
  return {};
}

base::Status chromePage::Close() {
  std::call_once(closeOne_, [&] {
    // The tab, politely, within 5 s. A tab of the user's Chrome is closed
    // (or handed back) once, by alloc, after the client is gone.
    if (!ctx_.Done() && !user_) {
      auto ctx = base::Context::WithTimeout(base::Context::Background(), 5s);
      (void)tab_->Close(ctx);  // the browser may already be going; it is stopped below either way
    }
    // The tab context, then the browser and the profile.
    ctx_.Cancel();
    if (alloc_) alloc_();
    // Waiters for responses wake and find the page closed.
    std::lock_guard<std::mutex> lk(mu_);
    ++wake_;
    wakeCv_.notify_all();
  });
  return {};
}

// ---- Steps -------------------------------------------------------------------

base::Status chromePage::run(const base::Context& caller, const std::string& label, Duration timeout,
                             const std::function<base::Status(const base::Context&)>& fn) {
  timeout = orDefault(timeout);
  base::Context op = base::Context::WithTimeout(ctx_, timeout, clock_);
  uint64_t token = caller.OnCancel([op] { op.Cancel(); });
  base::Status st = fn(op);
  caller.RemoveOnCancel(token);
  st = explain(st, caller, op, label, timeout);
  op.Cancel();
  return st;
}

base::Status chromePage::explain(const base::Status& st, const base::Context& caller, const base::Context& op,
                                 const std::string& label, Duration timeout) {
  if (st.ok()) return st;
  // A tab of the user's Chrome that went to a site not allowed, or lost its
  // debugger: the endpoint knows why.
  if (user_)
    if (std::string why = user_->ep->Gone(); !why.empty()) return base::Other(why);
  const std::string name = Profile();
  if (ctx_.Done())
    return i18n::New(base::Format("%s 的浏览器已经关了（窗口被关掉，或者这个任务结束了）", name),
                     base::Format("The %s browser was closed (the window was closed, or the task ended)", name),
                     base::Kind::kNotConnected);
  if (caller.Done()) return i18n::New("已停止", "Stopped", base::Kind::kCanceled);
  if (op.Done() && base::Is(op.Err().error(), base::Kind::kTimeout))
    return i18n::New(base::Format("%s：等了 %s 还没好", label, secsZh(timeout)),
                     base::Format("%s: still not done after %s", label, secsEn(timeout)), base::Kind::kTimeout);
  return base::Error(st.error().kind(), label + "：" + st.error().Message());
}

base::Result<bj::value> chromePage::evaluate(const base::Context& ctx, const std::string& expression) {
  PELMAR_ASSIGN(bj::object r,
                tab_->Call(ctx, "Runtime.evaluate",
                           {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}));
  if (const bj::object* ex = base::json::ObjectAt(r, "exceptionDetails")) return base::Other(exceptionText(*ex));
  const bj::object* res = base::json::ObjectAt(r, "result");
  if (!res) return bj::value();
  const bj::value* v = res->if_contains("value");
  return v ? *v : bj::value();
}

base::Status chromePage::navigate(const base::Context& ctx, const std::string& url) {
  PELMAR_ASSIGN(bj::object r, tab_->Call(ctx, "Page.navigate", {{"url", url}}));
  if (std::string e = stringAt(r, "errorText"); !e.empty()) return base::Other(e);
  const std::string loader = stringAt(r, "loaderId");
  if (loader.empty()) return {};  // within the same document: nothing loads
  // The load of the new document, seen by the event handler (perhaps
  // before the answer came).
  std::unique_lock<std::mutex> lk(loadMu_);
  uint64_t token = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(loadMu_);
    loadCv_.notify_all();
  });
  loadCv_.wait(lk, [&] { return ctx.Done() || std::find(loaded_.begin(), loaded_.end(), loader) != loaded_.end(); });
  lk.unlock();
  ctx.RemoveOnCancel(token);
  return ctx.Err();
}

base::Status chromePage::waitSelector(const base::Context& ctx, const std::string& selector) {
  const std::string expr = "!!document.querySelector(" + base::Quote(selector) + ")";
  for (;;) {
    auto v = evaluate(ctx, expr);
    if (!v.ok()) return v.error();
    if (v->is_bool() && v->get_bool()) return {};
    if (!ctx.Wait(100ms)) return ctx.Err();
  }
}

base::Status chromePage::Goto(const base::Context& ctx, const std::string& url, const std::string& wait,
                              Duration timeout) {
  // The address check, before anything reaches the browser. It covers the
  // address asked for only: redirects, links, scripts and sub-resources are
  // the browser's own, and nothing is intercepted.
  auto u = boost::urls::parse_uri(url);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->host().empty()) {
    const std::string q = base::Quote(url);
    return i18n::New(base::Format("浏览器只能打开 http / https 地址：%s", q),
                     base::Format("The browser can only open http / https URLs: %s", q), base::Kind::kInvalid);
  }
  if (checkHost_) {
    std::string host(u->host());
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (auto st = checkHost_(host); !st.ok()) return st;
  }
  const std::string label = i18n::T("打开 ", "Opening ") + url;
  return run(ctx, label, timeout, [&](const base::Context& op) -> base::Status {
    PELMAR_TRY(navigate(op, url));
    if (!wait.empty() && wait != "load") PELMAR_TRY(waitSelector(op, wait));
    return {};
  });
}

base::Result<bj::value> chromePage::Eval(const base::Context& ctx, const std::string& script) {
  bj::value out;
  const std::string expr =
      "(async () => { const __v = await (" + script + "\n); return __v === undefined ? null : __v })()";
  PELMAR_TRY(run(ctx, i18n::T("执行页面脚本", "Running the page script"), 0s, [&](const base::Context& op) {
    auto v = evaluate(op, expr);
    if (!v.ok()) return base::Status(v.error());
    out = std::move(*v);
    return base::Status();
  }));
  return out;
}

base::Result<std::string> chromePage::URL(const base::Context& ctx) {
  std::string out;
  PELMAR_TRY(run(ctx, i18n::T("读取地址", "Reading the URL"), 0s, [&](const base::Context& op) {
    auto v = evaluate(op, "document.location.toString()");
    if (!v.ok()) return base::Status(v.error());
    if (v->is_string()) out = std::string(v->get_string());
    return base::Status();
  }));
  return out;
}

// ---- Response capture ---------------------------------------------------------

void chromePage::Listen(const std::string& fragment) {
  std::lock_guard<std::mutex> lk(mu_);
  listens_.push_back(fragment);
}

void chromePage::resetCapture() {
  std::lock_guard<std::mutex> lk(mu_);
  listens_.clear();
  captured_.clear();
  capturedBytes_ = 0;
  pending_.clear();
}

void chromePage::onEvent(const cdp::Event& e) {
  const bj::object& p = e.params;
  if (e.method == "Page.lifecycleEvent") {
    if (stringAt(p, "name") != "load") return;
    std::lock_guard<std::mutex> lk(loadMu_);
    loaded_.push_back(stringAt(p, "loaderId"));
    if (loaded_.size() > 16) loaded_.pop_front();
    loadCv_.notify_all();
    return;
  }
  if (e.method == "Network.responseReceived") {
    const std::string type = stringAt(p, "type");
    if (type != "XHR" && type != "Fetch") return;
    const bj::object* resp = base::json::ObjectAt(p, "response");
    if (!resp) return;
    Response r;
    r.URL = stringAt(*resp, "url");
    if (const bj::value* s = resp->if_contains("status"); s && s->is_number()) r.Status = s->to_number<int64_t>();
    std::lock_guard<std::mutex> lk(mu_);
    bool wanted = std::any_of(listens_.begin(), listens_.end(),
                              [&](const std::string& f) { return r.URL.find(f) != std::string::npos; });
    if (wanted && pending_.size() < kMaxCaptured) pending_[stringAt(p, "requestId")] = std::move(r);
    return;
  }
  if (e.method == "Network.loadingFailed") {
    std::lock_guard<std::mutex> lk(mu_);
    pending_.erase(stringAt(p, "requestId"));
    return;
  }
  if (e.method == "Network.loadingFinished") {
    const std::string id = stringAt(p, "requestId");
    Response r;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      r = std::move(it->second);
      pending_.erase(it);
    }
    // The body in a task of its own: event delivery never waits for it.
    spawn([self = shared_from_this(), id, r = std::move(r)]() mutable {
      auto ctx = base::Context::WithTimeout(self->ctx_, 10s);
      if (auto body = self->tab_->Call(ctx, "Network.getResponseBody", {{"requestId", id}}); body.ok()) {
        std::string text = stringAt(*body, "body");
        if (const bj::value* b = body->if_contains("base64Encoded"); b && b->is_bool() && b->get_bool())
          text = base::Base64Decode(text).value_or("");
        r.Text = fixMojibake(text);
      }  // a body that cannot be read is captured empty
      std::lock_guard<std::mutex> lk(self->mu_);
      // The oldest go first, so that a page that polls for hours stays
      // within its bounds.
      while (!self->captured_.empty() &&
             (self->captured_.size() >= kMaxCaptured || self->capturedBytes_ + r.Text.size() > kMaxCapturedBytes)) {
        self->capturedBytes_ -= self->captured_.front().Text.size();
        self->captured_.pop_front();
      }
      self->capturedBytes_ += r.Text.size();
      self->captured_.push_back(std::move(r));
      ++self->wake_;
      self->wakeCv_.notify_all();
    });
    return;
  }
  if (e.method == "Page.javascriptDialogOpening" && stringAt(p, "type") == "beforeunload") {
    spawn([self = shared_from_this()] {
      auto ctx = base::Context::WithTimeout(self->ctx_, 5s);
      (void)self->tab_->Call(ctx, "Page.handleJavaScriptDialog", {{"accept", true}});  // not reported
    });
  }
}

base::Result<std::vector<bj::object>> chromePage::Responses(const base::Context& ctx, const std::string& fragment,
                                                            int count, Duration timeout) {
  timeout = orDefault(timeout);
  count = std::max(count, 0);
  const base::Context limit = base::Context::WithTimeout(base::Context::Background(), timeout, clock_);
  auto notify = [this] {
    std::lock_guard<std::mutex> lk(mu_);
    wakeCv_.notify_all();
  };
  uint64_t callerToken = ctx.OnCancel(notify);
  uint64_t pageToken = ctx_.OnCancel(notify);
  uint64_t limitToken = limit.OnCancel(notify);
  auto done = [&] {
    ctx.RemoveOnCancel(callerToken);
    ctx_.RemoveOnCancel(pageToken);
    limit.RemoveOnCancel(limitToken);
    limit.Cancel();  // its timer leaves the clock
  };
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (listens_.empty()) {
      lk.unlock();
      done();
      return i18n::New("还没有 listen：先 b.listen('接口地址的一段') 再打开页面，然后才能等响应",
                       "Not listening yet: call b.listen('part of the API URL') before opening the page, then wait "
                       "for responses",
                       base::Kind::kPrecondition);
    }
    std::vector<const Response*> found;
    for (const Response& r : captured_)
      if (r.URL.find(fragment) != std::string::npos) found.push_back(&r);
    if (found.size() >= static_cast<size_t>(count)) {
      std::vector<bj::object> out;
      for (const Response* r : found) {
        bj::object o{{"url", r->URL}, {"status", r->Status}, {"text", r->Text}};
        boost::system::error_code ec;
        bj::value v = bj::parse(r->Text, ec);
        if (!ec) o["json"] = std::move(v);
        out.push_back(std::move(o));
      }
      lk.unlock();
      done();
      return out;
    }
    const uint64_t noted = wake_;
    const size_t got = found.size();
    wakeCv_.wait(lk, [&] { return wake_ != noted || ctx_.Done() || ctx.Done() || limit.Done(); });
    base::Result<std::vector<bj::object>> failed = std::vector<bj::object>();
    const std::string name = Profile();
    if (ctx_.Done())
      failed = i18n::New(base::Format("%s 的浏览器已经关了", name), base::Format("The %s browser was closed", name),
                         base::Kind::kNotConnected);
    else if (ctx.Done())
      failed = i18n::New("已停止", "Stopped", base::Kind::kCanceled);
    else if (wake_ == noted && limit.Done())
      failed = i18n::New(
          base::Format("等了 %s，只收到 %d 条地址含「%s」的响应（要 %d 条）", secsZh(timeout), got, fragment, count),
          base::Format("Waited %s but got only %d response(s) with \"%s\" in the URL (need %d)", secsEn(timeout), got,
                       fragment, count),
          base::Kind::kTimeout);
    else
      continue;
    lk.unlock();
    done();
    return failed;
  }
}

}  // namespace pelmar::browser::chrome
