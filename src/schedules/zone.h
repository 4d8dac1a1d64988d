// Package-internal: the local time zone that clock times and table times are
// read in.
#pragma once

#include <date/tz.h>

#include "schedules/schedules.h"

namespace pelmar::schedules {

// TZ when it names a known zone, else the system's, else UTC. Looked up again
// only when TZ changes; any thread.
const date::time_zone* localZone();
// A local wall time as an instant: in a gap the offset from before it applies
// (02:30 on a spring-forward night becomes 03:30), in an overlap the first
// occurrence is taken.
Time toInstant(const date::time_zone* z, date::local_seconds local);

}  // namespace pelmar::schedules
