/*
 * Keeps one remote server's sign-in usable: requests get the stored token, and a 401 answer leads
 * through discovery, client registration, the user's consent and a code exchange to a new one. The
 * constructor first classes the server as loopback, on private ranges, or neither, and that class
 * picks both the HTTP client and the addresses Challenge accepts. Decorate and Challenge share
 * auth_ and both go through tokenRequest, which takes the client's credentials from auth_, so
 * auth_ must be filled and mu_ held before it is called. EncodeAuth and DecodeAuth turn the same
 * record into JSON text and back.
 */
#include "mcphub/hub/oauth.h"

#include <boost/json.hpp>
#include <boost/url.hpp>

#include <algorithm>
#include <set>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/log.h"
#include "http/http.h"
#include "httpc/client.h"
#include "httpc/oauth.h"
#include "httpc/policy.h"

namespace pelmar::mcphub::hub {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// A token counts as expired this long before its expiry, so that it never
// runs out on its way to the server.
constexpr auto kExpiryDelta = 10s;
// Limits the client's requests, and in tokenRequest the call as a whole: when two credential
// styles are tried there, they share one 30 s budget.
constexpr auto kRequestLimit = 30s;
constexpr size_t kMaxAnswer = size_t{1} << 20;

// A missing member and one that is not a string both read as empty, so callers need a single
// emptiness test; {"client_id": 5} counts as having no client_id.
std::string str(const bj::object& o, std::string_view k) {
  const bj::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

struct Origin {
  std::string scheme, host, port, path;
  std::string text() const { return scheme + "://" + host + (port.empty() ? "" : ":" + port); }
};

// Gives nothing for an address without a scheme or without an authority: "/mcp" and "mailto:a"
// both fail.
std::optional<Origin> originOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  Origin o;
  o.scheme = base::ToLower(u->scheme());
  o.host = base::ToLower(u->host());
  o.port = u->port();
  o.path = u->path();
  return o;
}

// Judges the text of the host and looks nothing up, so a name other than "localhost" is not
// loopback even if it resolves to 127.0.0.1. The host must already be in lower case, as originOf
// leaves it.
bool loopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  // Boost.URL keeps the brackets of an IPv6 host, so "[::1]" has to become "::1" before it can be
  // parsed.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto ip = httpc::IP::Parse(h);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return ip->bytes == one;
}

// The private range an address lies in, as a name ("10/8", "fc00::/7"); empty
// for a public address and for loopback, multicast and unspecified ones,
// which no server's network takes in. IPv6 forms that carry an IPv4 address
// are judged by that address.
std::string privateRange(const httpc::IP& ip) {
  const uint8_t* a = nullptr;
  if (!ip.v6) {
    a = ip.bytes.data();
  } else {
    const auto& b = ip.bytes;
    const bool mapped =
        std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
    if (mapped) {
      a = b.data() + 12;
    } else {
      // The mask drops the lowest bit, so first bytes fc and fd both match. In the next test the
      // top two bits of the second byte must be 10, which covers fe80 to febf.
      if ((b[0] & 0xfe) == 0xfc) return "fc00::/7";
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "fe80::/10";
      return "";
    }
  }
  if (a[0] == 10) return "10/8";
  // Keeps the high four bits of the second octet: 31 (0x1f) gives 16 and matches, 32 (0x20) gives
  // 32 and does not, so the range is 172.16 to 172.31.
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return "172.16/12";
  if (a[0] == 192 && a[1] == 168) return "192.168/16";
  if (a[0] == 169 && a[1] == 254) return "169.254/16";
  return "";
}

// The private ranges of a host's addresses, when it has addresses and every
// one of them lies in one; empty otherwise (a public, loopback or unknown
// host).
std::set<std::string> privateRanges(std::string_view host) {
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::set<std::string> out;
  for (const httpc::IP& ip : httpc::resolve(h)) {
    std::string r = privateRange(ip);
    if (r.empty()) return {};
    out.insert(r);
  }
  return out;
}

