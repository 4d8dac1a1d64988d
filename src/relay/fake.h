// A node hub for tests that records the paths reaching it and answers 200.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "relay/hub.h"

namespace pelmar::relay {

class FakeHub : public Hub {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      paths.push_back(r.path);
    }
    w.WriteHeader(200);
  }

  std::mutex mu;
  std::vector<std::string> paths;  // guarded by mu
};

}  // namespace pelmar::relay
