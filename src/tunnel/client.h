// The remote-access tunnel seam: on a single computer, a connection to the
// hosting platform that carries requests of the user's other devices.
//
// The core builds one client at start-up, starts it, and serves what arrives
// through it with its own request chain. Start returns at once and keeps
// reconnecting in the background until its context ends.
//
// This build has no tunnel: the program gives the core no tunnel factory, so
// the routes kept for a tunnel client stay closed. tunnel/null.h is a client
// that never connects; tunnel/fake.h keeps its options, for tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "http/http.h"

namespace pelmar::tunnel {

class Client {
 public:
  virtual ~Client() = default;
  // Connects and keeps reconnecting in the background.
  virtual void Start(const base::Context& ctx) = 0;
  // Drops the connection and connects again at once, with the platform host
  // and token as they stand now (after a sign-in, a sign-out or a region
  // switch). Returns at once; safe from any thread.
  virtual void Reconnect() = 0;
};

struct Options {
  std::string Host;                    // platform host
  std::function<std::string()> Token;  // the platform token of that host
  std::string MachineID;
  std::string MachineName;
  std::function<std::vector<std::string>()> Projects;  // this computer's projects
  http::Handler Serve;                                 // serves a tunnelled request
};

}  // namespace pelmar::tunnel
