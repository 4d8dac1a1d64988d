// Test helpers: testkit's temporary folders, small file helpers, and every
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

using testkit::TempDir;

// Writes a file on the local disk, creating its parents.
inline void PutFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string GetFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


inline base::Context bg() { return base::Context::Background(); }

// The paths of a listing, in its order.
inline std::vector<std::string> paths(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const Entry& e : es) out.push_back(e.Path);
  return out;
}

}  // namespace pelmar::workfs::testing
