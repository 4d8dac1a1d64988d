// The null MCP hub: this build's, since no MCP client is built in.
#pragma once

#include <memory>
#include <string>

#include "mcphub/hub.h"

namespace pelmar::mcphub {

// The hub for a data folder, with its OAuth return address (empty in a
// server deployment): it connects no servers, so it offers no tools; Reload
// and Close have nothing to do, and actions on a named server fail as not
// available.
std::shared_ptr<Hub> NewNullHub(const std::string& dir, const std::string& callbackURL);

}  // namespace pelmar::mcphub
