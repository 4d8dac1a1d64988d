// The work-folder API under "work/": listing, reading, writing, deleting,
// moving, copying, trashing and sharing files of the open project's work
// folder through its backend.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/scope.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/project/workfolder.h"
#include "server/reply.h"
#include "server/work/bodyio.h"
#include "server/work/chunks.h"
#include "server/work/work_api.h"
#include "workfs/disk.h"
#include "workfs/linked.h"

namespace pelmar::server::work {

namespace {

namespace bj = boost::json;
using workfs::FS;

constexpr auto kHour = std::chrono::hours(1);
constexpr const char* kPolicy = "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";

// The members of the body routes; unknown members are ignored.
struct workBody {
  std::string chunk, path, if_match, from, to;
  bool isNew = false;
  double days = 0;
};
constexpr auto JSONMembers(const workBody*) {
  using namespace base::json;
  return Members(Member("chunk", &workBody::chunk), Member("path", &workBody::path),
                 Member("if_match", &workBody::if_match), Member("from", &workBody::from), Member("to", &workBody::to),
                 Member("new", &workBody::isNew), Member("days", &workBody::days));
}

base::Result<workBody> readBody(http::Request& r) {
  workBody b;
  PELMAR_TRY(readJSONObject(r, b));
  return b;
}

// If-Match without its surrounding quotes; If-None-Match only as "*".
workfs::Cond condOf(const http::Request& r) {
  workfs::Cond c;
  std::string im = r.header.Get("If-Match");
  size_t b = im.find_first_not_of('"');
  size_t e = im.find_last_not_of('"');
  c.IfMatch = b == std::string::npos ? "" : im.substr(b, e - b + 1);
  c.IfNoneMatch = r.header.Get("If-None-Match") == "*";
  return c;
}

// The name for the messages of a body route.
std::string bodyName(const workBody& b, const base::Error& err) {
  if (base::Is(err, workfs::ErrExist())) return b.to;
  return b.path.empty() ? b.from : b.path;
}

void writeOK(http::ResponseWriter& w) { writeJSON(w, bj::object{{"ok", true}}); }

void listRoute(http::ResponseWriter& w, http::Request& r, FS& fs) {
  auto list = fs.List(r.ctx, r.Query().Get("dir"), 0);
  if (!list.ok()) return workFail(w, list.error(), r.Query().Get("dir"));
  bj::array out;
  out.reserve(list->size());
  for (const workfs::Entry& e : *list) out.push_back(entryJSON(e));
  bj::object o;
  o["list"] = std::move(out);
  o["kind"] = fs.Kind();
  o["where"] = fs.Where();
  writeJSON(w, o);
}

// Sends size bytes that readAt(buf, n, offset) reads (0 or less: no more).
// Large blocks for large files; a small one is read into a buffer on the
// stack. The answer carries the size the file had when opened, so the reads
// stop there (a file that shrank meanwhile ends the answer short).
template <typename ReadAt>
void sendBytes(http::ResponseWriter& w, int64_t size, ReadAt readAt) {
  char small[8192];
  std::vector<char> large;
  char* buf = small;
  size_t room = sizeof small;
  if (size > static_cast<int64_t>(sizeof small)) {
    large.resize(static_cast<size_t>(std::min<int64_t>(size, 256 * 1024)));
    buf = large.data();
    room = large.size();
  }
  for (int64_t sent = 0; sent < size;) {
    const int64_t n =
        readAt(buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), size - sent)), sent);
    if (n <= 0) return;                                                   // a failed read ends the answer short
    if (!w.Write(std::string_view(buf, static_cast<size_t>(n)))) return;  // the client has gone
    sent += n;
  }
}

// The head of a file's answer: its version, length and type.
void fileHead(http::ResponseWriter& w, const std::string& path, const std::string& etag, int64_t size) {
  w.header().Set("ETag", "\"" + etag + "\"");
  w.header().Set("Content-Length", std::to_string(size));
  w.header().Set("Content-Type", "application/octet-stream");
  // User bytes: never run as a page of the service, whatever opens them.
  w.header().Set("X-Content-Type-Options", "nosniff");
  setSandboxCSP(w, path, kPolicy);
  w.WriteHeader(200);
}

