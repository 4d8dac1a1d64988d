// The browser assistant's model: the `browser_model` setting when it names a
// model of the list, else the active model.
#pragma once

#include <string>

#include "assistant/models/registry.h"
#include "base/error.h"

namespace pelmar::assistant {

// The id of the browser model when it is usable; empty when none is set or
// the set one is no longer listed (the caller then uses the active model).
// A platform model fails while the platform list cannot be fetched. Reads one
// settings snapshot and the cached platform list; never fetches.
base::Result<std::string> browserModel(Registry& r);

}  // namespace pelmar::assistant
