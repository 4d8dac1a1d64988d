// The built-in template records and the platforms' template catalogues: one
// cache entry per platform host, read again 5 minutes after a good read and 1
// minute after a failed one, by one fetch per host at a time.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "brand/endpoints.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "lumbra/workspace.h"
#include "templates/internal.h"
#include "templates/templates.h"

namespace pelmar::templates {
namespace {

using namespace std::chrono_literals;

constexpr auto kFreshAfterGood = 5min;
constexpr auto kFreshAfterFailure = 1min;
constexpr auto kFetchLimit = 10s;

// The platform's ids of the built-in records' template projects, sites and
// origins on the built-in main host.
constexpr char kTradeProject[] = "k3tr8d2m5xqa";
constexpr char kTradeSite[] = "s7tr4d9w2neb";
constexpr char kTradeOrigin[] = "x2or6g8n1tpc";
constexpr char kOpsProject[] = "m8op3s6v2wqd";
constexpr char kOpsSite[] = "t4op9s2c6hbe";

templateDef builtinRecord(std::string key, std::string project, std::string site,
                          std::pair<std::string, std::string> name, std::pair<std::string, std::string> desc,
                          std::vector<std::string> origins) {
  templateDef d;
  d.Key = std::move(key);
  d.Host = lumbra::normHost(brand::BuiltinLumbraHost());
  d.ProjectID = std::move(project);
  d.SiteID = std::move(site);
  d.name = std::move(name);
  d.desc = std::move(desc);
  d.Origins = std::move(origins);
  return d;
}

// The end of one catalogue fetch, for the callers that wait for it.
struct fetchSignal {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;  // guarded by m
};

using templateList = std::shared_ptr<const std::vector<templateDef>>;

struct tplEntry {
  templateList list;  // the templates last built for the host; null before a good read
  bool ok = false;    // a fetch has succeeded for the host
  std::optional<std::chrono::steady_clock::time_point> at;  // the last fetch attempt's end
  std::shared_ptr<fetchSignal> running;                     // the fetch under way, if any
};

std::mutex tplMu;
std::map<std::string, tplEntry> tplCache;  // guarded by tplMu; by normalised host
uint64_t tplEpoch = 0;                     // guarded by tplMu; moves with every emptying
std::atomic<uint64_t> tplGeneration{1};
std::atomic<uint64_t> cacheResets{0};

// tplMu is held.
bool fresh(const tplEntry& e) {
  if (!e.at) return false;
  const auto age = templatesClock().Monotonic() - *e.at;
  return age < (e.ok ? std::chrono::steady_clock::duration(kFreshAfterGood)
                     : std::chrono::steady_clock::duration(kFreshAfterFailure));
}

std::vector<templateDef> builtinOn(const std::string& host) {
  std::vector<templateDef> out;
  for (templateDef& d : builtinTemplates())
    if (d.Host == host) out.push_back(std::move(d));
  return out;
}

// tplMu is held: what an entry answers.
std::vector<templateDef> answerOf(const tplEntry* e, const std::string& host) {
  if (e && e->ok && e->list) return *e->list;
  return builtinOn(host);
}

// One fetch of host's catalogue, stored unless the cache was emptied since
// it began; then the waiters are told.
void fetch(const std::string& host, uint64_t epoch, const std::shared_ptr<fetchSignal>& sig) {
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kFetchLimit, templatesClock());
  auto records = lumbra::NewClient(host).OpsTemplates(ctx);
  ctx.Cancel();
  std::optional<std::vector<templateDef>> built;
  if (records.ok()) built = fromPlatform(host, *records);
  {
    std::lock_guard<std::mutex> lock(tplMu);
    auto it = tplCache.find(host);
    if (epoch == tplEpoch) {
      tplEntry& e = tplCache[host];
      if (built) {
        e.list = std::make_shared<const std::vector<templateDef>>(std::move(*built));
        e.ok = true;
      } else {
        base::Logf("读 %s 的 Pelmar 模板失败，用%s：%v", host, e.ok ? "上次读到的" : "内置的", records.error());
      }
      e.at = templatesClock().Monotonic();
      e.running.reset();
      tplGeneration.fetch_add(1, std::memory_order_release);
    } else if (it != tplCache.end() && it->second.running == sig) {
      it->second.running.reset();
    }
  }
  std::lock_guard<std::mutex> lock(sig->m);
  sig->done = true;
  sig->cv.notify_all();
}

// The fetch of host under way, or a new one started now (on the calling
// thread when no thread can be had); null while the entry is fresh.
std::shared_ptr<fetchSignal> startFetch(const std::string& host) {
  std::shared_ptr<fetchSignal> sig;
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(tplMu);
    tplEntry& e = tplCache[host];
    if (fresh(e)) return nullptr;
    if (e.running) return e.running;
    sig = e.running = std::make_shared<fetchSignal>();
    epoch = tplEpoch;
  }
  try {
    std::thread([host, epoch, sig] {
      try {
        fetch(host, epoch, sig);
      } catch (const std::exception& ex) {
        base::Logf("读 %s 的 Pelmar 模板失败：%s", host, ex.what());
        std::lock_guard<std::mutex> lock(sig->m);
        sig->done = true;
        sig->cv.notify_all();
      }
    }).detach();
  } catch (const std::system_error&) {
    fetch(host, epoch, sig);
  }
  return sig;
}

