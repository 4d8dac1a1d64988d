// One driven tab of an automation profile's browser (private to the Chrome
// manager's files).
//
// Operations may come from several threads of the task holding the page.
// mu_ guards the capture state (listens_, pending_, captured_, wake_);
// loadMu_ the loads seen. Neither is held while a command runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/manager.h"
#include "cdp/cdp.h"
#include "extbridge/bridge.h"

namespace pelmar::browser::chrome {

// Bounds of the capture of one page: the oldest responses go first.
inline constexpr size_t kMaxCaptured = 1000;
inline constexpr size_t kMaxCapturedBytes = 64u << 20;

// What a key press sends.
struct keyDef {
  std::string key, code, text;
  int keyCode = 0;
};

// The link of a page to a tab of the user's own Chrome.
struct userTab {
  std::shared_ptr<extbridge::Conn> conn;  // the extension's connection
  int64_t tab = 0;
  std::shared_ptr<extbridge::Endpoint> ep;  // the tab's DevTools endpoint
};

struct Response {
  std::string URL;
  int64_t Status = 0;
  std::string Text;
};

class chromePage : public Page, public std::enable_shared_from_this<chromePage> {
 public:
  // browser is null for a tab of the user's own Chrome, which user names;
  // clock measures the time-outs of its steps.
  chromePage(std::string profile, std::shared_ptr<cdp::Browser> browser, std::shared_ptr<cdp::Tab> tab, bool headless,
             HostCheck checkHost, base::Clock& clock, std::optional<userTab> user = std::nullopt);
  ~chromePage() override;

  std::string Profile() const override;
  base::Status Goto(const base::Context& ctx, const std::string& url, const std::string& wait,
                    Duration timeout) override;
  base::Result<boost::json::value> Eval(const base::Context& ctx, const std::string& script) override;
  base::Result<std::string> URL(const base::Context& ctx) override;
  base::Status WaitFor(const base::Context& ctx, const std::string& selector, bool visible, Duration timeout) override;
  base::Result<bool> Exists(const base::Context& ctx, const std::string& selector) override;
  base::Status Hover(const base::Context& ctx, const std::string& selector) override;
  base::Status Click(const base::Context& ctx, const std::string& selector, const std::string& text,
                     Duration timeout) override;
  base::Status Type(const base::Context& ctx, const std::string& selector, const std::string& text, bool clear,
                    Duration timeout) override;
  base::Status Press(const base::Context& ctx, const std::string& key) override;
  base::Status Upload(const base::Context& ctx, const std::string& selector, const std::vector<std::string>& files,
                      Duration timeout) override;
  base::Result<std::string> Text(const base::Context& ctx, const std::string& selector) override;
  base::Result<std::string> HTML(const base::Context& ctx, const std::string& selector) override;
  base::Result<std::string> Screenshot(const base::Context& ctx, const std::string& selector, bool full) override;
  base::Status SetContent(const base::Context& ctx, const std::string& html) override;
  base::Status Reveal(const base::Context& ctx) override;
  void Listen(const std::string& fragment) override;
  base::Result<std::vector<boost::json::object>> Responses(const base::Context& ctx, const std::string& fragment,
                                                           int count, Duration timeout) override;
  bool Headless() const override { return headless_; }
  base::Status Close() override;

  // What ends what stands behind the tab and frees the profile, run once
  // by Close; set before setup.
  void setAlloc(std::function<void()> alloc) { alloc_ = std::move(alloc); }
  // The shared set-up of a new tab; on failure the page is closed and the
  // error is the one to show.
  base::Status setup(const Options& o);
  // Empties the capture state for the next task on a kept window.
  void resetCapture();
  // The tab has ended (closed, or the browser went).
  bool ended() const { return ctx_.Done(); }
  int pid() const;
  const std::shared_ptr<cdp::Tab>& tab() const { return tab_; }

  const std::string profile_;  // the name it was opened under
  const bool headless_;
  const std::optional<userTab> user_;  // a tab of the user's own Chrome
  std::atomic<bool> seen_{false};      // the user has seen the window

 private:
  void onEvent(const cdp::Event& e);
  // Runs one step under a context of the tab with the time-out, also ended
  // by the caller's; explains its failure with the label.
  base::Status run(const base::Context& caller, const std::string& label, Duration timeout,
                   const std::function<base::Status(const base::Context&)>& fn);
  base::Status explain(const base::Status& st, const base::Context& caller, const base::Context& op,
                       const std::string& label, Duration timeout);
  base::Result<boost::json::value> evaluate(const base::Context& ctx, const std::string& expression);
  base::Status navigate(const base::Context& ctx, const std::string& url);
  base::Status waitSelector(const base::Context& ctx, const std::string& selector);
  // A left click at a point of the viewport.
  base::Status mouseClick(const base::Context& ctx, double x, double y);
  // Waits until the first match is visible, then clicks its centre.
  base::Status clickSelector(const base::Context& ctx, const std::string& selector);
  base::Status key(const base::Context& ctx, const keyDef& k);
  base::Result<std::string> read(const base::Context& ctx, const std::string& selector, bool html);

  const std::shared_ptr<cdp::Browser> browser_;
  const std::shared_ptr<cdp::Tab> tab_;
  const HostCheck checkHost_;
  base::Clock& clock_;
  std::function<void()> alloc_;
  const base::Context ctx_;  // the tab context: ends with the tab or at Close
  std::once_flag closeOne_;
  uint64_t watch_ = 0;

  std::mutex mu_;
  std::condition_variable wakeCv_;
  std::vector<std::string> listens_;         // guarded by mu_
  std::map<std::string, Response> pending_;  // guarded by mu_: request id -> response without its body
  std::deque<Response> captured_;            // guarded by mu_
  size_t capturedBytes_ = 0;                 // guarded by mu_
  uint64_t wake_ = 0;                        // guarded by mu_: moves on each capture and at close

  std::mutex loadMu_;
  std::condition_variable loadCv_;
  std::deque<std::string> loaded_;  // guarded by loadMu_: the latest loaders whose document loaded
};

}  // namespace pelmar::browser::chrome
