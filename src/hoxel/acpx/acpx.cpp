#include "hoxel/acpx/acpx.h"

namespace hoxel::acpx {

std::optional<PendingFork> GetPendingFork(const bj::object& meta) {
  const bj::value* hoxel = meta.if_contains(kMetaKey);
  if (!hoxel || !hoxel->is_object()) return std::nullopt;
  const bj::value* fork = hoxel->get_object().if_contains("fork");
  if (!fork || fork->is_null()) return std::nullopt;
  PendingFork out;
  if (!pelmar::base::json::Bind(*fork, out).ok()) return std::nullopt;
  return out;
}

std::optional<PendingFork> GetPendingFork(const acp::Ext& request) {
  const bj::object* meta = request.Meta();
  if (!meta) return std::nullopt;
  return GetPendingFork(*meta);
}

TokenMeter::TokenMeter(pelmar::base::Clock* clock) : clock_(clock ? *clock : pelmar::base::SystemClock()) {}

void TokenMeter::Reset() {
  std::lock_guard lock(mu_);
  exact_.clear();
  chars_.clear();
  last_.reset();
}

void TokenMeter::Chars(const std::string& key, int64_t n) {
  std::lock_guard lock(mu_);
  chars_[key] += n;
}

void TokenMeter::Exact(const std::string& key, int64_t n) {
  std::lock_guard lock(mu_);
  exact_[key] = n;
}

int64_t TokenMeter::Total() {
  std::lock_guard lock(mu_);
  int64_t total = 0;
  for (const auto& [key, n] : chars_)
    if (!exact_.contains(key)) total += (n + 3) / 4;
  for (const auto& [key, n] : exact_) total += n;
  return total;
}

bool TokenMeter::Due() {
  std::lock_guard lock(mu_);
  auto now = clock_.Monotonic();
  if (last_ && now - *last_ < std::chrono::milliseconds(400)) return false;
  last_ = now;
  return true;
}

}  // namespace hoxel::acpx
