/*
 * Turns a request on a site folder into calls to the workspace engine and hands back plain result
 * structs. A Client keeps one checked host, one API client and a log writer, and passes them to
 * the engine on each operation. Pull takes the site from its caller, while Diff and Push read it
 * from the state file in the folder, so they fail on a folder that was never pulled. A wrong path,
 * version number or site id stops an operation before the engine is asked to do anything.
 */
#include "sitesync/sitesync.h"

#include <filesystem>

#include "base/format.h"
#include "lumbra/host.h"
#include "sitesync/workspace/paths.h"
#include "sitesync/workspace/state.h"

namespace pelmar::sitesync {

namespace fs = std::filesystem;

namespace {

base::Result<std::string> absDir(const std::string& dir) {
  auto abs = workspace::AbsolutePath(dir);
  if (!abs.ok()) return base::Errorf("resolve dir: %w", abs.error());
  return abs;
}

bool absoluteURL(const std::string& s) {
  const size_t sep = s.find("://");
  if (sep == std::string::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < sep; ++i)
    if (!std::isalnum(static_cast<unsigned char>(s[i])) && s[i] != '+' && s[i] != '-' && s[i] != '.') return false;
  // The host part ends at the first slash, question mark or hash, or at the end of the text.
  const size_t end = s.find_first_of("/?#", sep + 3);
  std::string authority = s.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return !authority.empty();
}

}  // namespace

const base::Error& ErrUnauthorized() { return site::ErrUnauthorized(); }

base::Result<Client> Client::New(const std::string& host, site::TokenFunc tokenFunc, Writer log) {
  const std::string h = workspace::CanonicalAPIHost(host);
  // The canonical form is what gets checked and stored; the message quotes the text as the caller
  // gave it.
  if (h.empty() || !absoluteURL(h))
    return base::Invalid(base::Format("sitesync: invalid Host %q: want an absolute URL such as ", host) +
                         lumbra::DefaultHost());
  site::Client api(h, "");
  // A missing function is replaced, so the API client is handed something it can call either way.
  if (!tokenFunc) tokenFunc = [](const base::Context&) -> base::Result<std::string> { return std::string(); };
  api.SetTokenFunc(std::move(tokenFunc));
  return Client(h, std::move(api), std::move(log));
}

// Splits at the first slash and refuses a second one: "p/s/t" gives "p" and "s/t", which still
// holds a slash.
base::Result<std::pair<std::string, std::string>> ParseSite(const std::string& site) {
  const std::string t = base::TrimSpace(site);
  const size_t slash = t.find('/');
  if (slash != std::string::npos) {
    std::string p = base::TrimSpace(std::string_view(t).substr(0, slash));
    std::string s = base::TrimSpace(std::string_view(t).substr(slash + 1));
    if (!p.empty() && !s.empty() && s.find('/') == std::string::npos) return std::pair{p, s};
  }
  return base::Invalid(base::Format("invalid site %q; expected <project_id>/<site_id>", site));
}

base::Result<WorkspaceInfo> OpenWorkspace(const std::string& dir) {
  WorkspaceInfo w;
  PELMAR_ASSIGN(w.Dir, absDir(dir));
  PELMAR_ASSIGN(workspace::LoadedState st, workspace::LoadWorkspaceState(w.Dir));
  if (!st.exists)
    return base::NotExist(
        base::Format("%s is not a lumbra workspace (missing .lumbra/state.json); pull the site into it first", w.Dir));
  auto site = ParseSite(st.state.SiteID);
  // The folder and file are put in front, since the bare message would not say where the bad id
  // was found.
  if (!site.ok()) return base::Errorf("%s: .lumbra/state.json: %w", w.Dir, site.error());
  w.ProjectID = site->first;
  w.SiteID = site->second;
  w.Host = st.state.APIHost;
  if (st.state.Snapshot) w.VersionNo = st.state.Snapshot->VersionNo;
  return w;
}

base::Status Client::Pull(const base::Context& ctx, const std::string& dir, const std::string& projectID,
                          const std::string& siteID, int64_t versionNo, const PullOptions& options,
                          SitePullResult* res) const {
  PELMAR_ASSIGN(std::string abs, absDir(dir));
  if (versionNo < 0)
    return base::Invalid(base::Format("invalid VersionNo %d; expected a positive version number", versionNo));
  SitePullResult out;
  if (versionNo == 0) {
    workspace::PullResult r;
    base::Status st = workspace::Pull(ctx, api_, projectID, siteID, abs, host_, options, log_, &r);
    // An empty Dir means the pull stopped before it did anything, so *res stays as the caller had
    // it. With Dir set, the result is copied out and the failed status still returned.
    if (!st.ok() && r.Dir.empty()) return st;  // nothing was done
    out.Dir = std::move(r.Dir);
    out.Changed = r.Changed;
    out.Merged = std::move(r.Merged);
    out.Conflicted = std::move(r.Conflicted);
    out.BackupDir = std::move(r.BackupDir);
    out.AgentsWritten = r.AgentsWritten;
    if (res) *res = std::move(out);
    return st;
  }
  PELMAR_ASSIGN(workspace::VersionSnapshotResult v,
                workspace::PullVersionSnapshot(ctx, api_, projectID, siteID, abs, host_, versionNo));
  out.Dir = v.Dir;
  // A snapshot has no merges, so the files written are its whole change count.
  out.Changed = v.Files;
  out.snapshot = Snapshot{v.VersionNo, v.VersionID, v.Note, v.Files, v.Removed};
  if (res) *res = std::move(out);
  return base::Ok();
}

base::Result<std::unique_ptr<workspace::Syncer>> Client::syncer(const std::string& dir) const {
  PELMAR_ASSIGN(WorkspaceInfo w, OpenWorkspace(dir));
  // The client's own host: a host the state already records still wins when
  // the state is saved.
  return workspace::Syncer::New(api_, w.ProjectID, w.SiteID, w.Dir, host_, log_);
}

base::Result<DiffResult> Client::Diff(const base::Context& ctx, const std::string& dir, bool allowDelete) const {
  PELMAR_ASSIGN(auto s, syncer(dir));
  PELMAR_ASSIGN(workspace::Plan plan, s->MakePlan(ctx, allowDelete));
  auto outcome = plan.Result();
  return DiffResult{outcome.hasConflicts, std::move(outcome.entries)};
}

base::Status Client::Push(const base::Context& ctx, const std::string& dir, bool allowDelete, bool force,
                          bool skipConflicts, PushOutcome* res) const {
  PELMAR_ASSIGN(auto s, syncer(dir));
  workspace::PushResult r;
  // A forced push takes neither allowDelete nor skipConflicts; both matter to PushSafe only.
  base::Status st = force ? s->Push(ctx, &r) : s->PushSafe(ctx, allowDelete, skipConflicts, &r);
  // Filled before the status is looked at, so the caller learns what was sent even on failure.
  if (res) *res = PushOutcome{std::move(r.Changes), std::move(r.Skipped)};
  return st;
}

}  // namespace pelmar::sitesync
