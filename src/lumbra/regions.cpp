#include "lumbra/regions.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "brand/endpoints.h"
#include "httpc/client.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "lumbra/internal.h"

namespace pelmar::lumbra {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kInfoFresh = 10min;
constexpr auto kNoInfoFresh = 60s;
constexpr auto kInfoFetchLimit = 8s;

std::mutex regionMu;
std::vector<Cluster>& customRows() {  // guarded by regionMu
  static std::vector<Cluster> rows;
  return rows;
}

std::vector<Cluster> builtinRows() {
  const auto regions = brand::BuiltinEndpoints().LumbraRegions;
  const char* zh[] = {"（中国）", "（国际）", ""};
  const char* en[] = {" (China)", " (International)", ""};
  std::vector<Cluster> out;
  for (size_t i = 0; i < regions.size() && i < 3; i++)
    out.push_back({normHost(regions[i].Host), regions[i].Domain + zh[i], regions[i].Domain + en[i], false, false});
  return out;
}

struct capEntry {
  std::optional<SystemInfo> info;
  std::chrono::steady_clock::time_point at;
};
std::mutex capMu;
std::map<std::string, capEntry>& capCache() {  // guarded by capMu
  static std::map<std::string, capEntry> cache;
  return cache;
}
// Moves after every change of capCache or warming, so that a thread's own
// copy of an answer is trusted only while it stays.
std::atomic<uint64_t> capGen{1};

const Capability* findCapability(const SystemInfo& info, std::string_view name) {
  for (const auto& [k, v] : info.capabilities)
    if (base::EqualFold(k, name)) return &v;
  return nullptr;
}

}  // namespace

std::string Cluster::Name() const { return i18n::T(NameZh, NameEn); }

std::vector<Cluster> AllClusters() {
  std::vector<Cluster> out = builtinRows();
  const std::string def = DefaultHost();
  if (std::none_of(out.begin(), out.end(), [&](const Cluster& c) { return c.Host == def; })) {
    const std::string shown = brand::WithoutScheme(def);
    out.push_back({def, shown, shown, false, false});
  }
  std::lock_guard<std::mutex> lock(regionMu);
  const auto& custom = customRows();
  out.insert(out.end(), custom.begin(), custom.end());
  return out;
}

std::optional<Cluster> ClusterOf(const std::string& host) {
  const std::string h = normHost(host);
  for (Cluster& c : AllClusters())
    if (c.Host == h) return std::move(c);
  return std::nullopt;
}

void SetCustom(const std::map<std::string, std::string>& hosts) {
  std::vector<Cluster> rows;
  for (const auto& [host, label] : hosts) {
    Cluster c;
    c.Host = normHost(host);
    c.NameZh = c.NameEn = label.empty() ? brand::WithoutScheme(c.Host) : label;
    c.Custom = true;
    rows.push_back(std::move(c));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Cluster& a, const Cluster& b) { return a.Host < b.Host; });
  std::lock_guard<std::mutex> lock(regionMu);
  customRows() = std::move(rows);
}

base::Result<SystemInfo> FetchSystemInfo(const base::Context& ctx, const std::string& host) {
  // No headers of our own, no token; ctx is the only limit.
  static const httpc::Client http = httpc::NewClient(std::chrono::milliseconds(0));
  PELMAR_ASSIGN(httpc::Response resp, http.Get(ctx, normHost(host) + "/api/tr/system_info"));
  // Only 200 describes the host.
  if (resp.status != 200) return base::IOError(base::Format("system_info: HTTP %d", resp.status));
  // The description in "data", or at the top level.
  PELMAR_ASSIGN(bj::value v, base::json::Parse(resp.body));
  const bj::value* body = &v;
  if (v.is_object())
    if (const bj::value* d = v.as_object().if_contains("data"); d && !d->is_null()) body = d;
  SystemInfo info;
  PELMAR_TRY(base::json::Bind(*body, info));
  return info;
}

namespace {

// Reads the host's info again and stores it with the time of this reading
// (the last store wins); a failure keeps old.
std::optional<SystemInfo> readSystemInfo(const std::string& host, std::optional<SystemInfo> old) {
  auto got = FetchSystemInfo(base::Context::WithTimeout(base::Context::Background(), kInfoFetchLimit), host);
  std::optional<SystemInfo> info = got.ok() ? std::optional<SystemInfo>(std::move(*got)) : std::move(old);
  // Stored with the time of this reading; the last store wins.
  std::lock_guard<std::mutex> lock(capMu);
  capCache()[host] = capEntry{info, clock().Monotonic()};
  capGen.fetch_add(1, std::memory_order_release);
  return info;
}

// Hosts whose first reading WarmSystemInfo started and that has not ended.
std::set<std::string>& warming() {  // guarded by capMu
  static std::set<std::string> hosts;
  return hosts;
}

}  // namespace

