/*
 * Obtains a certificate by walking the ACME exchange in a fixed order: directory, account, order,
 * authorizations, finalisation, download. Client keeps what outlives one call in State; each
 * Obtain builds a Session on the stack that borrows it. Signed requests pass through post, which
 * takes a nonce, signs and retries, and everything sent passes through send, which checks the
 * address, bounds the answer and stores the next nonce. State's mutex is held only to copy or
 * replace fields, never during a request, so parallel calls do not wait for each other's network
 * traffic.
 */
#include <boost/json.hpp>

#include <mutex>
#include <optional>

#include "acme/acme.h"
#include "acme/crypto.h"
#include "base/clock_sleep.h"
#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"
#include "httpc/client.h"
#include "i18n/i18n.h"

namespace pelmar::acme {

namespace bj = boost::json;
using base::Result;
using base::Status;

// Also matched against the "type" of the authority's challenges, so the spelling is part of the
// protocol.
const char* ChallengeName(Challenge c) { return c == Challenge::kHTTP01 ? "http-01" : "tls-alpn-01"; }

// options, key and http are set once and then used without the mutex. email is initialised from
// the options member, not from the moved-from parameter, which works because options is declared
// first.
struct Client::State {
  State(Options o, internal::Key k, httpc::Client h)
      : options(std::move(o)), key(std::move(k)), http(std::move(h)), email(options.email) {}
  Options options;
  internal::Key key;
  httpc::Client http;

