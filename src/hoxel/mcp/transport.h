// The three transports of the built-in engine's MCP client: stdio (one JSON
// message per line over a child's standard streams, on the shared JSON-RPC
// peer core), Streamable HTTP (every message a POST, answered by JSON or by an
// event stream) and the older HTTP+SSE (one long event stream for answers,
// POSTs to the address the stream names). Each is an `mcpConn`; the pool
// (pool.h) starts them and the tools call through them.
//
// A connection serves many runs and sessions at once: call, notify and close
// may be used from any thread. A stdio or HTTP+SSE connection turns dead when
// its process or stream ends, or when the server sends a message longer than
// 64 MiB; every pending and later call then fails with an error for which
// IsDead is true. A Streamable HTTP connection never turns dead, but the call
// whose answer is longer than 64 MiB fails with such an error, so that the
// pool starts the connection anew. The client grants no request of a server.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/header.h"
#include "base/reader.h"

namespace hoxel::mcp {

namespace base = pelmar::base;
namespace bj = boost::json;

// One connection to a server.
class mcpConn {
 public:
  virtual ~mcpConn() = default;
  // The raw JSON result of a request (null when the response had none), or
  // its error: "%s (code %d)" for an error answer of the server.
  virtual base::Result<bj::value> call(const base::Context& ctx, std::string_view method, const bj::value& params) = 0;
  virtual void close() = 0;
  virtual base::Status notify(const base::Context& ctx, std::string_view method, const bj::value& params) = 0;
};

// The error of a connection that has ended: "MCP server connection closed: "
// followed by the reason.
base::Error mcpDead(std::string_view reason);
bool IsDead(const base::Error& err);

// The message texts written: a request (members in key order) and the refusal
// of a server's own request (stdio only).
std::string request(int64_t id, std::string_view method, const bj::value& params);
std::string unsupported(const bj::value& id);

// Replaces references to environment variables ($NAME, ${NAME}, $1, $?, …)
// with their values from lookup (unset: empty).
std::string expand(std::string_view s, const std::function<std::string(std::string_view)>& lookup);
std::string expand(std::string_view s);  // the process environment
std::map<std::string, std::string> expandMap(const std::map<std::string, std::string>& m);

// The environment of a stdio server: given "NAME=value" entries to add,
// returns the whole environment.
using EnvFunc = std::function<std::vector<std::string>(const std::vector<std::string>& extra)>;

// Starts a stdio server: the expanded command with expanded arguments, in
// this process's working folder, its environment env(the variables).
base::Result<std::shared_ptr<mcpConn>> startStdio(const EnvFunc& env, const std::string& command,
                                                  const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& vars);

// A stdio server started as given (nothing is expanded): env is the child's
// whole environment. With errLog, the child's standard error is also appended
// to that file (its folder made with mode 0700, the file with 0600); when
// either cannot be made the copy is dropped and the server starts anyway.
struct StdioOptions {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string errLog;
};
base::Result<std::shared_ptr<mcpConn>> startStdio(const StdioOptions& opts);

// Sets header fields of one request just before it is sent (values expanded
// per request, a token); an error fails that request, which is not sent.
using Decorate = std::function<base::Status(const base::Context&, base::Header&)>;

// Streamable HTTP. bearer (optional) gives a token per request; unauthorized
// (optional) runs after a 401 answer. decorate (optional) runs on every
// request after the fixed headers and the bearer. challenge (optional) is
// asked about a 401 answer with its WWW-Authenticate value: true sends the
// request once more (decorated again), false keeps the 401 as the failure,
// and its error is the request's. No traffic until the first call. Once
// `initialize` has been answered, every request names the protocol version
// the server chose in MCP-Protocol-Version.
struct HTTPOptions {
  std::string url;
  std::map<std::string, std::string> headers;
  std::function<std::string(const base::Context&)> bearer;
  std::function<void()> unauthorized;
  Decorate decorate;
  std::function<base::Result<bool>(const base::Context&, const std::string& challenge)> challenge;
};
std::shared_ptr<mcpConn> newHTTP(HTTPOptions opts);

// HTTP+SSE: opens the stream at url and waits for its endpoint until ctx ends.
// decorate (optional) runs on the stream's request and on every POST.
base::Result<std::shared_ptr<mcpConn>> dialSSE(const base::Context& ctx, const std::string& url,
                                               const std::map<std::string, std::string>& headers,
                                               Decorate decorate = nullptr);

// Reads an event stream, handing each (event name, data) to fn, which returns
// false to stop. The read error, or ok at a clean end; an event's data or a
// line longer than 64 MiB ends the reading with a kTooLarge error ("the
// server sent a message longer than 64 MiB"), having held no more than that.
base::Status readEvents(base::Reader& in, const std::function<bool(std::string_view, std::string_view)>& fn);

}  // namespace hoxel::mcp
