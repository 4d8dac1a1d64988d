// The per-tab DevTools endpoint: for one tab of one extension connection, a
// WebSocket server on a loopback port that behaves like a browser holding a
// single page, so the DevTools client drives the user's tabs as it drives
// the automation profiles' pages. Browser- and target-level methods are
// answered here; page commands go to the extension's cdp call, and the
// extension's events for the tab come back as DevTools events.
//
// One client only, for the endpoint's life. All members are safe from any
// thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "extbridge/ws/bridge.h"

namespace pelmar::http {
class Server;
}

namespace pelmar::extbridge {

class Endpoint {
 public:
  // Listens on a free loopback port under a random path and starts serving.
  static base::Result<std::shared_ptr<Endpoint>> Start(std::shared_ptr<Conn> c, int64_t tab, int64_t window);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // "ws://127.0.0.1:<port>/devtools/browser/<32 hex>".
  const std::string& URL() const { return url_; }
  // Once: stops the tab's events, closes the client (1000) and the server.
  void Close();
  // Gives the tab back to the user when KeepForUser was called, else
  // closes it (5 s of their own).
  void CloseTab();
  void KeepForUser();
  // Why the tab can no longer be driven (it went to a site not allowed, or
  // the debugger was detached); empty while it is there or when it was
  // simply closed.
  std::string Gone();

  struct Core;

 private:
  Endpoint() = default;
  std::shared_ptr<Core> core_;
  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
  std::string url_;
  std::mutex closeMu_;  // makes Close run once
  bool closed_ = false;
};

}  // namespace pelmar::extbridge
