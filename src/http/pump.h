// Serving byte streams that are not sockets (the streams of a tunnel) with
// the HTTP server as it is: each stream gets a socket pair, one end handed to
// a ConnListener's server, the other pumped to and from the stream.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "http/http.h"

namespace pelmar::http {

// Hands s to l's server as a connection from remoteAddr, waiting as Push
// waits, and pumps it from then on with two threads of a shared set (base
// Workers): the stream's data to the server, the server's answers to the
// stream. Each side's end
// of data reaches the other (the stream's end as the socket's, the server's
// close as CloseWrite); a failure on either side ends both. The stream is
// closed when both directions are done, and at once when the hand-over
// fails.
base::Status ServeStream(const base::Context& ctx, ConnListener& l, std::unique_ptr<base::Stream> s,
                         std::string remoteAddr);

}  // namespace pelmar::http
