// The service launcher: which local service the desktop window shows. A
// service that already answers with the installed program's version is
// reused; one of another version refuses the start; otherwise the installed
// program runs in app mode as a child of the shell, with its standard input
// held open for the shell's life, until it answers its status request.
//
// One Backend per process, made by the shell's start-up. Start runs on the
// web-view library's start task while the splash page shows; Stop once at a
// normal exit; Port, Origin and AppURL from any task at any time (the port is
// published atomically). The lock mu_ guards the child, its input pipe and
// its exit signal; Stop releases it before closing the pipe and waiting.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "desktop/edition.h"
#include "httpc/client.h"
#include "platform/process.h"
#include "webview/webview.h"

namespace pelmar::desktop {

// The service's port: the setting PORT when it reads as a port number, else
// the number in <dataDir>/port (written by the service; white space
// trimmed), else the edition's port.
int ServicePort(const std::string& dataDir, const Edition& ed);

class Backend {
 public:
  // bin: the folder of the service program (<bin>/pelmar); port: the one
  // found at start-up.
  Backend(std::string bin, std::string dataDir, Edition ed, int port,
          platform::Launcher& launcher = platform::RealLauncher(), base::Clock& clock = base::SystemClock());
  // A child still running is left to end by itself: its input closes, which
  // a service in app mode takes as the order to shut down.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  int Port() const { return port_.load(); }
  // "http://127.0.0.1:<port>".
  std::string Origin() const;
  // The web application's address: Origin() + "/_velmont/".
  std::string AppURL() const;
  // The service program, <bin>/pelmar.
  std::string Program() const;

  // One status request to the service on the current port: the answer's
  // object, or nullopt for anything that is not a service's answer.
  std::optional<boost::json::object> Status(const base::Context& ctx) const;
  // Reuses or starts the service and returns the web application's address.
  // Its errors are the texts the user sees in the start-up failure box.
  base::Result<std::string> Start(const base::Context& ctx);
  // Stops the child this shell started, if any: closes its input, gives it
  // 3 s to end, then kills it.
  void Stop();

  // The link hook: shows the address a deep link stands for in the
  // application's first window (waiting up to about 15 s for one to open),
  // or in a new window. A link that is refused is only logged.
  void OpenLink(webview::App& app, const std::string& link, const std::vector<std::string>& schemes,
                const base::Context& ctx);

 private:
  struct exitBox;  // the exit result, for the task that waits for the child

  base::Result<std::string> probeVersion(const base::Context& ctx);
  std::vector<std::string> childEnv() const;

  const std::string bin_, dataDir_;
  const Edition ed_;
  platform::Launcher& launcher_;
  base::Clock& clock_;
  const httpc::Client client_;
  std::atomic<int> port_;

  std::mutex mu_;
  std::shared_ptr<platform::Process> cmd_;  // guarded by mu_
  base::Fd stdin_;                          // guarded by mu_
  std::optional<base::Context> done_;       // guarded by mu_; ends once the child has exited
};

}  // namespace pelmar::desktop
