/*
 * Brings a site's files into a local folder in three ways: a safe pull that merges, a forced pull
 * that overwrites, and a version snapshot that makes the folder mirror one version. Pull fetches
 * the files and either overwrites with them or hands them to SafePullWorkspace, which has the
 * planner decide and then carries out the plan. PullVersionSnapshot uses no plan and deletes what
 * the version lacks. Each way saves the state only after the files are written, because the state
 * decides what comes next: a recorded snapshot blocks Pull, and an editable workspace blocks
 * PullVersionSnapshot.
 */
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

// An empty writer means that the caller wants no log, and the line is dropped.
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
  // Covers the whole site snapshot, not just the planned files, so one path that cannot be mapped
  // stops the pull even if its file needs no write.
  for (const auto& [path, e] : remote) PELMAR_TRY(RemotePathToLocal(dir, path));
  return base::Ok();
}

// The folder, made when missing, for the writes of a pull, and the
// refusal, before anything is written, of a link that a write of one of
// paths (or of the engine's own files) would go through. A missing folder
// holds no link.
base::Result<internal::Below> openForWrites(const std::string& dir, const std::vector<std::string>& paths) {
  // The folder has to exist before Below can open it, so a first pull into a new directory creates
  // it here.
  if (auto st = internal::mkdirAll(dir); !st.ok()) return base::Errorf("create dir: %w", st.error());
  PELMAR_ASSIGN(internal::Below below, internal::Below::Open(dir));
  PELMAR_TRY(internal::checkEngineFolders(below));
  for (const std::string& p : paths) {
    PELMAR_ASSIGN(std::string rel, internal::siteRel(p));
    PELMAR_TRY(below.Check(rel));
  }
  return below;
}

// Makes missing parent folders first, since a site file such as /a/b.txt may arrive before the
// folder a exists. Errors name the site path.
base::Status writePulled(internal::Below& below, const SnapshotEntry& e) {
  PELMAR_ASSIGN(std::string rel, internal::siteRel(e.Path));
  if (auto st = below.Folder(internal::parentOf(rel), true); !st.ok())
    return base::Errorf("create parent dir for %s: %w", e.Path, st.error());
  if (auto st = below.Write(rel, e.Body); !st.ok()) return base::Errorf("write %s: %w", e.Path, st.error());
  return base::Ok();
}

base::Status deletePulled(internal::Below& below, const std::string& sitePath) {
  PELMAR_ASSIGN(std::string rel, internal::siteRel(sitePath));
  if (auto st = below.Remove(rel); !st.ok()) return base::Errorf("delete %s: %w", sitePath, st.error());
  return base::Ok();
}

// A folder without state, or with a blank recorded id, accepts any site. Otherwise the trimmed id
// must equal siteID exactly. Pull passes the project/site form, so a caller that passed a bare
// site id would be refused in a folder Pull had recorded.
base::Status checkSite(const LoadedState& st, const std::string& siteID) {
  const std::string recorded = base::TrimSpace(st.state.SiteID);
  if (st.exists && !recorded.empty() && recorded != siteID)
    return base::Invalid(base::Format("workspace state belongs to %s, not %s", st.state.SiteID, siteID));
  return base::Ok();
}

}  // namespace

base::Status WritePulledFile(const std::string& dir, const SnapshotEntry& e) {
  // The path is checked before the folder is made, so a bad path leaves no new directory behind.
  PELMAR_TRY(internal::siteRel(e.Path));
  if (auto st = internal::mkdirAll(dir); !st.ok())
    return base::Errorf("create parent dir for %s: %w", e.Path, st.error());
  auto below = internal::Below::Open(dir);
  if (!below.ok()) return base::Errorf("create parent dir for %s: %w", e.Path, below.error());
  return writePulled(*below, e);
}

// Deleting from a folder that does not exist counts as done. The path is checked first, so a bad
// one is an error even then.
base::Status deletePulledFile(const std::string& dir, const std::string& sitePath) {
  PELMAR_TRY(internal::siteRel(sitePath));
  auto below = internal::Below::Open(dir);
  if (!below.ok()) {
    if (base::Is(below.error(), base::Kind::kNotExist)) return base::Ok();  // and so is the file
    return base::Errorf("delete %s: %w", sitePath, below.error());
  }
  return deletePulled(*below, sitePath);
}

