// Taking the socket out of a connection the server handed over (Hijack), for
// a caller that drives it itself; WebSocket servers on Beast take it as an
// Asio socket instead (http/hijack_asio.h, inside this package).
#pragma once

#include "base/fd.h"
#include "http/http.h"

namespace pelmar::http {

// The socket of h: the Hijacked object then owns nothing (its Read, WriteAll
// and Close fail or do nothing). Empty when h is not one of the server's, or
// its socket was already taken or closed.
base::Fd TakeFd(Hijacked& h);

}  // namespace pelmar::http
