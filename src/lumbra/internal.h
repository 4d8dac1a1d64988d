// What the files of package lumbra share and no other package uses.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmar::lumbra {

// The package's clock: the system clock unless a test set another
// (UseClockForTest in host.h).
base::Clock& clock();

// normHost(host) as this thread's own copy, valid until the thread's next
// call: the hosts asked for in turn are nearly always the same one.
const std::string& keptNormHost(std::string_view host);

// ReadToken under ctx instead of its own 30 s limit (the lock wait included).
base::Result<std::string> readTokenWithin(const base::Context& ctx, const std::string& host);

}  // namespace pelmar::lumbra
