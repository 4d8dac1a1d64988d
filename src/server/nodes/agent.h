// Assistant turns on users' computers (agent.cpp): the pipe that carries
// one engine connection between the server's assistant and a node, the
// server's hook that opens it, and the node's serving of such a call.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "relay/client.h"
#include "relay/hub.h"
#include "server/family.h"

namespace pelmar::server::nodes {

// One engine connection on the server's side. The assistant writes ACP
// lines (Write) and reads the engine's (Read); the call that carries the
// connection takes the complete lines the assistant wrote (toNode, for the
// node's "recv" callbacks) and hands over each line the node sent
// (fromNode). Close ends it once: the carrying call is cancelled (cancel),
// the assistant's next Read gives end of input, a waiting fromNode fails.
// Any thread; mu_ guards everything below and is not held while waiting.
class relayPipe : public base::Stream, public std::enable_shared_from_this<relayPipe> {
 public:
  relayPipe(base::Clock& clock, std::function<void()> cancel);

  // The next bytes of the node's lines; 0 once closed.
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Keeps data: each complete line (without its newline) waits for the
  // node, an incomplete last line stays until its newline comes. After
  // Close: the closed-pipe error.
  base::Status Write(std::string_view data) override;
  // The same as Close: the pipe has one end on this side.
  base::Status CloseWrite() override;
  void Close() override;

  // The lines waiting for the node, taken all at once, as soon as there are
  // some or the pipe is closed; an empty list after wait (on the pipe's
  // clock) or when ctx ends first.
  std::vector<std::string> toNode(const base::Context& ctx, base::Clock::Duration wait);
  // Gives the assistant one line of the node and waits until it has been
  // read; the closed-pipe error when the pipe closes first.
  base::Status fromNode(const std::string& line);

 private:
  base::Clock& clock_;
  const std::function<void()> cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;               // guarded by mu_: an incomplete line of the assistant
  std::vector<std::string> waiting_;  // guarded by mu_: complete lines for the node
  std::string fromNode_;              // guarded by mu_: the node's line not read yet
  bool closed_ = false;               // guarded by mu_
};

// Starts the call that carries a pipe (capability "agent", operation "acp"
// with args on node, under ctx) and returns the pipe at once. The node's
// "recv" callbacks are answered with toNode (waiting at most 20 s), its
// progress strings go to fromNode; when the call ends the pipe is closed and
// onEnd runs with the call's error when it failed while ctx still ran (a
// cancelled or expired call ends without error).
std::shared_ptr<relayPipe> openRelayPipe(const base::Context& ctx, std::function<void()> cancel,
                                         std::shared_ptr<relay::Hub> hub, const std::string& node,
                                         boost::json::value args, std::function<void(const base::Status&)> onEnd,
                                         base::Clock& clock);

// The name of the temporary access token of an engine connection:
// "Assistant on computer · chat " and the project id's last 8 characters.
std::string nodeTurnTokenName(const std::string& project);

// The server's hook: opens engine on node for the project in args (what the
// assistant ships: engine, project, skills), with a 12-hour token of the
// node's owner that is deleted when the connection ends.
base::Result<std::shared_ptr<base::Stream>> nodeACP(const Server& s, const std::string& node, const std::string& engine,
                                                    const boost::json::object& args);

// The node's side of one engine connection: serve runs the engine over one
// end of a socket pair under a context that ends with ctx, with the server's
// lines (fetched by "recv" callbacks) as its input and each of its output
// lines sent as a progress string. Answers what serve answered.
base::Status serveRelayPipe(
    const base::Context& ctx, const relay::Call& call,
    const std::function<base::Status(const base::Context&, std::shared_ptr<base::Stream>)>& serve);

// The nodeACP attach step and this computer's capability "agent".
void registerNodeAgent(Registry& r);

}  // namespace pelmar::server::nodes
