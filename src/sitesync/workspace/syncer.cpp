/*
 * Compares a site folder with the site and with the base recorded at the last sync, sends the
 * local changes and records the new base. buildPlanContext checks the folder, fetches the site's
 * files, walks the folder and has BuildSyncPlan compare the three sets; PushSafe acts on that
 * plan, while MakePlan only hands it back for reporting. Push goes without a plan and overwrites
 * the site from the folder, after backing up remote content the base does not account for.
 * refreshRemote fills the remote map guarded by mu_, so it must run before anything that reads the
 * map, and again after a batch is sent.
 */
#include "sitesync/workspace/syncer.h"

#include <filesystem>
#include <set>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "sitesync/workspace/files.h"
#include "sitesync/workspace/internal.h"
#include "sitesync/workspace/merge.h"
#include "sitesync/workspace/paths.h"
#include "sitesync/workspace/pull.h"
#include "sitesync/workspace/state.h"
#include "sitesync/workspace/udiff.h"

namespace pelmar::sitesync::workspace {

namespace fs = std::filesystem;

// Drawn once, in the Syncer's constructor, and sent with each batch, so all batches of one Syncer
// carry the same id.
std::string NewClientID() { return "lumbra-cli-" + base::RandomHex(16); }

void PrintSyncPlan(const Writer& out, const SyncPlan& plan) {
  // Calling an empty std::function throws, so a missing writer has to be caught here.
  if (!out) return;
  for (const LocalFileAction& a : plan.Actions) {
    const std::string& act = a.Action.Action;
    // Anything but a create or an update prints as a delete; a new kind of action needs a word of
    // its own here.
    const char* word = act == "file_create" ? "create" : act == "file_update" ? "update" : "delete";
    out(base::Format("%s %s\n", word, a.RemotePath));
  }
  for (const std::string& p : plan.SkippedDeletes)
    out(base::Format("skip delete %s (use --delete to delete remote files removed locally)\n", p));
  for (const std::string& p : plan.RemoteUpdates)
    out(base::Format("keep remote update %s (local copy is unchanged from last pull)\n", p));
  for (const PlanConflict& c : plan.Conflicts) out(base::Format("conflict %s %s: %s\n", c.Kind, c.Path, c.Reason));
  if (!plan.IgnoredRemote.empty())
    out(base::Format("ignored %d remote file(s) matched by .lumbraignore, still on the site (lumbra diff lists them)\n",
                     plan.IgnoredRemote.size()));
  // Ignored remote files do not count: with two of them and nothing else, their line is printed
  // and this one follows.
  if (plan.Actions.empty() && plan.SkippedDeletes.empty() && plan.RemoteUpdates.empty() && plan.Conflicts.empty())
    out("No local changes to push\n");
}

Syncer::Syncer(site::Client client, std::string projectID, std::string siteID, std::string dir, std::string apiHost,
               Writer out, LumbraIgnore ignore)
    : client_(std::move(client)),
      projectID_(std::move(projectID)),
      siteID_(std::move(siteID)),
      dir_(std::move(dir)),
      clientID_(NewClientID()),
      apiHost_(std::move(apiHost)),
      out_(std::move(out)),
      ignore_(std::move(ignore)) {}

// Does the steps that can fail before the object exists, since a constructor can't return an
// error. The absolute path keeps the Syncer on the same folder if the working directory changes
// later. The ignore rules are read once here, whereas SaveWorkspaceState loads them anew at each
// save.
base::Result<std::unique_ptr<Syncer>> Syncer::New(site::Client client, std::string projectID, std::string siteID,
                                                  const std::string& dir, std::string apiHost, Writer out) {
  auto abs = AbsolutePath(dir);
  if (!abs.ok()) return base::Errorf("resolve sync dir: %w", abs.error());
  const std::string d = *abs;
  PELMAR_ASSIGN(LumbraIgnore ignore, LoadLumbraIgnore(d));
  return std::unique_ptr<Syncer>(new Syncer(std::move(client), std::move(projectID), std::move(siteID), d,
                                            std::move(apiHost), std::move(out), std::move(ignore)));
}

void Syncer::print(const std::string& s) const {
  if (out_) out_(s);
}

base::Status Syncer::requireWorkspace(const LoadedState& st) const {
  if (!st.exists)
    return base::NotExist(base::Format(
        "%s is not a lumbra workspace (missing .lumbra/state.json); run `lumbra pull --site_id=%s --dir=%s` first, or "
        "pass --dir pointing at a pulled workspace",
        dir_, site(), dir_));
  const std::string recorded = base::TrimSpace(st.state.SiteID);
  // A blank recorded site id passes, so a state file without one is accepted for whichever site
  // was asked for.
  if (!recorded.empty() && recorded != site())
    return base::Invalid(base::Format("workspace state belongs to %s, not %s", st.state.SiteID, site()));
  return RefuseSnapshotWorkspace(dir_, st.state, "syncing");
}

// Fetching and sorting out the files happen before mu_ is taken: the lock is never held over the
// network call, and a failed fetch leaves the previous map in place.
base::Status Syncer::refreshRemote(const base::Context& ctx) {
  PELMAR_ASSIGN(std::vector<site::File> files, client_.GetFileListAtVersion(ctx, projectID_, siteID_, ""));
  // Must come before the loop, which moves the files out of the list.
  std::vector<std::string> ignored = IgnoredRemotePaths(ignore_, files);
  std::map<std::string, site::File> byPath;
  // When the list names a path twice, the last file wins, as in RemoteFileSnapshot.
  for (site::File& f : files)
    if (!f.IsDir && !ignore_.Matches(f.Path)) byPath.insert_or_assign(f.Path, std::move(f));
  std::lock_guard l(mu_);
  remoteByPath_ = std::move(byPath);
  ignoredRemote_ = std::move(ignored);
  return base::Ok();
}

Snapshot Syncer::currentRemoteFileSnapshot() const {
  // One copy, made under mu; the blank hashes are filled in after.
  Snapshot out;
  {
    std::lock_guard l(mu_);
    // The map is already in path order, so each entry belongs at the end and the hint saves a
    // search.
    for (const auto& [p, f] : remoteByPath_)
      out.emplace_hint(out.end(), f.Path, SnapshotEntry{f.ID, f.Path, base::TrimSpace(f.Hash), f.Body, f.Readonly});
  }
  for (auto& [p, e] : out)
    if (e.Hash.empty()) e.Hash = QetagHash(e.Body);
  return out;
}

std::vector<std::string> Syncer::currentIgnoredRemote() const {
  std::lock_guard l(mu_);
  return ignoredRemote_;
}

namespace {

// The base and the site's files without the paths the skip rules keep out of
// every walk of the folder: a pull writes such files, but the folder's
// snapshot never holds them, so the plan would take each for a local deletion
// (and a push would delete it on the site) though nobody touched it.
WorkspaceState withoutSkipped(WorkspaceState st) {
  std::erase_if(st.Files, [](const auto& e) { return SkippedSitePath(e.first); });
  return st;
}
Snapshot withoutSkipped(Snapshot s) {
  std::erase_if(s, [](const auto& e) { return SkippedSitePath(e.first); });
  return s;
}

// The engine's own folders must hold no link before anything is sent, since
// the state is recorded there once the platform took the batch.
base::Status checkEngineFolders(const std::string& dir) {
  PELMAR_ASSIGN(internal::Below below, internal::Below::Open(dir));
  return internal::checkEngineFolders(below);
}

}  // namespace

// The folder is checked before the site is asked, so a folder without state, one of another site
// or a version snapshot fails without a fetch. remoteOut, when given, receives the remote snapshot
// with the skipped paths still in it.
base::Result<PlanContext> Syncer::buildPlanContext(const base::Context& ctx, bool allowDelete, Snapshot* remoteOut) {
  if (auto st = internal::mkdirAll(dir_); !st.ok()) return base::Errorf("create local dir: %w", st.error());
  PELMAR_ASSIGN(LoadedState st, LoadWorkspaceState(dir_));
  PELMAR_TRY(requireWorkspace(st));
  PELMAR_TRY(checkEngineFolders(dir_));
  PlanContext pc;
  pc.state = std::move(st.state);
  // refreshRemote leaves ignored paths out of the remote map, so the base must lose them too; a
  // path ignored since the last sync would otherwise remain in the base and look deleted on the
  // site.
  pc.state.Files = FilterIgnoredState(ignore_, pc.state.Files);
  PELMAR_TRY(refreshRemote(ctx));
  PELMAR_ASSIGN(pc.local, LocalFileSnapshot(dir_));
  Snapshot remote = currentRemoteFileSnapshot();
  // Only the plan sees the stripped copies. pc.state keeps the skipped paths, so that
  // MergeStateSnapshot can retain their base entries while the site's hash is unchanged.
  pc.plan = BuildSyncPlan(withoutSkipped(pc.state), pc.local, withoutSkipped(remote), allowDelete);
  pc.plan.IgnoredRemote = currentIgnoredRemote();
  if (remoteOut) *remoteOut = std::move(remote);
  return pc;
}

// Sends all the actions in one call. Both callers make sure first that there is at least one.
base::Status Syncer::applyPlan(const base::Context& ctx, const std::vector<LocalFileAction>& actions) {
  std::vector<site::SiteActionChange> changes;
  changes.reserve(actions.size());
  for (const LocalFileAction& a : actions) changes.push_back(a.Action);
  return client_.DoSiteAction(ctx, projectID_, siteID_, clientID_, changes);
}

namespace {

DiffEntry entry(std::string path, std::string status, std::string action = "", std::string reason = "") {
  DiffEntry e;
  e.Path = std::move(path);
  e.Status = std::move(status);
  e.Action = std::move(action);
  e.Reason = std::move(reason);
  return e;
}

std::vector<FileChange> changesOf(const std::vector<LocalFileAction>& actions) {
  std::vector<FileChange> out;
  for (const LocalFileAction& a : actions) out.push_back({a.RemotePath, a.Action.Action});
  return out;
}

}  // namespace

// Call it with a fresh remote map. After pushing local l over base b, the refreshed map holds l
// and l is recorded; with the old map, still at b, the base would stay at b. pc.local is the
// folder as the plan saw it, so an edit made during the push is not recorded as synced.
base::Status Syncer::saveMergedState(const PlanContext& pc) {
  return SaveWorkspaceState(dir_, site(), apiHost_,
                            MergeStateSnapshot(pc.state.Files, pc.local, currentRemoteFileSnapshot()));
}

// Takes the remote files as the new base outright, without weighing the old base or the folder;
// this suits the forced push, which leaves no skipped changes to remember.
base::Status Syncer::saveCurrentState() {
  return SaveWorkspaceState(dir_, site(), apiHost_, currentRemoteFileSnapshot());
}

// With conflicts and no skipConflicts, nothing is sent, no state is saved and *res is left alone.
base::Status Syncer::PushSafe(const base::Context& ctx, bool allowDelete, bool skipConflicts, PushResult* res) {
  PushResult r;
  PELMAR_ASSIGN(PlanContext pc, buildPlanContext(ctx, allowDelete));
  if (!pc.plan.Conflicts.empty() && !skipConflicts) {
    PrintSyncPlan(out_, pc.plan);
    return base::Error(base::Kind::kPrecondition,
                       "push has conflicts; run lumbra pull to merge remote changes (then resolve if needed), use "
                       "--skip-conflicts to push the rest, or --force to overwrite remote changes");
  }
  for (const PlanConflict& c : pc.plan.Conflicts) r.Skipped.push_back(c.Path);
  if (!pc.plan.Actions.empty()) {
    PELMAR_TRY(applyPlan(ctx, pc.plan.Actions));
    r.Changes = changesOf(pc.plan.Actions);
    // From here on the site has taken the batch, so a failure must not return at once: the result
    // is filled first, and the caller learns what was sent along with the error.
    base::Status after = refreshRemote(ctx);
    if (after.ok()) after = saveMergedState(pc);
    if (!after.ok()) {
      if (res) *res = std::move(r);
      return after;
    }
    PrintSyncPlan(out_, pc.plan);
    if (!pc.plan.Conflicts.empty()) {
      print(base::Format("synced %d files, skipped %d conflicted file(s)\n", pc.plan.Actions.size(),
                         pc.plan.Conflicts.size()));
    } else {
      print(base::Format("synced %d files\n", pc.plan.Actions.size()));
    }
    if (res) *res = std::move(r);
    return base::Ok();
  }
  PrintSyncPlan(out_, pc.plan);
  // Worth saving even when nothing was sent: if both sides changed b to the same x, this moves the
  // base to x, and the next plan finds nothing changed.
  PELMAR_TRY(saveMergedState(pc));
  if (res) *res = std::move(r);
  return base::Ok();
}

// The forced push: it looks for no conflicts, so a remote change to a file that also differs
// locally is overwritten. The result is filled whether or not the state can be saved afterwards.
base::Status Syncer::Push(const base::Context& ctx, PushResult* res) {
  PELMAR_ASSIGN(LoadedState st, LoadWorkspaceState(dir_));
  PELMAR_TRY(requireWorkspace(st));
  if (auto s = internal::mkdirAll(dir_); !s.ok()) return base::Errorf("create local dir: %w", s.error());
  PELMAR_TRY(checkEngineFolders(dir_));
  PELMAR_TRY(refreshRemote(ctx));
  PELMAR_ASSIGN(std::vector<LocalFileAction> sent, syncLocalSnapshot(ctx));
  PushResult r;
  r.Changes = changesOf(sent);
  // The remote map is current either way: syncLocalSnapshot fetched it again after sending, or
  // sent nothing and the fetch above still holds.
  base::Status saved = saveCurrentState();
  if (res) *res = std::move(r);
  return saved;
}

base::Result<std::vector<LocalFileAction>> Syncer::syncLocalSnapshot(const base::Context& ctx) {
  PELMAR_ASSIGN(std::vector<LocalFileAction> actions, collectLocalSnapshotActions());
  if (actions.empty()) {
    print("No local changes to push\n");
    return actions;
  }
  // The backup comes before the batch, so if it can't be written, nothing on the site is
  // overwritten.
  PELMAR_ASSIGN(std::string backup, backupDivergedRemoteFiles(actions));
  if (!backup.empty()) print(base::Format("Backed up overwritten remote files to %s\n", backup));
  PELMAR_TRY(applyPlan(ctx, actions));
  PELMAR_TRY(refreshRemote(ctx));
  print(base::Format("synced %d files\n", actions.size()));
  return actions;
}

// The walk yields the creates and updates and notes each path it meets; remote files it did not
// meet then become deletes. Needs a filled remote map, since an empty one would turn every text
// file into a create.
base::Result<std::vector<LocalFileAction>> Syncer::collectLocalSnapshotActions() {
  std::vector<LocalFileAction> actions;
  std::set<std::string> seen;
  PELMAR_TRY(
      internal::walkWorkspace(dir_, [&](const std::string& file, const std::string& path, bool listed) -> base::Status {
        // Noted before the file is read: a binary file yields no action, but it is present, and
        // without this its remote counterpart would be deleted.
        seen.insert(path);
        PELMAR_ASSIGN(std::optional<LocalFileAction> a, localFileAction(file, path, listed));
        if (a) actions.push_back(std::move(*a));
        return base::Ok();
      }));
  // A site file the walk can't see (the skip rules) is not missing locally:
  // the folder may well hold it.
  std::lock_guard l(mu_);
  // The lock is taken only now because localFileAction takes it for each file; holding it during
  // the walk would lock it twice on one thread.
  for (const auto& [path, f] : remoteByPath_)
    if (!f.Readonly && !ignore_.Matches(path) && !SkippedSitePath(path) && !seen.count(path))
      actions.push_back({path, DeleteAction(path)});
  return actions;
}

base::Result<std::optional<LocalFileAction>> Syncer::localFileAction(const std::string& file, const std::string& path,
                                                                     bool listed) {
  auto read = internal::readRegularFile(file, true, listed);
  if (!read.ok()) return base::Errorf("read %s: %w", path, read.error());
  // Not a UTF-8 text file (nor a regular file at all): neither updated nor
  // deleted.
  if (!*read || !base::ValidUTF8(**read)) return std::optional<LocalFileAction>();
  const std::string& body = **read;
  const std::string hash = QetagHash(body);
  std::optional<site::File> remote;
  {
    // The entry is copied out so that the comparison and the building of the action run without
    // the lock.
    std::lock_guard l(mu_);
    if (auto it = remoteByPath_.find(path); it != remoteByPath_.end()) remote = it->second;
  }
  // A read-only remote file is never updated. An empty remote hash proves nothing, so such a file
  // is sent even when its content may be the same.
  if (remote && (remote->Readonly || (!remote->Hash.empty() && remote->Hash == hash)))
    return std::optional<LocalFileAction>();
  // An existing file is addressed by its platform id, a new one by its path.
  if (remote) return std::optional<LocalFileAction>(LocalFileAction{path, UpdateAction(remote->ID, body)});
  return std::optional<LocalFileAction>(LocalFileAction{path, CreateAction(path, body)});
}

// Saves the remote content of files about to be updated or deleted when it is not what the base
// records. With base b, remote r and local l, r is backed up; with the remote still at b, nothing
// is. Returns the backup folder, or an empty string when there was nothing to save.
base::Result<std::string> Syncer::backupDivergedRemoteFiles(const std::vector<LocalFileAction>& actions) {
  PELMAR_ASSIGN(LoadedState st, LoadWorkspaceState(dir_));
  std::map<std::string, std::string> diverged;
  {
    std::lock_guard l(mu_);
    for (const LocalFileAction& a : actions) {
      auto it = remoteByPath_.find(a.RemotePath);
      // A create has nothing on the site to lose.
      if (it == remoteByPath_.end()) continue;
      std::string hash = base::TrimSpace(it->second.Hash);
      // The base holds a computed hash where the platform gave none, so it is computed here too;
      // otherwise each such file would count as diverged.
      if (hash.empty()) hash = QetagHash(it->second.Body);
      auto b = st.state.Files.find(a.RemotePath);
      if (!st.exists || b == st.state.Files.end() || b->second.Hash != hash) diverged[a.RemotePath] = it->second.Body;
    }
  }
  if (diverged.empty()) return std::string();
  return WriteBackupFiles(dir_, "remote", diverged);
}

// Runs the same steps as the start of a safe push but sends nothing and saves no state. The remote
// snapshot goes into the Plan so that its conflicts can be diffed later without another fetch.
base::Result<Plan> Syncer::MakePlan(const base::Context& ctx, bool allowDelete) {
  Snapshot remote;
  PELMAR_ASSIGN(PlanContext pc, buildPlanContext(ctx, allowDelete, &remote));
  return Plan{dir_, std::move(pc), std::move(remote)};
}

// --- plan results -------------------------------------------------------------------

std::map<std::string, ConflictDetail> ConflictJSONDetails(const std::string& dir, const Snapshot& remote,
                                                          const PlanContext& pc) {
  std::map<std::string, ConflictDetail> out;
  // Each conflict gets an entry with at least its reason, even when no diff can be made.
  for (const PlanConflict& c : pc.plan.Conflicts) {
    ConflictDetail d;
    d.reason = c.Reason;
    auto b = pc.state.Files.find(c.Path);
    auto l = pc.local.find(c.Path);
    auto r = remote.find(c.Path);
    // Diffs and a trial merge need the content of all three sides, so a file missing on one side
    // gets neither. A local file that still has conflict markers is left out too, since the merge
    // would take the markers for text.
    if (b != pc.state.Files.end() && !b->second.Hash.empty() && l != pc.local.end() && r != remote.end() &&
        !HasConflictMarkers(l->second.Body)) {
      // Without a usable base copy, one missing or not matching its hash, the detail keeps only
      // its reason.
      if (auto base = ReadBaseObject(dir, b->second.Hash)) {
        d.baseToLocalDiff = UnifiedDiff(*base, l->second.Body, "base:" + c.Path, "local:" + c.Path);
        d.baseToRemoteDiff = UnifiedDiff(*base, r->second.Body, "base:" + c.Path, "remote:" + c.Path);
        // Only whether the merge is clean is kept; the merged text is dropped and no file is
        // written.
        d.autoMergeable = Merge3(*base, l->second.Body, r->second.Body).clean;
      }
    }
    out[c.Path] = std::move(d);
  }
  return out;
}

// Reads the base copies from disk at the time of the call, through ConflictJSONDetails, while the
// local and remote sides come from the stored plan. Entries are grouped by status, not sorted by
// path across the whole list.
Plan::Outcome Plan::Result() const {
  Outcome o;
  const auto details = ConflictJSONDetails(dir, remote, context);
  const SyncPlan& p = context.plan;
  for (const LocalFileAction& a : p.Actions) o.entries.push_back(entry(a.RemotePath, "local-change", a.Action.Action));
  for (const PlanConflict& c : p.Conflicts) {
    DiffEntry e = entry(c.Path, "conflict", "", c.Reason);
    if (auto it = details.find(c.Path); it != details.end()) {
      e.Reason = it->second.reason;
      e.AutoMergeable = it->second.autoMergeable;
      e.BaseToLocalDiff = it->second.baseToLocalDiff;
      e.BaseToRemoteDiff = it->second.baseToRemoteDiff;
    }
    o.entries.push_back(std::move(e));
  }
  for (const std::string& path : p.RemoteUpdates) o.entries.push_back(entry(path, "remote-only"));
  for (const std::string& path : p.NoBase) o.entries.push_back(entry(path, "no-base"));
  for (const std::string& path : p.IgnoredRemote)
    o.entries.push_back(entry(path, "ignored-remote", "", kIgnoredRemoteReason));
  o.hasConflicts = !p.Conflicts.empty();
  return o;
}

}  // namespace pelmar::sitesync::workspace
