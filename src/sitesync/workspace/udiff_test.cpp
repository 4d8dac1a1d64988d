/*
 * Pins the exact text of unified diffs in fixed cases, then runs 400 rounds of seeded random input
 * through the line diff. Each round compares the edit count with one computed from a longest
 * common subsequence table, so a valid but longer script fails too.
 */
#include "sitesync/workspace/udiff.h"

#include <gtest/gtest.h>

namespace pelmar::sitesync::workspace {
namespace {

// Counting starts at 1, so the default changed of 0 replaces no line.
std::string numbered(int n, int changed = 0, const std::string& to = "") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i == changed ? to : "line " + std::to_string(i)) + "\n";
  return s;
}

TEST(UnifiedDiff, Forms) {
  EXPECT_EQ(UnifiedDiff("same\n", "same\n", "a", "b"), "");
  EXPECT_EQ(UnifiedDiff(numbered(10), numbered(10, 5, "five"), "base:/x", "local:/x"),
            "--- base:/x\n+++ local:/x\n@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+five\n line 6\n line 7\n"
            " line 8\n");
  // Changes six unchanged lines apart share a hunk; seven apart do not.
  std::string b = numbered(20);
  std::string six = b, seven = b;
  six.replace(six.find("line 3\n"), 7, "x3\n");
  six.replace(six.find("line 10\n"), 8, "x10\n");
  seven.replace(seven.find("line 3\n"), 7, "x3\n");
  seven.replace(seven.find("line 11\n"), 8, "x11\n");
  EXPECT_EQ(UnifiedDiff(b, six, "a", "b").substr(12, 17), "@@ -1,13 +1,13 @@");
  std::string two = UnifiedDiff(b, seven, "a", "b");
  EXPECT_NE(two.find("@@ -1,6 +1,6 @@\n"), std::string::npos) << two;
  EXPECT_NE(two.find("@@ -8,7 +8,7 @@\n"), std::string::npos) << two;
  // Ranges: from an empty text, to one line.
  EXPECT_EQ(UnifiedDiff("", "a\n", "a", "b"), "--- a\n+++ b\n@@ -0,0 +1 @@\n+a\n");
  EXPECT_EQ(UnifiedDiff("a\nb\n", "", "a", "b"), "--- a\n+++ b\n@@ -1,2 +0,0 @@\n-a\n-b\n");
  // A last line without its line end.
  EXPECT_EQ(UnifiedDiff("a\nb", "a\nc", "a", "b"),
            "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n");
  EXPECT_EQ(UnifiedDiff("a\n", "a", "a", "b"), "--- a\n+++ b\n@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n");
}

TEST(UnifiedDiff, ShortestEditScripts) {
  // The seed is fixed, so a round number in a failure message names the same input on the next
  // run.
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int round = 0; round < 400; ++round) {
    const size_t n = next() % 60, m = next() % 60, alphabet = 1 + next() % 5;
    std::vector<std::string> sa, sb;
    for (size_t i = 0; i < n; ++i) sa.push_back(std::string(1, char('a' + next() % alphabet)));
    for (size_t i = 0; i < m; ++i) sb.push_back(std::string(1, char('a' + next() % alphabet)));
    std::vector<std::string_view> a(sa.begin(), sa.end()), b(sb.begin(), sb.end());
    // L[i][j] is the longest common subsequence length of the suffixes from i and j, so the table
    // fills from the ends back.
    std::vector<std::vector<int>> L(n + 1, std::vector<int>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
      for (size_t j = m; j-- > 0;) L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
    LineEdits e = diffLines(a, b);
    std::vector<std::string_view> keptA, keptB;
    size_t edits = 0;
    for (size_t i = 0; i < n; ++i) e.deleted[i] ? ++edits : (keptA.push_back(a[i]), 0);
    for (size_t j = 0; j < m; ++j) e.inserted[j] ? ++edits : (keptB.push_back(b[j]), 0);
    // What is left after the edits must be the same lines in the same order on both sides.
    ASSERT_EQ(keptA, keptB) << "round " << round;
    // Lengths 5 and 4 with 3 lines in common need 5 + 4 - 6 = 3 edits.
    ASSERT_EQ(edits, n + m - 2 * size_t(L[0][0])) << "round " << round;
  }
}

}  // namespace
}  // namespace pelmar::sitesync::workspace
