// Local files: upload, delete, the file address and pruning.
#include "server/work/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "cond/cond.h"
#include "config/config.h"
#include "http/content.h"
#include "i18n/i18n.h"
#include "server/core.h"
#include "server/reply.h"
#include "server/tables/table_view.h"
#include "server/work/bodyio.h"
#include "server/work/file_serve.h"
#include "workfs/fs.h"

namespace pelmar::server {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr int64_t kMaxLocalFile = 8589934592;  // 8 GiB
constexpr const char* kTrash = ".trash";
constexpr const char* kPolicy = "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isExtChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^\.[a-z0-9]{1,6}$
bool validExt(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > 7 || ext[0] != '.') return false;
  for (char c : ext.substr(1))
    if (!isExtChar(c)) return false;
  return true;
}

// Go's path.Base with either slash as a separator.
std::string baseName(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.empty()) return ".";
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty()) return "/";
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

Clock::time_point mtimeOf(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Deletes what has lain in the trash for the grace period.
void emptyTrash(const fs::path& trash) {
  const auto cutoff = Clock::now() - kLocalFileTrashGrace;
  std::error_code ec;
  for (auto it = fs::directory_iterator(trash, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || mtimeOf(st) >= cutoff) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);  // failures are ignored: the next pruning tries again
  }
}

// Moves a file into the trash; its modification time becomes the time of the
// move, from which the grace period counts.
void moveToTrash(const fs::path& file, const fs::path& trash) {
  if (!base::MkdirAll(trash, 0700).ok()) return;
  const fs::path dest = trash / file.filename();
  if (::rename(file.c_str(), dest.c_str()) != 0) return;  // failures are ignored
  ::utimensat(AT_FDCWD, dest.c_str(), nullptr, 0);
}

}  // namespace

std::string localFilesDir(const Server& s) {
  const std::string& id = s.P().ws.ProjectID;
  if (id.empty()) return "";
  return (fs::path(s.C().cfg->Dir) / "files" / id).string();
}

bool validLocalFileName(std::string_view name) {
  if (name.size() < 32) return false;
  for (char c : name.substr(0, 32))
    if (!isHex(c)) return false;
  return name.size() == 32 || validExt(name.substr(32));
}

void localFileNamesIn(std::string_view text, std::set<std::string>* out) {
  size_t i = 0;
  while (i < text.size()) {
    size_t lead = 0;
    if (text.substr(i, 6) == "local:") lead = 6;
    else if (text.substr(i, 7) == "/files/") lead = 7;
    size_t p = i + lead;
    if (lead == 0 || p + 32 > text.size()) {
      i++;
      continue;
    }
    bool hex = true;
    for (size_t k = p; k < p + 32 && hex; k++) hex = isHex(text[k]);
    if (!hex) {
      i++;
      continue;
    }
    size_t end = p + 32;
    if (end < text.size() && text[end] == '.') {
      size_t e = end + 1;
      while (e < text.size() && e - end - 1 < 6 && isExtChar(text[e])) e++;
      if (e > end + 1) end = e;
    }
    out->insert(std::string(text.substr(p, end - p)));
    i = end;
  }
}

base::Result<std::set<std::string>> localFileRefs(const Server& s, const base::Context& ctx) {
  // A project that was closed meanwhile has no tables to read: reading none
  // would make every old file look unreferenced.
  if (!s.P().ready)
    return i18n::New("项目已经关了", "The project is no longer open", base::Kind::kNotExist);
  PELMAR_ASSIGN(tableDefList defs, tableDefs(s));
  localDB db(cur(s));
  std::set<std::string> names;
  for (const tableDef& def : *defs) {
    std::string cursor;
    for (;;) {
      cond::Query q;
      q.Limit = 500;
      q.Cursor = cursor;
      PELMAR_ASSIGN(rowPage page, db.Query(ctx, def.Key, q));
      for (const row& rec : page.rows) localFileNamesIn(base::json::Write(rec), &names);
      if (page.next_cursor.empty() || page.next_cursor == cursor) break;
      cursor = page.next_cursor;
    }
  }
  return names;
}

void pruneLocalFiles(const std::string& folder, Clock::duration maxAge,
                     const std::function<base::Result<std::set<std::string>>()>& refs) {
  const fs::path dir(folder);
  const fs::path trash = dir / kTrash;
  emptyTrash(trash);

  // Files old enough to go.
  std::vector<fs::path> candidates;
  const auto cutoff = Clock::now() - maxAge;
  std::error_code ec;
  auto it = fs::directory_iterator(dir, ec);
  if (ec) return;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (mtimeOf(st) < cutoff) candidates.push_back(it->path());
  }
  // Nothing old: no table is read.
  if (candidates.empty()) return;

  // The names the records still use.
  auto used = refs();
  if (!used.ok()) {
    base::Logf("清理本机文件：读业务表失败，这次不清：%v", used.error());
    return;
  }
  // Into the trash with the others.
  for (const fs::path& file : candidates)
    if (!used->count(file.filename().string())) moveToTrash(file, trash);
}

