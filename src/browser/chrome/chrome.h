// The Chrome manager: automation profiles under <data>/browser, each driven
// by a local Chrome-family browser over its DevTools pipe. Only the
// program's composition makes one; see browser/manager.h for the contract.
#pragma once

#include <memory>

#include "browser/manager.h"

namespace pelmar::browser {

std::shared_ptr<Manager> NewChromeManager(ManagerOptions opts);

}  // namespace pelmar::browser
