#include "assistant/toolserver.h"

#include <atomic>

#include "agenttool/tool.h"
#include "assistant/assistant.h"
#include "assistant/fnmodels/browser.h"
#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "mcpserver/mcpserver.h"
#include "version/version.h"

namespace pelmar::assistant {

namespace bj = boost::json;

namespace {

bj::object errorResult(const std::string& text) {
  return bj::object{{"content", bj::array{bj::object{{"type", "text"}, {"text", text}}}}, {"isError", true}};
}

// Call ids: unique in the process, and telling nothing about its memory.
std::atomic<uint64_t> callCounter{0};

// The tools of one session, copied when it began.
class sessionTools : public mcpserver::Tools {
 public:
  explicit sessionTools(agent::ToolList tools) : tools_(std::move(tools)) {}
  bj::array List() override {
    bj::array out;
    for (const auto& t : tools_)
      if (t) out.push_back(mcpTool(*t));
    return out;
  }
  base::Result<bj::object> Call(const base::Context& ctx, const std::string& name, const bj::value& args) override {
    for (const auto& t : tools_)
      if (t && t->Name == name) return runTool(ctx, *t, args);
    return base::NotExist(base::Format("unknown tool %q", name));
  }

 private:
  const agent::ToolList tools_;
};

}  // namespace

std::string bearer(const http::Request& r) {
  std::string h = r.header.Get("Authorization");
  if (base::HasPrefix(h, "Bearer ")) return h.substr(7);
  return h;
}

std::string newMCPToken() { return base::RandomHex(24); }

bj::object mcpTool(const agenttool::Tool& t) {
  return bj::object{{"name", t.Name}, {"description", t.Description}, {"inputSchema", t.ObjectSchema()}};
}

bj::object runTool(const base::Context& ctx, const agenttool::Tool& t, const bj::value& args) {
  agenttool::Call call;
  if (!args.is_null()) {
    if (!args.is_object())
      return errorResult("invalid arguments: " +
                         base::Format("the arguments must be a JSON object, not %s", std::string(bj::to_string(args.kind()))));
    call.Args = args.as_object();
  }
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
  if (content.empty()) content.push_back(bj::object{{"type", "text"}, {"text", "ok"}});
  return bj::object{{"content", std::move(content)}};
}

http::Handler toolServer(const std::shared_ptr<family>& family) {
  std::weak_ptr<assistant::family> weak = family;
  mcpserver::Options o;
  o.name = "velmont";
  o.version = version::Version();
  o.newSession = [weak](const http::Request& r) -> std::shared_ptr<mcpserver::Tools> {
    auto fam = weak.lock();
    auto member = fam ? fam->byToken(bearer(r)) : nullptr;
    return std::make_shared<sessionTools>(member ? member->tools() : agent::ToolList{});
  };
  o.owner = [](const http::Request& r) { return bearer(r); };
  auto srv = std::make_shared<mcpserver::Server>(std::move(o));
  return [weak, srv](http::ResponseWriter& w, http::Request& r) {
    std::string token = bearer(r);
    // A browser session's own token reaches that session's tools only.
    if (auto session = fnmodels::browserSessionFor(token)) return session->handler()(w, r);
    auto fam = weak.lock();
    auto member = fam ? fam->byToken(token) : nullptr;
    if (!member || !mcpserver::SameSecret(member->mcpToken(), token)) return http::Error(w, "unauthorized", 401);
    srv->Serve(w, r);
  };
}

http::Handler family::toolHandler() {
  std::lock_guard<std::mutex> lock(mu);
  if (!tools) tools = toolServer(shared_from_this());
  return tools;
}

http::Handler Assistant::MCPHandler() { return fam_->toolHandler(); }

}  // namespace pelmar::assistant
