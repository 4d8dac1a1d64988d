// Syncer: sends a site folder's local changes to the platform, and builds the
// plans the diff shows.
//
// The safe push plans three ways, refuses when the plan has conflicts unless
// told to skip them, sends the planned actions in one site action and records
// the next base. The forced push makes the site equal to the folder: every
// differing local text file is sent, every site file missing locally is
// deleted (read-only and ignored ones excepted), and the site files it
// overwrites that changed since the last sync are saved to a backup folder
// first. The state is written only after the platform accepted the whole
// batch, so a failed push leaves the old base.
//
// Site files whose paths the skip rules keep out of the folder's walk
// (dist/, vendor/, dot folders, ...) are out of a push's reach: a pull writes
// them, but no push sends, deletes or reports them. A link at .lumbra or in
// it stops a push before anything is sent.
//
// One Syncer serves one operation on the caller's thread; mu_ guards only the
// site's file list of the last refresh and is never held across a request or
// a file read.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "sitesync/site/client.h"
#include "sitesync/workspace/ignore.h"
#include "sitesync/workspace/plan.h"
#include "sitesync/workspace/records.h"
#include "sitesync/workspace/state.h"

namespace pelmar::sitesync::workspace {

// One change a push sent.
struct FileChange {
  std::string Path;
  std::string Action;  // "file_create", "file_update" or "file_delete"
};
constexpr auto JSONMembers(const FileChange*) {
  using namespace base::json;
  return Members(Member("path", &FileChange::Path), Member("action", &FileChange::Action));
}

struct PushResult {
  std::vector<FileChange> Changes;
  std::vector<std::string> Skipped;  // conflicts skipped by a safe push
};

// The plan of a push or a diff, with what it was made from.
struct PlanContext {
  SyncPlan plan;
  WorkspaceState state;  // as loaded, its files without the ignored paths
  Snapshot local;
};

// One entry of a plan's result.
struct DiffEntry {
  std::string Path;
  std::string Status;  // "local-change", "conflict", "remote-only", "no-base", "ignored-remote"
  std::string Action;
  std::string Reason;
  std::optional<bool> AutoMergeable;
  std::string BaseToLocalDiff;
  std::string BaseToRemoteDiff;
};
constexpr auto JSONMembers(const DiffEntry*) {
  using namespace base::json;
  return Members(Member("path", &DiffEntry::Path), Member("status", &DiffEntry::Status),
                 Member("action", &DiffEntry::Action, kOmitEmpty), Member("reason", &DiffEntry::Reason, kOmitEmpty),
                 Member("auto_mergeable", &DiffEntry::AutoMergeable, kOmitEmpty),
                 Member("base_to_local_diff", &DiffEntry::BaseToLocalDiff, kOmitEmpty),
                 Member("base_to_remote_diff", &DiffEntry::BaseToRemoteDiff, kOmitEmpty));
}

// The details of one conflict: with a base copy and both sides (and no
// markers locally), the two diffs against the base and the merge forecast.
struct ConflictDetail {
  std::string reason;
  std::optional<bool> autoMergeable;
  std::string baseToLocalDiff, baseToRemoteDiff;
};
std::map<std::string, ConflictDetail> ConflictJSONDetails(const std::string& dir, const Snapshot& remote,
                                                          const PlanContext& pc);

// A plan with the folder and the site's files it was made against.
struct Plan {
  std::string dir;
  PlanContext context;
  Snapshot remote;

  struct Outcome {
    bool hasConflicts = false;
    std::vector<DiffEntry> entries;
  };
  Outcome Result() const;
};

inline constexpr const char* kIgnoredRemoteReason =
    "hidden by .lumbraignore; still on the site, push cannot delete it, use lumbra rm";

// "lumbra-cli-" and 32 hexadecimal digits of random bytes.
std::string NewClientID();

// The plan's lines: actions, skipped deletes, remote updates, conflicts, the
// count of ignored site files, or "No local changes to push".
void PrintSyncPlan(const Writer& out, const SyncPlan& plan);

class Syncer {
 public:
  // dir made absolute ("resolve sync dir: ..."); the ignore rules loaded.
  static base::Result<std::unique_ptr<Syncer>> New(site::Client client, std::string projectID, std::string siteID,
                                                   const std::string& dir, std::string apiHost, Writer out);
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // The forced push. On an error after sending, *res still lists nothing.
  base::Status Push(const base::Context& ctx, PushResult* res);
  // The safe push; when the refresh or the save fails after sending, *res
  // holds what was sent and the error is returned.
  base::Status PushSafe(const base::Context& ctx, bool allowDelete, bool skipConflicts, PushResult* res);
  // The plan of a push without sending anything.
  base::Result<workspace::Plan> MakePlan(const base::Context& ctx, bool allowDelete);

  // *remote, when given, receives the site's files the plan was made against.
  base::Result<PlanContext> buildPlanContext(const base::Context& ctx, bool allowDelete, Snapshot* remote = nullptr);
  Snapshot currentRemoteFileSnapshot() const;
  std::vector<std::string> currentIgnoredRemote() const;
  const std::string& ClientID() const { return clientID_; }
  const std::string& Dir() const { return dir_; }

 private:
  Syncer(site::Client client, std::string projectID, std::string siteID, std::string dir, std::string apiHost,
         Writer out, LumbraIgnore ignore);

  std::string site() const { return projectID_ + "/" + siteID_; }
  void print(const std::string& s) const;
  base::Status requireWorkspace(const LoadedState& st) const;
  base::Status refreshRemote(const base::Context& ctx);
  base::Status applyPlan(const base::Context& ctx, const std::vector<LocalFileAction>& actions);
  base::Result<std::vector<LocalFileAction>> syncLocalSnapshot(const base::Context& ctx);
  base::Result<std::vector<LocalFileAction>> collectLocalSnapshotActions();
  // One file of the walk, with its site path (listed: see readRegularFile).
  base::Result<std::optional<LocalFileAction>> localFileAction(const std::string& file, const std::string& path,
                                                               bool listed);
  base::Result<std::string> backupDivergedRemoteFiles(const std::vector<LocalFileAction>& actions);
  base::Status saveCurrentState();
  base::Status saveMergedState(const PlanContext& pc);

  const site::Client client_;
  const std::string projectID_, siteID_, dir_, clientID_, apiHost_;
  const Writer out_;
  const LumbraIgnore ignore_;

  mutable std::mutex mu_;
  std::map<std::string, site::File> remoteByPath_;  // guarded by mu_
  std::vector<std::string> ignoredRemote_;          // guarded by mu_
};

}  // namespace pelmar::sitesync::workspace
