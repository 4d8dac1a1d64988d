// The remote-access tunnel seam: on a single computer, one outgoing
// connection to the hosting platform that carries the HTTP connections of the
// user's other devices.
//
// The core builds one client at start-up from the hooks of a Host, starts it,
// and serves what arrives on its Listener with its own request chain (an
// http::Server on that listener). Start returns at once and keeps
// reconnecting in the background until its context ends. The client knows
// nothing of the service: the platform host, the token, the switch and the
// project list come through the hooks, which it calls afresh for each
// attempt, from its own task (a hook must not wait on the client).
//
// tunnel/null.h is a client that never connects; tunnel/fake.h keeps its
// hooks, for tests; the real one (tunnel/ws) is built by the program only.
// Every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"

namespace pelmar::tunnel {

// The hooks of one tunnel.
struct Host {
  // The platform address ("https://…" or "http://…"); empty when the tunnel
  // is not possible now.
  std::function<std::string()> APIHost;
  // The platform access token; empty when not signed in.
  std::function<std::string()> Token;
  std::string MachineID;
  std::string MachineName;
  // This computer's project ids; may be unset (the handshake then names none).
  std::function<std::vector<std::string>()> Projects;
  // The user's switch; unset counts as on.
  std::function<bool()> Enabled;
  // Called in a task of its own after each successful connection; may be unset.
  std::function<void()> OnConnect;
};

// A refusal or kick from the platform: the detail of the error a session
// ended with (base::DetailOf<tunnel::Error>).
struct Error {
  int Status = 0;      // the HTTP status of a refused handshake; 0 for a kick
  std::string Code;    // the platform's reason code
  base::Text Message;  // shown to the user; may be empty
  // Message when it is not empty, else "平台拒绝了连接（<Status> <Code>）".
  std::string Text() const;
  // As the one error type: kind kRefused, this as its detail.
  base::Error AsError() const;
};

class Client {
 public:
  virtual ~Client() = default;
  // Connects and keeps reconnecting in the background.
  virtual void Start(const base::Context& ctx) = 0;
  struct State {
    bool online = false;
    std::optional<base::Error> lastErr;  // the error of the last failed session
  };
  virtual State Status() const = 0;
  // Drops the connection and connects again at once, with the platform host
  // and token as they stand now (after a sign-in, a sign-out or a region
  // switch, or the user's switch). Returns at once.
  virtual void Reconnect() = 0;
  // Where the tunnel's connections arrive, to be served by an http::Server.
  virtual http::ConnListener Listener() = 0;
};

}  // namespace pelmar::tunnel
