#include "httpc/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "httpc/internal.h"
#include "httpc/policy.h"
#include "i18n/i18n.h"

namespace pelmar::httpc {

using base::Error;
using base::Kind;
using base::Result;
using base::Status;
using base::Text;

// --- Client --------------------------------------------------------------------

struct Client::State {
  ClientOptions options;
  std::vector<std::string> resolve;  // libcurl resolve entries (tests only)
};

namespace {

constexpr int kMaxRequests = 10;
constexpr long kConnectTimeoutMs = 10000;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct CurlURL {
  CURLU* h = curl_url();
  CurlURL() = default;
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;
  ~CurlURL() { curl_url_cleanup(h); }

  // One part of the URL; nullopt when absent.
  std::optional<std::string> Get(CURLUPart part) const {
    char* s = nullptr;
    if (curl_url_get(h, part, &s, 0) != CURLUE_OK || !s) return std::nullopt;
    std::string out(s);
    curl_free(s);
    return out;
  }
};

std::string stripBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

URLParts partsOf(const CurlURL& u) {
  URLParts p;
  p.scheme = base::ToLower(u.Get(CURLUPART_SCHEME).value_or(""));
  p.host = stripBrackets(u.Get(CURLUPART_HOST).value_or(""));
  if (auto port = u.Get(CURLUPART_PORT)) p.port = std::atoi(port->c_str());
  return p;
}

// The method as Go's client names it in errors: "Get", "Post".
std::string opName(std::string_view method) {
  std::string s = base::ToLower(method);
  if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// The URL with any password replaced by "***", for messages.
std::string redactURL(const std::string& url) {
  CurlURL u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return url;
  if (!u.Get(CURLUPART_PASSWORD)) return url;
  curl_url_set(u.h, CURLUPART_PASSWORD, "***", 0);
  return u.Get(CURLUPART_URL).value_or(url);
}

// prefix + cause's message, keeping the cause (its kind and identity) and, for
// a bilingual cause, both languages.
Error wrapText(const std::string& prefix, const Error& cause) {
  const Text& t = cause.text();
  if (t.bilingual) return Error(cause.kind(), Text::Pair(prefix + t.zh, prefix + t.en), cause);
  return Error::Wrap(prefix, cause);
}

Error urlError(std::string_view method, const std::string& url, const Error& cause) {
  return wrapText(opName(method) + " " + base::Quote(redactURL(url)) + ": ", cause);
}

bool tokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!tokenChar(c)) return false;
  return true;
}

bool validFieldValue(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool loopbackHost(const std::string& host) {
  if (base::EqualFold(host, "localhost")) return true;
  auto ip = IP::Parse(host);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  static const std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kLoopback6;
}

// The proxy for a URL from the usual variables; empty for a direct connection.
std::string proxyFor(const URLParts& u) {
  if (loopbackHost(u.host)) return "";
  static const char* const kHTTPS[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  static const char* const kHTTP[] = {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : u.scheme == "https" ? kHTTPS : kHTTP) {
    std::string v = getenvText(name);
    if (!v.empty()) return v;
  }
  return "";
}

std::string noProxy() {
  std::string v = getenvText("NO_PROXY");
  return v.empty() ? getenvText("no_proxy") : v;
}

std::string sockaddrText(const struct sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

bool redirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request as sent in one hop of a redirect chain.
struct HopRequest {
  std::string method;
  std::string url;
  Header header;
  enum class Body { kNone, kText, kReader } body = Body::kNone;
  std::shared_ptr<Reader> reader;
  int64_t readerSize = -1;
};

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const Client::State* client = nullptr;
  const Request* req = nullptr;
  const HopRequest* hop = nullptr;
  const BodySink* sink = nullptr;  // streaming, or
  std::string* collect = nullptr;  // collecting up to maxBody
  size_t maxBody = 0;

  size_t textPos = 0;
  std::optional<Error> bodyErr;  // the request body's reader failed

  Response resp;
  bool headDone = false;
  bool redirect = false;          // a redirect to follow: the body is skipped
  std::optional<Error> stopErr;   // a sink's error or the body limit
  bool stopErrOwn = false;        // stopErr is the sink's own error
  std::optional<Error> dialErr;   // the first address the dial check refused
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// Whether a response is a redirect this client follows.
bool followable(const Transfer& t) {
  int s = t.resp.status;
  if (!redirectStatus(s) || t.resp.header.Get("Location").empty()) return false;
  if (s == 307 || s == 308) {
    // The body goes again: only when it can be produced again.
    if (t.hop->body == HopRequest::Body::kReader && !t.req->reopenBody) return false;
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx): start over.
    t->resp.header = Header();
    t->headDone = false;
    size_t sp = line.find(' ');
    t->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (line.empty()) {
    if (t->resp.status < 200) return len;
    t->headDone = true;
    if (followable(*t)) {
      t->redirect = true;
      return 0;  // stops this transfer; the chain goes on with a new request
    }
    if (t->sink && t->sink->onHead) {
      Status s = t->sink->onHead(t->resp);
      if (!s.ok()) {
        t->stopErr = s.error();
        t->stopErrOwn = true;
        return 0;
      }
    }
    return len;
  }
  if (t->headDone) return len;  // trailers
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp.header.Add(base::TrimSpace(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->sink) {
    if (!t->sink->onData) return len;
    Status s = t->sink->onData(std::string_view(data, len));
    if (!s.ok()) {
      t->stopErr = s.error();
      t->stopErrOwn = true;
      return 0;
    }
    return len;
  }
  if (t->collect->size() + len > t->maxBody) {
    t->stopErr = i18n::KindErrorf(Kind::kTooLarge, "响应内容超过 %d 字节", "response body is larger than %d bytes",
                                  static_cast<uint64_t>(t->maxBody));
    return 0;
  }
  t->collect->append(data, len);
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t room = size * n;
  if (t->hop->body == HopRequest::Body::kText) {
    const std::string& body = t->req->body;
    size_t k = std::min(room, body.size() - std::min(t->textPos, body.size()));
    std::memcpy(buf, body.data() + t->textPos, k);
    t->textPos += k;
    return k;
  }
  auto r = t->hop->reader->Read(buf, room);
  if (!r.ok()) {
    t->bodyErr = r.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*r, room);
}

int onSeek(void* p, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(p);
  if (t->hop->body != HopRequest::Body::kText || origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > t->req->body.size())
    return CURL_SEEKFUNC_CANTSEEK;
  t->textPos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

curl_socket_t onOpenSocket(void* p, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(p);
  if (purpose == CURLSOCKTYPE_IPCXN && t->client->options.dialCheck) {
    std::string text = sockaddrText(&addr->addr);
    Status s = t->client->options.dialCheck(text);
    if (!s.ok()) {
      if (!t->dialErr) t->dialErr = wrapText("dial tcp " + text + ": ", s.error());
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Wakes the transfer loop when the Context ends; outlives the multi handle it
// points to, which is cleared under mu before the handle goes.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

// One multi handle for the whole chain, woken when the Context ends.
class Multi {
 public:
  explicit Multi(const base::Context& ctx) : ctx_(ctx), m_(curl_multi_init()) {
    waker_->multi = m_;
    auto w = waker_;
    token_ = ctx_.OnCancel([w] {
      std::lock_guard<std::mutex> lock(w->mu);
      if (w->multi) curl_multi_wakeup(w->multi);
    });
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  ~Multi() {
    ctx_.RemoveOnCancel(token_);
    {
      std::lock_guard<std::mutex> lock(waker_->mu);
      waker_->multi = nullptr;
    }
    curl_multi_cleanup(m_);
  }

  // Runs the transfer to its end. False when the Context ended first (the
  // transfer is then abandoned).
  bool Run(CURL* e, CURLcode& rc, std::string& multiErr) {
    curl_multi_add_handle(m_, e);
    bool finished = false, canceled = false;
    while (!finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m_, &running);
      if (mc != CURLM_OK) {
        multiErr = curl_multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          rc = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (ctx_.Done()) {
        canceled = true;
        break;
      }
      mc = curl_multi_poll(m_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multiErr = curl_multi_strerror(mc);
        break;
      }
    }
    curl_multi_remove_handle(m_, e);
    return !canceled;
  }

 private:
  base::Context ctx_;
  CURLM* m_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  uint64_t token_ = 0;
};

Kind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return Kind::kTimeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return Kind::kInvalid;
    default: return Kind::kIO;
  }
}

Error curlError(CURLcode rc, const char* errbuf) {
  std::string msg = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  return Error(kindOf(rc), msg);
}

// Whether `dest` may receive the credentials meant for `origHost`: the same
// host or one of its subdomains.
bool sameSite(const std::string& origHost, const std::string& dest) {
  return base::EqualFold(origHost, dest) ||
         (dest.size() > origHost.size() && base::HasSuffix(base::ToLower(dest), "." + base::ToLower(origHost)));
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view url) {
  CurlURL u;
  if (curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return partsOf(u);
}

Error tooManyRedirects() { return i18n::New("跳转次数太多", "Too many redirects"); }

Client::Client(ClientOptions options) {
  auto s = std::make_shared<State>();
  s->options = std::move(options);
  s_ = std::move(s);
}

Client NewClient(std::chrono::milliseconds timeout) {
  ClientOptions o;
  o.timeout = timeout;
  return Client(std::move(o));
}

Client WithResolveForTest(const Client& c, std::vector<std::string> entries) {
  auto s = std::make_shared<Client::State>(*c.s_);
  s->resolve = std::move(entries);
  Client out = c;
  out.s_ = std::move(s);
  return out;
}

namespace {

// Sends the request, following redirects, into sink or collect.
Result<Response> run(const Client::State& st, const base::Context& parent, const Request& req,
                     const BodySink* sink, size_t maxBody) {
  globalInit();
  if (!validToken(req.method)) return base::Invalid("net/http: invalid method " + base::Quote(req.method));
  for (const auto& [k, v] : req.header.Fields()) {
    if (!validToken(k)) return base::Invalid("net/http: invalid header field name " + base::Quote(k));
    if (!validFieldValue(v)) return base::Invalid("net/http: invalid header field value for " + base::Quote(k));
  }

  // The time limit covers the whole chain: a child Context that ends with it.
  base::Context ctx = parent;
  if (st.options.timeout.count() > 0) ctx = base::Context::WithTimeout(parent, st.options.timeout);
  auto ctxError = [&]() -> Error {
    if (!parent.Done()) return base::Timeout("context deadline exceeded (Client.Timeout exceeded)");
    Status s = parent.Err();
    return s.ok() ? base::Canceled() : s.error();
  };

  HopRequest hop;
  hop.method = req.method;
  hop.url = req.url;
  hop.header = req.header;
  if (req.bodyReader) {
    hop.body = HopRequest::Body::kReader;
    hop.reader = req.bodyReader;
    hop.readerSize = req.bodySize;
  } else if (!req.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    hop.body = HopRequest::Body::kText;
  }
  auto first = parseURL(req.url);
  std::string origHost = first ? first->host : "";
  bool stripCredentials = false;

  Multi multi(ctx);
  for (int requests = 1;; requests++) {
    auto url = parseURL(hop.url);
    if (!url) return urlError(hop.method, hop.url, base::Invalid("invalid URL"));
    if (url->scheme != "http" && url->scheme != "https")
      return urlError(hop.method, hop.url, base::Unsupported("unsupported protocol scheme " + base::Quote(url->scheme)));
    if (url->host.empty()) return urlError(hop.method, hop.url, base::Invalid("no Host in request URL"));
    if (ctx.Done()) return urlError(hop.method, hop.url, ctxError());

    Transfer t;
    t.client = &st;
    t.req = &req;
    t.hop = &hop;
    t.sink = sink;
    std::string collected;
    if (!sink) {
      t.collect = &collected;
      t.maxBody = maxBody;
    }
    t.resp.url = hop.url;

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    CURL* e = easy.get();
    if (!e) return urlError(hop.method, hop.url, base::IOError("curl_easy_init failed"));
    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    // libcurl would read only some of the proxy variables itself: always decide.
    std::string proxy = proxyFor(*url), noproxy = noProxy();
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, noproxy.empty() ? nullptr : noproxy.c_str());

    std::unique_ptr<curl_slist, SlistDeleter> resolveList;
    for (const auto& r : st.resolve) resolveList.reset(curl_slist_append(resolveList.release(), r.c_str()));
    if (resolveList) curl_easy_setopt(e, CURLOPT_RESOLVE, resolveList.get());

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto addHeader = [&](const std::string& line) {
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    for (const auto& [k, v] : hop.header.Fields()) addHeader(v.empty() ? k + ";" : k + ": " + v);
    if (hop.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hop.body != HopRequest::Body::kNone) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      curl_off_t size = hop.body == HopRequest::Body::kText ? static_cast<curl_off_t>(req.body.size())
                                                            : static_cast<curl_off_t>(hop.readerSize);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
      // No form type unless the caller names one, and no 100-continue wait.
      if (!hop.header.Has("Content-Type")) addHeader("Content-Type:");
      if (!hop.header.Has("Expect")) addHeader("Expect:");
      if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = CURLE_OK;
    std::string multiErr;
    if (!multi.Run(e, rc, multiErr)) return urlError(hop.method, hop.url, ctxError());
    if (!multiErr.empty()) return urlError(hop.method, hop.url, base::IOError(multiErr));

    if (t.redirect) {
      // The next request of the chain.
      std::string location = t.resp.header.Get("Location");
      CurlURL next;
      curl_url_set(next.h, CURLUPART_URL, hop.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      if (curl_url_set(next.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return urlError(hop.method, hop.url,
                        base::Invalid("failed to parse Location header " + base::Quote(location)));
      std::string nextURL = next.Get(CURLUPART_URL).value_or(location);
      if (requests >= kMaxRequests) return urlError(hop.method, nextURL, tooManyRedirects());
      if (st.options.checkRedirect) {
        Status s = st.options.checkRedirect(nextURL);
        if (!s.ok()) return urlError(hop.method, nextURL, s.error());
      }
      int status = t.resp.status;
      if (status == 307 || status == 308) {
        if (hop.body == HopRequest::Body::kReader) {
          hop.reader = req.reopenBody();
          if (!hop.reader) return urlError(hop.method, nextURL, base::Invalid("the request body cannot be sent again"));
        }
      } else {
        // As browsers do: 301, 302 and 303 go on with GET (HEAD stays) and without body.
        if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
        if (hop.body != HopRequest::Body::kNone) {
          hop.body = HopRequest::Body::kNone;
          hop.reader.reset();
          hop.header.Del("Content-Type");
          hop.header.Del("Content-Length");
          hop.header.Del("Transfer-Encoding");
        }
      }
      auto nextParts = parseURL(nextURL);
      std::string nextHost = nextParts ? nextParts->host : "";
      if (!base::EqualFold(nextHost, url->host)) hop.header.Del("Host");
      if (!stripCredentials && !sameSite(origHost, nextHost)) {
        stripCredentials = true;
        for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) hop.header.Del(name);
      }
      hop.url = nextURL;
      continue;
    }

    if (rc != CURLE_OK) {
      if (t.stopErr) return t.stopErrOwn ? *t.stopErr : urlError(hop.method, hop.url, *t.stopErr);
      if (t.bodyErr) return urlError(hop.method, hop.url, *t.bodyErr);
      if (t.dialErr) return urlError(hop.method, hop.url, *t.dialErr);
      return urlError(hop.method, hop.url, curlError(rc, t.errbuf));
    }
    if (!t.headDone) return urlError(hop.method, hop.url, base::IOError("no response header"));
    t.resp.body = std::move(collected);
    return std::move(t.resp);
  }
}

}  // namespace

Result<Response> Client::Do(const base::Context& ctx, const Request& req, size_t maxBody) const {
  return run(*s_, ctx, req, nullptr, maxBody);
}

Result<Response> Client::Stream(const base::Context& ctx, const Request& req, const BodySink& sink) const {
  return run(*s_, ctx, req, &sink, 0);
}

Result<Response> Client::Get(const base::Context& ctx, const std::string& url, size_t maxBody) const {
  Request req;
  req.url = url;
  return Do(ctx, req, maxBody);
}

}  // namespace pelmar::httpc
