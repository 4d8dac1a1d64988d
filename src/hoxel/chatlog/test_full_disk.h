// For this package's tests: a write cut short, as on a full disk.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <functional>

namespace hoxel::chatlog::testing {

// Runs f while the files this process writes may grow to at most limit bytes:
// a write past it is cut short there and fails (SIGXFSZ is ignored meanwhile).
inline void WithFileSizeLimit(uintmax_t limit, const std::function<void()>& f) {
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit cut = old;
  cut.rlim_cur = static_cast<rlim_t>(limit);
  if (::setrlimit(RLIMIT_FSIZE, &cut) != 0) {
    std::signal(SIGXFSZ, oldHandler);
    FAIL() << "setrlimit";
  }
  f();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
}

}  // namespace hoxel::chatlog::testing
