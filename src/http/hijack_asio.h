// Handing a hijacked connection's socket to Asio (WebSocket upgrades with
// Beast). Heavy, and private to the http package: other packages take the
// descriptor with TakeFd (http/hijack_fd.h).
//
//   auto h = w.Hijack();
//   std::string early = h->Buffered();   // bytes the client sent after the head
//   auto sock = http::TakeSocket(*h, ioc.get_executor());
//   boost::beast::websocket::stream<tcp::socket> ws(std::move(*sock));
//
// After TakeSocket the Hijacked object no longer owns the connection; its Read,
// WriteAll and Close fail or do nothing.
#pragma once

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/http.h"

namespace pelmar::http {

// Moves the connection into an Asio socket bound to `ex`. Empty when the object
// is not one of the server's, or the socket was already taken or closed.
std::optional<boost::asio::ip::tcp::socket> TakeSocket(Hijacked& h, const boost::asio::any_io_executor& ex);

}  // namespace pelmar::http
