// ctx.fs and ctx.folders: the project's work folder and its artifact folders
// through the work-folder storage, with the storage's errors turned into
// messages a function's author can act on.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "localfn/run/ctx_members.h"
#include "workfs/disk.h"
#include "workfs/folders.h"
#include "workfs/ignore.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// 10 << 20 is 10,485,760 bytes, the limit fsRead passes to ReadAll because the whole file becomes
// one string in the script.
constexpr int64_t kReadMax = 10 << 20;
constexpr int kListMax = 5000;
// Serves both as the longest life fsURL asks for and as its default when the script gives no
// usable number.
constexpr double kMaxDays = 7;

// Two errors for the same missing storage, so that the message names the member the script called.
base::Error noFS() { return i18n::Errorf("这里不能用 ctx.fs", "ctx.fs isn't available here"); }
base::Error noFolders() { return i18n::Errorf("这里不能用 ctx.folders", "ctx.folders isn't available here"); }

// The error a script sees for a failed work-folder operation on path.
base::Error fsFail(const std::string& path, const base::Error& err) {
  if (base::Is(err, workfs::ErrNotExist())) return i18n::Errorf("没有这个文件：%s", "No such file: %s", path);
  if (base::Is(err, workfs::ErrExist())) return i18n::Errorf("%s 已经有了", "%s already exists", path);
  if (base::Is(err, workfs::ErrPrecondition()))
    return i18n::Errorf("%s 已经被别人改了（不是你读到的那一版）：重新读一遍再改",
                        "%s was changed by someone else (it isn't the version you read): read it again, then change it",
                        path);
  return err;
}

Value entryObject(const workfs::Entry& e) {
  bj::object o;
  o["path"] = e.Path;
  o["dir"] = e.Dir;
  o["size"] = e.Size;
  // Milliseconds since the epoch, the unit JavaScript's Date takes.
  o["mtime"] = std::chrono::duration_cast<std::chrono::milliseconds>(e.MTime.time_since_epoch()).count();
  // The key is left out when the storage gives no etag, so a script sees undefined and not an
  // empty text.
  if (!e.ETag.empty()) o["etag"] = e.ETag;
  return Value(std::move(o));
}

Value folderObject(const workfs::Folder& f) {
  return Value(bj::object{
      {"id", f.ID}, {"path", f.Path}, {"name", f.Name}, {"created_by", f.CreatedBy}, {"created_at", f.CreatedAt}});
}

// The digest only forms file names here, in fsToLocal. Changing it would give every file a new
// local name, and copies already made would no longer be found.
std::string md5Hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  return hexOf(d, n);
}

// The extension a local: name keeps: a dot and 1 to 6 of a-z and 0-9, after
// lower-casing; "" otherwise.
std::string localExt(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  // The sizes include the dot, so 2 to 7 means 1 to 6 characters after it. A lone trailing dot, as
  // in "name.", gives "".
  if (ext.size() < 2 || ext.size() > 7) return "";
  // Each letter is lowered in place before the test: "a/Report.PDF" gives ".pdf". One other
  // character drops the whole extension, so "x.jp-g" gives "".
  for (size_t i = 1; i < ext.size(); i++) {
    char& c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "";
  }
  return ext;
}

base::Result<Value> fsList(runner& r, const base::Context& ctx, const Value& args) {
  // A borrowed pointer: r.work keeps the storage alive during the call. It is null when chooseWork
  // found no storage, and the handlers that need one begin with this test.
  workfs::FS* wf = r.work.get();
  if (!wf) return noFS();
  std::string dir = textAt(args, 0);
  auto got = wf->List(ctx, dir, kListMax);
  if (!got.ok()) return fsFail(dir, got.error());
  bj::array out;
  for (const auto& e : *got) out.push_back(entryObject(e));
  return Value(std::move(out));
}

base::Result<Value> fsStat(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFS();
  std::string path = textAt(args, 0);
  auto got = wf->Stat(ctx, path);
  if (!got.ok()) {
    // A missing file is a normal answer to this question, so the script gets null and can test for
    // existence without catching an error. Other failures are still thrown.
    if (base::Is(got.error(), workfs::ErrNotExist())) return Value();
    return fsFail(path, got.error());
  }
  return entryObject(*got);
}

base::Result<Value> fsRead(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFS();
  std::string path = textAt(args, 0);
  auto got = workfs::ReadAll(ctx, *wf, path, kReadMax);
  if (!got.ok()) return fsFail(path, got.error());
  // File bytes need not be valid UTF-8, but the result is handed on as a text value, so they go
  // through validUTF8 first.
  return Value(validUTF8(*got));
}

