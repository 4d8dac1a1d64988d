// Debian's pebble, a test ACME certificate authority, on loopback: with
// pebble-challtestsrv as its resolver, every name resolves to 127.0.0.1, so
// pebble validates HTTP-01 on 127.0.0.1:<httpPort> and TLS-ALPN-01 on
// 127.0.0.1:<tlsPort>. Both programs end with the value.
//
// Belongs to one test; not for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testkit/temp_dir.h"

namespace pelmar::testkit {

struct PebbleOptions {
  int httpPort = 0;  // where HTTP-01 answers are fetched
  int tlsPort = 0;   // where TLS-ALPN-01 answers are fetched
  // The listener's certificate and key (PEM), for 127.0.0.1.
  std::string listenCertPEM, listenKeyPEM;
  // certificateValidityPeriod in seconds; 0 keeps pebble's own.
  long validitySeconds = 0;
  // Extra environment, e.g. "PEBBLE_WFE_NONCEREJECT=50".
  std::vector<std::string> env;
};

class Pebble {
 public:
  explicit Pebble(PebbleOptions o);
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  // Empty once both run and answer; else why not.
  const std::string& error() const { return error_; }
  // "https://127.0.0.1:<p>/dir".
  std::string directory() const;
  // The file of the listener certificate (the roots for talking to pebble).
  std::string caFile() const;
  // The management address ("https://127.0.0.1:<q>"), whose /roots/0 is the
  // issuing root.
  std::string management() const;

 private:
  // One start on ports found free: true once both run and answer.
  bool start(const PebbleOptions& o);
  void stop();

  TempDir dir_;
  int port_ = 0, mgmt_ = 0, dns_ = 0, dnsMgmt_ = 0;
  std::unique_ptr<platform::Process> dnsProc_, proc_;
  std::string error_;
};

// Empty when pebble and pebble-challtestsrv are installed; else why not, for
// PELMAR_NEED_PART.
std::string PebbleMissing();

}  // namespace pelmar::testkit
