// The MCP client hub seam: the user's outside MCP servers (from mcp.json) and
// the built-in ones the service registers in code, as the service core, the
// MCP settings routes, the run hooks (ctx.mcp) and the platform's servers use
// them.
//
// Start-up creates the hub with the data folder and the OAuth return address;
// the core sets its change hook, reloads it and reads its tools; the MCP
// settings routes read and save mcp.json, switch tools, reconnect and sign
// out through it, and replace the return address in a server deployment.
// Every operation may be called from any thread; the hub guards its tables and
// CallbackURL with its own lock and calls the change hook without holding it.
//
// The program makes the hub (mcphub/hub/hub.h builds the real one,
// mcphub/null.h one without servers) and gives it to the core; mcphub/fake.h
// is a hub of given tools for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "i18n/unavailable.h"

namespace pelmar::agenttool {
struct Tool;
}

namespace pelmar::mcphub {

// One listed tool of a server, as the settings page shows it.
struct ToolStatus {
  std::string name;
  bool enabled = true;  // false when the entry's excludeTools names it
  int64_t tokens = 0;   // estimated size of its description for a model
};
constexpr auto JSONMembers(const ToolStatus*) {
  using namespace base::json;
  return Members(Member("name", &ToolStatus::name), Member("enabled", &ToolStatus::enabled),
                 Member("tokens", &ToolStatus::tokens));
}

// One server as the settings API, the mcp commands and local functions see it.
struct ServerStatus {
  std::string name;
  std::string transport;  // "stdio", "http" or "sse"
  std::string status;     // "disabled", "connecting", "needs_auth", "connected" or "failed"
  std::string error;      // the last connection error
  std::string auth_url;   // where the user signs in, while the server waits for it
  bool authed = false;    // a saved sign-in with a token exists
  bool managed = false;   // registered as a built-in server now
  bool funcs_only = false;
  std::vector<ToolStatus> tools;
};
constexpr auto JSONMembers(const ServerStatus*) {
  using namespace base::json;
  return Members(Member("name", &ServerStatus::name), Member("transport", &ServerStatus::transport),
                 Member("status", &ServerStatus::status), Member("error", &ServerStatus::error, kOmitEmpty),
                 Member("auth_url", &ServerStatus::auth_url, kOmitEmpty), Member("authed", &ServerStatus::authed),
                 Member("managed", &ServerStatus::managed), Member("funcs_only", &ServerStatus::funcs_only),
                 Member("tools", &ServerStatus::tools));
}

// A built-in server registered in code (SetManaged); the hub keeps the
// caller's record. Token is called before every request to the server and may
// be called from any thread.
struct Managed {
  std::string URL;  // its Streamable HTTP address; replaces the entry's url
  // The bearer token (or the whole Cookie header with Cookie); an error fails
  // that request.
  std::function<base::Result<std::string>(const base::Context&)> Token;
  bool FuncsOnly = false;                      // offered to local functions only, never to the assistant
  std::string Region;                          // the platform region it serves (normalised API host), or empty
  std::string Primary;                         // for a FuncsOnly server: the built-in server it stands in for
  bool Cookie = false;                         // send Token as the Cookie header instead of Authorization: Bearer
  std::map<std::string, std::string> Headers;  // sent as written, after the token header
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
  // CallIn without a platform host.
  base::Result<boost::json::value> Call(const base::Context& ctx, const std::string& server, const std::string& tool,
                                        const std::optional<boost::json::object>& args) {
    return CallIn(ctx, "", server, tool, args);
  }
  // The servers' statuses as seen from a platform host, sorted by name.
  virtual std::vector<ServerStatus> StatusIn(const std::string& host) {
    (void)host;
    return {};
  }
  // Every server's status, sorted by name.
  virtual std::vector<ServerStatus> Status() { return StatusIn(""); }

  // The path of mcp.json.
  virtual std::string File() { return ""; }
  // The bytes of mcp.json (the default text when there is none).
  virtual base::Result<std::string> ReadConfig() { return i18n::Unavailable(); }
  // Checks, completes (built-in entries) and writes mcp.json, then reloads.
  virtual base::Status SaveConfig(const std::string& text) {
    (void)text;
    return i18n::Unavailable();
  }
  // Switches tools of a server on or off, in the file and at once.
  virtual base::Status SetToolsEnabled(const std::string& name, const std::vector<std::string>& tools, bool enabled) {
    (void)name, (void)tools, (void)enabled;
    return i18n::Unavailable();
  }
  // Hands a sign-in's result (the return page's query) to the server waiting
  // for it.
  virtual base::Status Callback(const std::string& state, const std::string& code, const std::string& issuer,
                                const std::string& errorText) {
    (void)state, (void)code, (void)issuer, (void)errorText;
    return i18n::Unavailable();
  }
  // Registers (or, with null, removes) a built-in server and brings its
  // entry in mcp.json in line with it.
  virtual base::Status SetManaged(const std::string& name, std::shared_ptr<const Managed> record) {
    (void)name, (void)record;
    return i18n::Unavailable();
  }
};

}  // namespace pelmar::mcphub
