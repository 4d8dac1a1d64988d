// The null connection store: this build's, since no provider is built in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connect/store.h"

namespace pelmar::connect {

// The store under <data>/connections for this computer's projects: it has no
// providers, so lists are empty, renewal has nothing to do, and operations
// that would change a connection fail as not available. Never fails.
std::shared_ptr<Store> NewNullStore(const std::string& dataDir, const std::vector<std::string>& projectIDs);

// The managed Instagram service, talking to the platform host with that
// host's token; null in this build (then nothing is registered).
std::shared_ptr<ManagedBroker> NewManagedInstagram(const std::string& platformHost);

}  // namespace pelmar::connect
