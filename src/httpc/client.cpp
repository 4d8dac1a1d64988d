#include "httpc/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>

#include "base/env.h"
#include "base/format.h"
#include "httpc/internal.h"
#include "httpc/policy.h"
#include "httpc/transport_class.h"
#include "i18n/i18n.h"
#include "lazylib/lazylib.h"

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
// The longest time limit the client keeps to: a longer one is as good as for
// ever, and still a time the clock can reach (a time point of steady clock
// nanoseconds overflows some 292 years on).
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365);

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string getenvText(const char* name) { return base::Getenv(name); }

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
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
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
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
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

Kind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::kTimeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Kind::kInvalid;
    default:
      return Kind::kIO;
  }
}

TransportClass classOf(CURLcode rc, const std::string& msg) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportClass::kDNS;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return TransportClass::kTLS;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (msg.find("reset") != std::string::npos || msg.find("Broken pipe") != std::string::npos ||
          msg.find("aborted") != std::string::npos)
        return TransportClass::kReset;
      return TransportClass::kInterrupted;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return TransportClass::kInterrupted;
    default:
      return TransportClass::kOther;
  }
}

Error curlError(CURLcode rc, const char* errbuf) {
  std::string msg = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  const TransportClass c = classOf(rc, msg);
  return Error(kindOf(rc), msg).WithDetail(c);
}

// Whether `dest` may receive the credentials meant for `origHost`: the same
// host or one of its subdomains.
bool sameSite(const std::string& origHost, const std::string& dest) {
  return base::EqualFold(origHost, dest) ||
         (dest.size() > origHost.size() && base::HasSuffix(base::ToLower(dest), "." + base::ToLower(origHost)));
}

// The error of a call whose Context ended: the caller's own end, or the
// client's time limit.
Error ctxErrorOf(const base::Context& parent) {
  if (!parent.Done()) return base::Timeout("context deadline exceeded (Client.Timeout exceeded)");
  Status s = parent.Err();
  return s.ok() ? base::Canceled() : s.error();
}

bool redirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Bytes of an answer's body held ahead of the reader before the transfer is
// paused.
constexpr size_t kBodyBuffer = 256 * 1024;
// Kept connections in all (per pool key: ClientOptions::idlePerHost).
constexpr size_t kIdleTotal = 32;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// An easy handle with the multi handle that drives it. The multi handle keeps
// the connections its transfers made, so a pair given back after a clean
// transfer lets the next request to the same origin reuse the connection. A
// pair is used by one thread at a time.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Handles() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// The process-wide pool of kept connections, newest first.
class Pool {
 public:
  // A kept pair for key whose connection's address passes check (when given),
  // else a new pair. Kept pairs that fail the check are closed.
  std::unique_ptr<Handles> Take(const std::string& key, const std::function<Status(const std::string&)>& check) {
    std::vector<std::unique_ptr<Handles>> drop;
    std::unique_ptr<Handles> got;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->key != key) {
          ++it;
          continue;
        }
        std::unique_ptr<Handles> h = std::move(it->handles);
        std::string addr = std::move(it->addr);
        it = idle_.erase(it);
        if (check && !check(addr).ok()) {
          drop.push_back(std::move(h));
          continue;
        }
        got = std::move(h);
        break;
      }
    }
    if (got) {
      curl_easy_reset(got->easy);
      return got;
    }
    return std::make_unique<Handles>();
  }

  // Keeps a pair whose last transfer, to addr, ended cleanly; of key's pairs
  // the newest perKey stay.
  void Give(std::string key, std::string addr, std::unique_ptr<Handles> h, size_t perKey) {
    std::vector<std::unique_ptr<Handles>> drop;  // closed outside the lock
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle_.push_front(Idle{std::move(key), std::move(addr), std::move(h)});
      size_t same = 0;
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->key == idle_.front().key && ++same > perKey) {
          drop.push_back(std::move(it->handles));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      while (idle_.size() > kIdleTotal) {
        drop.push_back(std::move(idle_.back().handles));
        idle_.pop_back();
      }
    }
  }

 private:
  struct Idle {
    std::string key;
    std::string addr;  // "ip:port" of the connection, as the dial check sees it
    std::unique_ptr<Handles> handles;
  };
  std::mutex mu_;
  std::list<Idle> idle_;  // guarded by mu_
};

Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

