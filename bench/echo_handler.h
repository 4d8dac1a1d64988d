// The handler of the protocol-peer benchmarks: echoes every request's
// parameters, counts notifications (whose params carry their sequence number
// "n") and the ones that arrive out of order, and with `slow` spins about
// 20 µs per notification. And the two figures those benchmarks print, for
// any peer type with Call(ctx, method, params) and Notify(method, &params).
#pragma once

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "hoxel/jsonrpc/peer.h"
#include "memory.h"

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

// Calls method with params n times in all from `callers` threads at once and
// prints the round trips per second under label.
template <typename Peer>
void printRoundTrips(const char* label, Peer& a, const char* method, const boost::json::value& params, int n,
                     int callers) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int c = 0; c < callers; c++)
    ts.emplace_back([&] {
      for (int i = 0; i < n / callers; i++)
        if (!a.Call(base::Context::Background(), method, params).ok()) failed++;
    });
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-12s %d caller%s: %8.0f round trips/s (%d calls in %.2f s, %d failed)\n", label, callers,
              callers == 1 ? " " : "s", n / secs, n, secs, failed.load());
}

// Sends n notifications of method (params(i) carries "n": i) from a to the
// handler hb of the other end, waits until all arrived, and prints the times,
// the ones out of order and the resident memory before and at its peak.
template <typename Peer>
void printNotifications(Peer& a, const EchoHandler& hb, const char* method, int n,
                        const std::function<boost::json::value(int)>& params) {
  resetPeak();
  const long before = statusKiB("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) {
    const boost::json::value p = params(i);
    if (!a.Notify(method, &p).ok()) {
      std::printf("notify failed\n");
      return;
    }
  }
  const double sent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  while (hb.notes.load() < n) std::this_thread::yield();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = statusKiB("VmHWM:");
  std::printf(
      "%d notifications, %s handler: sent in %.2f s, handled in %.2f s (%.0f/s), %lld out of order; "
      "RSS %ld KiB before, peak %ld KiB (+%ld KiB)\n",
      n, hb.slow ? "slow (20 us)" : "fast", sent, secs, n / secs, static_cast<long long>(hb.outOfOrder.load()), before,
      peak, peak - before);
}

}  // namespace pelmar::bench