  std::mutex mu;  // guards the fields below
  std::string email;
  std::string kid;  // the account's address, once registered
  // The latest unused nonce; empty when there is none. A newer one replaces it.
  std::string nonce;
  struct Directory {
    std::string newNonce, newAccount, newOrder;
  };
  // Filled by the first directory that passes the checks, then reused for the client's lifetime.
  std::optional<Directory> dir;
};

namespace {

// How much of an authority's problem text is kept in an error.
constexpr size_t kMaxDetail = 512;

// json stays empty when an error answer has another kind of body, so callers can still report the
// status.
struct Answer {
  int status = 0;
  base::Header header;
  std::string body;
  bj::object json;  // the body when it is a JSON object
};

base::Error authorityError(const std::string& what) {
  return i18n::KindErrorf(base::Kind::kIO, "证书机构：%s", "certificate authority: %s", what);
}
// A failed exchange with the authority, keeping its cause (a time-out, an
// answer too large).
base::Error authorityError(const base::Error& cause) {
  return i18n::Errorf("证书机构：%w", "certificate authority: %w", cause);
}

// The problem document of an error answer, as "type: detail".
std::string problemOf(const Answer& a) {
  std::string type = base::json::StringAt(a.json, "type");
  std::string detail = base::json::StringAt(a.json, "detail");
  // A badNonce refusal without detail reads "HTTP 400 urn:ietf:params:acme:error:badNonce". The
  // text comes from the authority, hence the cut at 512 bytes.
  std::string out = "HTTP " + std::to_string(a.status);
  if (!type.empty()) out += " " + type;
  if (!detail.empty()) out += ": " + detail;
  if (out.size() > kMaxDetail) out = out.substr(0, kMaxDetail) + "...";
  return out;
}

httpc::Request request(const std::string& method, const std::string& url) {
  httpc::Request r;
  r.method = method;
  r.url = url;
  return r;
}

bool isHTTPS(const std::string& url) { return base::ToLower(url.substr(0, 8)) == "https://"; }

// Plain http only to this machine (an authority run for tests); https otherwise.
bool isLoopbackHTTP(const std::string& url) {
  std::string u = base::ToLower(url);
  for (const char* p :
       {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/", "http://[::1]:"})
    if (u.rfind(p, 0) == 0) return true;
  return false;
}

// The wait before poll number `attempt` (from 0): Retry-After in whole
// seconds, else firstPoll doubled each poll up to pollInterval; at most the
// cap.
std::chrono::milliseconds retryAfter(const Answer& a, const Options& o, int attempt) {
  std::string v = a.header.Get("Retry-After");
  std::chrono::milliseconds d = o.pollInterval;
  // With the defaults the waits are 100, 200, 400, 800 and then 1000 ms. The limit on attempt
  // keeps the shift and the product within 64 bits.
  if (attempt < 30) d = std::min(d, o.firstPoll * (int64_t{1} << attempt));
  // At most eight digits, so stol cannot overflow. The date form of Retry-After fails the digit
  // test and leaves the computed wait in place.
  if (!v.empty() && v.size() < 9 && v.find_first_not_of("0123456789") == std::string::npos)
    d = std::chrono::seconds(std::stol(v));
  // Applies to the authority's wish too: "Retry-After: 120" becomes 60 seconds by default.
  return std::min(d, o.maxPollInterval);
}

}  // namespace

// The protocol steps; one per call of Obtain, on the caller's thread.
class Session {
 public:
  // The authority's addresses: https, or plain http on loopback when the
  // directory itself is one.
  bool allowed(const std::string& url) const {
    // With an https directory even a loopback http link is refused, so an authority cannot point
    // the client at local services over plain http.
    return isHTTPS(url) || (isLoopbackHTTP(url) && isLoopbackHTTP(s_.options.directory));
  }

  Session(Client::State& s, const base::Context& ctx) : s_(s), ctx_(ctx) {}

  Result<Issued> Obtain(const std::string& domain, Solver& solver) {
    // Must come first: account and the order below take their addresses from dir_.
    PELMAR_TRY(directory());
    PELMAR_TRY(account());
    // The order for the one name.
    bj::object ident{{"type", "dns"}, {"value", domain}};
    bj::object req{{"identifiers", bj::array{ident}}};
    PELMAR_ASSIGN(Answer order, post(dir_.newOrder, base::json::Write(req), true));
    if (order.status != 201 && order.status != 200) return authorityError("newOrder: " + problemOf(order));
    // The order's own address comes only in this header, and the polling below needs it. A missing
    // header gives an empty string, which allowed refuses.
    std::string orderURL = order.header.Get("Location");
    if (!allowed(orderURL)) return authorityError("newOrder: no order address");
    const bj::value* authz = order.json.if_contains("authorizations");
    std::string finalize = base::json::StringAt(order.json, "finalize");
    if (!authz || !authz->is_array() || !allowed(finalize)) return authorityError("newOrder: malformed order");
    for (const auto& a : authz->as_array()) {
      if (!a.is_string()) return authorityError("newOrder: malformed order");
      // One after another; the first failure ends the call before a certificate key is made.
      PELMAR_TRY(authorize(std::string(a.as_string()), domain, solver));
    }
    // Finalise with a new key's request, then wait for the certificate.
    PELMAR_ASSIGN(internal::Key certKey, internal::Key::Generate());
    PELMAR_ASSIGN(std::string csr, certKey.CSR(domain));
    // The CSR travels as base64url of its binary form, not as PEM.
    PELMAR_ASSIGN(Answer fin, post(finalize, base::json::Write(bj::object{{"csr", base::Base64URL(csr)}}), true));
    if (fin.status != 200) return authorityError("finalize: " + problemOf(fin));
    // The finalize answer is an order object itself, so its status and Retry-After are used before
    // any poll.
    Answer state = fin;
    for (int i = 0;; i++) {
      std::string status = base::json::StringAt(state.json, "status");
      if (status == "valid") break;
      if (status == "invalid") return authorityError("order invalid: " + problemOf(state));
      // With maxPolls 120, i runs through 120 polls and the call gives up at i = 120. A status
      // other than "valid" or "invalid" counts as still in progress.
      if (i >= s_.options.maxPolls) return authorityError("the order stayed " + status);
      // A sleep cut short means the context ended, so its error is returned and not one blaming
      // the authority.
      if (!base::SleepFor(*s_.options.clock, ctx_, retryAfter(state, s_.options, i))) return ctx_.Err().error();
      PELMAR_ASSIGN(state, post(orderURL, "", true));
      if (state.status != 200) return authorityError("order: " + problemOf(state));
    }
    std::string certURL = base::json::StringAt(state.json, "certificate");
    if (!allowed(certURL)) return authorityError("order: no certificate address");
    // The chain is PEM text, so the body must not be parsed as JSON.
    PELMAR_ASSIGN(Answer cert, post(certURL, "", false));
    if (cert.status != 200) return authorityError("certificate: " + problemOf(cert));
    if (cert.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return authorityError("certificate: the answer holds no PEM certificate");
    return Issued{cert.body, certKey.PEM()};
  }

 private:
  // One request to the authority, bounded; redirects are refused.
  Result<Answer> send(httpc::Request req, bool json) {
    // The one gate for addresses: links taken from answers, such as a challenge's, are checked
    // here even if the caller did not.
    if (!allowed(req.url)) return authorityError("not an https address: " + req.url);
    auto r = s_.http.Do(ctx_, req, s_.options.maxAnswer);
    if (!r.ok()) return authorityError(r.error());
    Answer a{r->status, r->header, std::move(r->body), {}};
    // The HTTP client is set not to follow redirects, so a 3xx arrives here and becomes an error.
    if (a.status >= 300 && a.status < 400) return authorityError("redirect refused: HTTP " + std::to_string(a.status));
    // Kept from error answers too; the retry after a refused nonce relies on that.
    if (std::string n = a.header.Get("Replay-Nonce"); !n.empty()) {
      std::lock_guard<std::mutex> lock(s_.mu);
      s_.nonce = n;
    }
    // Error answers are parsed in any case, for their problem document. One that does not parse is
    // let through, so that the caller reports its HTTP status.
    if (json || a.status >= 400) {
      auto v = base::json::Parse(a.body);
      if (v.ok() && v->is_object())
        a.json = v->as_object();
      else if (a.status < 400)
        return authorityError("the answer is not a JSON object");
    }
    return a;
  }

  Status directory() {
    {
      std::lock_guard<std::mutex> lock(s_.mu);
      if (s_.dir) {
        // Copied, so the rest of the session reads the addresses without the mutex.
        dir_ = *s_.dir;
        return base::Ok();
      }
    }
    PELMAR_ASSIGN(Answer a, send(request("GET", s_.options.directory), true));
    if (a.status != 200) return authorityError("directory: " + problemOf(a));
    Client::State::Directory d{base::json::StringAt(a.json, "newNonce"), base::json::StringAt(a.json, "newAccount"),
                               base::json::StringAt(a.json, "newOrder")};
    // Checked before it is stored: a malformed directory is not cached, and the next Obtain
    // fetches it again.
    if (!allowed(d.newNonce) || !allowed(d.newAccount) || !allowed(d.newOrder))
      return authorityError("directory: malformed");
    std::lock_guard<std::mutex> lock(s_.mu);
    s_.dir = d;
    dir_ = d;
    return base::Ok();
  }

  Result<std::string> takeNonce() {
    {
      std::lock_guard<std::mutex> lock(s_.mu);
      // Taking a nonce empties the slot under the same lock, so two threads cannot sign with the
      // same one.
      if (!s_.nonce.empty()) return std::exchange(s_.nonce, "");
    }
    // The new nonce does not come back in the answer's body; send has put it into s_.nonce from
    // the header.
    PELMAR_ASSIGN(Answer a, send(request("HEAD", dir_.newNonce), false));
    std::lock_guard<std::mutex> lock(s_.mu);
    if (s_.nonce.empty()) return authorityError("newNonce: no Replay-Nonce");
    return std::exchange(s_.nonce, "");
  }

  // A signed POST (payload "" is POST-as-GET); a refused nonce is retried.
  Result<Answer> post(const std::string& url, const std::string& payload, bool json, bool withJWK = false) {
    for (int attempt = 0;; attempt++) {
      // Inside the loop, because the nonce is part of the signed header: each retry has to be
      // built and signed anew.
      PELMAR_ASSIGN(std::string nonce, takeNonce());
      std::string kid;
      {
        std::lock_guard<std::mutex> lock(s_.mu);
        kid = s_.kid;
      }
      // The signature covers the target address as well. The key itself is sent only for
      // newAccount, when there is no account address to name yet; other requests carry kid.
      bj::object prot{{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
      if (withJWK)
        prot["jwk"] = base::json::Parse(s_.key.JWK()).value();
      else
        prot["kid"] = kid;
      std::string head = base::Base64URL(base::json::Write(prot));
      std::string body = base::Base64URL(payload);
      // Signed are the two encoded strings joined by a dot, exactly as they are sent. An empty
      // payload encodes to an empty string.
      PELMAR_ASSIGN(std::string sig, s_.key.Sign(head + "." + body));
      bj::object jws{{"protected", head}, {"payload", body}, {"signature", base::Base64URL(sig)}};
      httpc::Request req = request("POST", url);
      req.header.Set("Content-Type", "application/jose+json");
      if (!json) req.header.Set("Accept", "application/pem-certificate-chain");
      req.body = base::json::Write(jws);
      PELMAR_ASSIGN(Answer a, send(req, json));
      // Only this refusal is repeated. Other answers, errors included, go back to the caller,
      // which must check the status; so does the last refusal, after 21 requests with the default
      // of 20 retries.
      if (a.status == 400 && base::json::StringAt(a.json, "type") == "urn:ietf:params:acme:error:badNonce" &&
          attempt < s_.options.badNonceRetries)
        continue;
      return a;
    }
  }

  Status account() {
    {
      std::lock_guard<std::mutex> lock(s_.mu);
      // A known address means the account is registered, so later calls skip the request.
      if (!s_.kid.empty()) return base::Ok();
    }
    std::string email;
    {
      std::lock_guard<std::mutex> lock(s_.mu);
      email = s_.email;
    }
    bj::object req{{"termsOfServiceAgreed", true}};
    // Left out when empty. The address is read just before registration, so a later SetEmail does
    // not change an existing account.
    if (!email.empty()) req["contact"] = bj::array{bj::string("mailto:" + email)};
    PELMAR_ASSIGN(Answer a, post(dir_.newAccount, base::json::Write(req), true, true));
    // 201 is a new account, 200 one the authority already holds for this key; both name it in
    // Location.
    if (a.status != 200 && a.status != 201) return authorityError("newAccount: " + problemOf(a));
    std::string kid = a.header.Get("Location");
    if (!allowed(kid)) return authorityError("newAccount: no account address");
    std::lock_guard<std::mutex> lock(s_.mu);
    s_.kid = kid;
    return base::Ok();
  }

  // Brings one authorization to valid through a challenge the solver answers.
  Status authorize(const std::string& url, const std::string& domain, Solver& solver) {
    PELMAR_ASSIGN(Answer a, post(url, "", true));
    if (a.status != 200) return authorityError("authorization: " + problemOf(a));
    // An authorization that is already valid needs no challenge, and the solver is not called.
    if (base::json::StringAt(a.json, "status") == "valid") return base::Ok();
    const bj::value* list = a.json.if_contains("challenges");
    if (!list || !list->is_array()) return authorityError("authorization: no challenges");
    std::optional<Challenge> pick;
    std::string chURL, token;
    // Our preferences form the outer loop, so they win over the authority's order: with http-01
    // first in the options, an offer of tls-alpn-01, http-01 still picks http-01.
    for (Challenge want : s_.options.challenges) {
      for (const auto& c : list->as_array()) {
        if (!c.is_object() || base::json::StringAt(c.as_object(), "type") != ChallengeName(want)) continue;
        pick = want;
        chURL = base::json::StringAt(c.as_object(), "url");
        token = base::json::StringAt(c.as_object(), "token");
        break;
      }
      if (pick) break;
    }
    if (!pick) return authorityError("authorization: no challenge this server can answer");
    // The token lands in a path and a key authorization: base64url only.
    if (token.empty() || token.size() > 256 ||
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
            std::string::npos)
      return authorityError("authorization: malformed challenge token");
    // Ties the token to the account key: "tok" and a thumbprint "thumb" give "tok.thumb".
    std::string keyAuth = token + "." + s_.key.Thumbprint();
    // When Present fails, authorize returns here and CleanUp is not called.
    PELMAR_TRY(solver.Present(*pick, domain, token, keyAuth));
    // The status is held back instead of returned at once, so that CleanUp runs after a failed
    // validation too.
    Status st = validate(url, chURL);
    solver.CleanUp(*pick, domain, token);
    return st;
  }

  Status validate(const std::string& authzURL, const std::string& chURL) {
    // The empty object says the challenge is ready; an empty payload would merely read it.
    PELMAR_ASSIGN(Answer ch, post(chURL, "{}", true));
    if (ch.status != 200) return authorityError("challenge: " + problemOf(ch));
    Answer state = ch;
    for (int i = 0;; i++) {
      // Waits before the first poll as well, guided by the Retry-After of the challenge's answer.
      if (!base::SleepFor(*s_.options.clock, ctx_, retryAfter(state, s_.options, i))) return ctx_.Err().error();
      PELMAR_ASSIGN(state, post(authzURL, "", true));
      if (state.status != 200) return authorityError("authorization: " + problemOf(state));
      std::string status = base::json::StringAt(state.json, "status");
      if (status == "valid") return base::Ok();
      // "pending" is the only status worth waiting on; any other one is final.
      if (status != "pending") {
        // The failed challenge's error says why.
        std::string why = status;
        if (const bj::value* cs = state.json.if_contains("challenges"); cs && cs->is_array())
          for (const auto& c : cs->as_array())
            if (c.is_object())
              if (const bj::object* e = base::json::ObjectAt(c.as_object(), "error"))
                why += ": " + base::json::StringAt(*e, "detail");
        if (why.size() > kMaxDetail) why = why.substr(0, kMaxDetail) + "...";
        return authorityError("authorization " + why);
      }
      if (i >= s_.options.maxPolls) return authorityError("the authorization stayed pending");
    }
  }

  // Borrowed, like the context: a Session must not outlive either.
  Client::State& s_;
  const base::Context& ctx_;
  Client::State::Directory dir_;
};

Client::Client(std::unique_ptr<State> s) : s_(std::move(s)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::New(Options options, const std::string& accountKeyPEM) {
  if (!isHTTPS(options.directory) && !isLoopbackHTTP(options.directory))
    return base::Invalid("acme: the directory must be an https address");
  // Key material that cannot be read is an error; only an empty string leads to a new key.
  auto key = accountKeyPEM.empty() ? internal::Key::Generate() : internal::Key::FromPEM(accountKeyPEM);
  if (!key.ok()) return key.error();
  httpc::ClientOptions ho;
  ho.timeout = options.requestTimeout;
  // Lets a redirect reach send, which refuses it.
  ho.followRedirects = false;
  ho.caFile = options.caFile;
  auto st = std::make_unique<State>(options, *key, httpc::Client(ho));
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<Client>(new Client(std::move(st)));
}

Result<Issued> Client::Obtain(const base::Context& ctx, const std::string& domain, Solver& solver) {
  Session s(*s_, ctx);
  return s.Obtain(domain, solver);
}

// Needs no lock, as the key does not change after construction.
std::string Client::AccountKeyPEM() const { return s_->key.PEM(); }

void Client::SetEmail(const std::string& email) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->email = email;
}

}  // namespace pelmar::acme