void pruneLocalFilesLater(const Server& s, const std::string& folder) {
  // One pruning task per open project.
  if (s.P().pruning.exchange(true)) return;
  // In the background. The task holds the project record (the view of a
  // route table does not own it), never the core, which outlives its tasks.
  std::optional<Server> open = openView(s, s.P().ws.ProjectID);
  if (!open || &open->P() != &s.P()) {
    s.P().pruning = false;  // the record is no longer the open one
    return;
  }
  std::shared_ptr<project> proj = open->ProjectPtr();
  startTask(s, [folder, proj](const Server& v, const base::Context& loops) {
    Server view(v.CorePtr(), proj);
    base::Context ctx = base::Context::WithTimeout(loops, std::chrono::minutes(5));
    pruneLocalFiles(folder, kLocalFileMaxAge, [&] { return localFileRefs(view, ctx); });
    proj->pruning = false;
  });
}

void apiLocalFileUpload(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // The project's folder.
  const std::string folder = localFilesDir(s);
  if (folder.empty()) return fail(w, 409, i18n::New("还没打开项目", "No project is open", base::Kind::kNotExist));
  // The folder exists, and old files are pruned in the background.
  if (auto st = base::MkdirAll(folder, 0700); !st.ok()) return fail(w, 500, st.error());
  pruneLocalFilesLater(s, folder);

  // The uploaded name.
  std::string uploaded = http::QueryUnescape(r.header.Get("X-Filename")).value_or("");
  uploaded = baseName(uploaded);

  // The extension: the uploaded name's, else the content type's.
  const std::string contentType = r.header.Get("Content-Type");
  std::string ext;
  if (size_t dot = uploaded.rfind('.'); dot != std::string::npos) ext = base::ToLower(uploaded.substr(dot));
  if (!validExt(ext)) {
    ext = http::ExtensionFor(contentType);
    if (!validExt(ext)) ext.clear();
  }

  // A new file of its own.
  const std::string name = base::RandomHex(16) + ext;
  const fs::path file = fs::path(folder) / name;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(w, 500, base::FromErrno(errno, "open " + file.string()));

  // The body, streamed.
  bodyCopy got;
  base::Status copied = copyBody(r, fd, kMaxLocalFile, &got);
  if (::close(fd) != 0 && copied.ok()) copied = base::FromErrno(errno, "close " + file.string());
  auto drop = [&] {
    std::error_code ec;
    fs::remove(file, ec);  // nothing partial stays behind
  };
  if (copied.ok() && got.more) {
    drop();
    return fail(w, 413, i18n::KindErrorf(base::Kind::kTooLarge, "文件太大：单个最多 %d GB",
                                         "File too large: at most %d GB each", 8));
  }
  if (!copied.ok()) {
    drop();
    return fail(w, 400, copied.error());
  }
  if (got.bytes == 0) {
    drop();
    return fail(w, 400, i18n::New("文件是空的", "The file is empty", base::Kind::kInvalid));
  }

  // The content type.
  std::string type = contentType;
  if (type.empty() || type == "application/octet-stream") type = ext.empty() ? "" : http::MimeOf(ext);

  boost::json::object o;
  o["ref"] = "local:" + name;
  o["url"] = "/_velmont/files/" + name;
  o["name"] = name;
  o["filename"] = uploaded;
  o["size"] = got.bytes;
  o["content_type"] = type;
  writeJSON(w, o);
}

void apiLocalFileDelete(const Server& s, http::ResponseWriter& w, http::Request&, const std::string& name) {
  const std::string folder = localFilesDir(s);
  if (folder.empty() || !validLocalFileName(name))
    return fail(w, 400, i18n::New("文件名不对", "Invalid file name", base::Kind::kInvalid));
  const fs::path file = fs::path(folder) / name;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return fail(w, 500, base::FromErrno(errno, "remove " + file.string()));
  // A copy waiting in the trash goes too: the user asked for the file to go.
  std::error_code ec;
  fs::remove(fs::path(folder) / kTrash / name, ec);
  writeJSON(w, boost::json::object{{"ok", true}});
}

void handleLocalFile(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // A valid name of the open project, read only.
  constexpr std::string_view kPrefix = "/_velmont/files/";
  const std::string folder = localFilesDir(s);
  std::string_view name = std::string_view(r.path).substr(std::min(r.path.size(), kPrefix.size()));
  if (folder.empty() || !base::HasPrefix(r.path, kPrefix) || !validLocalFileName(name) ||
      (r.method != "GET" && r.method != "HEAD"))
    return http::Error(w, "404 page not found", 404);

  // A file that pruning moved aside is still in use: put it back.
  const fs::path file = fs::path(folder) / std::string(name);
  const fs::path trashed = fs::path(folder) / kTrash / std::string(name);
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT && ::lstat(trashed.c_str(), &st) == 0) {
    if (::rename(trashed.c_str(), file.c_str()) != 0) {
      // Another request put it back first, or it is gone: serving tells which.
    }
  }

  // User files never run as the service's own pages.
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Cache-Control", "private, max-age=31536000, immutable");
  w.header().Set("Content-Security-Policy", kPolicy);
  serveFile(w, r, file.string(), name);
}

}  // namespace pelmar::server
