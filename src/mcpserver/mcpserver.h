// An MCP server over the Streamable HTTP transport (and, for a bridge, over
// lines of standard input and output), for tools that the service itself
// offers (the assistant's tool server, the project MCP server). It
// keeps the transport's sessions and answers the protocol; what tools there
// are and what a call does is the Tools provider's, one per session.
//
// Transport: a POST carries one JSON-RPC message (a batch is refused). A
// session begins with an `initialize` request sent without `Mcp-Session-Id`;
// its answer carries the new session id, and every later request names it
// (none: 400, unknown or ended: 404). Requests are answered with JSON, or as
// one event of an event stream when the client accepts only that;
// notifications and responses get 202. A call that runs long is answered as
// an event stream with pings (Options::streamAfter). DELETE ends a session; GET (a stream
// of the server's own messages, of which there are none) answers 405. Bodies
// beyond the limit answer 413. Methods: initialize, ping, tools/list,
// tools/call, prompts/list, prompts/get, resources/list, resources/read; others
// -32601. A `notifications/cancelled` notice ends the context of the named
// request of its session, which is then answered with -32800 "Request
// cancelled".
//
// A session may be tied to an owner (the bearer token of the request that
// began it): a later request whose owner differs is treated as naming no
// session, so that a session id alone never reaches another owner's tools.
//
// Thread safety: requests are served in parallel, also for one session; the
// server's lock `mu_` guards the session table only and is never held while a
// provider runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/reader.h"
#include "http/http.h"

namespace pelmar::mcpserver {

// What one session serves: its tools and, when it has them, its prompts,
// resources and instructions. Called from the HTTP server's threads, several
// calls at a time.
class Tools {
 public:
  virtual ~Tools() = default;
  // The instructions of initialize; empty: none.
  virtual std::string Instructions() { return ""; }
  // The MCP prompt objects (name, title, description, arguments), in order;
  // a session whose first list is empty declares no prompts.
  virtual boost::json::array Prompts() { return {}; }
  // The result object of `prompts/get` (description, messages). kNotExist
  // answers -32602 with the error's text, any other kind -32603.
  virtual base::Result<boost::json::object> GetPrompt(const base::Context& ctx, const std::string& name,
                                                      const boost::json::object& args) {
    (void)ctx, (void)args;
    return base::NotExist("unknown prompt " + name);
  }
  // The MCP resource objects (uri, name, description, mimeType), in order; a
  // session whose first list is empty declares no resources.
  virtual boost::json::array Resources() { return {}; }
  // The result object of `resources/read` (contents). kNotExist answers
  // -32602 "Resource not found" with data {"uri": uri}; another kind -32603.
  virtual base::Result<boost::json::object> ReadResource(const base::Context& ctx, const std::string& uri) {
    (void)ctx;
    return base::NotExist(uri);
  }
  // The MCP tool objects (name, description, inputSchema, ...), in order.
  virtual boost::json::array List() = 0;
  // The result object of one `tools/call` (content, isError). args is the
  // call's `arguments` as sent (null when absent). An error answers the
  // request with a JSON-RPC error: kNotExist as -32602 (unknown tool), any
  // other kind as -32603.
  virtual base::Result<boost::json::object> Call(const base::Context& ctx, const std::string& name,
                                                 const boost::json::value& args) = 0;
};

struct Options {
  std::string name = "mcp";  // serverInfo.name
  std::string version;       // serverInfo.version
  size_t maxBody = size_t{4} << 20;
  // The provider of a new session, from the request that began it; null
  // serves no tools.
  std::function<std::shared_ptr<Tools>(const http::Request&)> newSession;
  // The owner of a request (see above); empty: sessions have no owner.
  std::function<std::string(const http::Request&)> owner;
  // A call still running after streamAfter, for a client that reads event
  // streams, is answered as a stream with a ping comment every `ping`.
  std::chrono::milliseconds streamAfter{2000};
  std::chrono::milliseconds ping{15000};
};

class Server {
 public:
  explicit Server(Options opts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Serve(http::ResponseWriter& w, http::Request& r);
  // Serves one session over newline-delimited JSON-RPC messages (standard
  // input and output of a bridge): reads in until it ends, fails or ctx
  // ends; each request runs by itself, and its answer is one line given to
  // write (never two at once). Calls still running when the input ends are
  // cancelled and awaited. The read error, else the first write error, else ok.
  base::Status ServeLines(const base::Context& ctx, base::Reader& in,
                          const std::function<base::Status(std::string_view)>& write, std::shared_ptr<Tools> tools);
  // How many sessions are open.
  size_t Sessions() const;

 private:
  struct session {
    std::string owner;
    std::shared_ptr<Tools> tools;
    std::mutex mu;
    std::map<std::string, base::Context> running;  // guarded by mu: request id (as JSON) → its context
    std::set<std::string> cancelled;               // guarded by mu: ids a cancel notice named while they ran
  };
  // The answer to one request message of a session; null for a notification.
  boost::json::value dispatch(const base::Context& ctx, const std::shared_ptr<session>& s,
                              const boost::json::object& msg);
  // The answer of a call (tools/call, prompts/get, resources/read) under ctx.
  boost::json::value call(const base::Context& ctx, const std::shared_ptr<session>& s, const boost::json::value& id,
                          std::string_view method, const boost::json::object* params);
  std::shared_ptr<session> find(const http::Request& r, const std::string& id);

  const Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<session>> sessions_;  // guarded by mu_
};

// Whether two secrets are equal, in a time that depends on their length only.
bool SameSecret(std::string_view a, std::string_view b);

// Protocol versions this server speaks, newest first.
extern const char* const kProtocolVersions[4];

}  // namespace pelmar::mcpserver
