// Web-view fakes for tests: an application handle that records what it is
// asked to do, and a library that runs the hooks of its Options without a
// display. Both are safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "webview/webview.h"

namespace pelmar::webview {

class FakeApp : public App {
 public:
  struct CallRecord {
    std::string window, method;
    boost::json::object params;
  };

  // Opens a window showing url, as the library does; returns its id.
  std::string AddWindow(const std::string& url);
  // Makes every later Call of that method fail.
  void FailMethod(const std::string& method);
  // Answers every later Call of that method with fn's result.
  using Answer =
      std::function<base::Result<boost::json::value>(const std::string& window, const boost::json::object& params)>;
  void AnswerMethod(const std::string& method, Answer fn);
  // Makes every later HandOff fail with err.
  void FailHandOff(base::Error err);
  std::vector<std::string> HandedOff() const;  // installers given to HandOff
  // The address a window shows ("" for a window that is not open).
  std::string URL(const std::string& window) const;
  std::vector<CallRecord> Calls() const;
  std::vector<std::pair<std::string, std::string>> Evaluated() const;  // (window, script)
  std::vector<std::string> Focused() const;
  std::vector<std::string> Opened() const;  // addresses given to Open
  bool QuitCalled() const;
  // Waits until Quit was called; false when limit passed first.
  bool WaitQuit(std::chrono::milliseconds limit) const;

  std::vector<std::string> Windows() override;
  // Records the script; a script "location.href = <JSON string>" or
  // "location.replace(<JSON string>)" moves the window there.
  base::Status Evaluate(const std::string& window, const std::string& script) override;
  // "Page.navigate" moves the window to params.url; methods given an answer
  // answer it; other methods an empty object; methods made to fail, an error.
  base::Result<boost::json::value> Call(const std::string& window, const std::string& method,
                                        const boost::json::object& params) override;
  base::Status Focus(const std::string& window) override;
  base::Status Open(const std::string& url) override;
  void Quit() override;
  // Records the installer; starts nothing.
  base::Status HandOff(const std::string& installer) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> windows_;    // (id, address); guarded by mu_
  int next_ = 1;                                                // guarded by mu_
  std::set<std::string> failing_;                               // guarded by mu_
  std::map<std::string, Answer> answers_;                       // guarded by mu_
  std::optional<base::Error> handOffErr_;                       // guarded by mu_
  std::vector<std::string> handedOff_;                          // guarded by mu_
  std::vector<CallRecord> calls_;                               // guarded by mu_
  std::vector<std::pair<std::string, std::string>> evaluated_;  // guarded by mu_
  std::vector<std::string> focused_, opened_;                   // guarded by mu_
  bool quit_ = false;                                           // guarded by mu_
};

// Run opens window "1" on the splash page ("about:splash"), calls the ready
// hook and the start function on tasks of their own, loads the start
// address into the window, hands each link among the arguments to onLink on
// a task of its own, and then waits for Quit (app.Quit() or a test's). Its
// message boxes are recorded.
class FakeLibrary : public Library {
 public:
  FakeApp app;
  // When set before Run, the run ends at once as handed over to another instance.
  bool handOver = false;

  base::Result<End> Run(const Options& opts) override;
  void MessageBox(const std::string& title, const std::string& text) override;

  // The options of the last Run.
  std::optional<Options> Given() const;
  std::vector<std::pair<std::string, std::string>> Boxes() const;  // (title, text)
  // Waits until the window shows the start address; false when limit passed first.
  bool WaitLoaded(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Options> given_;                            // guarded by mu_
  std::vector<std::pair<std::string, std::string>> boxes_;  // guarded by mu_
  bool loaded_ = false;                                     // guarded by mu_
};

}  // namespace pelmar::webview
