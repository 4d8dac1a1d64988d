// The provider table and the OAuth connect flow: starting a sign-in with PKCE
// and a one-time state, finishing it at the return page, disconnecting.

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "brand/brand.h"
#include "brand/endpoints.h"
#include "connect/store/internal.h"
#include "http/http.h"
#include "httpc/client.h"
#include "httpc/oauth.h"
#include "i18n/i18n.h"

// The built-in Google client of a release build; given at configure time
// (-DPELMAR_GOOGLE_CLIENT_ID=... -DPELMAR_GOOGLE_CLIENT_SECRET=...), never
// kept in the sources.
#ifndef PELMAR_GOOGLE_CLIENT_ID
#define PELMAR_GOOGLE_CLIENT_ID ""
#endif
#ifndef PELMAR_GOOGLE_CLIENT_SECRET
#define PELMAR_GOOGLE_CLIENT_SECRET ""
#endif

namespace pelmar::connect::store {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Handed to the shared client as 30000 milliseconds, so the account lookup and the token request
// take the same limit.
constexpr auto kTokenCallLimit = 30s;

// The client is built on the first call and then shared; C++ makes the initialisation of a local
// static happen once even when several threads arrive together.
const httpc::Client& oauthClient() {
  static const httpc::Client c =
      httpc::NewClient(std::chrono::duration_cast<std::chrono::milliseconds>(kTokenCallLimit));
  return c;
}

// The list is taken by value so that sorting leaves the caller's copy alone. Pairs sort by key,
// then value, so the same fields give the same text in whatever order they were listed: b=2 and
// a=1 become "a=1&b=2". Keys and values are both escaped, so an "&" or "=" inside a value cannot
// split a field.
std::string encodeForm(std::vector<std::pair<std::string, std::string>> form) {
  std::sort(form.begin(), form.end());
  std::string out;
  for (const auto& [k, v] : form) out += (out.empty() ? "" : "&") + http::QueryEscape(k) + "=" + http::QueryEscape(v);
  return out;
}

// Keeps the order of the list and puts one space between scopes; escaping the spaces is left to
// encodeForm.
std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Google: the account is the e-mail address of the OpenID Connect userinfo.
Provider google() {
  Provider p;
  p.Key = "google";
  p.Name = "Google";
  p.Desc = "读 Search Console 的搜索数据和 Google Analytics（GA4）的访问数据（只读）。";
  p.descEn = "Reads Search Console search data and Google Analytics (GA4) traffic data (read-only).";
  p.Scopes = {"openid", "email", "https://www.googleapis.com/auth/webmasters.readonly",
              "https://www.googleapis.com/auth/analytics.readonly"};
  const brand::GoogleEndpoints ep = brand::BuiltinEndpoints().Google;
  p.oauth.clientID = PELMAR_GOOGLE_CLIENT_ID;
  p.oauth.clientSecret = PELMAR_GOOGLE_CLIENT_SECRET;
  // An ID from the environment replaces the pair as a whole. The secret is then read from the
  // environment too, so that ID is not combined with the built-in secret.
  if (std::string id = brand::Env("GOOGLE_CLIENT_ID"); !id.empty()) {
    p.oauth.clientID = id;
    p.oauth.clientSecret = brand::Env("GOOGLE_CLIENT_SECRET");
  }
  p.oauth.authURL = ep.Auth;
  p.oauth.tokenURL = ep.Token;
  const std::string userinfo = ep.Userinfo;
  // The address is captured by value because the lambda outlives this function's locals. A failed
  // request comes back as an error and an unusable answer as an empty name; CallbackReturn ends up
  // with an empty account in both cases.
  p.account = [userinfo](const base::Context& ctx, const std::string& accessToken) -> base::Result<std::string> {
    httpc::Request req;
    req.url = userinfo;
    req.header.Set("Authorization", "Bearer " + accessToken);
    PELMAR_ASSIGN(httpc::Response resp, oauthClient().Do(ctx, req, 1u << 20));
    // The status plays no part: an answer without an address is no name.
    auto v = base::json::Parse(resp.body);
    if (!v.ok() || !v->is_object()) return std::string();
    const bj::value* email = v->as_object().if_contains("email");
    return email && email->is_string() ? std::string(email->get_string()) : std::string();
  };
  return p;
}

// CallbackReturn gives this one error for a state that is unknown, already being finished or too
// old, so the caller cannot tell the three apart.
const base::Error& errStaleLink() {
  static const base::Error err = i18n::New(
      "这个授权链接已经用过或者过期了（比如刷新了授权完成的页面）。请回到发起授权的页面查看状态或重新连接",
      "This authorization link was already used or has expired. Return to the page where you started to check its "
      "status or reconnect",
      base::Kind::kNotExist);
  return err;
}

}  // namespace