// Waits for the fetch to end, or for ctx to end first.
void await(const std::shared_ptr<fetchSignal>& sig, const base::Context& ctx) {
  if (!sig) return;
  const uint64_t token = ctx.OnCancel([sig] {
    std::lock_guard<std::mutex> lock(sig->m);
    sig->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(sig->m);
    sig->cv.wait(lock, [&] { return sig->done || ctx.Done(); });
  }
  ctx.RemoveOnCancel(token);
}

}  // namespace

std::vector<templateDef> builtinTemplates() {
  return {builtinRecord("trade", kTradeProject, kTradeSite, {"外贸助手", "Export assistant"},
                        {"外贸独立站：询盘、谷歌排名和 AI 搜索推荐、网站检查、获客内容，总览里一步一步带你做。",
                         "For export businesses: inquiries, Google rankings and AI search visibility, site checks and "
                         "content, with a step-by-step checklist."},
                        {kTradeOrigin})};
}

std::vector<templateDef> retiredTemplates() {
  return {builtinRecord("ops", kOpsProject, kOpsSite, {"通用运营后台", "General back office"},
                        {"独立站 + 社媒运营（2026-09-29 起不再维护，请换成外贸助手）。",
                         "Site + social operations (no longer maintained since 2026-09-29; switch to the Export "
                         "assistant)."},
                        {})};
}

std::vector<templateDef> fromPlatform(const std::string& host, const std::vector<lumbra::OpsTemplate>& records) {
  const std::string h = lumbra::normHost(host);
  auto at = [](const std::map<std::string, std::string>& m, const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  auto pair = [&](const std::map<std::string, std::string>& m) {
    std::string zh = at(m, "zh-CN"), en = at(m, "en");
    return std::make_pair(zh.empty() ? en : zh, en.empty() ? zh : en);
  };
  std::vector<templateDef> known = builtinTemplates();
  for (templateDef& d : retiredTemplates()) known.push_back(std::move(d));
  std::vector<templateDef> out;
  out.reserve(records.size());
  for (const lumbra::OpsTemplate& r : records) {
    // The project id names the template's version folder: a record that
    // breaks the rule is not offered.
    if (!lumbra::ValidProjectID(r.project_id)) {
      base::Logf("%s 的模板 %s 的项目 id %q 不对，没有列出", h, r.key, r.project_id);
      continue;
    }
    templateDef d;
    d.Key = r.project_id;
    d.Host = h;
    d.ProjectID = r.project_id;
    d.SiteID = r.site_id;
    d.preview = r.preview_url;
    d.name = pair(r.name_locales);
    d.desc = pair(r.desc_locales);
    // A built-in record's project keeps its key and origins (the later list wins).
    for (const templateDef& b : known)
      if (b.ProjectID == r.project_id) {
        d.Key = b.Key;
        d.Origins = b.Origins;
      }
    if (!r.key.empty()) d.Key = r.key;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<templateDef> lumbraTemplatesOn(const std::string& host, const base::Context& ctx) {
  const std::string h = lumbra::normHost(host);
  await(startFetch(h), ctx);
  std::lock_guard<std::mutex> lock(tplMu);
  auto it = tplCache.find(h);
  return answerOf(it == tplCache.end() ? nullptr : &it->second, h);
}

void readAllClusterTemplates(const base::Context& ctx) {
  std::vector<std::shared_ptr<fetchSignal>> running;
  for (const brand::Region& r : brand::BuiltinEndpoints().LumbraRegions)
    if (auto sig = startFetch(lumbra::normHost(r.Host))) running.push_back(std::move(sig));
  for (const auto& sig : running) await(sig, ctx);
}

std::vector<std::shared_ptr<const std::vector<templateDef>>> cachedLists() {
  std::vector<std::shared_ptr<const std::vector<templateDef>>> out;
  std::lock_guard<std::mutex> lock(tplMu);
  for (const auto& [host, e] : tplCache)
    if (e.ok && e.list) out.push_back(e.list);
  return out;
}

std::vector<templateDef> allTemplates(const base::Context& ctx) {
  readAllClusterTemplates(ctx);
  std::vector<templateDef> out;
  for (const auto& list : cachedLists()) out.insert(out.end(), list->begin(), list->end());
  for (templateDef& d : builtinTemplates()) out.push_back(std::move(d));
  for (templateDef& d : retiredTemplates()) out.push_back(std::move(d));
  for (templateDef& d : gitTemplates()) out.push_back(std::move(d));
  return out;
}

void resetTemplateCache() {
  {
    std::lock_guard<std::mutex> lock(tplMu);
    tplCache.clear();
    ++tplEpoch;
  }
  tplGeneration.fetch_add(1, std::memory_order_release);
  cacheResets.fetch_add(1, std::memory_order_relaxed);
}

uint64_t TemplateCacheResetsForTest() { return cacheResets.load(std::memory_order_relaxed); }

uint64_t templateCacheGeneration() { return tplGeneration.load(std::memory_order_acquire); }

}  // namespace pelmar::templates
