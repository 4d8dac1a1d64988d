// The families' accessors of the core's records.
#include "server/family.h"

#include "server/core.h"

namespace pelmar::server {

// The accessors returning references point into the view's records; copy a shared_ptr to keep its
// object beyond them.
const lumbra::Workspace& projectWS(const Server& s) { return s.P().ws; }
const std::shared_ptr<agent::Agent>& projectAgent(const Server& s) { return s.P().agent; }
// Tells only the state at this moment: the project may be retired right after.
bool projectReady(const Server& s) { return s.P().ready; }
const std::shared_ptr<localsite::Renderer>& projectSite(const Server& s) { return s.P().site; }
// The view is const but the slots it leads to are not, so a family can add state through any view.
stateSlots& projectState(const Server& s) { return s.P().state; }
stateSlots& coreState(const Server& s) { return s.C().state; }

const std::shared_ptr<config::Config>& configOf(const Server& s) { return s.C().cfg; }
const std::shared_ptr<config::Secrets>& secretsOf(const Server& s) { return s.C().secrets; }
// A borrowed pointer: the caller must not delete it.
base::Clock* clockOf(const Server& s) { return s.C().clock; }
const base::Context& loopsOf(const Server& s) { return s.C().loops; }
const Registry* handlersOf(const Server& s) { return s.C().handlers; }
const std::shared_ptr<agent::Agent>& rootAgentOf(const Server& s) { return s.C().root; }
const std::shared_ptr<localfn::Runtime>& functionsOf(const Server& s) { return s.C().functions; }
const std::shared_ptr<connect::Store>& connectionsOf(const Server& s) { return s.C().conns; }
const std::shared_ptr<mcphub::Hub>& mcpHubOf(const Server& s) { return s.C().mcp; }
const std::shared_ptr<extbridge::Bridge>& extOf(const Server& s) { return s.C().ext; }
const std::shared_ptr<relay::Hub>& nodeHubOf(const Server& s) { return s.C().nodeHub; }
const std::shared_ptr<tunnel::Client>& tunnelOf(const Server& s) { return s.C().tunnel; }
std::shared_ptr<relay::Client> newNodeClient(const Server& s, relay::Host host) {
  const auto& make = s.C().newNodeClient;
  // Without a factory the answer is null and host is simply dropped, so callers must check.
  // Otherwise host is moved into the factory, as this function owns its copy.
  return make ? make(std::move(host)) : nullptr;
}

}  // namespace pelmar::server
