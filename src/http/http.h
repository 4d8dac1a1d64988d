// The HTTP serving layer: requests, response writers, handlers, the Go-style
// multiplexer and the server.
//
// The server waits for connections' requests in one event loop (epoll) and
// serves each request on a thread with blocking reads and writes: a Handler is
// an ordinary function that may block (files, SQLite, outbound HTTP); idle
// keep-alive connections hold no thread. A ResponseWriter belongs to one
// request and is used only by the thread serving it. Streams (server-sent
// events) write and Flush(); the request's Context is cancelled when the client
// goes away or the server shuts down, so a streaming handler ends promptly.
//
// Beast and Asio stay inside http's .cpp files; this header is light.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/header.h"
#include "base/reader.h"

namespace pelmar::http {

class Server;
namespace internal {
struct LoopThreads;
LoopThreads LoopThreadsOf(const Server& s);
}  // namespace internal

// Header fields with case-insensitive names, keeping each name's first spelling.
using Header = base::Header;

// Decoded query parameters, as Go's url.Values.
class Values {
 public:
  // Pairs with a bad escape or a ";" are skipped; *clean (when given) tells
  // whether none was (Go's url.ParseQuery gives an error then).
  static Values Parse(std::string_view rawQuery, bool* clean = nullptr);
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  // Keys sorted, "k=v&k2=v2" with QueryEscape (space as "+").
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>>& All() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// The first value of key in a raw query, as Values::Parse(rawQuery).Get(key)
// gives it (empty when absent), without decoding the other pairs.
std::string QueryValue(std::string_view rawQuery, std::string_view key);

std::string QueryEscape(std::string_view s);
// A header name in canonical form, as Go's http package keeps it: the first
// letter and each letter after a hyphen upper case, the others lower
// ("content-type" is "Content-Type"). A name holding a space or a byte that
// may not stand in a header name is returned as it is.
std::string CanonicalHeaderKey(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);
// Escapes a path as Go's url.PathEscape does (keeps "/" only when keepSlash).
// With keepSlash the text is escaped as a whole path, as Go's URL.EscapedPath
// does: "/", ";" and "," stay as they are.
std::string PathEscape(std::string_view s, bool keepSlash = false);
base::Result<std::string> PathUnescape(std::string_view s);

struct Request {
  std::string method;      // "GET", ...
  std::string target;      // the request target as received ("/a%20b?x=1")
  std::string path;        // the decoded path ("/a b")
  std::string rawPath;     // the escaped path as received, without the query
  std::string rawQuery;    // without "?"
  std::string host;        // the Host header (or the target's authority)
  std::string remoteAddr;  // "ip:port" of the peer ("[::1]:port" for IPv6)
  std::string proto = "HTTP/1.1";
  bool tls = false;
  int64_t contentLength = -1;  // -1 when unknown (chunked)
  Header header;
  base::Context ctx = base::Context::Background();
  // The body's reader (Read gives 0 at the end); set by the server, tests
  // may fill `bodyText` instead.
  std::shared_ptr<base::Reader> body;
  // The whole body when it was given as text (tests, small bodies).
  std::optional<std::string> bodyText;

  Values Query() const { return Values::Parse(rawQuery); }
  // Reads up to `limit` bytes of the body; *truncated tells whether more was left.
  base::Result<std::string> ReadBody(size_t limit, bool* truncated = nullptr);
  // The value of one cookie, empty when absent.
  std::string Cookie(std::string_view name) const;
  // Returns a copy with another context (request values travel in it).
  Request WithContext(base::Context c) const;
};

// The token of r's Authorization field: the value without a leading
// "Bearer " (exactly so, capital B and one space), or the whole value when it
// has none; empty without the field.
std::string BearerToken(const Request& r);

// Writes one response. Headers may change until the first Write, Flush or
// WriteHeader. Write before WriteHeader sends status 200. Small answers get a
// Content-Length; larger or flushed ones are sent chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Returns false once the client is gone (the failure is otherwise silent),
  // and for data that the answer cannot carry (status 1xx, 204 or 304, bytes
  // beyond a Content-Length the handler set, after Hijack).
  virtual bool Write(std::string_view data) = 0;
  // Sends what is buffered now; false when this writer cannot stream.
  virtual bool Flush() = 0;
  // The status sent or to be sent (200 until WriteHeader).
  virtual int status() const = 0;
  virtual bool wroteHeader() const = 0;
  // Takes over the connection (WebSocket upgrades). Null when not supported.
  // The caller owns the returned object; the server forgets the connection.
  virtual std::unique_ptr<class Hijacked> Hijack() { return nullptr; }
};

// A taken-over connection: raw reads and writes on the socket.
class Hijacked {
 public:
  virtual ~Hijacked() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Status WriteAll(std::string_view data) = 0;
  virtual void Close() = 0;
  // Bytes that the server had already read beyond the request head.
  virtual std::string Buffered() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Go's http.Error: text/plain; charset=utf-8, X-Content-Type-Options nosniff,
// the status and the text followed by a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);
// Escapes & ' < > " for HTML text and attribute values (Go's html.EscapeString).
std::string HTMLEscape(std::string_view s);
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);
void NotFound(ResponseWriter& w, Request& r);
std::string StatusText(int status);

// Go's ServeMux (without methods or wildcards): a pattern ending in "/" names a
// subtree, others an exact path; the longest matching pattern wins; a pattern
// may begin with a host ("example.com/"). A request for a subtree's root
// without the slash is redirected (301) to the slash form; an unclean path
// ("/a/../b", "//x") is redirected to its clean form; nothing matching gives
// 404 "404 page not found". Safe for concurrent Serve; Handle before serving.
class ServeMux {
 public:
  void Handle(std::string pattern, Handler h);
  void Serve(ResponseWriter& w, Request& r) const;
  // The handler and pattern that would serve r (redirect handlers included).
  std::pair<Handler, std::string> Match(const Request& r) const;
  // A handler that serves through this mux, which must outlive it.
  Handler AsHandler() const;

