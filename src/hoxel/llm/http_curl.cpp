// The package's HTTP client: one POST at a time per calling thread over one
// connection pool shared by every call of every dialect (a curl share holding
// the connection cache, DNS cache and TLS sessions). No overall time limit; the
// answer's headers must come within the header limit, and a body that brings
// no byte for the idle limit ends the attempt.
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include <boost/url/parse.hpp>

#include "base/env.h"
#include "hoxel/llm/internal.h"

namespace hoxel::llm {

namespace {

using Clock = std::chrono::steady_clock;

// The cap goes to CURLOPT_MAXCONNECTS on each call's handle; the age below is the longest a kept
// connection may sit idle and still be reused.
constexpr long kMaxIdleConnections = 8;
constexpr long kIdleConnectionAge = 90;  // seconds
// Covers name lookup, connect and TLS handshake. The header limit in httpPost runs at the same
// time, so whichever is shorter ends a stalled connect.
constexpr long kConnectTimeoutMs = 30000;

// The process-wide pool. Lives for the whole process.
class Pool {
 public:
  static Pool& Get() {
    // Never deleted, so a call still running while the process exits keeps a valid share. The
    // static's initialisation is thread-safe, which makes curl_global_init run once even when the
    // first calls race.
    static Pool* p = new Pool();
    return *p;
  }
  CURLSH* share() const { return share_; }

 private:
  Pool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    // The lock callbacks get the pool back through this pointer; mu_ is already constructed when
    // the constructor's body runs.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // The access kind is ignored, so readers exclude each other too. Each kind of shared data has
  // its own mutex, because libcurl may hold one kind while it asks for another.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Pool*>(p)->mu_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Pool*>(p)->mu_[static_cast<size_t>(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = 16;
  std::array<std::mutex, kLocks> mu_;
  CURLSH* share_ = nullptr;
};

std::string env(const char* name) { return pelmar::base::Getenv(name); }

bool loopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  return host.rfind("127.", 0) == 0;
}

// The proxy from the environment for a URL; empty for a direct connection.
// Loopback addresses are never proxied.
std::string proxyFor(std::string_view scheme, std::string_view host) {
  if (loopbackHost(host)) return "";
  // First non-empty value wins: the scheme's own variable before the general one, upper case
  // before lower. With only all_proxy set, both schemes use it.
  static const char* const kHTTPS[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  static const char* const kHTTP[] = {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : scheme == "https" ? kHTTPS : kHTTP) {
    std::string v = env(name);
    if (!v.empty()) return v;
  }
  return "";
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  // Borrowed from httpPost's caller; valid because httpPost doesn't return before the transfer is
  // over.
  const std::function<base::Status(const HTTPHead&)>* onHead;
  const std::function<base::Status(std::string_view)>* onData;
  CURL* easy = nullptr;
  HTTPHead head;
  bool gotHead = false;
  // The error a sink returned, kept here because libcurl itself would report only a generic write
  // failure.
  std::optional<base::Error> sinkErr;
  Clock::time_point lastByte;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// Called by libcurl once per header line. Fields collect in head until the blank line that closes
// the block, which then hands them to onHead.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  t->lastByte = Clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A status line opens a new block, so fields of an earlier interim answer (a 100, say) don't
    // mix with the final ones.
    t->head.headers.clear();
    return len;
  }
  if (!line.empty()) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      t->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    return len;
  }
  // The end of one header block: the final one is the first below 100 or at
  // 200 and above.
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return len;
  t->head.status = static_cast<int>(code);
  // Set before onHead runs, so the outcome reports a head even when onHead refuses it.
  t->gotHead = true;
  base::Status st = (*t->onHead)(t->head);
  if (!st.ok()) {
    t->sinkErr = st.error();
    // Any count other than len makes libcurl abort the transfer; the blank line has a length above
    // zero, so 0 is such a count.
    return 0;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  t->lastByte = Clock::now();
  base::Status st = (*t->onData)(std::string_view(data, len));
  if (!st.ok()) {
    t->sinkErr = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Shared between httpPost and its cancel callback, which may run on another thread and outlive the
// multi handle. A null multi tells the callback there is nothing left to wake.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

// Whole seconds are split into units, anything else stays in milliseconds: 90000 gives "1m30s",
// 3600000 gives "1h0m0s", 1500 gives "1500ms".
std::string spanText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 != 0) return std::to_string(ms) + "ms";
  auto s = ms / 1000;
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

}  // namespace

// Blocks the calling thread and drives one easy handle through a private multi handle, so that the
// loop can check the context and both limits between steps. The sinks run on this thread inside
// curl_multi_perform, so Transfer needs no lock.
HTTPOutcome httpPost(const base::Context& ctx, const std::string& url, const HeaderList& headers,
                     const std::string& body, const TransportOptions& opts,
                     const std::function<base::Status(const HTTPHead&)>& onHead,
                     const std::function<base::Status(std::string_view)>& onData) {
  HTTPOutcome out;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty()) {
    out.err = base::Invalid("invalid request address \"" + url + "\"");
    return out;
  }
  std::string proxy = proxyFor(parsed->scheme(), parsed->host());

