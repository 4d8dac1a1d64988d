// An ACME client (RFC 8555) for obtaining certificates from a certificate
// authority: an ECDSA P-256 account key, requests signed as JWS ES256 with the
// authority's replay nonces (a rejected nonce is retried with the fresh one),
// an order for one DNS name, its authorizations answered by HTTP-01 or
// TLS-ALPN-01 through a Solver, polling that follows Retry-After, finalisation
// with a CSR for a new P-256 key, and the PEM chain.
//
// Every answer of the authority is bounded (Options::maxAnswer bytes, no
// redirects followed, https addresses only), so a hostile or broken authority
// yields an error, never a hang or a heap spent on it; every wait ends with
// the Context.
//
// A Client is safe to use from several threads; each Obtain runs on the
// caller's thread. The Solver is called on that thread too.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmar::acme {

enum class Challenge { kHTTP01, kTLSALPN01 };

// "http-01", "tls-alpn-01".
const char* ChallengeName(Challenge c);

// Makes the authority's challenges answerable while one authorization is
// validated: HTTP-01 serves keyAuth at /.well-known/acme-challenge/<token> of
// the plain listener; TLS-ALPN-01 serves ChallengeCertificate(domain, keyAuth)
// to ClientHellos for domain that offer "acme-tls/1".
class Solver {
 public:
  virtual ~Solver() = default;
  virtual base::Status Present(Challenge type, const std::string& domain, const std::string& token,
                               const std::string& keyAuth) = 0;
  virtual void CleanUp(Challenge type, const std::string& domain, const std::string& token) = 0;
};

struct Options {
  // The directory's address (https only).
  std::string directory;
  // PEM roots the authority's address is checked against; empty: the system's.
  std::string caFile;
  // Contact address given when the account is made; may be empty.
  std::string email;
  // The challenges tried, in order of preference; the first one the
  // authority offers is used.
  std::vector<Challenge> challenges = {Challenge::kHTTP01, Challenge::kTLSALPN01};
  // Sleeps between polls run on this clock.
  base::Clock* clock = &base::SystemClock();
  // The largest answer body taken from the authority.
  size_t maxAnswer = 1u << 20;
  // Each request's time limit.
  std::chrono::milliseconds requestTimeout{30000};
  // Waits between polls when the authority gives no Retry-After: the first,
  // doubled at each poll up to the second; and the most the authority may
  // ask for.
  std::chrono::milliseconds firstPoll{100};
  std::chrono::milliseconds pollInterval{1000};
  std::chrono::milliseconds maxPollInterval{60000};
  // Polls of one authorization or order before giving up.
  int maxPolls = 120;
  // Requests repeated after the authority refused their nonce.
  int badNonceRetries = 20;
};

struct Issued {
  std::string chainPEM;  // the leaf first
  std::string keyPEM;    // the leaf's private key (PKCS#8)
};

class Client {
 public:
  // accountKeyPEM: the account's P-256 private key; empty makes a new one
  // (AccountKeyPEM gives it for storing).
  static base::Result<std::unique_ptr<Client>> New(Options options, const std::string& accountKeyPEM = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Orders, validates and fetches a certificate for domain.
  base::Result<Issued> Obtain(const base::Context& ctx, const std::string& domain, Solver& solver);
  std::string AccountKeyPEM() const;
  // The contact address for an account not yet registered by this client.
  void SetEmail(const std::string& email);

  struct State;

 private:
  explicit Client(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The certificate a TLS-ALPN-01 answer shows: self-signed for domain, with
// the critical acmeIdentifier extension holding SHA-256 of keyAuth.
struct KeyPair {
  std::string certPEM;
  std::string keyPEM;
};
base::Result<KeyPair> ChallengeCertificate(const std::string& domain, const std::string& keyAuth);

// A self-signed certificate for names (DNS names or IP addresses), valid for
// `valid`; for tests and for a listener before it has a real certificate.
base::Result<KeyPair> SelfSigned(const std::vector<std::string>& names, std::chrono::seconds valid);

// What the leaf of a PEM chain says.
struct Leaf {
  std::chrono::system_clock::time_point notBefore, notAfter;
  std::string issuer;              // the issuer's common name
  std::string serial;              // lower-case hexadecimal
  std::vector<std::string> names;  // DNS names of its subjectAltName
};
base::Result<Leaf> ParseLeaf(const std::string& chainPEM);

}  // namespace pelmar::acme
