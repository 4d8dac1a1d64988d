/*
 * Runs one HTTP server as both git's proxy and the fake catalog host, and tells the two roles
 * apart by the form of the request target. The constructor starts it before setting the
 * environment, because the settings carry its port. Its handler and the accessors share the notes
 * under one mutex, and the destructor turns each noted request into a test failure.
 */
#include "testkit/outside.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/format.h"
#include "testkit/http_peer.h"

namespace pelmar::testkit {

OutsideGuard::OutsideGuard() {
  recorder_ = std::make_unique<TestServer>([this](const TestRequest& r, TestConn& c) {
    std::lock_guard<std::mutex> lk(mu_);
    // A proxy request names its host: a tunnel (CONNECT) or an absolute address.
    if (r.method == "CONNECT" || !base::HasPrefix(r.target, "/")) {
      outside_.push_back(r.method + " " + r.target);
      c.Respond(403, {}, "");
      return;
    }
    // Loopback addresses skip the proxy, so a catalog request arrives with a plain path such as
    // /catalog/plugins.git/info/refs.
    ++catalog_;
    c.Respond(404, {}, "");
  });
  // git's own configuration from the environment names the proxy; loopback
  // addresses stay direct.
  env_.Set("GIT_CONFIG_COUNT", "1");
  env_.Set("GIT_CONFIG_KEY_0", "http.proxy");
  env_.Set("GIT_CONFIG_VALUE_0", "http://127.0.0.1:" + std::to_string(recorder_->port()));
  for (const char* name : {"NO_PROXY", "no_proxy"}) env_.Set(name, "127.0.0.0/8,localhost,::1");
  for (const char* kind : {"TEMPLATES", "PLUGINS"}) {
    const std::string setting = std::string(kind) + "_REPO";
    // A value under either prefix counts as already chosen.
    if (base::Getenv("PELMAR_" + setting).empty() && base::Getenv("VELMONT_" + setting).empty())
      env_.Set("PELMAR_" + setting, CatalogURL(base::ToLower(kind)));
  }
}

OutsideGuard::~OutsideGuard() {
  for (const std::string& r : Outside()) ADD_FAILURE() << "the service tried to reach outside this computer: " << r;
}

std::vector<std::string> OutsideGuard::Outside() const {
  std::lock_guard<std::mutex> lk(mu_);
  return outside_;
}

int OutsideGuard::CatalogRequests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return catalog_;
}

std::string OutsideGuard::CatalogURL(const std::string& kind) const {
  return recorder_->URL("/catalog/" + kind + ".git");
}

}  // namespace pelmar::testkit
