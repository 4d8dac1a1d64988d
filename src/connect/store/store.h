// The account-connection store: per-project token files under
// <data>/connections, the provider table (Google's standard OAuth client with
// PKCE and refresh tokens), the user's own OAuth clients in clients.json,
// sign-ins in progress, refresh under a file lock shared between processes,
// and the renewal of long-lived tokens. The program's composition makes one
// and gives it to the service core, which serves the connection settings
// routes, the OAuth return page's "conn_" states and the function runs'
// connection hooks with it.
//
// Every operation may be called from any thread; see internal.h for the
// store's lock and file locks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "connect/store.h"

namespace pelmar::connect::store {

struct Provider;

struct Options {
  // Time of day and ages of sign-ins in progress; the system clock when null.
  base::Clock* clock = nullptr;
  // Providers added after the built-in table (tests: a provider with a
  // renewal of its own).
  std::vector<std::shared_ptr<const Provider>> extra;
};

// The store of <dataDir>/connections for the projects on this computer: the
// provider table, the custom clients of clients.json, and the older global
// token files copied into each project. Never fails.
std::shared_ptr<Store> NewStore(const std::string& dataDir, const std::vector<std::string>& projects,
                                Options opts = {});

// The managed Instagram service on the platform host (the built-in main
// host), reached with the user's platform token of that host (ReadToken)
// unless o.token is given; its authorization pages must be on o.dialogHost.
struct InstagramOptions {
  std::function<base::Result<std::string>(const std::string& host)> token;
  std::string dialogHost = "www.facebook.com";
};
std::shared_ptr<ManagedBroker> NewInstagramService(const std::string& host, InstagramOptions o = {});

}  // namespace pelmar::connect::store
