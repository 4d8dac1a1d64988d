// What the files of the nodes family share.
#pragma once

#include "server/family.h"

namespace pelmar::server::nodes {

// The Nodes API and agent/engine (nodes_api.cpp).
void registerNodesAPI(Registry& r);
// The team-server links, their settings routes and remote/projects (links.cpp).
void registerLinks(Registry& r);

// Answers one call of the team server at address (caps.cpp): through the
// registry's nodeCaps entry of the call's capability, or "This computer
// doesn't have this capability: %s".
base::Result<boost::json::value> nodeCap(const Server& s, const base::Context& ctx, const relay::Call& call,
                                         const std::string& address);
// Runs every registered capability's Closed hook: a connection to a team
// server has ended (caps.cpp).
void nodeConnectionClosed(const Server& s);

}  // namespace pelmar::server::nodes
