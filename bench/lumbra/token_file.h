// The benchmarks' token files, written as the token store writes them.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/file.h"
#include "base/format.h"
#include "lumbra/host.h"
#include "lumbra/token.h"

namespace pelmar::bench {

// An OAuth token file of host (client "c-bench") whose access token has
// `left` to go.
inline void putToken(const std::string& host, const std::string& access, const std::string& refresh,
                     std::chrono::seconds left) {
  boost::json::object o{{"host", lumbra::normHost(host)},
                        {"client_id", "c-bench"},
                        {"access_token", access},
                        {"refresh_token", refresh},
                        {"expiry", base::RFC3339Nano(std::chrono::system_clock::now() + left, false)}};
  std::filesystem::create_directories(std::filesystem::path(lumbra::oauthPath(host)).parent_path());
  (void)base::WriteFileAtomic(lumbra::oauthPath(host), boost::json::serialize(o),
                              0600);  // a failure shows as a failed read
}

}  // namespace pelmar::bench
