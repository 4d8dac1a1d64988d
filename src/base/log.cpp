#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/io.h"

namespace pelmar::base {
namespace {
std::atomic<int> g_saved{-1};
std::atomic<int> g_override{-1};
std::atomic<bool> g_micro{false};

// Writes in progress, counted in the phase they began in: SetLogFd flips the
// phase and waits for the old one's writers, so once it returns nothing
// writes to the descriptor it replaced (which its caller may close). A write
// costs two uncontended-in-practice counter updates; no lock.
std::atomic<unsigned> g_phase{0};
std::atomic<int> g_writers[2];
std::mutex g_setMu;  // one SetLogFd at a time

// Control characters would let a logged value (a request's path, a header)
// start a forged line or put a NUL into the log: they are written escaped.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}
}  // namespace

void InitLog() {
  if (g_saved.load() >= 0) return;
  int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (fd >= 0) g_saved.store(fd);
}

void SetLogFd(int fd) {
  std::lock_guard<std::mutex> lock(g_setMu);
  g_override.store(fd);
  const unsigned old = g_phase.fetch_add(1) & 1;
  // A writer that read the old phase either counted itself before this
  // check or reads the new descriptor: each write is one short call.
  while (g_writers[old].load() != 0) std::this_thread::yield();
}

void SetLogMicroseconds(bool on) { g_micro.store(on); }

void LogLine(std::string_view line) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  char stamp[48];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  if (g_micro.load()) n += std::snprintf(stamp + n, sizeof stamp - n, ".%06ld", ts.tv_nsec / 1000);
  std::string out(stamp, n);
  out.push_back(' ');
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  appendEscaped(out, line);
  out.push_back('\n');
  std::atomic<int>& writers = g_writers[g_phase.load() & 1];
  writers.fetch_add(1);
  int fd = g_override.load();
  if (fd < 0) fd = g_saved.load();
  if (fd < 0) fd = 2;
  // Nowhere left to report a failing log stream.
  (void)WriteAllErrno(fd, out.data(), out.size());
  writers.fetch_sub(1);
}

void Fatal(std::string_view line) {
  LogLine(line);
  std::abort();
}

}  // namespace pelmar::base
