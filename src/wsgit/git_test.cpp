#include "wsgit/git.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "testkit/env.h"

namespace pelmar::wsgit {
namespace {

// Points PATH at a folder for the life of the object.
class PathScope : public testkit::ScopedEnv {
 public:
  explicit PathScope(const std::string& path) : testkit::ScopedEnv("PATH", path) {}
};

TEST(GitBin, LookupIsCachedUntilRecheck) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("pelmar-git-" + std::to_string(getpid()));
  fs::create_directories(dir);
  PathScope scope(dir.string());

  Recheck();
  auto missing = gitBin();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::Kind::kNotExist));
  EXPECT_NE(missing.error().Message().find("git"), std::string::npos);

  // A git that appears later is not seen until the lookup is forgotten.
  fs::path git = dir / "git";
  std::ofstream(git) << "#!/bin/sh\n";
  fs::permissions(git, fs::perms::owner_all);
  EXPECT_FALSE(gitBin().ok());
  Recheck();
  auto found = gitBin();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, git.string());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelmar::wsgit
