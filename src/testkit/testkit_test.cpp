#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "testkit/env.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::testkit {
namespace {

TEST(TempDir, IsRemovedWithItsFiles) {
  std::filesystem::path where;
  {
    TempDir d("pelmar-testkit");
    d.Write("a/b.txt", "x");
    where = d.path();
    EXPECT_TRUE(std::filesystem::is_regular_file(d / "a/b.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(ScopedEnv, PutsBackWhatWasThere) {
  ::setenv("TESTKIT_A", "old", 1);
  ::unsetenv("TESTKIT_B");
  {
    ScopedEnv e({{"TESTKIT_A", std::nullopt}, {"TESTKIT_B", "new"}});
    e.Set("TESTKIT_A", "again");
    EXPECT_STREQ(std::getenv("TESTKIT_A"), "again");
    EXPECT_STREQ(std::getenv("TESTKIT_B"), "new");
  }
  EXPECT_STREQ(std::getenv("TESTKIT_A"), "old");
  EXPECT_EQ(std::getenv("TESTKIT_B"), nullptr);
  ::unsetenv("TESTKIT_A");
}

// The outcome of a test that needs a missing part, run in a child so that the
// failure under CI does not fail this binary: a failed test leaves the child
// with status 1, a skipped one with 0.
int childOutcome(const char* ci) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (ci) ::setenv("CI", ci, 1);
    else ::unsetenv("CI");
    const char* argv[] = {"testkit_test", "--gtest_filter=NeedPartChild.*", "--gtest_also_run_disabled_tests",
                          "--gtest_brief=1", nullptr};
    ::execv("/proc/self/exe", const_cast<char**>(argv));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NeedPartChild, DISABLED_MissingPart) { PELMAR_NEED_PART(std::string("no frobnicator on PATH")); }

TEST(NeedPart, SkipsOutsideCIAndFailsUnderIt) {
  struct Case {
    const char* ci;
    int want;
  } cases[] = {{nullptr, 0}, {"false", 0}, {"true", 1}};
  for (const Case& c : cases) EXPECT_EQ(childOutcome(c.ci), c.want) << (c.ci ? c.ci : "(unset)");
}

TEST(NeedPart, PresentPartRuns) {
  bool ran = false;
  [&] {
    PELMAR_NEED_PART(std::string());
    ran = true;
  }();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace pelmar::testkit
