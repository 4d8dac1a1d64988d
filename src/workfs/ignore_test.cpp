/*
 * Checks the rule matcher, the parser, the folder status, the copy reports and the combined path
 * test, from plain string functions up to calls on a real directory. The early tests need only
 * strings. Those on CopiesTest put ignore files and reports into a temporary work folder, by hand
 * or through ReportCopy, and read the outcome back through StatusOf. Their steps build on files
 * that earlier steps left behind, so the order within a test matters. The last test nests one
 * artifact folder in another to see how the rules of both combine.
 */
#include "workfs/ignore.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "workfs/disk.h"
#include "workfs/test_tempdir.h"

namespace pelmar::workfs {
namespace {

using testing::bg;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

TEST(MatchPattern, GoPathMatchSemantics) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abe", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a???b", "a☺b", false},
      {"[a-ζ]*", "α", true},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "z", false},
      // malformed patterns match nothing
      {"[", "[", false},
      {"[", "a", false},
      {"[^", "a", false},
      {"[^bc", "a", false},
      {"a[", "a", false},
      {"a[", "ab", false},
      {"[]a]", "]", false},
      {"[-]", "-", false},
      {"[x-]", "x", false},
      {"[a-b-c]", "a", false},
      {"\\", "a", false},
      {"a*[", "ab", false},
      {"*x", "xxx", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchPattern(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
}

TEST(Ignore, RulesAgainstPaths) {
  struct Case {
    const char* rules;
    const char* path;
    bool want;
  } cases[] = {
      {"build/", "build/x", true},
      {"build/", "a/build/x", true},
      {"build/", "build", false},
      {"/build", "build", true},
      {"/build", "build/x", true},
      {"/build", "a/build", false},
      {"docs/*.tmp", "docs/a.tmp", true},
      {"docs/*.tmp", "docs/a.tmp/x", true},
      {"docs/*.tmp", "x/docs/a.tmp", false},
      {"*.log", "a.log", true},
      {"*.log", "x/a.log", true},
      {"*.log", "x.log/y", true},
      {"*.log", "a.txt", false},
      {"[", "[", false},
      {"[", "a/[/b", false},
      {"!keep.txt", "!keep.txt", true},
      {"!keep.txt", "keep.txt", false},
      {"\n\n# a comment\r\n   \r\n*.log\r\n", "x/a.log", true},
      {"# *.log", "a.log", false},
      // built-in rules
      {"", "node_modules/x.js", true},
      {"", "a/.DS_Store", true},
      {"", "big.zip.pelmar-part", true},
      {"", "drafts/note.md", true},
      {"", "草稿/想法.md", true},
      {"", ".pelmar/sync.json", true},
      {"", "drafts", false},
      {"", "report.pdf", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseIgnore(c.rules).Match(c.path), c.want) << "rules " << base::Quote(c.rules) << " path " << c.path;
}

TEST(Ignore, ParsedRuleShapes) {
  Ignore ig = ParseIgnore("/a/b/\n c \n");
  // The six built-in rules come first, so the two lines of this text land at indexes 6 and 7.
  ASSERT_EQ(ig.rules.size(), 8u);
  // The outer slashes become flags and leave the pattern: "/a/b/" is stored as "a/b" with dirOnly
  // and anchor set.
  EXPECT_EQ(ig.rules[6].pat, "a/b");
  EXPECT_TRUE(ig.rules[6].dirOnly);
  EXPECT_TRUE(ig.rules[6].anchor);
  // Blanks around a line are trimmed, and a pattern without a slash stays unanchored.
  EXPECT_EQ(ig.rules[7].pat, "c");
  EXPECT_FALSE(ig.rules[7].anchor);
}

// One work folder on disk with a single artifact folder, "proj". Its Folder value is filled in by
// hand, without CreateFolder, so the tests start from a bare directory.
class CopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = NewDisk(dir.path());
    folder.ID = "f0123456789ab";
    folder.Path = "proj";
    ASSERT_TRUE(disk->Mkdir(bg(), "proj").ok());
  }
  // Declared before disk, so it is destroyed after it: members go in reverse order, and the
  // backend is released while its directory object still exists.
  TempDir dir;
  std::shared_ptr<Disk> disk;
  Folder folder;
};

// An ignore file that is present but empty still leaves the built-in rules in force.
TEST_F(CopiesTest, StatusWithEmptyIgnoreFile) {
  WriteFile(dir / "proj/.pelmarignore", "");
  WriteFile(dir / "proj/drafts/a.md", "a");
  WriteFile(dir / "proj/草稿/b.md", "b");
  WriteFile(dir / "proj/final.md", "f");
  WriteFile(dir / "proj/.DS_Store", "x");
  auto st = StatusOf(bg(), *disk, folder);
  ASSERT_TRUE(st.ok());
  // Only three of the six built-in rules are shown. ".DS_Store" is matched by a built-in rule too,
  // yet it appears neither here nor among the ignored files below.
  EXPECT_EQ(st->Ignore, (std::vector<std::string>{"node_modules/", "草稿/", "drafts/"}));
  std::vector<std::string> ignored;
  for (const LocalFile& f : st->Ignored) ignored.push_back(f.Path);
  // The order counts: "drafts/a.md" sorts before "草稿/b.md", although the displayed rules name them
  // the other way round.
  EXPECT_EQ(ignored, (std::vector<std::string>{"drafts/a.md", "草稿/b.md"}));
  // The files were just written, so their time in milliseconds exceeds 1.7 trillion; the same time
  // in seconds would be about 1.7 billion and fail.
  EXPECT_GT(st->Ignored[0].MTime, 1700000000000) << "milliseconds";
  EXPECT_EQ(base::json::Write(ToJSON(*st)).find("\"elsewhere\":[]") != std::string::npos, true);
}

