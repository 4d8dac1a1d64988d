#include "accounts/throttle.h"

#include <algorithm>
#include <vector>

#include "base/codec.h"

namespace pelmar::accounts {
namespace {

using namespace std::chrono_literals;

constexpr auto kWindow = 15min;
constexpr size_t kFree = 5;          // failures that cost nothing extra
constexpr auto kStep = 2s;           // added by each further failure
constexpr auto kMost = 10s;          // the longest wait
constexpr size_t kKept = kFree + 5;  // beyond this many the wait no longer grows

// The keys of one attempt as the table holds them: digests, so that a long
// name or address costs no memory.
std::vector<std::string> keysOf(const Throttle::Keys& k) {
  std::vector<std::string> out{"n" + base::SHA256(k.name)};
  if (!k.client.empty()) out.push_back("a" + base::SHA256(k.client));
  return out;
}

}  // namespace

Throttle::Duration Throttle::WaitFor(size_t n) {
  if (n < kFree) return Duration::zero();
  return std::min<Duration>(kStep * static_cast<int>(n - kFree + 1), kMost);
}

void Throttle::pruneLocked(entry& e, std::chrono::steady_clock::time_point now) {
  while (!e.failures.empty() && now - e.failures.front() >= kWindow) e.failures.pop_front();
}

// Drops the entries that no longer slow anyone, once the table has doubled
// since the last sweep: a flood of made-up names cannot grow it for long.
void Throttle::sweepLocked(std::chrono::steady_clock::time_point now) {
  if (entries_.size() < sweepAt_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    pruneLocked(it->second, now);
    if (it->second.failures.empty() && it->second.running == 0)
      it = entries_.erase(it);
    else
      ++it;
  }
  sweepAt_ = std::max<size_t>(4096, entries_.size() * 2);
}

Throttle::Duration Throttle::Begin(const Keys& keys) {
  const auto now = clock_.Monotonic();
  std::lock_guard<std::mutex> lock(mu_);
  sweepLocked(now);
  size_t worst = 0;
  for (const std::string& k : keysOf(keys)) {
    entry& e = entries_[k];
    pruneLocked(e, now);
    worst = std::max(worst, e.failures.size() + e.running);
    ++e.running;
  }
  return WaitFor(worst);
}

void Throttle::End(const Keys& keys, bool failed) {
  const auto now = clock_.Monotonic();
  std::lock_guard<std::mutex> lock(mu_);
  const std::vector<std::string> ks = keysOf(keys);
  for (size_t i = 0; i < ks.size(); ++i) {
    auto it = entries_.find(ks[i]);
    if (it == entries_.end()) continue;
    entry& e = it->second;
    if (e.running > 0) --e.running;
    if (failed) {
      e.failures.push_back(now);
      if (e.failures.size() > kKept) e.failures.pop_front();
    } else if (i == 0) {
      e.failures.clear();  // the name's owner got in: their earlier typos no longer count
    }
    pruneLocked(e, now);
    if (e.failures.empty() && e.running == 0) entries_.erase(it);
  }
}

}  // namespace pelmar::accounts
