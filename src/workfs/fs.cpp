/*
 * Common ground for work-folder storage: the sentinel errors callers test for, the rules for
 * relative paths, whole-file reads and writes on top of any FS, and opening and copying local
 * files. Clean answers at once for text that IsClean accepts and otherwise normalizes or refuses
 * it. ReadAll and WriteBytes reach the store only through the FS they are handed, while
 * OpenLocalForReading and CopyFile go to the system and turn its errno values into errors through
 * OSError.
 */
#include "workfs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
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

// Each sentinel is built with the address of its own tag, so ErrNoFolder and ErrNotExist stay
// distinct although both have Kind::kNotExist.
const base::SentinelTag kPreconditionTag{"workfs.ErrPrecondition"};
const base::SentinelTag kUnsupportedTag{"workfs.ErrUnsupported"};
const base::SentinelTag kNotExistTag{"workfs.ErrNotExist"};
const base::SentinelTag kExistTag{"workfs.ErrExist"};
const base::SentinelTag kNoFolderTag{"workfs.ErrNoFolder"};
const base::SentinelTag kRefGoneTag{"workfs.ErrRefGone"};

}  // namespace

const Error& ErrPrecondition() {
  // A function-local static is built on the first call, once even with several threads, and
  // callers share it by reference.
  static const Error e = Error::Sentinel(&kPreconditionTag, Kind::kPrecondition, Text::Plain("precondition failed"));
  return e;
}
const Error& ErrUnsupported() {
  static const Error e = Error::Sentinel(&kUnsupportedTag, Kind::kUnsupported, Text::Plain("unsupported"));
  return e;
}
const Error& ErrNotExist() {
  static const Error e = Error::Sentinel(&kNotExistTag, Kind::kNotExist, Text::Plain("file does not exist"));
  return e;
}
const Error& ErrExist() {
  static const Error e = Error::Sentinel(&kExistTag, Kind::kExist, Text::Plain("file already exists"));
  return e;
}
const Error& ErrNoFolder() {
  static const Error e =
      Error::Sentinel(&kNoFolderTag, Kind::kNotExist, Text::Pair("没有这个产物文件夹", "No such artifact folder"));
  return e;
}
const Error& ErrRefGone() {
  static const Error e = Error::Sentinel(
      &kRefGoneTag, Kind::kNotExist,
      Text::Pair("引用的文件找不到了（删了、挪走了？）", "The referenced file is gone (deleted or moved?)"));
  return e;
}

Error NotRegularFile(std::string_view path) {
  return i18n::KindErrorf(Kind::kInvalid, "%s 不是普通文件（管道、套接字或设备），不能读",
                          "%s isn't a regular file (a pipe, socket or device), so it can't be read", path);
}

Error OSError(int errnum, std::string_view op, std::string_view path) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += std::strerror(errnum);
  // ENOTDIR means a parent in the path is a file, as in a.txt/b; nothing can exist there, so it
  // counts as not existing.
  if (errnum == ENOENT || errnum == ENOTDIR) return Error(Kind::kNotExist, Text::Plain(std::move(msg)), ErrNotExist());
  if (errnum == EEXIST) return Error(Kind::kExist, Text::Plain(std::move(msg)), ErrExist());
  Kind k = (errnum == EACCES || errnum == EPERM) ? Kind::kRefused : Kind::kIO;
  return Error(k, Text::Plain(std::move(msg)));
}

bj::value ToJSON(const Entry& e) { return base::json::ToValue(e); }

bool IsClean(std::string_view path) {
  // One pass, with nothing built; most bytes are plain and cost one look.
  static constexpr auto kStop = [] {
    // Marks the bytes that need a closer look: controls below 0x20 and both slashes. Bytes of
    // multi-byte UTF-8 characters are 0x80 and up and pass.
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['/'] = t['\\'] = true;
    return t;
  }();
  if (path.size() > kMaxPathBytes || (path.size() >= 2 && path[1] == ':')) return false;
  if (path.empty()) return true;
  size_t segments = 0;
  const char* seg = path.data();
  const char* const end = seg + path.size();
  for (const char* p = seg;; ++p) {
    // The end of the text closes the last segment as a slash does, and p is tested against end
    // before it is read.
    if (p != end && !kStop[static_cast<unsigned char>(*p)]) continue;
    if (p != end && *p != '/') return false;  // a control character or "\\"
    // The segment ends: not empty, ".", or "..".
    const size_t len = static_cast<size_t>(p - seg);
    // An empty segment covers a leading, doubled or trailing slash. A name of three dots has
    // length 3 and is ordinary.
    if (len == 0 || (seg[0] == '.' && (len == 1 || (len == 2 && seg[1] == '.')))) return false;
    if (++segments > kMaxPathSegments) return false;
    if (p == end) return true;
    seg = p + 1;
  }
}

