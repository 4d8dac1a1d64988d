// GET local/llm/providers: the model providers for a project's own pages, so
// that their users can pick a provider and a model. Always 200.
#include "agent/agent.h"
#include "server/agent/routes.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"

namespace pelmar::server::agent {

void registerLLMProviders(Registry& r) {
  r.api[kApiLLMProviders] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    boost::json::array list;
    if (projectAgent(s))
      for (auto& p : projectAgent(s)->LLMProviders(req.ctx)) list.push_back(std::move(p));
    writeJSON(w, boost::json::object{{"providers", std::move(list)}});
  };
}

}  // namespace pelmar::server::agent
