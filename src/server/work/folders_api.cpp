// The artifact-folder API under "folders": listing, registering, looking up
// with the manifest, sync status, copy reports and moves.
#include <utility>

#include <boost/json.hpp>

#include "auth/user.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/project/workfolder.h"
#include "server/reply.h"
#include "server/work/work_api.h"
#include "workfs/folders.h"
#include "workfs/ignore.h"

namespace pelmar::server::work {

namespace {

namespace bj = boost::json;

// Turns each method and remaining path into one or two workfs calls and writes the outcome as
// JSON. apiFolders takes the open project's file system once, then tries its routes from top to
// bottom: the first match answers and returns, and a request that matches none gets 404. Errors
// from the folder calls go through folderFail, which picks 404 for something absent, 409 for an
// occupied destination and 400 for the rest. Malformed bodies are answered with 400 directly.
// Nothing is kept between requests.
void folderFail(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, workfs::ErrNoFolder()) || base::Is(err, workfs::ErrNotExist()))
    return fail(w, 404, i18n::New("没有这个产物文件夹", "No such artifact folder", base::Kind::kNotExist));
  if (base::Is(err, workfs::ErrExist()))
    return fail(w, 409,
                i18n::New("目标位置已经有东西了", "Something already exists at the destination", base::Kind::kExist));
  fail(w, 400, err);
}

// The members of the register and move bodies.
struct folderBody {
  // Registering reads path, name and id; a move reads only to and takes its id from the address.
  std::string path, name, id, to;
};
constexpr auto JSONMembers(const folderBody*) {
  using namespace base::json;
  return Members(Member("path", &folderBody::path), Member("name", &folderBody::name), Member("id", &folderBody::id),
                 Member("to", &folderBody::to));
}

// Gives an empty name when the request carries no user, so callers need no null check.
std::string userName(const http::Request& r) {
  const auth::User* u = auth::UserOf(r);
  return u ? u->name : "";
}

void manifest(http::ResponseWriter& w, http::Request& r, workfs::FS& fs, const workfs::Folder& folder) {
  auto files = workfs::Manifest(r.ctx, fs, folder);
  if (!files.ok()) return folderFail(w, files.error());
  bj::array list;
  // The trailing slash keeps siblings apart: for folder "a/b", "a/b/c.txt" becomes "c.txt" while
  // "a/bc.txt" keeps its whole path.
  const std::string lead = folder.Path + "/";
  for (const workfs::Entry& e : *files) {
    std::string p = e.Path;
    if (!folder.Path.empty() && base::HasPrefix(p, lead)) p = p.substr(lead.size());
    if (base::HasPrefix(p, "/")) p = p.substr(1);
    bj::object f;
    f["path"] = p;
    f["size"] = e.Size;
    // Whole milliseconds since the clock's epoch; duration_cast drops any finer part.
    f["mtime"] = std::chrono::duration_cast<std::chrono::milliseconds>(e.MTime.time_since_epoch()).count();
    f["etag"] = e.ETag;
    list.push_back(std::move(f));
  }
  bj::object o;
  o["folder"] = workfs::ToJSON(folder);
  o["files"] = std::move(list);
  o["kind"] = fs.Kind();
  // Moved into the answer: a manifest of a large folder is not copied whole.
  writeJSON(w, bj::value(std::move(o)));
}

// Sets id only on a match. "42/status" gives "42"; a bare "/status" matches as well and gives an
// empty id.
bool cutSuffix(const std::string& text, std::string_view suffix, std::string* id) {
  if (text.size() < suffix.size() || !base::HasSuffix(text, suffix)) return false;
  *id = text.substr(0, text.size() - suffix.size());
  return true;
}

}  // namespace

void apiFolders(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  // The shared pointer keeps this backend alive until the request is answered.
  std::shared_ptr<workfs::FS> fs = workFS(s);
  if (!fs) return fail(w, 409, i18n::New("还没有打开项目", "No project is open", base::Kind::kNotExist));
  const std::string& m = r.method;
  std::string id;

  // Every folder.
  if (rest.empty() && m == "GET") {
    auto all = workfs::Folders(r.ctx, *fs);
    if (!all.ok()) return folderFail(w, all.error());
    bj::array list;
    for (const workfs::Folder& f : *all) list.push_back(workfs::ToJSON(f));
    return writeJSON(w, bj::object{{"folders", std::move(list)}});
  }
  // Register a folder (or answer its record).
  if (rest.empty() && m == "POST") {
    folderBody b;
    if (auto st = readJSONObject(r, b); !st.ok()) return fail(w, 400, st.error());
    auto f = workfs::CreateFolderID(r.ctx, *fs, b.path, b.name, userName(r), b.id);
    if (!f.ok()) return folderFail(w, f.error());
    return writeJSON(w, workfs::ToJSON(*f));
  }
  // Sync status.
  if (m == "GET" && cutSuffix(rest, "/status", &id)) {
    // This route must stay above the general GET below, which would otherwise take "42/status"
    // whole as a folder id.
    auto f = workfs::FolderByID(r.ctx, *fs, id);
    if (!f.ok()) return folderFail(w, f.error());
    auto st = workfs::StatusOf(r.ctx, *fs, *f);
    if (!st.ok()) return folderFail(w, st.error());
    return writeJSON(w, workfs::ToJSON(*st));
  }
  // A computer's copy report; the body is read first.
  if (m == "POST" && cutSuffix(rest, "/copy", &id)) {
    auto v = readJSONValue(r);
    if (!v.ok()) return fail(w, 400, v.error());
    workfs::LocalCopy report;
    // Parsing comes before the folder lookup, so a malformed report gets 400 even when the id is
    // unknown.
    if (!workfs::FromJSON(*v, report).ok()) return fail(w, 400, errBadJSON());
    auto f = workfs::FolderByID(r.ctx, *fs, id);
    if (!f.ok()) return folderFail(w, f.error());
    // Has to follow FromJSON, which could otherwise overwrite it.
    report.User = userName(r);  // never what the body says
    if (base::TrimSpace(report.Machine).empty())
      return fail(w, 400, i18n::New("缺电脑的名字", "Missing the computer's name", base::Kind::kInvalid));
    if (auto st = workfs::ReportCopy(r.ctx, *fs, *f, report); !st.ok()) return folderFail(w, st.error());
    return writeJSON(w, bj::object{{"ok", true}});
  }
  // One folder with its manifest, by path or by id.
  if (m == "GET") {
    // The word "by-path" is reserved here: a folder with that very id could not be fetched by id.
    // Any other remaining GET is taken as an id, slashes included.
    auto f = rest == "by-path" ? workfs::FolderByPath(r.ctx, *fs, r.Query().Get("path"))
                               : workfs::FolderByID(r.ctx, *fs, rest);
    if (!f.ok()) return folderFail(w, f.error());
    return manifest(w, r, *fs, *f);
  }
  // A move.
  if (m == "POST" && cutSuffix(rest, "/move", &id)) {
    folderBody b;
    if (auto st = readJSONObject(r, b); !st.ok()) return fail(w, 400, st.error());
    auto f = workfs::MoveFolder(r.ctx, *fs, id, b.to);
    if (!f.ok()) return folderFail(w, f.error());
    return writeJSON(w, workfs::ToJSON(*f));
  }
  // Anything else.
  fail(w, 404, errNoSuchEndpoint("folders/" + rest));
}

}  // namespace pelmar::server::work
