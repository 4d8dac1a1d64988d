// A tunnel client for tests: it keeps the options it was made with and counts
// its starts and reconnects; opts.Serve hands a request to the core as a tunnelled one would be.
#pragma once

#include <atomic>

#include "tunnel/client.h"

namespace pelmar::tunnel {

class FakeClient : public Client {
 public:
  explicit FakeClient(Options o) : opts(std::move(o)) {}
  void Start(const base::Context&) override { ++started; }
  void Reconnect() override { ++reconnects; }

  const Options opts;
  std::atomic<int> started{0};
  std::atomic<int> reconnects{0};
};

}  // namespace pelmar::tunnel
