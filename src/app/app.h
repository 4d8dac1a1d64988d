// Service start-up and shutdown.
//
// The program entry calls Start, then Serve (on a task of its own), then
// Shutdown when it is told to stop. Start loads the configuration, opens the
// listener (searching for a free port when the usual one is held by another
// program, and recording the port in the data folder's `port` file), builds the
// server core and its HTTP server and prints the banner. Running tells whether
// a Pelmar service already answers at an address; the entry and the port search
// use it.
//
// Threads: Start, Serve and Shutdown are called from the entry's task, except
// that Serve blocks and so runs on a task of its own while Shutdown is called
// from the entry's. Running may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace pelmar::app {

// One serving process's service, owned by the entry. Not copyable.
class Instance {
 public:
  struct Impl;
  explicit Instance(std::unique_ptr<Impl> impl);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Serves until the servers are shut down: ok after an orderly shutdown,
  // else the plain server's error. Called once.
  base::Status Serve();
  // Stops running chats (up to 5 s) and function runs (up to 5 s), closes
  // kept browser windows, shuts the HTTP server down within 3 s and closes
  // the MCP hub. Never fails.
  void Shutdown();

  // The service's web address: "http://" + configured host + ":" + port + "/".
  const std::string& URL() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds a ready instance (listening, not yet serving). `web` is the --web
// folder, or empty for the built-in web application. Only a configuration
// that cannot be loaded (or a deployment this build cannot serve), and a
// listening failure end the start with an error; other problems are reported
// and passed over.
// `clock` (the system's when null) times the HTTP server's idle limit of
// request bodies; tests give a base::ManualClock.
base::Result<std::unique_ptr<Instance>> Start(const std::string& web, base::Clock* clock = nullptr);

// True when a Pelmar service answers at addr ("host:port"): a GET of
// /_velmont/api/status, with 1 s for the whole exchange, whose answer (of any
// status) carries a non-empty X-Velmont or X-Pelmar header.
bool Running(std::string_view addr);

// Writes the program's own printed output (banner, warnings, error lines) to
// standard output (fd 1) or standard error (fd 2) at once, unbuffered, so
// that app mode's copy into logs/app.log keeps it whole and in order.
void Print(int fd, std::string_view text);

}  // namespace pelmar::app
