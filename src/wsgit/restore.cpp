// Template file restore and its undo.
#include "wsgit/restore.h"

#include <algorithm>
#include <filesystem>
#include <future>

#include <re2/re2.h>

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
  Output out = gitEnv(project, {}, args);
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
  // Outside a merge the look at the project's own edits goes on beside the
  // check of the paths: neither changes anything.
  std::future<Output> edits;
  if (!inMerge) edits = std::async(std::launch::async, [&project] { return pendingEdits(project); });
  auto modifiedOrErr = modifiedAmong(project, paths);
  const Output listed = inMerge ? Output{} : edits.get();
  PELMAR_ASSIGN(std::vector<ModifiedFile> modified, std::move(modifiedOrErr));
  for (const std::string& p : paths)
    if (std::none_of(modified.begin(), modified.end(), [&](const ModifiedFile& m) { return m.path == p; }))
      return i18n::KindErrorf(base::Kind::kInvalid, "%s 和模板一样，或者不是模板里的文件",
                              "%s matches the template or isn't a template file", p);

  std::vector<std::string> checkout = {"--literal-pathspecs", "checkout", "refs/heads/template", "--"};
  checkout.insert(checkout.end(), paths.begin(), paths.end());
  const std::string subject = std::string(kRestoreSubject) + summary(paths);
  if (!inMerge) {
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
