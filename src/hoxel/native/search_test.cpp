// The pieces under the search tools: glob tests, the ripgrep glob, relative
// lines, the built-in search and the child run. The tools themselves, with
// each of their three ways of searching, are tested through the engine in
// tools_test.cpp.
#include "hoxel/native/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testkit/temp_dir.h"

namespace hoxel::native {
namespace {

namespace fs = std::filesystem;
namespace testkit = pelmar::testkit;

TEST(GlobMatch, Table) {
  struct Case {
    std::string pattern, path;
    bool match;
  } cases[] = {
      {"*.go", "a.go", true},
      {"*.go", "x/a.go", false},
      {"/*.go", "a.go", true},
      {"**/*.go", "a.go", true},
      {"**/*.go", "x/y/a.go", true},
      {"**/*.go", "x/y/a.ts", false},
      {"src/**/*.ts", "src/a.ts", true},
      {"src/**/*.ts", "src/x/a.ts", true},
      {"src/**/*.ts", "lib/src/a.ts", false},
      {"src/**", "src/x/y/z", true},
      {"src\\**\\*.ts", "src/x/a.ts", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[ab].txt", "b.txt", true},
      {"[^ab].txt", "c.txt", true},
      {"[^ab].txt", "a.txt", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"?.txt", "é.txt", true},
      {"[", "[", false},
      {"[]a]", "a", false},
      {"a[", "a[", false},
      {"*", "dir/file", false},
      {"*/*", "dir/file", true},
      {"", "", true},
      {"x*y*z", "xaaybbz", true},
      {"x*y*z", "xaaybb", false},
  };
  // The failure text shows the pattern and path, since one loop covers the whole table and the
  // line number alone would not tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(globMatch(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

TEST(RgGlob, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"*.go", "/*.go"},  {"dir/", "/dir/"},        {"**/*.go", "**/*.go"}, {"src/**/*.ts", "src/**/*.ts"},
      {"!*.md", "!*.md"}, {"/top.txt", "/top.txt"}, {"a\\*.c", "a/*.c"},    {"", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(rgGlob(c.in), c.out) << c.in;
}

// The prefix must end at a path boundary: "/w" leaves "/wx/a.txt" whole, because only "/w/" is
// deleted.
TEST(RelLines, Table) {
  struct Case {
    std::string text, dir, out;
  } cases[] = {
      {"/w/a.txt:1:x\n/w/b/c.txt\n", "/w", "a.txt:1:x\nb/c.txt\n"},
      {"/w/a.txt\n", "/w/", "a.txt\n"},
      {"/wx/a.txt\n", "/w", "/wx/a.txt\n"},
      {"/etc/passwd\n", "/", "/etc/passwd\n"},  // the root: paths stay whole
  };
  for (const auto& c : cases) EXPECT_EQ(relLines(c.text, c.dir), c.out) << c.text << " in " << c.dir;
}

class GoGrep : public ::testing::Test {
 protected:
  void SetUp() override {
    // "hello" is on two lines and twice on the second, so a count of 2 proves that lines are
    // counted, not occurrences.
    dir.Write("a.txt", "hello\nworld HELLO hello\r\nnone\n");
    // There is no final newline, so a match here shows that the last line is searched without one.
    dir.Write("sub/b.go", "package hello");
    dir.Write("node_modules/m.txt", "hello\n");
    dir.Write(".git/config", "hello\n");
    // The length (5 + 1 + 5 = 11) is given because a string built from the bare literal would stop
    // at the NUL byte.
    dir.Write("bin.dat", std::string("hello\0there", 11));
    // 5 + 495 = 500 bytes, over the 400 at which content lines are cut.
    dir.Write("long.txt", "hello" + std::string(495, 'x') + "\n");
    // The match comes first and the size is 6 + 4194304 bytes, just over 4 MiB, so only the size
    // can keep this file out of the results.
    dir.Write("big.txt", "hello\n" + std::string(4194304, 'y'));
    ASSERT_EQ(::mkfifo(dir.str("pipe").c_str(), 0600), 0);  // never opened for good: it would block
  }
  // A failed search is reported here and yields "", so a test expecting "" still fails on an
  // error.
  std::string grep(const std::string& pattern, const std::string& root, const std::string& glob = "",
                   const std::string& mode = "files", bool ignoreCase = false) {
    auto r = goGrep(base::Context::Background(), pattern, root, glob, mode, ignoreCase);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : "";
  }
  testkit::TempDir dir{"native-grep"};
  std::string p(const std::string& rel) { return dir.str(rel); }
};

TEST_F(GoGrep, ModesGlobsAndSkippedFiles) {
  // node_modules, .git, a file with a NUL byte early on and one over 4 MiB
  // never show; the fifo does not block the walk.
  EXPECT_EQ(grep("hello", p("")), p("a.txt") + "\n" + p("long.txt") + "\n" + p("sub/b.go") + "\n");
  EXPECT_EQ(grep("hello", p(""), "", "count"), p("a.txt") + ":2\n" + p("long.txt") + ":1\n" + p("sub/b.go") + ":1\n");
  // Without ignoreCase only a.txt holds "HELLO"; the other two files appear because case is
  // ignored.
  EXPECT_EQ(grep("HELLO", p(""), "", "count", true),
            p("a.txt") + ":2\n" + p("long.txt") + ":1\n" + p("sub/b.go") + ":1\n");
  // Content: path, line number and line, the "\r" dropped; a 500-byte line
  // shows as its first 400 bytes and "…".
  EXPECT_EQ(grep("hello", p(""), "*.txt", "content"), p("a.txt") + ":1:hello\n" + p("a.txt") +
                                                          ":2:world HELLO hello\n" + p("long.txt") + ":1:hello" +
                                                          std::string(395, 'x') + "…\n");
  EXPECT_EQ(grep("hello", p(""), "*.go"), "");
  EXPECT_EQ(grep("hello", p(""), "**/*.go"), p("sub/b.go") + "\n");
  // One file as the root; a folder named node_modules as the root is searched.
  EXPECT_EQ(grep("^none$", p("a.txt"), "", "content"), p("a.txt") + ":3:none\n");
  EXPECT_EQ(grep("hello", p("node_modules")), p("node_modules/m.txt") + "\n");
  // A root that does not exist is an empty result, not an error.
  EXPECT_EQ(grep("hello", p("missing")), "");
  EXPECT_EQ(grep("nothing-like-this", p("")), "");
}

TEST_F(GoGrep, BadPatternAndCancel) {
  auto bad = goGrep(base::Context::Background(), "(", p(""), "", "files", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("bad pattern: ", 0), 0u) << bad.error().Message();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  EXPECT_FALSE(goGrep(ctx, "hello", p(""), "", "files", false).ok());
}

// Each file holds one line of 6 + 294 + 1 = 301 bytes, so 200 files already pass 60000 bytes and
// about half of the 400 need never be opened. The upper bound leaves room for two more lines and
// 200 bytes of paths and notes.
TEST(GoGrepLimit, StopsTakingFilesPastTheOutputLimit) {
  testkit::TempDir dir{"native-grep-limit"};
  const std::string line = "match " + std::string(294, 'z') + "\n";
  for (int i = 0; i < 400; ++i) dir.Write("f" + std::to_string(1000 + i) + ".txt", line);
  grepStats st;
  auto r = goGrep(base::Context::Background(), "match", dir.str(""), "", "content", false, &st);
  ASSERT_TRUE(r.ok());
  EXPECT_GT(r->size(), 60000u);
  EXPECT_LT(r->size(), 60000u + 2 * line.size() + 200);
  EXPECT_LT(st.opened, 400);
  // Equal counts show that the walk itself stops at the limit, rather than going on to list files
  // it no longer opens.
  EXPECT_EQ(st.opened, st.seen);
}

TEST(RunCapture, StatusOutputAndErrors) {
  testkit::TempDir dir{"native-capture"};
  auto ctx = base::Context::Background();
  capture c = runCapture(ctx, dir.str(""), {"/bin/sh", "-c", "pwd; echo oops >&2; exit 2"}, {"PATH=/usr/bin:/bin"});
  EXPECT_FALSE(c.err);
  EXPECT_EQ(c.status, 2);
  // The path is made canonical because pwd may print the real folder when the temporary one is
  // reached through a symlink.
  EXPECT_NE(c.out.find(fs::canonical(dir.path()).string() + "\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("oops\n"), std::string::npos);
  // Death by a signal leaves no exit status, hence -1, but is not an error; a program that cannot
  // start, below, gives -1 and an error.
  c = runCapture(ctx, dir.str(""), {"/bin/sh", "-c", "kill -9 $$"}, {});
  EXPECT_FALSE(c.err);
  EXPECT_EQ(c.status, -1);
  c = runCapture(ctx, dir.str(""), {dir.str("no-such-program")}, {});
  ASSERT_TRUE(c.err);
  EXPECT_EQ(c.status, -1);
  auto cancelled = base::Context::WithCancel(ctx);
  cancelled.Cancel();
  c = runCapture(cancelled, dir.str(""), {"/bin/sh", "-c", "sleep 30"}, {});
  ASSERT_TRUE(c.err);
}

}  // namespace
}  // namespace hoxel::native
