// Tests that need a real part the install step provides (a PostgreSQL server,
// git, python3, an npm peer): a missing part skips the test with its reason,
// except under continuous integration (CI=true), where it fails the test, so a
// run without its real parts never ends green.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "testkit/env.h"

namespace pelmar::testkit {

// Where the part is missing: `why` says which and why (empty when present).
std::string NeedMessage(const std::string& why);

}  // namespace pelmar::testkit

// In a test body or a fixture's SetUp: when `why` (a std::string) is not
// empty, ends the test as skipped, or as failed under CI.
#define PELMAR_NEED_PART(why)                                                                     \
  do {                                                                                            \
    if (const std::string pelmarNeedWhy_ = (why); !pelmarNeedWhy_.empty()) {                      \
      if (::pelmar::testkit::UnderCI()) FAIL() << ::pelmar::testkit::NeedMessage(pelmarNeedWhy_); \
      GTEST_SKIP() << pelmarNeedWhy_;                                                             \
    }                                                                                             \
  } while (0)