namespace {

// What the last call of this thread found in the cache: the entry (or a
// first reading under way, which answers no info) as of capGen's value gen.
struct keptInfo {
  uint64_t gen = 0;
  std::string host;
  bool warming = false;
  capEntry entry;
};
thread_local keptInfo tInfo;

// The cached answer for a normalised host as of now, without reading; none
// when it is due for a reading (old then holds the info to keep on failure).
// The reference stays valid until this thread's next call.
const std::optional<SystemInfo>* cachedInfo(std::string_view host, std::optional<SystemInfo>& old) {
  static const std::optional<SystemInfo> none;
  const uint64_t gen = capGen.load(std::memory_order_acquire);
  if (tInfo.gen != gen || tInfo.host != host) {
    std::lock_guard<std::mutex> lock(capMu);
    tInfo.gen = capGen.load(std::memory_order_relaxed);
    tInfo.host.assign(host);
    auto& cache = capCache();
    auto it = cache.find(tInfo.host);
    tInfo.warming = it == cache.end() && warming().count(tInfo.host) > 0;
    tInfo.entry = it != cache.end() ? it->second : capEntry{std::nullopt, {}};
    if (it == cache.end() && !tInfo.warming) tInfo.gen = 0;  // nothing kept: read now, every time
  }
  if (tInfo.warming) return &none;
  if (tInfo.gen != 0) {
    const auto age = clock().Monotonic() - tInfo.entry.at;
    if (age < (tInfo.entry.info ? std::chrono::steady_clock::duration(kInfoFresh) : kNoInfoFresh))
      return &tInfo.entry.info;
  }
  old = tInfo.entry.info;
  return nullptr;
}

// systemInfo's answer: this thread's copy while it is fresh, else read into
// room. Valid until this thread's next call.
const std::optional<SystemInfo>& infoOf(const std::string& rawHost, std::optional<SystemInfo>& room) {
  // A fresh entry is the answer; a first reading under way answers no info.
  const std::string& host = keptNormHost(rawHost);
  std::optional<SystemInfo> old;
  if (const std::optional<SystemInfo>* info = cachedInfo(host, old)) return *info;
  // Read it again, outside the lock; a failure keeps the old info.
  room = readSystemInfo(std::string(host), std::move(old));
  return room;
}

}  // namespace

std::optional<SystemInfo> systemInfo(const std::string& host) {
  std::optional<SystemInfo> room;
  return infoOf(host, room);
}

void WarmSystemInfo(const std::string& rawHost, std::function<void()> first) {
  const std::string host = normHost(rawHost);
  {
    std::lock_guard<std::mutex> lock(capMu);
    if (capCache().count(host) || !warming().insert(host).second) return;
    capGen.fetch_add(1, std::memory_order_release);
  }
  std::thread([host, first = std::move(first)] {
    if (first) first();
    (void)readSystemInfo(host, std::nullopt);  // stored for every later caller
    std::lock_guard<std::mutex> lock(capMu);
    warming().erase(host);
    capGen.fetch_add(1, std::memory_order_release);
  }).detach();
}

bool Declares(const std::string& host, std::string_view capability) {
  std::optional<SystemInfo> room;
  const auto& info = infoOf(host, room);
  return info && findCapability(*info, capability);
}

bool Has(const std::string& host, std::string_view capability) {
  std::optional<SystemInfo> room;
  const auto& info = infoOf(host, room);
  if (!info || info->capabilities.empty()) return true;
  return findCapability(*info, capability) != nullptr;
}

double CreditRatio(const std::string& host) {
  std::optional<SystemInfo> room;
  const auto& info = infoOf(host, room);
  return info && info->edition == "quendor" ? 1.0 : 10.0;
}

// --- Client operations of this file -----------------------------------------------

base::Result<std::vector<OpsTemplate>> Client::OpsTemplates(const base::Context& ctx) const {
  bj::value v;
  PELMAR_TRY(send(ctx, "GET", "/api/p/ops_tpl_list", {}, nullptr, &v, token()));
  std::vector<OpsTemplate> list;
  if (v.is_object())
    if (const bj::value* l = v.as_object().if_contains("list")) PELMAR_TRY(base::json::Bind(*l, list, "list"));
  return list;
}

}  // namespace pelmar::lumbra
