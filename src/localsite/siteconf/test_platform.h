// A loopback stand-in for the hosting platform's system_info address, for
// tests of the render configuration: it answers both system_info paths with
// the configuration set, or fails while down, and counts what it was asked.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/http_peer.h"

namespace pelmar::localsite::siteconf {

class TestPlatform {
 public:
  TestPlatform()
      : server_([this](const testkit::TestRequest& r, testkit::TestConn& c) {
          std::lock_guard<std::mutex> lock(mu);
          paths.push_back(r.target);
          if (down) return c.Respond(503, {}, "down");
          if (!redirect.empty()) return c.Respond(302, {{"Location", redirect}}, "");
          if (r.target != "/api/tr/system_info" && r.target != "/api/r/system_info") return c.Respond(404, {}, "");
          if (r.target == "/api/tr/system_info" && trMissing) return c.Respond(404, {}, "");
          c.Respond(200, {{"Content-Type", "application/json"}}, body);
        }) {}

  // The platform's address: plain http on loopback.
  std::string address() const { return server_.URL(""); }
  int requests() const { return server_.requests(); }

  std::mutex mu;
  bool down = false;       // guarded by mu: every request fails with 503
  bool trMissing = false;  // guarded by mu: the first path answers 404
  std::string redirect;    // guarded by mu: every request is sent there
  std::string body =       // guarded by mu
      R"({"version":"1","render_config":{"import_map":{"react":"https://cdn.example/react@19","gsap":"https://cdn.example/gsap@3"},)"
      R"("dev_import_map":{},"ignore_import_map":["react"]}})";
  std::vector<std::string> paths;  // guarded by mu: request targets in order

 private:
  testkit::TestServer server_;
};

}  // namespace pelmar::localsite::siteconf
