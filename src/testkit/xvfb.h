// A virtual X display for browser tests that need real windows (shown,
// off-screen and kept windows): Xvfb on a free display number, without a
// window manager. Used by one test thread; ends the server when destroyed.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/process.h"

namespace pelmar::testkit {

class Xvfb {
 public:
  Xvfb() = default;
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Why Xvfb cannot run here (empty when it can): for PELMAR_NEED_PART.
  static std::string Unavailable();
  // Starts the server and waits until it takes connections.
  base::Status Start();
  // ":<n>", for DISPLAY.
  const std::string& Display() const { return display_; }
  // Asks the window (an X window id, as xdotool prints it) to close, as a
  // window manager does when the user closes it: the WM_DELETE_WINDOW
  // message. (xdotool's windowclose destroys the window under the program
  // instead.)
  base::Status CloseWindow(const std::string& window) const;

 private:
  std::unique_ptr<platform::Process> proc_;
  std::string display_;
};

}  // namespace pelmar::testkit
