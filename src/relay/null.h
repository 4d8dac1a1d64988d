// The null node hub: one that accepts no node.
#pragma once

#include <memory>

#include "relay/hub.h"

namespace pelmar::relay {

// A hub that answers every connection with 503, not available; the token
// check is not used.
std::shared_ptr<Hub> NewNullHub(AuthFn auth);

}  // namespace pelmar::relay