// Whether an address may be reached from a server on these private ranges:
// a public one, or one on the same ranges.
bool reachable(const httpc::IP& ip, const std::set<std::string>& ranges) {
  // privateRange gives an empty name for an address in none of its ranges, and privateRanges puts
  // no empty name in the set. An address that privateIP flags but privateRange cannot name is
  // therefore refused.
  return !httpc::privateIP(ip) || ranges.count(privateRange(ip));
}

// The client of a flow for a server on private ranges: the outbound-address
// policy, but with the addresses of the server's own ranges let through.
httpc::Client networkClient(std::chrono::milliseconds limit, const std::set<std::string>& ranges) {
  httpc::ClientOptions o;
  o.timeout = limit;
  // The callback holds this set through a shared pointer and the ranges by value, so it depends on
  // no local of this function and on no member of the Flow.
  auto exempt = std::make_shared<const std::set<std::string>>(httpc::proxyAddrs());
  o.dialCheck = [exempt, ranges](const std::string& addr) -> base::Status {
    if (exempt->count(addr)) return base::Ok();
    // Cuts at the last colon because an IPv6 address has colons of its own: "[fd00::1]:443"
    // becomes "[fd00::1]", and the next line takes off the brackets.
    std::string host = addr.substr(0, addr.rfind(':'));
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto ip = httpc::IP::Parse(host);
    if (ip && !reachable(*ip, ranges)) return httpc::ErrPrivateAddress();
    return base::Ok();
  };
  // Judges a redirect by all the addresses its host resolves to; a single unreachable one refuses
  // it.
  o.checkRedirect = [ranges](const std::string& url) -> base::Status {
    auto u = boost::urls::parse_uri(url);
    std::string host = u ? std::string(u->host()) : "";
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    for (const httpc::IP& ip : httpc::resolve(host))
      if (!reachable(ip, ranges)) return httpc::ErrPrivateAddress();
    return base::Ok();
  };
  return httpc::Client(std::move(o));
}

// The parameters of a WWW-Authenticate value (key="value" or key=value).
std::map<std::string, std::string> challengeParams(std::string_view h) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < h.size() && (h[i] == ' ' || h[i] == ',' || h[i] == '\t')) ++i;
  };
  // The scheme ("Bearer") comes first.
  while (i < h.size() && h[i] != ' ') ++i;
  for (;;) {
    skip();
    if (i >= h.size()) break;
    size_t k = i;
    while (i < h.size() && h[i] != '=' && h[i] != ' ' && h[i] != ',') ++i;
    std::string key = base::ToLower(h.substr(k, i - k));
    // A word with no "=" after it is dropped. That is also how the scheme name of a second
    // challenge in the same value is passed over, and its parameters land in the same map.
    if (i >= h.size() || h[i] != '=') continue;
    ++i;
    std::string value;
    if (i < h.size() && h[i] == '"') {
      for (++i; i < h.size() && h[i] != '"'; ++i) {
        // A backslash makes the next character literal, so \" adds a quote to the value instead of
        // ending it.
        if (h[i] == '\\' && i + 1 < h.size()) ++i;
        value += h[i];
      }
      // Steps over the closing quote. If the quote is missing, i ends one past the size, which is
      // why the loops test with < and >= and not for equality.
      ++i;
    } else {
      while (i < h.size() && h[i] != ',' && h[i] != ' ') value += h[i++];
    }
    out[key] = value;
  }
  return out;
}

// On failure t is left untouched. A lifetime of zero or less leaves expiry at zero, which Decorate
// reads as a token that does not fall due.
base::Status tokenFrom(const httpc::TokenAnswer& a, Token& t, const base::Clock& clock) {
  if (a.access_token.empty()) return base::Invalid("oauth2: server response missing access_token");
  t.access_token = a.access_token;
  t.token_type = a.token_type;
  t.refresh_token = a.refresh_token;
  t.expires_in = a.expires_in;
  t.expiry = {};
  if (t.expires_in > 0) {
    // Cutting to whole seconds can only move the expiry earlier: 3600 s received at 12:00:00.7
    // expire at 13:00:00, and Decorate refreshes from 12:59:50 on.
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock.Now());
    t.expiry = now + std::chrono::seconds(t.expires_in);
  }
  return base::Ok();
}

}  // namespace

