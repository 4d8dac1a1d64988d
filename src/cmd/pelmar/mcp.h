// The `pelmar mcp` command group: list, add and remove edit the MCP servers
// of the service on this computer through its settings routes; stdio serves
// a project's MCP server to an agent over standard input and output.
//
// Used from the program's main thread only.
#pragma once

#include <functional>

#include "base/error.h"

namespace CLI {
class App;
}

namespace pelmar::cmd {

// Adds the group to the root command; the function returned runs the
// subcommand that the parse chose (success when none ran).
std::function<base::Status()> addMCPCommand(CLI::App& root, const char* description);

}  // namespace pelmar::cmd
