// The node-hub seam: in a server deployment, users' computers (nodes) connect
// to the hub over a WebSocket at "/_velmont/api/nodes/connect".
//
// Created once by the core in a server deployment with the node-token check
// as its authentication hook. ServeHTTP runs on request threads.
//
// This build has no node hub: NewHub gives none, so the node path is routed
// to the API table like any other.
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

// The hub with that check and an empty node map; null in a build without nodes.
std::shared_ptr<Hub> NewHub(AuthFn auth);

}  // namespace pelmar::relay
