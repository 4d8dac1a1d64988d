// The folder watcher in both of its modes over a temporary folder.
#include "platform/watcher.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/file.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gathers what the watcher reports.
class Seen {
 public:
  WatchCallback Callback() {
    return [this](const std::vector<std::string>& changed) {
      std::lock_guard<std::mutex> lk(mu_);
      batches_.push_back(changed);
      all_.insert(changed.begin(), changed.end());
    };
  }
  bool Has(const std::string& rel) {
    std::lock_guard<std::mutex> lk(mu_);
    return all_.count(rel) > 0;
  }
  bool WaitFor(const std::string& rel) {
    return testkit::Eventually([&] { return Has(rel); });
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard<std::mutex> lk(mu_);
    return batches_;
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return batches_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> batches_;
  std::set<std::string> all_;
};

class WatcherTest : public testing::TestWithParam<WatchMode> {
 protected:
  std::unique_ptr<Watcher> Start(WatchOptions o = {}) {
    o.mode = GetParam();
    o.poll = 20ms;
    auto w = Watcher::Start(dir.path(), std::move(o), seen.Callback());
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().Message());
    if (!w.ok()) return nullptr;
    EXPECT_EQ((*w)->mode(), GetParam());
    return std::move(*w);
  }

  testkit::TempDir dir{"pelmar-watch"};
  Seen seen;
};

TEST_P(WatcherTest, ReportsChangesAnywhereInTheTree) {
  dir.Write("pages/old.tsx", "1");
  dir.Write("pages/gone.tsx", "1");
  dir.Write("deep/a/b/file.css", "1");
  auto w = Start();
  ASSERT_TRUE(w);

  struct Case {
    const char* what;
    std::function<void()> change;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"file in the root", [&] { dir.Write("index.ts", "x"); }, "index.ts"},
      {"write to a file", [&] { dir.Write("pages/old.tsx", "22"); }, "pages/old.tsx"},
      {"deep write", [&] { dir.Write("deep/a/b/file.css", "body{}"); }, "deep/a/b/file.css"},
      {"removal", [&] { fs::remove(dir / "pages/gone.tsx"); }, "pages/gone.tsx"},
      {"rename", [&] { fs::rename(dir / "pages/old.tsx", dir / "pages/new.tsx"); }, "pages/new.tsx"},
      // A folder made with its contents at once: what it held before it was
      // watched is reported too.
      {"new folder tree", [&] { dir.Write("fresh/x/y.ts", "1"); }, "fresh/x/y.ts"},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(seen.WaitFor(c.expect)) << c.what;
  }
  // A folder that appeared after the start is watched from then on.
  dir.Write("fresh/x/later.ts", "2");
  EXPECT_TRUE(seen.WaitFor("fresh/x/later.ts"));
  for (const auto& b : seen.Batches()) {
    EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
    EXPECT_EQ(std::set<std::string>(b.begin(), b.end()).size(), b.size());
  }
}

TEST_P(WatcherTest, SkipsFoldersItIsToldToSkip) {
  dir.Write("node_modules/pkg/index.js", "1");
  WatchOptions o;
  o.enter = [](const std::string& rel) { return rel != "node_modules"; };
  auto w = Start(o);
  ASSERT_TRUE(w);
  dir.Write("node_modules/pkg/index.js", "2");
  dir.Write("node_modules/pkg/more.js", "2");
  dir.Write("pages/a.tsx", "1");  // written last: once it is seen, the others would have been
  ASSERT_TRUE(seen.WaitFor("pages/a.tsx"));
  EXPECT_FALSE(seen.Has("node_modules/pkg/index.js"));
  EXPECT_FALSE(seen.Has("node_modules/pkg/more.js"));
}

TEST_P(WatcherTest, GathersAQuickRunOfChangesIntoOneCall) {
  WatchOptions o;
  o.coalesce = 1s;
  auto w = Start(o);
  ASSERT_TRUE(w);
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) std::ofstream(dir / "a.ts") << i;
  std::ofstream(dir / "b.ts") << 1;
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(seen.WaitFor("b.ts"));
  // On a machine so busy that the writes themselves outlast the window they
  // are no quick run, and may come in more calls.
  if (took < o.coalesce / 2) {
    EXPECT_EQ(seen.Batches(), (std::vector<std::vector<std::string>>{{"a.ts", "b.ts"}}));
  }
}

// Told to end a call at the close of what was written, a watcher with an
// hour to gather reports a save at once; a file still open holds the call
// back until it is closed too, and then one call holds both.
TEST(Watcher, EndsACallWhenWhatWasWrittenIsClosed) {
  testkit::TempDir dir("pelmar-watch");
  Seen seen;
  WatchOptions o;
  o.mode = WatchMode::kNotify;
  o.coalesce = std::chrono::hours(1);
  o.endAtClose = true;
  auto w = Watcher::Start(dir.path(), std::move(o), seen.Callback());
  ASSERT_TRUE(w.ok()) << w.error().Message();

  testkit::WriteFile(dir / "saved.tsx", "one");  // in place: truncate, write, close
  ASSERT_TRUE(seen.WaitFor("saved.tsx"));
  EXPECT_EQ(seen.Batches(), (std::vector<std::vector<std::string>>{{"saved.tsx"}}));

  {
    std::ofstream open(dir / "open.tsx");
    open << "half" << std::flush;
    testkit::WriteFile(dir / "other.tsx", "two");
    open << " and the rest" << std::flush;
  }
  ASSERT_TRUE(seen.WaitFor("open.tsx"));
  EXPECT_EQ(seen.Batches(), (std::vector<std::vector<std::string>>{{"saved.tsx"}, {"open.tsx", "other.tsx"}}));
}

TEST_P(WatcherTest, StopsCleanly) {
  auto w = Start();
  ASSERT_TRUE(w);
  dir.Write("one.ts", "1");
  ASSERT_TRUE(seen.WaitFor("one.ts"));
  w->Stop();
  size_t calls = seen.Calls();
  dir.Write("two.ts", "1");
  w->Stop();  // a second Stop is harmless
  w.reset();
  EXPECT_EQ(seen.Calls(), calls);
  EXPECT_FALSE(seen.Has("two.ts"));
}

INSTANTIATE_TEST_SUITE_P(Modes, WatcherTest, testing::Values(WatchMode::kNotify, WatchMode::kPoll),
                         [](const testing::TestParamInfo<WatchMode>& i) {
                           return i.param == WatchMode::kNotify ? "Notify" : "Poll";
                         });

TEST(Watcher, RefusesWhatIsNoFolder) {
  testkit::TempDir dir("pelmar-watch");
  dir.Write("file", "x");
  for (const std::string& p : {dir / "missing", dir / "file"}) {
    auto w = Watcher::Start(p, {}, [](const std::vector<std::string>&) {});
    EXPECT_FALSE(w.ok()) << p;
  }
}

TEST(Watcher, AutoModeUsesTheKernelWhereItCan) {
  testkit::TempDir dir("pelmar-watch");
  auto w = Watcher::Start(dir.path(), {}, [](const std::vector<std::string>&) {});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->mode(), WatchMode::kNotify);
}

}  // namespace
}  // namespace pelmar::platform
