// The work-file addresses: references turned into file addresses, and the
// files themselves, sandboxed from disk or handed to the object store.
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/project/file_serve.h"
#include "server/project/preview.h"
#include "server/project/workfolder.h"
#include "server/work/work_api.h"
#include "workfs/disk.h"
#include "workfs/folders.h"

namespace pelmar::server::work {

namespace {

constexpr std::string_view kRefPrefix = "/_velmont/work-ref/";
constexpr std::string_view kFilesPrefix = "/_velmont/work-files/";
constexpr const char* kPolicy = "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";

void notFound(http::ResponseWriter& w) { http::Error(w, "404 page not found", 404); }
void noSuchFile(http::ResponseWriter& w) { http::Error(w, i18n::T("没有这个文件", "No such file"), 404); }

// Whether a segment of path begins with a dot: it starts the path or follows a slash.
bool hidden(std::string_view path) {
  for (size_t at = path.find('.'); at != std::string_view::npos; at = path.find('.', at + 1))
    if (at == 0 || path[at - 1] == '/') return true;
  return false;
}

}  // namespace

void handleWorkRef(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // Only where previews are allowed.
  if (!previewAllowed(s, w, r)) return;
  // The escaped path after the prefix, decoded ("+" stays "+").
  std::string escaped = r.rawPath.empty() ? http::PathEscape(r.path, true) : r.rawPath;
  if (!base::HasPrefix(escaped, kRefPrefix)) return notFound(w);
  auto ref = http::PathUnescape(escaped.substr(kRefPrefix.size()));
  // A work or folder reference of the project's work folder.
  std::shared_ptr<workfs::FS> fs = workFS(s);
  if (!fs || !ref.ok() || !(base::HasPrefix(*ref, "work:") || base::HasPrefix(*ref, "folder:"))) return notFound(w);
  auto resolved = workfs::ResolveRef(r.ctx, *fs, *ref);
  if (!resolved.ok()) return notFound(w);
  std::vector<std::string> segments;
  for (const std::string& seg : base::Split(resolved->path, "/")) segments.push_back(http::PathEscape(seg));
  w.header().Set("Cache-Control", "no-store");
  http::Redirect(w, r, std::string(kFilesPrefix) + base::Join(segments, "/"), 302);
}

void handleWorkFile(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // Only where previews are allowed, and only reads.
  if (!previewAllowed(s, w, r)) return;
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "method not allowed", 405);

  // The cleaned path; hidden names (metadata, trash, ignore files) are not served.
  if (!base::HasPrefix(r.path, kFilesPrefix)) return notFound(w);
  const std::string_view tail = std::string_view(r.path).substr(kFilesPrefix.size());
  // A tail that is already a clean work path (the usual) is left as it is
  // by cleaning it as a URL path and then as a work path: it is used as it is.
  const bool clean = workfs::IsClean(tail);
  // The path from the prefix's own closing slash on, cleaned; it names the
  // file (its type, its policy).
  std::string rel(tail);
  if (!clean) {
    rel = http::CleanPath(std::string_view(r.path).substr(kFilesPrefix.size() - 1));
    rel.erase(0, 1);
  }
  if (hidden(rel)) return notFound(w);
  // The work path opened. A path the work folder refuses (a control
  // character, too deep) is the caller's mistake, whatever the backend.
  std::string cleaned;
  if (!clean) {
    auto c = workfs::Clean(rel);
    if (!c.ok()) return http::Error(w, c.error().Message(), 400);
    cleaned = std::move(*c);
    // A hidden name behind a backslash, which separates work path segments.
    if (hidden(cleaned)) return notFound(w);
  }
  const std::string& workPath = clean ? rel : cleaned;

  // Object storage hands the browser to the store.
  if (configOf(s)->Current()->Storage) {
    std::shared_ptr<workfs::FS> fs = workFS(s);
    if (fs && fs->Kind() == "s3") return handleWorkFileS3(*fs, w, r, rel);
  }

  // From the disk folder, opened beneath it: nothing reached through a
  // link that points outside, and not the folder itself. A file served
  // before may still be open, as long as nothing on its way has changed.
  std::shared_ptr<workfs::Disk> disk = workDisk(s);
  if (!disk || rel.empty()) return notFound(w);
  struct stat st {};
  auto fd = disk->OpenSharedCleaned(workPath, &st);
  if (!fd.ok()) {
    if (base::Is(fd.error(), workfs::ErrNotExist()) || base::Is(fd.error(), base::Kind::kInvalid)) return noSuchFile(w);
    return notFound(w);
  }

  // Sandboxed, never sniffed, always revalidated.
  setSandboxCSP(w, rel, kPolicy);
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Cache-Control", "no-cache");
  serveFD(w, r, (*fd)->get(), st, rel);
}

void handleWorkFileS3(workfs::FS& fs, http::ResponseWriter& w, const http::Request& r, const std::string& path) {
  auto e = fs.Stat(r.ctx, path);
  if (!e.ok()) {
    if (base::Is(e.error(), workfs::ErrNotExist())) return noSuchFile(w);
    return http::Error(w, e.error().Message(), 502);
  }
  // A presigned address for an hour.
  auto url = fs.PresignGet(r.ctx, path, std::chrono::hours(1));
  if (!url.ok()) return http::Error(w, url.error().Message(), 502);
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Location", *url);
  w.WriteHeader(302);
}

}  // namespace pelmar::server::work
