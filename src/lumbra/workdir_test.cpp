// The work folder's place and how it follows renames, over temporary data
// and home folders.
#include "lumbra/workdir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "testkit/capture.h"
#include "testkit/env.h"

namespace pelmar::lumbra {
namespace {

namespace fs = std::filesystem;

// Each test starts with no records and no work folders. Process id plus counter keeps the roots
// apart, both between tests in one process and between processes running at once.
class WorkDir : public ::testing::Test {
 protected:
  WorkDir() {
    static int seq = 0;
    root = fs::temp_directory_path() / ("pelmar-workdir-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
    data = root / "data";
    base = root / "base";
    fs::create_directories(data);
    fs::create_directories(base);
  }
  ~WorkDir() override { fs::remove_all(root); }

  std::string follow(const std::string& name, const std::string& id) {
    return followWorkDir(data.string(), base.string(), name, id);
  }
  std::string recorded(const std::string& id) {
    // The raw text, not trimmed, so comparing it also checks that the name is written without a
    // line feed.
    return base::ReadFile(data / "workspaces" / id / "workdir").value_or("(none)");
  }

  // `data` holds the records and `base` the work folders; both lie under `root`, which the
  // destructor deletes.
  fs::path root, data, base;
};

TEST(WorkDirName, UnsafeCharactersAndEmptyNames) {
  struct Case {
    const char* name;
    const char* want;
  };
  // Control characters are replaced before trimming, so a trailing \x01 survives as "-". " . .. "
  // trims to ". ..", which is only dots and spaces and so gives the id. UTF-8 bytes are compared
  // unsigned and stay as they are.
  const Case cases[] = {
      {"Q3: Report?", "Q3- Report-"},
      {"a/b\\c*d\"e<f>g|h", "a-b-c-d-e-f-g-h"},
      {"tab\there\x01", "tab-here-"},
      {"  .hidden name.  ", "hidden name"},
      {" . .. ", "p1"},
      {"", "p1"},
      {"Ünïcode 名字", "Ünïcode 名字"},
  };
  for (const Case& c : cases) EXPECT_EQ(workDirName(c.name, "p1"), c.want) << c.name;
}

TEST_F(WorkDir, DesktopAndServerBases) {
  {
    testkit::ScopedEnv home("HOME", (root / "home").string());
    EXPECT_EQ(WorkFilesDir(data.string(), false, "Q3: Report?", "shop"),
              (root / "home" / "Pelmar" / "Q3- Report-").string());
  }
  // The record lies under the data folder whatever the base, so this call finds the name the
  // desktop call recorded.
  EXPECT_EQ(WorkFilesDir(data.string(), true, "Q3: Report?", "shop"), (data / "work" / "Q3- Report-").string());
  EXPECT_EQ(recorded("shop"), "Q3- Report-");
  EXPECT_FALSE(fs::exists(data / "work"));  // the folder itself is not made here
}

TEST_F(WorkDir, NoUsableNameGivesTheIdAndRecordsNothing) {
  EXPECT_EQ(follow(". . .", "shop"), (base / "shop").string());
  EXPECT_FALSE(fs::exists(data / "workspaces" / "shop" / "workdir"));
}

// A claim rests on the record alone: none of these folders exists. "second-abcd" finds "Notes"
// recorded by "first-1234" and appends its last four characters, "abcd".
TEST_F(WorkDir, ANameAnotherProjectHoldsGetsTheEndOfTheId) {
  EXPECT_EQ(follow("Notes", "first-1234"), (base / "Notes").string());
  EXPECT_EQ(follow("Notes", "second-abcd"), (base / "Notes abcd").string());
  EXPECT_EQ(recorded("second-abcd"), "Notes abcd");
  EXPECT_EQ(follow("Notes", "abc"), (base / "Notes abc").string());  // a short id whole
  // The first keeps its name on later calls.
  EXPECT_EQ(follow("Notes", "first-1234"), (base / "Notes").string());
}

using testkit::LogCapture;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST_F(WorkDir, RenamedProjectsTakeTheirFolderAlong) {
  ASSERT_EQ(follow("A", "shop"), (base / "A").string());
  // followWorkDir makes no folder, and without one at the old name a rename would change only the
  // record.
  fs::create_directories(base / "A");
  std::ofstream(base / "A" / "kept.txt") << "x";

  // A to B: the folder moves and B is recorded.
  EXPECT_EQ(follow("B", "shop"), (base / "B").string());
  EXPECT_TRUE(fs::exists(base / "B" / "kept.txt"));
  EXPECT_FALSE(fs::exists(base / "A"));
  EXPECT_EQ(recorded("shop"), "B");

  // An empty folder at the new name gives way.
  fs::create_directories(base / "C");
  EXPECT_EQ(follow("C", "shop"), (base / "C").string());
  EXPECT_TRUE(fs::exists(base / "C" / "kept.txt"));

  // A display name that is cleared keeps the folder.
  EXPECT_EQ(follow("", "shop"), (base / "C").string());
  // The record must stay "C": the next usable name finds the folder to move through it.
  EXPECT_EQ(recorded("shop"), "C");
}

// The warning is remembered per project id for the whole process, so an earlier test that blocked
// a rename of "shop" would use it up.
TEST_F(WorkDir, AnOccupiedNewNameKeepsTheOldFolderAndWarnsOnce) {
  ASSERT_EQ(follow("A", "shop"), (base / "A").string());
  fs::create_directories(base / "A");
  fs::create_directories(base / "B");
  std::ofstream(base / "B" / "someone-elses.txt") << "x";
  LogCapture log;
  EXPECT_EQ(follow("B", "shop"), (base / "A").string());
  // The blocked call returns before writing the record, so this one meets the same obstacle again
  // and only the log differs.
  EXPECT_EQ(follow("B", "shop"), (base / "A").string());
  EXPECT_EQ(recorded("shop"), "A");
  EXPECT_TRUE(fs::exists(base / "B" / "someone-elses.txt"));
  EXPECT_EQ(count(log.text(), "工作目录：项目 shop 改名了，但 " + (base / "B").string() + " 已经有东西，接着用 " +
                                  (base / "A").string()),
            1u)
      << log.text();
}

TEST_F(WorkDir, RecordsThatNameNoSingleFolderAreNotFollowed) {
  fs::create_directories(data / "workspaces" / "shop");
  fs::create_directories(root / "outside");
  // Once trimmed, this record would lead from `base` to the existing `root / "outside"`, and the
  // rename would move that folder to "New" if singleElement did not reject the separator.
  std::ofstream(data / "workspaces" / "shop" / "workdir") << "../outside\n";
  EXPECT_EQ(follow("New", "shop"), (base / "New").string());
  EXPECT_TRUE(fs::exists(root / "outside"));  // never moved
  EXPECT_EQ(recorded("shop"), "New");
}

}  // namespace
}  // namespace pelmar::lumbra
