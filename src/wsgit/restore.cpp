// Template file restore and its undo.
#include "wsgit/restore.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>

#include <re2/re2.h>

#include "base/fd.h"
#include "base/format.h"
#include "base/inside.h"
#include "i18n/i18n.h"
#include "wsgit/git.h"
#include "wsgit/internal.h"

namespace pelmar::wsgit {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRestoreSubject = "恢复模板文件：";
constexpr std::string_view kRestoredList = "恢复的文件：";

base::Error notRestore() {
  return i18n::New("这不是一次恢复模板文件的提交", "That commit isn't a template-file restore", base::Kind::kInvalid);
}

// A slash-separated path cleaned of "." and empty segments; empty when it
// climbs out (".." anywhere) or is absolute.
std::string cleanRelative(const std::string& p) {
  if (p.empty() || p[0] == '/') return "";
  std::vector<std::string> parts;
  for (const std::string& seg : base::Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return "";
    parts.push_back(seg);
  }
  return base::Join(parts, "/");
}

// The template files among paths that differ in the project: Modified, for
// those paths alone (the work tree's other files are not looked at).
base::Result<std::vector<ModifiedFile>> modifiedAmong(const std::string& project,
                                                      const std::vector<std::string>& paths) {
  if (Base(project) == 0) return std::vector<ModifiedFile>{};
  std::vector<std::string> args = {
      "diff", "--no-renames", "--name-status", "-z", "--diff-filter=MDT", "refs/heads/template", "--"};
  for (const std::string& p : paths) args.push_back(":(literal)" + p);
  args.insert(args.end(), kComparePaths.begin() + 1, kComparePaths.end());  // the exclusions
  // Without the index's lock: a prepared restore may hold it meanwhile.
  Output out = gitEnv(project, {"GIT_OPTIONAL_LOCKS=0"}, args);
  if (!out.err.ok()) return out.err.error();
  const std::vector<std::string> fields = splitZ(out.text);
  std::vector<ModifiedFile> files;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) files.push_back({fields[i + 1], fields[i] == "D"});
  return files;
}

