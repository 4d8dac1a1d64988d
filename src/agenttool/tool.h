// The project tool record: one description of a project tool (the table
// tools, the page tools, the function and task tools) that the assistant's
// tool server and the project MCP server both offer.
//
// A Tool is an immutable value once built; its Run may be called from any
// thread, also for several calls at once, and must take its own locks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"

namespace pelmar::agenttool {

// One item of a result: a text, or an image in standard Base64.
struct Content {
  std::string Text;
  bool Image = false;
  std::string Data;      // the image bytes in Base64 (with "=" fill), when Image
  std::string MimeType;  // the image's media type, when Image
};

struct Result {
  std::vector<agenttool::Content> Content;
  // The texts of every non-image item, joined with no separator.
  std::string Text() const;
};

// One call: the identifier chosen by the serving side and the decoded
// arguments object.
struct Call {
  std::string ID;
  boost::json::object Args;
};

struct Tool {
  std::string Name;            // the name the model calls, e.g. db_query
  std::string Label;           // short display name
  std::string Description;     // usage text for the model
  boost::json::object Schema;  // JSON Schema of the arguments object
  // Runs one call; an error is the call's failure.
  std::function<base::Result<agenttool::Result>(const base::Context&, const Call&)> Run;

  // A copy of Schema (top-level keys) whose "type" is "object" when the
  // schema has none or null there; any other type stays.
  boost::json::object ObjectSchema() const;
};

// One text item holding the value as compact JSON with map keys in ascending
// order. An encoding failure gives an empty text item.
std::vector<Content> JSONResult(const boost::json::value& value);

// Decodes a schema text written in the program. A text that is not a JSON
// object is a defect of the build: the program stops with
// "工具参数的 schema 写错了：" and the decoder's message.
boost::json::object MustSchema(std::string_view text);

}  // namespace pelmar::agenttool
