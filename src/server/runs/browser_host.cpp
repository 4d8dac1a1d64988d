// The browser host of one run: every page the run opens is recorded in the
// run (for local/browsers and local/runs/<id>/show) until it is closed; a
// page opened after the user asked to see the run's browser is brought to
// the front; an "offscreen" run opens its pages off screen unless a page asks
// to be shown.
#include <memory>

#include "server/runs/runs.h"

namespace pelmar::server {

namespace {

// A page that leaves the run's list when it is closed.
class recordedPage : public localfn::BrowserPage {
 public:
  recordedPage(std::shared_ptr<localfn::BrowserPage> page, runPages hooks) : p_(std::move(page)), hooks_(std::move(hooks)) {}

  base::Status Click(const base::Context& ctx, const std::string& selector, const std::string& text,
                     Duration timeout) override {
    return p_->Click(ctx, selector, text, timeout);
  }
  base::Status Close() override {
    if (hooks_.removePage) hooks_.removePage(p_);
    return p_->Close();
  }
  base::Result<localfn::Value> Eval(const base::Context& ctx, const std::string& script) override {
    return p_->Eval(ctx, script);
  }
  base::Result<bool> Exists(const base::Context& ctx, const std::string& selector) override {
    return p_->Exists(ctx, selector);
  }
  base::Status Goto(const base::Context& ctx, const std::string& url, const std::string& wait,
                    Duration timeout) override {
    return p_->Goto(ctx, url, wait, timeout);
  }
  base::Result<std::string> HTML(const base::Context& ctx, const std::string& selector) override {
    return p_->HTML(ctx, selector);
  }
  void Listen(const std::string& pattern) override { p_->Listen(pattern); }
  base::Status Press(const base::Context& ctx, const std::string& key) override { return p_->Press(ctx, key); }
  base::Result<std::vector<localfn::Record>> Responses(const base::Context& ctx, const std::string& pattern, int min,
                                                       Duration timeout) override {
    return p_->Responses(ctx, pattern, min, timeout);
  }
  base::Result<std::string> Screenshot(const base::Context& ctx, const std::string& selector, bool fullPage) override {
    return p_->Screenshot(ctx, selector, fullPage);
  }
  base::Status SetContent(const base::Context& ctx, const std::string& markup) override {
    return p_->SetContent(ctx, markup);
  }
  base::Result<std::string> Text(const base::Context& ctx, const std::string& selector) override {
    return p_->Text(ctx, selector);
  }
  base::Status Type(const base::Context& ctx, const std::string& selector, const std::string& text, bool clear,
                    Duration timeout) override {
    return p_->Type(ctx, selector, text, clear, timeout);
  }
  base::Result<std::string> URL(const base::Context& ctx) override { return p_->URL(ctx); }
  base::Status Upload(const base::Context& ctx, const std::string& selector, const std::vector<std::string>& paths,
                      Duration timeout) override {
    return p_->Upload(ctx, selector, paths, timeout);
  }
  base::Status WaitFor(const base::Context& ctx, const std::string& selector, bool visible,
                       Duration timeout) override {
    return p_->WaitFor(ctx, selector, visible, timeout);
  }
  bool KeepForUser() override { return p_->KeepForUser(); }
  std::optional<base::Status> Reveal(const base::Context& ctx) override { return p_->Reveal(ctx); }

 private:
  std::shared_ptr<localfn::BrowserPage> p_;
  runPages hooks_;
};

class runBrowserHost : public localfn::BrowserHost {
 public:
  runBrowserHost(std::shared_ptr<localfn::BrowserHost> base, runPages hooks, bool offscreen)
      : base_(std::move(base)), hooks_(std::move(hooks)), offscreen_(offscreen) {}

  base::Result<std::shared_ptr<localfn::BrowserPage>> Open(const base::Context& ctx,
                                                           const localfn::BrowserOptions& opts) override {
    localfn::BrowserOptions o = opts;
    if (offscreen_ && !o.Show) o.Offscreen = true;
    PELMAR_ASSIGN(std::shared_ptr<localfn::BrowserPage> page, base_->Open(ctx, o));
    if (hooks_.addPage) hooks_.addPage(page, o.Profile);
    if (hooks_.wantsShow && hooks_.wantsShow()) (void)page->Reveal(ctx);  // a page that cannot is left as it is
    return std::shared_ptr<localfn::BrowserPage>(std::make_shared<recordedPage>(page, hooks_));
  }
  base::Result<std::string> ProfileID(const std::string& profile) override { return base_->ProfileID(profile); }
  std::optional<localfn::Value> UserBrowsers() override { return base_->UserBrowsers(); }

 private:
  std::shared_ptr<localfn::BrowserHost> base_;
  runPages hooks_;
  bool offscreen_;
};

}  // namespace

std::shared_ptr<localfn::BrowserHost> runBrowser(std::shared_ptr<localfn::BrowserHost> base, runPages hooks,
                                                 bool offscreen) {
  if (!base) return nullptr;
  return std::make_shared<runBrowserHost>(std::move(base), std::move(hooks), offscreen);
}

}  // namespace pelmar::server
