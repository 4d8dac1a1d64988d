#include "localsite/null.h"

#include <mutex>

#include "i18n/unavailable.h"

namespace pelmar::localsite {
namespace {
class NullRenderer : public Renderer {
 public:
  explicit NullRenderer(Options opts) : opts_(std::move(opts)) {}
  void Notify(const boost::json::value&) override {}
  void Reset(const base::Context&) override {}
  void ServeEvents(http::ResponseWriter& w, http::Request&) override {
    http::Error(w, i18n::Unavailable().Message(), 503);
  }
  bool ServeModule(http::ResponseWriter&, http::Request&) override { return false; }
  // No page is built, so none is found: the site answers its own 404.
  base::Status ServePage(http::ResponseWriter&, http::Request& r) override {
    return i18n::KindErrorf(base::Kind::kNotExist, "没有页面 %s", "There's no page %s", r.path);
  }
  bool ServePublic(http::ResponseWriter&, http::Request&) override { return false; }
  // No module is served, so no position can be mapped.
  std::string Symbolicate(const std::string& text) override { return text; }
  void SetUILocale(std::function<std::string()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    uiLocale_ = std::move(fn);
  }
  // Nothing to build or follow.
  void Watch(const base::Context&) override {}

 private:
  const Options opts_;
  std::mutex mu_;
  std::function<std::string()> uiLocale_;  // guarded by mu_
};
}  // namespace

std::shared_ptr<Renderer> NewNullRenderer(Options opts) { return std::make_shared<NullRenderer>(std::move(opts)); }

}  // namespace pelmar::localsite
