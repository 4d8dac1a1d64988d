// What is offered: the templates of a platform host (the platform's own, then
// the git templates), the template of a site text or of a project folder, and
// the newest version of a template (cached for a minute).
#include <atomic>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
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
constexpr auto kPlatformLimit = 10s;

// The platform templates of a signed-in host, read for each call within 10 s.
std::vector<templateDef> platformTemplates(const std::string& host) {
  const std::string h = lumbra::normHost(host.empty() ? lumbra::DefaultHost() : host);
  if (!lumbra::ReadToken(h).ok()) return {};
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kPlatformLimit);
  auto records = lumbra::NewClient(h).OpsTemplates(ctx);
  ctx.Cancel();
  if (!records.ok()) {
    base::Logf("读 %s 的 Pelmar 模板失败：%v", h, records.error());
    return {};
  }
  auto pick = [](const std::map<std::string, std::string>& m, const char* first, const char* second) {
    auto at = [&](const char* k) {
      auto it = m.find(k);
      return it == m.end() ? std::string() : it->second;
    };
    std::string v = at(first);
    return v.empty() ? at(second) : v;
  };
  std::vector<templateDef> out;
  for (const lumbra::OpsTemplate& r : *records) {
    // The project id names the template's version folder: an answer that
    // breaks the rule offers nothing.
    if (!lumbra::ValidProjectID(r.project_id)) {
      base::Logf("%s 的模板 %s 的项目 id %q 不对，没有列出", h, r.key, r.project_id);
      continue;
    }
    templateDef d;
    d.Key = r.key.empty() ? r.project_id : r.key;
    d.Host = h;
    d.ProjectID = r.project_id;
    d.SiteID = r.site_id;
    d.preview = r.preview_url;
    d.name = {pick(r.name_locales, "zh-CN", "en"), pick(r.name_locales, "en", "zh-CN")};
    d.desc = {pick(r.desc_locales, "zh-CN", "en"), pick(r.desc_locales, "en", "zh-CN")};
    out.push_back(std::move(d));
  }
  return out;
}

// The newest version of each template key and when it was looked up.
struct latestEntry {
  int64_t no = 0;
  std::chrono::system_clock::time_point at;
};
std::mutex latestMu;                             // held across the lookup: concurrent callers wait for one another
std::map<std::string, latestEntry> latestCache;  // guarded by latestMu

std::atomic<uint64_t> cacheResets{0};

}  // namespace

std::vector<templateDef> templatesOn(const std::string& host) {
  std::vector<templateDef> out = platformTemplates(host);
  std::vector<templateDef> git = gitTemplates();
  out.insert(out.end(), git.begin(), git.end());
  return out;
}

std::optional<templateDef> templateBySite(const std::vector<std::string>& hosts, const std::string& site) {
  if (site.empty()) return std::nullopt;
  if (base::HasPrefix(site, "git:")) {
    for (const templateDef& d : gitTemplates())
      if (d.Site() == site) return d;
    return gitTemplate(site);
  }
  for (const std::string& host : hosts)
    for (const templateDef& d : platformTemplates(host))
      if (d.Site() == site) return d;
  return std::nullopt;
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

void resetTemplateCache() { cacheResets.fetch_add(1, std::memory_order_relaxed); }

uint64_t TemplateCacheResetsForTest() { return cacheResets.load(std::memory_order_relaxed); }

}  // namespace pelmar::templates
