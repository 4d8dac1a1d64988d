#include "platform/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace pelmar::platform {

namespace {

// What a signal handler needs to put the terminal back: plain data, written
// before the handlers are installed.
struct saved {
  int fd = -1;
  struct termios mode {};
};
saved gSaved;
volatile sig_atomic_t gActive = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Restores the terminal, then lets the signal do what it would have done.
void restoreAndRaise(int sig) {
  if (gActive) ::tcsetattr(gSaved.fd, TCSANOW, &gSaved.mode);
  gActive = 0;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool IsConsole(int fd) { return ::isatty(fd) == 1; }

base::Result<std::string> WithoutEcho(int fd, const std::function<base::Result<std::string>()>& read) {
  struct termios mode {};
  if (::tcgetattr(fd, &mode) != 0) return base::FromErrno(errno, "tcgetattr");
  gSaved.fd = fd;
  gSaved.mode = mode;

  struct sigaction act {}, old[std::size(kEndingSignals)];
  act.sa_handler = restoreAndRaise;
  ::sigemptyset(&act.sa_mask);
  gActive = 1;
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &act, &old[i]);

  struct termios quiet = mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  base::Result<std::string> out = base::Other("");
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    out = base::FromErrno(errno, "tcsetattr");
  } else {
    out = read();
    ::tcsetattr(fd, TCSANOW, &mode);
  }
  gActive = 0;
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &old[i], nullptr);
  return out;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace pelmar::platform
