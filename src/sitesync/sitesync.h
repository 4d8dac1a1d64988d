// sitesync: the public face of the site sync engine. The rest of the system
// makes a Client for one platform host, finds out which site a folder belongs
// to, and asks for a pull, a diff or a push of a site folder; nothing else of
// the engine is reached from outside.
//
// Every error that comes from the platform refusing the sign-in matches
// ErrUnauthorized, however it was wrapped. The texts are English only.
//
// A Client holds only immutable values and may be shared between threads;
// each operation opens its folder afresh, and a folder is expected to see one
// operation at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sitesync/site/client.h"
#include "sitesync/workspace/pull.h"
#include "sitesync/workspace/records.h"
#include "sitesync/workspace/syncer.h"

namespace pelmar::sitesync {

using workspace::DiffEntry;
using workspace::FileChange;
using workspace::PullOptions;
using workspace::Writer;

// The site API client's "unauthorized".
const base::Error& ErrUnauthorized();

// What a version snapshot pull reports.
struct Snapshot {
  int64_t VersionNo = 0;
  int64_t VersionID = 0;
  std::string Note;
  int64_t Files = 0;    // files written
  int64_t Removed = 0;  // files removed
};

struct SitePullResult {
  std::string Dir;
  int64_t Changed = 0;
  std::vector<std::string> Merged;
  std::vector<std::string> Conflicted;
  std::string BackupDir;
  bool AgentsWritten = false;
  std::optional<Snapshot> snapshot;  // set for a version snapshot pull only
};

// What a folder's state says.
struct WorkspaceInfo {
  std::string Dir;  // absolute
  std::string ProjectID;
  std::string SiteID;
  std::string Host;       // api_host as recorded (possibly empty)
  int64_t VersionNo = 0;  // of a version snapshot folder; 0 for a live one
};

struct DiffResult {
  bool HasConflicts = false;
  std::vector<DiffEntry> Entries;
};

struct PushOutcome {
  std::vector<FileChange> Changes;
  std::vector<std::string> Skipped;
};

class Client {
 public:
  // host in canonical form; "sitesync: invalid Host %q: want an absolute URL
  // such as <the default host>" when it has no scheme and host. Without a
  // token function requests go out without a token.
  static base::Result<Client> New(const std::string& host, site::TokenFunc tokenFunc = nullptr, Writer log = nullptr);

  const std::string& Host() const { return host_; }

  // versionNo 0: the live pull (safe, or forced with options.Force); above 0:
  // a read-only snapshot of that published version (options unused). When a
  // pull wrote files and then failed on AGENTS.md, *res is filled too.
  base::Status Pull(const base::Context& ctx, const std::string& dir, const std::string& projectID,
                    const std::string& siteID, int64_t versionNo, const PullOptions& options,
                    SitePullResult* res) const;
  // What a push would do, with diffs of conflicts.
  base::Result<DiffResult> Diff(const base::Context& ctx, const std::string& dir, bool allowDelete) const;
  // force: the forced push (deletes what is missing locally, skips nothing);
  // else the safe push. *res holds what was sent also when an error follows.
  base::Status Push(const base::Context& ctx, const std::string& dir, bool allowDelete, bool force, bool skipConflicts,
                    PushOutcome* res) const;

 private:
  Client(std::string host, site::Client api, Writer log)
      : host_(std::move(host)), api_(std::move(api)), log_(std::move(log)) {}
  base::Result<std::unique_ptr<workspace::Syncer>> syncer(const std::string& dir) const;

  std::string host_;
  site::Client api_;
  Writer log_;
};

// "<project_id>/<site_id>", both trimmed; "invalid site %q; expected
// <project_id>/<site_id>" otherwise.
base::Result<std::pair<std::string, std::string>> ParseSite(const std::string& site);

// The site, host and version a folder's state records.
base::Result<WorkspaceInfo> OpenWorkspace(const std::string& dir);

}  // namespace pelmar::sitesync
