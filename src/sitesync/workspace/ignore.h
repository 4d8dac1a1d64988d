// The ignore file .lumbraignore at the top of a site folder: its rules hide
// site paths from syncing in both directions (not pulled, not pushed, not
// recorded in the state), and the site files they hide are reported.
//
// Syntax: one pattern a line; blank lines and lines beginning with "#" are
// skipped; "!" negates; "\#" and "\!" begin a pattern with that sign; "*"
// stays within one folder name, "**" crosses folders, "?" is one character
// other than "/"; a leading "/" (or a "/" inside) anchors the pattern at the
// top; a rule that matches a folder matches everything beneath it; the last
// matching rule wins; matching is case-sensitive. The file itself is always
// ignored.
//
// LumbraIgnore is immutable once loaded and may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sitesync/site/client.h"
#include "sitesync/workspace/records.h"

namespace re2 {
class RE2;
}

namespace pelmar::sitesync::workspace {

inline constexpr const char* kIgnoreFile = ".lumbraignore";

class LumbraIgnore {
 public:
  struct Rule {
    bool negated = false;
    std::shared_ptr<const re2::RE2> pattern;  // matched against the path without its leading "/"
  };

  LumbraIgnore() = default;
  explicit LumbraIgnore(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  // Whether the site path is ignored (backslashes read as "/").
  bool Matches(std::string_view sitePath) const;
  size_t size() const { return rules_.size(); }

 private:
  std::vector<Rule> rules_;
};

// The rules of <dir>/.lumbraignore; none when the file is missing. Fails with
// "read .lumbraignore: ..." (unreadable, or a line longer than 64 KiB) or
// "parse .lumbraignore line N: empty pattern" (N counts every line).
base::Result<LumbraIgnore> LoadLumbraIgnore(const std::string& dir);

// The regular expression of one pattern; "empty pattern" when nothing is left.
base::Result<std::shared_ptr<const re2::RE2>> compileLumbraIgnorePattern(std::string_view pattern);
// The expression text compileLumbraIgnorePattern compiles (for tests).
base::Result<std::string> lumbraIgnoreExpression(std::string_view pattern);

// The paths of the site's files (not folders, not the site's own ignore file)
// that the rules hide, as given, sorted.
std::vector<std::string> IgnoredRemotePaths(const LumbraIgnore& rules, const std::vector<site::File>& files);
// Copies without the ignored paths.
Snapshot FilterIgnoredSnapshot(const LumbraIgnore& rules, const Snapshot& snap);
StateFiles FilterIgnoredState(const LumbraIgnore& rules, const StateFiles& files);

}  // namespace pelmar::sitesync::workspace