// The request as sent in one hop of a redirect chain; owns everything the
// transfer reads, so the caller's Request may go while a body is still read.
struct HopRequest {
  std::string method;
  std::string url;
  Header header;
  enum class Body { kNone, kText, kReader } body = Body::kNone;
  std::string text;
  std::shared_ptr<base::Reader> reader;
  int64_t readerSize = -1;
  std::function<std::shared_ptr<base::Reader>()> reopen;
};

// Wakes a transfer's wait when its Context ends; outlives the multi handle it
// points to, which is cleared under mu before the handle goes.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

// One request of a chain, driven step by step through its multi handle: the
// head first, then the body as the reader asks for it.
class Hop {
 public:
  Hop(const Client::State& st, base::Context ctx, base::Context parent, const HopRequest& req, std::string poolKey)
      : st_(st), ctx_(std::move(ctx)), parent_(std::move(parent)), req_(req), key_(std::move(poolKey)) {
    resp_.url = req_.url;
  }
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
  ~Hop() {
    if (token_) ctx_.RemoveOnCancel(token_);
    if (waker_) {
      std::lock_guard<std::mutex> lock(waker_->mu);
      waker_->multi = nullptr;
    }
    if (!h_) return;
    if (added_) curl_multi_remove_handle(h_->multi, h_->easy);
    if (done_ && result_ == CURLE_OK && !redirect_) {
      char* ip = nullptr;
      long port = 0;
      curl_easy_getinfo(h_->easy, CURLINFO_PRIMARY_IP, &ip);
      curl_easy_getinfo(h_->easy, CURLINFO_PRIMARY_PORT, &port);
      std::string addr = ip ? std::string(ip) : std::string();
      if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
      pool().Give(key_, addr + ":" + std::to_string(port), std::move(h_), st_.options.idlePerHost);
    }
  }

  // Starts the request on a kept or new connection.
  Status Start() {
    h_ = pool().Take(key_, st_.options.dialCheck);
    CURL* e = h_->easy;
    if (!e || !h_->multi) return base::IOError("curl_easy_init failed");
    curl_easy_setopt(e, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (st_.options.idleTimeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                       static_cast<long>(std::max<int64_t>(1, st_.options.idleTimeout.count() / 1000)));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Hop::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    // libcurl would read only some of the proxy variables itself: always decide.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, noproxy_.empty() ? nullptr : noproxy_.c_str());
    // Kept handles go back only to their own key, which holds the roots file.
    if (!st_.options.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, st_.options.caFile.c_str());

    for (const auto& r : st_.resolve) resolveList_.reset(curl_slist_append(resolveList_.release(), r.c_str()));
    if (resolveList_) curl_easy_setopt(e, CURLOPT_RESOLVE, resolveList_.get());

    auto addHeader = [&](const std::string& line) {
      headers_.reset(curl_slist_append(headers_.release(), line.c_str()));
    };
    for (const auto& [k, v] : req_.header.Fields()) addHeader(v.empty() ? k + ";" : k + ": " + v);
    if (req_.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req_.body != HopRequest::Body::kNone) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Hop::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Hop::onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      curl_off_t size = req_.body == HopRequest::Body::kText ? static_cast<curl_off_t>(req_.text.size())
                                                             : static_cast<curl_off_t>(req_.readerSize);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
      // No form type unless the caller names one, and no 100-continue wait.
      if (!req_.header.Has("Content-Type")) addHeader("Content-Type:");
      if (!req_.header.Has("Expect")) addHeader("Expect:");
      if (req_.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
      reader_ = req_.reader;
    } else if (req_.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    }
    if (headers_) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
    if (req_.body == HopRequest::Body::kNone || bodyEmpty()) markSent();

    waker_ = std::make_shared<Waker>();
    waker_->multi = h_->multi;
    auto w = waker_;
    token_ = ctx_.OnCancel([w] {
      std::lock_guard<std::mutex> lock(w->mu);
      if (w->multi) curl_multi_wakeup(w->multi);
    });
    if (curl_multi_add_handle(h_->multi, e) != CURLM_OK) return base::IOError("curl_multi_add_handle failed");
    added_ = true;
    return {};
  }

  void SetProxy(std::string proxy, std::string noproxy) {
    proxy_ = std::move(proxy);
    noproxy_ = std::move(noproxy);
  }

  // Runs the request until the final answer's head is in or it ended.
  Status AwaitHead() {
    return drive([this] { return headDone_; });
  }

  bool headDone() const { return headDone_; }
  bool redirect() const { return redirect_; }
  bool done() const { return done_; }
  Response& response() { return resp_; }

  // The error of a transfer that ended badly; a transport failure or a
  // callback's error.
  Error Failure() const {
    if (bodyErr_) return urlError(req_.method, req_.url, *bodyErr_);
    if (dialErr_) return urlError(req_.method, req_.url, *dialErr_);
    return urlError(req_.method, req_.url, curlError(result_, errbuf_));
  }
  bool Failed() const { return done_ && result_ != CURLE_OK; }

  // The next piece of the body, consumed; empty at its end.
  Result<std::string_view> Next() {
    while (pos_ >= buf_.size()) {
      if (done_) {
        if (result_ != CURLE_OK) return Failure();
        return std::string_view();
      }
      buf_.clear();
      pos_ = 0;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(h_->easy, CURLPAUSE_CONT);  // may deliver the held data at once
      }
      PELMAR_TRY(drive([this] { return pos_ < buf_.size(); }));
    }
    std::string_view out(buf_.data() + pos_, buf_.size() - pos_);
    pos_ = buf_.size();
    return out;
  }

