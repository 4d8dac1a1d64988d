#include "brand/endpoints.h"

#ifdef PELMAR_TEST_HOOKS
#include <mutex>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#endif

namespace pelmar::brand {
namespace {

Endpoints builtin() {
  return Endpoints{{
      {"https://lumbra.cn", "lumbra.cn"},
      {"https://lumbra.com", "lumbra.com"},
      {"https://quendor.com", "quendor.com"},
  }};
}

#ifdef PELMAR_TEST_HOOKS
struct regionFile {
  std::string host;
  std::string domain;
};
constexpr auto JSONMembers(const regionFile*) {
  using namespace base::json;
  return Members(Member("host", &regionFile::host), Member("domain", &regionFile::domain));
}
struct endpointsFile {
  std::vector<regionFile> lumbra_regions;
};
constexpr auto JSONMembers(const endpointsFile*) {
  using namespace base::json;
  return Members(Member("lumbra_regions", &endpointsFile::lumbra_regions));
}

std::string withoutScheme(std::string h) {
  if (size_t at = h.find("://"); at != std::string::npos) h.erase(0, at + 3);
  return h;
}

Endpoints overridden(const std::string& path) {
  Endpoints e = builtin();
  auto text = base::ReadFile(path);
  endpointsFile f;
  if (!text.ok() || !base::json::Decode(*text, f).ok()) {
    base::Logf("测试地址文件 %s 读不了，用内置地址", path);
    return e;
  }
  for (size_t i = 0; i < f.lumbra_regions.size() && i < e.LumbraRegions.size(); i++) {
    const regionFile& r = f.lumbra_regions[i];
    if (r.host.empty()) continue;
    e.LumbraRegions[i] = {r.host, r.domain.empty() ? withoutScheme(r.host) : r.domain};
  }
  return e;
}
#endif

}  // namespace

Endpoints BuiltinEndpoints() {
#ifdef PELMAR_TEST_HOOKS
  static std::mutex mu;
  static std::string readPath;  // guarded by mu
  static Endpoints read;        // guarded by mu
  std::string path = base::Getenv("PELMAR_TEST_ENDPOINTS");
  if (path.empty()) return builtin();
  std::lock_guard<std::mutex> lock(mu);
  if (path != readPath) {
    read = overridden(path);
    readPath = path;
  }
  return read;
#else
  return builtin();
#endif
}

bool TestHooks() {
#ifdef PELMAR_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

}  // namespace pelmar::brand
