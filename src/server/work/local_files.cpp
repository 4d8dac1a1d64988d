// Local files: upload, delete and the file address.
#include "server/work/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "config/config.h"
#include "http/content.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/project/file_serve.h"
#include "server/project/local_files.h"
#include "server/reply.h"
#include "server/work/bodyio.h"
#include "workfs/fs.h"

namespace pelmar::server::work {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxLocalFile = 8589934592;  // 8 GiB
constexpr const char* kPolicy = "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";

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

}  // namespace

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
  if (!validLocalFileExt(ext)) {
    ext = http::ExtensionFor(contentType);
    if (!validLocalFileExt(ext)) ext.clear();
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
    return fail(
        w, 413,
        i18n::KindErrorf(base::Kind::kTooLarge, "文件太大：单个最多 %d GB", "File too large: at most %d GB each", 8));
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
  fs::remove(fs::path(folder) / kLocalFileTrash / name, ec);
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
  const fs::path trashed = fs::path(folder) / kLocalFileTrash / std::string(name);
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

}  // namespace pelmar::server::work
