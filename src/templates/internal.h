// What the files of the template store share among themselves.
#pragma once

#include "base/clock.h"

namespace pelmar::templates {

// The clock of catalogs, display texts and newest versions
// (UseTemplatesClockForTest).
base::Clock& templatesClock();

}  // namespace pelmar::templates
