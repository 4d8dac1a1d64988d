/*
 * Works out when a schedule runs next, either an interval after its last run or at clock times of
 * the local day. Def::next turns each clock time into an instant through localZone and toInstant,
 * then shifts it by Def::offset. The shift comes from a hash of the schedule's ID and the slot's
 * text, so repeated calls agree on a slot without anything being stored. The one state kept
 * between calls is localZone's cached zone, guarded by a mutex.
 */
#include <algorithm>
#include <cstdint>
#include <mutex>

#include <date/tz.h>

#include "base/env.h"
#include "base/format.h"
#include "schedules/schedules.h"
#include "schedules/zone.h"

namespace pelmar::schedules {

using std::chrono::duration_cast;
using std::chrono::minutes;
using std::chrono::seconds;

const date::time_zone* localZone() {
  static std::mutex mu;
  static std::string name;
  static const date::time_zone* zone = nullptr;
  const std::string want = base::Getenv("TZ");
  std::lock_guard<std::mutex> lock(mu);
  // A name that can't be found is cached together with its fallback zone, so the lookup isn't
  // tried again until TZ changes.
  if (zone && want == name) return zone;
  name = want;
  zone = nullptr;
  std::string tz = want;
  if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
  try {
    if (!tz.empty()) zone = date::locate_zone(tz);
  } catch (const std::exception&) {
    zone = nullptr;
  }
  if (!zone) {
    try {
      zone = date::current_zone();
    } catch (const std::exception&) {
      zone = date::locate_zone("Etc/UTC");
    }
  }
  return zone;
}

Time toInstant(const date::time_zone* z, date::local_seconds local) {
  const date::local_info info = z->get_info(local);
  return Time(local.time_since_epoch() - info.first.offset);
}

Duration Def::offset(const std::string& slotText) const {
  if (jitterD <= Duration(0)) return Duration(0);
  uint64_t h = 14695981039346656037ULL;
  const std::string text = ID + "|" + slotText;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // r lies in 0..999999, so f lies in [-1, 1): with a jitter of 10 min, r = 250000 gives f = -0.5
  // and a shift of -300 s.
  const double r = static_cast<double>(h % 1000000);
  const double f = r / 1000000 * 2 - 1;
  const auto ns = static_cast<int64_t>(f * static_cast<double>(jitterD.count()));
  return duration_cast<seconds>(Duration(ns));
}

Time Def::next(std::optional<Time> last, Time now) const {
  if (ats.empty()) {
    if (!last) return now;
    return *last + everyD + offset(base::RFC3339Nano(*last, true));
  }
  const date::time_zone* z = localZone();
  const auto localNow = z->to_local(duration_cast<seconds>(now.time_since_epoch()) + date::sys_seconds());
  const date::local_days today = date::floor<date::days>(localNow);
  const Time midnight = toInstant(z, date::local_seconds(today));
  const bool several = ats.size() > 1;

  std::vector<Time> slots;
  auto addDay = [&](int d) {
    const date::local_days day = today + date::days(d);
    const date::year_month_day ymd(day);
    const std::string dateText = base::Format("%04d-%02d-%02d", static_cast<int>(ymd.year()),
                                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    for (int m : ats) {
      const Time nominal = toInstant(z, date::local_seconds(day) + minutes(m));
      const std::string slotText = several ? dateText + base::Format(" %02d:%02d", m / 60, m % 60) : dateText;
      const Time slot = nominal + offset(slotText);
      if (d < 0 && slot < midnight) continue;  // yesterday's counts only when pushed into today
      slots.push_back(slot);
    }
  };
  for (int d = -1; d <= 1; ++d) addDay(d);
  // Jitter can push slots past one another, and the scans below need time order to find the last
  // passed and the first upcoming one.
  std::sort(slots.begin(), slots.end());
  std::optional<Time> passed;
  for (const Time& t : slots)
    if (t <= now) passed = t;
  // Only the latest passed slot is compared with the last run, so several missed slots lead to a
  // single run.
  if (passed && (!last || *last < *passed)) return *passed;
  // The upcoming slot; with a jitter near its bound the whole window may lie
  // at or before now, so later days are looked at until one is after it.
  for (int d = 2;; ++d) {
    for (const Time& t : slots)
      if (t > now) return t;
    if (d > 8) return now + std::chrono::hours(24);  // unreachable: each day holds a slot within ±12 h of it
    slots.clear();
    addDay(d);
    std::sort(slots.begin(), slots.end());
  }
}

}  // namespace pelmar::schedules
