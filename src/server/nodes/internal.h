// What the files of the nodes family share.
#pragma once

#include <string>
#include <vector>

#include "relay/hub.h"
#include "server/family.h"

namespace pelmar::server::nodes {

// The Nodes API and agent/engine (nodes_api.cpp).
void registerNodesAPI(Registry& r);
// The team-server links, their settings routes and remote/projects (links.cpp).
void registerLinks(Registry& r);

// Function runs on nodes: the capability "run" of this computer and the
// runOnNode hook of a server deployment (run_node.cpp).
void registerNodeRuns(Registry& r);
// The server's side of a run on a node (run_server.cpp): the run's choice of
// node among the connected ones (the user's own first, else the default or
// the longest connected offering "run"; relay::ErrNoNode when none), the
// callbacks of the node answered through host's hooks, and the run itself.
base::Result<std::string> runNode(const std::vector<relay::Node>& connected, const pelmar::nodes::Registry* reg,
                                  const std::string& user);
base::Result<boost::json::value> nodeCallback(const base::Context& ctx, const std::string& op,
                                              const boost::json::value& args, const localfn::Host& host);
base::Result<boost::json::value> runOnNode(const Server& s, const base::Context& ctx, const std::string& fn,
                                           const boost::json::value& input,
                                           const std::function<void(const localfn::Event&)>& emit,
                                           const localfn::Host& host);

// The capability "files" (files_cap.cpp): a push of a work-folder path of the
// project moved from here to the calling server, by this program's fs push
// with the call's token; registerFilesCap puts it into nodeCaps.
base::Result<boost::json::value> nodeFilesCap(const Server& s, const base::Context& ctx, const relay::Call& call,
                                              const std::string& server);
void registerFilesCap(Registry& r);
// The remote browser (node_browser.cpp, remote_browser.cpp): the capability
// "browser" of this computer, whose pages close when a connection to a team
// server ends, and the remoteBrowser hook of a server deployment.
void registerBrowsers(Registry& r);
// A server deployment's browser host for one run of project by user (empty:
// none): pages open on nodes, each step one "browser" call.
std::shared_ptr<localfn::BrowserHost> newRemoteBrowser(const Server& s, const std::string& project,
                                                       const std::string& user);
// Ends the run record of the page a server opened here, with its final
// "result" event; nothing when it has none (left).
void endNodeRun(const Server& s, const std::string& page);
// Closes every page that team servers opened here and ends their records.
void closeNodePages(const Server& s);

// Answers one call of the team server at address (caps.cpp): through the
// registry's nodeCaps entry of the call's capability, or "This computer
// doesn't have this capability: %s".
base::Result<boost::json::value> nodeCap(const Server& s, const base::Context& ctx, const relay::Call& call,
                                         const std::string& address);
// Runs every registered capability's Closed hook: a connection to a team
// server has ended (caps.cpp).
void nodeConnectionClosed(const Server& s);

}  // namespace pelmar::server::nodes
