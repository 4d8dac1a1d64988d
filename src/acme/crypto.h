// The account key's signatures and the certificate requests, over OpenSSL;
// internal to the acme package.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace pelmar::acme::internal {

// A P-256 private key. Immutable once made; safe to share between threads.
class Key {
 public:
  static base::Result<Key> Generate();
  static base::Result<Key> FromPEM(const std::string& pem);
  std::string PEM() const;
  // The public key as a JWK object text, members in the order RFC 7638 asks
  // for the thumbprint ({"crv","kty","x","y"}).
  std::string JWK() const;
  // base64url of SHA-256 of JWK().
  std::string Thumbprint() const;
  // ES256 over data: r and s, 32 bytes each.
  base::Result<std::string> Sign(const std::string& data) const;
  // DER of a certificate request for domain (subject CN and subjectAltName).
  base::Result<std::string> CSR(const std::string& domain) const;

  struct Rep;
  std::shared_ptr<Rep> rep;
};

}  // namespace pelmar::acme::internal