void readFile(http::ResponseWriter& w, http::Request& r, FS& fs) {
  const std::string path = http::QueryValue(r.rawQuery, "path");
  // A disk folder's file is opened as the work-files address opens it: one
  // read before, unchanged since, is still open.
  if (auto* disk = dynamic_cast<workfs::Disk*>(&fs)) {
    struct stat st {};
    auto fd = disk->OpenShared(path, &st);
    if (!fd.ok()) return workFail(w, fd.error(), path);
    fileHead(w, path, workfs::diskETagOf(st), st.st_size);
    if (r.method == "HEAD") return;
    // The descriptor is shared: read at offsets only.
    const int f = (*fd)->get();
    return sendBytes(w, st.st_size, [f](char* buf, size_t n, int64_t at) -> int64_t {
      for (;;) {
        const ssize_t got = ::pread(f, buf, n, at);
        if (got >= 0 || errno != EINTR) return got;
      }
    });
  }
  // Object storage sends the browser to the store itself.
  if (fs.Kind() == "s3" && http::QueryValue(r.rawQuery, "proxy").empty()) {
    auto e = fs.Stat(r.ctx, path);
    if (!e.ok()) return workFail(w, e.error(), path);
    auto url = fs.PresignGet(r.ctx, path, kHour);
    if (!url.ok()) return workFail(w, url.error(), path);
    w.header().Set("ETag", "\"" + e->ETag + "\"");
    w.header().Set("Location", *url);
    w.WriteHeader(302);
    return;
  }
  // Otherwise the bytes come through the service.
  auto opened = fs.Open(r.ctx, path);
  if (!opened.ok()) return workFail(w, opened.error(), path);
  fileHead(w, path, opened->entry.ETag, opened->entry.Size);
  if (r.method == "HEAD") return;
  base::Reader& reader = *opened->reader;
  sendBytes(w, opened->entry.Size, [&reader](char* buf, size_t n, int64_t) -> int64_t {
    auto got = reader.Read(buf, n);
    return got.ok() ? static_cast<int64_t>(*got) : -1;
  });
}

void writeFile(http::ResponseWriter& w, http::Request& r, FS& fs) {
  const std::string path = r.Query().Get("path");
  auto body = bodyReader(r);
  auto e = fs.Write(r.ctx, path, *body, r.contentLength >= 0 ? r.contentLength : -1, condOf(r));
  if (!e.ok()) return workFail(w, e.error(), path);
  writeJSON(w, entryJSON(*e));
}

void fromChunk(const Server& s, http::ResponseWriter& w, http::Request& r, FS& fs) {
  auto b = readBody(r);
  if (!b.ok()) return fail(w, 400, b.error());
  // The uploaded chunk.
  auto taken = takeChunk(s, r, b->chunk);
  if (!taken.ok()) return fail(w, 400, taken.error());
  // The upload is consumed whatever happens next.
  auto done = base::Defer(taken->cleanup);
  auto data = workfs::openLocalFile(taken->path);
  if (!data.ok()) return fail(w, 500, data.error());
  // Written under the caller's condition.
  auto e = fs.Write(r.ctx, b->path, **data, taken->total, workfs::Cond{b->if_match, b->isNew});
  if (!e.ok()) return workFail(w, e.error(), b->path);
  writeJSON(w, entryJSON(*e));
}

void uploadURL(http::ResponseWriter& w, http::Request& r, FS& fs) {
  auto b = readBody(r);
  if (!b.ok()) return fail(w, 400, b.error());
  auto p = fs.PresignPut(r.ctx, b->path, kHour, workfs::Cond{b->if_match, b->isNew});
  if (!p.ok()) {
    // The disk backends take the content through file PUT instead.
    if (base::Is(p.error(), workfs::ErrUnsupported())) return writeJSON(w, bj::object{{"url", ""}});
    return workFail(w, p.error(), b->path);
  }
  bj::object headers;
  for (const auto& [k, v] : p->headers) headers[k] = v;
  bj::object o;
  o["url"] = p->url;
  o["headers"] = std::move(headers);
  writeJSON(w, o);
}

