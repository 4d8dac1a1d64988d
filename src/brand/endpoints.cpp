/*
 * Supplies the outside addresses from one constant record and, in builds with PELMAR_TEST_HOOKS,
 * lays a JSON file over a copy of it. The public calls read the setting each time: an empty one
 * leads straight to the constant record, any other to a one-entry cache keyed by the file's path.
 * That cache is shared by all threads, so its mutex is held until the caller's result has been
 * copied out.
 */
#include "brand/endpoints.h"

#ifdef PELMAR_TEST_HOOKS
#include <mutex>
#include <utility>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#endif

namespace pelmar::brand {
namespace {

const Endpoints& builtin() {
  // Built once on first use, which the language makes thread-safe, and deliberately never deleted,
  // so references stay valid even while other statics are being destroyed at exit.
  static const Endpoints* e =
      new Endpoints{{
                        {"https://lumbra.cn", "lumbra.cn"},
                        {"https://lumbra.com", "lumbra.com"},
                        {"https://quendor.com", "quendor.com"},
                    },
                    {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
                     "https://openidconnect.googleapis.com/v1/userinfo"},
                    "https://graph.facebook.com/v26.0",
                    "",
                    "https://graph.threads.net"};
  return *e;
}

#ifdef PELMAR_TEST_HOOKS
struct regionFile {
  std::string host;
  std::string domain;
};
// The pointer argument only selects the overload by type; its value is not used.
constexpr auto JSONMembers(const regionFile*) {
  using namespace base::json;
  return Members(Member("host", &regionFile::host), Member("domain", &regionFile::domain));
}
struct googleFile {
  std::string auth;
  std::string token;
  std::string userinfo;
};
constexpr auto JSONMembers(const googleFile*) {
  using namespace base::json;
  return Members(Member("auth", &googleFile::auth), Member("token", &googleFile::token),
                 Member("userinfo", &googleFile::userinfo));
}
// Keys missing from the file leave their strings empty, and overridden() takes empty as not given.
struct endpointsFile {
  std::vector<regionFile> lumbra_regions;
  googleFile google;
  std::string facebook_graph;
  std::string facebook_app_id;
  std::string threads_graph;
};
constexpr auto JSONMembers(const endpointsFile*) {
  using namespace base::json;
  return Members(Member("lumbra_regions", &endpointsFile::lumbra_regions), Member("google", &endpointsFile::google),
                 Member("facebook_graph", &endpointsFile::facebook_graph),
                 Member("facebook_app_id", &endpointsFile::facebook_app_id),
                 Member("threads_graph", &endpointsFile::threads_graph));
}

Endpoints overridden(const std::string& path) {
  Endpoints e = builtin();
  auto text = base::ReadFile(path);
  endpointsFile f;
  // The order matters: the text is dereferenced only if reading succeeded. Either failure gives
  // the complete built-in record, not a half-filled one.
  if (!text.ok() || !base::json::Decode(*text, f).ok()) {
    base::Logf("测试地址文件 %s 读不了，用内置地址", path);
    return e;
  }
  // Stops at the shorter list, so surplus rows are ignored and the number of regions never
  // changes; LumbraRegions[0] therefore always exists for BuiltinLumbraHost.
  for (size_t i = 0; i < f.lumbra_regions.size() && i < e.LumbraRegions.size(); i++) {
    const regionFile& r = f.lumbra_regions[i];
    // A row without a host keeps the built-in region but still uses up its position, so the next
    // row applies to the next region.
    if (r.host.empty()) continue;
    e.LumbraRegions[i] = {r.host, r.domain.empty() ? WithoutScheme(r.host) : r.domain};
  }
  // An empty string in the file can't blank out an address; it simply keeps the built-in one.
  for (auto [given, into] :
       {std::pair{&f.google.auth, &e.Google.Auth}, std::pair{&f.google.token, &e.Google.Token},
        std::pair{&f.google.userinfo, &e.Google.Userinfo}, std::pair{&f.facebook_graph, &e.FacebookGraph},
        std::pair{&f.facebook_app_id, &e.FacebookAppID}, std::pair{&f.threads_graph, &e.ThreadsGraph}})
    if (!given->empty()) *into = *given;
  return e;
}

std::mutex overrideMu;
std::string overridePath;  // guarded by overrideMu
Endpoints overrideRead;    // guarded by overrideMu

// The override file's record; overrideMu is held.
const Endpoints& overriddenLocked(const std::string& path) {
  // Only a different path causes a read. Edits to the file under the same path go unnoticed, and a
  // failed read is remembered too. The initial empty path never matches, as callers handle an
  // empty setting first.
  if (path != overridePath) {
    overrideRead = overridden(path);
    overridePath = path;
  }
  return overrideRead;
}
#endif

}  // namespace

Endpoints BuiltinEndpoints() {
#ifdef PELMAR_TEST_HOOKS
  std::string path = base::Getenv("PELMAR_TEST_ENDPOINTS");
  if (path.empty()) return builtin();
  std::lock_guard<std::mutex> lock(overrideMu);
  // The result is copied before the lock is released; the reference itself must not outlive the
  // lock, since another path would overwrite the record.
  return overriddenLocked(path);
#else
  return builtin();
#endif
}

std::string BuiltinLumbraHost() {
#ifdef PELMAR_TEST_HOOKS
  std::string path = base::Getenv("PELMAR_TEST_ENDPOINTS");
  if (path.empty()) return builtin().LumbraRegions[0].Host;
  std::lock_guard<std::mutex> lock(overrideMu);
  return overriddenLocked(path).LumbraRegions[0].Host;
#else
  return builtin().LumbraRegions[0].Host;
#endif
}

bool TestHooks() {
#ifdef PELMAR_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

std::string WithoutScheme(std::string_view host) {
  if (host.substr(0, 8) == "https://") host.remove_prefix(8);
  if (host.substr(0, 7) == "http://") host.remove_prefix(7);
  return std::string(host);
}

}  // namespace pelmar::brand
