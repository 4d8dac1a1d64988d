// The assistant's tool server: one MCP server over Streamable HTTP at
// /_velmont/mcp for every assistant of a family. The bearer token of a
// request selects the member whose tools are served; a session keeps the
// tools its member had when it began; the token of an open browser session
// (fnmodels/browser.h) reaches that session's own tool server instead. Tools
// become MCP tools through mcpserver/tool.h.
//
// Requests are served in parallel; the member's lock is taken only to copy its
// tool list when a session begins, and no lock is held while a tool runs.
#pragma once

#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "http/http.h"

namespace pelmar::agenttool {
struct Tool;
}
namespace pelmar::mcpserver {
class Server;
}

namespace pelmar::assistant {

class family;

// A new tool-server token: 24 random bytes as 48 lower-case hex digits.
std::string newMCPToken();

// The handler of a family: 401 "unauthorized" for a token no live member has.
// It does not keep the family alive.
http::Handler toolServer(const std::shared_ptr<family>& family);

}  // namespace pelmar::assistant