Result<std::string> Clean(std::string_view path) {
  // The usual case first: a path that is already clean is its own answer.
  if (IsClean(path)) return std::string(path);
  // A control character would cut the path short at the system's interface
  // (NUL) or forge lines where it is shown; it is never echoed back.
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20)
      return i18n::KindErrorf(Kind::kInvalid, "路径里不能有控制字符", "Paths can't contain control characters");
  // Refused before anything is created for it.
  auto tooLong = [] {
    return i18n::KindErrorf(Kind::kInvalid, "路径太深或太长（最多 %d 层、%d 字节）",
                            "The path is too deep or too long (at most %d levels and %d bytes)",
                            static_cast<int>(kMaxPathSegments), static_cast<int>(kMaxPathBytes));
  };
  if (path.size() > kMaxPathBytes) return tooLong();
  // A backslash separates segments as a slash does.
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if ((!path.empty() && separator(path[0])) || (path.size() >= 2 && path[1] == ':'))
    return i18n::KindErrorf(Kind::kInvalid, "要用相对工作目录的路径：%s", "Use a path relative to the work folder: %s",
                            path);
  // The segments kept, joined by "/", in one pass.
  std::string out;
  out.reserve(path.size());
  size_t kept = 0;
  // For "out//video/" the rounds see out, an empty segment, video and a last empty one, and the
  // result is "out/video". A lone "." keeps nothing and gives an empty path, the work folder
  // itself.
  for (size_t at = 0;;) {
    size_t end = at;
    while (end < path.size() && !separator(path[end])) ++end;
    std::string_view seg = path.substr(at, end - at);
    if (seg == "..") return i18n::KindErrorf(Kind::kInvalid, "路径里不能有 ..：%s", "Paths can't contain ..: %s", path);
    if (!seg.empty() && seg != ".") {
      if (kept++ > 0) out += '/';
      out += seg;
    }
    if (end == path.size()) break;
    at = end + 1;
  }
  if (kept > kMaxPathSegments) return tooLong();
  return out;
}

Status CheckMoveTarget(std::string_view from, std::string_view to) {
  // Moving a to a/b is refused, while a to ab passes because the byte after the prefix isn't a
  // slash. The size test comes first and keeps that byte in range.
  if (!from.empty() && to.size() > from.size() && to.substr(0, from.size()) == from && to[from.size()] == '/')
    return i18n::KindErrorf(Kind::kInvalid, "不能把 %s 挪进它自己里面（%s）", "Can't move %s into itself (%s)", from,
                            to);
  return {};
}

Result<std::string> ReadAll(const base::Context& ctx, FS& fs, std::string_view path, int64_t max, Entry* entry) {
  PELMAR_ASSIGN(Opened op, fs.Open(ctx, path));
  // Handed over before the size checks, so readJSONFile has the ETag even when the read then
  // fails.
  if (entry) *entry = op.entry;
  auto tooLarge = [&] {
    return i18n::KindErrorf(Kind::kTooLarge, "%s 太大了（最多读 %d MB）", "%s is too large (%d MB max)", path,
                            static_cast<long long>(max / 1048576));
  };
  if (op.entry.Size > max) return tooLarge();
  std::string data;
  char buf[64 * 1024];
  // Reads at most one byte beyond max, which catches a file that grew after it was opened. With
  // max 10 and 10 bytes read, want is 1: no byte ends the loop, an eleventh makes the file too
  // large.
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

Result<Entry> WriteBytes(const base::Context& ctx, FS& fs, std::string_view path, std::string_view data,
                         const Cond& cond) {
  auto r = base::NewViewReader(data);
  return fs.Write(ctx, path, *r, static_cast<int64_t>(data.size()), cond);
}

Result<base::Fd> OpenLocalForReading(const std::string& file) {
  int fd = ::open(file.c_str(), internal::ReadNoWaitFlags() | O_CLOEXEC);
  base::Fd f(fd >= 0 ? fd : -1);
  struct stat st {};
  // A failed open passes -errno in place of the descriptor, so that it and an unsuitable file are
  // handled by the same two tests below.
  int rc = internal::CheckReadable(fd >= 0 ? fd : -errno, &st);
  if (rc == -ENXIO) return NotRegularFile(file);
  if (rc < 0) return OSError(-rc, "open", file);
  return f;
}

Status CopyFile(const std::string& src, const std::string& dst) {
  PELMAR_ASSIGN(base::Fd inFd, OpenLocalForReading(src));
  int in = inFd.get();
  const char* where = "";
  int rc = internal::CopyInto(in, AT_FDCWD, dst, &where);
  if (rc == -EISDIR)
    return i18n::KindErrorf(Kind::kInvalid, "只能复制文件，不能复制目录", "Only files can be copied, not folders");
  // CopyInto names the failed step in where: for "read" the message gives the source, for any
  // other step the destination.
  if (rc < 0) return OSError(-rc, where, std::string_view(where) == "read" ? src : dst);
  return {};
}

}  // namespace pelmar::workfs
