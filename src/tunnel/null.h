// The null tunnel client: one that never connects.
#pragma once

#include <memory>

#include "tunnel/client.h"

namespace pelmar::tunnel {

// A client whose Start and Reconnect return at once without connecting; it
// is always offline without an error, and its listener gets nothing.
std::shared_ptr<Client> NewNullClient(Host h);

}  // namespace pelmar::tunnel
