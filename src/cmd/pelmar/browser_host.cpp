// The browser extension's native-messaging host: the browser starts the
// program with the extension's origin, and the host relays its messages to
// the service running on this computer. Standard output carries the frames
// only: the logger writes to standard error.
#include <string>

#include "brand/brand.h"
#include "cmd/pelmar/entry.h"
#include "config/config.h"
#include "extbridge/host_token.h"
#include "extbridge/ws/host.h"

namespace pelmar::cmd {

namespace {

// The service's address and data folder as the configuration gives them now
// (the port file of the running service included); without a configuration,
// the edition's port on this computer and the default data folder.
struct serviceSpot {
  std::string addr, dataDir;
};

serviceSpot findService() {
  if (auto cfg = config::Load(); cfg.ok()) return {(*cfg)->LocalAddr(), (*cfg)->Dir};
  return {"127.0.0.1:" + std::to_string(brand::DefaultPort()), brand::DataDir()};
}

}  // namespace

base::Status runBrowserHost(const std::string& origin) {
  auto address = [] { return findService().addr; };
  auto headers = [] {
    extbridge::HostHeaders h{{"X-Pelmar", "1"}};
    // Without a token the service refuses the socket, and the host dials again.
    if (auto token = extbridge::ReadHostToken(findService().dataDir); token.ok())
      h.emplace_back(std::string(extbridge::kHostTokenHeader), *token);
    return h;
  };
  return extbridge::RunHost(origin, address, headers);
}

}  // namespace pelmar::cmd
