// The null node hub and client: a hub that accepts no node, a client that
// never connects. What a service without nodes holds, and what tests that
// need no node get.
#pragma once

#include <memory>

#include "relay/client.h"
#include "relay/hub.h"

namespace pelmar::relay {

// A hub that answers every connection with 503, not available, lists no node
// and fails every call with ErrNoNode; the token check is not used.
std::shared_ptr<Hub> NewNullHub(AuthFn auth);

// A client whose Start and Reconnect return at once without connecting; its
// status is offline without an error.
std::shared_ptr<Client> NewNullClient(Host host);

}  // namespace pelmar::relay
