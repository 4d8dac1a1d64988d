// The null extension bridge: no extension ever connects to it. For tests and
// builds that drive no browser.
#pragma once

#include <memory>

#include "extbridge/bridge.h"

namespace pelmar::extbridge {

// Nothing is connected: Pick and Grant give ErrNotConnected, Wait gives
// false at once (no connection can come), and the extension's WebSocket is
// answered 503.
class NullBridge : public Bridge {
 public:
  int Connected() override { return 0; }
  void ServeRequest(const base::Context& ctx, http::ResponseWriter& w, http::Request& r) override;
  std::shared_ptr<Conn> ConnOf(const std::string&) override { return nullptr; }
  std::vector<std::shared_ptr<Conn>> Conns() override { return {}; }
  base::Result<Picked> Pick(const std::string& id, const std::string& url) override;
  std::vector<Profile> Profiles() override { return {}; }
  bool Wait(const base::Context&) override { return false; }
  base::Result<std::shared_ptr<Conn>> Grant(const base::Context&, const std::vector<std::shared_ptr<Conn>>&,
                                            const std::string&, const std::string&) override {
    return ErrNotConnected();
  }
};

std::shared_ptr<Bridge> NewNullBridge();

}  // namespace pelmar::extbridge
