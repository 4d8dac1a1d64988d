// The Chrome manager's pages as a run's pages, for tests and benchmarks that
// run functions against a real browser without the service.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/manager.h"
#include "localfn/localfn.h"

namespace pelmar::localfn::run {

// A page of the Chrome manager as a run's page; closing it gives it back once.
class chromePage : public BrowserPage {
 public:
  explicit chromePage(browser::Lease l) : l_(std::move(l)), p_(l_.page) {}
  ~chromePage() override { (void)Close(); }

  base::Status Click(const base::Context& c, const std::string& s, const std::string& t, Duration d) override {
    return p_->Click(c, s, t, d);
  }
  base::Status Close() override {
    std::call_once(once_, [&] { l_.Release(); });
    return base::Ok();
  }
  base::Result<Value> Eval(const base::Context& c, const std::string& s) override { return p_->Eval(c, s); }
  base::Result<bool> Exists(const base::Context& c, const std::string& s) override { return p_->Exists(c, s); }
  base::Status Goto(const base::Context& c, const std::string& u, const std::string& w, Duration d) override {
    return p_->Goto(c, u, w, d);
  }
  base::Result<std::string> HTML(const base::Context& c, const std::string& s) override { return p_->HTML(c, s); }
  void Listen(const std::string& f) override { p_->Listen(f); }
  base::Status Press(const base::Context& c, const std::string& k) override { return p_->Press(c, k); }
  base::Result<std::vector<Record>> Responses(const base::Context& c, const std::string& f, int n,
                                              Duration d) override {
    return p_->Responses(c, f, n, d);
  }
  base::Result<std::string> Screenshot(const base::Context& c, const std::string& s, bool full) override {
    return p_->Screenshot(c, s, full);
  }
  base::Status SetContent(const base::Context& c, const std::string& m) override { return p_->SetContent(c, m); }
  base::Result<std::string> Text(const base::Context& c, const std::string& s) override { return p_->Text(c, s); }
  base::Status Type(const base::Context& c, const std::string& s, const std::string& t, bool clear,
                    Duration d) override {
    return p_->Type(c, s, t, clear, d);
  }
  base::Result<std::string> URL(const base::Context& c) override { return p_->URL(c); }
  base::Status Upload(const base::Context& c, const std::string& s, const std::vector<std::string>& f,
                      Duration d) override {
    return p_->Upload(c, s, f, d);
  }
  base::Status WaitFor(const base::Context& c, const std::string& s, bool v, Duration d) override {
    return p_->WaitFor(c, s, v, d);
  }
  std::optional<base::Status> Reveal(const base::Context& c) override { return p_->Reveal(c); }
  std::optional<base::Status> Hover(const base::Context& c, const std::string& s) override { return p_->Hover(c, s); }

  // The page itself, for the test's own looks and changes.
  browser::Page& page() { return *p_; }

 private:
  browser::Lease l_;
  std::shared_ptr<browser::Page> p_;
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
