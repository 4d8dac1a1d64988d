/*
 * Supplies a manager that only holds its options and the extension bridge, and answers a request
 * to start the user's Chrome with the unavailable error.
 */
#include "browser/manager.h"

#include <mutex>

#include "i18n/unavailable.h"

namespace pelmar::browser {
namespace {
class NullManager : public Manager {
 public:
  explicit NullManager(ManagerOptions opts) : opts_(std::move(opts)) {}
  void CloseKept() override {}
  void SetExt(std::shared_ptr<extbridge::Bridge> ext) override {
    // The bridge arrives after construction, possibly from another thread, so the pointer is
    // replaced under the lock.
    std::lock_guard<std::mutex> lock(mu_);
    ext_ = std::move(ext);
  }

 private:
  const ManagerOptions opts_;
  std::mutex mu_;
  std::shared_ptr<extbridge::Bridge> ext_;  // guarded by mu_
};
}  // namespace

std::shared_ptr<Manager> NewManager(ManagerOptions opts) { return std::make_shared<NullManager>(std::move(opts)); }

base::Status LaunchUserChrome() { return i18n::Unavailable(); }

}  // namespace pelmar::browser
