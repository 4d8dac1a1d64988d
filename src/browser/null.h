// The null browser manager: this build's, since no browser driver is built in.
#pragma once

#include <memory>

#include "browser/manager.h"

namespace pelmar::browser {

// A manager that drives no browser: no window is ever kept, so CloseKept has
// nothing to close, and LaunchUserChrome fails as not available.
std::shared_ptr<Manager> NewNullManager(ManagerOptions opts);

}  // namespace pelmar::browser