// Optional members are left out when empty or zero, and DecodeAuth fills in the same defaults for
// them. A record without a token can be written, but DecodeAuth gives nothing for its text.
std::string EncodeAuth(const SavedAuth& a) {
  bj::object o;
  o["client_id"] = a.client_id;
  if (!a.client_secret.empty()) o["client_secret"] = a.client_secret;
  o["auth_url"] = a.auth_url;
  o["token_url"] = a.token_url;
  if (a.auth_style != 0) o["auth_style"] = a.auth_style;
  if (a.token) {
    bj::object t;
    t["access_token"] = a.token->access_token;
    if (!a.token->token_type.empty()) t["token_type"] = a.token->token_type;
    if (!a.token->refresh_token.empty()) t["refresh_token"] = a.token->refresh_token;
    if (a.token->expiry != std::chrono::system_clock::time_point{}) t["expiry"] = base::RFC3339(a.token->expiry);
    if (a.token->expires_in != 0) t["expires_in"] = a.token->expires_in;
    o["token"] = std::move(t);
  }
  return base::json::Write(o);
}

std::optional<SavedAuth> DecodeAuth(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const bj::object& o = v->get_object();
  const bj::value* tv = o.if_contains("token");
  if (!tv || !tv->is_object()) return std::nullopt;
  SavedAuth a;
  a.client_id = str(o, "client_id");
  a.client_secret = str(o, "client_secret");
  a.auth_url = str(o, "auth_url");
  a.token_url = str(o, "token_url");
  // Anything but an integer leaves the style at 0, so tokenRequest detects it again.
  if (const bj::value* s = o.if_contains("auth_style"); s && s->is_int64())
    a.auth_style = static_cast<int>(s->get_int64());
  const bj::object& to = tv->get_object();
  Token t;
  t.access_token = str(to, "access_token");
  t.token_type = str(to, "token_type");
  t.refresh_token = str(to, "refresh_token");
  // An expiry that is missing or does not parse stays zero. Decorate goes by this time and not by
  // expires_in, which is merely carried along.
  if (std::string e = str(to, "expiry"); !e.empty())
    if (auto at = base::ParseRFC3339(e); at.ok()) t.expiry = *at;
  if (const bj::value* e = to.if_contains("expires_in"); e && e->is_int64()) t.expires_in = e->get_int64();
  a.token = std::move(t);
  return a;
}

// Takes the first "state" parameter with its percent-encoding decoded; an address that does not
// parse gives the same empty string as one without a state.
std::string StateOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  auto params = u->params();
  auto it = params.find("state");
  if (it == params.end()) return "";
  return std::string((*it).value);
}

namespace {
bool onLoopback(const std::string& url) {
  auto o = originOf(url);
  return o && loopbackHost(o->host);
}
}  // namespace

namespace {
// Resolves the host's name. The constructor calls this once, so the ranges stay as they were then
// for the life of the Flow.
std::set<std::string> serverRanges(const std::string& url) {
  auto o = originOf(url);
  return o ? privateRanges(o->host) : std::set<std::string>();
}
}  // namespace

// Members are initialised in the order the class declares them, and each of these reads earlier
// ones: serverRanges_ needs serverLoopback_, and fetch_ needs both. Reordering the declarations
// would make them read uninitialised values.
Flow::Flow(FlowOptions o)
    : o_(std::move(o)),
      clock_(o_.clock ? *o_.clock : base::SystemClock()),
      serverLoopback_(onLoopback(o_.serverURL)),
      serverRanges_(serverLoopback_ ? std::set<std::string>() : serverRanges(o_.serverURL)),
      fetch_(serverLoopback_                              ? httpc::NewClient(kRequestLimit)
             : !serverRanges_.empty() && !o_.allowPrivate ? networkClient(kRequestLimit, serverRanges_)
                                                          : httpc::newFetchClient(kRequestLimit, o_.allowPrivate)) {
  // A saved record without a token is not taken into auth_, but Challenge can still reuse its
  // client from o_.saved.
  if (o_.saved && o_.saved->token) auth_ = o_.saved;
}

