// The browser-manager seam: the Chrome manager held by the service core for
// function runs and the user's kept windows.
//
// Created once by the core with its folder (<data>/browser) and the
// outbound-address check; the extension bridge is given to it afterwards.
// Every operation may be called from any thread.
//
// NullManager is this build's manager: it drives no browser, so no window is
// ever kept and CloseKept has nothing to close.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace pelmar::extbridge { class Bridge; }

namespace pelmar::browser {

// The outbound-address check: none for an allowed host, else the refusal.
using HostCheck = std::function<base::Status(const std::string& host)>;

class Manager {
 public:
  virtual ~Manager() = default;
  // Closes every browser window kept open for the user.
  virtual void CloseKept() = 0;
  // Gives the manager the extension bridge.
  virtual void SetExt(std::shared_ptr<extbridge::Bridge> ext) = 0;
};

struct ManagerOptions {
  std::string Dir;        // <data>/browser
  HostCheck CheckHost;    // the outbound-address check
};

// A manager with empty busy and kept maps.
std::shared_ptr<Manager> NewManager(ManagerOptions opts);

// Starts the installed Chrome (or Edge) with no arguments; an error when none
// is found.
base::Status LaunchUserChrome();

}  // namespace pelmar::browser
