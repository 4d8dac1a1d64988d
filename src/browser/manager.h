// The browser-manager seam: the Chrome manager held by the service core for
// function runs and the user's kept windows.
//
// Created once by the core with its folder (<data>/browser) and the
// outbound-address check; the extension bridge is given to it afterwards.
// Every operation may be called from any thread.
//
// The program makes the manager (browser/null.h is this build's) and gives it
// to the core; browser/fake.h is a counting manager for tests.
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
  // Starts the installed Chrome (or Edge) with no arguments, for the user;
  // an error when none is found.
  virtual base::Status LaunchUserChrome() = 0;
};

struct ManagerOptions {
  std::string Dir;        // <data>/browser
  HostCheck CheckHost;    // the outbound-address check
};

}  // namespace pelmar::browser
