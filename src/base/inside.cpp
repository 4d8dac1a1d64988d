/*
 * Resolves the links of the path and of each root first, then compares the results as text.
 */
#include "base/inside.h"

namespace pelmar::base {
namespace fs = std::filesystem;

bool PathWithin(std::string_view dir, std::string_view p) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (p.size() < dir.size() || p.substr(0, dir.size()) != dir) return false;
  // A matching prefix must end at a segment boundary: /a/bc starts with /a/b, but its next
  // character is c, so it lies outside.
  return p.size() == dir.size() || dir == "/" || p[dir.size()] == '/';
}

Result<std::string> ResolveInside(const std::vector<fs::path>& roots, const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return FromErrno(ec.value(), "resolve " + path.string());
  for (const fs::path& root : roots) {
    const fs::path realRoot = fs::canonical(root, ec);
    // A root that fails to resolve is passed over and the next one tried.
    if (!ec && PathWithin(realRoot.string(), real.string())) return real.string();
  }
  return Refused(path.string() + " leads outside " + (roots.empty() ? std::string() : roots.front().string()));
}

Result<std::string> ResolveInside(const fs::path& root, const fs::path& path) {
  return ResolveInside(std::vector<fs::path>{root}, path);
}

}  // namespace pelmar::base
