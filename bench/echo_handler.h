// The handler of the protocol-peer benchmarks: echoes every request's
// parameters, counts notifications (whose params carry their sequence number
// "n") and the ones that arrive out of order, and with `slow` spins about
// 20 µs per notification.
#pragma once

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>

#include "hoxel/jsonrpc/peer.h"

namespace pelmar::bench {

struct EchoHandler : hoxel::jsonrpc::Handler {
  std::atomic<int64_t> notes{0};
  std::atomic<int64_t> outOfOrder{0};
  bool slow = false;
  base::Result<boost::json::value> HandleRequest(const base::Context&, std::string_view,
                                                 const boost::json::value& params) override {
    return params;
  }
  void HandleNotification(std::string_view, const boost::json::value& params) override {
    if (params.at("n").as_int64() != notes.load()) outOfOrder++;
    notes++;
    if (slow) {
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  }
};

}  // namespace pelmar::bench