  // Up to n bytes of the body; 0 at its end.
  Result<size_t> Read(char* out, size_t n) {
    if (pos_ >= buf_.size()) {
      PELMAR_ASSIGN(std::string_view piece, Next());
      if (piece.empty()) return size_t{0};
      pos_ -= piece.size();  // take back what Next consumed
    }
    size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  Error ctxError() const { return ctxErrorOf(parent_); }

  bool bodyEmpty() const {
    return (req_.body == HopRequest::Body::kText && req_.text.empty()) ||
           (req_.body == HopRequest::Body::kReader && req_.readerSize == 0);
  }

  void markSent() {
    if (sent_) return;
    sent_ = true;
    if (st_.options.headerTimeout.count() > 0)
      headDeadline_ = std::chrono::steady_clock::now() + st_.options.headerTimeout;
  }

  Status drive(const std::function<bool()>& ready) {
    while (!ready() && !done_) {
      if (ctx_.Done()) return urlError(req_.method, req_.url, ctxError());
      int running = 0;
      CURLMcode mc = curl_multi_perform(h_->multi, &running);
      if (mc != CURLM_OK) return urlError(req_.method, req_.url, base::IOError(curl_multi_strerror(mc)));
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(h_->multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = m->data.result;
        }
      }
      if (ready() || done_) break;
      int waitMs = 1000;
      if (headDeadline_ && !headDone_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*headDeadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0)
          return urlError(req_.method, req_.url, base::Timeout("net/http: timeout awaiting response headers"));
        waitMs = static_cast<int>(std::min<int64_t>(waitMs, left.count() + 1));
      }
      // Wakes on activity or when the Context ends (the waker).
      mc = curl_multi_poll(h_->multi, nullptr, 0, waitMs, nullptr);
      if (mc != CURLM_OK) return urlError(req_.method, req_.url, base::IOError(curl_multi_strerror(mc)));
    }
    return {};
  }

  // Whether the answer is a redirect this client follows.
  bool followable() const {
    int s = resp_.status;
    if (!st_.options.followRedirects) return false;
    if (!redirectStatus(s) || resp_.header.Get("Location").empty()) return false;
    // 307 and 308 send the body again: only when it can be produced again.
    if ((s == 307 || s == 308) && req_.body == HopRequest::Body::kReader && !req_.reopen) return false;
    return true;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Hop*>(p);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (after an interim 1xx): start over.
      t->resp_.header = Header();
      t->headDone_ = false;
      size_t sp = line.find(' ');
      t->resp_.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
      t->resp_.reason = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
      return len;
    }
    if (line.empty()) {
      if (t->resp_.status < 200) return len;
      t->headDone_ = true;
      if (t->followable()) {
        t->redirect_ = true;
        return 0;  // stops this transfer; the chain goes on with a new request
      }
      return len;
    }
    if (t->headDone_) return len;  // trailers
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->resp_.header.Add(base::TrimSpace(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
    return len;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Hop*>(p);
    t->headDone_ = true;
    if (t->buf_.size() - t->pos_ >= kBodyBuffer) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buf_.append(data, size * n);
    return size * n;
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* p) {
    auto* t = static_cast<Hop*>(p);
    size_t room = size * n;
    if (t->req_.body == HopRequest::Body::kText) {
      const std::string& body = t->req_.text;
      size_t k = std::min(room, body.size() - std::min(t->textPos_, body.size()));
      std::memcpy(buf, body.data() + t->textPos_, k);
      t->textPos_ += k;
      if (t->textPos_ >= body.size()) t->markSent();
      return k;
    }
    int64_t want = t->req_.readerSize;
    if (want >= 0) {
      if (t->readerSent_ >= want) {
        t->markSent();
        return 0;
      }
      room = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), want - t->readerSent_));
    }
    auto r = t->reader_->Read(buf, room);
    if (!r.ok()) {
      t->bodyErr_ = r.error();
      return CURL_READFUNC_ABORT;
    }
    size_t k = std::min(*r, room);
    if (k == 0 && want >= 0) {
      t->bodyErr_ = base::IOError(base::Format("the request body ended %d bytes early", want - t->readerSent_));
      return CURL_READFUNC_ABORT;
    }
    t->readerSent_ += static_cast<int64_t>(k);
    if (k == 0 || (want >= 0 && t->readerSent_ >= want)) t->markSent();
    return k;
  }

  // Rewinds the body when libcurl must send the request again.
  static int onSeek(void* p, curl_off_t offset, int origin) {
    auto* t = static_cast<Hop*>(p);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (t->req_.body == HopRequest::Body::kText) {
      if (offset < 0 || static_cast<size_t>(offset) > t->req_.text.size()) return CURL_SEEKFUNC_CANTSEEK;
      t->textPos_ = static_cast<size_t>(offset);
      return CURL_SEEKFUNC_OK;
    }
    if (offset != 0 || !t->req_.reopen) return CURL_SEEKFUNC_CANTSEEK;
    std::shared_ptr<base::Reader> fresh = t->req_.reopen();
    if (!fresh) return CURL_SEEKFUNC_CANTSEEK;
    t->reader_ = std::move(fresh);
    t->readerSent_ = 0;
    return CURL_SEEKFUNC_OK;
  }

  static curl_socket_t onOpenSocket(void* p, curlsocktype purpose, struct curl_sockaddr* addr) {
    auto* t = static_cast<Hop*>(p);
    if (purpose == CURLSOCKTYPE_IPCXN && t->st_.options.dialCheck) {
      std::string text = sockaddrText(&addr->addr);
      Status s = t->st_.options.dialCheck(text);
      if (!s.ok()) {
        if (!t->dialErr_) t->dialErr_ = wrapText("dial tcp " + text + ": ", s.error());
        return CURL_SOCKET_BAD;
      }
    }
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  const Client::State& st_;
  base::Context ctx_;     // the request's, with the client's time limit
  base::Context parent_;  // the caller's
  const HopRequest& req_;
  std::string key_;
  std::string proxy_, noproxy_;

  std::unique_ptr<Handles> h_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_, resolveList_;
  std::shared_ptr<Waker> waker_;
  uint64_t token_ = 0;
  bool added_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {0};

  std::shared_ptr<base::Reader> reader_;
  size_t textPos_ = 0;
  int64_t readerSent_ = 0;
  bool sent_ = false;
  std::optional<std::chrono::steady_clock::time_point> headDeadline_;
  std::optional<Error> bodyErr_;  // the request body's reader failed
  std::optional<Error> dialErr_;  // the first address the dial check refused

  Response resp_;
  bool headDone_ = false;
  bool redirect_ = false;  // a redirect to follow: the body is skipped
  std::string buf_;
  size_t pos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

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
  s->options.timeout = std::min(s->options.timeout, kLongestLimit);
  s->options.headerTimeout = std::min(s->options.headerTimeout, kLongestLimit);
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

// The answer being read: the last request of the chain and what it sends.
class Exchange : public base::Reader {
 public:
  Result<size_t> Read(char* buf, size_t n) override { return hop->Read(buf, n); }

  // The client's settings, which hop refers to: the body may outlive the
  // Client handle that opened it.
  std::shared_ptr<const Client::State> state;
  std::unique_ptr<HopRequest> req;  // read by hop
  std::unique_ptr<Hop> hop;         // destroyed first
};

// Where kept connections for url may be shared: the same origin, reached
// through the same proxy with the same name overrides.
std::string poolKey(const Client::State& st, const URLParts& url, const std::string& proxy,
                    const std::string& noproxy) {
  int port = url.port ? url.port : (url.scheme == "https" ? 443 : 80);
  std::string key = url.scheme + "://" + base::ToLower(url.host) + ":" + std::to_string(port);
  key += "|" + proxy + "|" + noproxy + "|" + st.options.caFile;
  for (const auto& r : st.resolve) key += "|" + r;
  return key;
}

// Sends the request, following redirects, until the final answer's head is in.
Result<std::unique_ptr<Exchange>> openChain(const Client::State& st, const base::Context& parent, const Request& req) {
  if (const Status& loaded = lazylib::Curl(); !loaded.ok()) return urlError(req.method, req.url, loaded.error());
  globalInit();
  if (!validToken(req.method)) return base::Invalid("net/http: invalid method " + base::Quote(req.method));
  for (const auto& [k, v] : req.header.Fields()) {
    if (!validToken(k)) return base::Invalid("net/http: invalid header field name " + base::Quote(k));
    if (!validFieldValue(v)) return base::Invalid("net/http: invalid header field value for " + base::Quote(k));
  }

  // The time limit covers the whole chain: a child Context that ends with it.
  base::Context ctx = parent;
  if (st.options.timeout.count() > 0) ctx = base::Context::WithTimeout(parent, st.options.timeout);

  auto ex = std::make_unique<Exchange>();
  ex->req = std::make_unique<HopRequest>();
  HopRequest& hop = *ex->req;
  hop.method = req.method;
  hop.url = req.url;
  hop.header = req.header;
  if (req.bodyReader) {
    hop.body = HopRequest::Body::kReader;
    hop.reader = req.bodyReader;
    hop.readerSize = req.bodySize;
    hop.reopen = req.reopenBody;
  } else if (!req.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    hop.body = HopRequest::Body::kText;
    hop.text = req.body;
  }
  auto first = parseURL(req.url);
  std::string origHost = first ? first->host : "";
  bool stripCredentials = false;

  for (int requests = 1;; requests++) {
    auto url = parseURL(hop.url);
    if (!url) return urlError(hop.method, hop.url, base::Invalid("invalid URL"));
    if (url->scheme != "http" && url->scheme != "https")
      return urlError(hop.method, hop.url,
                      base::Unsupported("unsupported protocol scheme " + base::Quote(url->scheme)));
    if (url->host.empty()) return urlError(hop.method, hop.url, base::Invalid("no Host in request URL"));
    if (ctx.Done()) return urlError(hop.method, hop.url, ctxErrorOf(parent));

    std::string proxy = proxyFor(*url), noproxy = noProxy();
    auto h = std::make_unique<Hop>(st, ctx, parent, hop, poolKey(st, *url, proxy, noproxy));
    h->SetProxy(std::move(proxy), std::move(noproxy));
    Status started = h->Start();
    if (!started.ok()) return urlError(hop.method, hop.url, started.error());
    PELMAR_TRY(h->AwaitHead());

    if (h->redirect()) {
      // The next request of the chain.
      std::string location = h->response().header.Get("Location");
      int status = h->response().status;
      h.reset();
      CurlURL next;
      curl_url_set(next.h, CURLUPART_URL, hop.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      if (curl_url_set(next.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return urlError(hop.method, hop.url, base::Invalid("failed to parse Location header " + base::Quote(location)));
      std::string nextURL = next.Get(CURLUPART_URL).value_or(location);
      if (requests >= kMaxRequests) return urlError(hop.method, nextURL, tooManyRedirects());
      if (st.options.checkRedirect) {
        Status s = st.options.checkRedirect(nextURL);
        if (!s.ok()) return urlError(hop.method, nextURL, s.error());
      }
      if (status == 307 || status == 308) {
        if (hop.body == HopRequest::Body::kReader) {
          hop.reader = hop.reopen();
          if (!hop.reader) return urlError(hop.method, nextURL, base::Invalid("the request body cannot be sent again"));
        }
      } else {
        // As browsers do: 301, 302 and 303 go on with GET (HEAD stays) and without body.
        if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
        if (hop.body != HopRequest::Body::kNone) {
          hop.body = HopRequest::Body::kNone;
          hop.reader.reset();
          hop.text.clear();
          hop.header.Del("Content-Type");
          hop.header.Del("Content-Length");
          hop.header.Del("Transfer-Encoding");
        }
      }
      auto nextParts = parseURL(nextURL);
      std::string nextHost = nextParts ? nextParts->host : "";
      if (!base::EqualFold(nextHost, url->host)) hop.header.Del("Host");
      for (const std::string& name : st.options.redirectDrop) hop.header.Del(name);
      if (!stripCredentials && !sameSite(origHost, nextHost)) {
        stripCredentials = true;
        for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) hop.header.Del(name);
      }
      hop.url = nextURL;
      continue;
    }

    if (!h->headDone()) {
      if (h->Failed()) return h->Failure();
      return urlError(hop.method, hop.url, base::IOError("no response header"));
    }
    ex->hop = std::move(h);
    return ex;
  }
}

}  // namespace

Result<Response> Client::Do(const base::Context& ctx, const Request& req, size_t maxBody) const {
  PELMAR_ASSIGN(std::unique_ptr<Exchange> ex, openChain(*s_, ctx, req));
  Response resp = ex->hop->response();
  for (;;) {
    PELMAR_ASSIGN(std::string_view piece, ex->hop->Next());
    if (piece.empty()) break;
    if (resp.body.size() + piece.size() > maxBody)
      return urlError(ex->req->method, ex->req->url,
                      i18n::KindErrorf(Kind::kTooLarge, "响应内容超过 %d 字节", "response body is larger than %d bytes",
                                       static_cast<uint64_t>(maxBody)));
    resp.body.append(piece);
  }
  return resp;
}

Result<Response> Client::Stream(const base::Context& ctx, const Request& req, const BodySink& sink) const {
  PELMAR_ASSIGN(std::unique_ptr<Exchange> ex, openChain(*s_, ctx, req));
  Response resp = ex->hop->response();
  if (sink.onHead) PELMAR_TRY(sink.onHead(resp));
  for (;;) {
    PELMAR_ASSIGN(std::string_view piece, ex->hop->Next());
    if (piece.empty()) break;
    if (sink.onData) PELMAR_TRY(sink.onData(piece));
  }
  return resp;
}

Result<Opened> Client::Open(const base::Context& ctx, const Request& req) const {
  PELMAR_ASSIGN(std::unique_ptr<Exchange> ex, openChain(*s_, ctx, req));
  ex->state = s_;
  Opened out;
  out.response = ex->hop->response();
  out.body = std::move(ex);
  return out;
}

Result<Response> Client::Get(const base::Context& ctx, const std::string& url, size_t maxBody) const {
  Request req;
  req.url = url;
  return Do(ctx, req, maxBody);
}

}  // namespace pelmar::httpc
