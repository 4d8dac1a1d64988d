// Listening sockets: Listen opens one for the server.
#include <fcntl.h>

#include <cerrno>

#include <boost/asio/ip/v6_only.hpp>

#include "http/server_impl.h"

namespace pelmar::http {

using internal::TcpListener;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Turns a failed step (op) into an error whose kind callers can act on, such as kExist for a port
// in use. The errno values are compared only in the system category, since the same numbers mean
// other things elsewhere.
base::Error listenError(const std::string& addr, const char* op, const beast::error_code& ec) {
  int e = ec.value();
  std::string msg = "listen tcp " + addr + ": " + op + ": " + ec.message();
  if (ec.category() == boost::system::system_category()) {
    if (e == EADDRINUSE) return base::Error(base::Kind::kExist, msg);
    if (e == EACCES || e == EPERM) return base::Error(base::Kind::kRefused, msg);
    if (e == EADDRNOTAVAIL) return base::Error(base::Kind::kNotExist, msg);
  }
  return base::Error(base::Kind::kIO, msg);
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listen(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // An IPv6 literal loses its brackets for parsing and gets them back in messages: "[::1]" is
  // parsed as "::1" and shown as "[::1]:80".
  std::string shown = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
  auto ioc = std::make_unique<asio::io_context>();
  beast::error_code ec;

  // The address: a literal, all interfaces, or a name (IPv4 preferred, as Go).
  std::vector<tcp::endpoint> eps;
  if (h.empty()) {
    // The IPv6 socket also takes IPv4 clients, so the IPv4 endpoint is only a fallback for when
    // this one fails.
    eps.emplace_back(tcp::v6(), port);
    eps.emplace_back(tcp::v4(), port);
  } else {
    auto a = asio::ip::make_address(h, ec);
    if (!ec) {
      eps.emplace_back(a, port);
    } else {
      tcp::resolver res(*ioc);
      auto found = res.resolve(h, std::to_string(port), ec);
      if (ec) return base::Error(base::Kind::kIO, "listen tcp " + shown + ": lookup " + h + ": " + ec.message());
      for (const auto& e : found) {
        if (e.endpoint().address().is_v4()) eps.push_back(e.endpoint());
      }
      for (const auto& e : found) {
        if (e.endpoint().address().is_v6()) eps.push_back(e.endpoint());
      }
      if (eps.empty()) return base::Error(base::Kind::kIO, "listen tcp " + shown + ": no address");
      // Only the first address is tried, an IPv4 one if there is any.
      eps.resize(1);
    }
  }

  std::optional<base::Error> lastErr;
  for (const auto& ep : eps) {
    auto acc = std::make_unique<tcp::acceptor>(*ioc);
    acc->open(ep.protocol(), ec);
    if (ec) {
      lastErr = listenError(shown, "socket", ec);
      continue;
    }
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    // Must come before bind, which fixes the socket's address family behaviour.
    if (h.empty() && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
    acc->bind(ep, ec);
    if (ec) {
      lastErr = listenError(shown, "bind", ec);
      // A taken port ends the search; falling back to IPv4 could hide the conflict.
      if (ec.value() == EADDRINUSE) break;
      continue;
    }
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastErr = listenError(shown, "listen", ec);
      continue;
    }
    ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC);
    // The acceptor refers to the io_context, so the listener takes ownership of both.
    return std::unique_ptr<Listener>(new TcpListener(std::move(ioc), std::move(acc)));
  }
  // Set by now: eps is never empty, and each failed attempt stores its error.
  return *lastErr;
}

}  // namespace pelmar::http
