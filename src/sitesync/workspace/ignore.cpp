/*
 * Turns the lines of the ignore file into RE2 expressions and tests site paths against them.
 * Loading keeps the rules in file order, which matters because matching runs through them all and
 * the last hit decides. Paths lose their leading "/" before the test, and the expressions are
 * built for that form. The filters at the end apply the same test to file lists, snapshots and
 * state records.
 */
#include "sitesync/workspace/ignore.h"

#include <algorithm>
#include <filesystem>

#include <re2/re2.h>

#include "base/file.h"
#include "base/format.h"

namespace pelmar::sitesync::workspace {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// The path as the rules see it: "/" separators, no leading "/".
std::string rulePath(std::string_view sitePath) {
  std::string p(sitePath);
  // Separators are changed first, so a leading backslash is dropped too: `\page\a.ts` becomes
  // `page/a.ts`.
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  return p;
}

}  // namespace

base::Result<std::string> lumbraIgnoreExpression(std::string_view pattern) {
  std::string p = base::TrimSpace(pattern);
  std::replace(p.begin(), p.end(), '\\', '/');
  const bool anchored = !p.empty() && p[0] == '/';
  if (anchored) p.erase(0, 1);
  // Dropped before the search for an inner "/", so `build/` still matches at any depth; it also
  // matches a plain file called build. A lone "/" ends up empty and is an error.
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return base::Invalid("empty pattern");

  std::string re = (anchored || p.find('/') != std::string::npos) ? "^" : "(?:^|.*/)";
  for (size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '*') {
      size_t run = 0;
      while (i < p.size() && p[i] == '*') ++run, ++i;
      if (run == 1) {
        re += "[^/]*";
      } else if (i < p.size() && p[i] == '/') {
        re += "(?:.*/)?";  // zero or more whole folder names
        ++i;
      } else {
        re += ".*";
      }
      continue;
    }
    if (c == '?') {
      re += "[^/]";
    } else {
      re += RE2::QuoteMeta(std::string_view(&p[i], 1));
    }
    ++i;
  }
  // The end anchor keeps `dist` from matching `distant`, while `dist/a.js` still matches.
  re += "(?:/.*)?$";
  return re;
}

base::Result<std::shared_ptr<const re2::RE2>> compileLumbraIgnorePattern(std::string_view pattern) {
  PELMAR_ASSIGN(std::string expr, lumbraIgnoreExpression(pattern));
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expr, o);
  if (!re->ok()) return base::Invalid(re->error());
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

bool LumbraIgnore::Matches(std::string_view sitePath) const {
  const std::string p = rulePath(sitePath);
  if (p == kIgnoreFile) return true;  // no rule brings the ignore file back
  bool ignored = false;
  // No early exit: with `*.log` then `!keep.log`, keep.log is first ignored and then brought back.
  // In the opposite order it stays ignored.
  for (const Rule& r : rules_)
    if (RE2::PartialMatch(p, *r.pattern)) ignored = !r.negated;
  return ignored;
}

base::Result<LumbraIgnore> LoadLumbraIgnore(const std::string& dir) {
  const fs::path file = fs::path(dir) / kIgnoreFile;
  auto text = base::ReadFile(file);
  if (!text.ok()) {
    if (base::Is(text.error(), base::Kind::kNotExist)) return LumbraIgnore();
    return base::Errorf("read %s: %w", kIgnoreFile, text.error());
  }
  std::vector<LumbraIgnore::Rule> rules;
  std::string_view rest = *text;
  for (int lineNo = 1; !rest.empty(); ++lineNo) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // npos + 1 wraps to 0, so without this case a last line lacking a newline would be read again
    // forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine)
      return base::Errorf("read %s: %w", kIgnoreFile,
                          base::Invalid(base::Format("line %d is longer than 64 KiB", lineNo)));
    std::string s = base::TrimSpace(line);
    if (s.empty() || s[0] == '#') continue;
    bool negated = false;
    if (s[0] == '!') {
      negated = true;
      s = base::TrimSpace(std::string_view(s).substr(1));
      if (s.empty()) continue;
    }
    // Must come before compiling, which would turn the backslash into "/". It also runs after "!",
    // so `!\#a` negates the pattern `#a`.
    if (s.size() >= 2 && s[0] == '\\' && (s[1] == '#' || s[1] == '!')) s.erase(0, 1);
    auto re = compileLumbraIgnorePattern(s);
    // One bad line fails the whole load, so no caller works with half the rules.
    if (!re.ok()) return base::Errorf("parse %s line %d: %w", kIgnoreFile, lineNo, re.error());
    rules.push_back({negated, std::move(*re)});
  }
  return LumbraIgnore(std::move(rules));
}

std::vector<std::string> IgnoredRemotePaths(const LumbraIgnore& rules, const std::vector<site::File>& files) {
  std::vector<std::string> out;
  for (const site::File& f : files) {
    // Matches is true for the ignore file itself, so without this test it would be reported as
    // hidden by a rule.
    if (f.IsDir || rulePath(f.Path) == kIgnoreFile) continue;
    if (rules.Matches(f.Path)) out.push_back(f.Path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Snapshot FilterIgnoredSnapshot(const LumbraIgnore& rules, const Snapshot& snap) {
  Snapshot out;
  for (const auto& [path, e] : snap)
    if (!rules.Matches(path)) out.emplace(path, e);
  return out;
}

// Snapshot and state need the same rules before they are compared, or a hidden path would appear
// on one side only.
StateFiles FilterIgnoredState(const LumbraIgnore& rules, const StateFiles& files) {
  StateFiles out;
  for (const auto& [path, e] : files)
    if (!rules.Matches(path)) out.emplace(path, e);
  return out;
}

}  // namespace pelmar::sitesync::workspace
