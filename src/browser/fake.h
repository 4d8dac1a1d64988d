// A counting browser manager for tests: what the core gave it and how often
// it was asked to close kept windows or start Chrome.
#pragma once

#include <memory>
#include <mutex>

#include "browser/manager.h"

namespace pelmar::browser {

class FakeManager : public Manager {
 public:
  base::Result<Lease> Acquire(const Options&) override { return base::Unsupported("no browser in this test"); }
  base::Result<std::string> ProfileID(const std::string&) override { return std::string(); }
  bool Keep(const std::shared_ptr<Page>&) override { return false; }
  std::string FindChrome() override { return ""; }
  void CloseKept() override {
    std::lock_guard<std::mutex> lock(mu);
    ++closed;
  }
  void SetExt(std::shared_ptr<extbridge::Bridge> e) override {
    std::lock_guard<std::mutex> lock(mu);
    ext = std::move(e);
  }
  base::Status LaunchUserChrome() override {
    std::lock_guard<std::mutex> lock(mu);
    ++launched;
    return launch;
  }

  std::mutex mu;
  std::shared_ptr<extbridge::Bridge> ext;  // guarded by mu
  base::Status launch = base::Ok();        // LaunchUserChrome's answer
  int closed = 0, launched = 0;            // guarded by mu
};

}  // namespace pelmar::browser
