// Chunked uploads: starting an upload and its pieces.
#include "server/work/chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "auth/user.h"
#include "base/file.h"
#include "base/json.h"
#include "chunkup/chunkup.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/reply.h"
#include "server/work/bodyio.h"

namespace pelmar::server::work {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFreeMargin = 536870912;  // kept free on the server's volume
constexpr auto kExpiry = std::chrono::hours(24);

struct startBody {
  int64_t size = 0;
};
constexpr auto JSONMembers(const startBody*) {
  using namespace base::json;
  return Members(Member("size", &startBody::size));
}

base::Error errRole() {
  return i18n::New("你的角色没有这个权限，找管理员", "Your role doesn't allow this; ask an admin",
                   base::Kind::kRefused);
}
// The size of the data file; -1 when it is missing.
int64_t partSize(const fs::path& part) {
  struct stat st;
  if (::stat(part.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Go's strconv.ParseInt(text, 10, 64).
bool parseOffset(const std::string& text, int64_t* out) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return false;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return ec == std::errc() && end == t.data() + t.size();
}

void answerSize(http::ResponseWriter& w, int64_t size) {
  boost::json::object o;
  o["size"] = size;
  writeJSON(w, o);
}

// Removes every entry of the folder last changed more than 24 hours ago.
void sweep(const fs::path& dir) {
  const auto cutoff = std::chrono::system_clock::now() - kExpiry;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // unreadable entries are skipped
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime >= cutoff) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);  // a failed removal is retried by the next sweep
  }
}

void startUpload(const Server& s, http::ResponseWriter& w, http::Request& r, const auth::User& user) {
  // The announced size.
  startBody body;
  if (!readJSON(r, body).ok() || body.size < 0)
    return fail(w, 400, i18n::New("要给大小", "A size is required", base::Kind::kInvalid));

  // The upload folder.
  const fs::path dir = chunksDir(s);
  if (auto st = base::MkdirAll(dir, 0700); !st.ok()) return fail(w, 500, st.error());

  // Expired uploads go.
  sweep(dir);

  // Room for it, with a margin.
  int64_t free = chunkFreeDisk()(dir.string());
  // Compared as size > free - margin: the sum of a huge announced size and
  // the margin would overflow.
  if (free >= 0 && body.size > free - kFreeMargin)
    return fail(
        w, 507,
        i18n::KindErrorf(base::Kind::kTooLarge, "服务器磁盘不够：要 %s，只剩 %s",
                         "Not enough disk on the server: needs %s, only %s free", fmtBytes(body.size), fmtBytes(free)));

  // Its two files.
  const std::string id = chunkup::NewID();
  chunkMeta meta{user.id, body.size,
                 base::RFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))};
  if (auto st = base::WriteFileAtomic(dir / (id + ".json"), base::json::Write(base::json::ToValue(meta)), 0600);
      !st.ok())
    return fail(w, 500, st.error());
  const fs::path part = dir / (id + ".part");
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::Error err = base::FromErrno(errno, "open " + part.string());
    std::error_code ec;
    fs::remove(dir / (id + ".json"), ec);  // no half-made upload stays behind
    return fail(w, 500, err);
  }
  ::close(fd);

  // The id and the piece size.
  boost::json::object o;
  o["id"] = id;
  o["chunk"] = chunkup::kChunkSize;
  writeJSON(w, o);
}

void putPiece(http::ResponseWriter& w, http::Request& r, const fs::path& part, const chunkMeta& meta) {
  const int64_t have = partSize(part);
  if (have < 0) return fail(w, 404, errNoUpload());

  // The piece must start where the data ends.
  int64_t offset = 0;
  if (!parseOffset(r.Query().Get("offset"), &offset) || offset != have)
    return fail(
        w, 409,
        i18n::KindErrorf(base::Kind::kExist, "位置对不上：服务器收到 %d", "Offset mismatch: the server has %d", have));

  // Within the piece limit and the announced size.
  const base::Error tooBig = i18n::New("这一块太大了", "This chunk is too big", base::Kind::kTooLarge);
  const int64_t declared = r.contentLength;
  if (declared > chunkup::kMaxChunk || (declared >= 0 && meta.total < offset + declared)) return fail(w, 400, tooBig);

  // Append.
  int fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(w, 500, base::FromErrno(errno, "open " + part.string()));

  // At most one piece's worth, and never past the announced size: a piece
  // without a declared length is cut off there.
  const int64_t room = meta.total - offset;
  const int64_t max = std::min(chunkup::kMaxChunk, room);
  bodyCopy got;
  base::Status copied = copyBody(r, fd, max, &got);
  const bool pastTotal = copied.ok() && got.more && max == room;
  if (::close(fd) != 0 && copied.ok()) copied = base::FromErrno(errno, "close " + part.string());

  // A whole piece.
  if (copied.ok() && !pastTotal && (declared < 0 || got.bytes == declared)) return answerSize(w, offset + got.bytes);

  // Anything else leaves the data file as it was.
  if (::truncate(part.c_str(), offset) != 0) {
    // Not cut back: the next piece's offset test names the size that remains.
  }
  if (pastTotal) return fail(w, 400, tooBig);
  fail(w, 400, i18n::New("这一块没收全，重传", "This chunk was incomplete; send it again", base::Kind::kInvalid));
}

}  // namespace

std::function<int64_t(const std::string&)>& chunkFreeDisk() {
  static std::function<int64_t(const std::string&)> fn = [](const std::string& p) { return freeDisk(p); };
  return fn;
}

std::string fmtBytes(int64_t n) {
  char buf[64];
  if (n >= 1073741824) {
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(n) / 1073741824.0);
  } else if (n < 1048576) {
    std::snprintf(buf, sizeof buf, "%lld KB", static_cast<long long>(n / 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
  }
  return buf;
}

void apiChunks(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  const auth::User* user = auth::UserOf(r);
  if (!user) return fail(w, 401, errRole());

  std::string id = rest;
  while (!id.empty() && id.front() == '/') id.erase(id.begin());
  while (!id.empty() && id.back() == '/') id.pop_back();
  if (r.method == "POST" && id.empty()) return startUpload(s, w, r, *user);

  // Every other request names an upload, and runs under that upload's lock.
  auto mu = chunkLock(id);
  std::lock_guard<std::mutex> lock(*mu);
  auto meta = readChunkMeta(s, r, id);
  const fs::path part = chunksDir(s) / (id + ".part");
  if (!meta.ok() || partSize(part) < 0) return fail(w, 404, errNoUpload());

  if (r.method == "GET") {
    boost::json::object o;
    o["size"] = partSize(part);
    o["total"] = meta->total;
    return writeJSON(w, o);
  }
  if (r.method == "PUT") return putPiece(w, r, part, *meta);
  fail(w, 405, errRole());
}

}  // namespace pelmar::server::work
