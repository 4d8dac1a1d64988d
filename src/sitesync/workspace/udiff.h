// The unified diff of two texts, line by line, with three lines of context:
// what the plan results show of a conflict's two sides against its base.
//
// Lines keep their line ends, so a last line without one differs from the
// same line with one, and is followed by "\ No newline at end of file". The
// line diff is Myers' in linear space (the middle-snake recursion), so two
// long, wholly different texts cost time, not memory. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar::sitesync::workspace {

// Empty when the texts are equal; else "--- <from>\n+++ <to>\n" and the hunks.
std::string UnifiedDiff(std::string_view a, std::string_view b, std::string_view fromLabel, std::string_view toLabel);

// The lines of a text with their line ends ("" has none).
std::vector<std::string_view> linesWithEnds(std::string_view text);

// Which lines of a are deleted and which lines of b inserted by a shortest
// edit script; the rest pair up in order.
struct LineEdits {
  std::vector<bool> deleted, inserted;
};
LineEdits diffLines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

}  // namespace pelmar::sitesync::workspace
