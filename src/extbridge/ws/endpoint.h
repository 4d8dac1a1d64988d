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

class WsEndpoint : public Endpoint {
 public:
  // Listens on a free loopback port under a random path and starts serving.
  static base::Result<std::shared_ptr<WsEndpoint>> Start(std::shared_ptr<WsConn> c, int64_t tab, int64_t window);
  ~WsEndpoint() override;
  WsEndpoint(const WsEndpoint&) = delete;
  WsEndpoint& operator=(const WsEndpoint&) = delete;

  const std::string& URL() const override { return url_; }
  // Closes the client with 1000.
  void Close() override;
  void CloseTab() override;
  void KeepForUser() override;
  std::string Gone() override;

  struct Core;

 private:
  WsEndpoint() = default;
  std::shared_ptr<Core> core_;
  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
  std::string url_;
  std::mutex closeMu_;  // makes Close run once
  bool closed_ = false;
};

}  // namespace pelmar::extbridge
