// The providers whose sign-in runs through the platform's OAuth broker:
// Facebook (code exchanged at the Graph API, expiry from the token's
// metadata, the numeric account and its granted permissions) and Threads
// (PKCE through the broker, the Graph identity with one retry on network
// failures that may pass, renewal of its long-lived token).
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "brand/brand.h"
#include "brand/endpoints.h"
#include "connect/store/internal.h"
#include "http/http.h"
#include "httpc/client.h"
#include "httpc/oauth.h"
#include "httpc/transport_class.h"
#include "i18n/i18n.h"

// The Facebook app of a release build, given at configure time.
#ifndef PELMAR_FACEBOOK_APP_ID
#define PELMAR_FACEBOOK_APP_ID ""
#endif

namespace pelmar::connect::store {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// 1u << 20 is 1048576 bytes. An answer longer than this reaches the decoder as an incomplete text,
// so an oversized success answer ends as an "invalid ... response" error.
constexpr size_t kBodyLimit = 1u << 20;
// Serves twice: as the client's limit for a single request, and in most of the provider hooks as
// the deadline for the whole hook. A hook that makes two calls has to fit both into these 15
// seconds.
constexpr auto kCallLimit = 15s;

// One client for every Facebook, Threads and broker call: 15 s a request, a
// redirect is the answer itself.
const httpc::Client& brokerClient() {
  // Built on the first call and shared after that; the language makes the initialisation of a
  // local static run once even when threads race for it.
  static const httpc::Client c = [] {
    httpc::ClientOptions o;
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit);
    // With redirects off, a 3xx status falls outside the 200 to 299 checks below and becomes an
    // error, and the bearer token is not sent on to another address.
    o.followRedirects = false;
    return httpc::Client(o);
  }();
  return c;
}

