// The null tunnel client: one that never connects.
#pragma once

#include <memory>

#include "tunnel/client.h"

namespace pelmar::tunnel {

// A client whose Start and Reconnect return at once without connecting.
std::shared_ptr<Client> NewNullClient(Options opts);

}  // namespace pelmar::tunnel
