/*
 * Implements the manager interface with fixed answers, so callers need no separate path when there
 * is no browser. The options and bridge are stored but do not affect any answer.
 */
#include "browser/null.h"

#include <mutex>

#include "i18n/unavailable.h"

namespace pelmar::browser {
namespace {
class NullManager : public Manager {
 public:
  explicit NullManager(ManagerOptions opts) : opts_(std::move(opts)) {}
  base::Result<Lease> Acquire(const Options&) override { return i18n::Unavailable(); }
  // This is a success holding an empty id, so callers must test for empty text as well as errors.
  base::Result<std::string> ProfileID(const std::string&) override { return std::string(); }
  bool Keep(const std::shared_ptr<Page>&) override { return false; }
  void CloseKept() override {}
  void SetExt(std::shared_ptr<extbridge::Bridge> ext) override {
    std::lock_guard<std::mutex> lock(mu_);
    ext_ = std::move(ext);
  }
  base::Status LaunchUserChrome() override { return i18n::Unavailable(); }
  std::string FindChrome() override { return ""; }

 private:
  const ManagerOptions opts_;
  std::mutex mu_;
  std::shared_ptr<extbridge::Bridge> ext_;  // guarded by mu_
};
}  // namespace

std::shared_ptr<Manager> NewNullManager(ManagerOptions opts) { return std::make_shared<NullManager>(std::move(opts)); }

}  // namespace pelmar::browser