// Google comes first, then what brokerProviders adds, then the extras from the options; null
// extras are skipped and the others are copied.
std::vector<Provider> providers(const Options& opts) {
  std::vector<Provider> out{google()};
  // The lambda below holds the raw pointer, so a clock given in the options must live as long as
  // that callback is in use.
  base::Clock* clk = opts.clock ? opts.clock : &base::SystemClock();
  brokerProviders(out, [clk] { return clk->Now(); });
  for (const auto& extra : opts.extra)
    if (extra) out.push_back(*extra);
  return out;
}

// Succeeds only on a 2xx answer that carries a non-empty access token. The time is a parameter so
// that the expiry follows the caller's clock; finishExchange reads it before the request goes out,
// so a slow answer makes the computed expiry early rather than late.
base::Result<OAuthToken> tokenRequest(const base::Context& ctx, const std::string& tokenURL,
                                      const std::vector<std::pair<std::string, std::string>>& form, SysTime now) {
  httpc::Request req;
  req.method = "POST";
  req.url = tokenURL;
  req.body = encodeForm(form);
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  PELMAR_ASSIGN(httpc::Response resp, oauthClient().Do(ctx, req, 1u << 20));
  if (resp.status < 200 || resp.status >= 300) {
    // The refusal's OAuth code, when it gives one; never the body otherwise
    // (a token endpoint may echo what it was sent).
    OAuthRefusal r{resp.status, ""};
    // A body that is not a JSON object leaves the code empty, and the message then shows the
    // status alone. A 400 with the error "invalid_grant" reads "oauth2: token endpoint answered
    // HTTP 400 (invalid_grant)".
    if (auto v = base::json::Parse(resp.body); v.ok() && v->is_object())
      r.code = base::json::StringAt(v->as_object(), "error");
    std::string text = base::Format("oauth2: token endpoint answered HTTP %d", resp.status);
    // The 64-character cut applies to the message only; the detail attached below carries the code
    // in full.
    if (!r.code.empty()) text += " (" + std::string(base::FirstChars(r.code, 64)) + ")";
    return base::IOError(std::move(text)).WithDetail(std::move(r));
  }
  auto answer = httpc::DecodeTokenAnswer(resp.body);
  if (!answer.ok() || answer->access_token.empty())
    return base::IOError("oauth2: the token endpoint's answer has no access token");
  const httpc::TokenAnswer& a = *answer;
  OAuthToken t;
  t.access_token = a.access_token;
  t.token_type = a.token_type;
  t.refresh_token = a.refresh_token;
  t.expires_in = a.expires_in;
  // A lifetime of 3600 at 12:00 gives an expiry of 13:00. Zero or a negative number leaves the
  // expiry at its default instead of marking the token as expired now.
  if (a.expires_in > 0) t.expiry.at = now + std::chrono::seconds(a.expires_in);
  return t;
}

// --- starting a sign-in --------------------------------------------------------------------

