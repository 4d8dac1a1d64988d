// The HTTPS listener: TLS in front of the HTTP server. A TCP listener whose
// connections are handshaken here (SNI and ALPN seen in the ClientHello
// before the certificate is chosen), then handed to Server::Serve as
// ordinary connections whose requests say they came over TLS, with the
// decrypted bytes pumped between the two.
//
// Application protocols offered: "http/1.1" and "acme-tls/1" only (a client
// offering h2 alone gets no protocol and speaks HTTP/1.1). A ClientHello
// offering "acme-tls/1" is answered only with the challenge certificate
// choose() gives for it and gets no application data. Handshakes are
// bounded in number at once and in time; a ClientHello for which choose()
// gives no certificate (no SNI, an unknown name) ends the handshake with an
// alert.
//
// OpenSSL stays inside tls.cpp. choose() runs on the handshake's thread,
// for every handshake: answer from memory.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace pelmar::http {

// A certificate chain (PEM, leaf first) and its private key (PEM).
// Immutable: the front keeps the parsed form of the last ones it saw.
struct TLSCertificate {
  std::string chainPEM;
  std::string keyPEM;
};

struct TLSConfig {
  // The certificate for a ClientHello: its server name (empty without SNI)
  // and whether it asks for "acme-tls/1". nullptr refuses the handshake.
  std::function<std::shared_ptr<const TLSCertificate>(const std::string& serverName, bool acmeTLS)> choose;
  std::chrono::milliseconds handshakeTimeout{10000};
  // Handshakes at once; further connections wait in the listen queue.
  size_t maxHandshakes = 64;
  // Connections after the handshake; further ones are closed.
  size_t maxConnections = 4096;
};

// Opens the HTTPS listener on host:port (port 0 picks a free one); serve it
// with Server::Serve. It is a ConnListener: closing it stops the front, and
// its Serve ends as a ConnListener's does.
base::Result<std::unique_ptr<Listener>> ListenTLS(std::string_view host, uint16_t port, TLSConfig cfg);

}  // namespace pelmar::http
