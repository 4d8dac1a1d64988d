/*
 * Fills a registry with the assistant's handlers by calling the register functions of its four
 * groups in turn.
 */
#include "server/agent/acp.h"
#include "server/agent/assistant_info.h"
#include "server/agent/media.h"
#include "server/agent/routes.h"
#include "server/family.h"
#include "server/handler_names.h"

namespace pelmar::server::agent {

void registerAgent(Registry& r) {
  registerMedia(r);
  registerAssistantInfo(r);
  registerLLMProviders(r);
  registerACP(r);
}

}  // namespace pelmar::server::agent
