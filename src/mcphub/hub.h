// The MCP client hub seam: the user's outside MCP servers (from mcp.json) and
// the platform's managed ones, as the service core uses them.
//
// Start-up creates the hub with the data folder and the OAuth return address;
// the core sets its change hook and reads its tools; the MCP settings routes
// replace the return address in a server deployment. Every operation may be
// called from any thread; the hub guards its tables and CallbackURL with its
// own lock and calls the change hook without holding it.
//
// The program makes the hub (mcphub/null.h is this build's) and gives it to
// the core; mcphub/fake.h is a hub of given tools for tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "i18n/unavailable.h"

namespace pelmar::agenttool { struct Tool; }

namespace pelmar::mcphub {

// One server as seen from a platform host.
struct ServerStatus {
  std::string name;
  std::string status;  // e.g. "connected", "error", "needs_auth"
};

class Hub {
 public:
  virtual ~Hub() = default;
  // The OAuth return address given to MCP servers' sign-ins.
  virtual std::string CallbackURL() = 0;
  virtual void SetCallbackURL(const std::string& url) = 0;
  // Closes every open server session and forgets it.
  virtual void Close() = 0;
  // Forgets the server's stored OAuth sign-in.
  virtual base::Status Logout(const std::string& name) = 0;
  // Reconnects one configured server.
  virtual base::Status Reconnect(const std::string& name) = 0;
  // Reads mcp.json and reconnects; on a read or parse error nothing changes.
  virtual base::Status Reload() = 0;
  // The assistant tools of the connected servers for a platform host (empty
  // for the root assistant), servers in name order.
  virtual std::vector<std::shared_ptr<const agenttool::Tool>> Tools(const std::string& host) = 0;
  // Sets the function called whenever servers or tools change.
  virtual void OnChange(std::function<void()> fn) = 0;
  // Calls one tool of one server as seen from a platform host (a function's
  // ctx.mcp) and gives the tool's answer. By default: not available.
  virtual base::Result<boost::json::value> CallIn(const base::Context&, const std::string& host,
                                                  const std::string& server, const std::string& tool,
                                                  const std::optional<boost::json::object>& args) {
    (void)host, (void)server, (void)tool, (void)args;
    return i18n::Unavailable();
  }
  // The servers' statuses as seen from a platform host, in the hub's order.
  virtual std::vector<ServerStatus> StatusIn(const std::string& host) {
    (void)host;
    return {};
  }
};

}  // namespace pelmar::mcphub
