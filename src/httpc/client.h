// The outbound HTTP client: one small blocking API over libcurl for every
// package that sends HTTP (start-up probe, release check, object storage, page
// proxies, function fetches, the browser manager, the desktop shell).
//
// A Client is an immutable, cheaply copied handle: make one (NewClient, or
// newFetchClient of policy.h for the outbound-address policy) and use it from
// any number of threads at once; each call runs its own transfer on the
// calling thread and blocks until the answer is complete, failed, or the
// Context ends (Open hands the body back to be read as it arrives). Redirects
// are followed by the client itself (at most 10 requests in a chain);
// connections are made with a 10 s limit; only http and https are spoken. The
// proxy comes from HTTPS_PROXY/https_proxy (https), HTTP_PROXY/http_proxy
// (http), then ALL_PROXY/all_proxy, with NO_PROXY/no_proxy naming exceptions;
// localhost and loopback addresses are never proxied.
//
// Connections are kept: a transfer that ended cleanly leaves its connection in
// one process-wide pool, keyed by origin, proxy and name overrides, and the
// next request to that origin from any client reuses it. A client with a dial
// check reuses a kept connection only when its check passes the address that
// connection was made to.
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
#include "base/header.h"
#include "base/reader.h"

namespace pelmar::httpc {

// Header fields: the same record the serving side uses.
using Header = base::Header;

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  // The body as text; used when bodyReader is empty. POST, PUT and PATCH send
  // it even when empty (Content-Length: 0). Sent again as it is whenever the
  // request has to be repeated (a 307/308 redirect, a kept connection found
  // closed), and the same Request may be given to another call to retry it.
  std::string body;
  // The body as a reader, sent once, with bodySize bytes (-1: unknown, sent
  // chunked; a reader that ends before bodySize bytes fails the request).
  // Repeating the request (a 307/308 redirect, a kept connection found closed)
  // takes a fresh reader of the same bytes from reopenBody; without it such a
  // redirect is not followed (its response is the answer) and the request
  // fails instead of being repeated.
  std::shared_ptr<base::Reader> bodyReader;
  int64_t bodySize = -1;
  std::function<std::shared_ptr<base::Reader>()> reopenBody;
};

struct Response {
  int status = 0;
  std::string reason;  // the status line's reason phrase, as sent
  Header header;
  std::string body;  // the collected body (empty when streamed)
  std::string url;   // the URL that answered, after redirects
};

// The answer of Open: the final response's head, and its body to be read as
// it arrives. The body reader holds the connection until destroyed, reads
// under the Context given to Open, and fails with the transfer's error (the
// method and URL in its message) when the transfer breaks off; it is not
// thread-safe. A connection is kept for reuse only when the body was read to
// its end.
struct Opened {
  Response response;  // body empty
  std::unique_ptr<base::Reader> body;
};

// Receives a streamed answer: onHead once with the final response's status and
// header fields, then onData with each piece of the body as it arrives. An
// error from either stops the transfer, and the call returns that error.
struct BodySink {
  std::function<base::Status(const Response&)> onHead;
  std::function<base::Status(std::string_view)> onData;
};

// Time limits beyond a year are a year.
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
  // False: a redirect is not followed but is the answer (for signed requests,
  // whose signature does not hold for another address).
  bool followRedirects = true;
  // Header fields removed (names compared without regard to case) before a
  // redirect is followed, beyond the credentials always removed on a move to
  // another site.
  std::vector<std::string> redirectDrop;
  // Kept connections of one origin left in the pool by this client's
  // requests: at most idlePerHost, each reused only within idleTimeout of its
  // last use (0: libcurl's own limit, 118 s).
  size_t idlePerHost = 4;
  std::chrono::milliseconds idleTimeout{0};
  // How long the answer's head may take once the request is sent (its body
  // included), for each request of a redirect chain; 0 means no limit beyond
  // timeout. Fails with a kTimeout error. The body may then take as long as
  // timeout and the Context allow (a stream of events).
  std::chrono::milliseconds headerTimeout{0};
  // A file of PEM certificates that https servers are checked against instead
  // of the system's roots (a private certificate authority); empty: the
  // system's roots.
  std::string caFile;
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
  base::Result<Response> Do(const base::Context& ctx, const Request& req, size_t maxBody = kDefaultBodyLimit) const;

  // Sends the request and streams the answer into sink; the body is never
  // held whole. Returns the response without body.
  base::Result<Response> Stream(const base::Context& ctx, const Request& req, const BodySink& sink) const;

  // Sends the request and returns once the final answer's head is in; the
  // body is then read from the returned reader at the caller's pace (at most
  // a few hundred KiB are held ahead of the reader). Errors as Do.
  base::Result<Opened> Open(const base::Context& ctx, const Request& req) const;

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
