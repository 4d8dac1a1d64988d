// The browser-extension bridge seam: live connections of the browser
// extension (per Chrome profile), reached by the browser manager.
//
// The core creates one bridge at start-up and gives it to the browser
// manager. Implementations are safe for concurrent use.
//
// The program makes the bridge (extbridge/null.h is this build's) and gives
// it to the core; extbridge/fake.h is a bridge of a set count for tests.
#pragma once

#include <memory>

namespace pelmar::extbridge {

class Bridge {
 public:
  virtual ~Bridge() = default;
  // Number of connected extension profiles.
  virtual int Connected() = 0;
};

}  // namespace pelmar::extbridge
