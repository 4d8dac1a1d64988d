#include "agent/agent.h"
#include "server/agent/acp.h"
#include "server/agent/media.h"
#include "server/agent/routes.h"
#include "server/family.h"
#include "server/handler_names.h"

namespace pelmar::server {

void registerAgent(Registry& r) {
  // One tool server serves the whole family; every project record reaches it
  // through its own assistant. An assistant without one (the null assistant)
  // leaves the path unanswered.
  r.paths[kMcpHandler] = [](const Server& s) -> http::Handler {
    http::Handler h = projectAgent(s) ? projectAgent(s)->MCPHandler() : nullptr;
    if (h) return h;
    return [](http::ResponseWriter& w, http::Request& req) { http::NotFound(w, req); };
  };
  registerMedia(r);
  registerLLMProviders(r);
  registerACP(r);
}

}  // namespace pelmar::server
