// Package-internal: the parts of the MCP family that its files share.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"
#include "server/mcp/mcp.h"
#include "server/server.h"

namespace pelmar::server::mcp {

// Whether the project server answers r (else the assistant's tool server
// does); *refuse is set for a personal access token without a signed-in user.
bool projectServerAdmits(const Server& s, const http::Request& r, bool* refuse);

void registerOutsideServer(Registry& reg);
void registerMCPSettings(Registry& reg);

// s with every occurrence of from replaced by to.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace pelmar::server::mcp
