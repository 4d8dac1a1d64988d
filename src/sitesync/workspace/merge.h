// The three-way line merge of the sync engine: each side's change is taken
// where only one side changed a region, and git-style markers ("<<<<<<<
// local", "=======", ">>>>>>> remote") stand where both changed it
// differently. Also the test for unresolved marker blocks that every plan
// uses to refuse files.
//
// A text is split at every "\n" and nothing else is removed, so a "\r" stays
// on its line and joining the lines gives the text back.
//
// The line match builds a table over the differing middles (common prefix and
// suffix matched first), one bit a cell. Past kMaxMatchCells cells the middle
// is left unmatched instead, so a merge of two huge rewrites is one conflict
// block rather than an unbounded table; a side that did not touch that middle
// still merges cleanly. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmar::sitesync::workspace {

// The largest table (middle lines of one side times the other's) built.
inline constexpr size_t kMaxMatchCells = size_t{16} << 20;

struct MergeResult {
  std::string text;
  bool clean = true;
};

MergeResult Merge3(std::string_view base, std::string_view local, std::string_view remote);

// The lines of a text (split at "\n").
std::vector<std::string_view> splitLines(std::string_view text);

// Matched index pairs (a, b), both increasing.
using LineMatch = std::vector<std::pair<size_t, size_t>>;
LineMatch lcsMatch(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

struct ConflictBlock {
  size_t start = 0, sep = 0, end = 0;  // line numbers from 0
};
std::vector<ConflictBlock> parseConflictBlocks(const std::vector<std::string_view>& lines);

// Whether the text holds at least one complete marker block.
bool HasConflictMarkers(std::string_view text);

}  // namespace pelmar::sitesync::workspace
