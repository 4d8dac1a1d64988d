// fs pull / push / status and the older folder group: which folder and state
// a sync works on, registering a local folder on its first push, and single
// files handed to the transfers of work.h.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <boost/json/object.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "cli/output.h"
#include "cli/sync.h"
#include "cli/work.h"
#include "http/http.h"
#include "i18n/i18n.h"

namespace pelmar::cli {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// What a command without a path works on: the pulled folder found at or above the current
// directory, its recorded state, and the service that state names.
struct here {
  std::string dir;
  syncState state;
  Target target;
};

// An unreadable current directory gets the same "not pulled" answer as a directory with no state
// above it. The target is built from the server and project in the state, so the sync returns to
// where the folder came from, whatever ResolveTarget would pick here.
base::Result<here> syncedHere() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  auto found = ec ? std::nullopt : findSynced(cwd.string());
  if (!found)
    return i18n::KindErrorf(
        base::Kind::kNotExist, "这里不是拉下来的目录：先 pelmar fs pull <工作目录里的路径> [本机目录]",
        "This isn't a pulled folder: run pelmar fs pull <path in the work folder> [local dir] first");
  PELMAR_ASSIGN(Target t, TargetFor(found->state.Server, found->state.Project));
  // The state is moved only now because TargetFor above still reads its server and project.
  return here{found->dir, std::move(found->state), std::move(t)};
}

// Asks the service for a folder at path and returns its answer. With a local directory given, the
// id and name in its .pelmar/folder.json are sent along; a missing or broken record, or an empty
// local, sends both as empty strings.
base::Result<workfs::Folder> registerFolder(const Target& t, const std::string& path, const std::string& local) {
  std::string id, name;
  if (!local.empty())
    if (auto text = base::ReadFile(fs::path(local) / ".pelmar" / "folder.json"); text.ok()) {
      workfs::Folder offered;
      // A broken record offers nothing.
      if (base::json::Decode(*text, offered).ok()) {
        id = offered.ID;
        name = offered.Name;
      }
    }
  PELMAR_ASSIGN(bj::value v,
                t.call("POST", "folders", bj::value(bj::object{{"path", path}, {"id", id}, {"name", name}})));
  workfs::Folder f;
  PELMAR_TRY(base::json::Bind(v, f));
  return f;
}

// Prints the report before handing back the status, so transfers finished ahead of an error are
// still shown.
base::Status runSync(const Target& t, const std::string& dir, syncState& state, bool push) {
  syncReport report;
  base::Status st = syncFolder(t, dir, state, push, report);
  report.print();
  return st;
}

// Recognizes the error by its message text in either language. A change to that wording has to be
// made here too, or syncPush keeps the state of a folder that no longer exists.
bool isNoFolder(const base::Error& err) {
  const std::string text = err.Message();
  return text.find("没有这个产物文件夹") != std::string::npos ||
         text.find("No such artifact folder") != std::string::npos;
}

}  // namespace

base::Status syncPull(const std::vector<std::string>& args) {
  if (args.empty()) {
    PELMAR_ASSIGN(here h, syncedHere());
    return runSync(h.target, h.dir, h.state, false);
  }
  PELMAR_ASSIGN(Target t, ResolveTarget());
  const std::string& what = args[0];
  const std::string localArg = args.size() > 1 ? args[1] : "";
  // A folder id goes straight to the manifest. A path is looked up first, since it may name a
  // single file, which is downloaded without any sync state.
  if (!workfs::ValidFolderID(what)) {
    PELMAR_ASSIGN(bj::value st, t.call("GET", "work/stat?path=" + http::QueryEscape(what)));
    workEntry e;
    PELMAR_TRY(base::json::Bind(st, e));
    if (!e.Dir) {
      const std::string dest = getDestination(what, localArg);
      PELMAR_ASSIGN(std::string etag, workDownload(t, what, dest));
      PrintErr(i18n::Tf("  ✓ %s → %s（版本 %s）\n", "  ✓ %s → %s (version %s)\n", what, dest, etag));
      return base::Ok();
    }
    // This first manifest is only a probe: if it fails, the directory is registered, and the
    // request below then has to succeed.
    if (!folderManifest(t, what).ok()) PELMAR_TRY(registerFolder(t, what, ""));
  }
  PELMAR_ASSIGN(manifest m, folderManifest(t, what));
  const std::string dir = localArg.empty() ? lastElement(m.folder.Path) : localArg;
  syncState state;
  // Records are kept only if they belong to this same folder id. Otherwise the pull starts with no
  // records, so a directory that held another folder isn't compared against that folder's
  // versions.
  if (auto s = loadSync(dir); s.ok() && s->Folder.ID == m.folder.ID)
    state = std::move(*s);
  else
    state = newSyncState(t, m.folder);
  PELMAR_TRY(base::MkdirAll(dir, 0755));
  PELMAR_TRY(runSync(t, dir, state, false));
  PrintErr(i18n::Tf("  ✓ 拉到了 %s：改完在里面 pelmar fs push\n",
                    "  ✓ Pulled into %s: after changing it, run pelmar fs push inside it\n", dir));
  return base::Ok();
}