base::Result<Value> fsWrite(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFS();
  std::string path = textAt(args, 0);
  workfs::Cond cond;
  // The third argument is the etag the script read earlier. If the file has changed since, the
  // storage reports a failed precondition, and fsFail turns that into the advice to read it again.
  cond.IfMatch = textAt(args, 2);
  auto got = workfs::WriteBytes(ctx, *wf, path, textAt(args, 1), cond);
  if (!got.ok()) return fsFail(path, got.error());
  // The new etag goes back to the script, which can pass it to its next write without reading the
  // file again.
  return Value(bj::object{{"etag", got->ETag}});
}

base::Result<Value> fsMkdir(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFS();
  std::string path = textAt(args, 0);
  if (auto st = wf->Mkdir(ctx, path); !st.ok()) return fsFail(path, st.error());
  return Value();
}

base::Result<Value> fsTrash(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFS();
  std::string path = textAt(args, 0);
  if (auto st = wf->Trash(ctx, path); !st.ok()) return fsFail(path, st.error());
  return Value();
}

// A failed move or copy names the target when it is taken, else the source.
base::Error twoPathFail(const std::string& from, const std::string& to, const base::Error& err) {
  // Without this case fsFail would say that the source already exists, although it is the target
  // that is in the way.
  if (base::Is(err, workfs::ErrExist())) return fsFail(to, err);
  return fsFail(from, err);
}

base::Result<Value> fsMove(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFS();
  std::string from = textAt(args, 0), to = textAt(args, 1);
  if (auto st = wf->Move(ctx, from, to); !st.ok()) return twoPathFail(from, to, st.error());
  return Value();
}

// Copies inside the work folder are left to the storage. A "local:" source lies outside it, so
// that file is opened here and streamed in as a new file.
base::Result<Value> fsCopy(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFS();
  std::string from = textAt(args, 0), to = textAt(args, 1);
  if (!base::HasPrefix(from, "local:")) {
    if (auto st = wf->Copy(ctx, from, to); !st.ok()) return twoPathFail(from, to, st.error());
    return Value();
  }
  std::string name = from.substr(6);
  // The name is checked before localFilePath joins it to a folder. An unset files folder gives the
  // same message, as no local name can be resolved then.
  if (!bareLocalName(name) || r.h.FilesDir.empty())
    return i18n::Errorf("本机文件不对：%s", "Invalid local file: %s", from);
  std::string src = localFilePath(r, name);
  auto fd = workfs::OpenLocalForReading(src);
  if (!fd.ok()) return fsFail(from, fd.error());
  struct stat st {};
  // Asks the open descriptor and not the path, so the type and size belong to the file that is
  // read. This has to come before the descriptor is moved into the reader below.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return fsFail(from, workfs::NotRegularFile(from));
  base::FdReader in(std::move(*fd));
  workfs::Cond cond;
  // Write only if the target does not exist yet, so a copy does not replace a file, even one that
  // appears while this runs.
  cond.IfNoneMatch = true;
  auto got = wf->Write(ctx, to, in, static_cast<int64_t>(st.st_size), cond);
  if (!got.ok()) {
    // With IfNoneMatch a failed precondition means the target exists. It is turned into ErrExist
    // because fsFail would otherwise tell the author that someone changed the file they had read.
    if (base::Is(got.error(), workfs::ErrPrecondition())) return fsFail(to, workfs::ErrExist());
    return fsFail(to, got.error());
  }
  return Value();
}

base::Result<Value> fsRef(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFS();
  std::string path = textAt(args, 0);
  auto got = workfs::Ref(ctx, *wf, path);
  if (!got.ok()) return fsFail(path, got.error());
  return Value(*got);
}

base::Result<Value> fsResolve(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFS();
  // Errors are returned as they are, without fsFail, because the argument is a reference and the
  // messages there speak of a path.
  PELMAR_ASSIGN(workfs::RefState s, workfs::RefStatus(ctx, *wf, textAt(args, 0)));
  // The script sees the storage's "gone" under the key "missing".
  return Value(bj::object{{"path", s.path}, {"missing", s.gone}, {"changed", s.changed}});
}

