/*
 * Turns project tools into MCP tool objects and their calls into MCP results. ToolSet walks its
 * fixed list for both: List converts the non-null entries, and Call hands the first entry with the
 * wanted name to runTool. A call that goes wrong inside runTool comes back as a result with
 * isError set, while an unknown name is a failed base::Result, so callers meet two forms of
 * failure.
 */
#include "mcpserver/tool.h"

#include <atomic>
#include <optional>

#include <boost/json/kind.hpp>

#include "agenttool/tool.h"
#include "base/codec.h"
#include "base/format.h"

namespace pelmar::mcpserver {

namespace bj = boost::json;

namespace {

// Call ids: unique in the process, and telling nothing about its memory.
std::atomic<uint64_t> callCounter{0};

}  // namespace

bj::object errorResult(const std::string& text) {
  return bj::object{{"content", bj::array{bj::object{{"type", "text"}, {"text", text}}}}, {"isError", true}};
}

bj::object mcpTool(const agenttool::Tool& t) {
  return bj::object{{"name", t.Name}, {"description", t.Description}, {"inputSchema", t.ObjectSchema()}};
}

bj::object runTool(const base::Context& ctx, const agenttool::Tool& t, const bj::value& args) {
  agenttool::Call call;
  // Null counts as a call without arguments and leaves call.Args at its default; an array is
  // refused with "not array" in the text.
  if (!args.is_null()) {
    if (!args.is_object())
      return errorResult("invalid arguments: " + base::Format("the arguments must be a JSON object, not %s",
                                                              std::string(bj::to_string(args.kind()))));
    call.Args = args.as_object();
  }
  // The increment is atomic, so calls running at once get different ids; the first is mcp-0x1.
  call.ID = base::Format("mcp-0x%x", ++callCounter);
  if (!t.Run) return errorResult("tool " + t.Name + " cannot run");
  auto r = t.Run(ctx, call);
  if (!r.ok()) return errorResult(r.error().Message());
  bj::array content;
  for (const auto& c : r->Content) {
    if (!c.Image) {
      content.push_back(bj::object{{"type", "text"}, {"text", c.Text}});
      continue;
    }
    std::optional<std::string> decoded = base::Base64Decode(c.Data);
    if (!decoded) continue;  // an image that does not decode is left out
    content.push_back(bj::object{{"type", "image"}, {"data", base::Base64Encode(*decoded)}, {"mimeType", c.MimeType}});
  }
  // Also reached when each item was an image that did not decode.
  if (content.empty()) content.push_back(bj::object{{"type", "text"}, {"text", "ok"}});
  return bj::object{{"content", std::move(content)}};
}

bj::array ToolSet::List() {
  bj::array out;
  for (const auto& t : tools_)
    if (t) out.push_back(mcpTool(*t));
  return out;
}

base::Result<bj::object> ToolSet::Call(const base::Context& ctx, const std::string& name, const bj::value& args) {
  for (const auto& t : tools_)
    if (t && t->Name == name) return runTool(ctx, *t, args);
  return base::NotExist(base::Format("unknown tool %q", name));
}

}  // namespace pelmar::mcpserver
