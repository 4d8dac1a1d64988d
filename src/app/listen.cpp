// The main listener: the configured port, or a search for a free one when
// another program holds it, and the port file that records the choice.
#include <algorithm>
#include <string>

#include "app/app.h"
#include "app/internal.h"
#include "base/file_unsynced.h"
#include "base/format.h"
#include "brand/brand.h"
#include "config/config.h"
#include "i18n/i18n.h"

namespace pelmar::app {
namespace {

base::Result<std::unique_ptr<http::Listener>> listenOn(const std::string& host, int port) {
  if (port < 0 || port > 65535) {
    return base::Invalid(base::Format("listen tcp %s:%d: invalid port", host, port));
  }
  return http::Listen(host, static_cast<uint16_t>(port));
}

}  // namespace

base::Result<std::unique_ptr<http::Listener>> listenFrom(config::Config& cfg, int defaultPort) {
  auto ln = listenOn(cfg.Host, cfg.Port);
  if (ln.ok()) {
    // A configured port 0 lets the system choose; the service then lives there.
    if (cfg.Port == 0) cfg.Port = (*ln)->Port();
  } else {
    if (cfg.PortFixed) return ln.error();
    std::string addr = cfg.Addr();
    if (Running(addr)) {
      return i18n::Errorf("已有 Pelmar 在 %s 运行", "Pelmar is already running at %s", addr);
    }
    int wanted = cfg.Port;
    int last = std::min(defaultPort + 99, 65535);
    for (int port = std::max(defaultPort, 1); port <= last; ++port) {
      if (port == wanted) continue;
      cfg.Port = port;
      ln = listenOn(cfg.Host, port);
      if (ln.ok()) break;
    }
    if (!ln.ok()) {
      ln = listenOn(cfg.Host, 0);
      if (!ln.ok()) return ln.error();
      cfg.Port = (*ln)->Port();
    }
    Print(2, base::Format("  ! 端口 %d 被别的程序占用，改用 %d\n", wanted, cfg.Port));
  }
  if (!cfg.PortFixed) {
    // Recorded at every start for the next start and the command-line client;
    // a failed write is ignored. It is not waited onto the disk: a file lost
    // with the system is written again at the next start, and the start does
    // not wait for a busy disk.
    (void)base::ReplaceFileUnsynced(cfg.PortFile(), std::to_string(cfg.Port), 0600);
  }
  return ln;
}

base::Result<std::unique_ptr<http::Listener>> listen(config::Config& cfg) {
  return listenFrom(cfg, brand::DefaultPort());
}

}  // namespace pelmar::app