// ifMatch and isNew reach only the single-file upload; a folder push takes its version conditions
// from the sync state.
base::Status syncPush(const std::vector<std::string>& args, const std::string& ifMatch, bool isNew) {
  if (args.empty()) {
    PELMAR_ASSIGN(here h, syncedHere());
    return runSync(h.target, h.dir, h.state, true);
  }
  if (args.size() == 1)
    return i18n::KindErrorf(
        base::Kind::kInvalid,
        "写成 pelmar fs push（在拉下来的目录里）或 pelmar fs push <本机文件或目录> <工作目录里的路径>",
        "Use pelmar fs push (inside a pulled folder) or pelmar fs push <local file or folder> <path "
        "in the work folder>");
  const std::string& local = args[0];
  const std::string& path = args[1];
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is pushed as a folder.
  if (::stat(local.c_str(), &st) != 0) return base::FromErrno(errno, "stat " + local);
  PELMAR_ASSIGN(Target t, ResolveTarget());
  if (!S_ISDIR(st.st_mode)) {
    const std::string dest = putDestination(local, path);
    PELMAR_ASSIGN(workEntry e, workUpload(t, local, dest, ifMatch, isNew));
    PrintErr(i18n::Tf("  ✓ %s → %s（版本 %s）\n", "  ✓ %s → %s (version %s)\n", local, dest, e.ETag));
    return base::Ok();
  }
  if (t.remote() && t.Project.empty())
    return i18n::KindErrorf(base::Kind::kInvalid,
                            "不知道是哪个项目：在 pelmar clone 下来的项目里跑，或者设 PELMAR_PROJECT",
                            "Unknown project: run this inside a project from pelmar clone, or set PELMAR_PROJECT");
  std::optional<syncState> state;
  // The state counts only for the same server and, on a remote one, the same project. When it is
  // kept, the folder stays at its recorded place and the path argument goes unused.
  if (auto s = loadSync(local); s.ok() && s->Server == t.Server && (!t.remote() || s->Project == t.Project)) {
    state = std::move(*s);
    // Only a "no such folder" answer drops the state. Other failures, such as a lost connection,
    // keep it, so they don't lead to a second registration; the sync below then meets the error
    // itself.
    if (auto m = folderManifest(t, state->Folder.ID); !m.ok() && isNoFolder(m.error())) state.reset();
  }
  if (!state) {
    PELMAR_ASSIGN(workfs::Folder f, registerFolder(t, path, local));
    state = newSyncState(t, f);
  }
  PELMAR_TRY(runSync(t, local, *state, true));
  Print(state->Folder.ID + "\n");
  PrintErr(i18n::Tf("  ✓ 推到了 %s（文件夹 id %s，表里记这个 id）：以后在 %s 里 pelmar fs push / pull\n",
                    "  ✓ Pushed to %s (folder id %s; store this id in tables): from now on run pelmar fs push / pull "
                    "inside %s\n",
                    state->Folder.Path, state->Folder.ID, local));
  return base::Ok();
}

// Compares without transferring or writing state. Local changes are judged by size and time,
// server changes by ETag.
base::Status syncStatus() {
  PELMAR_ASSIGN(here h, syncedHere());
  PELMAR_ASSIGN(manifest m, folderManifest(h.target, h.state.Folder.ID));
  PELMAR_ASSIGN(auto scan, scanLocal(h.dir, ignoreOf(h.dir)));
  std::string out = m.folder.Path + "  " + m.folder.ID + "\n";
  const auto& files = h.state.Files;
  for (const auto& [n, l] : scan) {
    auto rec = files.find(n);
    auto mf = m.files.find(n);
    // Recorded size 10 and ETag a, now 12 bytes here and ETag b on the server: both flags are true
    // and "!" is shown. A file on both sides with no record also gets "!", even if the contents
    // match. A recorded size of -1 matches no real file, so a merged ignore file shows as changed
    // here.
    const bool here = rec == files.end() || rec->second.Size != l.Size || rec->second.MTime != l.MTime;
    const bool there = mf != m.files.end() && (rec == files.end() || rec->second.ETag != mf->second.ETag);
    if (here && there)
      out += "  ! " + n + i18n::T("（两边都改了）", " (changed on both sides)") + "\n";
    else if (here)
      out += "  ↑ " + n + "\n";
    else if (there)
      out += "  ↓ " + n + "\n";
  }
  // Names the server has and the scan lacks: with a record the file was here once and counts as
  // deleted locally, without one it is new on the server.
  for (const auto& [n, _] : m.files) {
    if (scan.count(n)) continue;
    if (files.count(n))
      out += "  × " + n + i18n::T("（本机删了）", " (deleted locally)") + "\n";
    else
      out += "  ↓ " + n + "\n";
  }
  Print(out);
  return base::Ok();
}

// With from, this is a push with the arguments in syncPush's order, local first. Without it, the
// folder is only registered and its id printed.
base::Status FolderNew(const std::string& path, const std::string& from) {
  if (!from.empty()) return syncPush({from, path}, "", false);
  PELMAR_ASSIGN(Target t, ResolveTarget());
  PELMAR_ASSIGN(workfs::Folder f, registerFolder(t, path, ""));
  Print(f.ID + "\n");
  return base::Ok();
}

base::Status FolderList() {
  PELMAR_ASSIGN(Target t, ResolveTarget());
  PELMAR_ASSIGN(bj::value v, t.call("GET", "folders"));
  std::vector<workfs::Folder> list;
  // A reply with no "folders" member, or a null one, is an empty list; a member of the wrong shape
  // is an error.
  if (const bj::object* o = v.if_object())
    if (const bj::value* l = o->if_contains("folders"); l && !l->is_null()) PELMAR_TRY(base::json::Bind(*l, list));
  std::string out;
  for (const workfs::Folder& f : list) out += base::Format("%s  %-36s %s\n", f.ID, f.Path, f.CreatedBy);
  Print(out);
  return base::Ok();
}

}  // namespace pelmar::cli
