#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "schedules/schedules.h"
#include "testkit/env.h"

namespace pelmar::schedules {
namespace {

using namespace std::chrono_literals;

Time at(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : Time();
}

// The instant in UTC, for comparing times (the test's zone is set for the
// schedules, not for the C library).
std::string utc(Time t) { return base::RFC3339(t); }

Def timed(const std::string& id, const std::string& every, const std::string& ats, const std::string& jitter) {
  Def d;
  d.ID = id;
  EXPECT_TRUE(d.setTiming(every, ats, jitter).ok()) << id;
  return d;
}

class Timing : public ::testing::Test {
 protected:
  testkit::ScopedEnv tz{"TZ", "Asia/Shanghai"};
};

// The worked examples, step by step as the rule gives them.
TEST_F(Timing, WorkedExamples) {
  Def daily = timed("daily", "", "09:00", "10m");
  EXPECT_EQ(daily.offset("2026-03-05"), 470s);
  EXPECT_EQ(daily.offset("2026-03-06"), -283s);
  const Time ranYesterday = at("2026-03-04T09:10:00+08:00");
  EXPECT_EQ(utc(daily.next(ranYesterday, at("2026-03-05T08:00:00+08:00"))), utc(at("2026-03-05T09:07:50+08:00")));
  const Time ran = at("2026-03-05T09:07:50+08:00");
  EXPECT_EQ(utc(daily.next(ran, at("2026-03-05T09:08:00+08:00"))), utc(at("2026-03-06T08:55:17+08:00")));

  Def weekly = timed("reports/weekly", "", "09:00,18:00", "30m");
  EXPECT_EQ(weekly.offset("2026-03-05 09:00"), -38s);
  EXPECT_EQ(utc(weekly.next(std::nullopt, at("2026-03-05T08:00:00+08:00"))), utc(at("2026-03-05T08:59:22+08:00")));
  EXPECT_EQ(utc(weekly.next(at("2026-03-05T08:59:22+08:00"), at("2026-03-05T09:00:00+08:00"))),
            utc(at("2026-03-05T17:45:06+08:00")));

  Def sync = timed("sync", "1h", "", "15m");
  EXPECT_EQ(base::RFC3339(sync.next(at("2026-03-05T08:00:00Z"), at("2026-03-05T08:30:00Z"))), "2026-03-05T09:11:13Z");
  // An interval schedule that never ran is due at once.
  const Time now = at("2026-03-05T08:30:00Z");
  EXPECT_EQ(sync.next(std::nullopt, now), now);
  // Without jitter the times are exact.
  EXPECT_EQ(base::RFC3339(timed("plain", "1h", "", "").next(at("2026-03-05T08:00:00Z"), now)), "2026-03-05T09:00:00Z");
  EXPECT_EQ(utc(timed("plain", "", "09:00", "").next(std::nullopt, at("2026-03-05T08:00:00+08:00"))),
            utc(at("2026-03-05T09:00:00+08:00")));
}

// Stopped from 08:00 to 12:00 with the last run the day before: one run for
// the latest passed slot, then tomorrow's.
TEST_F(Timing, CatchUpOnce) {
  Def daily = timed("daily", "", "09:00", "10m");
  const Time noon = at("2026-03-05T12:00:00+08:00");
  const Time due = daily.next(at("2026-03-04T09:10:00+08:00"), noon);
  EXPECT_EQ(utc(due), utc(at("2026-03-05T09:07:50+08:00")));
  EXPECT_LE(due, noon);
  EXPECT_EQ(utc(daily.next(at("2026-03-05T12:00:10+08:00"), at("2026-03-05T12:01:00+08:00"))),
            utc(at("2026-03-06T08:55:17+08:00")));
  // A run of 09:08:05 for the 09:07:50 slot, asked at 09:09: tomorrow.
  EXPECT_EQ(utc(daily.next(at("2026-03-05T09:08:05+08:00"), at("2026-03-05T09:09:00+08:00"))),
            utc(at("2026-03-06T08:55:17+08:00")));
  // Last ran yesterday, asked at 23:00: today's passed slot is due.
  EXPECT_EQ(utc(daily.next(at("2026-03-04T09:00:00+08:00"), at("2026-03-05T23:00:00+08:00"))),
            utc(at("2026-03-05T09:07:50+08:00")));
}

TEST_F(Timing, EdgesOfTheWindow) {
  // Yesterday's late slot pushed past midnight counts as today's; one that
  // stays before midnight does not, though it never ran.
  bool pushed = false, stayed = false;
  for (int i = 0; i < 200 && !(pushed && stayed); ++i) {
    Def d = timed("late" + std::to_string(i), "", "23:59", "12h");
    const Duration o = d.offset("2026-03-04");
    const Time slot = at("2026-03-04T23:59:00+08:00") + o;
    if (o > 2min && !pushed) {
      pushed = true;
      const Time now = slot + 1s;
      if (now < at("2026-03-05T23:59:00+08:00") + d.offset("2026-03-05")) {  // today's own slot still to come
        EXPECT_EQ(d.next(std::nullopt, now), slot) << d.ID;
      }
    }
    if (o < -2min && !stayed) {
      stayed = true;
      const Time now = at("2026-03-05T00:00:30+08:00");
      EXPECT_GT(d.next(std::nullopt, now), now) << d.ID;
    }
  }
  EXPECT_TRUE(pushed && stayed);

  // One time at 00:05 with a 12-hour jitter, asked at 23:00 just after it
  // ran: every slot of the three days may lie before now; the answer is
  // still after now.
  bool hole = false;
  for (int i = 0; i < 200; ++i) {
    Def d = timed("night" + std::to_string(i), "", "00:05", "12h");
    const Time now = at("2026-03-05T23:00:00+08:00");
    if (at("2026-03-06T00:05:00+08:00") + d.offset("2026-03-06") <= now) hole = true;
    EXPECT_GT(d.next(now - 1s, now), now) << d.ID;
  }
  EXPECT_TRUE(hole);

  // The same slot gives the same offset; another id another one.
  Def a = timed("a", "", "09:00", "1h"), b = timed("b", "", "09:00", "1h");
  EXPECT_EQ(a.offset("2026-03-05"), a.offset("2026-03-05"));
  EXPECT_NE(a.offset("2026-03-05"), b.offset("2026-03-05"));
  // A second time changes the slot texts.
  Def two = timed("a", "", "09:00,18:00", "1h");
  EXPECT_NE(two.offset("2026-03-05 09:00"), a.offset("2026-03-05"));
}

// Clock times across daylight saving time: a time in the spring gap moves
// forward by the gap, one in the autumn overlap is taken at its first
// occurrence.
TEST(TimingZones, BerlinDaylightSaving) {
  testkit::ScopedEnv tz("TZ", "Europe/Berlin");
  Def d = timed("dst", "", "02:30", "");
  EXPECT_EQ(base::RFC3339(d.next(std::nullopt, at("2026-03-29T00:00:00+01:00"))), "2026-03-29T01:30:00Z");
  EXPECT_EQ(base::RFC3339(d.next(std::nullopt, at("2026-10-25T00:00:00+02:00"))), "2026-10-25T00:30:00Z");
  EXPECT_EQ(base::RFC3339(d.next(std::nullopt, at("2026-03-30T00:00:00+02:00"))), "2026-03-30T00:30:00Z");
}

}  // namespace
}  // namespace pelmar::schedules