// Returns Ok on every path; a token that could not be refreshed shows up as a missing header, not
// as an error.
base::Status Flow::Decorate(const base::Context& ctx, base::Header& h) {
  (void)ctx;  // a refresh is not tied to the request that found the token due
  std::lock_guard lock(mu_);
  if (!auth_ || !auth_->token || auth_->token->access_token.empty()) return base::Ok();
  // Refers into auth_->token, so it must not be used once that token has been reset.
  Token& t = *auth_->token;
  bool due = t.expiry != std::chrono::system_clock::time_point{} && clock_.Now() + kExpiryDelta >= t.expiry;
  if (due) {
    if (t.refresh_token.empty()) {
      // With the token gone, later calls stop at the first test until Challenge stores a new one.
      auth_->token.reset();
      return base::Ok();
    }
    http::Values form;
    form.Set("grant_type", "refresh_token");
    form.Set("refresh_token", t.refresh_token);
    auto fresh = tokenRequest(base::Context::Background(), form.Encode(), true);
    if (!fresh.ok()) {
      base::Logf("mcp 刷新授权失败，要重新授权：%v", fresh.error());
      auth_->token.reset();
      return base::Ok();
    }
    // A server may answer a refresh without a new refresh token, and the old one then stays in
    // use. This has to happen before t is overwritten, as does the comparison below.
    if (fresh->refresh_token.empty()) fresh->refresh_token = t.refresh_token;
    const bool changed = fresh->access_token != t.access_token;
    t = std::move(*fresh);
    // Runs while mu_ is held, and the mutex is not recursive, so the save callback must not call
    // Decorate or Challenge on this Flow.
    if (changed && o_.save) o_.save(*auth_);
  }
  h.Set("Authorization", "Bearer " + auth_->token->access_token);
  return base::Ok();
}

// Sends one form to the token endpoint, with the client's credentials in the
// way the saved style says (detecting it once when it is 0). Called with mu_ held.
base::Result<Token> Flow::tokenRequest(const base::Context& parent, const std::string& form, bool refresh) {
  (void)refresh;
  base::Context ctx = base::Context::WithTimeout(parent, kRequestLimit);
  const SavedAuth& a = *auth_;
  // Style 2 sends the credentials as HTTP Basic; any other value puts them in the form body.
  auto send = [&](int style) -> base::Result<Token> {
    httpc::Request req;
    req.method = "POST";
    req.url = a.token_url;
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.header.Set("Accept", "application/json");
    std::string body = form;
    if (style == 2) {
      // OAuth 2.0 wants both parts form-encoded before they are joined. A colon in the id becomes
      // %3A, so the first plain colon is the separator.
      req.header.Set("Authorization", "Basic " + base::Base64Encode(http::QueryEscape(a.client_id) + ":" +
                                                                    http::QueryEscape(a.client_secret)));
    } else {
      http::Values extra;
      extra.Set("client_id", a.client_id);
      if (!a.client_secret.empty()) extra.Set("client_secret", a.client_secret);
      body += "&" + extra.Encode();
    }
    req.body = std::move(body);
    auto resp = fetch_.Do(ctx, req, kMaxAnswer);
    if (!resp.ok()) return resp.error();
    // Decoded before the status is looked at, so that a refusal can carry the server's own error
    // code, as in "HTTP 400 invalid_grant".
    auto answer = httpc::DecodeTokenAnswer(resp->body);
    if (resp->status < 200 || resp->status > 299) {
      std::string code = answer.ok() ? answer->error : "";
      return base::Error(base::Kind::kRefused, "oauth2: cannot fetch token: HTTP " + std::to_string(resp->status) +
                                                   (code.empty() ? "" : " " + code));
    }
    Token t;
    // A 2xx answer that does not decode is treated as an empty one, and tokenFrom reports it as
    // missing its access_token.
    if (auto st = tokenFrom(answer.ok() ? *answer : httpc::TokenAnswer{}, t, clock_); !st.ok()) return st.error();
    return t;
  };
  // Without a secret there is nothing to prove by HTTP Basic, so the client_id goes in the body
  // whatever style is saved.
  if (a.client_secret.empty()) return send(1);
  if (a.auth_style != 0) return send(a.auth_style);
  // Tries Basic first and the body after any failure. The style that worked is kept in auth_, so a
  // later refresh goes straight to it; if both fail, the style stays 0 and the second error is
  // returned.
  auto got = send(2);
  if (got.ok()) {
    auth_->auth_style = 2;
    return got;
  }
  auto second = send(1);
  if (second.ok()) auth_->auth_style = 1;
  return second;
}

