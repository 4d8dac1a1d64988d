/*
 * Builds the one HTTP handler a family's assistants share; each member's MCPHandler returns it. A
 * request's bearer token is checked before the MCP server sees it, and the server calls newSession
 * for the tool list when a session begins.
 */
#include "assistant/toolserver.h"

#include "agenttool/tool.h"
#include "assistant/assistant.h"
#include "assistant/fnmodels/browser.h"
#include "base/file.h"
#include "base/format.h"
#include "mcpserver/mcpserver.h"
#include "mcpserver/tool.h"
#include "version/version.h"

namespace pelmar::assistant {

std::string newMCPToken() { return base::RandomHex(24); }

http::Handler toolServer(const std::shared_ptr<family>& family) {
  // The family stores this handler in `tools`, so a shared pointer captured here would form a
  // cycle and neither would be freed.
  std::weak_ptr<assistant::family> weak = family;
  mcpserver::Options o;
  o.name = "velmont";
  o.version = version::Version();
  o.newSession = [weak](const http::Request& r) -> std::shared_ptr<mcpserver::Tools> {
    auto fam = weak.lock();
    auto member = fam ? fam->byToken(http::BearerToken(r)) : nullptr;
    // The member can go away after the handler's token check; the session then starts with an
    // empty tool list.
    return std::make_shared<mcpserver::ToolSet>(member ? member->tools() : agent::ToolList{});
  };
  o.owner = http::BearerToken;
  auto srv = std::make_shared<mcpserver::Server>(std::move(o));
  return [weak, srv](http::ResponseWriter& w, http::Request& r) {
    std::string token = http::BearerToken(r);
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
  // Made under the family's lock, so concurrent first calls share one server and its sessions.
  if (!tools) tools = toolServer(shared_from_this());
  return tools;
}

http::Handler Assistant::MCPHandler() { return fam_->toolHandler(); }

}  // namespace pelmar::assistant