TEST_F(CopiesTest, StatusShowsRulesOnceAndOverLongIgnoreFileCountsAsEmpty) {
  WriteFile(dir / "proj/.pelmarignore", "*.log\ndrafts/\n*.log\n/out/\n");
  auto st = StatusOf(bg(), *disk, folder);
  ASSERT_TRUE(st.ok());
  // Repeats are dropped, both of a built-in rule ("drafts/") and of the file's own "*.log".
  // "/out/" is shown as "out/": the trailing slash survives, the anchor does not.
  EXPECT_EQ(st->Ignore, (std::vector<std::string>{"node_modules/", "草稿/", "drafts/", "*.log", "out/"}));

  // The text is 6 bytes over 1 MiB. The padding is one long "#" comment, so only the size can be
  // the reason that "*.log" is lost.
  WriteFile(dir / "proj/.pelmarignore", "*.log\n" + std::string(1048576, '#'));
  WriteFile(dir / "proj/x.log", "x");
  st = StatusOf(bg(), *disk, folder);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Ignore, (std::vector<std::string>{"node_modules/", "草稿/", "drafts/"}));
  // x.log exists, so an empty list proves that the rule is not applied either, not merely left out
  // of the display.
  EXPECT_TRUE(st->Ignored.empty());
}

TEST_F(CopiesTest, ReportsAreCappedListedNewestFirstAndCleared) {
  // The "@" between the names becomes "_" like any other character that is not kept, which is why
  // an empty user leaves a leading "_".
  EXPECT_EQ(copyReportName("alice", "PC 1"), "alice_PC_1");
  EXPECT_EQ(copyReportName("", "笔记本"), "_笔记本");
  EXPECT_EQ(copyReportName("张三", "办公室电脑"), "张三_办公室电脑");
  EXPECT_EQ(copyReportName("李四", "家里电脑"), "李四_家里电脑");
  EXPECT_EQ(copyReportName("", "Müller’s Mac"), "_Müller_s_Mac");
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  // The two invalid bytes form a single run and give one "_".
  EXPECT_EQ(copyReportName("",
                           "a\xff\xfe"
                           "b"),
            "_a_b");
  // "_" and 100 letters take 101 bytes and each "张" three, so six fit (119 bytes). A seventh would
  // reach 122, and cutting at 120 would split a character.
  EXPECT_EQ(copyReportName("", std::string(100, 'x') + "张张张张张张张张张张"),
            "_" + std::string(100, 'x') + "张张张张张张");
  EXPECT_EQ(copyReportName("", "my-pc.local"), "_my-pc.local");
  EXPECT_EQ(copyReportName("", std::string(300, 'a')).size(), 120u);

  // At stays unset: the time of a report comes from ReportCopy, not from the caller.
  LocalCopy big;
  big.User = "alice";
  big.Machine = "PC 1";
  for (int i = 0; i < 2500; ++i) big.Files.push_back(LocalFile{"f" + std::to_string(i), i, 1000});
  ASSERT_TRUE(ReportCopy(bg(), *disk, folder, big).ok());
  std::string stored = ReadFile(dir / "proj/.pelmar/copies/alice_PC_1.json");
  auto v = base::json::Parse(stored);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at("files").as_array().size(), 2000u);
  EXPECT_EQ(std::string(v->at("user").as_string()), "alice");
  // The report keeps the raw machine name; only the file name is cleaned.
  EXPECT_NE(stored.find("\n  \"machine\": \"PC 1\""), std::string::npos) << "two-space indent";

  // An older report from another computer, written by hand.
  WriteFile(dir / "proj/.pelmar/copies/_laptop.json",
            R"({"machine":"laptop","at":"2020-01-01T00:00:00Z","files":[{"path":"a","size":1,"mtime":2}]})");
  // Neither this unreadable report nor the next one, which lists no files, may fail the call or
  // show up. The late date of the empty one would bring it to the top if it counted.
  WriteFile(dir / "proj/.pelmar/copies/broken.json", "{");
  WriteFile(dir / "proj/.pelmar/copies/_empty.json", R"({"machine":"empty","at":"2030-01-01T00:00:00Z","files":[]})");
  auto st = StatusOf(bg(), *disk, folder);
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->Elsewhere.size(), 2u);
  // Stamped when it was stored just now, so it comes before the hand-written report of 2020.
  EXPECT_EQ(st->Elsewhere[0].Machine, "PC 1");
  EXPECT_EQ(st->Elsewhere[1].Machine, "laptop");
  EXPECT_EQ(st->Elsewhere[1].Files[0].MTime, 2);

  // An empty file list turns the same call into a removal of the report.
  big.Files.clear();
  ASSERT_TRUE(ReportCopy(bg(), *disk, folder, big).ok());
  EXPECT_FALSE(fs::exists(dir / "proj/.pelmar/copies/alice_PC_1.json"));
  ASSERT_TRUE(ReportCopy(bg(), *disk, folder, big).ok()) << "clearing twice is fine";
  st = StatusOf(bg(), *disk, folder);
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->Elsewhere.size(), 1u);
  EXPECT_EQ(st->Elsewhere[0].Machine, "laptop");
}

