// Managed connections: providers whose credentials stay with a
// managed-connection service. This computer keeps a binding per project (and
// per service account) and a copy of each connection's record; operations go
// through the service, one validated operation on one asset at a time.
#include <algorithm>
#include <set>
#include <system_error>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "connect/store/internal.h"
#include "httpc/oauth.h"
#include "i18n/i18n.h"

namespace pelmar::connect::store {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string managedHash(std::string_view s) { return base::SHA256Hex(s); }

bool validManagedID(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  if (std::isspace(static_cast<unsigned char>(id.front())) || std::isspace(static_cast<unsigned char>(id.back())))
    return false;
  return id.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool validManagedGrant(const ManagedGrant& g) {
  if (!validManagedID(g.id)) return false;
  std::set<std::string> seen;
  for (const ManagedAsset& a : g.assets)
    if (!validManagedID(a.id) || !seen.insert(a.id).second) return false;
  return true;
}

bool validKey(std::string_view key) {
  if (key.empty() || key.size() > 64 || key[0] < 'a' || key[0] > 'z') return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

bool bindingForm(std::string_view b) {
  return b.size() >= 32 && b.size() <= 256 && b.find_first_of("\r\n") == std::string_view::npos;
}

bool hasScopes(const ManagedGrant& g, const std::vector<std::string>& want) {
  for (const std::string& s : want)
    if (std::find(g.scopes.begin(), g.scopes.end(), s) == g.scopes.end()) return false;
  return true;
}

std::string compact(const ManagedGrant& g) { return base::json::Write(base::json::ToValue(g)); }

base::Status removeFile(const fs::path& p) {
  std::error_code ec;
  if (!fs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return base::IOError(base::Format("remove %s: %s", p.string(), ec.message()));
  return base::Ok();
}

}  // namespace

// --- locks, bindings, grants ----------------------------------------------------------------

std::unique_lock<std::mutex> StoreImpl::managedLock(const std::string& project, const std::string& key) {
  std::mutex* m;
  {
    std::lock_guard<std::mutex> lock(managedLocksMu_);
    auto& slot = managedLocks_[project + std::string(1, '\0') + key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

fs::path StoreImpl::managedRoot(const std::string& project) const { return dir_ / "managed" / managedHash(project); }

base::Result<std::string> StoreImpl::managedBinding(const base::Context& ctx, const std::string& project) {
  // Under this process's lock and the binding's file lock.
  if (project.empty()) return errNoProject();
  auto held = managedLock(project, "");
  PELMAR_ASSIGN(platform::FileLock lock, lockFile(ctx, "managed-binding-" + managedHash(project)));
  // Made on first need.
  const fs::path path = managedRoot(project) / "binding";
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    if (!base::Is(text.error(), base::Kind::kNotExist)) return text.error();
    PELMAR_TRY(base::MkdirAll(path.parent_path(), 0700));
    PELMAR_ASSIGN(std::string b, httpc::RandomToken(32));
    PELMAR_TRY(writeFile(path, b));
    return b;
  }
  // A stored binding has the verifier's form.
  if (text->size() != 43) return base::Invalid("invalid managed project binding");
  return *text;
}

base::Result<StoreImpl::location> StoreImpl::managedLocation(const base::Context& ctx, const std::string& project,
                                                             const Provider& p, bool create) {
  if (project.empty()) return errNoProject();
  auto* svc = dynamic_cast<ManagedService*>(p.managed.get());
  if (!svc) {
    PELMAR_ASSIGN(std::string b, managedBinding(ctx, project));
    return location{p.Key, b};
  }
  // One folder per account the service acts for.
  PELMAR_ASSIGN(std::string scope, svc->Scope(ctx));
  if (scope.empty()) return base::Invalid("authorization service has no identity");
  const std::string storageKey = p.Key + "-" + managedHash(scope);
  // Against other processes making the same binding.
  PELMAR_ASSIGN(platform::FileLock lock, lockFile(ctx, "managed-binding-" + managedHash(project + storageKey)));
  // The binding for that account: the stored one, else (when asked) a new one from the service.
  const fs::path path = managedRoot(project) / storageKey / "binding";
  auto text = base::ReadFile(path);
  if (text.ok()) {
    if (!bindingForm(*text)) return base::Invalid("invalid managed binding");
    return location{storageKey, *text};
  }
  if (!base::Is(text.error(), base::Kind::kNotExist)) return text.error();
  if (!create) return location{storageKey, ""};
  PELMAR_ASSIGN(std::string b, svc->NewBinding(ctx));
  if (!bindingForm(b)) return base::Invalid("invalid service binding");
  PELMAR_TRY(base::MkdirAll(path.parent_path(), 0700));
  PELMAR_TRY(writeFile(path, b));
  return location{storageKey, b};
}

std::vector<ManagedGrant> StoreImpl::managedGrants(const std::string& project, const std::string& storageKey) const {
  std::vector<ManagedGrant> out;
  if (project.empty()) return out;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(managedRoot(project) / storageKey, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    const std::string name = it->path().filename().string();
    if (!it->is_directory(dec) && name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
      files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    auto text = base::ReadFile(f);
    ManagedGrant g;
    if (!text.ok() || !base::json::Decode(*text, g).ok() || !validManagedGrant(g)) continue;
    if (f.filename().string() != managedHash(g.id) + ".json") continue;
    out.push_back(std::move(g));
  }
  return out;
}

base::Status StoreImpl::saveManaged(const std::string& project, const std::string& storageKey,
                                    const ManagedGrant& g) const {
  if (!validManagedGrant(g)) return base::Invalid("invalid managed connection metadata");
  const fs::path dir = managedRoot(project) / storageKey;
  PELMAR_TRY(base::MkdirAll(dir, 0700));
  return writeFile(dir / (managedHash(g.id) + ".json"), compact(g));
}

bool StoreImpl::HasManagedConnections(const std::string& project) {
  if (project.empty()) return false;
  std::error_code ec;
  for (fs::directory_iterator top(managedRoot(project), ec), end; !ec && top != end; top.increment(ec)) {
    std::error_code sec;
    if (!top->is_directory(sec)) continue;
    for (fs::directory_iterator it(top->path(), sec); !sec && it != end; it.increment(sec)) {
      std::error_code dec;
      const std::string name = it->path().filename().string();
      if (!it->is_directory(dec) && name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) return true;
    }
  }
  return false;
}

// --- sign-in -------------------------------------------------------------------------------

base::Result<std::string> StoreImpl::startManaged(const base::Context& ctx, const std::string& project,
                                                  const Provider& p, const std::string& callback,
                                                  const std::string& returnTo) {
  // Only this computer's exact callback address.
  {
    auto u = boost::urls::parse_uri(callback);
    const bool ok = u && u->scheme() == "http" && u->has_port() && !u->port().empty() && !u->has_userinfo() &&
                    !u->has_query() && !u->has_fragment() &&
                    (u->host_type() == boost::urls::host_type::ipv4   ? u->host() == "127.0.0.1"
                     : u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string() == "::1"
                                                                      : false) &&
                    (u->encoded_path() == "/_velmont/oauth/callback" || u->encoded_path() == "/_pelmar/oauth/callback");
    if (!ok) return base::Invalid("managed authorization requires an exact loopback callback");
  }
  // The location, under the provider's lock.
  auto held = managedLock(project, p.Key);
  PELMAR_ASSIGN(location loc, managedLocation(ctx, project, p, true));
  // The state and the verifier of this sign-in.
  PELMAR_ASSIGN(std::string state, httpc::RandomToken(32));
  state = "conn_" + state;
  PELMAR_ASSIGN(const std::string verifier, httpc::RandomToken(32));
  // The service's login page.
  PELMAR_ASSIGN(
      std::string url,
      p.managed->Authorize(ctx, ManagedAuthorization{loc.binding, state, httpc::PKCEChallenge(verifier), callback}));
  {
    auto u = boost::urls::parse_uri(url);
    if (!u || u->scheme() != "https" || u->host().empty() || u->has_userinfo() || u->has_fragment())
      return base::Invalid("authorization service returned an invalid login URL");
  }
  // Remembered until the callback.
  pendingSignIn ps;
  ps.returnTo = returnTo;
  ps.project = project;
  ps.provider = p.Key;
  ps.verifier = verifier;
  ps.redirect = callback;
  ps.binding = loc.binding;
  ps.storageKey = loc.storageKey;
  addPending(state, std::move(ps));
  return url;
}

base::Status StoreImpl::callbackManaged(const base::Context& ctx, const std::string& state, const std::string& code,
                                        pendingSignIn& ps) {
  PELMAR_ASSIGN(Provider p, provider(ps.provider));
  // Only a sign-in still pending, with a code.
  auto held = managedLock(ps.project, p.Key);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(state);
    if (it == pending_.end() || it->second.at != ps.at || code.empty())
      return base::Invalid("managed authorization was cancelled or has no binding code");
  }
  // The same service account as at the start.
  PELMAR_ASSIGN(location loc, managedLocation(ctx, ps.project, p, false));
  if (loc.storageKey != ps.storageKey || loc.binding != ps.binding)
    return base::Invalid("product account changed during authorization; start again");
  // The code bound to a connection that has the accounts and the rights asked for.
  PELMAR_ASSIGN(ManagedGrant g,
                p.managed->Bind(ctx, ManagedBinding{loc.binding, state, code, ps.verifier, ps.redirect}));
  if (!validManagedGrant(g) || g.assets.empty() || g.needs_reconnect || !hasScopes(g, p.Scopes))
    return i18n::New("授权未提供可用账号或所需权限，请重新连接",
                     "Authorization did not provide usable accounts or required permissions; reconnect",
                     base::Kind::kRefused);
  // A connection made again keeps its first time.
  g.connected_at = base::RFC3339Nano(now(), true);
  for (const ManagedGrant& old : managedGrants(ps.project, loc.storageKey))
    if (old.id == g.id) g.connected_at = old.connected_at;
  // Saved; the sign-in names the account it connected.
  PELMAR_TRY(saveManaged(ps.project, loc.storageKey, g));
  ps.account = g.id;
  return base::Ok();
}

// --- listing, inspection, operations ------------------------------------------------------------

base::Result<Provider> StoreImpl::managedProvider(const std::string& key) const {
  PELMAR_ASSIGN(Provider p, provider(key));
  if (!p.managed) return base::Invalid("provider does not use managed connections");
  return p;
}

base::Result<std::vector<ManagedGrant>> StoreImpl::managedList(const base::Context& ctx, const std::string& project,
                                                               const Provider& p) {
  // Nothing before the first sign-in.
  PELMAR_ASSIGN(location loc, managedLocation(ctx, project, p, false));
  if (loc.binding.empty()) return std::vector<ManagedGrant>{};
  std::vector<ManagedGrant> stored = managedGrants(project, loc.storageKey);
  auto* svc = dynamic_cast<ManagedService*>(p.managed.get());
  if (!svc) {
    // Each stored connection as the service sees it now.
    std::vector<ManagedGrant> out;
    for (const ManagedGrant& g : stored) {
      PELMAR_ASSIGN(ManagedGrant fresh, inspectManaged(ctx, loc, project, p, g));
      out.push_back(std::move(fresh));
    }
    return out;
  }
  // 5.1-5.3. Checked whole before anything is written.
  PELMAR_ASSIGN(std::vector<ManagedGrant> listed, svc->List(ctx, loc.binding));
  std::map<std::string, const ManagedGrant*> byID;
  for (const ManagedGrant& g : stored) byID[g.id] = &g;
  std::set<std::string> seen;
  for (const ManagedGrant& g : listed) {
    auto it = byID.find(g.id);
    if (it != byID.end() && !it->second->grant_id.empty() &&
        (g.grant_id != it->second->grant_id || g.login_method != it->second->login_method))
      return base::Invalid("connection credential source changed");
    if (!validManagedGrant(g) || !seen.insert(g.id).second) return base::Invalid("invalid connection metadata");
  }
  // What the service lists is kept; what it no longer lists is forgotten.
  for (const ManagedGrant& g : listed) PELMAR_TRY(saveManaged(project, loc.storageKey, g));
  for (const ManagedGrant& g : stored)
    if (!seen.count(g.id))
      PELMAR_TRY(removeFile(managedRoot(project) / loc.storageKey / (managedHash(g.id) + ".json")));
  return listed;
}

base::Result<std::vector<bj::value>> StoreImpl::ManagedConnections(const base::Context& ctx,
                                                                   const std::string& projectID,
                                                                   const std::string& key) {
  PELMAR_ASSIGN(Provider p, managedProvider(key));
  auto held = managedLock(projectID, p.Key);
  PELMAR_ASSIGN(std::vector<ManagedGrant> grants, managedList(ctx, projectID, p));
  std::vector<bj::value> out;
  for (const ManagedGrant& g : grants) out.push_back(base::json::ToValue(g));
  return out;
}

base::Result<ManagedGrant> StoreImpl::inspectManaged(const base::Context& ctx, const location& loc,
                                                     const std::string& project, const Provider& p,
                                                     const ManagedGrant& stored) {
  PELMAR_ASSIGN(ManagedGrant fresh, p.managed->Inspect(ctx, loc.binding, stored.id));
  if (fresh.id != stored.id || !validManagedGrant(fresh) ||
      (!stored.grant_id.empty() && (fresh.grant_id != stored.grant_id || fresh.login_method != stored.login_method)))
    return base::Invalid("authorization service returned a different or invalid connection");
  fresh.connected_at = stored.connected_at;
  PELMAR_TRY(saveManaged(project, loc.storageKey, fresh));
  return fresh;
}

base::Result<bj::value> StoreImpl::ManagedRequest(const base::Context& ctx, const std::string& projectID,
                                                  const std::string& key, const bj::object& request) {
  // A request naming its connection, asset and operation.
  PELMAR_ASSIGN(Provider p, managedProvider(key));
  connect::ManagedRequest r;
  if (!base::json::Bind(bj::value(request), r).ok() || !validManagedID(r.connection_id) ||
      !validManagedID(r.asset_id) || !validManagedID(r.operation_id) || !validKey(r.operation))
    return base::Invalid("connection_id, asset_id, operation and operation_id are required");
  // The stored connection, under the provider's lock.
  auto held = managedLock(projectID, p.Key);
  PELMAR_ASSIGN(location loc, managedLocation(ctx, projectID, p, false));
  std::optional<ManagedGrant> stored;
  for (ManagedGrant& g : managedGrants(projectID, loc.storageKey))
    if (g.id == r.connection_id) stored = std::move(g);
  if (!stored) return errNotConnected();
  // As the service sees it now.
  PELMAR_ASSIGN(ManagedGrant fresh, inspectManaged(ctx, loc, projectID, p, *stored));
  if (fresh.needs_reconnect || !hasScopes(fresh, p.Scopes))
    return i18n::New("连接需要重新授权", "This connection needs authorization again", base::Kind::kRefused);
  const bool authorized = std::any_of(fresh.assets.begin(), fresh.assets.end(), [&](const ManagedAsset& a) {
    return a.id == r.asset_id && (a.status.empty() || a.status == "active");
  });
  if (!authorized) return base::Refused("asset is not authorized for this connection");
  return p.managed->Request(ctx, loc.binding, r);
}

// --- disconnecting -------------------------------------------------------------------------

base::Status StoreImpl::disconnectManaged(const base::Context& ctx, const std::string& project, const Provider& p,
                                          const std::string& id) {
  // Under the provider's lock; the project's pending sign-ins with it end.
  auto held = managedLock(project, p.Key);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();)
      it = it->second.project == project && it->second.provider == p.Key ? pending_.erase(it) : std::next(it);
  }
  // What this computer keeps, and what the service lists beyond it.
  PELMAR_ASSIGN(location loc, managedLocation(ctx, project, p, false));
  std::vector<ManagedGrant> targets = managedGrants(project, loc.storageKey);
  if (auto* svc = dynamic_cast<ManagedService*>(p.managed.get()); svc && !loc.binding.empty()) {
    PELMAR_ASSIGN(std::vector<ManagedGrant> listed, svc->List(ctx, loc.binding));
    std::set<std::string> known;
    for (const ManagedGrant& g : targets) known.insert(g.id);
    for (const ManagedGrant& g : listed)
      if (!validManagedGrant(g)) return base::Invalid("invalid connection metadata");
    for (const ManagedGrant& g : listed)
      if (!known.count(g.id)) targets.push_back(g);
  }
  // Each target (or the one named) disconnected at the service, then forgotten here.
  for (const ManagedGrant& g : targets) {
    if (!id.empty() && g.id != id) continue;
    PELMAR_TRY(p.managed->Disconnect(ctx, loc.binding, g.id));
    PELMAR_TRY(removeFile(managedRoot(project) / loc.storageKey / (managedHash(g.id) + ".json")));
  }
  return base::Ok();
}

}  // namespace pelmar::connect::store
