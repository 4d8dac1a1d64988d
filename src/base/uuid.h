// Random identifiers. Any thread.
#pragma once

#include <string>

namespace pelmar::base {

// A random (version 4) UUID in lower case: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUUID();

}  // namespace pelmar::base
