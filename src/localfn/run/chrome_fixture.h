// The Chrome manager's pages as a run's pages, for tests and benchmarks that
// run functions against a real browser without the service.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/manager.h"
#include "localfn/localfn.h"
#include "localfn/page_wrapper.h"

namespace pelmar::localfn::run {

// A page of the Chrome manager as a run's page; closing it gives it back once.
class chromePage : public PageWrapper<browser::Page> {
 public:
  explicit chromePage(browser::Lease l) : PageWrapper(l.page), l_(std::move(l)) {}
  ~chromePage() override { (void)Close(); }

  base::Status Close() override {
    std::call_once(once_, [&] { l_.Release(); });
    return base::Ok();
  }

  // The page itself, for the test's own looks and changes.
  browser::Page& page() { return *target(); }

 private:
  browser::Lease l_;
  std::once_flag once_;
};

// Opens pages of the manager; offscreen asks for a real window off screen.
class chromeHost : public BrowserHost {
 public:
  explicit chromeHost(std::shared_ptr<browser::Manager> m) : m_(std::move(m)) {}
  base::Result<std::shared_ptr<BrowserPage>> Open(const base::Context&, const BrowserOptions& o) override {
    browser::Options bo;
    bo.Profile = o.Profile.empty() ? "test" : o.Profile;
    bo.URL = o.URL;
    bo.Show = o.Show;
    bo.Offscreen = o.Offscreen || offscreen;
    PELMAR_ASSIGN(browser::Lease l, m_->Acquire(bo));
    auto p = std::make_shared<chromePage>(std::move(l));
    std::lock_guard<std::mutex> lk(mu);
    opened.push_back(p);
    return std::shared_ptr<BrowserPage>(p);
  }
  base::Result<std::string> ProfileID(const std::string& name) override { return m_->ProfileID(name); }

  bool offscreen = false;
  std::mutex mu;
  std::vector<std::shared_ptr<chromePage>> opened;  // guarded by mu

 private:
  std::shared_ptr<browser::Manager> m_;
};

}  // namespace pelmar::localfn::run
