// The MCP hub: connects the servers of mcp.json (stdio, Streamable HTTP and
// the older SSE transport, over the agent library's MCP client) and the
// built-in servers registered in code, one background connection task per
// server with an 11-minute limit that covers a user's OAuth sign-in, and
// lends their tools to the assistant (Tools) and to local functions (CallIn).
//
// Locks: `mu_` guards CallbackURL, the server records and the built-in
// table, and is never held across a connection, a call, a file write or the
// change hook; `fileMu_` orders every read-modify-write of mcp.json (a save
// from the settings page, switched tools, a built-in server's entry) so that
// none loses another's change, and is held across the write but never across
// a reload's connections. Take fileMu_ before mu_, never the other way round.
//
// Only the program's composition makes a hub; the core knows the seam.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "mcphub/hub.h"

namespace pelmar::mcphub::hub {

struct Options {
  std::string dir;               // the data folder
  std::string callbackURL;       // the OAuth return address; empty: remote servers get no sign-in
  std::string version;           // the program's version, in the client identity
  base::Clock* clock = nullptr;  // the system clock when null
  // The lookup of `${NAME}` (default: config::Lookup) and every secret as
  // NAME=value (default: config::All).
  std::function<std::string(std::string_view)> lookup;
  std::function<std::vector<std::string>()> secrets;
  std::string clientName;     // the OAuth registration's client_name (default: the edition's name)
  bool allowPrivate = false;  // FETCH_ALLOW_PRIVATE: authorization servers may be private
};

std::shared_ptr<Hub> NewHub(Options o);

// "mcp__<server>__<tool>": characters other than ASCII letters, digits, _ and
// - become one "_" each (a character of several bytes counts as one), the whole
// cut to 64 bytes.
std::string ToolName(std::string_view server, std::string_view tool);

// Lower case, trailing "/" removed.
std::string NormRegion(std::string_view region);

}  // namespace pelmar::mcphub::hub
