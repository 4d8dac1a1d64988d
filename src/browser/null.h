// The null browser manager, for builds and tests that drive no browser.
#pragma once

#include <memory>

#include "browser/manager.h"

namespace pelmar::browser {

// A manager that drives no browser: Acquire and LaunchUserChrome fail as not
// available, no window is ever kept (CloseKept has nothing to close), and no
// profile has an id.
std::shared_ptr<Manager> NewNullManager(ManagerOptions opts);

}  // namespace pelmar::browser
