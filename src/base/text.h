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
