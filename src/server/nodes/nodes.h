// The nodes family. In a server deployment: the Nodes API, with which
// administrators manage the deployment's node tokens and each user their own
// computers. On a single computer: the links to team servers (one node
// client per link in config.json's "nodes", kept in step by the
// syncTeamServers task and the settings/servers routes, which also list the
// linked servers' projects), the node capability handler that answers
// the servers' calls through the registry's nodeCaps table, and the
// capabilities "run" (function runs) and "files" (pushes of a moved
// project's work files). In both modes:
// remote/projects, this service's own projects for a linked computer or the
// command line.
//
// registerNodes fills a registry once at start-up (one thread); the handlers
// run on any request thread. The links live in the core's state slot, under
// its one mutex (teamConns::mu), held for a whole sync and only to find a
// link otherwise; the node registry and the hub lock themselves.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/family.h"

namespace pelmar::server::nodes {

void registerNodes(Registry& r);

// The names this computer announces to team servers: of "browser", "run",
// "files" and "agent" in that order, each one nodeCaps has, under the names
// its Announce gives (its own name when it gives none).
std::vector<std::string> nodeCapabilities(const Server& s);

// The state of the link to address: (online, error text) of its node client
// when its entry exists, is enabled and a link runs; (false, "") otherwise.
std::pair<bool, std::string> teamStatus(const Server& s, const std::string& address);

}  // namespace pelmar::server::nodes
