// What the files of the project store share among themselves.
#pragma once

#include "base/clock.h"

namespace pelmar::projects {

// The clock of the platform list's cache and of trash folder names
// (UseClockForTest).
base::Clock& projectsClock();

}  // namespace pelmar::projects