void shareLink(http::ResponseWriter& w, http::Request& r, FS& fs, const workBody& b) {
  auto e = fs.Stat(r.ctx, b.path);
  if (!e.ok()) return workFail(w, e.error(), bodyName(b, e.error()));
  // An address of a folder would lead to nothing.
  if (e->Dir) return fail(w, 400, i18n::KindErrorf(base::Kind::kInvalid, "%s 是目录", "%s is a directory", b.path));
  // Between a moment and a week.
  double days = b.days;
  if (!(days > 0) || days > 7) days = 7;
  // Whole hours, at least one: a shorter span would be no span, which the
  // signer reads as the longest.
  auto ttl = std::max(std::chrono::hours(static_cast<int64_t>(days * 24)), std::chrono::hours(1));
  auto url = fs.PresignGet(r.ctx, b.path, ttl);
  // A work folder on disk has no outside address.
  if (!url.ok()) {
    if (base::Is(url.error(), workfs::ErrUnsupported()))
      return fail(w, 400,
                  i18n::New("工作目录在磁盘上，没有外面的人能打开的地址：先在 设置 → 存储 里接对象存储（S3）",
                            "The work folder is on disk, so there's no address outsiders can open: connect object "
                            "storage (S3) in Settings → Storage first",
                            base::Kind::kUnsupported));
    return workFail(w, url.error(), bodyName(b, url.error()));
  }
  bj::object o;
  o["url"] = *url;
  o["expires_in_days"] = days;
  writeJSON(w, o);
}

}  // namespace

bj::value entryJSON(const workfs::Entry& e) {
  bj::object o;
  o["dir"] = e.Dir;
  o["etag"] = e.ETag;
  o["mtime"] = std::chrono::duration_cast<std::chrono::milliseconds>(e.MTime.time_since_epoch()).count();
  o["path"] = e.Path;
  o["size"] = e.Size;
  return o;
}

void workFail(http::ResponseWriter& w, const base::Error& err, const std::string& name) {
  if (base::Is(err, workfs::ErrNotExist()))
    return fail(w, 404, i18n::KindErrorf(base::Kind::kNotExist, "没有这个文件：%s", "No such file: %s", name));
  if (base::Is(err, workfs::ErrExist()))
    return fail(w, 409, i18n::KindErrorf(base::Kind::kExist, "%s 已经有了", "%s already exists", name));
  if (base::Is(err, workfs::ErrPrecondition()))
    return fail(w, 412,
                i18n::KindErrorf(base::Kind::kPrecondition, "%s 已经被别人改了（不是你读到的那一版）",
                                 "%s was changed by someone else (it isn't the version you read)", name));
  fail(w, 400, err);
}

void apiWork(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& route) {
  std::shared_ptr<FS> fs = workFS(s);
  if (!fs) return fail(w, 409, i18n::New("还没有打开项目", "No project is open", base::Kind::kNotExist));
  const std::string& m = r.method;

  if (route == "list" && m == "GET") return listRoute(w, r, *fs);
  if (route == "stat" && m == "GET") {
    const std::string path = r.Query().Get("path");
    auto e = fs->Stat(r.ctx, path);
    if (!e.ok()) return workFail(w, e.error(), path);
    return writeJSON(w, entryJSON(*e));
  }
  if (route == "file") {
    if (m == "GET" || m == "HEAD") return readFile(w, r, *fs);
    if (m == "PUT") return writeFile(w, r, *fs);
    if (m == "DELETE") {
      const std::string path = r.Query().Get("path");
      auto st = fs->Remove(r.ctx, path, condOf(r));
      if (!st.ok()) return workFail(w, st.error(), path);
      return writeOK(w);
    }
  }
  if (m == "POST") {
    if (route == "from-chunk") return fromChunk(s, w, r, *fs);
    if (route == "upload-url") return uploadURL(w, r, *fs);
    if (route == "mkdir" || route == "trash" || route == "copy" || route == "move" || route == "link") {
      auto b = readBody(r);
      if (!b.ok()) return fail(w, 400, b.error());
      if (route == "link") return shareLink(w, r, *fs, *b);
      base::Status st;
      if (route == "mkdir")
        st = fs->Mkdir(r.ctx, b->path);
      else if (route == "trash")
        st = fs->Trash(r.ctx, b->path);
      else if (route == "copy")
        st = fs->Copy(r.ctx, b->from, b->to);
      else
        st = fs->Move(r.ctx, b->from, b->to);
      if (!st.ok()) return workFail(w, st.error(), bodyName(*b, st.error()));
      return writeOK(w);
    }
  }
  fail(w, 404, errNoSuchEndpoint("work/" + route));
}

}  // namespace pelmar::server::work
