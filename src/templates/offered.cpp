// What is offered: the templates of a platform host (the platform's own, then
// the git templates), the template of a site text, of a project folder or of
// a platform project, and the newest version of a template (cached for a
// minute).
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "lumbra/host.h"
#include "lumbra/regions.h"
#include "lumbra/token.h"
#include "lumbra/workspace.h"
#include "templates/internal.h"
#include "templates/templates.h"
#include "wsgit/template.h"

namespace pelmar::templates {
namespace {

using namespace std::chrono_literals;

constexpr auto kLatestFresh = 60s;
constexpr auto kLatestLimit = 15s;

// The git template of a "git:" site: the first listed one, else the source's own.
templateDef gitOfSite(const std::string& site) {
  for (templateDef& d : gitTemplates())
    if (d.Site() == site) return std::move(d);
  return gitTemplate(site);
}

// The first built-in record (current, then retired) that pred holds for.
template <class Pred>
std::optional<templateDef> firstBuiltin(Pred pred) {
  for (std::vector<templateDef> (*list)() : {builtinTemplates, retiredTemplates})
    for (templateDef& d : list())
      if (pred(d)) return std::move(d);
  return std::nullopt;
}

// The first platform template of the catalogue cache, then of the built-in
// records, that pred holds for (allTemplates' order; git templates have no
// platform project, so they never hold).
template <class Pred>
std::optional<templateDef> firstPlatform(const base::Context& ctx, Pred pred) {
  readAllClusterTemplates(ctx);
  for (const auto& list : cachedLists())
    for (const templateDef& d : *list)
      if (pred(d)) return d;
  return firstBuiltin(pred);
}

// The newest version of each template key and when it was looked up.
struct latestEntry {
  int64_t no = 0;
  std::chrono::system_clock::time_point at;
};
std::mutex latestMu;                             // held across the lookup: concurrent callers wait for one another
std::map<std::string, latestEntry> latestCache;  // guarded by latestMu

}  // namespace

std::vector<templateDef> templatesOn(const std::string& host, const base::Context& ctx) {
  const std::string h = lumbra::normHost(host.empty() ? lumbra::DefaultHost() : host);
  std::vector<templateDef> git = gitTemplates();
  if (!lumbra::HasToken(h) || !lumbra::Has(h, "templates")) return git;
  std::vector<templateDef> out = lumbraTemplatesOn(h, ctx);
  out.insert(out.end(), std::make_move_iterator(git.begin()), std::make_move_iterator(git.end()));
  return out;
}

std::optional<templateDef> templateBySite(const std::string& site, const base::Context& ctx) {
  if (site.empty()) return std::nullopt;
  if (base::HasPrefix(site, "git:")) return gitOfSite(site);
  return firstPlatform(ctx, [&](const templateDef& d) { return d.Site() == site; });
}

std::optional<templateDef> templateOf(const lumbra::ProjectInfo& project, const base::Context& ctx) {
  // A template project is made from no template.
  if (project.id.empty() || firstPlatform(ctx, [&](const templateDef& d) { return d.ProjectID == project.id; }))
    return std::nullopt;
  return firstPlatform(base::Context::Background(), [&](const templateDef& d) {
    return (!project.from_project_id.empty() && d.ProjectID == project.from_project_id) ||
           std::find(d.Origins.begin(), d.Origins.end(), project.id) != d.Origins.end();
  });
}

std::optional<templateDef> templateFor(const std::string& dir, const lumbra::ProjectInfo& project,
                                       const base::Context& ctx) {
  if (!dir.empty())
    if (std::optional<templateDef> d = templateBySite(wsgit::TemplateSite(dir), ctx)) return d;
  return templateOf(project, ctx);
}

std::optional<templateDef> templateBySite(const std::vector<std::string>& hosts, const std::string& site) {
  if (site.empty()) return std::nullopt;
  if (base::HasPrefix(site, "git:")) return gitOfSite(site);
  for (const std::string& host : hosts) {
    const std::string h = lumbra::normHost(host.empty() ? lumbra::DefaultHost() : host);
    if (!lumbra::HasToken(h)) continue;
    for (templateDef& d : lumbraTemplatesOn(h))
      if (d.Site() == site) return std::move(d);
  }
  return firstBuiltin([&](const templateDef& d) { return d.Site() == site; });
}

std::optional<templateDef> folderTemplate(const std::vector<std::string>& hosts, const std::string& dir) {
  std::optional<templateDef> def = templateBySite(hosts, wsgit::TemplateSite(dir));
  if (!def) {
    auto meta = lumbra::ReadProject(dir);
    if (meta.ok() && !meta->templ.empty()) def = templateBySite(hosts, meta->templ);
  }
  return def;
}

int64_t templateLatest(const base::Context& ctx, const std::string& dataDir, const templateDef& def) {
  std::lock_guard<std::mutex> lock(latestMu);
  const auto now = templatesClock().Now();
  latestEntry& entry = latestCache[def.Key];
  if (entry.at != std::chrono::system_clock::time_point() && now - entry.at < kLatestFresh) return entry.no;
  base::Context limit = base::Context::WithTimeout(ctx, kLatestLimit);
  auto versions = wsgit::Versions(limit, def.wsgit(dataDir));
  limit.Cancel();
  if (versions.ok() && !versions->empty()) entry.no = versions->front().no;  // else the previous number stays
  entry.at = now;
  return entry.no;
}

}  // namespace pelmar::templates
