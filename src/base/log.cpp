#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace pelmar::base {
namespace {
std::atomic<int> g_saved{-1};
std::atomic<int> g_override{-1};
}  // namespace

void InitLog() {
  if (g_saved.load() >= 0) return;
  int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (fd >= 0) g_saved.store(fd);
}

void SetLogFd(int fd) { g_override.store(fd); }

void LogLine(std::string_view line) {
  int fd = g_override.load();
  if (fd < 0) fd = g_saved.load();
  if (fd < 0) fd = 2;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp);
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace pelmar::base