// Loads the state, the ignore rules and the local files itself, so it can be called without Pull.
// The caller supplies the site's files, and nothing in the folder is changed until the plan is
// known to have no conflicts.
base::Result<SafePullResult> SafePullWorkspace(const std::string& dir, const std::string& siteID,
                                               const std::string& host, const Snapshot& remoteIn, const Writer& log) {
  PELMAR_ASSIGN(LumbraIgnore rules, LoadLumbraIgnore(dir));
  const Snapshot remote = FilterIgnoredSnapshot(rules, remoteIn);
  PELMAR_ASSIGN(LoadedState st, LoadWorkspaceState(dir));
  // The base must be filtered like the site's files. Otherwise an ignored path that is still
  // recorded could look deleted on the site, and its unchanged local copy would be planned for
  // deletion.
  st.state.Files = FilterIgnoredState(rules, st.state.Files);
  PELMAR_TRY(checkSite(st, siteID));
  PELMAR_ASSIGN(Snapshot local, LocalFileSnapshot(dir));

  // st.exists tells the planner whether there is a base at all. Without one it cannot know which
  // side changed, so a file that differs from the site's is a conflict rather than an update.
  PullEntryPlan plan = BuildPullEntryPlan(st.state.Files, st.exists, local, remote,
                                          [&](const std::string& h) { return ReadBaseObject(dir, h); });
  // One conflict stops the whole pull, and all of them are logged first so the user sees the full
  // list. Merges with markers are in plan.Conflicted instead and do not stop it.
  if (!plan.Conflicts.empty()) {
    for (const PlanConflict& c : plan.Conflicts)
      say(log, base::Format("conflict %s %s: %s\n", c.Kind, c.Path, c.Reason));
    return base::Error(base::Kind::kPrecondition,
                       "pull has conflicts; resolve local changes first, or use --force to overwrite local files");
  }
  PELMAR_TRY(checkPaths(dir, remote));
  // Deletes are checked for links together with the writes, as both act on paths inside the
  // folder.
  std::vector<std::string> touched = plan.Deletes;
  for (const auto* list : {&plan.Updates, &plan.Merged, &plan.Conflicted})
    for (const SnapshotEntry& e : *list) touched.push_back(e.Path);
  PELMAR_ASSIGN(internal::Below below, openForWrites(dir, touched));

  // What the merges overwrite is kept; updates replace only base copies.
  std::map<std::string, std::string> incoming;
  for (const auto* list : {&plan.Merged, &plan.Conflicted})
    for (const SnapshotEntry& e : *list) incoming[e.Path] = e.Body;
  SafePullResult res;
  // Has to come before the first write, which replaces the local text. If the backup fails, the
  // pull ends with the files as they were.
  PELMAR_ASSIGN(res.BackupDir, BackupOverwrittenLocalFiles(dir, st.exists, local, incoming, st.state));

  // A failure from here on leaves the old base recorded. On the next pull a file already updated
  // is equal on both sides and is left alone, while one not yet written is planned again.
  for (const SnapshotEntry& e : plan.Updates) PELMAR_TRY(writePulled(below, e));
  // The state saved below takes the site's text as the base, so a merged file that differs from it
  // counts as changed locally and a later push sends it as an update.
  for (const SnapshotEntry& e : plan.Merged) {
    PELMAR_TRY(writePulled(below, e));
    res.Merged.push_back(e.Path);
  }
  // The markers are now in the user's file. Until they are resolved, both planners report that
  // file as a conflict when it would have to be pushed or merged.
  for (const SnapshotEntry& e : plan.Conflicted) {
    PELMAR_TRY(writePulled(below, e));
    res.Conflicted.push_back(e.Path);
  }
  for (const std::string& p : plan.Deletes) PELMAR_TRY(deletePulled(below, p));

  // The site's version is the new base of every file, merged ones included.
  PELMAR_TRY(SaveWorkspaceState(dir, siteID, host, remote));
  // Counts the files written or deleted, not those left alone: two updates, one merge and one
  // delete give 4.
  res.Changed =
      static_cast<int64_t>(plan.Updates.size() + plan.Merged.size() + plan.Conflicted.size() + plan.Deletes.size());
  return res;
}

