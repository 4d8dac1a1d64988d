// Short texts made from longer ones for a title, a log line or a message to a
// model. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmar::base {

// The one-line form of s: runs of white space become one space, the ends are
// trimmed, and a text longer than n characters (UTF-8 code points) keeps the
// first n followed by "…".
std::string OneLine(std::string_view s, size_t n);

// The first n characters (UTF-8 code points) of s, as a view into s; all of
// s when it has no more than n. *cut (when given) tells whether it had more.
std::string_view FirstChars(std::string_view s, size_t n, bool* cut = nullptr);

// s without the white space at its ends, as a view into s (TrimSpace's
// own form, for callers that keep no copy).
std::string_view TrimSpaceView(std::string_view s);

}  // namespace pelmar::base

namespace pelmar::base {

// How deep the elements of an HTML text nest, as an HTML parser would open
// them, counted up to limit + 1 (the scan stops there). It tells a caller
// beforehand that a text is nested too deep to parse: a parser's time grows
// with the square of the depth. The count is a close estimate: elements that
// close themselves (p, li, td, ...) and void elements add nothing, an end tag
// closes the open elements down to its own, a stray end tag closes nothing,
// and the contents of script, style, comments and the like are skipped.
size_t HTMLDepth(std::string_view html, size_t limit);

}  // namespace pelmar::base
