/*
 * Checks the three-way merge, the line match under it and the scan for conflict blocks. Merges and
 * marker tests run against tables of texts written out by hand, while lcsMatch is also compared,
 * over generated lists, with a plain table version that must choose the very same pairs. One merge
 * goes past the table's size cap.
 */
#include "sitesync/workspace/merge.h"

#include <gtest/gtest.h>

namespace pelmar::sitesync::workspace {
namespace {

TEST(Merge3, Examples) {
  struct Case {
    const char* name;
    std::string base, local, remote, want;
    bool clean;
  };
  // The last row shows the final newline as a line of its own: local splits into "a", "b" and "".
  // Around the common "b", the chunk before takes remote's "A" and the chunk after takes local's
  // "", giving "A\nb\n".
  const Case cases[] = {
      {"both sides, lines apart", "a\nb\nc\nd\ne", "a\nB\nc\nd\ne", "a\nb\nc\nD\ne", "a\nB\nc\nD\ne", true},
      // Neighbouring changes share one chunk, as git merge-file has it too.
      {"both sides, neighbouring lines", "a\nb\nc", "a\nB\nc", "a\nb\nC",
       "a\n<<<<<<< local\nB\nc\n=======\nb\nC\n>>>>>>> remote", false},
      {"same line, different changes", "a\nb\nc", "a\nX\nc", "a\nY\nc",
       "a\n<<<<<<< local\nX\n=======\nY\n>>>>>>> remote\nc", false},
      {"no sync point", "a\nb", "A\nb", "a\nB", "<<<<<<< local\nA\nb\n=======\na\nB\n>>>>>>> remote", false},
      {"the same change on both sides", "a\nb\nc", "a\nx\nc", "a\nx\nc", "a\nx\nc", true},
      {"the same deletion", "a\nb\nc", "a\nc", "a\nc", "a\nc", true},
      {"local deletes, remote untouched", "a\nb\nc", "a\nc", "a\nb\nc", "a\nc", true},
      {"local deletes, remote changes", "a\nb\nc", "a\nc", "a\nB\nc", "a\n<<<<<<< local\n=======\nB\n>>>>>>> remote\nc",
       false},
      {"all empty", "", "", "", "", true},
      {"insertions at both ends", "m", "top\nm", "m\nbottom", "top\nm\nbottom", true},
      {"neighbouring lines conflict as one block", "a\nb\nc\nd", "a\nB\nc\nd", "a\nb\nC\nd",
       "a\n<<<<<<< local\nB\nc\n=======\nb\nC\n>>>>>>> remote\nd", false},
      {"carriage returns kept, markers without", "a\r\nb\r\nc\r\n", "a\r\nX\r\nc\r\n", "a\r\nY\r\nc\r\n",
       "a\r\n<<<<<<< local\nX\r\n=======\nY\r\n>>>>>>> remote\nc\r\n", false},
      {"carriage returns, clean", "a\r\nb\r\nc\r\n", "A\r\nb\r\nc\r\n", "a\r\nb\r\nC\r\n", "A\r\nb\r\nC\r\n", true},
      {"trailing newline added on one side", "a\nb", "a\nb\n", "A\nb", "A\nb\n", true},
  };
  for (const Case& c : cases) {
    MergeResult r = Merge3(c.base, c.local, c.remote);
    EXPECT_EQ(r.text, c.want) << c.name;
    EXPECT_EQ(r.clean, c.clean) << c.name;
  }
}

TEST(Merge3, LineMatch) {
  auto m = lcsMatch(splitLines("a\nb\nc\nd"), splitLines("a\nc\nb\nd"));
  // Prefix and suffix, and on the tie in the middle a's line is passed over
  // first, so "c" is matched rather than "b".
  EXPECT_EQ(m, (LineMatch{{0, 0}, {2, 1}, {3, 3}}));
  EXPECT_EQ(lcsMatch(splitLines(""), splitLines("x")), LineMatch{});
  EXPECT_EQ(splitLines("a\n").size(), 2u);
  EXPECT_EQ(splitLines("").size(), 1u);
}

// The line match as a table of lengths walked from the start: the plain form
// of what lcsMatch computes with one bit a cell.
LineMatch plainMatch(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const size_t n = a.size(), m = b.size();
  // L[j][k] is the longest match of a from j with b from k. The extra last row and column stay 0,
  // so the fill from the end can read j + 1 and k + 1 without a bounds test.
  std::vector<std::vector<int>> L(n + 1, std::vector<int>(m + 1, 0));
  for (size_t j = n; j-- > 0;)
    for (size_t k = m; k-- > 0;) L[j][k] = a[j] == b[k] ? L[j + 1][k + 1] + 1 : std::max(L[j + 1][k], L[j][k + 1]);
  LineMatch out;
  size_t j = 0, k = 0;
  while (j < n && k < m) {
    if (a[j] == b[k]) {
      out.emplace_back(j, k);
      ++j, ++k;
    } else if (L[j][k + 1] > L[j + 1][k]) {
      // Only a strictly longer rest passes over b's line. Doing so on a tie would give a match of
      // equal length but other pairs, and the comparison is pair by pair.
      ++k;
    } else {
      ++j;
    }
  }
  return out;
}

TEST(Merge3, LineMatchAgreesWithTheTable) {
  // Small alphabets make many ties; lengths cross the 64-line words.
  uint32_t seed = 12345;
  // The fixed seed gives the same lists on every run, so a failing round can be repeated. Unsigned
  // arithmetic wraps, and the comma returns a value from 0 to 32767.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int round = 0; round < 300; ++round) {
    const size_t n = 1 + next() % 150, m = 1 + next() % 150, alphabet = 2 + next() % 6;
    std::vector<std::string> sa, sb;
    sa.push_back("first-a");  // keeps the common prefix out of the middle
    sb.push_back("first-b");
    for (size_t i = 0; i < n; ++i) sa.push_back(std::string(1, char('a' + next() % alphabet)));
    for (size_t i = 0; i < m; ++i) sb.push_back(std::string(1, char('a' + next() % alphabet)));
    // Different last lines keep the common suffix empty, so the whole lists, up to 152 lines or
    // three words, go through the bit table.
    sa.push_back("last-a");
    sb.push_back("last-b");
    std::vector<std::string_view> a(sa.begin(), sa.end()), b(sb.begin(), sb.end());
    ASSERT_EQ(lcsMatch(a, b), plainMatch(a, b)) << "round " << round;
  }
}

TEST(Merge3, HugeMiddlesAreOneBlock) {
  // Two rewrites whose table would pass the cap: no table, one conflict block.
  std::string base, local, remote;
  const int n = 5000;
  for (int i = 0; i < n; ++i) {
    base += "line " + std::to_string(i) + "\n";
    local += (i % 2 ? "local " : "line ") + std::to_string(i) + "\n";
    remote += (i % 3 ? "remote " : "line ") + std::to_string(i) + "\n";
  }
  local = "L\n" + local;
  remote = "R\n" + remote;
  ASSERT_GT(size_t(n) * n, kMaxMatchCells);
  // 5000 base lines against 5001 local ones are about 25 million cells, over the cap of 16777216.
  // Only the empty line after the final newline is matched, as a suffix, so the expected text ends
  // in a newline.
  MergeResult r = Merge3(base, local, remote);
  EXPECT_FALSE(r.clean);
  EXPECT_EQ(r.text, "<<<<<<< local\n" + local + "=======\n" + remote + ">>>>>>> remote\n");
  // Above the cap, a side that did not change still merges cleanly.
  MergeResult one = Merge3(base, local, base);
  EXPECT_TRUE(one.clean);
  EXPECT_EQ(one.text, local);
}

TEST(ConflictMarkers, Blocks) {
  struct Case {
    const char* name;
    std::string text;
    bool has;
  };
  // The outer markers are recognised by their first eight characters, the space included, so any
  // label will do; the separator must be the entire line, without a trailing space or carriage
  // return.
  const Case cases[] = {
      {"a whole block", "x\n<<<<<<< local\na\n=======\nb\n>>>>>>> remote\ny", true},
      {"any label", "<<<<<<< HEAD\n=======\n>>>>>>> theirs", true},
      {"no space after the opening marker", "<<<<<<<\n=======\n>>>>>>> remote", false},
      {"a separator with a trailing space", "<<<<<<< local\n======= \n>>>>>>> remote", false},
      {"a separator with a carriage return", "<<<<<<< local\r\n=======\r\n>>>>>>> remote\r\n", false},
      {"closing before the separator", "<<<<<<< local\n>>>>>>> remote\n=======", false},
      {"no closing marker", "<<<<<<< local\n=======\n", false},
      {"nothing", "plain text", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasConflictMarkers(c.text), c.has) << c.name;

  auto blocks = parseConflictBlocks(splitLines("<<<<<<< a\n<<<<<<< b\nx\n=======\ny\n>>>>>>> c\n=======\n>>>>>>> d"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].start, 1u);
  EXPECT_EQ(blocks[0].sep, 3u);
  EXPECT_EQ(blocks[0].end, 5u);
  // A separator seen before an opening marker is forgotten.
  blocks = parseConflictBlocks(splitLines("<<<<<<< a\n=======\n<<<<<<< b\n>>>>>>> c\n=======\n>>>>>>> d"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].start, 2u);
  EXPECT_EQ(blocks[0].sep, 4u);
}

}  // namespace
}  // namespace pelmar::sitesync::workspace