base::Result<Value> fsToLocal(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFS();
  std::string path = textAt(args, 0);
  if (r.h.FilesDir.empty()) return i18n::Errorf("这里不能存本机文件", "Local files aren't available here");
  // The entry is needed before any copying: its path and etag make the name, and a folder is
  // refused here.
  auto e = wf->Stat(ctx, path);
  if (!e.ok()) return fsFail(path, e.error());
  if (e->Dir) return i18n::Errorf("%s 是目录", "%s is a directory", path);
  // One name per version of one file: a second call finds the file made by the first.
  std::string name = md5Hex(wf->Where() + "/" + e->Path + ":" + e->ETag) + localExt(path);
  // New files go to NewFilesDir when it is set. localFilePath looks there first, so the returned
  // "local:" name leads back to this file.
  const std::string& dir = r.h.NewFilesDir.empty() ? r.h.FilesDir : r.h.NewFilesDir;
  fs::path target = fs::path(dir) / name;
  std::error_code ec;
  // An existing entry is reused without fetching the content again, which is enough because the
  // name already stands for one version.
  if (!fs::exists(fs::symlink_status(target, ec))) {
    auto local = wf->Local(ctx, path);
    if (!local.ok()) return fsFail(path, local.error());
    PELMAR_TRY(base::MkdirAll(dir, 0700));
    // A hard link needs no second copy of the data, but it fails across file systems, among other
    // cases, so a real copy is the fallback. The folder must exist before either is tried.
    if (::link(local->c_str(), target.c_str()) != 0) {
      auto st = workfs::CopyFile(*local, target.string());
      // Another run may have placed the same version meanwhile.
      if (!st.ok() && !fs::exists(target, ec)) return st.error();
    }
  }
  return Value("local:" + name);
}

base::Result<Value> fsURL(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFS();
  std::string path = textAt(args, 0);
  const Value& d = argAt(args, 1);
  double days = d.is_number() ? d.to_number<double>() : 0;
  // Written as a negation so that NaN is caught along with zero, negative and missing values; all
  // of them become 7 days. A request for 30 days is cut to 7 by the next line.
  if (!(days > 0)) days = kMaxDays;
  days = std::min(days, kMaxDays);
  // Asked first so that a missing file gives "No such file" here, whatever the storage does when
  // signing an address for it.
  if (auto e = wf->Stat(ctx, path); !e.ok()) return fsFail(path, e.error());
  // The life is passed in whole hours, rounded down: 1.5 days gives 36.
  auto hours = static_cast<int64_t>(std::floor(days * 24));
  auto got = wf->PresignGet(ctx, path, std::chrono::hours(hours));
  if (!got.ok()) {
    if (base::Is(got.error(), workfs::ErrUnsupported()))
      return i18n::Errorf(
          "工作目录在这台电脑的磁盘上，没有能给外面的人打开的地址：在 设置 → 存储 里接上对象存储（S3）后才有",
          "The work folder is on this computer's disk, so there's no address outsiders can open: "
          "connect object storage (S3) in Settings → Storage first");
    return fsFail(path, got.error());
  }
  return Value(*got);
}

// Opening a file with its program can run it (a script, a launcher file),
// so a run without commands cannot open files either.
bool canOpen(const runner& r) { return r.h.Open && !r.h.NoExec && r.work && r.work->Kind() == "disk"; }

base::Result<Value> fsOpen(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFS();
  if (!canOpen(r))
    return i18n::Errorf("这里不能用系统程序打开文件", "Opening files with system apps isn't available here");
  std::string path = textAt(args, 0);
  auto local = wf->Local(ctx, path);
  if (!local.ok()) return fsFail(path, local.error());
  const Value& reveal = argAt(args, 1);
  // Only a real boolean true asks to reveal the file; other values, such as 1 or "true", count as
  // false.
  PELMAR_TRY(r.h.Open(*local, reveal.is_bool() && reveal.get_bool()));
  return Value();
}

// --- ctx.folders -------------------------------------------------------------

// A folder, or null for the storage's "no such artifact folder".
base::Result<Value> folderOrNull(base::Result<workfs::Folder> f) {
  if (!f.ok()) {
    // Only this one error becomes null. Others are returned, so a failing storage is not mistaken
    // for a folder that does not exist.
    if (base::Is(f.error(), workfs::ErrNoFolder())) return Value();
    return f.error();
  }
  return folderObject(*f);
}

base::Result<Value> foldersCreate(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFolders();
  // The name is optional: without an options object, or with a name that is not text, it stays
  // empty. The creator passed below is the one chooseWork stored in the run.
  std::string name;
  if (const Value& o = argAt(args, 1); o.is_object())
    if (const Value* n = o.get_object().if_contains("name"); n && n->is_string()) name = std::string(n->get_string());
  PELMAR_ASSIGN(workfs::Folder f, workfs::CreateFolderID(ctx, *wf, textAt(args, 0), name, r.creator, ""));
  return folderObject(f);
}

base::Result<Value> foldersGet(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFolders();
  return folderOrNull(workfs::FolderByID(ctx, *wf, textAt(args, 0)));
}

base::Result<Value> foldersAt(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFolders();
  return folderOrNull(workfs::FolderByPath(ctx, *wf, textAt(args, 0)));
}

base::Result<Value> foldersList(runner& r, const base::Context& ctx, const Value&) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFolders();
  PELMAR_ASSIGN(std::vector<workfs::Folder> all, workfs::Folders(ctx, *wf));
  bj::array out;
  for (const auto& f : all) out.push_back(folderObject(f));
  return Value(std::move(out));
}

