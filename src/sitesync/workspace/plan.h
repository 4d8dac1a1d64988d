// The two planners: file by file, what a safe push (the sync plan, also used
// by the diff) or a safe pull (the pull entry plan) does, from the base
// recorded at the last sync, the folder's files and the site's files. Pure
// functions: the sync planner reads nothing; the pull planner reads at most
// one base copy per file changed on both sides, through the function given.
// Every list comes out sorted by path, so two plans of the same inputs are
// identical.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sitesync/site/client.h"
#include "sitesync/workspace/records.h"

namespace pelmar::sitesync::workspace {

inline constexpr const char* kReasonBothChanged = "changed both locally and remotely";
inline constexpr const char* kReasonMarkers =
    "contains unresolved conflict markers; edit the file or run lumbra resolve";
inline constexpr const char* kReasonNoBaseRemote =
    "no base state for remote file; pull first or use --force (a path just removed from .lumbraignore lands here "
    "too, since ignoring it dropped its base)";
inline constexpr const char* kReasonNoBaseLocal = "no base state for local file; move it aside or use pull --force";

// One site action a push sends, and the path it is about.
struct LocalFileAction {
  std::string RemotePath;
  site::SiteActionChange Action;
};

struct PlanConflict {
  std::string Kind = "file";
  std::string Path;
  std::string Reason;
};

struct SyncPlan {
  std::vector<LocalFileAction> Actions;
  std::vector<PlanConflict> Conflicts;
  std::vector<std::string> SkippedDeletes;  // local deletions not pushed without allowDelete
  std::vector<std::string> RemoteUpdates;   // changed or deleted on the site only
  std::vector<std::string> NoBase;          // on both sides, different, no base (also conflicts)
  std::vector<std::string> IgnoredRemote;   // filled by the push, not by the planner
};

struct PullEntryPlan {
  std::vector<SnapshotEntry> Updates;     // site files written as they are
  std::vector<SnapshotEntry> Merged;      // clean three-way merges (Body is the merged text)
  std::vector<SnapshotEntry> Conflicted;  // merges with markers (Body carries them)
  std::vector<std::string> Deletes;       // deleted on the site, unchanged locally
  std::vector<PlanConflict> Conflicts;
};

// The three forms of a site action.
site::SiteActionChange CreateAction(const std::string& path, const std::string& body);
site::SiteActionChange UpdateAction(const std::string& id, const std::string& body);
site::SiteActionChange DeleteAction(const std::string& path);

SyncPlan BuildSyncPlan(const WorkspaceState& state, const Snapshot& local, const Snapshot& remote, bool allowDelete);

// readBase: the base text of a content hash, nullopt when none can be read.
using BaseReader = std::function<std::optional<std::string>(const std::string& hash)>;
PullEntryPlan BuildPullEntryPlan(const StateFiles& base, bool hasBase, const Snapshot& local, const Snapshot& remote,
                                 const BaseReader& readBase);

void sortPlan(SyncPlan& plan);

}  // namespace pelmar::sitesync::workspace
