// The page style sheet: the project's index.css files joined, and the
// program's base style sheet with the design tokens, both stripped of the
// statements the in-browser Tailwind build cannot load. Pure functions, safe
// from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelmar::localsite::compile {

// The files named index.css (at the root or ending in "/index.css", compared
// in lower case), sorted by path, each read (nullopt, an unreadable file,
// counts as empty), trimmed and followed by a line feed, concatenated.
std::string indexCSS(const std::vector<std::string>& files,
                     const std::function<std::optional<std::string>(const std::string& file)>& read);

struct BrowserCSS {
  std::string css;
  // Every removed statement, trimmed, except the Tailwind import itself.
  std::vector<std::string> skipped;
};

// Removes each @import and @plugin statement that begins a line (with the
// white space and the line feed after it).
BrowserCSS browserCSS(const std::string& css);

// The build issue of one skipped statement, in the current language: "<the
// statement> in index.css isn't supported by local rendering (Tailwind
// browser) and was skipped".
std::string skippedIssue(const std::string& statement);

// The base style sheet passed through browserCSS once.
const std::string& baseCSS();

}  // namespace pelmar::localsite::compile
