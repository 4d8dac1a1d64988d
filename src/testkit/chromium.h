// A headless Chromium for browser tests, driven over its DevTools protocol
// through a pipe (no debugging port is opened): one page, scripts evaluated in
// it. Used by one test thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "cdp/cdp.h"

namespace pelmar::testkit {

class Chromium {
 public:
  Chromium();
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Why Chromium cannot run here (empty when it can): for PELMAR_NEED_PART.
  static std::string Unavailable();
  // What a test browser is started with beyond its mode: no GPU, and
  // nothing in the background (the test machines' network is closed).
  static std::vector<std::string> QuietSwitches();
  // The switches of a headless test browser on that profile folder.
  static std::vector<std::string> Switches(const std::string& profileDir);

  // Starts the browser with a profile folder of its own and opens url in a
  // new page.
  base::Status Start(const std::string& profileDir, const std::string& url);
  // From then on evaluates in the page's first frame of another site (it
  // runs in a target of its own) whose address, when known, starts with
  // urlPrefix.
  base::Status EnterFrame(const std::string& urlPrefix, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The value of a script expression in the page (a promise is awaited);
  // a thrown error or no answer within limit is an error.
  base::Result<boost::json::value> Eval(const std::string& expression,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits in the page until the expression is truthy, checking every 20 ms
  // up to limit; false when it never was.
  bool WaitFor(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::shared_ptr<cdp::Browser> browser_;
  std::shared_ptr<cdp::Conn> conn_;
  uint64_t sub_ = 0;
  std::string session_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<cdp::Event> events_;  // guarded by mu_: every event since Start
};

}  // namespace pelmar::testkit