// mu_ is not held during discovery, registration or the wait for the user, so Decorate is not
// blocked for that long. It is taken briefly to read the saved client, then for the whole code
// exchange.
base::Result<bool> Flow::Challenge(const base::Context& ctx, const std::string& wwwAuthenticate) {
  auto server = originOf(o_.serverURL);
  if (!server) return base::Invalid("the MCP server's address doesn't parse");
  const bool serverLoopback = serverLoopback_;
  // Addresses the server's answers name: https, or plain http on the
  // server's own network (loopback beside a loopback server, the server's
  // private ranges beside a server on them). Beside a server on private
  // ranges they may lie on those ranges; beside a public server on no
  // private range at all.
  auto allowed = [&](const std::string& url) -> base::Status {
    auto o = originOf(url);
    if (!o) return base::Invalid("authorization address doesn't parse: " + url);
    if (serverLoopback) {
      if (o->scheme == "https" || (o->scheme == "http" && loopbackHost(o->host))) return base::Ok();
      return base::Refused("authorization address must use https: " + url);
    }
    if (!serverRanges_.empty()) {
      std::string host = o->host;
      if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      const std::vector<httpc::IP> ips = httpc::resolve(host);
      // all_of is true for an empty list, so a host that resolves to nothing has to be ruled out
      // separately.
      const bool onNetwork = !ips.empty() && std::all_of(ips.begin(), ips.end(), [&](const httpc::IP& ip) {
        return httpc::privateIP(ip) && serverRanges_.count(privateRange(ip));
      });
      if (o->scheme == "http" && onNetwork) return base::Ok();
      if (o->scheme != "https") return base::Refused("authorization address must use https: " + url);
      if (!o_.allowPrivate)
        for (const httpc::IP& ip : ips)
          if (!reachable(ip, serverRanges_)) return httpc::ErrPrivateAddress();
      return base::Ok();
    }
    if (o->scheme != "https") return base::Refused("authorization address must use https: " + url);
    return httpc::checkTarget(o->host, o_.allowPrivate);
  };
  const httpc::Client& fetch = fetch_;
  // A refused address, a failed request, a status other than 200 and a body that is no JSON object
  // all give nothing, so the loops below simply go on to the next candidate.
  auto getJSON = [&](const std::string& url) -> std::optional<bj::object> {
    if (!allowed(url).ok()) return std::nullopt;
    httpc::Request req;
    req.url = url;
    req.header.Set("Accept", "application/json");
    req.header.Set("MCP-Protocol-Version", "2025-06-18");
    auto resp = fetch.Do(ctx, req, kMaxAnswer);
    if (!resp.ok() || resp->status != 200) return std::nullopt;
    auto v = base::json::Parse(resp->body);
    if (!v.ok() || !v->is_object()) return std::nullopt;
    return std::move(v->get_object());
  };

  // The protected resource's metadata names its authorization server.
  auto params = challengeParams(wwwAuthenticate);
  std::vector<std::string> prmURLs;
  if (auto it = params.find("resource_metadata"); it != params.end() && !it->second.empty()) {
    // An address named by the challenge is the sole candidate: if it is not allowed the sign-in
    // fails, with no fallback to the well-known places.
    if (auto st = allowed(it->second); !st.ok()) return st.error();
    prmURLs.push_back(it->second);
  } else {
    std::string path = server->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty()) prmURLs.push_back(server->text() + "/.well-known/oauth-protected-resource" + path);
    prmURLs.push_back(server->text() + "/.well-known/oauth-protected-resource");
  }
  std::string issuer = server->text();  // servers without the metadata are their own
  std::string resource = o_.serverURL;
  // A scope named in the challenge wins; the metadata's scopes_supported is used when the
  // challenge gives none.
  std::string scope = params.count("scope") ? params["scope"] : "";
  for (const auto& u : prmURLs) {
    auto prm = getJSON(u);
    if (!prm) continue;
    // Takes the first listed authorization server and ignores the rest.
    if (const bj::value* as = prm->if_contains("authorization_servers");
        as && as->is_array() && !as->get_array().empty() && as->get_array()[0].is_string())
      issuer = std::string(as->get_array()[0].get_string());
    if (std::string r = str(*prm, "resource"); !r.empty()) resource = r;
    if (scope.empty())
      if (const bj::value* sc = prm->if_contains("scopes_supported"); sc && sc->is_array()) {
        std::vector<std::string> all;
        for (const auto& s : sc->get_array())
          if (s.is_string()) all.emplace_back(s.get_string());
        scope = base::Join(all, " ");
      }
    break;
  }
  // Also covers the default issuer, so a public server reached over plain http and naming no other
  // issuer is refused here.
  if (auto st = allowed(issuer); !st.ok()) return st.error();

  // The authorization server's metadata.
  auto as = originOf(issuer);
  if (!as) return base::Invalid("authorization server address doesn't parse: " + issuer);
  std::string asPath = as->path;
  while (!asPath.empty() && asPath.back() == '/') asPath.pop_back();
  std::vector<std::string> metaURLs;
  if (asPath.empty()) {
    metaURLs = {as->text() + "/.well-known/oauth-authorization-server",
                as->text() + "/.well-known/openid-configuration"};
  } else {
    metaURLs = {as->text() + "/.well-known/oauth-authorization-server" + asPath,
                as->text() + "/.well-known/openid-configuration" + asPath,
                as->text() + asPath + "/.well-known/openid-configuration"};
  }
  // Defaults for an authorization server without usable metadata; they sit at its origin and leave
  // out the issuer's path.
  std::string authEndpoint = as->text() + "/authorize", tokenEndpoint = as->text() + "/token",
              registerEndpoint = as->text() + "/register", metaIssuer;
  for (const auto& u : metaURLs) {
    auto meta = getJSON(u);
    if (!meta) continue;
    if (str(*meta, "authorization_endpoint").empty() || str(*meta, "token_endpoint").empty()) continue;
    authEndpoint = str(*meta, "authorization_endpoint");
    tokenEndpoint = str(*meta, "token_endpoint");
    // Replaces the default even when the metadata has no such member. The empty value then means
    // that no registration is offered.
    registerEndpoint = str(*meta, "registration_endpoint");
    metaIssuer = str(*meta, "issuer");
    break;
  }
  // The registration address is not checked here but just before it is used, so a bad one does not
  // stop a sign-in that reuses a saved client.
  for (const std::string* u : {&authEndpoint, &tokenEndpoint})
    if (auto st = allowed(*u); !st.ok()) return st.error();

  // A client: the saved one for the same token endpoint, else a new registration.
  SavedAuth next;
  {
    std::lock_guard lock(mu_);
    // A client_id has meaning for the server that issued it, so the saved one is reused only when
    // the token endpoint is the same, character for character.
    if (o_.saved && !o_.saved->client_id.empty() && o_.saved->token_url == tokenEndpoint) {
      next.client_id = o_.saved->client_id;
      next.client_secret = o_.saved->client_secret;
      next.auth_style = o_.saved->auth_style;
    }
  }
  next.auth_url = authEndpoint;
  next.token_url = tokenEndpoint;
  if (next.client_id.empty()) {
    if (registerEndpoint.empty()) return base::Unsupported("the authorization server offers no client registration");
    if (auto st = allowed(registerEndpoint); !st.ok()) return st.error();
    bj::object meta{{"client_name", o_.clientName},
                    {"redirect_uris", bj::array{bj::value(o_.redirectURL)}},
                    {"grant_types", bj::array{"authorization_code", "refresh_token"}},
                    {"response_types", bj::array{"code"}},
                    {"token_endpoint_auth_method", "none"}};
    httpc::Request req;
    req.method = "POST";
    req.url = registerEndpoint;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json");
    req.body = base::json::Write(meta);
    auto resp = fetch.Do(ctx, req, kMaxAnswer);
    if (!resp.ok()) return base::Error::Wrap("client registration: ", resp.error());
    auto v = base::json::Parse(resp->body);
    // An answer without a client_id counts as failed even with a 2xx status, and the message then
    // quotes that status.
    if (resp->status < 200 || resp->status > 299 || !v.ok() || !v->is_object() ||
        str(v->get_object(), "client_id").empty())
      return base::Refused("client registration failed: HTTP " + std::to_string(resp->status));
    next.client_id = str(v->get_object(), "client_id");
    // The server may hand out a secret although "none" was asked for; auth_style is still 0 then,
    // so tokenRequest detects how to send it.
    next.client_secret = str(v->get_object(), "client_secret");
  }

  // The authorization address, with PKCE and a random state.
  PELMAR_ASSIGN(const httpc::PKCE pkce, httpc::NewPKCE());
  PELMAR_ASSIGN(const std::string state, httpc::RandomToken(16));
  http::Values q;
  q.Set("response_type", "code");
  q.Set("client_id", next.client_id);
  q.Set("redirect_uri", o_.redirectURL);
  q.Set("code_challenge", pkce.challenge);
  q.Set("code_challenge_method", "S256");
  q.Set("state", state);
  q.Set("resource", resource);
  if (!scope.empty()) q.Set("scope", scope);
  const std::string authURL = authEndpoint + (authEndpoint.find('?') == std::string::npos ? "?" : "&") + q.Encode();

  // The user's answer.
  auto got = o_.waitForUser(ctx, authURL);
  if (!got.ok()) return got.error();
  // Checked before the code is used, so an answer that belongs to another sign-in is not
  // exchanged.
  if (got->state != state) return base::Refused("oauth: the returned state doesn't match");
  // The issuers are compared when both are known; an answer or metadata without one skips the
  // test.
  if (!got->issuer.empty() && !metaIssuer.empty() && got->issuer != metaIssuer)
    return base::Refused("oauth: the returned issuer doesn't match the authorization server");

  // The code for a token, saved at once.
  http::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", got->code);
  form.Set("redirect_uri", o_.redirectURL);
  form.Set("code_verifier", pkce.verifier);
  form.Set("resource", resource);
  // Held from here to the end, because tokenRequest reads auth_ and Decorate must not see the new
  // client before its token is there.
  std::lock_guard lock(mu_);
  auth_ = next;
  auto tok = tokenRequest(ctx, form.Encode(), false);
  if (!tok.ok()) {
    // The previous sign-in was already replaced above, so after a failed exchange Decorate sends
    // no Authorization header.
    auth_.reset();
    return tok.error();
  }
  // The token is added to auth_ and not to next, since tokenRequest may have recorded the detected
  // style in auth_, and the saved record should include it.
  auth_->token = std::move(*tok);
  if (o_.save) o_.save(*auth_);
  return true;
}

}  // namespace pelmar::mcphub::hub
