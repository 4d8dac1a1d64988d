/*
 * Fetches the render configuration from the platform and holds one in memory for each
 * SystemConfig. get() answers from memory while that is fresh, otherwise asks through fetch_, and
 * on failure falls back to what is held, then to the disk copy, then to the built-in one. A
 * successful fetch renews the memory and tries to renew the disk copy. The time in at decides when
 * the platform is asked next.
 */
#include "localsite/siteconf/system_config.h"

#include <boost/url/parse.hpp>

#include <filesystem>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "httpc/client.h"
#include "httpc/policy.h"
#include "i18n/i18n.h"

namespace pelmar::localsite::siteconf {
namespace {

constexpr auto kFresh = std::chrono::minutes(10);
constexpr auto kRetry = std::chrono::minutes(1);
constexpr size_t kMaxBody = 4u << 20;

struct SystemInfo {
  RenderConfig render_config;
};
constexpr auto JSONMembers(const SystemInfo*) {
  using namespace pelmar::base::json;
  return Members(Member("render_config", &SystemInfo::render_config));
}

// Accepts localhost in any case, IPv4 addresses starting with 127 and the IPv6 address ::1.
// Brackets are cut off first: [::1] has 5 characters and substr(1, 3) leaves ::1. Other names give
// false.
bool loopbackHost(const std::string& host) {
  if (base::EqualFold(host, "localhost")) return true;
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::optional<httpc::IP> ip = httpc::IP::Parse(h);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  return *ip == *httpc::IP::Parse("::1");
}

// Used for the first address and for redirect targets. Text that doesn't parse as a full URI with
// a scheme is refused like plain http.
base::Status checkAddress(const std::string& apiHost, const FetchOptions& opts) {
  auto u = boost::urls::parse_uri(apiHost);
  if (u) {
    std::string scheme = base::ToLower(std::string(u->scheme()));
    if (scheme == "https") return base::Ok();
    if (scheme == "http" && opts.allowLoopbackHTTP && loopbackHost(std::string(u->host()))) return base::Ok();
  }
  return i18n::KindErrorf(base::Kind::kRefused, "平台地址得是 https 的：%s", "The platform address must use https: %s",
                          apiHost);
}

}  // namespace

// The text is hashed as given, so an address with a trailing slash has another key than the same
// one without.
std::string hostKey(const std::string& apiHost) { return base::SHA256Hex(apiHost).substr(0, 8); }

std::string systemConfigPath(const std::string& cacheDir, const std::string& apiHost) {
  return (std::filesystem::path(cacheDir) / ("system-" + hostKey(apiHost) + ".json")).string();
}

base::Result<RenderConfig> fetchRenderConfig(const base::Context& ctx, const std::string& apiHost,
                                             const FetchOptions& opts) {
  PELMAR_TRY(checkAddress(apiHost, opts));
  // One deadline spans both paths: with 10 seconds, a first attempt that takes 7 leaves 3 for the
  // second.
  base::Context limited = base::Context::WithTimeout(ctx, opts.limit);
  httpc::ClientOptions co;
  co.timeout = opts.limit;
  // A redirect may not leave https either.
  co.checkRedirect = [opts](const std::string& url) { return checkAddress(url, opts); };
  httpc::Client client(co);
  std::string root = apiHost;
  while (!root.empty() && root.back() == '/') root.pop_back();
  // Each failing branch sets this before moving on, so it holds an error when the loop runs out.
  std::optional<base::Error> last;
  for (const char* path : {"/api/tr/system_info", "/api/r/system_info"}) {
    httpc::Request req;
    req.url = root + path;
    base::Result<httpc::Response> resp = client.Do(limited, req, kMaxBody);
    if (!resp.ok()) {
      last = resp.error();
      continue;
    }
    if (resp->status != 200) {
      last = base::Errorf("%s: HTTP %d", path, resp->status);
      continue;
    }
    SystemInfo info;
    if (base::Status st = base::json::Decode(resp->body, info); !st.ok()) {
      last = base::Errorf("%s: %w", path, st.error());
      continue;
    }
    // An empty map counts as a failure, else get() would hold it for ten minutes and write it over
    // the disk copy.
    if (info.render_config.import_map.empty()) {
      last = base::Errorf("%s: render_config.import_map is empty", path);
      continue;
    }
    return info.render_config;
  }
  return *last;
}

SystemConfig::SystemConfig(std::string apiHost, std::string cdn, std::string file, PlatformFetch fetch,
                           base::Clock& clock)
    : apiHost_(std::move(apiHost)),
      cdn_(std::move(cdn)),
      file_(std::move(file)),
      fetch_(std::move(fetch)),
      clock_(clock) {}

RenderConfig SystemConfig::get(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu);
  const auto now = clock_.Now();
  if (apiHost_.empty()) {
    // Without a platform the built-in configuration is held for good.
    if (!cfg) cfg = builtinRenderConfig(cdnOrDefault(cdn_));
    return *cfg;
  }
  if (cfg && now - at < kFresh) return *cfg;
  base::Result<RenderConfig> got = fetch_(ctx, apiHost_);
  if (got.ok()) {
    cfg = *got;
    // Cleared before the copy is written, so memory and disk agree.
    cfg->CDN.clear();
    at = now;
    // A disk copy that cannot be written only costs the fallback.
    const std::filesystem::path p(file_);
    if (base::MkdirAll(p.parent_path(), 0755).ok())
      (void)base::WriteFileAtomic(p, base::json::WriteFile(base::json::ToValue(*cfg)), 0644);
    return *cfg;
  }
  // Keep what is held, however old; the next call asks again.
  if (cfg) return *cfg;
  // Fall back, and ask the platform again a minute from now.
  RenderConfig disk;
  base::Result<std::string> text = base::ReadFile(file_);
  if (text.ok() && base::json::Decode(*text, disk).ok() && !disk.import_map.empty()) {
    disk.CDN.clear();
    cfg = std::move(disk);
  } else {
    cfg = builtinRenderConfig(cdn_);
  }
  // Dates the fallback 9 minutes back: after 59 seconds its age is 9:59 and it is still used,
  // after 60 it reaches 10 minutes and the platform is asked.
  at = now - (kFresh - kRetry);
  return *cfg;
}

}  // namespace pelmar::localsite::siteconf
