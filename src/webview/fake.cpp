/*
 * Imitates a web view for tests by keeping windows as pairs of id and address and logging the
 * requests made to them. Tests set up failures and answers, then read the logs as copies taken
 * under the mutex. A run of the library adds a window, runs the start function and blocks on the
 * app's quit flag; once that is set, it cancels its context and joins its tasks. The app and the
 * library each have their own mutex and condition variable, so waiting for the page and waiting
 * for the quit are independent.
 */
#include "webview/fake.h"

#include <thread>

#include "base/format.h"
#include "base/json.h"

namespace pelmar::webview {

std::string FakeApp::AddWindow(const std::string& url) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string id = std::to_string(next_++);
  windows_.emplace_back(id, url);
  return id;
}

void FakeApp::FailMethod(const std::string& method) {
  std::lock_guard<std::mutex> lk(mu_);
  failing_.insert(method);
}

void FakeApp::AnswerMethod(const std::string& method, Answer fn) {
  std::lock_guard<std::mutex> lk(mu_);
  answers_[method] = std::move(fn);
}

void FakeApp::FailHandOff(base::Error err) {
  std::lock_guard<std::mutex> lk(mu_);
  handOffErr_ = std::move(err);
}

std::vector<std::string> FakeApp::HandedOff() const {
  std::lock_guard<std::mutex> lk(mu_);
  return handedOff_;
}

base::Status FakeApp::HandOff(const std::string& installer) {
  std::lock_guard<std::mutex> lk(mu_);
  // The installer is recorded before the failure is returned, so a test sees refused attempts too.
  handedOff_.push_back(installer);
  if (handOffErr_) return *handOffErr_;
  return base::Ok();
}

std::string FakeApp::URL(const std::string& window) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [id, url] : windows_)
    if (id == window) return url;
  return "";
}

std::vector<FakeApp::CallRecord> FakeApp::Calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return calls_;
}

std::vector<std::pair<std::string, std::string>> FakeApp::Evaluated() const {
  std::lock_guard<std::mutex> lk(mu_);
  return evaluated_;
}

std::vector<std::string> FakeApp::Focused() const {
  std::lock_guard<std::mutex> lk(mu_);
  return focused_;
}

std::vector<std::string> FakeApp::Opened() const {
  std::lock_guard<std::mutex> lk(mu_);
  return opened_;
}

bool FakeApp::QuitCalled() const {
  std::lock_guard<std::mutex> lk(mu_);
  return quit_;
}

bool FakeApp::WaitQuit(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return quit_; });
}

std::vector<std::string> FakeApp::Windows() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> ids;
  for (const auto& w : windows_) ids.push_back(w.first);
  return ids;
}

// Records the script even when the window is unknown. The address changes only if the target
// parses as a JSON string; another script leaves it alone and still succeeds.
base::Status FakeApp::Evaluate(const std::string& window, const std::string& script) {
  std::lock_guard<std::mutex> lk(mu_);
  evaluated_.emplace_back(window, script);
  constexpr std::string_view kHref = "location.href = ", kReplace = "location.replace(";
  for (auto& [id, url] : windows_) {
    if (id != window) continue;
    std::string target;
    if (base::HasPrefix(script, kHref)) {
      target = script.substr(kHref.size());
    } else if (base::HasPrefix(script, kReplace) && base::HasSuffix(script, ")")) {
      // The 17 characters of the prefix and the closing parenthesis are cut off:
      // location.replace("a") has 21 characters, so 21 - 17 - 1 = 3 remain, the quoted "a".
      target = script.substr(kReplace.size(), script.size() - kReplace.size() - 1);
    }
    if (auto v = base::json::Parse(target); v.ok() && v->is_string()) url = std::string(v->as_string());
    return base::Ok();
  }
  return base::NotExist("no window " + window);
}

