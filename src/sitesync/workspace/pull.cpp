#include "sitesync/workspace/pull.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "sitesync/workspace/files.h"
#include "sitesync/workspace/ignore.h"
#include "sitesync/workspace/internal.h"
#include "sitesync/workspace/paths.h"
#include "sitesync/workspace/plan.h"
#include "sitesync/workspace/state.h"

namespace pelmar::sitesync::workspace {

namespace fs = std::filesystem;

namespace {

void say(const Writer& log, const std::string& line) {
  if (log) log(line);
}

base::Result<std::string> absDir(const std::string& dir) {
  auto abs = AbsolutePath(dir);
  if (!abs.ok()) return base::Errorf("resolve dir: %w", abs.error());
  return abs;
}

// Every path of the snapshot maps into the folder, or nothing is written.
base::Status checkPaths(const std::string& dir, const Snapshot& remote) {
  for (const auto& [path, e] : remote) PELMAR_TRY(RemotePathToLocal(dir, path));
  return base::Ok();
}

base::Status checkSite(const LoadedState& st, const std::string& siteID) {
  const std::string recorded = base::TrimSpace(st.state.SiteID);
  if (st.exists && !recorded.empty() && recorded != siteID)
    return base::Invalid(base::Format("workspace state belongs to %s, not %s", st.state.SiteID, siteID));
  return base::Ok();
}

}  // namespace

base::Status WritePulledFile(const std::string& dir, const SnapshotEntry& e) {
  PELMAR_ASSIGN(std::string local, RemotePathToLocal(dir, e.Path));
  if (auto st = internal::mkdirAll(internal::parentOf(local)); !st.ok())
    return base::Errorf("create parent dir for %s: %w", e.Path, st.error());
  if (auto st = internal::writeFileInPlace(local, e.Body); !st.ok())
    return base::Errorf("write %s: %w", e.Path, st.error());
  return base::Ok();
}

base::Status deletePulledFile(const std::string& dir, const std::string& sitePath) {
  PELMAR_ASSIGN(std::string local, RemotePathToLocal(dir, sitePath));
  if (::unlink(local.c_str()) != 0 && errno != ENOENT)
    return base::Errorf("delete %s: %w", sitePath, base::FromErrno(errno, "remove " + local));
  return base::Ok();
}

base::Result<SafePullResult> SafePullWorkspace(const std::string& dir, const std::string& siteID,
                                               const std::string& host, const Snapshot& remoteIn, const Writer& log) {
  PELMAR_ASSIGN(LumbraIgnore rules, LoadLumbraIgnore(dir));
  const Snapshot remote = FilterIgnoredSnapshot(rules, remoteIn);
  PELMAR_ASSIGN(LoadedState st, LoadWorkspaceState(dir));
  st.state.Files = FilterIgnoredState(rules, st.state.Files);
  PELMAR_TRY(checkSite(st, siteID));
  PELMAR_ASSIGN(Snapshot local, LocalFileSnapshot(dir));

  PullEntryPlan plan = BuildPullEntryPlan(st.state.Files, st.exists, local, remote,
                                          [&](const std::string& h) { return ReadBaseObject(dir, h); });
  if (!plan.Conflicts.empty()) {
    for (const PlanConflict& c : plan.Conflicts)
      say(log, base::Format("conflict %s %s: %s\n", c.Kind, c.Path, c.Reason));
    return base::Error(base::Kind::kPrecondition,
                       "pull has conflicts; resolve local changes first, or use --force to overwrite local files");
  }
  PELMAR_TRY(checkPaths(dir, remote));

  // What the merges overwrite is kept; updates replace only base copies.
  std::map<std::string, std::string> incoming;
  for (const auto* list : {&plan.Merged, &plan.Conflicted})
    for (const SnapshotEntry& e : *list) incoming[e.Path] = e.Body;
  SafePullResult res;
  PELMAR_ASSIGN(res.BackupDir, BackupOverwrittenLocalFiles(dir, st.exists, local, incoming, st.state));

  for (const SnapshotEntry& e : plan.Updates) PELMAR_TRY(WritePulledFile(dir, e));
  for (const SnapshotEntry& e : plan.Merged) {
    PELMAR_TRY(WritePulledFile(dir, e));
    res.Merged.push_back(e.Path);
  }
  for (const SnapshotEntry& e : plan.Conflicted) {
    PELMAR_TRY(WritePulledFile(dir, e));
    res.Conflicted.push_back(e.Path);
  }
  for (const std::string& p : plan.Deletes) PELMAR_TRY(deletePulledFile(dir, p));

  // The site's version is the new base of every file, merged ones included.
  PELMAR_TRY(SaveWorkspaceState(dir, siteID, host, remote));
  res.Changed =
      static_cast<int64_t>(plan.Updates.size() + plan.Merged.size() + plan.Conflicted.size() + plan.Deletes.size());
  return res;
}

base::Status Pull(const base::Context& ctx, const site::Client& client, const std::string& projectID,
                  const std::string& siteID, const std::string& dir, const std::string& host, const PullOptions& opts,
                  const Writer& log, PullResult* out) {
  PullResult res;
  res.Dir = dir;
  const std::string site = projectID + "/" + siteID;
  PELMAR_TRY(RefuseSnapshotWorkspace(dir, "pull without --version_no"));
  PELMAR_ASSIGN(LoadedState st, LoadWorkspaceState(dir));
  PELMAR_TRY(checkSite(st, site));
  PELMAR_ASSIGN(std::vector<site::File> files, client.GetFileListAtVersion(ctx, projectID, siteID, ""));
  PELMAR_ASSIGN(Snapshot remote, RemoteFileSnapshotForWorkspace(dir, files));

  if (opts.Force) {
    PELMAR_ASSIGN(LumbraIgnore rules, LoadLumbraIgnore(dir));
    st.state.Files = FilterIgnoredState(rules, st.state.Files);
    PELMAR_ASSIGN(Snapshot local, LocalFileSnapshot(dir));
    PELMAR_TRY(checkPaths(dir, remote));
    std::map<std::string, std::string> incoming;
    for (const auto& [path, e] : remote) incoming[path] = e.Body;
    PELMAR_ASSIGN(res.BackupDir, BackupOverwrittenLocalFiles(dir, st.exists, local, incoming, st.state));
    PELMAR_TRY(WriteRemoteFilesToWorkspace(dir, files));
    PELMAR_TRY(SaveWorkspaceState(dir, site, host, remote));
    res.Changed = static_cast<int64_t>(remote.size());  // local-only files stay: a forced pull deletes nothing
  } else {
    PELMAR_ASSIGN(SafePullResult safe, SafePullWorkspace(dir, site, host, remote, log));
    res.Changed = safe.Changed;
    res.Merged = std::move(safe.Merged);
    res.Conflicted = std::move(safe.Conflicted);
    res.BackupDir = std::move(safe.BackupDir);
  }
  if (!opts.SkipAgentsFile) {
    auto w = EnsurePulledAgentsFile(dir, {});
    if (!w.ok()) {
      if (out) *out = std::move(res);
      return w.error();
    }
    res.AgentsWritten = *w;
  }
  if (out) *out = std::move(res);
  return base::Ok();
}

// --- version snapshots ----------------------------------------------------------

base::Status RefuseSnapshotWorkspace(const std::string& dir, const std::string& operation) {
  PELMAR_ASSIGN(LoadedState st, LoadWorkspaceState(dir));
  if (st.exists && st.state.Snapshot)
    return base::Refused(base::Format(
        "%s holds a read-only snapshot of version %d of %s (pulled with --version_no), so %s is disabled there; pull "
        "the site into another directory to edit it, or run lumbra pull --version_no=<version_no> here to switch "
        "versions",
        dir, st.state.Snapshot->VersionNo, st.state.SiteID, operation));
  return base::Ok();
}

namespace {

bool reservedTop(const std::string& name) {
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

base::Result<LoadedState> checkSnapshotTarget(const std::string& dir) {
  PELMAR_ASSIGN(LoadedState st, LoadWorkspaceState(dir));
  if (st.exists && st.state.Snapshot) return st;  // another version switches the folder
  if (st.exists)
    return base::Refused(base::Format(
        "%s is an editable workspace of %s; pull a version into a separate --dir so the workspace is not overwritten",
        dir, st.state.SiteID));
  if (!internal::lexists(dir)) return st;
  auto entries = internal::listDir(dir);
  if (!entries.ok()) return base::Errorf("read %s: %w", dir, entries.error());
  for (const internal::DirEntry& e : *entries)
    if (!reservedTop(e.name))
      return base::Refused(base::Format(
          "%s is not empty and is not a lumbra version snapshot; pull a version into a new or empty directory, since "
          "the pull deletes files the version does not contain",
          dir));
  return st;
}

std::map<std::string, std::string> snapshotFiles(const std::vector<site::File>& files) {
  std::map<std::string, std::string> out;
  for (const site::File& f : files)
    if (!f.IsDir && !f.Readonly) out[NormalizeSitePath(f.Path)] = f.Body;  // the later entry wins
  return out;
}

// Everything in the folder that is not top-level .git or .lumbra: the files
// and the folders, depth first.
base::Status scan(const std::string& root, const std::string& dir, std::vector<std::string>& files,
                  std::vector<std::string>& folders) {
  PELMAR_ASSIGN(auto entries, internal::listDir(dir));
  for (const internal::DirEntry& e : entries) {
    if (dir == root && reservedTop(e.name)) continue;
    const std::string path = dir + "/" + e.name;
    if (e.isDir) {
      folders.push_back(path);
      PELMAR_TRY(scan(root, path, files, folders));
    } else {
      files.push_back(path);
    }
  }
  return base::Ok();
}

base::Result<int64_t> writeSnapshotFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  if (auto st = internal::mkdirAll(dir); !st.ok()) return base::Errorf("create dir: %w", st.error());
  // Where each file goes, before anything is deleted.
  std::vector<std::pair<std::string, const std::string*>> targets;
  for (const auto& [path, body] : files) {
    PELMAR_ASSIGN(std::string local, RemotePathToLocal(dir, path));
    targets.emplace_back(std::move(local), &body);
  }
  std::vector<std::string> found, folders, gone;
  if (auto st = scan(dir, dir, found, folders); !st.ok()) return base::Errorf("scan %s: %w", dir, st.error());
  for (const std::string& f : found) {
    PELMAR_ASSIGN(std::string sitePath, LocalPathToRemote(dir, f));
    if (!files.count(sitePath)) gone.push_back(f);
  }
  for (const std::string& f : gone)
    if (::unlink(f.c_str()) != 0 && errno != ENOENT)
      return base::Errorf("delete %s: %w", f, base::FromErrno(errno, "remove " + f));
  std::sort(folders.begin(), folders.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& f : folders) ::rmdir(f.c_str());  // a folder that still holds something stays
  size_t i = 0;
  for (const auto& [path, body] : files) {
    const std::string& local = targets[i++].first;
    if (auto st = internal::mkdirAll(internal::parentOf(local)); !st.ok())
      return base::Errorf("create parent dir for %s: %w", path, st.error());
    if (auto st = internal::writeFileInPlace(local, body); !st.ok())
      return base::Errorf("write %s: %w", path, st.error());
  }
  return static_cast<int64_t>(gone.size());
}

base::Status saveSnapshotState(const std::string& dir, const std::string& siteID, const std::string& host,
                               const SnapshotInfo& info) {
  WorkspaceState st;
  st.SiteID = siteID;
  st.APIHost = host;
  st.UpdatedAt = base::RFC3339Nano(base::SystemClock().Now(), false);
  st.Snapshot = info;
  const std::string stateDir = dir + "/" + kStateDir;
  if (auto s = internal::mkdirAll(stateDir); !s.ok()) return base::Errorf("create state dir: %w", s.error());
  if (auto s = base::WriteFileAtomic(stateDir + "/state.json", EncodeWorkspaceState(st), 0644); !s.ok())
    return base::Errorf("write state: %w", s.error());
  return base::Ok();
}

// created_at with whole seconds and its own offset; empty when it is not RFC 3339.
std::string wholeSeconds(const std::string& t) {
  if (t.empty() || !base::ParseRFC3339(t).ok()) return "";
  const size_t dot = t.find('.', 19);
  if (dot == std::string::npos) return t;
  size_t end = dot + 1;
  while (end < t.size() && std::isdigit(static_cast<unsigned char>(t[end]))) ++end;
  return t.substr(0, dot) + t.substr(end);
}

}  // namespace

base::Result<VersionSnapshotResult> PullVersionSnapshot(const base::Context& ctx, const site::Client& client,
                                                        const std::string& projectID, const std::string& siteID,
                                                        const std::string& dirIn, const std::string& host,
                                                        int64_t versionNo) {
  VersionSnapshotResult res;
  res.SiteID = projectID + "/" + siteID;
  PELMAR_ASSIGN(res.Dir, absDir(dirIn));
  const std::string& dir = res.Dir;
  PELMAR_ASSIGN(LoadedState st, checkSnapshotTarget(dir));

  SnapshotInfo info;
  info.VersionNo = versionNo;
  // The version's id, note and time when the publish state can be had; a
  // failure leaves the number alone.
  if (auto pub = client.GetSitePublishState(ctx, projectID, siteID); pub.ok())
    if (const site::SiteVersion* v = pub->FindVersionByNo(versionNo)) {
      info.VersionID = v->id;
      info.Note = base::TrimSpace(v->note);
      info.CreatedAt = wholeSeconds(v->created_at);
    }
  PELMAR_ASSIGN(std::vector<site::File> list,
                client.GetFileListAtVersion(ctx, projectID, siteID, std::to_string(versionNo)));
  const std::map<std::string, std::string> files = snapshotFiles(list);
  if (files.empty())
    return base::NotExist(
        base::Format("version %d of %s has no files; check the number with lumbra version list --site_id=%s", versionNo,
                     res.SiteID, res.SiteID));
  PELMAR_ASSIGN(res.Removed, writeSnapshotFiles(dir, files));
  PELMAR_TRY(saveSnapshotState(dir, res.SiteID, recordHost(st.state.APIHost, host), info));
  res.VersionNo = versionNo;
  res.VersionID = info.VersionID;
  res.Note = info.Note;
  res.Files = static_cast<int64_t>(files.size());
  return res;
}

}  // namespace pelmar::sitesync::workspace
