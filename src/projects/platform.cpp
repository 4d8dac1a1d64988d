// The platform side of this computer's projects: the signed-in user's
// platform projects (kept for 30 s), the merged picker list, pulling a
// platform project's code into a new folder and opening a folder.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "brand/endpoints.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "lumbra/workspace.h"
#include "projects/internal.h"
#include "projects/projects.h"
#include "templates/templates.h"
#include "wsgit/offline.h"

namespace pelmar::projects {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The comparison is strict, so an answer exactly 30 s old is fetched again.
constexpr auto kOpsFresh = 30s;
constexpr auto kPullLimit = 180s;

// The one answer of the platform's project list that is kept.
std::mutex opsMu;
std::string opsHost;                                         // guarded by opsMu
std::optional<std::chrono::steady_clock::time_point> opsAt;  // guarded by opsMu; none: nothing usable
std::vector<lumbra::ProjectInfo> opsRecords;                 // guarded by opsMu

// A regular file at dir gives false, as does a folder with anything in it. pullBackend depends on
// this, because it deletes dir when a pull fails.
bool emptyOrMissing(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return true;
  return fs::is_directory(dir, ec) && fs::is_empty(dir, ec);
}

}  // namespace

// Answers from the kept list when host and age fit, otherwise asks the platform. Hosts are
// normalised first, so two spellings of one host share the entry, while asking for another host
// replaces it.
base::Result<std::vector<lumbra::ProjectInfo>> opsProjects(const base::Context& ctx, const std::string& host) {
  const std::string h = lumbra::normHost(host);
  {
    std::lock_guard<std::mutex> lock(opsMu);
    if (opsAt && opsHost == h && projectsClock().Monotonic() - *opsAt < kOpsFresh) return opsRecords;
  }
  // Runs without the lock, so a slow platform doesn't block other callers; two of them may fetch
  // at once, and the later one's answer is kept. A failure returns here and leaves the kept entry
  // as it was.
  PELMAR_ASSIGN(std::vector<lumbra::ProjectInfo> records, lumbra::NewClient(h).OpsProjects(ctx));
  std::lock_guard<std::mutex> lock(opsMu);
  opsHost = h;
  opsAt = projectsClock().Monotonic();
  opsRecords = records;
  return records;
}

// Clearing the time is enough, since opsProjects looks at the host and records only when it is
// set. The entry is keyed by host alone, so it doesn't notice a change of user by itself.
void resetOpsCache() {
  std::lock_guard<std::mutex> lock(opsMu);
  opsAt.reset();
}

// Turns the platform's projects into picker rows, leaving out those without a known template or
// without a site. Only the first site is used: project p1 with sites s1 and s2 gives the Remote
// "p1/s1".
base::Result<std::vector<backendInfo>> listBackends(const config::Config& cfg, const base::Context& ctx,
                                                    const std::string& host) {
  const std::string h = lumbra::normHost(host);
  PELMAR_ASSIGN(std::vector<lumbra::ProjectInfo> records, opsProjects(ctx, h));
  (void)templates::templatesOn(h, ctx);  // the host's catalogue, read once for every lookup below
  std::vector<backendInfo> rows;
  for (const lumbra::ProjectInfo& p : records) {
    std::optional<templates::templateDef> def = templates::templateOf(p, ctx);
    if (!def || p.site_list.empty()) continue;
    backendInfo row;
    row.ProjectID = p.id;
    row.SiteID = p.site_list.front().id;
    row.Name = p.name;
    row.CreatedAt = p.created_at;
    row.Remote = p.id + "/" + row.SiteID;
    row.RemoteHost = h;
    row.RemoteConnected = true;
    row.Template = def->Key;
    row.TemplateName = def->Name();
    // Its platform-only folder on this computer (the platform's ids are
    // checked before they name a folder).
    if (lumbra::ValidProjectID(p.id)) {
      const std::string dir = cfg.DirFor(p.id);
      if (lumbra::ReadRemote(dir).ok()) {
        row.Local = true;
        row.Dir = dir;
        // The folder's own template wins over the one derived from the platform record; if none is
        // found, the values set above stay.
        if (auto again = templates::templateFor(dir, p, ctx)) {
          row.Template = again->Key;
          row.TemplateName = again->Name();
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Local rows keep their order and come first. If one has the Remote "p1/s1", platform project p1
// is left out; an unlinked p2 is added at the end unless a local row already stands for it.
std::vector<backendInfo> withLumbra(std::vector<backendInfo> local, const std::vector<backendInfo>& platform) {
  std::set<std::string> linked;
  for (const backendInfo& r : local)
    if (!r.Remote.empty()) linked.insert(r.Remote.substr(0, r.Remote.find('/')));
  std::vector<backendInfo> out = std::move(local);
  // Fixed before anything is appended, so the inner loop looks at local rows only and never at
  // platform rows added along the way.
  const size_t locals = out.size();
  for (const backendInfo& p : platform) {
    if (linked.count(p.ProjectID)) continue;
    bool legacy = false;
    for (size_t i = 0; i < locals; ++i) {
      backendInfo& r = out[i];
      // Only a platform-only row with the same id takes over the platform's details. Projects
      // linked through a Remote were skipped above, so their local names aren't overwritten.
      if (r.ProjectID != p.ProjectID || !r.Legacy) continue;
      legacy = true;
      r.Name = p.Name;
      r.CreatedAt = p.CreatedAt;
      r.Template = p.Template;
      r.TemplateName = p.TemplateName;
      r.Remote = p.Remote;
      r.RemoteHost = p.RemoteHost;
      r.RemoteConnected = p.RemoteConnected;
    }
    // A row marked Local has a folder here already, so it isn't offered again as something to
    // pull.
    if (!legacy && !p.Local) out.push_back(p);
  }
  return out;
}

// Refuses a folder with content before anything else, since the clean-up after a failed pull
// removes dir whole, including a folder that was empty beforehand.
base::Status pullBackend(const base::Context& ctx, const std::string& host, const std::string& projectID,
                         const std::string& siteID, const std::string& dir) {
  if (!emptyOrMissing(dir))
    return i18n::KindErrorf(base::Kind::kExist, "%s 已经有别的文件了，先把它挪走",
                            "%s already has other files; move them away first", dir);
  // Derived from ctx, so the caller's own cancellation still applies alongside the limit.
  base::Context limit = base::Context::WithTimeout(ctx, kPullLimit);
  if (auto st = wsgit::PullSite(limit, host, projectID + "/" + siteID, dir, nullptr); !st.ok()) {
    std::error_code ec;
    fs::remove_all(dir, ec);  // a half-pulled folder is nobody's project
    return i18n::Errorf("拉取项目代码失败：%w", "Failed to pull the project code: %w", st.error());
  }
  return base::WriteFileAtomic(fs::path(dir) / ".lumbraignore", "AGENTS.md\n", 0644);
}

base::Result<lumbra::Workspace> openProject(const config::Config& cfg, const base::Context& ctx,
                                            const std::string& dir) {
  // A platform-only folder has to be moved in before it can be opened, so this fails while the
  // user is signed out or the copy breaks off; the next opening tries again.
  if (lumbra::IsLegacyDir(dir)) return moveIn(cfg, ctx, dir);
  // Without a configured host the default one is used, so OpenWorkspaceOn isn't handed an empty
  // setting.
  std::string host = lumbra::normHost(cfg.Current()->Lumbra);
  return lumbra::OpenWorkspaceOn(dir, host.empty() ? lumbra::DefaultHost() : host);
}

std::string regionName(const std::string& host) { return brand::WithoutScheme(lumbra::normHost(host)); }

}  // namespace pelmar::projects
