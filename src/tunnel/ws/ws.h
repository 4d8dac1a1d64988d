// The remote-access tunnel over a WebSocket to the platform and yamux inside
// it: the platform opens one stream per HTTP connection of a remote browser,
// and the client hands each to its listener.
//
// The client's loop dials /api/u/velmont/tunnel of the platform host with the
// bearer token and this computer's identity, runs the multiplexer's server
// role over the WebSocket's binary messages, and reconnects after 1 s,
// doubling to 60 s (to 600 s after the platform refused or kicked the
// connection); a session that lasted over 60 s is followed by a 1 s wait.
// While the switch is off or the platform offers no tunnel it tests again
// every 60 s. Reconnect drops the session and tries again at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "tunnel/client.h"

namespace pelmar::tunnel::ws {

struct Options {
  // The clock of the back-off and of the multiplexer's timers (it outlives
  // the client); null for the system's.
  base::Clock* clock = nullptr;
};

std::shared_ptr<Client> NewClient(Host h, Options o = {});

// The tunnel's address for a platform host: "https://" becomes "wss://",
// "http://" "ws://", and /api/u/velmont/tunnel follows.
std::string ConnectURL(std::string host);

// The platform's refusal of a handshake answered status (none below 400),
// from its body's "code", "reason", "message" and "msg" (at most 64 KiB
// read; a body that is no JSON object leaves them empty); a 401 without a
// code or a message gets "unauthorized" and the expired-authorisation text.
std::optional<Error> RefusalOf(int status, std::string_view body);

// The kick of a WebSocket that ended with close code and reason: none unless
// the code is 4001.
std::optional<Error> KickOf(int code, const std::string& reason);

namespace internal {

// One session until it ends: the error it ended with. It calls online()
// once it is up.
using SessionFn = std::function<base::Error(const base::Context& ctx, const std::function<void()>& online)>;

// A client whose sessions are run by fn (tests of the loop).
std::shared_ptr<Client> NewClientWith(Host h, Options o, SessionFn fn);

}  // namespace internal

}  // namespace pelmar::tunnel::ws
