/*
 * Keeps a callback URL and a change callback under one mutex and answers the other calls with
 * constants, so that threads may use one hub at the same time and in any order.
 */
#include "mcphub/null.h"

#include <mutex>

#include "i18n/unavailable.h"

namespace pelmar::mcphub {
namespace {

class NullHub : public Hub {
 public:
  NullHub(std::string dir, std::string callbackURL) : dir_(std::move(dir)), callbackURL_(std::move(callbackURL)) {}

  // Returns a copy made under the lock, so a SetCallbackURL on another thread cannot change the
  // string while the caller reads it.
  std::string CallbackURL() override {
    std::lock_guard<std::mutex> lock(mu_);
    return callbackURL_;
  }
  void SetCallbackURL(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    callbackURL_ = url;
  }
  void Close() override {}
  base::Status Logout(const std::string&) override { return i18n::Unavailable(); }
  base::Status Reconnect(const std::string&) override { return i18n::Unavailable(); }
  // Succeeds where Logout and Reconnect fail: those name a server, which cannot exist here.
  base::Status Reload() override { return base::Ok(); }
  std::vector<std::shared_ptr<const agenttool::Tool>> Tools(const std::string&) override { return {}; }
  void OnChange(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    onChange_ = std::move(fn);
  }

 private:
  const std::string dir_;
  std::mutex mu_;
  std::string callbackURL_;         // guarded by mu_
  std::function<void()> onChange_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Hub> NewNullHub(const std::string& dir, const std::string& callbackURL) {
  return std::make_shared<NullHub>(dir, callbackURL);
}

}  // namespace pelmar::mcphub
