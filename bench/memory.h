// Helpers shared by the benchmarks that measure memory: the process's own
// figures from /proc/self/status and a source of bytes that holds none.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/error.h"

namespace pelmar::bench {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 when absent.
inline long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one.
inline void resetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    if (::write(fd, "5", 1) != 1) std::perror("clear_refs");
    ::close(fd);
  }
}

// Delivers n pseudo-random bytes without holding them, through any reader
// interface with Read(char*, size_t) -> Result<size_t>.
template <typename Base>
class GenReader : public Base {
 public:
  explicit GenReader(int64_t n) : left_(n) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    for (size_t i = 0; i < k; i++) buf[i] = static_cast<char>((x_ = x_ * 1103515245 + 12345) >> 16);
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
  uint32_t x_ = 1;
};

}  // namespace pelmar::bench
