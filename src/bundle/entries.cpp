// The bundle's texts and names: the manifest, table lines, stored-file
// names, and where an entry of a bundle goes.
#include <boost/json.hpp>
#include <vector>

#include "base/json.h"
#include "bundle/bundle.h"

namespace pelmar::bundle {

std::string ManifestText(const moveManifest& m) { return base::json::Write(base::json::ToValue(m)); }

std::string FromHost(std::string_view host) {
  constexpr std::string_view kLocal = ".local";
  // The length is compared first because the subtraction would wrap around for a shorter host. One
  // suffix is removed at most: "a.local.local" becomes "a.local".
  if (host.size() >= kLocal.size() && host.substr(host.size() - kLocal.size()) == kLocal)
    host.remove_suffix(kLocal.size());
  return std::string(host);
}

// The id and the times are escaped, but the body goes in as it stands, so it must be valid JSON or
// empty; anything else makes a line that ParseRow passes over.
void AppendRow(std::string& out, const moveRow& r) {
  out += "{\"id\":";
  base::json::WriteString(out, r.id);
  out += ",\"body\":";
  // The stored body is compact JSON text; a line feed in it can only be
  // white space between tokens, and the line must stay one line.
  if (r.body.empty()) {
    out += "null";
  } else {
    // The replacement starts here because out may already hold earlier rows, whose closing line
    // feeds must stay.
    const size_t at = out.size();
    out += r.body;
    for (size_t i = at; i < out.size(); i++)
      if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
  }
  out += ",\"created_at\":";
  base::json::WriteString(out, r.created_at);
  out += ",\"updated_at\":";
  base::json::WriteString(out, r.updated_at);
  out += "}\n";
}

namespace {

// Looks at the first n characters and leaves the rest to the caller. Uppercase digits do not
// count.
bool hexRun(std::string_view s, size_t n) {
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; i++)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

// 32 hex digits, optionally "." and 1 to maxExt of [a-z0-9].
bool hexName(std::string_view s, size_t maxExt) {
  if (!hexRun(s, 32)) return false;
  if (s.size() == 32) return true;
  std::string_view ext = s.substr(32);
  // The sizes include the dot: with maxExt 8, ext may be 2 to 9 characters long.
  if (ext[0] != '.' || ext.size() < 2 || ext.size() > maxExt + 1) return false;
  for (char c : ext.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

bool IsAssetName(std::string_view s) { return hexName(s, 8); }
bool IsLocalName(std::string_view s) { return hexName(s, 6); }

bool IsAttachmentName(std::string_view s) {
  // 66 is 64 digits, the dot and at least one more character, which keeps s[64] and the substr
  // below within range.
  if (s.size() < 66 || !hexRun(s, 64) || s[64] != '.') return false;
  std::string_view ext = s.substr(65);
  return ext == "png" || ext == "jpg" || ext == "gif" || ext == "webp";
}

namespace {

// p cleaned as a `/` path: `.` steps and doubled slashes removed, `..` steps
// resolved (kept at the start of a relative path); "." when nothing is left.
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t up = 0;  // leading ".." of a relative path
  while (!p.empty()) {
    const size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." takes back the step before it, is dropped at the root, and is counted otherwise. For
    // "a/../../x", a is pushed and popped, up becomes 1, and the result is "../x".
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
      else if (!rooted)
        up++;
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < up; i++) out += i == 0 ? ".." : "/..";
  for (std::string_view part : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

// The top name is compared as written, without cleaning, so "./code/a" belongs to no part.
std::optional<Place> PlaceOf(const Entry& e) {
  if (!e.regular) return std::nullopt;
  const size_t slash = e.name.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string_view first = std::string_view(e.name).substr(0, slash);
  std::string rest = cleanPath(std::string_view(e.name).substr(slash + 1));
  // After cleaning, ".." steps can stand only at the front, so looking at the start is enough to
  // find a path that leaves its part. A name such as "..a" is still allowed.
  if (rest == "." || rest == ".." || rest.rfind("../", 0) == 0 || rest[0] == '/') return std::nullopt;
  const bool single = rest.find('/') == std::string::npos;
  if (first == "code") {
    // Git runs the files in this directory by itself on commits, pushes and the like, so a bundle
    // may not bring any along.
    if (rest == ".git/hooks" || rest.rfind(".git/hooks/", 0) == 0) return std::nullopt;
    return Place{Part::kCode, rest};
  }
  if (first == "work") return Place{Part::kWork, rest};
  if (first == "files") return single ? std::optional<Place>(Place{Part::kFiles, rest}) : std::nullopt;
  if (first == "assets") return IsAssetName(rest) ? std::optional<Place>(Place{Part::kAssets, rest}) : std::nullopt;
  if (first == "uploads")
    return IsAttachmentName(rest) ? std::optional<Place>(Place{Part::kUploads, rest}) : std::nullopt;
  if (first == "tables") {
    // ".jsonl" is six characters long, so a rest of size 6 has no table name. The suffix is cut
    // off below: "orders.jsonl" gives "orders".
    if (!single || !endsWith(rest, ".jsonl") || rest.size() == 6) return std::nullopt;
    return Place{Part::kTables, rest.substr(0, rest.size() - 6)};
  }
  if (first == "workspace") {
    if (rest == "schedules.json" || rest == "tasks.json") return Place{Part::kWorkspace, rest};
    if (rest.rfind("chats/", 0) == 0) {
      // Skips the six characters of "chats/"; a further slash in what is left means a
      // subdirectory, which is refused.
      std::string_view file = std::string_view(rest).substr(6);
      if (file.find('/') == std::string_view::npos && endsWith(file, ".jsonl")) return Place{Part::kWorkspace, rest};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

uint32_t StoredMode(uint32_t mode) { return (mode & 0100) != 0 ? 0755 : 0644; }

}  // namespace pelmar::bundle
