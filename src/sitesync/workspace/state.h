// The sync state of a site folder, .lumbra/state.json, and its base copies,
// .lumbra/base/<hash>: which site the folder belongs to, on which host, and
// the content hash (and the content) of every file as it stood at the last
// successful pull or push. Also the snapshots the plans compare: the site's
// files from its file list, the folder's files from a walk.
//
// The state file is JSON indented by two spaces, files sorted, with a final
// newline, mode 0644, replaced atomically. Base copies are content-addressed
// and written once, under their own name; a copy cut short is written again
// at the next save (its size is wrong), and a copy is checked against its
// name when read, so a torn or planted copy is never taken for a base. No
// write follows a link below the folder (.lumbra, its base folder, the
// state file's folder).
//
// Nothing here is locked: one operation at a time per folder.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sitesync/site/client.h"
#include "sitesync/workspace/ignore.h"
#include "sitesync/workspace/records.h"

namespace pelmar::sitesync::workspace {

// Top-level names a version snapshot never removes, and whose presence alone
// leaves a folder counting as empty.
inline constexpr std::array<std::string_view, 2> kReservedNames = {".git", ".lumbra"};

struct LoadedState {
  WorkspaceState state;
  bool exists = false;
};

// A missing file is an empty state and exists=false. Fails with "read state:
// ..." or "parse state: ...".
base::Result<LoadedState> LoadWorkspaceState(const std::string& dir);

// The state file's text for a record (two-space JSON, final newline).
std::string EncodeWorkspaceState(const WorkspaceState& st);

// Records snapshot (without the ignored paths) as the new base of siteID,
// keeping the host already recorded; writes the missing base copies and
// removes the ones no file refers to any more. The snapshot marker goes. A
// link at .lumbra or .lumbra/base is refused (linkRefused, kRefused).
base::Status SaveWorkspaceState(const std::string& dir, const std::string& siteID, const std::string& apiHost,
                                Snapshot snapshot);

// The base copy of a hash; nullopt when there is none, it can't be read, or
// its content does not hash to its name.
std::optional<std::string> ReadBaseObject(const std::string& dir, const std::string& hash);

// Internal steps of SaveWorkspaceState, for tests.
base::Status writeBaseObjects(const std::string& dir, const Snapshot& snapshot);
void gcBaseObjects(const std::string& dir, const StateFiles& files);

// The site's files (folders left out), keyed by the path as given; a blank
// hash is computed from the body.
Snapshot RemoteFileSnapshot(const std::vector<site::File>& files);
// The same without the paths the folder's ignore file hides.
base::Result<Snapshot> RemoteFileSnapshotForWorkspace(const std::string& dir, const std::vector<site::File>& files);
// The folder's files that take part in syncing; files that are not UTF-8
// text are left out.
base::Result<Snapshot> LocalFileSnapshot(const std::string& dir);

// The next base after a safe push: a change not brought in (remote changed,
// both changed and skipped, a local deletion not pushed) keeps its old base;
// everything else is recorded as the platform now holds it, or as the folder
// holds it when the platform does not have it.
Snapshot MergeStateSnapshot(const StateFiles& base, const Snapshot& local, const Snapshot& remote);

}  // namespace pelmar::sitesync::workspace
