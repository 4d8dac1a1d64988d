// The service's side of a WebSocket taken over from an HTTP request: the
// extension's connection and the per-tab endpoint's client, on the ws
// package's sockets.
#pragma once

#include <memory>

#include "base/error.h"
#include "extbridge/ws/bridge.h"
#include "http/http.h"

namespace pelmar::extbridge {

// Answers r's WebSocket upgrade on its connection and gives the socket
// (messages read up to 64 MiB; each message sent as one text frame from one
// bounded queue, written within 10 s of its Send, so that a peer that stops
// reading loses its connection). Fails, having answered 400, when r is not an
// upgrade, or when its connection cannot be taken over.
base::Result<std::shared_ptr<Socket>> AcceptWebSocket(http::ResponseWriter& w, http::Request& r);

}  // namespace pelmar::extbridge
