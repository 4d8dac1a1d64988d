#include "base/lang.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace pelmar::base {
namespace {
std::atomic<std::shared_ptr<const LocaleFn>> g_locale;
std::atomic<std::shared_ptr<const RenameFn>> g_rename;
// Counts the installs, so that each thread keeps its own copy of the hooks
// and reads the shared ones only after a change: every text of every answer
// asks, and loading the shared pointers from many threads at once made them
// wait on each other.
std::atomic<uint64_t> g_generation{1};

template <class Fn>
const std::shared_ptr<const Fn>& kept(const std::atomic<std::shared_ptr<const Fn>>& shared) {
  thread_local uint64_t generation = 0;
  thread_local std::shared_ptr<const Fn> fn;
  // The one replaced stays alive for a call that is still running it on
  // this thread (a hook that asks for the locale itself).
  thread_local std::shared_ptr<const Fn> previous;
  uint64_t g = g_generation.load(std::memory_order_acquire);
  if (g != generation) {
    previous = std::move(fn);
    fn = shared.load();
    generation = g;
  }
  return fn;
}
}  // namespace

void SetLocaleSource(LocaleFn fn) {
  g_locale.store(fn ? std::make_shared<const LocaleFn>(std::move(fn)) : nullptr);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::string CurrentLocale() {
  const auto& fn = kept(g_locale);
  if (fn && (*fn)() == "en") return "en";
  return "zh";
}

bool English() { return CurrentLocale() == "en"; }

void SetRenameHook(RenameFn fn) {
  g_rename.store(fn ? std::make_shared<const RenameFn>(std::move(fn)) : nullptr);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::string Rename(std::string_view text) {
  const auto& fn = kept(g_rename);
  if (!fn) return std::string(text);
  return (*fn)(text);
}

std::string Pick(std::string_view zh, std::string_view en) { return Rename(English() ? en : zh); }

}  // namespace pelmar::base
