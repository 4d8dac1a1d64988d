// The browser extension's native-messaging host: the program the browser
// starts for the extension (its first argument the extension's origin),
// which relays every message between the browser's length-prefixed frames on
// standard input and output and one WebSocket to the running service,
// dialling again whenever the service goes away. Beast stays in host.cpp.
//
// RunHost owns standard input and output for its whole run: call it once,
// from the program's main thread, with nothing else writing to standard
// output.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelmar::extbridge {

// The largest frame accepted from the browser, and the largest message given
// to it (the browser refuses larger ones).
inline constexpr size_t kMaxFromBrowser = 64u << 20;
inline constexpr size_t kMaxToBrowser = 1u << 20;

using HostHeaders = std::vector<std::pair<std::string, std::string>>;

// Relays until the browser closes standard input between two frames (an
// Ok), or until a failure ends it: an origin not of the edition's extension
// ids ("unknown extension %q"), a frame over kMaxFromBrowser, or an input
// that ends inside a frame. address ("host:port") and headers are asked
// anew before every dial, so a service restarted on another port, or with a
// new host token, is found.
base::Status RunHost(const std::string& origin, const std::function<std::string()>& address,
                     const std::function<HostHeaders()>& headers);

}  // namespace pelmar::extbridge
