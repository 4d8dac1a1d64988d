// The outbound HTTP client: one small blocking API over libcurl for every
// package that sends HTTP (start-up probe, release check, object storage, page
// proxies, function fetches, the browser manager, the desktop shell).
//
// A Client is an immutable, cheaply copied handle: make one (NewClient, or
// newFetchClient of policy.h for the outbound-address policy) and use it from
// any number of threads at once; each call runs its own transfer on the
// calling thread and blocks until the answer is complete, failed, or the
// Context ends. Redirects are followed by the client itself (at most 10
// requests in a chain); connections are made with a 10 s limit; only http and
// https are spoken. The proxy comes from HTTPS_PROXY/https_proxy (https),
// HTTP_PROXY/http_proxy (http), then ALL_PROXY/all_proxy, with NO_PROXY/no_proxy
// naming exceptions; localhost and loopback addresses are never proxied.
//
// libcurl stays inside client.cpp; this header is light.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"

namespace pelmar::httpc {

// Header fields: the same record the serving side uses.
using Header = http::Header;

// A request body read in pieces. Read fills up to n bytes and returns how many,
// 0 at the end; an error aborts the request with that error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  // The body as text; used when bodyReader is empty. POST, PUT and PATCH send
  // it even when empty (Content-Length: 0).
  std::string body;
  // The body as a reader, sent once, with bodySize bytes (-1: unknown, sent
  // chunked). A 307/308 redirect repeats the body only when reopenBody gives a
  // fresh reader of the same bytes; without it such a redirect is not followed
  // and its response is the answer.
  std::shared_ptr<Reader> bodyReader;
  int64_t bodySize = -1;
  std::function<std::shared_ptr<Reader>()> reopenBody;
};

struct Response {
  int status = 0;
  Header header;
  std::string body;  // the collected body (empty when streamed)
  std::string url;   // the URL that answered, after redirects
};

// Receives a streamed answer: onHead once with the final response's status and
// header fields, then onData with each piece of the body as it arrives. An
// error from either stops the transfer, and the call returns that error.
struct BodySink {
  std::function<base::Status(const Response&)> onHead;
  std::function<base::Status(std::string_view)> onData;
};

struct ClientOptions {
  // The whole request, redirects and body included; 0 means no limit.
  std::chrono::milliseconds timeout{0};
  // Runs on the exact remote address of every connection just before it is
  // opened ("1.2.3.4:443", "[2001:db8::1]:80"); an error refuses that address
  // and becomes the request's error when no other address connects.
  std::function<base::Status(const std::string& addr)> dialCheck;
  // Runs before a redirect to `url` is followed, while fewer than 10 requests
  // have been made in the chain; an error stops the chain with it.
  std::function<base::Status(const std::string& url)> checkRedirect;
};

// Bodies collected by Do are limited to this many bytes unless told otherwise.
inline constexpr size_t kDefaultBodyLimit = 64u << 20;

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends the request and collects the body. A body longer than maxBody fails
  // with a kTooLarge error. Failures carry the method and URL in the message
  // and keep their cause: Is(err, kCanceled) / kTimeout after the Context or
  // the time limit ended the call, the dial check's or redirect check's error
  // by identity. A status of 400 or more is an answer, not an error.
  base::Result<Response> Do(const base::Context& ctx, const Request& req,
                            size_t maxBody = kDefaultBodyLimit) const;

  // Sends the request and streams the answer into sink; the body is never
  // held whole. Returns the response without body.
  base::Result<Response> Stream(const base::Context& ctx, const Request& req,
                                const BodySink& sink) const;

  // GET of url, collected.
  base::Result<Response> Get(const base::Context& ctx, const std::string& url,
                             size_t maxBody = kDefaultBodyLimit) const;

  struct State;

 private:
  friend Client WithResolveForTest(const Client&, std::vector<std::string>);
  std::shared_ptr<const State> s_;
};

// A client without the outbound-address policy: for the service's loopback
// calls to itself and to the desktop shell, and for object storage.
Client NewClient(std::chrono::milliseconds timeout);

}  // namespace pelmar::httpc
