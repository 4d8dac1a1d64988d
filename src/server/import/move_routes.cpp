// The team server's routes that follow a project moved in from a computer:
// the exchange of the computer's node token for a short-lived access token
// (nodes/mine/token), and the local files the computer sends after the
// bundle, either as finished chunked uploads (local/files/from-chunk) or as
// files the pushed work folder already holds (local/files/link). A local file
// that exists is never replaced: the same name always means the same file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "accounts/store.h"
#include "auth/user.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json_members.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/import/import.h"
#include "server/project/chunks.h"
#include "server/project/local_files.h"
#include "server/project/workfolder.h"
#include "workfs/fs.h"

namespace pelmar::server::import {

namespace fs = std::filesystem;

namespace {

struct fromChunkBody {
  std::string chunk;
  std::string name;
};
constexpr auto JSONMembers(const fromChunkBody*) {
  using namespace base::json;
  return Members(Member("chunk", &fromChunkBody::chunk), Member("name", &fromChunkBody::name));
}

struct linkBody {
  std::string name;
  std::string path;
};
constexpr auto JSONMembers(const linkBody*) {
  using namespace base::json;
  return Members(Member("name", &linkBody::name), Member("path", &linkBody::path));
}

base::Error errInvalidPath() { return i18n::New("路径不对", "Invalid path", base::Kind::kInvalid); }
base::Error errNoProject() { return i18n::New("还没有打开项目", "No project is open", base::Kind::kNotExist); }

void answerOK(http::ResponseWriter& w) { writeJSON(w, boost::json::object{{"ok", true}}); }

// Gives dst the file src as a second name, when dst is free: true when it
// did, false when dst exists already (it is left as it is). Linking never
// replaces a name, so two requests for one name cannot overwrite each other.
base::Result<bool> linkNew(const std::string& src, const std::string& dst, bool followLinks) {
  if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), followLinks ? AT_SYMLINK_FOLLOW : 0) == 0) return true;
  if (errno == EEXIST) return false;
  return base::FromErrno(errno, "link " + dst);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// POST nodes/mine/token: an access token of the request's user for the
// computer that asked with its node token, valid 6 hours.
void apiNodePAT(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  const auth::User* user = auth::UserOf(r);
  const std::shared_ptr<accounts::Store>& store = accountsOf(s);
  if (user == nullptr || !store)
    return fail(w, 401,
                i18n::New("你的角色没有这个权限，找管理员", "Your role doesn't allow this; ask an admin",
                          base::Kind::kRefused));
  auto made = store->CreateToken(user->id, i18n::T("电脑上传文件", "Computer file upload"), std::chrono::hours(6));
  if (!made.ok()) return fail(w, 500, made.error());
  writeJSON(w, boost::json::object{{"token", made->text}});
}

// POST local/files/from-chunk: the caller's finished chunked upload becomes
// local file `name` of the request's project, unless that name exists.
void apiLocalFileFromChunk(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  fromChunkBody body;
  if (!readJSON(r, body).ok() || !validLocalFileName(body.name)) return fail(w, 400, errInvalidPath());
  const std::string folder = localFilesDir(s);
  if (folder.empty()) return fail(w, 409, errNoProject());
  auto taken = takeChunk(s, r, body.chunk);
  if (!taken.ok()) return fail(w, 400, taken.error());
  // The upload's files go whatever the outcome.
  struct dropUpload {
    const takenChunk& t;
    ~dropUpload() { t.cleanup(); }
  } drop{*taken};
  if (auto st = base::MkdirAll(folder, 0700); !st.ok()) return fail(w, 500, st.error());
  if (auto linked = linkNew(taken->path, (fs::path(folder) / body.name).string(), false); !linked.ok())
    return fail(w, 500, linked.error());
  answerOK(w);
}

// POST local/files/link: local file `name` of the request's project made
// from the work-folder file at `path` (the same file on disk when the two
// folders share a volume, else a copy), unless that name exists.
void apiLocalFileLink(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  linkBody body;
  if (!readJSON(r, body).ok() || !validLocalFileName(body.name)) return fail(w, 400, errInvalidPath());
  const std::shared_ptr<workfs::FS> work = workFS(s);
  const std::string folder = localFilesDir(s);
  if (!work || folder.empty()) return fail(w, 409, errNoProject());
  auto notThere = [&] {
    fail(w, 404,
         i18n::KindErrorf(base::Kind::kNotExist, "工作目录里没有 %s", "%s isn't in the work folder", body.path));
  };
  auto src = work->Local(r.ctx, body.path);
  if (!src.ok()) return notThere();
  // Only a file: the name of a folder, a device or a pipe makes no local
  // file. Links were followed and found inside the work folder by Local.
  struct stat st;
  if (::stat(src->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return notThere();
  if (auto made = base::MkdirAll(folder, 0700); !made.ok()) return fail(w, 500, made.error());
  const std::string dst = (fs::path(folder) / body.name).string();
  auto linked = linkNew(*src, dst, true);
  if (!linked.ok()) {
    // Another volume, or links not allowed there: a copy, which never
    // replaces an existing name either.
    if (auto copied = workfs::CopyFile(*src, dst); !copied.ok() && !exists(dst)) return fail(w, 500, copied.error());
  }
  answerOK(w);
}

}  // namespace

void registerMoveRoutes(Registry& r) {
  r.api[kApiNodePAT] = apiNodePAT;
  r.api[kApiLocalFileFromChunk] = apiLocalFileFromChunk;
  r.api[kApiLocalFileLink] = apiLocalFileLink;
}

}  // namespace pelmar::server::import
