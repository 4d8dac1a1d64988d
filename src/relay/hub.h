// The node hub seam: in a server deployment, users' computers (nodes) keep
// one WebSocket open to "/_velmont/api/nodes/connect"; over it the server
// calls operations on a node (a capability and an operation with JSON
// arguments), answers the node's callbacks and receives its progress.
//
// The core builds one hub at start-up of a server deployment, with the node
// registry's token check as its AuthFn, and mounts ServeHTTP; function
// dispatch, the remote browser, node turns, engine choice, the Nodes API and
// project moves call it. Every member may be called from any thread at once;
// ServeHTTP runs on the request's thread for the life of the connection.
//
// relay/ws/relay_ws.h is the hub over WebSocket connections; relay/null.h
// accepts no node; relay/fake.h serves calls from a test's function, without
// sockets.
//
// JSON travels as parsed values: what a caller sends is a value (null for
// none), what comes back is the value the peer sent (null when it sent none).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"

namespace pelmar::relay {

// A registered node, as the hub reports it. JSON keys "id", "machine_id",
// "machine_name", "capabilities", "connected_at" (RFC 3339 with fractional
// seconds).
struct Node {
  std::string ID;  // from the token check, never from the node
  std::string MachineID;
  std::string MachineName;
  std::vector<std::string> Capabilities;
  std::chrono::system_clock::time_point ConnectedAt;  // when its connection was registered
};
boost::json::value ToJSON(const Node& n);

// What a call accepts besides its answer. Either may be empty: a callback of
// a call without Handle is refused, progress without Progress is dropped.
struct CallOpts {
  // Answers one callback of the node: its operation and arguments, under a
  // context that ends with the node's connection. Runs on a task of its own.
  std::function<base::Result<boost::json::value>(const base::Context& ctx, const std::string& op,
                                                 const boost::json::value& args)>
      Handle;
  // Receives each progress payload, in order and before the answer, on the
  // connection's reading thread: while it runs, nothing else from that node
  // is read (not even its pings, which it stops waiting for after 15 s).
  std::function<void(const boost::json::value& data)> Progress;
};

// "没有连着的节点": no connected node (offers what was asked). Kind
// kNotConnected; callers tell it apart with base::Is(err, ErrNoNode()).
const base::Error& ErrNoNode();

class Hub {
 public:
  virtual ~Hub() = default;

  // The WebSocket endpoint; returns when the connection has ended.
  virtual void ServeHTTP(http::ResponseWriter& w, http::Request& r) = 0;
  // Copies of the registered nodes' records, the longest connected first.
  virtual std::vector<Node> Nodes() const = 0;
  // Closes node id's connection with 1008 "token removed"; nothing when it
  // is not connected. Its record goes when the connection has ended.
  virtual void Disconnect(const std::string& id) = 0;
  // Calls operation op of capability cap on node and waits for its answer,
  // as long as ctx allows: the node's value (null when it sent none), or its
  // error text as the error. ErrNoNode when the node is not connected;
  // "节点 <machine name> 断开了" when its connection ends first; ctx's error
  // when ctx ends first (the node is then told to cancel).
  virtual base::Result<boost::json::value> CallWith(const base::Context& ctx, const std::string& node,
                                                    const std::string& cap, const std::string& op,
                                                    const boost::json::value& args, const CallOpts& opts) = 0;

  // CallWith without callbacks or progress.
  base::Result<boost::json::value> Call(const base::Context& ctx, const std::string& node, const std::string& cap,
                                        const std::string& op, const boost::json::value& args) {
    return CallWith(ctx, node, cap, op, args, {});
  }
  // A connected node offering cap: prefer when it does, else the longest
  // connected one that does; ErrNoNode when none does.
  base::Result<std::string> Pick(const std::string& cap, const std::string& prefer) const;
};

// Pick's choice among nodes (in Nodes() order); capabilities match exactly.
base::Result<std::string> PickNode(const std::vector<Node>& nodes, const std::string& cap, const std::string& prefer);

// Checks a presented node token: the node's id, or none when refused.
using AuthFn = std::function<std::optional<std::string>(const std::string& token)>;

}  // namespace pelmar::relay
