// What the files of the page family share; not for other packages.
#pragma once

#include <chrono>
#include <string>

#include "http/http.h"

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::pages {

// The sandbox every previewed answer carries.
inline constexpr const char* kPreviewCSP =
    "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";

// Where a port preview request goes: the local port, the path and query to
// ask for, the fields to send (already without the service's credentials and
// forwarding fields), and the address prefix its answers' paths get.
struct PortTarget {
  int port = 0;
  std::string target;
  http::Header header;
  std::string prefix;
};

// A non-blocking TCP connection to 127.0.0.1:port made within limit (the
// caller closes it); -1 when none was made.
int dialLoopback(int port, std::chrono::milliseconds limit);
// Whether the request asks to switch protocols (a WebSocket).
bool isUpgrade(const http::Request& r);
// Passes an upgrade request to the local service and, once it switches
// protocols, joins the two connections until either ends or r.ctx does. An
// answer other than 101 is the proxy's 502.
void proxyUpgrade(http::ResponseWriter& w, http::Request& r, const PortTarget& t);

// The project-file and local-port previews.
void registerPreviews(Registry& r);
// The fetch and image proxies.
void registerProxies(Registry& r);
void registerImageProxy(Registry& r);

}  // namespace pelmar::server::pages
