// What the node registry's files share (this package only).
#pragma once

#include <chrono>
#include <filesystem>

#include "base/error.h"

namespace pelmar::nodes {

// Moves a state file that cannot be used out of the way (to
// <file>.broken-<unix nanoseconds>), so that the next write does not replace
// it nor an earlier one kept aside, and logs why.
void KeepAside(const std::filesystem::path& file, std::chrono::system_clock::time_point now, const base::Error& why);

}  // namespace pelmar::nodes
