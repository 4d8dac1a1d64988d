// The node hub and the node client over WebSocket connections (ws): the wire
// of the node protocol, one connection per node, calls in both directions.
//
// Only the program's composition builds them. The hub reads each connection
// on one thread, passes progress to its caller there and answers each
// callback on a task of its own; the client has one connect loop, a reader
// and a keepalive task per connection and one task per running call. Their
// locks are never nested, and none is held while a hook runs or a message is
// queued. Both are safe from any thread.
#pragma once

#include <memory>

#include "base/clock.h"
#include "relay/client.h"
#include "relay/hub.h"

namespace pelmar::relay {

struct HubOptions {
  // The clock of the wait for a node's hello and of the nodes' connection
  // times (it outlives the hub); null for the system's.
  base::Clock* clock = nullptr;
};

// A hub checking tokens with auth. Dropping it ends every connection and
// waits for their ServeHTTP to return.
std::shared_ptr<Hub> NewHub(AuthFn auth, HubOptions opts = {});

struct ClientOptions {
  // The clock of the back-off, the keepalive (pings and the pong wait) and
  // the calls' time limits (it outlives the client); null for the system's.
  base::Clock* clock = nullptr;
};

// A client that is not yet running. Dropping it ends its loop and its
// connection, cancels its calls and waits for its tasks.
std::shared_ptr<Client> NewClient(Host host, ClientOptions opts = {});

}  // namespace pelmar::relay
