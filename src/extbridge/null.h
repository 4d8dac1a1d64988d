// The null extension bridge: this build's, since the extension's endpoint is
// not built in.
#pragma once

#include <memory>

#include "extbridge/bridge.h"

namespace pelmar::extbridge {

// A bridge that no extension ever connects to.
std::shared_ptr<Bridge> NewNullBridge();

}  // namespace pelmar::extbridge
