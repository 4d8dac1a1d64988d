// The remote-access family: on a single computer with a tunnel client, the
// settings route that switches remote access and shows the tunnel's state
// and the projects' remote addresses, and the routes that list, approve and
// remove the devices that reached this computer through the tunnel.
//
// registerRemote fills a registry once at start-up (one thread); the
// handlers run on any request thread and keep no state of their own (the
// device store and the address cache of remoteaccess guard themselves).
#pragma once

#include "server/family.h"

namespace pelmar::server::remote {

void registerRemote(Registry& r);

}  // namespace pelmar::server::remote
