// A two-way JSON-RPC connection over a pair of byte streams, one JSON object
// per line, in the dialect of the Codex app server: no "jsonrpc" member is
// written (one that arrives is ignored), request ids are the integers 1, 2, 3, …
// and a response whose id is the text "7" resolves call 7 as well.
//
// Built on the shared framing core (hoxel/jsonrpc): the reader accepts lines of
// up to 256 MiB with a buffer that starts at 1 MiB; notifications are handled
// one at a time in arrival order on a notification task, and up to 4096 of them
// wait for it before the reader pauses; responses reach their callers at once,
// never behind the notifications. Each incoming request is served on a task of
// its own, started once the notifications before it were handled (an approval
// comes after the item it is about), with a context that never ends; a handler's RpcError is answered
// unchanged, any other failure as -32603 with the error's text, an exception as
// -32603 "panic: <what>".
//
// Call and Notify may be used from any number of threads at once. The
// connection is closed for good when its reader stops (end of input, a read
// error, a line over the limit): waiting calls fail with "connection closed:
// <reason>" and later ones at once. Its owner ends it by ending the streams (the
// Codex adapter kills the child); destroying the Conn ends them too and waits
// for its tasks.
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/stream.h"

namespace hoxel::rpcline {

namespace base = pelmar::base;
namespace bj = boost::json;

// The serving side: HandleNotification on the notification task,
// HandleRequest on a task of its own.
using Handler = jsonrpc::Handler;
// A request error as it travels (code, message, data); see jsonrpc::MakeError.
using Error = jsonrpc::RpcError;
using jsonrpc::AsRpcError;
using jsonrpc::MakeError;

inline constexpr size_t kFirstBuffer = size_t{1} << 20;
inline constexpr size_t kMaxLine = size_t{256} << 20;
inline constexpr size_t kQueue = 4096;

// The framing core's settings for this dialect.
jsonrpc::Options DialectOptions();

class Conn {
 public:
  // Starts the reader and the notification task at once. The handler must
  // outlive the Conn.
  Conn(jsonrpc::Stream stream, Handler* handler);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends a request (params null is sent as "params":null) and waits for its
  // answer: the result (null when the response had none), the peer's error
  // (AsRpcError finds its code), ctx's error when ctx ends first (a late answer
  // is then dropped), or "connection closed: <reason>".
  base::Result<bj::value> Call(const base::Context& ctx, std::string_view method, const bj::value& params);
  // The same, decoding the result into out; a result that does not decode is
  // the decoding error. An absent or null result leaves out as it was.
  template <typename T>
  base::Status Call(const base::Context& ctx, std::string_view method, const bj::value& params, T& out);

  // Sends a notification; without params the line has no "params" member.
  base::Status Notify(std::string_view method, const bj::value* params = nullptr);

  bool Closed() const;
  // Why the reader stopped ("EOF" at the end of input); ok while open.
  base::Status Err() const;
  // Waits until the connection closed or ctx ends; true when closed.
  bool WaitClosed(const base::Context& ctx) const;

 private:
  std::unique_ptr<jsonrpc::Peer> peer_;
};

template <typename T>
base::Status Conn::Call(const base::Context& ctx, std::string_view method, const bj::value& params, T& out) {
  auto r = Call(ctx, method, params);
  if (!r.ok()) return r.error();
  if (r->is_null()) return base::Ok();
  return base::json::Bind(*r, out);
}

}  // namespace hoxel::rpcline