base::Result<std::string> StoreImpl::StartContextReturn(const base::Context& ctx, const std::string& projectID,
                                                        const std::string& key, const std::string& redirect,
                                                        const std::string& returnTo) {
  // The return path.
  if (!ValidReturnPath(returnTo)) return base::Invalid("invalid project return path");
  // A project.
  if (!usableProject(projectID)) return errNoProject();
  // The provider, its client copied under mu_.
  PELMAR_ASSIGN(Provider p, provider(key));
  // Managed sign-ins.
  if (p.managed) return startManaged(ctx, projectID, p, redirect, returnTo);
  // A client to sign in with.
  if (p.oauth.clientID.empty())
    return i18n::KindErrorf(base::Kind::kUnsupported, "这个版本的 Pelmar 尚未配置 %s 授权，暂时连不了",
                            "This build of Pelmar has no %s authorization configured yet", p.Name);
  // State and verifier.
  PELMAR_ASSIGN(std::string state, httpc::RandomToken(32));
  // Five characters of prefix and 24 random ones make 29. This is the key in pending_ and the
  // value by which the callback finds its sign-in.
  state = "conn_" + state.substr(0, 24);
  // Drawn separately from the state. The address built below carries only the challenge derived
  // from it; the verifier itself stays in the pending sign-in until the exchange.
  PELMAR_ASSIGN(const std::string verifier, httpc::RandomToken(32));
  // The authorization address.
  std::string url;
  // A provider with its own authorize function builds the whole address; if that fails, the method
  // returns before anything is remembered.
  if (p.authorize) {
    PELMAR_ASSIGN(url, p.authorize(state, verifier, redirect));
  } else {
    // The separator depends on whether the configured address already has a query: "/auth" gets
    // "?", "/auth?x=1" gets "&". For Google, offline access asks for a refresh token, and the
    // consent prompt makes it likely that one is issued again on a repeated sign-in.
    url = p.oauth.authURL + (p.oauth.authURL.find('?') == std::string::npos ? "?" : "&") +
          encodeForm({{"client_id", p.oauth.clientID},
                      {"response_type", "code"},
                      {"redirect_uri", redirect},
                      {"scope", joinScopes(p.Scopes)},
                      {"state", state},
                      {"access_type", "offline"},
                      {"code_challenge", httpc::PKCEChallenge(verifier)},
                      {"code_challenge_method", "S256"},
                      {"prompt", "select_account consent"}});
  }
  // Remember the sign-in; forget the stale ones.
  pendingSignIn ps;
  ps.returnTo = returnTo;
  ps.project = projectID;
  ps.provider = key;
  ps.verifier = verifier;
  // OAuth requires the exchange to repeat the redirect_uri of the authorization request, so it is
  // kept with the sign-in.
  ps.redirect = redirect;
  addPending(state, std::move(ps));
  return url;
}

void StoreImpl::addPending(const std::string& state, pendingSignIn ps) {
  std::lock_guard<std::mutex> lock(mu_);
  // A monotonic reading, so setting the wall clock neither shortens nor extends a sign-in's life.
  const auto at = clock_->Monotonic();
  // Each new start sweeps out the expired entries. erase returns the next iterator, which keeps
  // the loop valid after a removal.
  for (auto it = pending_.begin(); it != pending_.end();)
    it = at - it->second.at > kPendingLife ? pending_.erase(it) : std::next(it);
  ps.at = at;
  pending_[state] = std::move(ps);
}

// --- finishing a sign-in ------------------------------------------------------------------

base::Result<OAuthToken> StoreImpl::finishExchange(const base::Context& ctx, const Provider& p, const pendingSignIn& ps,
                                                   const std::string& code) {
  // A provider's own exchange function replaces the standard token request entirely, including the
  // client fields.
  if (p.exchange) return p.exchange(ctx, code, ps.verifier, ps.redirect);
  return tokenRequest(ctx, p.oauth.tokenURL,
                      {{"grant_type", "authorization_code"},
                       {"code", code},
                       {"redirect_uri", ps.redirect},
                       {"code_verifier", ps.verifier},
                       {"client_id", p.oauth.clientID},
                       {"client_secret", p.oauth.clientSecret}},
                      now());
}

