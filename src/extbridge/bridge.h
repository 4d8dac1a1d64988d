// The browser-extension bridge seam: live connections of the browser
// extension (per Chrome profile), reached by the browser manager.
//
// The core creates one bridge at start-up and gives it to the browser
// manager. Implementations are safe for concurrent use.
//
// NullBridge is this build's bridge: no extension ever connects.
#pragma once

#include <memory>

namespace pelmar::extbridge {

class Bridge {
 public:
  virtual ~Bridge() = default;
  // Number of connected extension profiles.
  virtual int Connected() = 0;
};

// A bridge with an empty connection map and an unbuffered wake-up queue.
std::shared_ptr<Bridge> NewBridge();

}  // namespace pelmar::extbridge
