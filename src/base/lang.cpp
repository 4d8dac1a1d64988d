#include "base/lang.h"

#include <atomic>
#include <memory>

namespace pelmar::base {
namespace {
std::atomic<std::shared_ptr<const LocaleFn>> g_locale;
std::atomic<std::shared_ptr<const RenameFn>> g_rename;
}  // namespace

void SetLocaleSource(LocaleFn fn) {
  g_locale.store(fn ? std::make_shared<const LocaleFn>(std::move(fn)) : nullptr);
}

std::string CurrentLocale() {
  auto fn = g_locale.load();
  if (fn && (*fn)() == "en") return "en";
  return "zh";
}

bool English() { return CurrentLocale() == "en"; }

void SetRenameHook(RenameFn fn) {
  g_rename.store(fn ? std::make_shared<const RenameFn>(std::move(fn)) : nullptr);
}

std::string Rename(std::string_view text) {
  auto fn = g_rename.load();
  if (!fn) return std::string(text);
  return (*fn)(text);
}

std::string Pick(std::string_view zh, std::string_view en) {
  return Rename(English() ? en : zh);
}

}  // namespace pelmar::base
