// What the files of package lumbra share and no other package uses.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmar::lumbra {

// The package's clock: the system clock unless a test set another
// (UseClockForTest in host.h).
base::Clock& clock();

// ReadToken under ctx instead of its own 30 s limit (the lock wait included).
base::Result<std::string> readTokenWithin(const base::Context& ctx, const std::string& host);

}  // namespace pelmar::lumbra