// Fills out, which may be null, on success and also when only the agents file fails, because the
// site's files are in place by then. Earlier failures leave it untouched.
base::Status Pull(const base::Context& ctx, const site::Client& client, const std::string& projectID,
                  const std::string& siteID, const std::string& dir, const std::string& host, const PullOptions& opts,
                  const Writer& log, PullResult* out) {
  PullResult res;
  res.Dir = dir;
  const std::string site = projectID + "/" + siteID;
  PELMAR_ASSIGN(LoadedState st, LoadWorkspaceState(dir));
  // This check and the next run before the site is asked for anything, so a folder of the wrong
  // kind or of another site is refused without a request.
  PELMAR_TRY(RefuseSnapshotWorkspace(dir, st.state, "pull without --version_no"));
  PELMAR_TRY(checkSite(st, site));
  PELMAR_ASSIGN(std::vector<site::File> files, client.GetFileListAtVersion(ctx, projectID, siteID, ""));
  PELMAR_ASSIGN(Snapshot remote, RemoteFileSnapshotForWorkspace(dir, files));

  if (opts.Force) {
    PELMAR_ASSIGN(LumbraIgnore rules, LoadLumbraIgnore(dir));
    // SafePullWorkspace filters the base for itself; the forced branch has to do it here, before
    // the backup compares against the state.
    st.state.Files = FilterIgnoredState(rules, st.state.Files);
    PELMAR_ASSIGN(Snapshot local, LocalFileSnapshot(dir));
    PELMAR_TRY(checkPaths(dir, remote));
    std::vector<std::string> touched;
    for (const auto& [path, e] : remote) touched.push_back(path);
    // Called for its link checks and for making the folder. The Below it returns is dropped, as
    // WriteRemoteFilesToWorkspace takes the directory.
    PELMAR_TRY(openForWrites(dir, touched));
    std::map<std::string, std::string> incoming;
    // A forced pull may overwrite any file the site has, so all of them go to the backup step, not
    // just merges as in a safe pull.
    for (const auto& [path, e] : remote) incoming[path] = e.Body;
    PELMAR_ASSIGN(res.BackupDir, BackupOverwrittenLocalFiles(dir, st.exists, local, incoming, st.state));
    PELMAR_TRY(WriteRemoteFilesToWorkspace(dir, files));
    PELMAR_TRY(SaveWorkspaceState(dir, site, host, remote));
    // This is the number of site files, not of differences: forcing ten files that already match
    // reports 10.
    res.Changed = static_cast<int64_t>(remote.size());  // local-only files stay: a forced pull deletes nothing
  } else {
    // Conflicts come back as an error, so out stays unset and the agents file is not written.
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
  return RefuseSnapshotWorkspace(dir, st.state, operation);
}

// A state with Snapshot set marks the folder as a read-only copy. The operation is put into the
// sentence as it stands, so it must read as a noun phrase, like "pull without --version_no".
base::Status RefuseSnapshotWorkspace(const std::string& dir, const WorkspaceState& state,
                                     const std::string& operation) {
  if (state.Snapshot)
    return base::Refused(base::Format(
        "%s holds a read-only snapshot of version %d of %s (pulled with --version_no), so %s is disabled there; pull "
        "the site into another directory to edit it, or run lumbra pull --version_no=<version_no> here to switch "
        "versions",
        dir, state.Snapshot->VersionNo, state.SiteID, operation));
  return base::Ok();
}

namespace {

// Looks at the name alone. Callers must apply it to top-level entries only, since the same name
// deeper down is ordinary content.
bool reservedTop(const std::string& name) {
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

// Decides whether a folder may be emptied and refilled: yes for an existing snapshot, a missing
// folder, or one that holds nothing but reserved names. The site is not compared, so a snapshot
// folder may also switch to another site.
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

// Maps normalized site paths to text. Folders and read-only files are left out, so
// writeSnapshotFiles does not write them and removes a local file at such a path.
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
    // The exemption holds at the root only: a .git inside a subfolder is listed like anything else
    // and can be deleted.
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

// Makes the folder equal to the given files and returns how many files were deleted, not counting
// folders. Deleting comes before writing because a path can change kind between versions: if /a
// was a file and is now the folder of /a/b, the old file must go first.
base::Result<int64_t> writeSnapshotFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  if (auto st = internal::mkdirAll(dir); !st.ok()) return base::Errorf("create dir: %w", st.error());
  // Every file maps into the folder, and the state can be recorded inside
  // it, before anything is deleted.
  for (const auto& [path, body] : files) PELMAR_TRY(RemotePathToLocal(dir, path));
  {
    PELMAR_ASSIGN(internal::Below below, internal::Below::Open(dir));
    PELMAR_TRY(below.Check(kStateDir));
  }
  std::vector<std::string> found, folders, gone;
  if (auto st = scan(dir, dir, found, folders); !st.ok()) return base::Errorf("scan %s: %w", dir, st.error());
  for (const std::string& f : found) {
    // All paths are translated before the first deletion, so a name that cannot be turned into a
    // site path stops the call with the folder's files intact.
    PELMAR_ASSIGN(std::string sitePath, LocalPathToRemote(dir, f));
    if (!files.count(sitePath)) gone.push_back(f);
  }
  // A file that vanished since the scan counts as deleted. Any other failure stops here, before a
  // file of the new version is written.
  for (const std::string& f : gone)
    if (::unlink(f.c_str()) != 0 && errno != ENOENT)
      return base::Errorf("delete %s: %w", f, base::FromErrno(errno, "remove " + f));
  // Longest path first puts children before parents, since a path inside a folder is longer than
  // the folder's own: /w/a/b goes before /w/a, which may then be empty as well.
  std::sort(folders.begin(), folders.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& f : folders) ::rmdir(f.c_str());  // a folder that still holds something stays
  // A link left where a file of the version goes is replaced by that file,
  // never written through: the folder mirrors the version.
  PELMAR_ASSIGN(internal::Below below, internal::Below::Open(dir));
  // Every file is written again, even when the folder already holds the same text, so local edits
  // inside a snapshot do not survive.
  for (const auto& [path, body] : files) {
    PELMAR_ASSIGN(std::string rel, internal::siteRel(path));
    if (auto st = below.Folder(internal::parentOf(rel), true); !st.ok())
      return base::Errorf("create parent dir for %s: %w", path, st.error());
    if (auto st = below.Write(rel, body, true); !st.ok()) return base::Errorf("write %s: %w", path, st.error());
  }
  return static_cast<int64_t>(gone.size());
}

base::Status saveSnapshotState(const std::string& dir, const std::string& siteID, const std::string& host,
                               const SnapshotInfo& info) {
  // Built afresh, with no file base, because a snapshot is not synced. The Snapshot field is what
  // the refusal and target checks look at later.
  WorkspaceState st;
  st.SiteID = siteID;
  st.APIHost = host;
  st.UpdatedAt = base::RFC3339Nano(base::SystemClock().Now(), false);
  st.Snapshot = info;
  auto below = internal::Below::Open(dir);
  if (!below.ok()) return base::Errorf("create state dir: %w", below.error());
  if (auto s = below->Folder(kStateDir, true); !s.ok()) return base::Errorf("create state dir: %w", s.error());
  if (auto s = below->Replace(std::string(kStateDir) + "/state.json", EncodeWorkspaceState(st), true); !s.ok())
    return base::Errorf("write state: %w", s.error());
  return base::Ok();
}

// created_at with whole seconds and its own offset; empty when it is not RFC 3339.
std::string wholeSeconds(const std::string& t) {
  // Text that does not parse gives "" instead of an error, since the time is only extra
  // information.
  if (t.empty() || !base::ParseRFC3339(t).ok()) return "";
  // Date, T and time to the second take 19 characters, so a fraction can start no earlier than
  // index 19. It is cut, not rounded: 10:20:30.987+02:00 becomes 10:20:30+02:00.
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
  // The target is checked before any request, and the state it returns also supplies the host
  // recorded earlier.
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
  // An empty list must stop here, before the folder is touched: writeSnapshotFiles would take it
  // to mean that every file has to go. A version that holds only read-only files ends here too.
  if (files.empty())
    return base::NotExist(
        base::Format("version %d of %s has no files; check the number with lumbra version list --site_id=%s", versionNo,
                     res.SiteID, res.SiteID));
  // Files first, then the state, so the folder is not labelled with the new version number while
  // its files are still being replaced.
  PELMAR_ASSIGN(res.Removed, writeSnapshotFiles(dir, files));
  PELMAR_TRY(saveSnapshotState(dir, res.SiteID, recordHost(st.state.APIHost, host), info));
  res.VersionNo = versionNo;
  res.VersionID = info.VersionID;
  res.Note = info.Note;
  // The size of the version, as all its files are rewritten, and not the number that differed.
  res.Files = static_cast<int64_t>(files.size());
  return res;
}

}  // namespace pelmar::sitesync::workspace
