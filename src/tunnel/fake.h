// A tunnel client for tests: it keeps the hooks it was made with, counts its
// starts and reconnects, and reports the state a test sets; what a test
// pushes on its listener reaches the core's tunnel server.
#pragma once

#include <atomic>
#include <mutex>

#include "tunnel/client.h"

namespace pelmar::tunnel {

class FakeClient : public Client {
 public:
  explicit FakeClient(Host h) : host(std::move(h)) {}
  void Start(const base::Context&) override { ++started; }
  State Status() const override {
    std::lock_guard<std::mutex> l(mu);
    return state;
  }
  void Reconnect() override { ++reconnects; }
  http::ConnListener Listener() override { return listener; }

  const Host host;
  std::atomic<int> started{0};
  std::atomic<int> reconnects{0};
  http::ConnListener listener;
  mutable std::mutex mu;
  State state;  // guarded by mu
};

}  // namespace pelmar::tunnel
