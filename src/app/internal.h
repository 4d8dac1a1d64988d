// Start-up pieces of package app that its tests reach directly.
#pragma once

#include <memory>

#include "base/error.h"
#include "http/http.h"

namespace pelmar::config {
struct Config;
}

namespace pelmar::app {

// Opens the main listener for the configuration. When host:port is taken: a
// fixed port (PortFixed) gives the listening error; a Pelmar service answering
// there gives "Pelmar is already running at %s"; otherwise the ports from
// defaultPort to defaultPort + 99 are tried in rising order, skipping the
// wanted one, then any free port, and cfg.Port is set to the port in use.
// Unless the port is fixed, that port is written to the port file (mode 0600;
// a failed write is ignored).
base::Result<std::unique_ptr<http::Listener>> listenFrom(config::Config& cfg, int defaultPort);

// listenFrom with the edition's default port.
base::Result<std::unique_ptr<http::Listener>> listen(config::Config& cfg);

}  // namespace pelmar::app
