/*
 * Turns a path named by a client into a checked absolute file and answers questions about
 * extensions and folders. CheckPath rewrites the value through CleanPath, which works on the text
 * alone, then judges the extension, and only then looks at the disk. It does not test the folder a
 * file lies in; that is the separate step Inside, which resolves links and so needs files that
 * exist. MediaKind and Openable read one extension table, so an entry added there changes both.
 */
#include "media/paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <boost/url/parse.hpp>

#include "base/format.h"
#include "http/content.h"
#include "i18n/i18n.h"

namespace pelmar::media {

namespace fs = std::filesystem;

namespace {

// Built on the first call and only read afterwards, so threads share it without a lock. Keys are
// lower case and carry their dot, the form the lookups below compare with.
const std::map<std::string, std::string, std::less<>>& kinds() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".png", "image"}, {".jpg", "image"},  {".jpeg", "image"}, {".gif", "image"}, {".webp", "image"},
      {".bmp", "image"}, {".avif", "image"}, {".svg", "image"},  {".mp4", "video"}, {".m4v", "video"},
      {".mov", "video"}, {".webm", "video"}, {".mp3", "audio"},  {".m4a", "audio"}, {".wav", "audio"},
      {".ogg", "audio"}, {".oga", "audio"},  {".opus", "audio"}, {".aac", "audio"}, {".flac", "audio"},
      {".pdf", "pdf"},
  };
  return table;
}

bool isDrivePath(std::string_view v) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return v.size() >= 3 && letter(v[0]) && v[1] == ':' && (v[2] == '/' || v[2] == '\\');
}

// Whether path is root or lies below it, element by element.
bool below(const fs::path& path, const fs::path& root) {
  // Comparing whole elements instead of a string prefix keeps "/srv/media2/a.png" out of
  // "/srv/media": "media2" and "media" differ. A path that runs out before the root does is not
  // below it.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::string MediaKind(std::string_view path) {
  auto it = kinds().find(http::ExtensionOf(path));
  return it == kinds().end() ? "" : it->second;
}

bool Openable(std::string_view name) {
  std::string ext = http::ExtensionOf(name);
  // Both extensions are in the table as audio, so they have to be turned away before the lookup,
  // which would accept them.
  if (ext == ".oga" || ext == ".opus") return false;
  if (kinds().count(ext)) return true;
  for (const char* e : {".html", ".htm", ".txt", ".md", ".json", ".csv"})
    if (ext == e) return true;
  return false;
}

std::string TypeOf(std::string_view path) {
  if (std::string t = http::MimeOf(path); !t.empty()) return t;
  return http::SystemMimeOf(path);
}

std::string CleanPath(std::string_view value, const std::string& home) {
  std::string v = base::TrimSpace(value);
  if (base::HasPrefix(v, "file://")) {
    auto u = boost::urls::parse_uri(v);
    if (u) v = std::string(u->path());
  }
  // "/C:/…" (a drive path behind a slash, as file URLs write it).
  if (v.size() > 3 && (v[0] == '/' || v[0] == '\\') && isDrivePath(std::string_view(v).substr(1))) v.erase(0, 1);
  if (v == "~" || base::HasPrefix(v, "~/") || base::HasPrefix(v, "~\\")) {
    if (home.empty()) return "";
    // For a lone "~" the min gives substr(1), an empty rest, where substr(2) would throw.
    // "~/a.png" with home "/home/u" becomes "/home/u/a.png".
    v = (fs::path(home) / v.substr(std::min<size_t>(2, v.size()))).string();
  }
  fs::path p(v);
  if (!p.is_absolute()) return "";
  // Dot elements are folded by text, without following links: "/a/b/../c.png" becomes "/a/c.png".
  // A trailing slash survives this, so the loop strips it but leaves the root "/" whole.
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

base::Result<MediaFile> CheckPath(std::string_view value, bool anyFile, const std::string& home) {
  MediaFile f;
  f.path = CleanPath(value, home);
  if (f.path.empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "要本机文件的绝对路径：%s", "Need an absolute local file path: %s",
                            std::string(value));
  f.kind = MediaKind(f.path);
  if (f.kind.empty() && !anyFile)
    return i18n::KindErrorf(base::Kind::kInvalid, "只能显示图片、视频、音频和 PDF：%s",
                            "Only images, videos, audio and PDFs can be shown: %s",
                            fs::path(f.path).filename().string());
  struct stat st;
  // stat follows links, so a link to a regular file passes while f.path keeps the link's own name.
  // Any failure of stat is reported as a missing file.
  if (::stat(f.path.c_str(), &st) != 0)
    return i18n::KindErrorf(base::Kind::kNotExist, "文件不存在：%s", "File not found: %s", f.path);
  if (!S_ISREG(st.st_mode)) return i18n::KindErrorf(base::Kind::kInvalid, "不是文件：%s", "Not a file: %s", f.path);
  f.size = static_cast<int64_t>(st.st_size);
  return f;
}

bool Inside(const std::string& path, const std::vector<std::string>& roots) {
  std::error_code ec;
  // canonical fails for a path that does not exist, which counts as outside. A root that cannot be
  // resolved is passed over, and an empty list of roots contains nothing.
  fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    fs::path r = fs::canonical(root, ec);
    if (!ec && below(real, r)) return true;
  }
  return false;
}

std::string PercentEscape(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned, since a negative char would index before the start of hex. The byte
  // 0xC3 gives 12 and 3, written "%C3".
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

base::Error ErrOutside(const std::string& path) {
  return i18n::KindErrorf(
      base::Kind::kRefused, "只能用本项目文件夹、工作文件夹和临时文件夹里的文件：%s",
      "Only files in this project's folders, its work folder and the temporary folder can be used: %s", path);
}

}  // namespace pelmar::media
