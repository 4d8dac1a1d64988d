// Helpers of the short endpoints that tests check on their own.
#pragma once

#include <string_view>

namespace pelmar::server::settings {

// The usage report's day count from the query value `days`: a decimal integer;
// missing, unreadable or below 1 gives 30, above 365 gives 365.
int parseDays(std::string_view text);

}  // namespace pelmar::server::settings
