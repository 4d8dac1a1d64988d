#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/clock_sleep.h"
#include "base/env.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/git.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/outside.h"
#include "testkit/sse.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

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

// A sleeper on another thread goes on at once; a condition it made true
// before it began to wait stops the clock there.
TEST(AdvanceUntil, MovesTheClockToEachWaitUntilDone) {
  base::ManualClock clock;
  const auto start = clock.Monotonic();
  std::atomic<int> stage{0};
  std::thread sleeper([&] {
    for (auto d : {std::chrono::seconds(30), std::chrono::seconds(5)})
      ASSERT_TRUE(base::SleepFor(clock, base::Context::Background(), d));
    stage = 1;
    (void)base::SleepFor(clock, base::Context::Background(), std::chrono::hours(1));  // ended below
    stage = 2;
  });
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return stage.load() == 1; }));
  EXPECT_EQ(clock.Monotonic() - start, std::chrono::seconds(35));
  ASSERT_TRUE(Eventually([&] { return clock.Pending() == 1; }));
  EXPECT_FALSE(AdvanceUntil(
      clock, [] { return false; }, std::chrono::milliseconds(0)));
  EXPECT_EQ(clock.Monotonic() - start, std::chrono::seconds(35));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return stage.load() == 2; }));
  sleeper.join();
  EXPECT_EQ(clock.Monotonic() - start, std::chrono::seconds(35) + std::chrono::hours(1));
}

TEST(SSEParser, ReadsEventsFedInAnyPieces) {
  const std::string text =
      "event: snapshot\ndata: {\"a\":1}\n\n"
      ": ping\n\n"
      "data: one\r\ndata:two\r\n\r\n"
      "event: empty\n\n"
      "id: 7\nretry: 10\n\n";
  // Whatever the pieces, the same events come out.
  for (size_t piece : {size_t{1}, size_t{3}, text.size()}) {
    SSEParser p;
    for (size_t i = 0; i < text.size(); i += piece) p.Feed(std::string_view(text).substr(i, piece));
    std::vector<std::string> got;
    while (auto e = p.Pop()) got.push_back((e->comment ? "#" : e->name + "=") + e->data);
    EXPECT_EQ(got, (std::vector<std::string>{"snapshot={\"a\":1}", "#ping", "message=one\ntwo", "empty="}))
        << "piece " << piece;
  }
}

TEST(ScopedEnv, PutsBackWhatWasThere) {
  base::ScopedEnv outer("TESTKIT_A", "old");
  {
    ScopedEnv e({{"TESTKIT_A", std::nullopt}, {"TESTKIT_B", "new"}});
    EXPECT_FALSE(base::LookupEnv("TESTKIT_A"));
    e.Set("TESTKIT_A", "again");
    EXPECT_EQ(base::Getenv("TESTKIT_A"), "again");
    EXPECT_EQ(base::Getenv("TESTKIT_B"), "new");
  }
  EXPECT_EQ(base::Getenv("TESTKIT_A"), "old");
  EXPECT_FALSE(base::LookupEnv("TESTKIT_B"));
}

// The outcome of a test that needs a missing part, run in a child so that the
// failure under CI does not fail this binary: a failed test leaves the child
// with status 1, a skipped one with 0.
int childOutcome(const char* ci) {
  base::ScopedEnv env("CI", ci ? std::optional<std::string>(ci) : std::nullopt);
  auto r = platform::Run(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(1)), platform::RealLauncher(),
      platform::Command("/proc/self/exe",
                        {"--gtest_filter=NeedPartChild.*", "--gtest_also_run_disabled_tests", "--gtest_brief=1"}));
  return r.ok() ? r->status.code : -1;
}

// Under the guard, git reaching for a public host is refused at once and
// noted, and the guard's end fails the test; the catalogs' settings name
// the loopback fake, which git reaches directly.
TEST(OutsideGuard, NotesGitReachingOutsideAndFailsTheTest) {
  PELMAR_NEED_PART(GitMissing());
  EXPECT_NONFATAL_FAILURE(
      {
        TempDir dir("outside");
        OutsideGuard guard;
        EXPECT_EQ(base::Getenv("PELMAR_TEMPLATES_REPO"), guard.CatalogURL("templates"));
        EXPECT_NE(RunGit(dir.str(), {"ls-remote", guard.CatalogURL("plugins")}).code, 0);
        EXPECT_GT(guard.CatalogRequests(), 0);
        EXPECT_NE(RunGit(dir.str(), {"ls-remote", "https://example.com/x.git"}).code, 0);
        EXPECT_EQ(guard.Outside(), std::vector<std::string>{"CONNECT example.com:443"});
      },
      "the service tried to reach outside this computer: CONNECT example.com:443");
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

TEST(Listener, ReadsTheAddressLineOrSaysWhyNot) {
  // Output before the line is skipped; output after it is drained.
  Listener up(
      platform::Command::Shell("echo starting; echo 'listening http://127.0.0.1:9'; yes | head -c 200000; sleep 60"));
  EXPECT_EQ(up.url(), "http://127.0.0.1:9");
  EXPECT_GT(up.pid(), 0);

  Listener gone(platform::Command::Shell("echo no port; exit 3"));
  EXPECT_EQ(gone.url(), "");
  EXPECT_NE(gone.error().find("ended before it listened"), std::string::npos) << gone.error();

  Listener silent(platform::Command::Shell("sleep 60"), std::chrono::milliseconds(200));
  EXPECT_EQ(silent.url(), "");
  EXPECT_NE(silent.error().find("in time"), std::string::npos) << silent.error();
}

}  // namespace
}  // namespace pelmar::testkit
