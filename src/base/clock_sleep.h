// Waiting on a Clock: the thread sleeps until the clock's timer fires or the
// context ends, so that a test's ManualClock moves a background loop on.
// Any thread; the caller's own thread blocks.
#pragma once

#include "base/clock.h"
#include "base/context.h"

namespace pelmar::base {

// Sleeps d on clock; false when ctx ended first.
bool SleepFor(Clock& clock, const Context& ctx, Clock::Duration d);

}  // namespace pelmar::base
