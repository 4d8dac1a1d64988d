// Keeps the git repositories the service under test reaches on this
// computer. While an OutsideGuard lives, every HTTP(S) request of the git
// programs the test process starts for an address outside the loopback
// range goes to a recorder on 127.0.0.1 instead (git's proxy setting, from
// the environment, names it; loopback addresses and localhost are exempt),
// which refuses it and notes it; and the makers' template and plugin
// catalogs, unless the test named its own, are a loopback fake that has no
// repository. The guard's end fails the test when anything tried to go
// outside.
//
// Make it before the service starts. While guards nest, the innermost one
// records and the outermost one's catalogs stay. Its methods may be called
// from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/env.h"

namespace pelmar::testkit {

class TestServer;

class OutsideGuard {
 public:
  OutsideGuard();
  ~OutsideGuard();
  OutsideGuard(const OutsideGuard&) = delete;
  OutsideGuard& operator=(const OutsideGuard&) = delete;

  // The requests for outside addresses so far, as "CONNECT host:443" or
  // "GET http://host/path".
  std::vector<std::string> Outside() const;
  // How many requests the catalogs' fake got.
  int CatalogRequests() const;
  // The fake's address of a catalog repository ("templates", "plugins").
  std::string CatalogURL(const std::string& kind) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> outside_;  // guarded by mu_
  int catalog_ = 0;                   // guarded by mu_
  std::unique_ptr<TestServer> recorder_;
  ScopedEnv env_;
};

}  // namespace pelmar::testkit
