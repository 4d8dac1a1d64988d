/*
 * Works out which project file an import specifier reaches, or which error names the importer and
 * the specifier. resolveLocal first refuses what the text alone rules out, using cleanPath to
 * normalise the path, and only then looks at the disk, trying candidates in order. A candidate
 * that exists has its links followed, and the path returned is that of the file finally reached.
 * Nothing is kept between calls, so an answer reflects the disk at that moment.
 */
#include "localsite/compile/resolve.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/inside.h"
#include "i18n/i18n.h"

namespace pelmar::localsite::compile {
namespace {

// The order is the lookup priority: with util.tsx and util.ts side by side, "./util" gives
// util.tsx. resolveLocal also uses the list to decide what counts as a code file, so a new entry
// changes both.
constexpr const char* kCodeExtensions[] = {".tsx", ".ts", ".jsx", ".js", ".mjs", ".json"};

bool isFile(const std::filesystem::path& p) {
  // With an error code a missing or unreadable path gives false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

bool isLocalSpecifier(const std::string& s) {
  return base::HasPrefix(s, "./") || base::HasPrefix(s, "../") || base::HasPrefix(s, "/") || s == "." || s == "..";
}

// Works on the text only, with out as a stack of segments. "a/../../b" pushes a, pops it, keeps
// the second ".." and ends as "../b".
std::string cleanPath(const std::string& path) {
  const bool rooted = base::HasPrefix(path, "/");
  std::vector<std::string> out;
  for (const auto& seg : base::Split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A kept ".." is not popped by the next one, so "../.." keeps both levels.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string s = (rooted ? "/" : "") + base::Join(out, "/");
  return s.empty() ? "." : s;
}

base::Result<std::string> resolveLocal(const std::string& root, const std::string& importer,
                                       const std::string& specifier) {
  if (specifier.find('?') != std::string::npos)
    return i18n::KindErrorf(base::Kind::kUnsupported, "%s: 本地渲染不支持 %q 这种带 ? 的 import（?raw / ?url）",
                            "%s: local rendering doesn't support imports with ?, like %q (?raw / ?url)", importer,
                            specifier);
  std::string path;
  if (base::HasPrefix(specifier, "/")) {
    // The slash is dropped before cleaning so that "/../x" becomes "../x" and is refused below; a
    // rooted path would lose its ".." silently.
    path = cleanPath(specifier.substr(1));
  } else {
    size_t slash = importer.rfind('/');
    // The folder keeps its slash: "pages/a.tsx" with "../lib/x" is cleaned from "pages/../lib/x"
    // to "lib/x". An importer at the top has an empty folder.
    std::string folder = slash == std::string::npos ? "" : importer.substr(0, slash + 1);
    path = cleanPath(folder + specifier);
  }
  // After cleaning, ".." segments stand only at the front, so testing the start is enough.
  if (path == ".." || base::HasPrefix(path, "../"))
    return i18n::KindErrorf(base::Kind::kRefused, "%s: import %q 指到了项目目录外面",
                            "%s: import %q points outside the project", importer, specifier);
  if (base::HasSuffix(base::ToLower(path), ".css"))
    return i18n::KindErrorf(base::Kind::kUnsupported, "%s: 本地渲染不支持在代码里 import CSS（%q），样式写进 index.css",
                            "%s: local rendering doesn't support importing CSS from code (%q); put styles in index.css",
                            importer, specifier);
  std::vector<std::string> candidates{path};
  for (const char* ext : kCodeExtensions) candidates.push_back(path + ext);
  for (const char* ext : kCodeExtensions) candidates.push_back(cleanPath(path + "/index" + ext));
  const std::filesystem::path base(root);
  auto codeFile = [](const std::string& name) {
    for (const char* ext : kCodeExtensions)
      if (base::HasSuffix(name, ext)) return true;
    return false;
  };
  for (const auto& c : candidates) {
    // A folder is not a regular file, so "./lib" passes over the folder itself and goes on to
    // lib/index.tsx.
    if (!isFile(base / c)) continue;
    // Links followed, the file must lie inside the project. It is known by
    // where it lies, so a file reached through links is compiled once, and a
    // link that leads back up ends at a file the graph already holds.
    base::Result<std::string> real = base::ResolveInside(root, base / c);
    if (!real.ok()) {
      // Only a refusal ends the search; after another error the next candidate is tried.
      if (!base::Is(real.error(), base::Kind::kRefused)) continue;
      return i18n::KindErrorf(base::Kind::kRefused, "%s: import %q 指到了项目目录外面",
                              "%s: import %q points outside the project", importer, specifier);
    }
    std::error_code ec;
    // The root is made canonical too, since a root reached through a link would not share a prefix
    // with the resolved file.
    const std::string rel =
        std::filesystem::path(*real).lexically_relative(std::filesystem::canonical(base, ec)).generic_string();
    if (ec || rel.empty() || rel == "." || base::HasPrefix(rel, "../")) continue;
    // Both the name asked for and the link's target need a code extension. The first existing file
    // decides: a present logo.svg fails here, and logo.svg.ts is not tried.
    if (codeFile(c) && codeFile(rel)) return rel;
    return i18n::KindErrorf(base::Kind::kUnsupported, "%s: import %q 不是代码文件", "%s: import %q is not a code file",
                            importer, specifier);
  }
  return i18n::KindErrorf(base::Kind::kNotExist, "%s: 找不到 import 的文件 %q", "%s: can't find the imported file %q",
                          importer, specifier);
}

}  // namespace pelmar::localsite::compile
