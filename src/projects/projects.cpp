// The folders of this computer's projects, their ids and their rows.
#include "projects/projects.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "config/config.h"
#include "i18n/unavailable.h"
#include "lumbra/token.h"
#include "projects/internal.h"
#include "templates/templates.h"
#include "wsgit/template.h"

namespace pelmar::projects {

namespace fs = std::filesystem;

namespace {

// Atomic because the clock may be read on any thread while a test replaces it. The pointer is not
// owned.
std::atomic<base::Clock*> testClock{nullptr};

// Compares the path texts only, without touching the disk: "a/./b" equals "a/b", but symbolic
// links are not followed and a relative path never equals an absolute one.
bool sameFolder(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// The site part before "/" of a site text.
std::string projectOfSite(const std::string& site) { return site.substr(0, site.find('/')); }

// The row of a folder whose identity file reads.
backendInfo identityRow(const config::Config& cfg, const base::Context& ctx, const std::string& dir,
                        const lumbra::ProjectMeta& meta) {
  backendInfo row;
  row.ProjectID = meta.project_id;
  row.Name = meta.name;
  row.CreatedAt = meta.created_at;
  row.Local = true;
  row.Dir = dir;
  row.TemplateBase = wsgit::Base(dir);
  if (!cfg.Server) row.MovedTo = movedTo(cfg, meta.project_id);
  // A folder without a readable link keeps Remote and RemoteHost empty and RemoteConnected false;
  // the row is listed all the same.
  if (auto remote = lumbra::ReadRemote(dir); remote.ok()) {
    row.Remote = remote->first;
    row.RemoteHost = remote->second;
    row.RemoteConnected = lumbra::Connected(row.RemoteHost);
  }
  // The template the project's git records, else the one its identity file names.
  const std::string gitSite = wsgit::TemplateSite(dir);
  std::optional<templates::templateDef> def = templates::templateBySite(gitSite, ctx);
  if (!def) def = templates::templateBySite(meta.templ, ctx);
  // When neither lookup finds a template, both fields stay empty and the project still gets its
  // row.
  if (def) {
    row.Template = def->Key;
    row.TemplateName = def->Name();
  }
  // Only a template site starting with "git:" and a recorded version above 0 give a label;
  // otherwise it stays empty and is left out of the JSON.
  if (base::HasPrefix(gitSite, "git:") && row.TemplateBase > 0)
    row.TemplateBaseLabel = wsgit::VersionLabel(gitSite, row.TemplateBase);
  return row;
}

}  // namespace

base::Clock& projectsClock() {
  base::Clock* c = testClock.load();
  return c != nullptr ? *c : base::SystemClock();
}

// The caller keeps the clock alive until it passes null or another clock.
void UseClockForTest(base::Clock* clock) { testClock = clock; }

std::vector<Folder> Folders(const config::Config& cfg) {
  std::vector<Folder> out;
  std::error_code ec;
  // A missing backends folder sets ec, so the loop does not run and a new data folder gives an
  // empty list. An error while stepping on ends the loop with the folders found so far.
  for (auto it = fs::directory_iterator(fs::path(cfg.Dir) / "backends", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // Has its own error code, so that an entry that cannot be examined is skipped without ending
    // the loop through ec.
    std::error_code dec;
    if (it->is_directory(dec)) out.push_back({it->path().filename().string(), it->path().string(), false});
  }
  // Directory iteration has no fixed order. Sorting comes before the oldest layout's folder is
  // added, which keeps that one last, where localProjects looks for it.
  std::sort(out.begin(), out.end(), [](const Folder& a, const Folder& b) { return a.name < b.name; });
  if (std::string legacy = cfg.LegacyProject(); !legacy.empty())
    out.push_back({std::move(legacy), (fs::path(cfg.Dir) / "backend").string(), true});
  return out;
}

std::vector<std::string> localProjects(const config::Config& cfg) {
  std::vector<Folder> folders = Folders(cfg);
  std::vector<std::string> ids;
  // Folders puts the oldest layout's folder at the back, so checking the last entry is enough.
  // With ".trash", "shop" and the oldest "old", the result is "old", "shop".
  if (!folders.empty() && folders.back().oldest) ids.push_back(folders.back().name);
  for (const Folder& f : folders)
    if (!f.oldest && !f.name.empty() && f.name[0] != '.') ids.push_back(f.name);
  return ids;
}

std::string newOfflineID() { return "local-" + base::RandomHex(6); }

std::optional<movedInfo> movedTo(const config::Config& cfg, const std::string& id) {
  // The id becomes part of a path, so it is checked before any file is read.
  if (!lumbra::ValidProjectID(id)) return std::nullopt;
  auto text = base::ReadFile(fs::path(cfg.Dir) / "workspaces" / id / "moved.json");
  if (!text.ok()) return std::nullopt;
  movedInfo m;
  // A record without a server counts as not moved; the other two members may be empty.
  if (!base::json::Decode(*text, m).ok() || m.server.empty()) return std::nullopt;
  return m;
}

std::vector<backendInfo> offlineBackends(const config::Config& cfg, const base::Context& ctx) {
  std::vector<backendInfo> rows;
  for (const Folder& f : Folders(cfg)) {
    auto meta = lumbra::ReadProject(f.dir);
    if (meta.ok()) {
      // Listed only where its id says it belongs.
      if (lumbra::ValidProjectID(meta->project_id) && sameFolder(cfg.DirFor(meta->project_id), f.dir))
        rows.push_back(identityRow(cfg, ctx, f.dir, *meta));
      // Reached whether or not a row was added: a folder whose identity file reads is never tried
      // as a legacy one, even when it names another id.
      continue;
    }
    // A folder in the platform-only layout of the project its site names.
    auto remote = lumbra::ReadRemote(f.dir);
    if (!remote.ok()) continue;
    // "pd4/sd4" gives "pd4"; a text without "/" is taken whole.
    const std::string id = projectOfSite(remote->first);
    // A folder "wrongplace" whose state names abcdefabcdef gives no row, so a copied state file
    // does not list the project twice.
    if (!lumbra::ValidProjectID(id) || !sameFolder(cfg.DirFor(id), f.dir)) continue;
    backendInfo row;
    // The id stands in for the name until withLumbra finds the platform's row. CreatedAt stays
    // empty, which sorts the row among the last.
    row.ProjectID = row.Name = id;
    row.Local = row.Legacy = true;
    row.Dir = f.dir;
    row.TemplateBase = wsgit::Base(f.dir);
    rows.push_back(std::move(row));
  }
  // Newest first; rows without a time last.
  std::stable_sort(rows.begin(), rows.end(), [](const backendInfo& a, const backendInfo& b) {
    // Two rows without a time compare as equal, so the stable sort leaves them in Folders' order.
    // Answering true both ways round would break the ordering the sort requires.
    if (a.CreatedAt.empty() || b.CreatedAt.empty()) return !a.CreatedAt.empty() && b.CreatedAt.empty();
    return a.CreatedAt > b.CreatedAt;
  });
  return rows;
}

base::Result<lumbra::Workspace> moveIn(const config::Config&, const base::Context&, const std::string&) {
  return i18n::Unavailable();
}

}  // namespace pelmar::projects
