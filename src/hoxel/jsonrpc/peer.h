// A two-way JSON-RPC peer over a pair of byte streams, one JSON object per
// line: the framing and dispatch core shared by the Agent Client Protocol
// connections, the Codex app-server connection and the MCP stdio transport.
//
// The peer sends requests with integer ids 1, 2, 3, … and keeps a map of the
// calls waiting for their responses; it serves each incoming request on a task
// of its own and hands incoming notifications to the handler one at a time, in
// arrival order, on a notification task. An incoming request starts only
// after every notification that arrived before it has been handled (unless
// Options::orderRequests is off), and with Options::orderResponses a response
// reaches its waiting caller only then too.
//
// Call, Notify and Close may be used from any number of threads at once; each
// line leaves in one write under the write lock `wmu_`. The handler's methods
// run on the peer's tasks and must honour the context they are given. The
// peer is closed for good when its reader stops (end of input, a read error,
// a line over the limit, or Close): every waiting call fails at once, every
// incoming request's context ends (unless Options::cancelOnClose is off) and
// later calls fail with the stop reason.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hoxel/jsonrpc/stream.h"

namespace hoxel::jsonrpc {

namespace bj = boost::json;

// Standard error codes.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
inline constexpr int64_t kRequestCancelled = -32800;

// A request error as it travels: code, message, optional data. Handlers return
// one (see MakeError) to have it answered unchanged; calls fail with one when
// the peer answers with an error object.
struct RpcError {
  int64_t code = 0;
  std::string message;
  std::shared_ptr<const bj::value> data;  // absent when null

  // "rpc error <code>: <message>", followed by " (<data as JSON>)" when data is present.
  std::string Text() const;
};

// A base::Error carrying the RpcError (found again with AsRpcError, also
// through wrapping). Its kind follows the code: kUnsupported for -32601,
// kInvalid for -32600 and -32602, kCanceled for -32800, kOther otherwise.
base::Error MakeError(RpcError e);
base::Error MakeError(int64_t code, std::string message, const bj::value* data = nullptr);
const RpcError* AsRpcError(const base::Error& err);

// -32601 "Method not found" with data {"method": method}.
base::Error MethodNotFound(std::string_view method);
// -32602 "Invalid params" with data the given value (usually the decoding error's text).
base::Error InvalidParams(const bj::value& data);
// -32600 "Invalid request" with data the given value.
base::Error InvalidRequest(const bj::value& data);

// The serving side of a peer.
class Handler {
 public:
  virtual ~Handler() = default;
  // Answers one request; runs on a request task. params is null when the
  // request had none. The returned error is answered as described at
  // Options::errorReply.
  virtual base::Result<bj::value> HandleRequest(const base::Context& ctx, std::string_view method,
                                                const bj::value& params) = 0;
  // Handles one notification, on the notification task, in arrival order.
  virtual void HandleNotification(std::string_view method, const bj::value& params) = 0;
};

struct Options {
  // Prefix of the peer's log lines.
  std::string name = "jsonrpc";
  // Write "jsonrpc":"2.0" in every message (JSON-RPC 2.0); off for dialects without it.
  bool versionMember = true;
  // Write object members in byte order of their keys.
  bool sortKeys = false;
  // Longest accepted incoming line, and the reader's first buffer.
  size_t maxLine = size_t{64} << 20;
  size_t firstBuffer = size_t{64} << 10;
  // Notifications (and, with orderResponses, responses) waiting for the
  // notification task; a full queue pauses the reader.
  size_t queue = 4096;
  // Hand a response to its caller only after every earlier notification was
  // handled.
  bool orderResponses = true;
  // Start an incoming request only after every earlier notification was
  // handled (it is still served on a task of its own).
  bool orderRequests = true;
  // Match a response to its call only when its "id" is a JSON integer (as
  // MCP asks); off, an id given as text matches the call of the same digits.
  bool integerIds = false;
  // Tell the peer with "$/cancel_request" {"requestId": id} when a caller's
  // context ends, and cancel an incoming request's context when one arrives.
  bool cancelRequests = true;
  // End the contexts of incoming requests when the connection closes.
  bool cancelOnClose = true;
  // Incoming requests served at once, each on a task; later ones wait in
  // arrival order for a task to be free.
  size_t maxTasks = 256;
  // Starts one request task (tests make it fail). A failure is logged; when
  // no task runs then, every waiting request is answered with that error.
  std::function<base::Status(std::function<void()> task)> spawn;
  // Turns a handler's failure into the error object of the response. The
  // default passes an RpcError through unchanged; otherwise -32800 "Request
  // cancelled" when the request's context ended or the error is kCanceled,
  // else -32603 "Internal error" with data {"error": the error's text}.
  std::function<RpcError(const base::Error& err, bool cancelled)> errorReply;
};

class Peer {
 public:
  // The handler must outlive the peer. Nothing runs until Start.
  Peer(Stream stream, Handler* handler, Options opts = {});
  ~Peer();  // Close, then waits for the peer's tasks (request handlers included)
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts the reader and the notification task.
  void Start();

  // Sends a request and waits for its response: the result, the peer's error
  // (an RpcError, see AsRpcError), the end of ctx (its error; the peer is told
  // with "$/cancel_request"), or the closing of the connection ("connection
  // closed: <reason>", kind kNotConnected).
  base::Result<bj::value> Call(const base::Context& ctx, std::string_view method, const bj::value& params);
  // Sends a notification; without params the message has no "params" member.
  base::Status Notify(std::string_view method, const bj::value* params);

  // Ends both streams; the reader then stops and the peer closes.
  void Close();
  // Whether the peer has closed, and why (end of input is "EOF").
  bool Closed() const;
  base::Status Err() const;
  // Waits until the peer has closed or ctx ends; true when closed.
  bool WaitClosed(const base::Context& ctx) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The identifier text of a raw id: a string's content, or a number's digits.
std::string NormID(const bj::value& id);

}  // namespace hoxel::jsonrpc
