// Tokens for runs: refresh of short-lived tokens under the grant's file lock
// into every copy of the grant, renewal of long-lived ones when asked and in
// the background pass.
#include <algorithm>
#include <system_error>

#include <boost/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "connect/store/internal.h"
#include "i18n/i18n.h"

namespace pelmar::connect::store {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kRefreshAhead = 60s;
constexpr auto kExpiredWithin = 300s;
constexpr auto kRenewMinAge = 24h;
constexpr auto kRenewPause = 6h;
constexpr auto kRenewAge = 7 * 24h;
constexpr auto kRenewWindow = 14 * 24h;

bool freshFor(const OAuthToken& t, SysTime now) {
  return !t.access_token.empty() && t.expiry.at && *t.expiry.at - now > kRefreshAhead;
}

// Every token file of a provider: projects/*/<key>/*.json, sorted.
std::vector<fs::path> tokenFiles(const fs::path& dir, const std::string& key) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator pit(dir / "projects", ec), end; !ec && pit != end; pit.increment(ec)) {
    std::error_code fec;
    for (fs::directory_iterator it(pit->path() / key, fec); !fec && it != end; it.increment(fec)) {
      const std::string name = it->path().filename().string();
      std::error_code dec;
      if (it->is_directory(dec) || name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The file with its token replaced and every other key as it was.
base::Status replaceToken(const fs::path& path, const OAuthToken& t) {
  PELMAR_ASSIGN(std::string text, base::ReadFile(path));
  PELMAR_ASSIGN(bj::value v, base::json::Parse(text));
  if (!v.is_object()) return base::Invalid(path.string() + " is not a JSON object");
  v.as_object()["token"] = tokenValue(t);
  base::json::WriteOptions opts;
  opts.indent = 2;
  return writeFile(path, base::json::Write(v, opts));
}

std::string lockName(const std::string& project, const std::string& key, const std::string& account) {
  return safeName(project) + "-" + key + "-" + safeLowerAccount(account);
}

}  // namespace

bool tokenExpired(const OAuthToken& t, SysTime now) {
  if (t.access_token.empty()) return true;
  if (!t.expiry.at) return false;
  return *t.expiry.at - now <= kExpiredWithin;
}

std::optional<SysTime> renewTriedAt(const saved& rec) {
  const std::string_view s(rec.renew_error);
  auto at = base::ParseRFC3339(s.substr(0, s.find(' ')));
  if (!at.ok()) return std::nullopt;
  return *at;
}

bool renewDue(const saved& rec, SysTime now) {
  // Young tokens wait.
  const std::optional<SysTime> from = rec.issued_at.at ? rec.issued_at.at : rec.connected_at.at;
  const bool oldEnough = !from || now - *from >= kRenewMinAge;
  if (!oldEnough) return false;
  // A token that ran out can only be reconnected.
  if (tokenExpired(rec.token, now)) return false;
  // A pause after a failure.
  if (!rec.renew_error.empty())
    if (auto tried = renewTriedAt(rec); tried && now - *tried < kRenewPause) return false;
  // Old tokens are renewed.
  if (!from || now - *from >= kRenewAge) return true;
  // Younger ones near their end.
  return !rec.token.expiry.at || *rec.token.expiry.at - now < kRenewWindow;
}

base::Result<std::string> StoreImpl::Token(const base::Context& ctx, const std::string& projectID,
                                           const std::string& key, const std::string& account) {
  // The provider.
  PELMAR_ASSIGN(Provider p, provider(key));
  if (p.managed) return errServiceHeld();
  // The record.
  std::optional<saved> rec = load(projectID, key, account);
  if (!rec) {
    if (!account.empty()) {
      std::string names;
      for (const saved& r : accounts(projectID, key)) names += (names.empty() ? "" : i18n::T("、", ", ")) + r.account;
      if (names.empty()) names = i18n::T("没有", "none");
      return i18n::Errorf("%s 账号 %s 没连接（这个项目连着的：%s）：到 Pelmar 的 设置 → 连接 里连接这个账号（%w）",
                          "%s account %s isn't connected (connected in this project: %s): connect it in Pelmar → "
                          "Settings → Connections (%w)",
                          p.Name, account, names, errNotConnected());
    }
    return i18n::Errorf("这个项目还没连接 %s：到 Pelmar 的 设置 → 连接 里连接 %s（%w）",
                        "%s isn't connected in this project: connect %s in Pelmar → Settings → Connections (%w)",
                        p.Name, p.Name, errNotConnected());
  }
  // Long-lived tokens: used until they run out, renewed before.
  if (p.noRefresh) {
    if (tokenExpired(rec->token, now()))
      return i18n::Errorf("%s 的授权已过期：到 Pelmar 的 设置 → 连接 里重新连接（%w）",
                          "%s authorization has expired: reconnect in Pelmar → Settings → Connections (%w)", p.Name,
                          errNotConnected());
    if (p.renew && renewDue(*rec, now())) {
      // A failed renewal is recorded in the file; the stored token still serves.
      if (auto t = renewToken(ctx, p, projectID, *rec); t.ok()) return t->access_token;
    }
    return rec->token.access_token;
  }
  // Short-lived tokens: refreshed when little is left.
  if (freshFor(rec->token, now())) return rec->token.access_token;
  auto t = refresh(ctx, p, projectID, *rec);
  if (t.ok()) return t->access_token;
  if (const OAuthRefusal* r = base::DetailOf<OAuthRefusal>(t.error());
      r && (r->code == "invalid_grant" || r->status == 400)) {
    const std::string who = rec->account.empty() ? p.Name : p.Name + " " + rec->account;
    return i18n::Errorf(
        "%s 的授权失效了（可能在 Google 账号里撤销了，或者太久没用）：到 Pelmar 的 设置 → 连接 里重新连接（%w）",
        "%s authorization has expired (revoked in the Google account, or unused for too long): "
        "reconnect in Pelmar → Settings → Connections (%w)",
        who, errNotConnected());
  }
  return i18n::Errorf("刷新 %s 的授权失败：%w", "Failed to refresh %s authorization: %w", p.Name, t.error());
}

base::Result<OAuthToken> StoreImpl::refresh(const base::Context& ctx, const Provider& p, const std::string& project,
                                            const saved& rec) {
  // The grant's lock (8: released on every way out).
  PELMAR_ASSIGN(platform::FileLock lock,
                lockFile(ctx, rec.grant.empty() ? lockName(project, p.Key, rec.account) : rec.grant));
  // The file as it stands under the lock.
  const fs::path own = file(project, p.Key, rec.account);
  std::optional<saved> cur = readSaved(own);
  if (!cur) return errNotConnected();
  // Refreshed meanwhile by another thread or process.
  if (freshFor(cur->token, now())) return cur->token;
  // The refresh-token grant; not cancelled with the caller.
  PELMAR_ASSIGN(OAuthToken t, tokenRequest(base::Context::WithoutCancel(ctx), p.oauth.tokenURL,
                                           {{"grant_type", "refresh_token"},
                                            {"refresh_token", cur->token.refresh_token},
                                            {"client_id", p.oauth.clientID},
                                            {"client_secret", p.oauth.clientSecret}},
                                           now()));
  // A refresh answer usually keeps the old refresh token.
  if (t.refresh_token.empty()) t.refresh_token = cur->token.refresh_token;
  // Without a grant: this file only.
  if (cur->grant.empty()) {
    cur->token = t;
    PELMAR_TRY(save(project, p.Key, *cur));
    return t;
  }
  // Every copy of the grant. The caller's own copy first: with rotating
  // refresh tokens a lost write would break the connection at the next
  // refresh, so its failure is the refresh's failure.
  PELMAR_TRY(replaceToken(own, t));
  for (const fs::path& f : tokenFiles(dir_, p.Key)) {
    if (f == own) continue;
    std::optional<saved> copy = readSaved(f);
    if (!copy || copy->grant != cur->grant) continue;
    if (auto st = replaceToken(f, t); !st.ok())
      base::Logf("刷新后写入 %s 连接的副本 %s 失败：%v", p.Name, f.string(), st.error());
  }
  return t;
}

base::Result<OAuthToken> StoreImpl::renewToken(const base::Context& ctx, const Provider& p, const std::string& project,
                                               const saved& rec) {
  // The file's lock (5: released on every way out).
  PELMAR_ASSIGN(platform::FileLock lock, lockFile(ctx, lockName(project, p.Key, rec.account)));
  // The file as it stands under the lock.
  std::optional<saved> cur = readSaved(file(project, p.Key, rec.account));
  if (!cur) return errNotConnected();
  // Renewed meanwhile.
  if (!renewDue(*cur, now())) return cur->token;
  // Renew; not cancelled with the caller.
  auto t = p.renew(base::Context::WithoutCancel(ctx), cur->token);
  if (!t.ok()) {
    cur->renew_error = base::RFC3339(now(), false) + " " + t.error().Message();
    (void)save(project, p.Key, *cur);  // the failure is what the caller hears about
    return t.error();
  }
  cur->token = *t;
  cur->issued_at.at = now();
  cur->renew_error.clear();
  PELMAR_TRY(save(project, p.Key, *cur));
  return *t;
}

void StoreImpl::RenewDue(const base::Context& ctx) {
  // Providers that renew.
  std::vector<Provider> renewing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, p] : providers_)
      if (p.renew) renewing.push_back(p);
  }
  for (const Provider& p : renewing) {
    // Their due token files.
    for (const fs::path& f : tokenFiles(dir_, p.Key)) {
      if (ctx.Done()) return;
      std::optional<saved> rec = readSaved(f);
      if (!rec || !renewDue(*rec, now())) continue;
      // The project is the folder two levels up.
      const std::string project = f.parent_path().parent_path().filename().string();
      // Failures go to the log.
      if (auto t = renewToken(ctx, p, project, *rec); !t.ok())
        base::Logf("renew %s connection in %s: %v", p.Name, project, t.error());
    }
  }
}

}  // namespace pelmar::connect::store
