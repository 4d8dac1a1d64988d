// Test helpers: testkit's temporary folders and file helpers, and every
// test suite starts with Chinese messages (the language before any
// configuration), whatever an earlier suite of the binary chose (a suite's own
// set-up may still pick another).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "i18n/i18n.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"
#include "workfs/fs.h"

namespace pelmar::workfs::testing {

class ChineseAtEverySuiteStart : public ::testing::EmptyTestEventListener {
  void OnTestSuiteStart(const ::testing::TestSuite&) override {
    i18n::SetLocale([] { return std::string("zh"); });
  }
};

inline const bool kChineseListener = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ChineseAtEverySuiteStart);
  return true;
}();

using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

inline base::Context bg() { return base::Context::Background(); }

// The paths of a listing, in its order.
inline std::vector<std::string> paths(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const Entry& e : es) out.push_back(e.Path);
  return out;
}

}  // namespace pelmar::workfs::testing
