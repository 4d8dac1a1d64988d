// A bridge for tests whose count of connected profiles is set by the test.
#pragma once

#include <atomic>

#include "extbridge/bridge.h"

namespace pelmar::extbridge {

class FakeBridge : public Bridge {
 public:
  int Connected() override { return connected.load(); }
  std::atomic<int> connected{0};
};

}  // namespace pelmar::extbridge
