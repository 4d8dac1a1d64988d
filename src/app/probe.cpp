// The probe that tells whether a Pelmar service answers at an address: one
// GET of its status through the service's own loopback client, bounded by
// one time limit.
#include <chrono>
#include <string>

#include "app/app.h"
#include "base/context.h"
#include "base/format.h"
#include "httpc/client.h"

namespace pelmar::app {
namespace {

constexpr std::chrono::milliseconds kProbeLimit{1000};
// The status answer's body is not looked at; a service's is small.
constexpr size_t kMaxBody = 1u << 20;

// True when the answer carries a non-empty X-Velmont or X-Pelmar header.
bool marksPelmar(const httpc::Response& res) {
  return !base::TrimSpace(res.header.Get("X-Velmont")).empty() || !base::TrimSpace(res.header.Get("X-Pelmar")).empty();
}

}  // namespace

bool Running(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(addr.substr(0, colon));
  const std::string port(addr.substr(colon + 1));
  // A service listening on every address answers on loopback, directly.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  httpc::Request req;
  req.url = "http://" + host + ":" + port + "/_velmont/api/status";
  req.header.Set("X-Velmont", "1");
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kProbeLimit);
  auto res = httpc::NewClient(kProbeLimit).Do(ctx, req, kMaxBody);
  return res.ok() && marksPelmar(*res);
}

}  // namespace pelmar::app
