// A headless Chromium for browser tests, driven over its DevTools protocol
// through a pipe (no debugging port is opened): one page, scripts evaluated in
// it. Used by one test thread.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "platform/process.h"

namespace pelmar::testkit {

class Chromium {
 public:
  Chromium() = default;
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Why Chromium cannot run here (empty when it can): for PELMAR_NEED_PART.
  static std::string Unavailable();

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
  base::Result<boost::json::object> next(std::chrono::steady_clock::time_point until);
  base::Result<boost::json::value> call(const std::string& method, boost::json::object params,
                                        const std::string& session, std::chrono::milliseconds limit);

  std::unique_ptr<platform::Process> proc_;
  std::string buf_;  // what was read beyond the last message
  std::deque<boost::json::object> events_;  // not yet looked at
  std::string session_;
  int64_t next_ = 0;
};

}  // namespace pelmar::testkit
