// Platform hosts: normalising a host address, the built-in main region and
// the default host; and, through the headers included below, the regions and
// capabilities of hosts (regions.h) and the sign-in tokens (token.h), which
// most callers of this header use together.
//
// Every function is safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lumbra/regions.h"
#include "lumbra/token.h"

namespace pelmar::base {
class Clock;
}

namespace pelmar::lumbra {

// When the trimmed text parses as an address with a host: the lower-case
// scheme, "://" and the lower-case host (with its port); otherwise the text in
// lower case without trailing "/" (surrounding spaces kept).
std::string normHost(std::string_view host);
// The same, for the other packages: every platform address they keep or
// compare goes through it.
inline std::string NormHost(std::string_view host) { return normHost(host); }

// The platform's built-in main region (the first built-in region).
std::string BuiltinHost();
// The edition's lumbra_host normalised when it names one, else BuiltinHost().
std::string DefaultHost();

// Replaces the package's clock (token expiry, pending sign-ins, the
// capability cache); nullptr puts the system clock back. For tests only.
void UseClockForTest(base::Clock* clock);

}  // namespace pelmar::lumbra
