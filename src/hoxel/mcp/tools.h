// What the tools of MCP servers look like to the model and to the user: tool
// names, descriptions, titles and schemas, tools/call results turned into
// tool results, and the texts of the /mcp command. Pure functions, safe from
// any thread.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hoxel/mcp/pool.h"

namespace hoxel::mcp {

// "mcp__<server>__<tool>", characters outside [A-Za-z0-9_-] replaced with "_",
// at most 64 bytes (a longer name ends in "_" and 8 hex digits of its digest).
std::string mcpToolName(std::string_view server, std::string_view tool);
// s with every character outside [A-Za-z0-9_-] replaced with one "_" (a
// character of several bytes counts as one).
std::string sanitizeName(std::string_view s);

// The parameter schema offered to the model, completed to an object schema.
bj::object completeSchema(const std::optional<bj::object>& schema);
// "[MCP server <server>] " and the description, cut at 2000 bytes.
std::string toolDescription(std::string_view server, std::string_view desc);
// "<server> · <title or name>".
std::string toolTitle(std::string_view server, const mcpTool& t);

struct Image {
  std::string mime;
  std::string data;  // base64
};
// Fits an image for the model (mime, base64 data); none when the model cannot view images.
using ImageConverter = std::function<std::optional<Image>(const std::string& mime, const std::string& data)>;

struct ToolOutcome {
  std::string text;
  std::vector<Image> images;
  bool isError = false;
};

// A tools/call result as a tool result.
ToolOutcome mcpResult(const bj::value& raw, const ImageConverter* conv);

// One tools/call through the client, under the pool's optional call limit.
// A dead connection drops the client from the pool. An ended ctx gives an
// empty result.
ToolOutcome callTool(const base::Context& ctx, mcpPool& pool, const std::shared_ptr<mcpClient>& c,
                     const std::string& tool, const bj::value& args, const ImageConverter* conv);

// /mcp texts.
std::string mcpWhere(const MCPServer& s);
std::string unknownServer(std::string_view name, const std::vector<MCPServer>& servers);
// The notice of a server that did not connect.
std::string connectNotice(std::string_view server, const base::Error& err);
// The report of servers (summary, or detailed with tool descriptions).
std::string mcpReport(const std::vector<MCPServer>& servers, const GetResult& got, bool detail);
// The answer of "/mcp <args>" that needs no pool: the usage text, the
// no-servers text; nullopt when the command goes on to report or reconnect.
std::string hintText();
std::string usageText();
std::string noServersText();
std::string reconnectedText();

}  // namespace hoxel::mcp
