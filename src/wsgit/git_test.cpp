#include "wsgit/git.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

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

// git -C dir args…, its standard output trimmed of the last line feed.
std::string git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir});
  auto out = platform::Run(base::Context::Background(), platform::RealLauncher(), platform::Command("git", args));
  if (!out.ok()) return "";
  std::string text = out->out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class Commits : public ::testing::Test {
 protected:
  void SetUp() override {
    Recheck();
    PELMAR_NEED_PART(Available().ok() ? "" : "git is not installed");
  }
  testkit::TempDir dir{"wsgit"};
};

// A fresh folder becomes a repository whose first commit holds what is
// there; a change is committed with the message given; nothing changed
// commits nothing.
TEST_F(Commits, CommitsPendingChangesOnly) {
  dir.Write("a.txt", "a");
  ASSERT_TRUE(Ensure(dir.str()).ok());
  EXPECT_EQ(base::ReadFile(dir.path() / ".gitignore").value(), ".lumbra/\nAGENTS.md\n");
  EXPECT_EQ(git(dir.str(), {"log", "--format=%s"}), "初始化：从 lumbra 拉下来的运营后台");
  EXPECT_EQ(git(dir.str(), {"ls-files"}), ".gitignore\na.txt");

  auto none = Commit(dir.str(), "nothing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  dir.Write("hello.txt", "hi");
  auto second = Commit(dir.str(), "助手：写文件");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(*second);
  EXPECT_EQ(git(dir.str(), {"log", "-1", "--format=%s"}), "助手：写文件");
  EXPECT_EQ(git(dir.str(), {"show", "--name-only", "--format=", "HEAD"}), "hello.txt");
}

// While a merge is in progress, a file still holding conflict markers stops
// every commit, with nothing staged; once resolved, the commit concludes the
// merge.
TEST_F(Commits, ConflictMarkersStopTheCommit) {
  dir.Write("page.md", "base\n");
  ASSERT_TRUE(Commit(dir.str(), "base").ok());
  std::string main = git(dir.str(), {"rev-parse", "--abbrev-ref", "HEAD"});
  git(dir.str(), {"checkout", "-q", "-b", "incoming"});
  dir.Write("page.md", "theirs\n");
  ASSERT_TRUE(Commit(dir.str(), "theirs").ok());
  git(dir.str(), {"checkout", "-q", main});
  dir.Write("page.md", "ours\n");
  ASSERT_TRUE(Commit(dir.str(), "ours").ok());
  git(dir.str(), {"merge", "-q", "incoming"});
  ASSERT_TRUE(std::filesystem::exists(dir.path() / ".git" / "MERGE_HEAD"));

  dir.Write("other.txt", "x");
  auto refused = Commit(dir.str(), "助手：改");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("page.md"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(git(dir.str(), {"ls-files", "other.txt"}), "") << "nothing may be staged";

  dir.Write("page.md", "resolved\n");
  auto done = Commit(dir.str(), "助手：解决");
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_TRUE(*done);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".git" / "MERGE_HEAD"));
}

}  // namespace
}  // namespace pelmar::wsgit
