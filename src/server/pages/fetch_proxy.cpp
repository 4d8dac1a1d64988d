// POST fetch: one outside HTTP request made for a project page, described and
// answered as JSON, through the outbound-address policy.
#include <cctype>
#include <map>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "brand/brand.h"
#include "http/http.h"
#include "httpc/policy.h"
#include "httpc/policy_fetch.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/pages/internal.h"
#include "server/pages/pages.h"
#include "server/reply.h"

namespace pelmar::server::pages {

namespace bj = boost::json;

namespace {

// Counts the whole JSON text. Base64 spends four characters on three bytes, so a body in
// body_base64 can hold a little under 1.5 MiB.
constexpr size_t kFetchRequestBody = 2u << 20;
// An answer beyond this is cut and marked as truncated, not refused.
constexpr size_t kFetchAnswerBody = 5u << 20;
constexpr auto kFetchLimit = std::chrono::seconds(30);

struct fetchReq {
  std::string url;
  std::string method;
  // Names keep their letter case as keys, so "Accept" and "accept" are two entries here that meet
  // again under one canonical name in apiFetch.
  std::map<std::string, std::string> headers;
  std::string body;
  std::string body_base64;
};
constexpr auto JSONMembers(const fetchReq*) {
  using namespace base::json;
  return Members(Member("url", &fetchReq::url), Member("method", &fetchReq::method),
                 Member("headers", &fetchReq::headers), Member("body", &fetchReq::body),
                 Member("body_base64", &fetchReq::body_base64));
}

// Request fields a page may not set on the proxied request.
bool hopByHop(std::string_view lower) {
  // The comparison is exact, so the caller must pass the name in lower case. host and
  // content-length are listed because they follow from the URL and the body actually sent.
  static const char* const names[] = {"connection",        "keep-alive", "proxy-connection",
                                      "transfer-encoding", "upgrade",    "te",
                                      "trailer",           "host",       "content-length"};
  for (const char* n : names)
    if (lower == n) return true;
  return false;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through, for tokenText to
// refuse in a method.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Accepts the characters of an HTTP token. Spaces and line breaks fail, so a method can't spill
// into the rest of the request line. The cast is needed because isalnum is undefined for negative
// char values.
bool tokenText(std::string_view s) {
  static const std::string_view extra = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

// 502 covers refused targets and failed requests; malformed input from the page gets 400 instead.
void fetchFailed(http::ResponseWriter& w, const std::string& host, const std::string& why) {
  fail(w, 502, i18n::Errorf("请求 %s 失败：%s", "Request to %s failed: %s", host, why));
}

void apiFetch(const Server&, http::ResponseWriter& w, http::Request& r, const std::string&) {
  const base::Error badBody =
      i18n::New("请求体要是 JSON：{url, method, headers, body}",
                "The request body must be JSON: {url, method, headers, body}", base::Kind::kInvalid);
  fetchReq in;
  auto text = r.ReadBody(kFetchRequestBody);
  if (!text.ok() || !base::json::Decode(*text, in).ok()) return fail(w, 400, badBody);

  const std::string address = base::TrimSpace(in.url);
  auto parsed = boost::urls::parse_uri(address);
  const std::string scheme = parsed ? base::ToLower(std::string(parsed->scheme())) : "";
  if (!parsed || (scheme != "http" && scheme != "https") || parsed->encoded_host().empty())
    return fail(w, 400,
                i18n::KindErrorf(base::Kind::kInvalid, "url 要是完整的 http(s) 地址，收到的是 %q",
                                 "url must be a full http(s) URL; got %q", in.url));
  // An owned copy, because parsed only views the text in address. The fragment goes because HTTP
  // never sends it to a server.
  boost::urls::url u(*parsed);
  u.remove_fragment();
  const std::string host(u.encoded_host());
  const std::string hostPort(u.encoded_host_and_port());

  std::string method = upper(base::TrimSpace(in.method));
  if (method.empty()) method = "GET";

  std::string body;
  // body_base64 wins when both forms are given; body is then ignored.
  if (!in.body_base64.empty()) {
    auto decoded = base::Base64Decode(in.body_base64);
    if (!decoded)
      return fail(w, 400,
                  i18n::New("body_base64 不是合法的 base64", "body_base64 isn't valid base64", base::Kind::kInvalid));
    body = std::move(*decoded);
  } else {
    body = in.body;
  }

  const bool allowPrivate = brand::AllowPrivateFetch();
  // Checks the host as written, before anything is opened. Open can refuse later too, which is
  // handled below.
  if (auto st = httpc::checkTarget(host, allowPrivate); !st.ok()) return fetchFailed(w, hostPort, st.error().Message());
  if (!tokenText(method))
    return fail(w, 400, i18n::KindErrorf(base::Kind::kInvalid, "请求方法不对：%q", "invalid method %q", method));

  httpc::Request req;
  req.method = method;
  req.url = std::string(u.buffer());
  req.body = std::move(body);
  for (const auto& [name, value] : in.headers) {
    // Such fields are dropped silently; the request still goes out.
    if (hopByHop(base::ToLower(name))) continue;
    req.header.Set(http::CanonicalHeaderKey(name), value);
  }
  // Comes after the loop, so a User-Agent set by the page is kept.
  if (!req.header.Has("User-Agent")) req.header.Set("User-Agent", "Mozilla/5.0 (Pelmar)");

  // Derived from the request's context, so the fetch ends with it or at the time limit, whichever
  // comes first.
  const base::Context ctx = base::Context::WithTimeout(r.ctx, kFetchLimit);
  auto opened = httpc::newFetchClient(kFetchLimit, allowPrivate).Open(ctx, req);
  if (!opened.ok()) {
    const base::Error& refusal = httpc::ErrPrivateAddress();
    const std::string msg = opened.error().Message();
    // A refusal may arrive wrapped, so it is recognised by identity or by its text; the page then
    // sees the bare refusal without the wrapping.
    const bool refused = base::Is(opened.error(), refusal) || msg.find(refusal.Message()) != std::string::npos;
    return fetchFailed(w, hostPort, refused ? refusal.Message() : msg);
  }

  // At most the limit and one byte more; a read failure keeps what came.
  std::string got;
  std::string buf(64 << 10, '\0');
  while (got.size() <= kFetchAnswerBody) {
    // The loop condition keeps the remaining room at one byte or more, so a read of 0 means the
    // end and not a full buffer. An answer of exactly 5242880 bytes isn't truncated; with one byte
    // more, got reaches 5242881 and is cut back.
    auto n = opened->body->Read(buf.data(), std::min(buf.size(), kFetchAnswerBody + 1 - got.size()));
    if (!n.ok() || *n == 0) break;
    got.append(buf.data(), *n);
  }
  opened->body.reset();
  const bool truncated = got.size() > kFetchAnswerBody;
  if (truncated) got.resize(kFetchAnswerBody);

  const httpc::Response& answer = opened->response;
  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : answer.header.Fields()) {
    const std::string lower = base::ToLower(name);
    // Cookie dates contain commas, so these values couldn't be joined as repeated fields are
    // below; they are left out.
    if (lower == "set-cookie") continue;
    auto [it, fresh] = fields.emplace(lower, value);
    // Repeated fields become one value in order of arrival: two Vary lines "A" and "B" give "A,
    // B".
    if (!fresh) it->second += ", " + value;
  }
  bj::object headers;
  for (auto& [k, v] : fields) headers[k] = v;

  bj::object out;
  // Tells of the target's status, not the proxy's: a 404 from the target is still a normal reply
  // here, with ok false and status 404.
  out["ok"] = answer.status >= 200 && answer.status <= 299;
  out["status"] = answer.status;
  out["status_text"] = http::StatusText(answer.status);
  out["url"] = answer.url.empty() ? req.url : answer.url;
  out["headers"] = std::move(headers);
  // An empty answer has neither body key.
  if (!got.empty()) {
    if (isText(answer.header.Get("Content-Type"), got))
      out["body"] = got;
    else
      out["body_base64"] = base::Base64Encode(got);
  }
  if (truncated) out["truncated"] = true;
  writeJSON(w, out);
}

}  // namespace

bool isText(std::string_view contentType, std::string_view body) {
  // Without a semicolon, find gives npos and substr takes the whole text. "Text/HTML;
  // charset=utf-8" becomes "text/html".
  std::string media = base::ToLower(base::TrimSpace(contentType.substr(0, contentType.find(';'))));
  const size_t slash = media.find('/');
  // With no usable type, as for "", "json" or "text/", the bytes decide: valid UTF-8 counts as
  // text.
  if (media.empty() || slash == std::string::npos || slash == 0 || slash + 1 == media.size())
    return base::ValidUTF8(body);
  if (base::HasPrefix(media, "text/")) return true;
  // Matching a part of the name also covers types such as application/ld+json and image/svg+xml.
  for (const char* part : {"json", "xml", "javascript"})
    if (media.find(part) != std::string::npos) return true;
  return media == "application/x-www-form-urlencoded";
}

void registerProxies(Registry& r) {
  r.api[kApiFetch] = apiFetch;
  registerImageProxy(r);
}

}  // namespace pelmar::server::pages
