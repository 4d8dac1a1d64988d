// Helpers shared by the configuration tests: testkit's temporary folders and
// environment guards, and writing a file with its parents.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "config/config.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace pelmar::config::testenv {

using testkit::ScopedEnv;
using testkit::TempDir;

// Publishes settings changed by `change`, without writing config.json.
inline void Tweak(Config& c, const std::function<void(Settings&)>& change) {
  Settings s = *c.Current();
  change(s);
  c.Set(std::move(s));
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(p, text, 0644).ok());
}

}  // namespace pelmar::config::testenv
