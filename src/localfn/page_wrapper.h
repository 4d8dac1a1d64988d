// A run's page that hands every step to a page of another interface with the
// same steps: the browser manager's pages (browser::Page, a seam this one
// does not include, hence the parameter). A run's page over such a page
// derives from it and states only what it changes (closing, keeping the
// window for the user), as LevelDB's EnvWrapper does for Env.
//
// Thread safety is the wrapped page's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "localfn/localfn.h"

namespace pelmar::localfn {

template <typename P>
class PageWrapper : public BrowserPage {
 public:
  explicit PageWrapper(std::shared_ptr<P> target) : target_(std::move(target)) {}

  base::Status Click(const base::Context& ctx, const std::string& selector, const std::string& text,
                     Duration timeout) override {
    return target_->Click(ctx, selector, text, timeout);
  }
  base::Status Close() override { return target_->Close(); }
  base::Result<Value> Eval(const base::Context& ctx, const std::string& script) override {
    return target_->Eval(ctx, script);
  }
  base::Result<bool> Exists(const base::Context& ctx, const std::string& selector) override {
    return target_->Exists(ctx, selector);
  }
  base::Status Goto(const base::Context& ctx, const std::string& url, const std::string& wait,
                    Duration timeout) override {
    return target_->Goto(ctx, url, wait, timeout);
  }
  base::Result<std::string> HTML(const base::Context& ctx, const std::string& selector) override {
    return target_->HTML(ctx, selector);
  }
  void Listen(const std::string& pattern) override { target_->Listen(pattern); }
  base::Status Press(const base::Context& ctx, const std::string& key) override { return target_->Press(ctx, key); }
  base::Result<std::vector<Record>> Responses(const base::Context& ctx, const std::string& pattern, int min,
                                              Duration timeout) override {
    return target_->Responses(ctx, pattern, min, timeout);
  }
  base::Result<std::string> Screenshot(const base::Context& ctx, const std::string& selector, bool fullPage) override {
    return target_->Screenshot(ctx, selector, fullPage);
  }
  base::Status SetContent(const base::Context& ctx, const std::string& markup) override {
    return target_->SetContent(ctx, markup);
  }
  base::Result<std::string> Text(const base::Context& ctx, const std::string& selector) override {
    return target_->Text(ctx, selector);
  }
  base::Status Type(const base::Context& ctx, const std::string& selector, const std::string& text, bool clear,
                    Duration timeout) override {
    return target_->Type(ctx, selector, text, clear, timeout);
  }
  base::Result<std::string> URL(const base::Context& ctx) override { return target_->URL(ctx); }
  base::Status Upload(const base::Context& ctx, const std::string& selector, const std::vector<std::string>& paths,
                      Duration timeout) override {
    return target_->Upload(ctx, selector, paths, timeout);
  }
  base::Status WaitFor(const base::Context& ctx, const std::string& selector, bool visible, Duration timeout) override {
    return target_->WaitFor(ctx, selector, visible, timeout);
  }
  std::optional<base::Status> Reveal(const base::Context& ctx) override { return target_->Reveal(ctx); }
  std::optional<base::Status> Hover(const base::Context& ctx, const std::string& selector) override {
    return target_->Hover(ctx, selector);
  }

 protected:
  // The page the steps go to.
  const std::shared_ptr<P>& target() const { return target_; }

 private:
  const std::shared_ptr<P> target_;
};

}  // namespace pelmar::localfn
