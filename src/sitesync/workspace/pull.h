// Pulls and version snapshots: bringing a site's files into its site folder.
//
// The safe pull takes what only the site changed, merges what both sides
// changed three ways against the base copies, and refuses to touch the folder
// when any file can't be decided; the forced pull writes every site file over
// the local one after backing up what would be lost. A version snapshot puts
// one published version into a folder of its own, deleting what the version
// lacks, and marks the folder read-only for the other sync operations.
//
// No write goes through a link below the folder: a live pull refuses, before
// it writes anything, a link on the way to any file it would write or delete
// and a link at such a file (the link is the user's, and following it could
// write outside the folder); a version snapshot, which mirrors its version
// exactly, replaces a link standing where one of its files goes.
//
// All of it runs on the caller's thread; a folder is expected to see one
// operation at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sitesync/site/client.h"
#include "sitesync/workspace/records.h"

namespace pelmar::sitesync::workspace {

struct PullOptions {
  bool Force = false;           // overwrite local files instead of the safe pull
  bool SkipAgentsFile = false;  // leave AGENTS.md alone
};

struct PullResult {
  std::string Dir;                      // the folder as given
  int64_t Changed = 0;                  // files written, merged or deleted
  std::vector<std::string> Merged;      // merged cleanly, sorted
  std::vector<std::string> Conflicted;  // written with conflict markers, sorted
  std::string BackupDir;                // overwritten local files; empty when none
  bool AgentsWritten = false;
};

// The live pull of site p/s into dir. On a failure of the agent notes file
// the result is filled and the error returned with it (see *out).
base::Status Pull(const base::Context& ctx, const site::Client& client, const std::string& projectID,
                  const std::string& siteID, const std::string& dir, const std::string& host, const PullOptions& opts,
                  const Writer& log, PullResult* out);

struct SafePullResult {
  int64_t Changed = 0;
  std::vector<std::string> Merged, Conflicted;
  std::string BackupDir;
};
base::Result<SafePullResult> SafePullWorkspace(const std::string& dir, const std::string& siteID,
                                               const std::string& host, const Snapshot& remote, const Writer& log);

// One file written into the folder (mode 0644), or deleted (gone already is fine).
base::Status WritePulledFile(const std::string& dir, const SnapshotEntry& e);
base::Status deletePulledFile(const std::string& dir, const std::string& sitePath);

// "<dir> holds a read-only snapshot of version N of p/s ..., so <operation>
// is disabled there; ..." when dir is a version snapshot folder.
base::Status RefuseSnapshotWorkspace(const std::string& dir, const std::string& operation);
// The same for the state of dir already loaded.
base::Status RefuseSnapshotWorkspace(const std::string& dir, const WorkspaceState& state, const std::string& operation);

struct VersionSnapshotResult {
  std::string Dir;  // absolute
  std::string SiteID;
  int64_t VersionNo = 0;
  int64_t VersionID = 0;  // 0 when the platform named none
  std::string Note;
  int64_t Files = 0;    // files of the version
  int64_t Removed = 0;  // local files deleted
};

base::Result<VersionSnapshotResult> PullVersionSnapshot(const base::Context& ctx, const site::Client& client,
                                                        const std::string& projectID, const std::string& siteID,
                                                        const std::string& dir, const std::string& host,
                                                        int64_t versionNo);

}  // namespace pelmar::sitesync::workspace