// Computers whose names clean to the same text keep reports of their own, and
// one computer's empty report never removes another's.
TEST_F(CopiesTest, ReportNamesOfDifferentComputersNeverCollide) {
  auto report = [&](const std::string& user, const std::string& machine, bool files) {
    LocalCopy c;
    c.User = user;
    c.Machine = machine;
    if (files) c.Files.push_back(LocalFile{"a.txt", 1, 1000});
    return ReportCopy(bg(), *disk, folder, c);
  };
  // Sorted here because reports are listed by time in whole seconds, and those stored within one
  // second would have no dependable order.
  auto machines = [&] {
    std::vector<std::string> out;
    auto st = StatusOf(bg(), *disk, folder);
    EXPECT_TRUE(st.ok());
    for (const LocalCopy& c : st->Elsewhere) out.push_back(c.User + "@" + c.Machine);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(report("张三", "办公室电脑", true).ok());
  ASSERT_TRUE(report("李四", "家里电脑", true).ok());
  ASSERT_TRUE(report("a", "PC 1", true).ok());
  ASSERT_TRUE(report("a", "PC_1", true).ok());  // cleans to the same "a_PC_1"
  ASSERT_TRUE(report("", "@@", true).ok());     // cleans to no letter at all
  ASSERT_TRUE(report("", "##", true).ok());
  EXPECT_EQ(machines(),
            (std::vector<std::string>{"@##", "@@@", "a@PC 1", "a@PC_1", "张三@办公室电脑", "李四@家里电脑"}));
  // Counting files as well as reports shows that each computer has exactly one file and nothing
  // else is left in the directory.
  size_t files = 0;
  for (const auto& f : fs::directory_iterator(dir / "proj/.pelmar/copies")) files += f.is_regular_file();
  EXPECT_EQ(files, 6u);

  // An empty report removes only its own computer's report, also when its
  // name collides; a second report of the same computer replaces its own.
  ASSERT_TRUE(report("a", "PC_1", false).ok());
  ASSERT_TRUE(report("", "##", false).ok());
  ASSERT_TRUE(report("张三", "办公室电脑", true).ok());
  EXPECT_EQ(machines(), (std::vector<std::string>{"@@@", "a@PC 1", "张三@办公室电脑", "李四@家里电脑"}));
  // Clearing "a@PC 1" frees the plain name "a_PC_1". The next report of "a@PC_1" must then appear
  // once, whichever name it is stored under.
  ASSERT_TRUE(report("a", "PC 1", false).ok());
  ASSERT_TRUE(report("a", "PC_1", true).ok());
  EXPECT_EQ(machines(), (std::vector<std::string>{"@@@", "a@PC_1", "张三@办公室电脑", "李四@家里电脑"}));
}

// Both folders are real artifact folders, one inside the other, and each has an ignore file with a
// different rule.
TEST(IgnoredInFolders, EachFolderItsOwnRules) {
  TempDir dir;
  Disk d(dir.path());
  auto outer = CreateFolder(bg(), d, "site", "", "");
  auto inner = CreateFolder(bg(), d, "site/assets", "", "");
  ASSERT_TRUE(outer.ok() && inner.ok());
  WriteFile(dir / "site/.pelmarignore", "*.log\n");
  WriteFile(dir / "site/assets/.pelmarignore", "*.psd\n");
  auto ignored = IgnoredInFolders(bg(), d);
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"site/a.log", true},
      {"site/a.txt", false},
      {"site/assets/x.psd", true},
      {"site/assets/x.log", true},  // the outer folder's rules reach in
      {"site/x.psd", false},
      {"elsewhere/a.log", false},
      {"a.log", false},
      {"site/.pelmar/folder.json", false},
      {"site/assets/.pelmar/folder.json", true},  // nested record, under the outer rules
      {"site/drafts/x", true},
  };
  // A path is tested against every artifact folder that contains it, so "x.log" in the inner
  // folder falls to the outer "*.log", while "*.psd" does not reach out to "site/x.psd". A
  // folder's own record is exempt from the built-in ".pelmar" rule, but only for that folder.
  // Paths outside both folders have no rules at all.
  for (const auto& c : cases) EXPECT_EQ(ignored(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace pelmar::workfs