// Accepts IP literals only. inet_pton does no name lookup, so "localhost" gives false, whatever it
// would resolve to.
bool loopbackIP(std::string_view host) {
  std::string h(host);
  // The host of a URL keeps its brackets around an IPv6 address, but inet_pton wants it bare:
  // "[::1]" becomes "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// False for an empty string, so a missing ID fails as well. The IDs are kept as text and never
// converted, so a long one cannot overflow.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Joins escaped pairs with "&". The pairs come by value, so sorting leaves the caller's list
// alone. {b,2},{a,1} gives "b=2&a=1" unsorted and "a=1&b=2" sorted by key.
std::string query(std::vector<std::pair<std::string, std::string>> q, bool sorted) {
  if (sorted) std::sort(q.begin(), q.end());
  std::string out;
  for (const auto& [k, v] : q) out += (out.empty() ? "" : "&") + http::QueryEscape(k) + "=" + http::QueryEscape(v);
  return out;
}

// The body of an opened answer, at most kBodyLimit bytes (a longer one is cut).
base::Result<std::string> readCapped(base::Reader& r) {
  std::string out;
  char buf[16384];
  while (out.size() < kBodyLimit) {
    // The request size shrinks near the end so that the result never passes the limit: with
    // 1040000 bytes held, at most 8576 more are asked for. A read error drops what was collected
    // so far.
    PELMAR_ASSIGN(size_t n, r.Read(buf, std::min(sizeof buf, kBodyLimit - out.size())));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Gives the number for {"error":{"code":190}}, here 190. Every other shape gives 0: no JSON, no
// error object, or a code that is text. It never fails, so it can be used while another error is
// being built.
int64_t errorCode(const std::string& body) {
  auto v = base::json::Parse(body);
  if (!v.ok() || !v->is_object()) return 0;
  const bj::value* e = v->as_object().if_contains("error");
  if (!e || !e->is_object()) return 0;
  const bj::value* code = e->as_object().if_contains("code");
  return code && code->is_int64() ? code->as_int64() : 0;
}

// --- Facebook ----------------------------------------------------------------------------

// One Graph API call into result.
template <typename T>
base::Status facebookJSON(const base::Context& ctx, const std::string& address, const std::string& bearer, T& result) {
  // An empty bearer means no Authorization header at all; the code exchange relies on that.
  httpc::Request req;
  req.url = address;
  if (!bearer.empty()) req.header.Set("Authorization", "Bearer " + bearer);
  auto opened = brokerClient().Open(ctx, req);
  if (!opened.ok()) {
    // Only an invalid request keeps its own kind. Other failures, timeouts and cancellations
    // included, become one I/O error without the underlying text.
    if (base::Is(opened.error(), base::Kind::kInvalid)) return base::Invalid("invalid Facebook request");
    return base::IOError("Facebook request failed");
  }
  // The body is read before the status is looked at, because an error answer carries its code
  // there.
  auto body = readCapped(*opened->body);
  if (!body.ok()) return base::IOError("Facebook response could not be read");
  const int status = opened->response.status;
  if (status >= 200 && status <= 299) {
    if (!base::json::Decode(*body, result).ok()) return base::IOError("invalid Facebook response");
    return base::Ok();
  }
  return base::IOError(base::Format("Facebook returned HTTP %d (error %d)", status, errorCode(*body)));
}

// A token answer of the Graph APIs and the broker.
struct tokenAnswer {
  std::string access_token;
  int64_t expires_in = 0;
};
// The unnamed pointer is never read; its type alone selects the overload. Each struct decoded here
// needs such a function to tie JSON keys to its fields.
constexpr auto JSONMembers(const tokenAnswer*) {
  using namespace base::json;
  return Members(Member("access_token", &tokenAnswer::access_token), Member("expires_in", &tokenAnswer::expires_in));
}
// The two times are optional because absent and 0 differ: expires_at must be present, and a 0 in
// either sets no limit. data_access_expires_at may be missing.
struct fbDebugData {
  bool is_valid = false;
  std::string app_id;
  std::string type;
  std::string user_id;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> data_access_expires_at;
};
constexpr auto JSONMembers(const fbDebugData*) {
  using namespace base::json;
  return Members(Member("is_valid", &fbDebugData::is_valid), Member("app_id", &fbDebugData::app_id),
                 Member("type", &fbDebugData::type), Member("user_id", &fbDebugData::user_id),
                 Member("expires_at", &fbDebugData::expires_at),
                 Member("data_access_expires_at", &fbDebugData::data_access_expires_at));
}
struct fbDebug {
  fbDebugData data;
};
constexpr auto JSONMembers(const fbDebug*) {
  using namespace base::json;
  return Members(Member("data", &fbDebug::data));
}
struct fbMe {
  std::string id;
};
constexpr auto JSONMembers(const fbMe*) {
  using namespace base::json;
  return Members(Member("id", &fbMe::id));
}
struct fbPermission {
  std::string permission;
  std::string status;
};
constexpr auto JSONMembers(const fbPermission*) {
  using namespace base::json;
  return Members(Member("permission", &fbPermission::permission), Member("status", &fbPermission::status));
}
struct fbPermissions {
  std::vector<fbPermission> data;
};
constexpr auto JSONMembers(const fbPermissions*) {
  using namespace base::json;
  return Members(Member("data", &fbPermissions::data));
}

}  // namespace

// Checks and normalises the setting once, so that the providers can append paths such as
// "/facebook/start?" to the result by plain concatenation.
base::Result<std::string> brokerBase(const std::string& address) {
  // An address with a host and nothing after its path.
  auto u = boost::urls::parse_uri(address);
  if (!u || !u->has_authority() || u->host().empty() || u->has_userinfo() || u->has_query() || u->has_fragment())
    return base::Invalid("invalid Facebook OAuth broker URL");
  // An https address, or http to a loopback IP address.
  const std::string scheme = base::ToLower(std::string(u->scheme()));
  if (scheme != "https" && !(scheme == "http" && loopbackIP(u->host())))
    return base::Invalid("Facebook OAuth broker must use HTTPS");
  // Without trailing slashes.
  std::string out(u->buffer());
  while (!out.empty() && out.back() == '/') out.pop_back();
  // ".../oauth//" comes out as ".../oauth", so an appended "/facebook/callback" is joined by
  // exactly one slash.
  return out;
}

// Three outcomes: an error for an unusable token, a time, or an empty optional for a token without
// an end. Any expiresIn other than 0, negative ones included, decides alone; only 0 costs a second
// call.
base::Result<std::optional<SysTime>> facebookTokenExpiry(const base::Context& ctx, const std::string& graph,
                                                         const std::string& appID, const std::string& accessToken,
                                                         int64_t expiresIn, SysTime now) {
  // The exchange's own answer.
  if (expiresIn != 0) {
    // The lower bound is exclusive and the upper one inclusive: 300 is refused, 301 is taken, and
    // 31536000 (365 days of 86400 seconds) is the last value taken.
    if (expiresIn > 300 && expiresIn <= 31536000) return std::optional<SysTime>(now + std::chrono::seconds(expiresIn));
    return base::Invalid("Facebook did not return a usable long-lived token");
  }
  // Else the token's metadata.
  fbDebug d;
  // The token is both the one asked about and the bearer of the call.
  PELMAR_TRY(facebookJSON(ctx, graph + "/debug_token?" + query({{"input_token", accessToken}}, false), accessToken, d));
  const fbDebugData& m = d.data;
  // The order matters: expires_at is tested for presence before it is dereferenced. The app ID and
  // type checks turn away a token of another app and one that is not a user's, such as a page
  // token.
  if (!m.is_valid || m.app_id != appID || m.type != "USER" || !allDigits(m.user_id) || !m.expires_at ||
      *m.expires_at < 0 || (m.data_access_expires_at && *m.data_access_expires_at < 0))
    return base::Invalid("Facebook token metadata is invalid");
  // The earlier of the times that are set.
  std::optional<int64_t> at;
  // Zeros are skipped, so they cannot win as the smallest. With now+90000 and now+80000 the result
  // is now+80000; with 0 and now+80000 it is again now+80000.
  for (std::optional<int64_t> t : {m.expires_at, m.data_access_expires_at})
    if (t && *t > 0 && (!at || *t < *at)) at = *t;
  if (!at) return std::optional<SysTime>();  // never expires
  // Not too close, not too far.
  const SysTime when = SysTime{} + std::chrono::seconds(*at);
  // The same window as for expires_in: 300 seconds left is too little, and 24 * 365 hours, or
  // 31536000 seconds, is still accepted.
  if (when - now <= 300s || when - now > std::chrono::hours(24 * 365))
    return base::Invalid("Facebook token metadata has an unusable expiry");
  return std::optional<SysTime>(when);
}

// Returns nothing when the broker address is unusable, with the reason in err if the caller gave
// one. The hooks capture their strings and the clock by value, since they outlive this call's
// arguments.
std::optional<Provider> newFacebookProvider(const std::string& broker, const std::string& graph,
                                            const std::string& appID, std::function<SysTime()> now, base::Error* err) {
  auto base = brokerBase(broker);
  if (!base.ok()) {
    if (err) *err = base.error();
    return std::nullopt;
  }
  Provider p;
  p.Key = "facebook";
  p.Name = "Facebook";
  p.Desc = "授权 Facebook 账号后，由项目插件选择公共主页并管理内容。";
  p.descEn = "Connect a Facebook account so project plugins can select and manage Pages.";
  p.Scopes = {"pages_show_list", "pages_read_engagement", "pages_manage_posts"};
  p.oauth.clientID = appID;
  p.noRefresh = true;
  const std::string b = *base;
  p.authorize = [b](const std::string& state, const std::string&,
                    const std::string& redirect) -> base::Result<std::string> {
    // The verifier stays here: the broker's contract has no place for it.
    return b + "/facebook/start?" + query({{"return_to", redirect}, {"state", state}}, false);
  };
  // The two unnamed arguments are unused: no verifier takes part, and the redirect address sent is
  // the broker's own callback.
  p.exchange = [b, graph, appID, now](const base::Context& parent, const std::string& code, const std::string&,
                                      const std::string&) -> base::Result<OAuthToken> {
    // One deadline spans the code exchange and the metadata call that may follow it.
    const base::Context ctx = base::Context::WithTimeout(parent, kCallLimit);
    // A code that can go into a query as it is.
    if (code.empty() || code.size() > 4096 || code.find_first_of("\r\n") != std::string::npos)
      return base::Invalid("Facebook authorization code is missing or invalid");
    // Exchanged for the broker's redirect address.
    tokenAnswer a;
    PELMAR_TRY(facebookJSON(
        ctx,
        graph + "/oauth/access_token?" +
            query({{"client_id", appID}, {"code", code}, {"redirect_uri", b + "/facebook/callback"}}, false),
        "", a));
    // An access token, with its expiry as Facebook tells it.
    if (a.access_token.empty()) return base::Invalid("Facebook did not return an access token");
    // now() is read after the exchange has answered, so a relative expires_in counts from the
    // arrival of the token.
    PELMAR_ASSIGN(std::optional<SysTime> expiry,
                  facebookTokenExpiry(ctx, graph, appID, a.access_token, a.expires_in, now()));
    OAuthToken t;
    t.access_token = a.access_token;
    t.token_type = "Bearer";
    // Stays empty for a token that does not expire.
    t.expiry.at = expiry;
    return t;
  };
  p.inspect = [graph](const base::Context& parent, const OAuthToken& t) -> base::Result<Inspected> {
    const base::Context ctx = base::Context::WithTimeout(parent, kCallLimit);
    fbMe me;
    // The ID is fetched and checked first; if that fails, the permissions are not asked for.
    PELMAR_TRY(facebookJSON(ctx, graph + "/me?fields=id", t.access_token, me));
    if (!allDigits(me.id)) return base::Invalid("Facebook did not return an account ID");
    fbPermissions perms;
    // A single page of up to 100 entries is read; no further page is requested.
    PELMAR_TRY(facebookJSON(ctx, graph + "/me/permissions?limit=100", t.access_token, perms));
    Inspected in;
    in.account = me.id;
    // A permission the user declined is listed with another status and is left out, so the scopes
    // hold what was really granted and not what p.Scopes asked for.
    for (const fbPermission& e : perms.data)
      if (e.status == "granted") in.scopes.push_back(e.permission);
    return in;
  };
  return p;
}

// --- Threads -----------------------------------------------------------------------------

namespace {

// Travels as the detail of a base::Error. Its presence marks a network failure as opposed to an
// answer from the server, and p.inspect reads it to log the category and decide on a second
// attempt.
struct threadsNetworkError {
  std::string category;
  bool retryable = false;
};

// Builds the user's text, the error kind and the detail from one category word. A word without a
// branch of its own, such as "network", gets the general text and kIO.
base::Error networkError(std::string category, bool retryable) {
  base::Text text;
  if (category == "dns")
    text = base::Text::Pair("无法解析 Threads 服务地址，请检查网络或 DNS",
                            "Threads address lookup failed; check your network or DNS");
  else if (category == "tls")
    text = base::Text::Pair("Threads 安全连接核验失败，请检查网络或代理证书",
                            "Threads TLS verification failed; check your network or proxy certificate");
  else if (category == "timeout")
    text = base::Text::Pair("连接 Threads 超时，请检查网络后重试",
                            "Threads connection timed out; check your network and retry");
  else if (category == "cancelled")
    text = base::Text::Pair("Threads 请求已取消", "Threads request was cancelled");
  else if (category == "connection_reset" || category == "response_interrupted" || category == "connection_interrupted")
    text = base::Text::Pair("Threads 连接中断，请检查网络后重试",
                            "Threads connection was interrupted; check your network and retry");
  else
    text = base::Text::Pair("连接 Threads 的网络请求失败，请检查网络后重试",
                            "Threads network request failed; check your network and retry");
  const base::Kind kind = category == "timeout"     ? base::Kind::kTimeout
                          : category == "cancelled" ? base::Kind::kCanceled
                                                    : base::Kind::kIO;
  // The category is moved only here, after the last comparison that reads it.
  return base::Error(kind, std::move(text)).WithDetail(threadsNetworkError{std::move(category), retryable});
}

}  // namespace

base::Error threadsTransportError(const base::Error& err) {
  // The two kinds are tested before the transport detail, so a cancelled or timed-out request
  // keeps its kind whatever detail it carries. A cancelled one is not worth repeating.
  if (base::Is(err, base::Kind::kCanceled)) return networkError("cancelled", false);
  if (base::Is(err, base::Kind::kTimeout)) return networkError("timeout", true);
  const httpc::TransportClass* c = base::DetailOf<httpc::TransportClass>(err);
  // An error without a transport class counts as kOther and lands in the default branch as a
  // retryable "network" failure.
  switch (c ? *c : httpc::TransportClass::kOther) {
    // libcurl cannot tell a temporary lookup failure from a lasting one.
    case httpc::TransportClass::kDNS:
      return networkError("dns", false);
    case httpc::TransportClass::kTLS:
      return networkError("tls", false);
    case httpc::TransportClass::kReset:
      return networkError("connection_reset", true);
    case httpc::TransportClass::kInterrupted:
      return networkError("connection_interrupted", true);
    default:
      return networkError("network", true);
  }
}

namespace {

// One Threads or broker request into result.
template <typename T>
base::Status threadsJSON(const base::Context& ctx, const std::string& method, const std::string& url,
                         const std::optional<std::vector<std::pair<std::string, std::string>>>& form,
                         const std::string& bearer, T& result) {
  // A form of nullopt sends no body, as the GET calls do; a form that is present is sorted and
  // URL-encoded.
  httpc::Request req;
  req.method = method;
  req.url = url;
  if (form) {
    req.body = query(*form, true);
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  if (!bearer.empty()) req.header.Set("Authorization", "Bearer " + bearer);
  // Tested before the call, so a malformed address ends as kInvalid without a network detail and
  // is therefore not retried.
  if (!boost::urls::parse_uri(url)) return base::Invalid("invalid Threads request");
  auto opened = brokerClient().Open(ctx, req);
  if (!opened.ok()) {
    if (base::Is(opened.error(), base::Kind::kInvalid)) return base::Invalid("invalid Threads request");
    return threadsTransportError(opened.error());
  }
  // The status decides what a broken body means. After a 2xx it is an interrupted answer that may
  // be retried; after an error status it is a plain I/O error without the detail, so it is final.
  const int status = opened->response.status;
  auto body = readCapped(*opened->body);
  if (!body.ok()) {
    if (status >= 200 && status <= 299) return networkError("response_interrupted", true);
    return base::IOError(base::Format("Threads returned HTTP %d (unreadable error response)", status));
  }
  if (status >= 200 && status <= 299) {
    if (!base::json::Decode(*body, result).ok()) return base::IOError("invalid Threads response");
    return base::Ok();
  }
  // An error can be a short text or an object. {"error":"bad"} gives "(bad)"; a text of 64 bytes
  // or more is not quoted and falls through to errorCode, which yields 0 for it.
  if (auto v = base::json::Parse(*body); v.ok() && v->is_object())
    if (const bj::value* e = v->as_object().if_contains("error");
        e && e->is_string() && !e->get_string().empty() && e->get_string().size() < 64)
      return base::IOError(base::Format("Threads returned HTTP %d (%s)", status, std::string(e->get_string())));
  return base::IOError(base::Format("Threads returned HTTP %d (error %d)", status, errorCode(*body)));
}

struct threadsMe {
  std::string id;
};
constexpr auto JSONMembers(const threadsMe*) {
  using namespace base::json;
  return Members(Member("id", &threadsMe::id));
}

}  // namespace

// The one gate for tokens from both the exchange and the renewal, so the same limits hold for a
// stored token however it was obtained.
base::Result<OAuthToken> threadsToken(const std::string& accessToken, int64_t expiresIn, SysTime now) {
  // 4096 bytes pass and 4097 do not. The token later goes into an Authorization header, where a
  // space or a line break would split the value.
  if (accessToken.empty() || accessToken.size() > 4096 || accessToken.find_first_of(" \r\n") != std::string::npos)
    return base::Invalid("Threads did not return an access token");
  // More than one day and at most 90 days: 86400 is refused, 86401 accepted, and 7776000 (90 times
  // 86400) is the last accepted. A missing expires_in arrives as 0 and fails here.
  if (expiresIn < 86401 || expiresIn > 7776000)
    return base::Invalid("Threads did not return a usable long-lived token");
  OAuthToken t;
  t.access_token = accessToken;
  t.token_type = "Bearer";
  t.expiry.at = now + std::chrono::seconds(expiresIn);
  return t;
}

std::optional<Provider> newThreadsProvider(const std::string& broker, const std::string& graph,
                                           std::function<SysTime()> now, base::Error* err) {
  auto base = brokerBase(broker);
  if (!base.ok()) {
    if (err) *err = base.error();
    return std::nullopt;
  }
  Provider p;
  p.Key = "threads";
  p.Name = "Threads";
  p.Desc = "授权 Threads 账号后，项目插件可以发帖、读取自己帖子的数据。口令存在这台电脑上，到期前自动续期。";
  p.descEn =
      "Connect a Threads account so project plugins can publish and read your own posts' insights. The token stays "
      "on this computer and is renewed before it expires.";
  p.Scopes = {"threads_basic", "threads_content_publish", "threads_manage_insights"};
  p.oauth.clientID = "threads-broker";
  p.noRefresh = true;
  const std::string b = *base;
  // Only the challenge derived from the verifier goes out in the address. The verifier itself is
  // sent by p.exchange, so both hooks must be given the same one for a sign-in.
  p.authorize = [b](const std::string& state, const std::string& verifier,
                    const std::string& redirect) -> base::Result<std::string> {
    return b + "/threads/start?" +
           query({{"code_challenge", httpc::PKCEChallenge(verifier)},
                  {"code_challenge_method", "S256"},
                  {"return_to", redirect},
                  {"state", state}},
                 true);
  };
  p.exchange = [b, now](const base::Context& parent, const std::string& code, const std::string& verifier,
                        const std::string&) -> base::Result<OAuthToken> {
    const base::Context ctx = base::Context::WithTimeout(parent, kCallLimit);
    if (code.empty() || code.size() > 512 || code.find_first_of("\r\n") != std::string::npos)
      return base::Invalid("Threads authorization code is missing or invalid");
    tokenAnswer a;
    PELMAR_TRY(threadsJSON(
        ctx, "POST", b + "/threads/token",
        std::vector<std::pair<std::string, std::string>>{{"code", code}, {"code_verifier", verifier}}, "", a));
    return threadsToken(a.access_token, a.expires_in, now());
  };
  // A copy for the lambda below, which reports these requested scopes as the account's; the
  // granted ones are not queried.
  const std::vector<std::string> scopes = p.Scopes;
  p.inspect = [graph, scopes](const base::Context& parent, const OAuthToken& t) -> base::Result<Inspected> {
    // Double the usual limit, because two requests and the pause between them share it.
    const base::Context ctx = base::Context::WithTimeout(parent, 30s);
    auto failed = [](const base::Error& e) {
      return i18n::Errorf("Threads 账号核验失败：%w", "Threads account verification failed: %w", e);
    };
    threadsMe me;
    // Ends by break on success or by one of the returns; the second attempt is the last.
    for (int attempt = 1;; attempt++) {
      base::Status st = threadsJSON(ctx, "GET", graph + "/v1.0/me?fields=id", std::nullopt, t.access_token, me);
      if (st.ok()) break;
      const threadsNetworkError* ne = base::DetailOf<threadsNetworkError>(st.error());
      // No network detail means that the server answered, with an error status or unreadable JSON.
      // That is final and is not logged.
      if (!ne) return failed(st.error());
      base::Logf("Threads OAuth identity check: attempt=%d category=%s", attempt, ne->category);
      // The failure has already been logged, so a last attempt shows up in the log as well.
      if (attempt == 2 || !ne->retryable || ctx.Done()) return failed(st.error());
      // Wait gives false when the context ends during the pause; the error then tells of that end
      // and not of the earlier network failure.
      if (!ctx.Wait(200ms)) return failed(threadsTransportError(ctx.Err().error()));
    }
    if (!allDigits(me.id)) return base::Invalid("Threads did not return an account ID");
    return Inspected{me.id, scopes};
  };
  // The old token goes in the query and not as a bearer. The answer passes through threadsToken,
  // so an unusable new token is an error and not a result.
  p.renew = [graph, now](const base::Context& parent, const OAuthToken& t) -> base::Result<OAuthToken> {
    const base::Context ctx = base::Context::WithTimeout(parent, kCallLimit);
    tokenAnswer a;
    PELMAR_TRY(threadsJSON(ctx, "GET",
                           graph + "/refresh_access_token?" +
                               query({{"access_token", t.access_token}, {"grant_type", "th_refresh_token"}}, true),
                           std::nullopt, "", a));
    return threadsToken(a.access_token, a.expires_in, now());
  };
  return p;
}

// The broker address of a setting: empty is the platform's main host, "off"
// is none.
std::optional<std::string> brokerSetting(const std::string& name) {
  // The name comes without the program's prefix: "FACEBOOK_OAUTH_BROKER_URL" reads
  // PELMAR_FACEBOOK_OAUTH_BROKER_URL. "off" must match exactly; other text is returned unchecked
  // for brokerBase to judge.
  std::string v = brand::Env(name);
  if (v == "off") return std::nullopt;
  if (v.empty()) v = brand::BuiltinEndpoints().LumbraRegions[0].Host + "/api/pelmar/oauth";
  return v;
}

// Appends Facebook, then Threads. A provider that is off or has an unusable address is simply left
// out: the null err drops the reason, and the other provider is unaffected.
void brokerProviders(std::vector<Provider>& out, std::function<SysTime()> now) {
  const brand::Endpoints ep = brand::BuiltinEndpoints();
  if (auto b = brokerSetting("FACEBOOK_OAUTH_BROKER_URL"))
    if (auto p = newFacebookProvider(
            *b, ep.FacebookGraph, ep.FacebookAppID.empty() ? PELMAR_FACEBOOK_APP_ID : ep.FacebookAppID, now, nullptr))
      out.push_back(std::move(*p));
  if (auto b = brokerSetting("THREADS_OAUTH_BROKER_URL"))
    if (auto p = newThreadsProvider(*b, ep.ThreadsGraph, now, nullptr)) out.push_back(std::move(*p));
}

}  // namespace pelmar::connect::store