 private:
  friend class ServeMuxLookup;
  struct Entry {
    std::string pattern;
    Handler h;
  };
  std::map<std::string, Entry> exact_;
  std::vector<Entry> subtrees_;  // sorted longest first
  bool hosts_ = false;
};

// Go's path.Clean for URL paths.
std::string CleanPath(std::string_view p);

// Time limits of 0 or less are no time at all; beyond a year, a year.
struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10000};  // limits the request head only
  size_t maxHeaderBytes = 1 << 20;
  // More header fields than this answer 431.
  size_t maxHeaderFields = 1000;
  // A keep-alive connection waiting this long for its next request is closed.
  std::chrono::milliseconds idleTimeout{60000};
  // A handler's read of the request body that waits this long for the
  // client's next byte fails (kind timeout); the request is answered 408 and
  // its connection closed. Only waiting counts: a body that keeps coming,
  // however slowly, and time the handler spends between reads never do.
  std::chrono::milliseconds bodyIdleTimeout{60000};
  // The clock of the body's idle limit; null is the system clock.
  base::Clock* clock = nullptr;
  // Connections beyond this many are answered 503 and closed. A connection
  // answering an event stream (Content-Type text/event-stream) leaves this
  // count for the streams' own, so that streams left open never lock plain
  // requests out.
  size_t maxConnections = 1024;
  // Open event streams, from one client address and in all. A stream beyond
  // either is answered 503 instead; a stream's connection closes when the
  // stream ends.
  size_t maxStreamsPerClient = 256;
  size_t maxStreams = 2048;
  // Threads added beyond the usual number (while handlers block) end after
  // this long unused; 0 (or less) ends them as soon as they are unused. The
  // usual number stays whatever this is.
  std::chrono::milliseconds extraThreadIdle{10000};
};

// A listening socket opened before serving (the port can be probed first).
class Listener {
 public:
  virtual ~Listener() = default;
  virtual std::string Addr() const = 0;  // "127.0.0.1:7799"
  virtual uint16_t Port() const = 0;
  virtual void Close() = 0;
};

// Opens a TCP listener on host:port (port 0 picks a free one).
base::Result<std::unique_ptr<Listener>> Listen(std::string_view host, uint16_t port);

// A listener of connections handed over by whoever made them (the streams of
// a tunnel, bridged through socket pairs: http/pump.h; the decrypted ends of
// the TLS front: http/tls.h) instead of accepted from the network. A Server
// serves it as it serves a TCP listener; its Serve ends with an error of kind
// kNotConnected once the listener is closed. Copies share one listener; every
// member may be called from any thread.
class ConnListener : public Listener {
 public:
  explicit ConnListener(std::string addr = "tunnel");
  // Hands over a connected stream socket and its peer's address, waiting
  // until the server takes it. Fails, closing fd, when the listener is
  // closed first ("use of closed network connection", kNotConnected) or
  // ctx ends.
  base::Status Push(const base::Context& ctx, base::Fd fd, std::string remoteAddr);
  std::string Addr() const override;
  uint16_t Port() const override { return 0; }
  // Ends serving; connections already taken stay the server's.
  void Close() override;

  struct State;
  const std::shared_ptr<State>& state() const { return st_; }

 private:
  std::shared_ptr<State> st_;
};

// Serves a handler on a listener. A handler that throws is logged and its
// connection closed. Hijacked connections are no longer the server's: Shutdown
// neither waits for them nor closes them (their handler's context is still
// cancelled). Connection threads may outlive the Server object while a handler
// that ignores its context is still running.
class Server {
 public:
  Server(Handler h, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Shutdown or a listener failure; returns the failure, or ok
  // after Shutdown. l is one made by Listen, or a ConnListener (as
  // ListenTLS's is).
  base::Status Serve(std::unique_ptr<Listener> l);
  // Stops accepting, cancels the contexts of open requests, waits for their
  // handlers up to the time limit (as the options' limits are taken), then
  // closes remaining connections.
  void Shutdown(std::chrono::milliseconds limit);

 private:
  friend internal::LoopThreads internal::LoopThreadsOf(const Server& s);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A ResponseWriter that records the answer in memory (tests and internal calls).
class Recorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  int status() const override { return status_; }
  bool wroteHeader() const override { return wrote_; }

  int code() const { return status_; }
  const std::string& body() const { return body_; }
  const Header& sentHeader() const { return header_; }
  int flushes() const { return flushes_; }

 private:
  Header header_;
  std::string body_;
  int status_ = 200;
  bool wrote_ = false;
  int flushes_ = 0;
};

// Builds a request for tests: method, target (path and query), body.
Request NewRequest(std::string method, std::string target, std::string body = "");

}  // namespace pelmar::http
