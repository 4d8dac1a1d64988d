// Template file restore: the template files a project changed or deleted,
// putting chosen ones back to the template branch's content (which also
// settles a conflicted template merge file by file), and undoing such a
// restore.
//
// A restore commit is marked by its subject "恢复模板文件：…"; one that
// concluded a merge lists its paths after the body line "恢复的文件：".
//
// Threads: any. Restore and UndoRestore hold the project's repository lock
// (git.h) for their whole run, and a restore outside a merge git's own lock
// of the index while it puts the files back; Modified and Conflicts only
// read.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_members.h"

namespace pelmar::wsgit {

// One template file that differs in the project.
struct ModifiedFile {
  std::string path;      // slash-separated, relative to the project
  bool deleted = false;  // the project no longer has it
};
constexpr auto JSONMembers(const ModifiedFile*) {
  using namespace base::json;
  return Members(Member("path", &ModifiedFile::path), Member("deleted", &ModifiedFile::deleted, kOmitEmpty));
}

// The template files the project modified, deleted or changed the type of
// (never files it added), in git's order; none without a template base.
base::Result<std::vector<ModifiedFile>> Modified(const std::string& project);

// Whether a merge is in progress, and the files still holding conflict
// markers.
struct MergeState {
  bool merging = false;
  std::vector<std::string> marked;
};
MergeState Conflicts(const std::string& project);

// Puts the listed template files back to the template's content and commits
// that; the commit's id. During a merge the restore settles those files with
// the template's side, and concludes the merge once no file is marked (an
// empty id while others still are).
base::Result<std::string> Restore(const std::string& project, const std::vector<std::string>& paths);

// Undoes a restore commit of the project's current history (commit: its
// hexadecimal id): each restored file goes back to its content before the
// restore, or is deleted when it had none. The paths put back.
base::Result<std::vector<std::string>> UndoRestore(const std::string& project, const std::string& commit);

}  // namespace pelmar::wsgit
