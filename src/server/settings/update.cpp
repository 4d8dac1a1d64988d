// The release check, the version panel (GET settings/version) and the update
// notice of the status answer.
#include "server/settings/update.h"
#include "server/handler_names.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>

#include <boost/json.hpp>

#include "auth/user.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_same.h"
#include "brand/brand.h"
#include "httpc/client.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/reply.h"
#include "version/version.h"

namespace pelmar::server::settings {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kFreshFor = std::chrono::minutes(60);
constexpr auto kRetryAfter = std::chrono::minutes(5);
constexpr auto kFeedDeadline = std::chrono::seconds(10);
constexpr const char* kDefaultFeed = "https://pelmar.dev/update.json";

struct releaseCache {
  std::mutex mu;
  std::optional<updateInfo> info;         // guarded by mu: the last good release
  std::string err;                        // guarded by mu: the last attempt's error text
  std::optional<Clock::time_point> last;  // guarded by mu: the last attempt
  // Moves, under mu, with every change of the three; read without it.
  std::atomic<uint64_t> generation{1};
};

releaseCache& cache() {
  static releaseCache c;
  return c;
}

// Set while a check started by the update notice runs.
std::atomic<bool> g_noticeCheck{false};

// One read of the feed.
base::Result<updateInfo> fetchRelease(const base::Context& ctx) {
  base::Context limited = base::Context::WithTimeout(ctx, kFeedDeadline);
  httpc::Client client = httpc::NewClient(std::chrono::milliseconds(0));
  PELMAR_ASSIGN(httpc::Response resp, client.Get(limited, updateURL()));
  if (resp.status != 200) return i18n::Errorf("HTTP %d", "HTTP %d", resp.status);
  // The first JSON value of the body is the record.
  auto v = base::json::ParseFirst(resp.body);
  if (!v.ok()) return base::Invalid("update.json: " + v.error().Message());
  updateInfo info;
  PELMAR_TRY(base::json::Bind(*v, info));
  return info;
}

}  // namespace

std::string updateURL() {
  std::string url = brand::Env("UPDATE_URL");
  return url.empty() ? kDefaultFeed : url;
}

std::pair<std::optional<updateInfo>, std::string> latestRelease(const base::Context& ctx, bool force) {
  releaseCache& c = cache();
  // A recent attempt answers from the cache.
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (!force && c.last) {
      auto age = Clock::now() - *c.last;
      if (age < (c.err.empty() ? Clock::duration(kFreshFor) : Clock::duration(kRetryAfter))) return {c.info, c.err};
    }
  }
  // The feed, without the lock.
  base::Result<updateInfo> got = fetchRelease(ctx);
  // The result.
  std::lock_guard<std::mutex> lock(c.mu);
  c.last = Clock::now();
  c.generation.fetch_add(1, std::memory_order_release);
  if (got.ok() && !got->version.empty()) {
    c.info = *got;
    c.err.clear();
    return {c.info, ""};
  }
  c.err = got.ok() ? i18n::T("官网的版本信息是空的", "The website's version info is empty") : got.error().Message();
  return {c.info, c.err};
}

std::optional<std::vector<long long>> versionParts(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::vector<long long> parts;
  size_t i = 0;
  while (i < v.size()) {
    if (v[i] == '.' || v[i] == '-') {
      i++;
      continue;
    }
    size_t j = v.find_first_of(".-", i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view field = v.substr(i, j - i);
    long long n = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    parts.push_back(n);
    i = j;
  }
  if (parts.size() < 3) return std::nullopt;
  return parts;
}

bool newerVersion(std::string_view a, std::string_view b) {
  auto pa = versionParts(a), pb = versionParts(b);
  if (!pa || !pb) return false;
  size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; i++) {
    long long x = i < pa->size() ? (*pa)[i] : 0;
    long long y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

void resetReleaseCache() {
  releaseCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.info.reset();
  c.err.clear();
  c.last.reset();
  c.generation.fetch_add(1, std::memory_order_release);
}

namespace {

// GET settings/version (?refresh=1 forces a fresh check).
void apiServerVersion(http::ResponseWriter& w, http::Request& r) {
  const bool force = r.Query().Get("refresh") == "1";
  auto [info, err] = latestRelease(r.ctx, force);
  const std::string current = version::Version();
  bj::object o;
  o["current"] = current;
  o["newer"] = false;
  o["error"] = err;
  o["upgrade"] = "cd pelmar && git pull\ndocker build -t pelmar/pelmar:latest .\ncd deploy && docker compose up -d";
  o["comparable"] = versionParts(current).has_value();
  if (info) {
    o["latest"] = info->version;
    o["published_at"] = info->published_at;
    auto it = info->notes_i18n.find(i18n::Locale());
    o["notes"] = it != info->notes_i18n.end() && !it->second.empty() ? it->second : info->notes;
    o["newer"] = newerVersion(info->version, current);
  }
  writeJSON(w, o);
}

// The status answer's notice of a newer release, for administrators of a
// server deployment; it starts a background check when the cache is old.
// Each thread keeps the notice it made last and makes it again only after
// the cache has changed.
KeptStatusValue updateNotice(const Server& s, const http::Request& r) {
  // Administrators of a server deployment only.
  const auth::User* user = auth::UserOf(r);
  if (!configOf(s)->Server || !user || user->role != "admin") return {};
  struct keptNotice {
    uint64_t generation = 0;  // of the cache
    std::optional<Clock::time_point> last;
    bj::value notice;
    uint64_t serial = 0;  // moves with every other notice
  };
  thread_local keptNotice k;
  releaseCache& c = cache();
  if (c.generation.load(std::memory_order_acquire) != k.generation) {
    std::optional<updateInfo> info;
    {
      std::lock_guard<std::mutex> lock(c.mu);
      info = c.info;
      k.last = c.last;
      k.generation = c.generation.load(std::memory_order_relaxed);
    }
    // A newer cached release.
    bj::value notice = nullptr;
    if (const std::string current = version::Version(); info && newerVersion(info->version, current))
      notice = bj::object{{"current", current}, {"latest", info->version}};
    if (k.serial == 0 || !base::json::SameJSON(notice, k.notice)) {
      k.notice = std::move(notice);
      ++k.serial;
    }
  }
  // An old cache is renewed in the background; this answer does not wait.
  if (!k.last || Clock::now() - *k.last > kFreshFor) {
    bool clear = false;
    if (!g_noticeCheck.load() && g_noticeCheck.compare_exchange_strong(clear, true)) {
      startTask(s, [](const Server&, const base::Context& ctx) {
        latestRelease(ctx, false);  // the result lands in the cache
        g_noticeCheck = false;
      });
    }
  }
  if (k.notice.is_null()) return {};
  return {&k.notice, k.serial};
}

}  // namespace

void registerUpdate(Registry& r) {
  r.api[kApiServerVersion] = [](const Server&, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiServerVersion(w, req);
  };
  r.keptStatus[kUpdateNotice] = updateNotice;
}

}  // namespace pelmar::server::settings
