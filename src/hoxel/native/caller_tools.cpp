// Tools the host supplies (Options.Tools), wrapped as the turn loop's tools.
#include "hoxel/native/image.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/tools.h"

#include "base/json.h"

namespace hoxel::native {

// Turns a host-supplied Tool into the turn loop's own tool, writing its parameters out as JSON, or
// an empty object schema when it has none. The title and run callbacks are copied into the new
// lambdas, so t need not outlive the call. Each run fills a ToolCall from the session and the
// invocation, hands it to the host's body and maps the Result to a toolResult.
tool callerTool(const Tool& t) {
  tool out;
  out.name = t.Name;
  out.description = t.Description;
  out.schema = pelmar::base::json::Write(
      t.Parameters
          ? bj::value(*t.Parameters)
          : bj::value(bj::object{{"type", "object"}, {"properties", bj::object{}}, {"required", bj::array{}}}));
  out.readOnly = t.ReadOnly;
  auto title = t.Title;
  std::string name = t.Name;
  out.show = [title, name](const bj::object& args, const std::string&) {
    toolShow s;
    s.title = name;
    if (title) {
      std::string got = title(args);
      // An empty title from the host leaves the tool's name in place.
      if (!got.empty()) s.title = std::move(got);
    }
    return s;
  };
  auto body = t.Run;
  out.run = [body](const toolInvocation& inv, const bj::object& args) {
    if (!body) return toolResult{"this tool has no body", {}, true, std::nullopt};
    session& s = *inv.r->s;
    ToolCall call;
    call.SessionID = s.currentID();
    call.ToolCallID = inv.callId;
    call.Cwd = s.cwd();
    call.Meta = s.clientMetaMap();
    call.Subagent = inv.r && inv.r->sub;
    call.Args = args;
    base::Result<ToolResult> res = body(inv.ctx, call);
    if (!res.ok()) {
      // A stop while the tool ran: the turn loop reports the interruption.
      if (inv.ctx.Done()) return toolResult{};
      return toolResult{englishText(res.error()), {}, true, std::nullopt};
    }
    toolResult r;
    r.text = res->Text;
    // A missing model counts as one that cannot see images; the note appears only when there is no
    // text either.
    if (inv.r->model && inv.r->model->seesImages()) {
      for (const Image& im : res->Images) r.images.push_back(imagePart(im.MIME, im.Data, s.a->options().Images));
    } else if (!res->Images.empty() && r.text.empty()) {
      r.text = "(the tool returned images; the current model cannot view them)";
    }
    return r;
  };
  return out;
}

}  // namespace hoxel::native