  Pool& pool = Pool::Get();
  Transfer t;
  t.onHead = &onHead;
  t.onData = &onData;
  CURL* e = curl_easy_init();
  CURLM* m = curl_multi_init();
  if (!e || !m) {
    if (e) curl_easy_cleanup(e);
    if (m) curl_multi_cleanup(m);
    out.err = base::IOError("cannot start an HTTP transfer");
    return out;
  }
  t.easy = e;
  curl_easy_setopt(e, CURLOPT_SHARE, pool.share());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Calls run on several threads, where libcurl's signal-based timeouts must not be used.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionAge);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  // Without this, a proxy's answer to CONNECT would reach onHeader, and its blank line would pass
  // for the end of the final head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Set even when empty: that turns proxying off, whereas leaving the option unset would let
  // libcurl read the environment itself and proxy loopback addresses.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  std::string noProxy = env("NO_PROXY");
  if (noProxy.empty()) noProxy = env("no_proxy");
  if (!noProxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so body must stay unchanged until the handle is cleaned up.
  // The explicit size lets it hold zero bytes.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // A name with nothing after the colon removes the header; otherwise libcurl may hold back a
  // larger body while waiting for a 100 answer.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  // A wakeup sent just before curl_multi_poll isn't lost: that poll returns at once, and the next
  // pass sees the ended context.
  uint64_t token = ctx.OnCancel([waker] {
    std::lock_guard<std::mutex> lock(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  const Clock::time_point start = Clock::now();
  t.lastByte = start;
  curl_multi_add_handle(m, e);
  CURLcode rc = CURLE_OK;
  std::optional<base::Error> own;  // a limit or the context ended the attempt
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      own = base::IOError(curl_multi_strerror(mc));
      break;
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        rc = msg->data.result;
        finished = true;
      }
    // Tested before the context and the limits, so a transfer that has completed keeps its own
    // result.
    if (finished) break;
    if (ctx.Done()) {
      own = ctx.Err().error();
      break;
    }
    Clock::time_point now = Clock::now();
    Clock::time_point limit = Clock::time_point::max();
    if (!t.gotHead) {
      // Counted from the start of the attempt, so connecting and sending the body use up part of
      // it.
      limit = start + opts.headerTimeout;
      if (now >= limit) {
        own = base::Timeout("timeout awaiting response headers");
        break;
      }
    } else if (opts.idleTimeout.count() > 0) {
      // Moves with each piece: with a 30 s limit and the last byte at 12 s, the attempt ends at 42
      // s.
      limit = t.lastByte + opts.idleTimeout;
      if (now >= limit) {
        own = base::Timeout("no data received for " + spanText(opts.idleTimeout));
        break;
      }
    }
    // Sleeps up to a second, less when a limit is nearer. The rest is rounded up, so 250.3 ms
    // waits 251 ms and doesn't wake just short of the limit.
    auto wait = std::chrono::milliseconds(1000);
    if (limit != Clock::time_point::max())
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(limit - now));
    mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
    if (mc != CURLM_OK) {
      own = base::IOError(curl_multi_strerror(mc));
      break;
    }
  }
  ctx.RemoveOnCancel(token);
  {
    // Waits for a callback that is inside curl_multi_wakeup; after this the multi handle can be
    // freed without a late cancel touching it.
    std::lock_guard<std::mutex> lock(waker->mu);
    waker->multi = nullptr;
  }
  // The easy handle leaves the multi before either is freed, and the header list goes last because
  // the easy handle refers to it.
  curl_multi_remove_handle(m, e);
  curl_easy_cleanup(e);
  curl_multi_cleanup(m);
  curl_slist_free_all(list);

  out.gotHead = t.gotHead;
  // The most specific cause wins: a limit or the context, then a sink's error, then libcurl's
  // code, which after a sink's refusal is just the abort it caused.
  if (own) {
    out.err = own;
  } else if (t.sinkErr) {
    out.err = t.sinkErr;
  } else if (rc != CURLE_OK) {
    // The buffer carries the detailed text, but libcurl may leave it empty.
    std::string msg = t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc);
    out.err = base::IOError(msg);
  }
  return out;
}

}  // namespace hoxel::llm
