// What the platform family's sign-in routes (login.cpp) and region routes
// (regions.cpp) share. Package-internal. Any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "http/http.h"
#include "server/server.h"

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::lumbra {

// GET and PUT settings/lumbra, POST and DELETE settings/lumbra/custom.
void registerRegions(Registry& r);

// The query value host naming a known region (that region's host), else
// loginHost(s); an unknown one is errUnknownCluster.
base::Result<std::string> connHost(const Server& s, const http::Request& r);
// "Unknown lumbra cluster: <host as given>".
base::Error errUnknownCluster(const std::string& asked);

// What the service does after a new sign-in, in this order: project setup's
// template cache dropped, the platform's MCP servers registered again, the
// remote-access tunnel reconnected, every assistant's tools recomputed.
void lumbraConnected(const Server& s);
// Signs the current host out and tells the rest of the service: the tokens
// go (a failure is returned at once), the kept account is forgotten, the
// template cache dropped, the platform's MCP servers registered again and
// the tunnel reconnected.
base::Status disconnectPrimary(const Server& s, const std::string& host);
// Reconnects the remote-access tunnel when there is one.
void reconnectTunnel(const Server& s);
// Whether any chat of the assistant family is running or waiting.
bool assistantBusy(const Server& s);

}  // namespace pelmar::server::lumbra
