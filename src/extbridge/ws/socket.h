// The service's side of a WebSocket taken over from an HTTP request: the
// extension's connection and the per-tab endpoint's client. Beast stays
// inside socket.cpp.
#pragma once

#include <memory>

#include "base/error.h"
#include "extbridge/ws/bridge.h"
#include "http/http.h"

namespace pelmar::extbridge {

// Answers r's WebSocket upgrade on its connection and gives the socket (one
// thread of its own, whole frames written one at a time from any thread,
// messages read up to 64 MiB). Fails, having answered 400, when r is not an
// upgrade, or when its connection cannot be taken over.
base::Result<std::shared_ptr<Socket>> AcceptWebSocket(http::ResponseWriter& w, http::Request& r);

}  // namespace pelmar::extbridge
