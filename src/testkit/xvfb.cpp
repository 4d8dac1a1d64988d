#include "testkit/xvfb.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>

#include "base/fd.h"
#include "platform/platform.h"

namespace pelmar::testkit::internal {
// In xvfb_x11.cpp, apart from our headers (Xlib defines Status and Bool as macros):
// the error's text, empty when the message was sent.
std::string SendDeleteWindow(const std::string& display, unsigned long window);
}  // namespace pelmar::testkit::internal

namespace pelmar::testkit {

std::string Xvfb::Unavailable() {
  return platform::LookPath("Xvfb").ok() ? "" : "Xvfb is not installed (tools/install-deps.sh installs xvfb)";
}

Xvfb::~Xvfb() {
  if (proc_) (void)proc_->KillTree(std::chrono::milliseconds(2000));  // it is gone either way
}

base::Status Xvfb::Start() {
  // Xvfb picks a free display and writes its number to descriptor 3 once it
  // takes connections.
  PELMAR_ASSIGN(base::Pipe p, base::NewPipe());
  // -noreset: an X server resets when its last client leaves, and refuses
  // connections meanwhile; tests open and close their programs' windows.
  platform::Command cmd("Xvfb", {"-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset"});
  cmd.extraFds = {p.write.get()};
  PELMAR_ASSIGN(proc_, platform::RealLauncher().Start(cmd));
  p.write.reset();
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Timeout("Xvfb did not start in time");
    pollfd pf{p.read.get(), POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(p.read.get(), buf, sizeof buf);
    if (n <= 0) return base::Other("Xvfb ended before it took connections");
    got.append(buf, static_cast<size_t>(n));
  }
  display_ = ":" + got.substr(0, got.find('\n'));
  return base::Ok();
}

base::Status Xvfb::CloseWindow(const std::string& window) const {
  unsigned long id = 0;
  try {
    id = std::stoul(window);
  } catch (const std::exception&) {
    return base::Invalid("not a window id: " + window);
  }
  std::string err = internal::SendDeleteWindow(display_, id);
  if (!err.empty()) return base::IOError(err);
  return base::Ok();
}

}  // namespace pelmar::testkit
