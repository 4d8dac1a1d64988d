// The outbound web requests of runs (the Fetch and Download hooks of the open
// project, and the provider requests of ctx.llm.fetch): http and https only,
// under the service's outbound-address policy, with the user agent
// "Velmont-local-function" unless the request sets its own.
//
// A plain fetch keeps at most kMaxFetchBody bytes of the answer (Truncated
// beyond, or when the body broke off) within 90 s on the caller's context and
// the client's whole-exchange limit; a streamed fetch waits 120 s for the
// answer's head and hands the body back open, giving up after 60 s without
// data. A download streams to disk, at most kMaxDownload bytes, and leaves no
// file behind when it fails.
//
// No shared state: any thread, any number at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/reader.h"

namespace pelmar::httpc {

inline constexpr size_t kMaxFetchBody = 10u << 20;
inline constexpr int64_t kMaxDownload = int64_t(2) << 30;
inline constexpr const char* kUserAgent = "Velmont-local-function";

// An outbound web request of a run (the Fetch hook of a function run).
struct FetchRequest {
  std::string URL;
  std::string Method;
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::string BodyFile;  // a local file sent as the body instead of Body
  int64_t BodySize = 0;  // that file's size
  bool Stream = false;   // the answer's body is handed back open as Stream
};

struct FetchResponse {
  int Status = 0;
  std::string StatusText;
  std::string URL;  // the final address
  std::map<std::string, std::string> Headers;
  std::string Body;
  int64_t TTFBMs = 0;  // milliseconds to the first byte
  int64_t TotalMs = 0;
  bool Truncated = false;  // the body was cut at the size limit
  // The open body when Stream was asked for; whoever takes the response
  // closes it (by dropping it).
  std::shared_ptr<base::Reader> Stream;
};

struct FetchOptions {
  bool allowPrivate = false;  // private and loopback addresses may be reached
  // The whole exchange of a plain fetch or a download (connect, redirects, body).
  std::chrono::milliseconds whole{std::chrono::seconds(30)};
  // Header fields dropped when a redirect is followed (a provider's key).
  std::vector<std::string> redirectDrop;
  int64_t maxDownload = kMaxDownload;  // the largest download, in bytes
  base::Clock* clock = nullptr;        // the streamed fetch's timers; the system clock when null
};

// One request. Every status is an answer; response header names are in
// lower case with their first value.
base::Result<FetchResponse> PolicyFetch(const base::Context& ctx, const FetchRequest& req, const FetchOptions& o);

// GET of url into the file dest (created or replaced, mode 0600); answers the
// response's Content-Type. A status outside 200-299 is "Got %d" and leaves
// dest untouched.
base::Result<std::string> PolicyDownload(const base::Context& ctx, const std::string& url, const std::string& dest,
                                         const FetchOptions& o);

// The host of an http or https address without port or brackets; none for
// any other address.
std::optional<std::string> HTTPHost(const std::string& url);

}  // namespace pelmar::httpc
