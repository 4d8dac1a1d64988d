// A bridge for tests whose count of connected profiles is set by the test;
// otherwise nothing is connected.
#pragma once

#include <atomic>

#include "extbridge/null.h"

namespace pelmar::extbridge {

class FakeBridge : public NullBridge {
 public:
  int Connected() override { return connected.load(); }
  std::atomic<int> connected{0};
};

}  // namespace pelmar::extbridge