base::Result<boost::json::value> FakeApp::Call(const std::string& window, const std::string& method,
                                               const boost::json::object& params) {
  std::unique_lock<std::mutex> lk(mu_);
  calls_.push_back({window, method, params});
  // A method made to fail does so before the window is looked up, so it neither moves a window nor
  // reports a missing one.
  if (failing_.count(method)) return base::Other(method + " failed");
  for (auto& [id, url] : windows_) {
    if (id != window) continue;
    if (method == "Page.navigate") url = base::json::StringAt(params, "url");
    if (auto a = answers_.find(method); a != answers_.end()) {
      // The answer is copied and the lock released before it runs, because it may call back into
      // this object, whose mutex is not recursive, or replace its own entry in answers_.
      Answer fn = a->second;
      std::string w = window;
      lk.unlock();
      return fn(w, params);
    }
    return boost::json::value(boost::json::object());
  }
  return base::NotExist("no window " + window);
}

base::Status FakeApp::Focus(const std::string& window) {
  std::lock_guard<std::mutex> lk(mu_);
  focused_.push_back(window);
  return base::Ok();
}

base::Status FakeApp::Open(const std::string& url) {
  {
    // The lock must end with this block: AddWindow takes the same mutex. The name "open" given to
    // FailMethod makes this call fail, with the address still recorded.
    std::lock_guard<std::mutex> lk(mu_);
    opened_.push_back(url);
    if (failing_.count("open")) return base::Other("open failed");
  }
  AddWindow(url);
  return base::Ok();
}

void FakeApp::Quit() {
  std::lock_guard<std::mutex> lk(mu_);
  quit_ = true;
  cv_.notify_all();
}

base::Result<End> FakeLibrary::Run(const Options& opts) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    given_ = opts;
  }
  if (handOver) return End::kHandedOver;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  const std::string main = app.AddWindow("about:splash");
  std::vector<std::thread> tasks;
  // The ready hook starts before the start function and runs beside it, so it may see the splash
  // page. The tasks capture opts and ctx by reference, which holds because they are joined before
  // Run returns.
  if (opts.ready) tasks.emplace_back([&] { opts.ready(app, ctx); });
  std::optional<base::Error> failed;
  std::thread starter([&] {
    auto addr = opts.start ? opts.start(ctx) : base::Result<std::string>(std::string("about:blank"));
    if (!addr.ok()) {
      failed = addr.error();
      // Quitting here wakes a ready hook that waits for the quit, which could otherwise hold up
      // the join below.
      app.Quit();
      return;
    }
    (void)app.Call(main, "Page.navigate", {{"url", *addr}});  // the window is open
    {
      std::lock_guard<std::mutex> lk(mu_);
      loaded_ = true;
      cv_.notify_all();
    }
  });
  // Joining first makes it valid to read failed without a lock, and means the links are handed out
  // after the start address was loaded.
  starter.join();
  if (!failed && opts.onLink)
    for (const std::string& link : LinksOf(opts.args, opts.schemes))
      tasks.emplace_back([&, link] { opts.onLink(app, link, ctx); });
  if (!failed) app.WaitQuit(std::chrono::hours(24 * 365));
  // Cancelling comes before joining, so that hooks waiting on the context can end.
  ctx.Cancel();
  for (auto& t : tasks) t.join();
  if (failed) return *failed;
  return End::kClosed;
}

void FakeLibrary::MessageBox(const std::string& title, const std::string& text) {
  std::lock_guard<std::mutex> lk(mu_);
  boxes_.emplace_back(title, text);
}

std::optional<Options> FakeLibrary::Given() const {
  std::lock_guard<std::mutex> lk(mu_);
  return given_;
}

std::vector<std::pair<std::string, std::string>> FakeLibrary::Boxes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return boxes_;
}

bool FakeLibrary::WaitLoaded(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(mu_);
  // After a failed start loaded_ is not set by that run, so a first run that fails leaves this
  // waiting for the whole limit.
  return cv_.wait_for(lk, limit, [&] { return loaded_; });
}

}  // namespace pelmar::webview
