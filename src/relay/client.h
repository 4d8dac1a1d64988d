// The node client seam: the computer's side of the node protocol. On a single
// computer, each team-server link keeps one client, which holds one WebSocket
// to that server's hub, reconnecting with back-off, announces this computer
// and its capabilities, and runs each call of the hub through Host::Cap.
//
// Team-server links create, start, reconnect and stop the clients and show
// their Status; the node capability handler serves their calls. Every member
// may be called from any thread. Host's hooks are called from the client's
// own tasks (the connect loop, one task per call), never under its lock
// except Enabled.
//
// relay/ws/relay_ws.h is the client over WebSocket connections;
// relay/null.h never connects; relay/fake.h keeps its Host, so that a test
// runs Host::Cap with a Call of its own making, without sockets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"

namespace pelmar::relay {

// One call of the hub, as Host::Cap receives it.
struct Call {
  std::string ID;  // "c" and a number, meaningful on its connection only
  std::string Cap;
  std::string Op;
  boost::json::value Args;  // null when the hub passed none

  // A callback to the server for this call: the server's value, its error
  // text as the error, "和对端的连接断了" when the connection ends first, or
  // ctx's error.
  base::Result<boost::json::value> Request(const base::Context& ctx, const std::string& op,
                                           const boost::json::value& args) const;
  // Sends one progress payload for this call; a failure to send is ignored.
  void Progress(const boost::json::value& data) const;

  // How the two reach the server: set by the client (or by a test).
  std::function<base::Result<boost::json::value>(const base::Context&, const std::string& op,
                                                 const boost::json::value& args)>
      request;
  std::function<void(const boost::json::value& data)> progress;
};

// What a client is built with; the caller fills it. Empty hooks count as an
// empty token or address, as enabled, and as no capability handler.
struct Host {
  std::function<std::string()> Token;  // the node token, asked before every attempt
  std::string MachineID;
  std::string MachineName;
  std::function<bool()> Enabled;     // false keeps the client idle and offline until woken
  std::function<std::string()> URL;  // the ws:// or wss:// address to dial, asked before every attempt
  std::string Name;                  // in log lines; "中转" when empty
  std::vector<std::string> Capabilities;
  // Runs one call of the hub: its value (null for none) or its error, sent
  // back as the call's answer. ctx carries the call's time limit and ends
  // when the hub cancels the call or the connection ends.
  std::function<base::Result<boost::json::value>(const base::Context& ctx, const Call& call)> Cap;
  // Called after each established connection has ended and been cleaned up.
  std::function<void()> Closed;
};

// A client's state: online from the hub's "ready" to the connection's end;
// the last error text while offline (empty when idle or none).
struct ClientStatus {
  bool online = false;
  std::string error;
};

class Client {
 public:
  virtual ~Client() = default;
  // Starts the connect loop in a task of its own and returns at once; the
  // loop, and the connection, end when ctx ends. Once per client.
  virtual void Start(const base::Context& ctx) = 0;
  // Closes the current connection (1000 "workspace changed") and wakes the
  // loop, so the next attempt starts at once with the hooks' values then.
  // Never blocks.
  virtual void Reconnect() = 0;
  virtual ClientStatus Status() const = 0;
};

}  // namespace pelmar::relay