// Works through the host's hook alone and does not need a work folder, which is why r.work is not
// tested.
base::Result<Value> foldersUpload(runner& r, const base::Context&, const Value& args) {
  if (!r.h.UploadFolder)
    return i18n::Errorf("这里不能让电脑上传：只有团队服务器的页面上、有人点的时候能用",
                        "Can't ask a computer to upload here: only on a team server page, when someone clicks");
  PELMAR_ASSIGN(Record rec, r.h.UploadFolder(textAt(args, 0)));
  return Value(std::move(rec));
}

base::Result<Value> foldersUploading(runner& r, const base::Context&, const Value& args) {
  // Null covers both a host without this hook and a key it has no record of, so a script can ask
  // repeatedly without handling errors.
  if (!r.h.UploadState) return Value();
  std::optional<Record> rec = r.h.UploadState(textAt(args, 0));
  if (!rec) return Value();
  return Value(std::move(*rec));
}

base::Result<Value> foldersStatus(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFolders();
  std::string key = textAt(args, 0);
  // Takes either an id or a path. A text with the form of an id is looked up only as an id, so a
  // folder whose path looks like one is not found by path here.
  auto f = workfs::ValidFolderID(key) ? workfs::FolderByID(ctx, *wf, key) : workfs::FolderByPath(ctx, *wf, key);
  if (!f.ok()) {
    if (base::Is(f.error(), workfs::ErrNoFolder())) return Value();
    return f.error();
  }
  PELMAR_ASSIGN(workfs::FolderStatus s, workfs::StatusOf(ctx, *wf, *f));
  return workfs::ToJSON(s);
}

base::Result<Value> foldersMove(runner& r, const base::Context& ctx, const Value& args) {
  workfs::FS* wf = r.work.get();
  if (!wf) return noFolders();
  std::string to = textAt(args, 1);
  auto f = workfs::MoveFolder(ctx, *wf, textAt(args, 0), to);
  if (!f.ok()) {
    // Names the target, since that is what is taken. The check is made here because fsFail would
    // also reword the other storage errors.
    if (base::Is(f.error(), workfs::ErrExist())) return i18n::Errorf("%s 已经有了", "%s already exists", to);
    return f.error();
  }
  return folderObject(*f);
}

}  // namespace

// Must run before the handlers: it sets r.work, which they test, and r.creator, which
// foldersCreate records. The returned object describes the storage to the script.
Value chooseWork(runner& r) {
  // A storage supplied by the host wins over a plain folder path. With neither, r.work is left as
  // it was, and if that is empty the script sees empty "root" and "kind" texts.
  if (r.h.WorkFS) {
    r.work = r.h.WorkFS;
  } else if (!r.h.WorkFiles.empty()) {
    auto disk = workfs::NewDisk(r.h.WorkFiles);
    disk->TrashDir = [] { return std::string(); };  // the storage's own trash place
    r.work = disk;
  }
  // Without a user, or with a name that is not text, the creator is left unchanged.
  if (r.h.User)
    if (const Value* n = r.h.User->if_contains("name"); n && n->is_string()) r.creator = std::string(n->get_string());
  std::string kind = r.work ? r.work->Kind() : "";
  std::string root;
  // For a disk the configured folder path is shown as the host gave it. Other kinds, or a disk
  // storage supplied without that path, are described by Where().
  if (r.work) root = kind == "disk" && !r.h.WorkFiles.empty() ? r.h.WorkFiles : r.work->Where();
  return Value(
      bj::object{{"root", root}, {"kind", kind}, {"canOpen", canOpen(r)}, {"canUpload", bool(r.h.UploadFolder)}});
}

const std::map<std::string, Handler>& fsHandlers() {
  // The keys are the member names with their "fs." or "folders." prefix, so a new member needs its
  // handler and an entry here. The table is built once, and the returned reference stays valid.
  static const std::map<std::string, Handler> h = {
      {"fs.list", fsList},
      {"fs.stat", fsStat},
      {"fs.read", fsRead},
      {"fs.write", fsWrite},
      {"fs.mkdir", fsMkdir},
      {"fs.move", fsMove},
      {"fs.trash", fsTrash},
      {"fs.copy", fsCopy},
      {"fs.ref", fsRef},
      {"fs.resolve", fsResolve},
      {"fs.toLocal", fsToLocal},
      {"fs.url", fsURL},
      {"fs.open", fsOpen},
      {"folders.create", foldersCreate},
      {"folders.get", foldersGet},
      {"folders.at", foldersAt},
      {"folders.list", foldersList},
      {"folders.upload", foldersUpload},
      {"folders.uploading", foldersUploading},
      {"folders.status", foldersStatus},
      {"folders.move", foldersMove},
  };
  return h;
}

}  // namespace pelmar::localfn::run