// Deletes a file the restore brought in; one already gone is fine. Its
// folder must lie inside the project with every link followed, so that a
// folder replaced by a link since never leads the deletion elsewhere.
base::Status removeRestored(const std::string& project, const std::string& rel) {
  const fs::path target = fs::path(project) / rel;
  auto parent = base::ResolveInside(fs::path(project), target.parent_path());
  if (!parent.ok()) {
    if (base::Is(parent.error(), base::Kind::kNotExist)) return base::Ok();
    return parent.error();
  }
  std::error_code ec;
  fs::remove(fs::path(*parent) / target.filename(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return base::FromErrno(ec.value(), "remove " + target.string());
  return base::Ok();
}

// Whether the project's file rel can be put in place by a rename: each
// folder on its way is a folder of its own (not a link) or missing, and the
// entry itself is missing, a file or a link.
bool plainPlace(const fs::path& project, const std::string& rel) {
  fs::path at = project;
  const std::vector<std::string> parts = base::Split(rel, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(at, ec).type();
    if (type == fs::file_type::not_found) return true;  // made on the way in
    if (ec) return false;
    if (i + 1 < parts.size()) {
      if (type != fs::file_type::directory) return false;
    } else {
      return type == fs::file_type::regular || type == fs::file_type::symlink;
    }
  }
  return false;
}

// Whether git commit -m would keep the message as it is: one line that
// doesn't end in a blank.
bool plainSubject(std::string_view subject) {
  if (subject.empty() || subject.back() == ' ') return false;
  return std::none_of(subject.begin(), subject.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A restore outside a merge, prepared while the look at the project's own
// edits runs: the template's files checked out, with a copy of the index,
// into a folder inside .git, and the commit of that copy's tree made. When
// the look finds no edits, Finish moves the files into the project, puts the
// copy in place as the index and moves the head: the commit, files and index
// that checkout and commit make, with a single git step after the look.
// Git's own lock of the index is held from the copy until the head has
// moved, so no other git writes the index in between; whatever stops short
// of Finish leaves the project as it was.
class preparedRestore {
 public:
  explicit preparedRestore(const std::string& project)
      : project_(project),
        git_(fs::path(project) / ".git"),
        work_(git_ / "pelmar-restore"),
        index_(project, "pelmar-restore.index") {}
  preparedRestore(const preparedRestore&) = delete;
  preparedRestore& operator=(const preparedRestore&) = delete;
  ~preparedRestore() {
    std::error_code ec;
    fs::remove_all(work_, ec);
    unlock();
  }

  // False when this project's repository or one of the paths needs git's own
  // commands (a .git file, a sparse or split index, a folder replaced by a
  // link, an entry that is neither file nor link), or when git's index is
  // locked: the usual way then runs, and reports what it meets.
  bool Prepare(const std::vector<std::string>& paths, const std::string& subject) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(git_, ec))) return false;
    if (fs::exists(fs::symlink_status(git_ / "info" / "sparse-checkout", ec))) return false;
    for (auto it = fs::directory_iterator(git_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (base::HasPrefix(it->path().filename().string(), "sharedindex.")) return false;
    if (ec) return false;
    auto head = headID(project_);
    if (!head.ok()) return false;
    head_ = *head;
    auto lock = base::Open((git_ / "index.lock").string(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!lock.ok()) return false;
    lock_ = std::move(*lock);
    fs::copy_file(git_ / "index", git_ / "pelmar-restore.index", fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::remove_all(work_, ec);
    if (!fs::create_directory(work_, ec)) return false;
    std::vector<std::string> checkout = {"--work-tree=" + work_.string(), "--literal-pathspecs", "checkout",
                                         "refs/heads/template", "--"};
    checkout.insert(checkout.end(), paths.begin(), paths.end());
    if (!gitEnv(project_, index_.Env(), checkout).err.ok()) return false;
    for (const std::string& p : paths) {
      const fs::file_type type = fs::symlink_status(work_ / p, ec).type();
      if (type != fs::file_type::regular && type != fs::file_type::symlink) return false;
      if (!plainPlace(project_, p)) return false;
    }
    Output tree = gitEnv(project_, index_.Env(), {"write-tree"});
    if (!tree.err.ok()) return false;
    // The commit object is made now too: until the head names it, nothing
    // does, and an unused one is left for git's clean-up.
    Output made = gitEnv(project_, {}, {"commit-tree", base::TrimSpace(tree.text), "-p", head_, "-m", subject});
    const std::vector<std::string> lines = base::Split(base::TrimSpace(made.text), "\n");
    commit_ = lines.empty() ? "" : base::TrimSpace(lines.back());  // after any warning of git's
    if (!made.err.ok() || commit_.size() < 40 || commit_.find_first_not_of("0123456789abcdef") != std::string::npos)
      return false;
    paths_ = paths;  // each moved once, however often it was named
    std::sort(paths_.begin(), paths_.end());
    paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
    return true;
  }

  // Moves the files into the project, the index copy into place and the head
  // to the prepared commit; that commit's id.
  base::Result<std::string> Finish(const std::string& subject) {
    for (const std::string& p : paths_) {
      const fs::path to = fs::path(project_) / p;
      std::error_code ec;
      fs::create_directories(to.parent_path(), ec);
      if (!ec) fs::rename(work_ / p, to, ec);
      if (ec) return base::FromErrno(ec.value(), "rename " + to.string());
    }
    std::error_code ec;
    fs::rename(git_ / "pelmar-restore.index", git_ / "index", ec);
    if (ec) return base::FromErrno(ec.value(), "rename " + (git_ / "index").string());
    // The head moves from the one the tree was made on, the index still
    // locked, as git commit moves it.
    PELMAR_TRY(gitEnv(project_, {}, {"update-ref", "-m", "commit: " + subject, "HEAD", commit_, head_}).err);
    return commit_;
  }

 private:
  void unlock() {
    if (!lock_) return;
    lock_.reset();
    std::error_code ec;
    fs::remove(git_ / "index.lock", ec);
  }

  const std::string project_;
  const fs::path git_, work_;
  ScratchIndex index_;
  base::Fd lock_;
  std::string head_, commit_;
  std::vector<std::string> paths_;
};

}  // namespace

base::Result<std::vector<ModifiedFile>> Modified(const std::string& project) {
  if (Base(project) == 0) return std::vector<ModifiedFile>{};
  std::vector<std::string> args = {
      "diff", "--no-renames", "--name-status", "-z", "--diff-filter=MDT", "refs/heads/template", "--"};
  args.insert(args.end(), kComparePaths.begin(), kComparePaths.end());
  Output out = gitEnv(project, {}, args);
  if (!out.err.ok()) return out.err.error();
  const std::vector<std::string> fields = splitZ(out.text);
  std::vector<ModifiedFile> files;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) files.push_back({fields[i + 1], fields[i] == "D"});
  return files;
}

MergeState Conflicts(const std::string& project) {
  MergeState st;
  st.merging = mergeInProgress(project);
  if (st.merging) st.marked = conflictMarked(project);
  return st;
}

base::Result<std::string> Restore(const std::string& project, const std::vector<std::string>& paths) {
  if (paths.empty()) return i18n::New("没有选要恢复的文件", "No files selected to restore", base::Kind::kInvalid);
  PELMAR_TRY(Ensure(project));
  PELMAR_ASSIGN(RepoLock lock, Lock(project));
  const bool inMerge = mergeInProgress(project);
  const std::string subject = std::string(kRestoreSubject) + summary(paths);
  // Outside a merge the look at the project's own edits and the preparation
  // of the restore go on beside the check of the paths: none of them changes
  // the project.
  std::future<Output> edits;
  std::future<std::unique_ptr<preparedRestore>> prepared;
  if (!inMerge) {
    edits = std::async(std::launch::async, [&project] { return pendingEdits(project); });
    if (plainSubject(subject))
      prepared = std::async(std::launch::async, [&project, &paths, &subject] {
        auto ready = std::make_unique<preparedRestore>(project);
        if (!ready->Prepare(paths, subject)) ready.reset();
        return ready;
      });
  }
  auto modifiedOrErr = modifiedAmong(project, paths);
  const Output listed = inMerge ? Output{} : edits.get();
  std::unique_ptr<preparedRestore> ready = prepared.valid() ? prepared.get() : nullptr;
  PELMAR_ASSIGN(std::vector<ModifiedFile> modified, std::move(modifiedOrErr));
  for (const std::string& p : paths)
    if (std::none_of(modified.begin(), modified.end(), [&](const ModifiedFile& m) { return m.path == p; }))
      return i18n::KindErrorf(base::Kind::kInvalid, "%s 和模板一样，或者不是模板里的文件",
                              "%s matches the template or isn't a template file", p);

  std::vector<std::string> checkout = {"--literal-pathspecs", "checkout", "refs/heads/template", "--"};
  checkout.insert(checkout.end(), paths.begin(), paths.end());
  if (!inMerge) {
    if (ready && listed.err.ok() && listed.text.empty()) return ready->Finish(subject);
    ready.reset();  // its hold on the index goes before git's own commands
    PELMAR_TRY(commitPending(project, listed, "恢复模板文件前的改动"));
    // The checkout puts the files in the index too: what the commit takes.
    PELMAR_TRY(gitEnv(project, {}, checkout).err);
    PELMAR_TRY(commitStaged(project, subject));
    return headID(project);
  }
  PELMAR_TRY(gitEnv(project, {}, checkout).err);
  if (!conflictMarked(project).empty()) return std::string();  // the merge stays open
  PELMAR_TRY(commit(project, subject + "（模板升级的冲突文件用模板的，完成合并）\n\n" + std::string(kRestoredList) +
                                 "\n" + base::Join(paths, "\n")));
  return headID(project);
}

base::Result<std::vector<std::string>> UndoRestore(const std::string& project, const std::string& commitID) {
  // An id from outside is only ever a commit id: never an option of git's.
  static const RE2 kCommitID("^[0-9a-f]{4,64}$");
  if (!RE2::FullMatch(commitID, kCommitID)) return notRestore();
  PELMAR_TRY(Ensure(project));
  PELMAR_ASSIGN(RepoLock lock, Lock(project));
  if (mergeInProgress(project))
    return i18n::New("模板升级还有冲突没解决完：先解决冲突再撤销",
                     "The template upgrade still has unresolved conflicts: resolve them before undoing",
                     base::Kind::kPrecondition);
  Output subject = gitEnv(project, {}, {"log", "-1", "--format=%s", "--end-of-options", commitID, "--"});
  if (!subject.err.ok() || !base::HasPrefix(base::TrimSpace(subject.text), kRestoreSubject)) return notRestore();
  if (!gitEnv(project, {}, {"merge-base", "--is-ancestor", "--end-of-options", commitID, "HEAD"}).err.ok())
    return i18n::New("这次恢复不在项目当前的历史里", "That restore isn't in the project's current history",
                     base::Kind::kPrecondition);

  // The paths: the listing of a merge-concluding restore, else the commit's
  // own. Either way each must be a path the commit changed against the state
  // before it, so a commit that merely looks like a restore cannot name
  // anything else (a path outside the project least of all).
  Output body = gitEnv(project, {}, {"log", "-1", "--format=%b", "--end-of-options", commitID, "--"});
  PELMAR_TRY(body.err);
  std::vector<std::string> listed;
  if (size_t at = body.text.find(kRestoredList); at != std::string::npos) {
    for (const std::string& line : base::Split(body.text.substr(at + kRestoredList.size()), "\n"))
      if (std::string p = base::TrimSpace(line); !p.empty()) listed.push_back(std::move(p));
  } else {
    Output own =
        gitEnv(project, {}, {"diff-tree", "--no-commit-id", "--name-only", "-r", "-z", "--end-of-options", commitID});
    PELMAR_TRY(own.err);
    listed = splitZ(own.text);
  }
  Output touched =
      gitEnv(project, {},
             {"diff-tree", "--no-commit-id", "--name-only", "-r", "-z", "--end-of-options", commitID + "^", commitID});
  PELMAR_TRY(touched.err);
  const std::vector<std::string> changedPaths = splitZ(touched.text);
  std::vector<std::string> paths;
  for (const std::string& p : listed) {
    const std::string clean = cleanRelative(p);
    if (clean.empty() || std::find(changedPaths.begin(), changedPaths.end(), clean) == changedPaths.end())
      return notRestore();
    paths.push_back(clean);
  }

  PELMAR_TRY(commit(project, "撤销恢复模板文件前的改动"));
  const std::string before = commitID + "^";
  for (const std::string& p : paths) {
    if (!gitEnv(project, {}, {"cat-file", "-e", before + ":" + p}).err.ok()) {
      PELMAR_TRY(removeRestored(project, p));  // it did not exist before the restore
      continue;
    }
    PELMAR_TRY(gitEnv(project, {}, {"--literal-pathspecs", "checkout", before, "--", p}).err);
  }
  PELMAR_TRY(commit(project, "撤销恢复模板文件：" + summary(paths)));
  return paths;
}

}  // namespace pelmar::wsgit
