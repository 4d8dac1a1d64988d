/*
 * Writes rule texts as .lumbraignore into temporary folders, loads them back and checks what the
 * loaded rules do. One table pairs a rule text with a path and the expected answer, a second test
 * covers a missing, malformed or unreadable file, and a third applies rules to remote file lists,
 * snapshots and state maps. Each table row loads its own rules, so no row depends on another.
 */
#include "sitesync/workspace/ignore.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace pelmar::sitesync::workspace {
namespace {

// A failed load is recorded without ending the test; the caller then goes on with default-built
// rules, so a later mismatch can be a consequence of the first message.
LumbraIgnore load(const std::string& text) {
  testkit::TempDir d("ignore");
  d.Write(".lumbraignore", text);
  auto r = LoadLumbraIgnore(d.str());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? *r : LumbraIgnore();
}

TEST(LumbraIgnore, Rules) {
  struct Case {
    const char* file;
    const char* path;
    bool ignored;
  };
  // Rows with two rules show that the later match wins: with "docs" and then "!docs/keep.md",
  // docs/a.md stays ignored and docs/keep.md does not. The exception is .lumbraignore, which
  // "!.lumbraignore" cannot bring back.
  const Case cases[] = {
      {"", "a.txt", false},
      {"", ".lumbraignore", true},
      {"", "/.lumbraignore", true},
      {"*.log", "a.log", true},
      {"*.log", "x/y/a.log", true},
      {"*.log", "x.log/inner.txt", true},
      {"*.log", "a.logx", false},
      {"/*.log", "a.log", true},
      {"/*.log", "x/y/a.log", false},
      {"docs/*.md", "docs/a.md", true},
      {"docs/*.md", "sub/docs/a.md", false},
      {"docs/*.md", "docs/x/a.md", false},
      {"docs/*.md", "docs/a.md/x", true},
      {"**/cache", "cache", true},
      {"**/cache", "a/b/cache", true},
      {"**/cache", "a/b/cache/x.bin", true},
      {"**/cache", "a/cachex", false},
      {"logs/**", "logs/a", true},
      {"logs/**", "logs/a/b", true},
      {"logs/**", "logs", false},
      {"a**b", "a/x/b", true},
      {"a**b", "axyb", true},
      {"build/", "build", true},
      {"build/", "build/x.js", true},
      {"build/", "src/build", true},
      {"a?b", "axb", true},
      {"a?b", "a/b", false},
      {"docs\n!docs/keep.md", "docs/a.md", true},
      {"docs\n!docs/keep.md", "docs/keep.md", false},
      {"node_modules\n!node_modules/keep.js", "node_modules/keep.js", false},
      {"node_modules\n!node_modules/keep.js", "node_modules/x.js", true},
      {"!.lumbraignore", ".lumbraignore", true},
      {"\\#notes", "#notes", true},
      {"\\!x", "!x", true},
      {"*\n!#x", "#x", false},
      {"*\n!#x", "y", true},
      {"# a comment\n", "# a comment", false},
      {"!\n   \n", "a", false},
      {"README.md", "readme.md", false},
      {"README.md", "README.md", true},
      {"a.b", "axb", false},
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"{x}", "{x}", true},
      {"ü*.txt", "über.txt", true},
      {"page\\x.txt", "page/x.txt", true},
      {"*.log\r\n", "a.log", true},
      {"  spaced.txt  ", "spaced.txt", true},
  };
  for (const Case& c : cases) {
    LumbraIgnore rules = load(c.file);
    EXPECT_EQ(rules.Matches(c.path), c.ignored) << "rules " << testing::PrintToString(c.file) << ", path " << c.path;
    // Both spellings of a path must give the same answer; the row that already starts with "/"
    // would become "//.lumbraignore" and is left out.
    if (c.path[0] != '/') {
      EXPECT_EQ(rules.Matches(std::string("/") + c.path), c.ignored) << "with a leading slash: " << c.path;
    }
  }
}

TEST(LumbraIgnore, LoadFailures) {
  testkit::TempDir d("ignore");
  // No file: nothing but the file itself is ignored.
  auto none = LoadLumbraIgnore(d.str());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->size(), 0u);

  // A line "/" fails, numbered with comments and blank lines counted.
  d.Write(".lumbraignore", "# top\n\n*.log\n/\n");
  auto bad = LoadLumbraIgnore(d.str());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "parse .lumbraignore line 4: empty pattern");

  d.Write(".lumbraignore", "a\n" + std::string(70000, 'x') + "\n");
  auto longLine = LoadLumbraIgnore(d.str());
  ASSERT_FALSE(longLine.ok());
  // A line of 70000 characters counts as a failed read, not as a parse error with a line number.
  // rfind from position 0 can only match at the start, so just the prefix is fixed.
  EXPECT_EQ(longLine.error().Message().rfind("read .lumbraignore: ", 0), 0u) << longLine.error().Message();

  // An unreadable file (a folder in its place).
  testkit::TempDir e("ignore");
  std::filesystem::create_directory(e.path() / ".lumbraignore");
  auto unreadable = LoadLumbraIgnore(e.str());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Message().rfind("read .lumbraignore: ", 0), 0u) << unreadable.error().Message();
}

TEST(LumbraIgnore, Filters) {
  LumbraIgnore rules = load("secret/\n*.tmp\n");
  std::vector<site::File> files = {
      {"1", "/secret/a", "", "", false, false}, {"2", "/b.tmp", "", "", false, false},
      {"3", "/secret", "", "", false, true},    {"4", "/.lumbraignore", "", "", false, false},
      {"5", "/keep.txt", "", "", false, false}, {"6", "/a.tmp", "", "", true, false},
  };
  // The result is sorted, not in input order. "/secret", the entry with the last flag set, is left
  // out although "secret/" matches it, and so is "/.lumbraignore", although Matches is true for
  // it.
  EXPECT_EQ(IgnoredRemotePaths(rules, files), (std::vector<std::string>{"/a.tmp", "/b.tmp", "/secret/a"}));

  Snapshot snap = {{"/secret/a", {}}, {"/keep.txt", {}}, {"/x.tmp", {}}};
  Snapshot kept = FilterIgnoredSnapshot(rules, snap);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.count("/keep.txt"), 1u);
  // The filter builds a new snapshot; the one passed in keeps its three entries.
  EXPECT_EQ(snap.size(), 3u);
  StateFiles state = {{"/secret/a", {"h", false}}, {"/keep.txt", {"h", false}}};
  EXPECT_EQ(FilterIgnoredState(rules, state).size(), 1u);
}

}  // namespace
}  // namespace pelmar::sitesync::workspace
