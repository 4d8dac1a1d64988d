// What the files of the versions family share among themselves.
#pragma once

#include <string>

#include "base/clock.h"

namespace pelmar::server {

// The clock of catalogs and display texts (UseTemplatesClockForTest).
base::Clock& templatesClock();
// The first 12 hexadecimal digits of the SHA-1 of text.
std::string templateSHA1Prefix(const std::string& text);

}  // namespace pelmar::server
