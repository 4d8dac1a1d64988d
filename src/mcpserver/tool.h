// Project tools (agenttool::Tool) offered over MCP: the conversion of a tool
// into an MCP tool object and of one call into an MCP result, and a session
// provider over a fixed tool list. The assistant's tool server and the
// project MCP server both serve their tools through these.
//
// Pure functions and an immutable provider: safe from any thread, several
// calls at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "mcpserver/mcpserver.h"

namespace pelmar::agenttool {
struct Tool;
}

namespace pelmar::mcpserver {

// The MCP tool object of a project tool: name, description and its schema
// with "type": "object" added when it has none (the label is not used).
boost::json::object mcpTool(const agenttool::Tool& t);
// Runs one call of the tool and answers the MCP result object. Arguments that
// are not a JSON object give the error result "invalid arguments: …"; a run
// error gives an error result with its text; text and image items become
// contents (an image whose Base64 does not decode is left out), and a result
// without items the text "ok". Never an error.
boost::json::object runTool(const base::Context& ctx, const agenttool::Tool& t, const boost::json::value& args);
// An MCP result of one text item with the error flag.
boost::json::object errorResult(const std::string& text);

using ToolList = std::vector<std::shared_ptr<const agenttool::Tool>>;

// A session's tools, copied when it began: List and Call over that list.
class ToolSet : public Tools {
 public:
  explicit ToolSet(ToolList tools) : tools_(std::move(tools)) {}
  boost::json::array List() override;
  base::Result<boost::json::object> Call(const base::Context& ctx, const std::string& name,
                                         const boost::json::value& args) override;

 protected:
  const ToolList tools_;
};

}  // namespace pelmar::mcpserver
