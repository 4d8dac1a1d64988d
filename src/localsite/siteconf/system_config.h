// The render configuration in use by one renderer: the platform's (asked for
// at most every 10 minutes, kept on disk as system-<8 hex>.json in the
// renderer's cache folder), else the disk copy, else the built-in one.
//
// get() never fails and is safe from any thread: its lock (mu) is held for
// the whole call, the platform request included (at most 10 seconds), so
// concurrent builds of one renderer wait for one fetch.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "localsite/siteconf/render_config.h"

namespace pelmar::localsite::siteconf {

struct FetchOptions {
  // Lets a plain-http platform address through when its host is loopback
  // (tests' fake platform); every other address must be https.
  bool allowLoopbackHTTP = false;
  std::chrono::milliseconds limit{10000};  // the whole call, both paths
};

// GET <apiHost>/api/tr/system_info, then /api/r/system_info, for the member
// render_config; the first answer that is 200, decodes and has a non-empty
// import_map wins, else the failure of the last attempt. An address that is
// not https (see FetchOptions) is refused before anything is sent.
base::Result<RenderConfig> fetchRenderConfig(const base::Context& ctx, const std::string& apiHost,
                                             const FetchOptions& opts = {});

// The first 4 bytes of the SHA-256 of the host text, as 8 hexadecimal digits.
std::string hostKey(const std::string& apiHost);

// The disk copy of a renderer: <cacheDir>/system-<hostKey(apiHost)>.json.
std::string systemConfigPath(const std::string& cacheDir, const std::string& apiHost);

// How the platform is asked: fetchRenderConfig in the program.
using PlatformFetch = std::function<base::Result<RenderConfig>(const base::Context&, const std::string& apiHost)>;

class SystemConfig {
 public:
  // file: the disk copy (<cache>/system-<hostKey(apiHost)>.json).
  SystemConfig(std::string apiHost, std::string cdn, std::string file, PlatformFetch fetch,
               base::Clock& clock = base::SystemClock());
  SystemConfig(const SystemConfig&) = delete;
  SystemConfig& operator=(const SystemConfig&) = delete;

  RenderConfig get(const base::Context& ctx);

 private:
  const std::string apiHost_, cdn_, file_;
  const PlatformFetch fetch_;
  base::Clock& clock_;
  std::mutex mu;
  std::optional<RenderConfig> cfg;           // guarded by mu
  std::chrono::system_clock::time_point at;  // guarded by mu: when cfg was taken
};

}  // namespace pelmar::localsite::siteconf