// The result fills up as the call proceeds. A stale link returns it empty; once the provider is
// found, even a failure carries the provider, project and return path, so the caller knows where
// to send the user back to.
std::pair<CallbackResult, base::Status> StoreImpl::CallbackReturn(const base::Context& ctx, const std::string& state,
                                                                  const std::string& code,
                                                                  const std::string& errorParam) {
  CallbackResult res;
  // Take the sign-in, once, while it is at most 15 minutes old.
  pendingSignIn ps;
  {
    // The lock covers only the lookup and the copy, so the network calls further down do not block
    // other users of mu_.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(state);
    if (it == pending_.end() || it->second.finishing || clock_->Monotonic() - it->second.at > kPendingLife)
      return {res, errStaleLink()};
    // The entry is marked, not erased, so it stays in pending_ while the exchange runs, and a
    // second callback with the same state is turned away above.
    it->second.finishing = true;
    ps = it->second;
  }
  // From here on the sign-in goes when the call ends.
  struct forget {
    StoreImpl* s;
    std::string state;
    // Runs on every return below, success or failure. It is declared after the locked block has
    // ended because it takes mu_ itself, and std::mutex must not be locked twice by one thread. A
    // call refused as stale never gets here, so it cannot erase the entry another call is
    // finishing.
    ~forget() {
      std::lock_guard<std::mutex> lock(s->mu_);
      s->pending_.erase(state);
    }
  } forgetAtEnd{this, state};
  auto pr = provider(ps.provider);
  if (!pr.ok()) return {res, pr.error()};
  const Provider& p = *pr;
  res.Name = p.Name;
  res.Provider = p.Key;
  res.Project = ps.project;
  res.ReturnTo = ps.returnTo;
  // The provider's refusal.
  if (!errorParam.empty()) {
    if (p.managed)
      return {res, i18n::New("授权已取消或未完成，请重新连接",
                             "Authorization was cancelled or did not complete; reconnect", base::Kind::kRefused)};
    // Only this code gets its own wording; other codes are passed on as they came.
    if (errorParam == "access_denied")
      return {res, base::Refused(i18n::T("你在授权页上选了拒绝", "You chose Deny on the authorization page"))};
    return {res, base::Refused(errorParam)};
  }
  // Managed callbacks.
  if (p.managed) {
    base::Status st = callbackManaged(ctx, state, code, ps);
    // Copied whether or not the managed callback succeeded.
    res.Account = ps.account;
    return {res, st};
  }
  // The code for a token.
  auto tok = finishExchange(ctx, p, ps, code);
  if (!tok.ok())
    return {res, i18n::Errorf("换取授权失败：%w", "Failed to exchange the authorization: %w", tok.error())};
  // The new record.
  saved rec;
  auto grant = httpc::RandomToken(32);
  if (!grant.ok()) return {res, grant.error()};
  // The grant goes with the refresh token: a new one for each sign-in, unless the old refresh
  // token is carried over below.
  rec.grant = grant->substr(0, 16);
  rec.token = *tok;
  rec.scopes = p.Scopes;
  rec.connected_at.at = now();
  // Copied from connected_at so both are equal on a first sign-in; later sign-ins replace only
  // connected_at with the older value.
  rec.issued_at.at = rec.connected_at.at;
  // The account.
  if (p.inspect) {
    auto in = p.inspect(ctx, rec.token);
    // Unlike the plain account lookup, a failed inspection ends the sign-in and nothing is saved.
    if (!in.ok()) return {res, in.error()};
    rec.account = in->account;
    rec.scopes = in->scopes;
  } else if (p.account) {
    // A failed lookup leaves the name empty: the token is kept as default.json.
    if (auto name = p.account(ctx, rec.token.access_token); name.ok()) rec.account = *name;
  }
  // A second sign-in to the same account keeps what the first began.
  if (auto old = readSaved(file(ps.project, p.Key, rec.account))) {
    rec.connected_at = old->connected_at;
    // If the first sign-in stored refresh token r1 with grant g1 and the second brings none, the
    // record gets the new access token with r1 and g1. Without this the save would overwrite r1
    // with nothing.
    if (!p.noRefresh && rec.token.refresh_token.empty()) {
      rec.token.refresh_token = old->token.refresh_token;
      rec.grant = old->grant;
    }
  }
  // Store it.
  if (auto st = save(ps.project, p.Key, rec); !st.ok()) return {res, st};
  // Set only after the save, so a failed save reports no account.
  res.Account = rec.account;
  return {res, base::Ok()};
}

// --- disconnecting ---------------------------------------------------------------------

base::Status StoreImpl::DisconnectContext(const base::Context& ctx, const std::string& projectID,
                                          const std::string& key, const std::string& account) {
  // The key must name a known provider and the project must pass its check before either becomes
  // part of a path that is deleted.
  PELMAR_ASSIGN(Provider p, provider(key));
  if (!usableProject(projectID)) return errNoProject();
  // Managed disconnects.
  if (p.managed) return disconnectManaged(ctx, projectID, p, account);
  std::error_code ec;
  if (!account.empty()) {
    // One account; one not connected is no error.
    for (const saved& rec : accounts(projectID, key)) {
      if (!base::EqualFold(rec.account, account)) continue;
      // The path is built from the recorded spelling, not the caller's, since the comparison above
      // ignores case.
      const fs::path f = file(projectID, key, rec.account);
      // remove returns false without an error when the file is already gone, which counts as
      // success here.
      if (!fs::remove(f, ec) && ec) return base::IOError(base::Format("remove %s: %s", f.string(), ec.message()));
      return base::Ok();
    }
    return base::Ok();
  }
  // Every account of the provider in the project.
  ec.clear();
  // Takes the provider's whole folder, default.json included; a folder that does not exist is no
  // error.
  fs::remove_all(root(projectID) / key, ec);
  if (ec) return base::IOError(base::Format("remove %s: %s", (root(projectID) / key).string(), ec.message()));
  return base::Ok();
}

}  // namespace pelmar::connect::store
