// The browser host of function runs: a run's request for a page becomes a
// request of the service's Chrome manager, with the profile scoped by the
// project; every page a run opens is in the run's page list (for
// local/browsers and local/runs/<id>/show) until it is given back; a page
// opened after the user asked to see the run's browser is brought to the
// front; an "offscreen" run opens its pages off screen unless a page asks
// to be shown.
#include <memory>
#include <mutex>
#include <thread>

#include "browser/manager.h"
#include "extbridge/bridge.h"
#include "i18n/i18n.h"
#include "localfn/page_wrapper.h"
#include "server/project/functions.h"

namespace pelmar::server {

namespace {

// The page lent to a run; closing it gives it back to the manager.
class browserLease : public localfn::PageWrapper<browser::Page>, public std::enable_shared_from_this<browserLease> {
 public:
  browserLease(std::shared_ptr<browser::Page> page, browser::Manager& m, std::function<void()> release)
      : PageWrapper(std::move(page)), m_(m), release_(std::move(release)) {}

  // Set once the lease is in the run's list.
  std::function<void()> unlist;

  base::Status Close() override {
    std::call_once(closeOne_, [&] {
      if (unlist) unlist();
      if (release_) release_();
    });
    return base::Ok();
  }
  bool KeepForUser() override {
    if (!m_.Keep(target())) return false;
    // The window stays, kept by the manager: nobody releases it now.
    std::call_once(closeOne_, [&] {
      if (unlist) unlist();
    });
    return true;
  }

 private:
  browser::Manager& m_;
  const std::function<void()> release_;
  std::once_flag closeOne_;
};

class browserHost : public localfn::BrowserHost {
 public:
  browserHost(browser::Manager& m, std::optional<runPages> run, bool offscreen, std::string project, std::string why,
              std::shared_ptr<extbridge::Bridge> ext)
      : m_(m),
        run_(std::move(run)),
        offscreen_(offscreen),
        project_(std::move(project)),
        why_(std::move(why)),
        ext_(std::move(ext)) {}

  base::Result<std::shared_ptr<localfn::BrowserPage>> Open(const base::Context&,
                                                           const localfn::BrowserOptions& opts) override {
    // Pages outlive the call: they belong to the run.
    browser::Options o;
    o.Show = opts.Show;
    o.Offscreen = opts.Offscreen || (offscreen_ && !opts.Show);
    PELMAR_ASSIGN(o.Profile, profile(opts.Profile));
    o.URL = opts.URL;
    o.KeepOpen = opts.KeepOpen;
    o.AskGrant = run_.has_value();
    o.Why = run_ ? why_ : "";
    PELMAR_ASSIGN(browser::Lease lease, m_.Acquire(o));
    auto page = std::make_shared<browserLease>(lease.page, m_, lease.Release);
    if (run_) {
      if (run_->addPage) run_->addPage(page, opts.Profile);
      std::weak_ptr<browserLease> weak = page;
      page->unlist = [remove = run_->removePage, weak] {
        if (auto p = weak.lock(); p && remove) remove(p);
      };
      if (run_->wantsShow && run_->wantsShow())
        std::thread([page] { (void)page->Reveal(base::Context::Background()); }).detach();  // not reported
    }
    return std::shared_ptr<localfn::BrowserPage>(page);
  }
  base::Result<std::string> ProfileID(const std::string& name) override {
    PELMAR_ASSIGN(std::string scoped, profile(name));
    return m_.ProfileID(scoped);
  }
  // The Chrome profiles connected through the browser extension, most
  // recently active first; an empty list without a bridge.
  std::optional<localfn::Value> UserBrowsers() override {
    boost::json::array list;
    if (ext_)
      for (const extbridge::Profile& p : ext_->Profiles()) list.push_back(extbridge::ProfileJSON(p));
    return localfn::Value(std::move(list));
  }

 private:
  // The profile name a function asked for, scoped by the project.
  base::Result<std::string> profile(const std::string& name) const {
    if (name == "@user" || name.rfind("@user/", 0) == 0) return name;
    if (name.find_first_of("/\\") != std::string::npos) {
      const std::string q = base::Quote(name);
      return i18n::New(base::Format("profile 名不对：%s（只能用小写字母、数字、- 和 _）", q),
                       base::Format("Invalid profile name: %s (use lowercase letters, digits, - and _)", q),
                       base::Kind::kInvalid);
    }
    return project_.empty() ? name : project_ + "/" + name;
  }

  browser::Manager& m_;
  const std::optional<runPages> run_;
  const bool offscreen_;
  const std::string project_, why_;
  const std::shared_ptr<extbridge::Bridge> ext_;
};

}  // namespace

std::shared_ptr<localfn::BrowserHost> newBrowserHost(browser::Manager& m, std::optional<runPages> run, bool offscreen,
                                                     std::string project, std::string why,
                                                     std::shared_ptr<extbridge::Bridge> ext) {
  return std::make_shared<browserHost>(m, std::move(run), offscreen, std::move(project), std::move(why),
                                       std::move(ext));
}

}  // namespace pelmar::server
