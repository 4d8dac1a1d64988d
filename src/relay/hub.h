// The node-hub seam: in a server deployment, users' computers (nodes) connect
// to the hub over a WebSocket at "/_velmont/api/nodes/connect".
//
// Created once by the core in a server deployment with the node-token check
// as its authentication hook. ServeHTTP runs on request threads.
//
// This build has no node hub: the core holds none, so the node path is routed
// to the API table like any other. relay/null.h answers every node as not
// available; relay/fake.h records what reaches it, for tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/http.h"

namespace pelmar::relay {

class Hub {
 public:
  virtual ~Hub() = default;
  virtual void ServeHTTP(http::ResponseWriter& w, http::Request& r) = 0;
};

// Checks a node token; true when it is valid.
using AuthFn = std::function<bool(const std::string& token)>;

}  // namespace pelmar::relay
