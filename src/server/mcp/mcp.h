// The MCP family of the service: the open project offered to outside agents
// as an MCP server at /_velmont/mcp (chosen per request against the
// assistant's own tool server on the same path), and the settings/mcp routes
// over the MCP hub. (The OAuth return page that finishes MCP server sign-ins
// is the core's.)
//
// registerMCP fills a registry once at start-up (one thread); the handlers
// may be used from any thread. The project server keeps its sessions in the
// project record's state (one mcpserver::Server per record, made on first
// use); sessions hold the view weakly.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace pelmar::tasks {
struct Task;
}

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::mcp {

// Registers mcpHandler and the settings/mcp routes.
void registerMCP(Registry& r);

// --- Package-internal, with their tests ---------------------------------------------

// The documentation of a function file: its leading documentation and that
// of each documented export, read from the comments (cut at 4000 and 1000
// code points with "…"). An unreadable file gives none.
struct fnDoc {
  std::string file;
  std::map<std::string, std::string> exports;
};
fnDoc fnDocs(const std::string& path);
// A YAML scalar as one line of front matter writes it: double quotes decoded
// as a JSON string (as written when that fails), single quotes undoubled.
std::string unquoteYAML(std::string_view text);
// The front matter's description of a SKILL.md; empty when there is none.
std::string skillDescription(const std::string& path);
// The text of a task for an outside agent, with this run's input.
std::string taskForOutsideAgent(const tasks::Task& t, const std::string& input);

}  // namespace pelmar::server::mcp
