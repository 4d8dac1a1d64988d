// A hub of given tools for tests: Tools answers `tools` (by host), Change
// calls the change hook as a hub does when its servers change, and the
// actions are counted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "i18n/unavailable.h"
#include "mcphub/hub.h"

namespace pelmar::mcphub {

class FakeHub : public Hub {
 public:
  using ToolList = std::vector<std::shared_ptr<const agenttool::Tool>>;

  void SetTools(const std::string& host, ToolList list) {
    std::lock_guard<std::mutex> lock(mu);
    tools[host] = std::move(list);
  }
  // Calls the change hook, outside the lock.
  void Change() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      fn = onChange;
    }
    if (fn) fn();
  }

  std::string CallbackURL() override {
    std::lock_guard<std::mutex> lock(mu);
    return callbackURL;
  }
  void SetCallbackURL(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu);
    callbackURL = url;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu);
    ++closed;
  }
  base::Status Logout(const std::string&) override { return i18n::Unavailable(); }
  base::Status Reconnect(const std::string&) override { return i18n::Unavailable(); }
  base::Status Reload() override {
    std::lock_guard<std::mutex> lock(mu);
    ++reloaded;
    return base::Ok();
  }
  ToolList Tools(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = tools.find(host);
    return it == tools.end() ? ToolList{} : it->second;
  }
  void OnChange(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu);
    onChange = std::move(fn);
  }

  std::mutex mu;
  std::map<std::string, ToolList> tools;  // guarded by mu
  std::function<void()> onChange;         // guarded by mu
  std::string callbackURL;                // guarded by mu
  int closed = 0, reloaded = 0;           // guarded by mu
};

}  // namespace pelmar::mcphub
