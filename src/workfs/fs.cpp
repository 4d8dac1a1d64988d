#include "workfs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <boost/json.hpp>

#include "base/format.h"
#include "i18n/i18n.h"
#include "workfs/beneath.h"

namespace pelmar::workfs {

namespace bj = boost::json;
using base::Error;
using base::Kind;
using base::Result;
using base::Status;
using base::Text;

namespace {

const base::SentinelTag kPreconditionTag{"workfs.ErrPrecondition"};
const base::SentinelTag kUnsupportedTag{"workfs.ErrUnsupported"};
const base::SentinelTag kNotExistTag{"workfs.ErrNotExist"};
const base::SentinelTag kExistTag{"workfs.ErrExist"};
const base::SentinelTag kNoFolderTag{"workfs.ErrNoFolder"};
const base::SentinelTag kRefGoneTag{"workfs.ErrRefGone"};

// Types by extension: the common document, image, audio, video, archive and
// web types. Text types carry the charset the way browsers and object stores
// expect it.
const std::unordered_map<std::string_view, std::string_view>& mimeTable() {
  static const auto* table = new std::unordered_map<std::string_view, std::string_view>{
      // web and text
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".tsv", "text/tab-separated-values; charset=utf-8"},
      {".ics", "text/calendar; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".wasm", "application/wasm"},
      // documents
      {".pdf", "application/pdf"},
      {".rtf", "application/rtf"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".odp", "application/vnd.oasis.opendocument.presentation"},
      {".epub", "application/epub+zip"},
      // images
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".heic", "image/heic"},
      // audio
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".flac", "audio/flac"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".opus", "audio/opus"},
      // video
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".avi", "video/x-msvideo"},
      {".mkv", "video/x-matroska"},
      {".ogv", "video/ogg"},
      // archives
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tgz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".bz2", "application/x-bzip2"},
      {".xz", "application/x-xz"},
      {".7z", "application/x-7z-compressed"},
      {".rar", "application/vnd.rar"},
      // fonts
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
  };
  return *table;
}

}  // namespace

const Error& ErrPrecondition() {
  static const Error e = Error::Sentinel(&kPreconditionTag, Kind::kPrecondition,
                                         Text::Plain("precondition failed"));
  return e;
}
const Error& ErrUnsupported() {
  static const Error e =
      Error::Sentinel(&kUnsupportedTag, Kind::kUnsupported, Text::Plain("unsupported"));
  return e;
}
const Error& ErrNotExist() {
  static const Error e =
      Error::Sentinel(&kNotExistTag, Kind::kNotExist, Text::Plain("file does not exist"));
  return e;
}
const Error& ErrExist() {
  static const Error e =
      Error::Sentinel(&kExistTag, Kind::kExist, Text::Plain("file already exists"));
  return e;
}
const Error& ErrNoFolder() {
  static const Error e = Error::Sentinel(
      &kNoFolderTag, Kind::kNotExist, Text::Pair("没有这个产物文件夹", "No such artifact folder"));
  return e;
}
const Error& ErrRefGone() {
  static const Error e = Error::Sentinel(
      &kRefGoneTag, Kind::kNotExist,
      Text::Pair("引用的文件找不到了（删了、挪走了？）",
                 "The referenced file is gone (deleted or moved?)"));
  return e;
}

Error OSError(int errnum, std::string_view op, std::string_view path) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += std::strerror(errnum);
  if (errnum == ENOENT || errnum == ENOTDIR)
    return Error(Kind::kNotExist, Text::Plain(std::move(msg)), ErrNotExist());
  if (errnum == EEXIST) return Error(Kind::kExist, Text::Plain(std::move(msg)), ErrExist());
  Kind k = (errnum == EACCES || errnum == EPERM) ? Kind::kRefused : Kind::kIO;
  return Error(k, Text::Plain(std::move(msg)));
}

bj::value ToJSON(const Entry& e) {
  bj::object o;
  o["path"] = e.Path;
  o["dir"] = e.Dir;
  o["size"] = e.Size;
  if (!e.ETag.empty()) o["etag"] = e.ETag;
  return o;
}

Result<std::string> Clean(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if ((!p.empty() && p[0] == '/') || (p.size() >= 2 && p[1] == ':'))
    return i18n::KindErrorf(Kind::kInvalid, "要用相对工作目录的路径：%s",
                            "Use a path relative to the work folder: %s", path);
  std::vector<std::string_view> keep;
  std::string_view rest(p);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..")
      return i18n::KindErrorf(Kind::kInvalid, "路径里不能有 ..：%s", "Paths can't contain ..: %s",
                              path);
    if (!seg.empty() && seg != ".") keep.push_back(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view seg : keep) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

Result<std::string> ReadAll(const base::Context& ctx, FS& fs, std::string_view path, int64_t max,
                            Entry* entry) {
  PELMAR_ASSIGN(Opened op, fs.Open(ctx, path));
  if (entry) *entry = op.entry;
  auto tooLarge = [&] {
    return i18n::KindErrorf(Kind::kTooLarge, "%s 太大了（最多读 %d MB）", "%s is too large (%d MB max)",
                            path, static_cast<long long>(max / 1048576));
  };
  if (op.entry.Size > max) return tooLarge();
  std::string data;
  char buf[64 * 1024];
  while (static_cast<int64_t>(data.size()) <= max) {
    if (ctx.Done()) return ctx.Err().error();
    size_t want = std::min<int64_t>(sizeof buf, max + 1 - static_cast<int64_t>(data.size()));
    PELMAR_ASSIGN(size_t n, op.reader->Read(buf, want));
    if (n == 0) break;
    data.append(buf, n);
  }
  if (static_cast<int64_t>(data.size()) > max) return tooLarge();
  return data;
}

Result<Entry> WriteBytes(const base::Context& ctx, FS& fs, std::string_view path,
                         std::string_view data, const Cond& cond) {
  auto r = base::NewViewReader(data);
  return fs.Write(ctx, path, *r, static_cast<int64_t>(data.size()), cond);
}

std::string mimeOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = base::ToLower(last.substr(dot));
  const auto& table = mimeTable();
  auto it = table.find(ext);
  return it == table.end() ? "" : std::string(it->second);
}

namespace {

// The first extension of each type in the system's MIME table
// (/etc/mime.types: "type ext1 ext2 ..."), read once; empty without one.
const std::unordered_map<std::string, std::string>& systemExtensions() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string type, ext;
      if (fields >> type >> ext) t->emplace(base::ToLower(type), "." + base::ToLower(ext));
    }
    return t;
  }();
  return *table;
}

}  // namespace

std::string extensionFor(std::string_view mimeType) {
  auto bare = [](std::string_view t) {
    size_t semi = t.find(';');
    return base::ToLower(base::TrimSpace(t.substr(0, semi)));
  };
  const std::string want = bare(mimeType);
  if (want.empty()) return "";
  if (auto it = systemExtensions().find(want); it != systemExtensions().end()) return it->second;
  std::string best;
  for (const auto& [ext, type] : mimeTable())
    if (bare(type) == want && (best.empty() || ext < best)) best = std::string(ext);
  return best;
}

Status CopyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return OSError(errno, "open", src);
  internal::Fd inFd(in);
  const char* where = "";
  int rc = internal::CopyInto(in, AT_FDCWD, dst, &where);
  if (rc == -EISDIR)
    return i18n::KindErrorf(Kind::kInvalid, "只能复制文件，不能复制目录",
                            "Only files can be copied, not folders");
  if (rc < 0) return OSError(-rc, where, std::string_view(where) == "read" ? src : dst);
  return {};
}

}  // namespace pelmar::workfs
