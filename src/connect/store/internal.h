// What the files of the connection store share, and what its tests reach:
// the token file record, the provider record and the store object itself.
//
// The store's lock mu_ guards the pending sign-ins, the provider table and
// the client settings of each provider (the pair changes together with the
// rewrite of clients.json). It is held only for those tables, never across a
// file read or write of a token, a lock wait or an outside call. Token files
// are replaced whole (temporary file and rename), so readers take no lock;
// refresh and renewal of one authorization run under a file lock in
// locks/, shared by every process on this computer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/store.h"
#include "connect/store/store.h"
#include "platform/file_lock.h"

namespace pelmar::connect::store {

using SysTime = std::chrono::system_clock::time_point;

// A time that may be the zero time ("0001-01-01T00:00:00Z"), which a
// system_clock cannot hold: an expiry that never comes, an issued_at written
// before the field existed.
struct Time {
  std::optional<SysTime> at;
};
base::Status FromJSON(const boost::json::value& v, Time& out);
boost::json::value ToJSON(const Time& t);

// An OAuth token as the token files keep it.
struct OAuthToken {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  Time expiry;  // zero: the token does not expire
  int64_t expires_in = 0;
};

// One token file: one account of one provider in one project.
struct saved {
  std::string grant;  // shared by every copy of one authorization
  OAuthToken token;
  std::vector<std::string> scopes;
  std::string account;
  Time connected_at;
  Time issued_at;
  std::string renew_error;  // "<RFC 3339 time> <error text>"
};

// A provider's OAuth client: the client id and secret in use, its endpoints.
struct OAuthConf {
  std::string clientID;
  std::string clientSecret;
  std::string authURL;
  std::string tokenURL;
};

// The account name and the granted scopes read from a fresh token.
struct Inspected {
  std::string account;
  std::vector<std::string> scopes;
};

// One provider of the table. A provider with authorize builds its own
// authorization address (and so has no client to configure here); with
// exchange it trades the code itself; with inspect it reads the account and
// the granted scopes; noRefresh tokens are long-lived, renewed with renew.
struct Provider {
  std::string Key;
  std::string Name;
  std::string Desc;
  std::string descEn;
  std::vector<std::string> Scopes;
  OAuthConf oauth;
  std::function<base::Result<std::string>(const base::Context&, const std::string& accessToken)> account;
  std::function<base::Result<std::string>(const std::string& state, const std::string& verifier,
                                          const std::string& redirect)>
      authorize;
  std::function<base::Result<OAuthToken>(const base::Context&, const std::string& code, const std::string& verifier,
                                         const std::string& redirect)>
      exchange;
  std::function<base::Result<Inspected>(const base::Context&, const OAuthToken&)> inspect;
  bool noRefresh = false;
  std::function<base::Result<OAuthToken>(const base::Context&, const OAuthToken&)> renew;
  std::shared_ptr<ManagedBroker> managed;  // a ManagedService too when it keeps its own list
};

// The provider table in its order (Google, then the broker providers whose
// settings are usable), each with its built-in client and the environment's
// overrides.
std::vector<Provider> providers(const Options& opts);

// The broker providers of the settings FACEBOOK_OAUTH_BROKER_URL and
// THREADS_OAUTH_BROKER_URL, added to out in that order; a provider whose
// setting is "off" or not a usable address is left out without a message.
void brokerProviders(std::vector<Provider>& out, std::function<SysTime()> now);
// The normalised broker address: https, or http to a loopback IP address; no
// user information, query or fragment; trailing "/" dropped.
base::Result<std::string> brokerBase(const std::string& address);
// The providers over one broker address, Graph API base (and Facebook app id);
// nothing, with *err set, when the broker address fails its check.
std::optional<Provider> newFacebookProvider(const std::string& broker, const std::string& graph,
                                            const std::string& appID, std::function<SysTime()> now, base::Error* err);
std::optional<Provider> newThreadsProvider(const std::string& broker, const std::string& graph,
                                           std::function<SysTime()> now, base::Error* err);
// A Facebook token's expiry from the exchange's expires_in, or from the
// token's metadata when that is 0; nothing: the token does not expire.
base::Result<std::optional<SysTime>> facebookTokenExpiry(const base::Context& ctx, const std::string& graph,
                                                         const std::string& appID, const std::string& accessToken,
                                                         int64_t expiresIn, SysTime now);
// A long-lived Threads token of an answer: 1 to 4096 bytes without blanks,
// expires_in from 86401 to 7776000 s.
base::Result<OAuthToken> threadsToken(const std::string& accessToken, int64_t expiresIn, SysTime now);
// The network error (category, retryable, bilingual text) of a Threads
// request that got no answer.
base::Error threadsTransportError(const base::Error& err);

// The bilingual error of a reason the managed Instagram service answered
// (the generic one for an empty or unknown reason).
base::Error instagramServiceError(const std::string& reason);

// safeName: letters, digits and "@._-+" stay, every other byte becomes "_".
std::string safeName(std::string_view s);
// The file name (without ".json") of an account: lowered, safeName, and
// "default" when that is empty or only dots.
std::string safeAccount(std::string_view account);
// The lowered, safeName'd account without the "default" substitution (lock names).
std::string safeLowerAccount(std::string_view account);

// Whether the token counts as run out: none, no access token, or 300 s or
// less left before a set expiry.
bool tokenExpired(const OAuthToken& t, SysTime now);
// When the last failed renewal was tried: renew_error's first word as a time,
// else nothing (then no pause applies).
std::optional<SysTime> renewTriedAt(const saved& rec);
// Whether a long-lived token is due for renewal at now.
bool renewDue(const saved& rec, SysTime now);

// The record of a token file; nothing when it cannot be read, is not JSON or
// has no token.
std::optional<saved> readSaved(const std::filesystem::path& path);
// The JSON form of a token as token files hold it.
boost::json::value tokenValue(const OAuthToken& t);
// The JSON text of a record as token files hold it (two-space indent).
std::string encodeSaved(const saved& rec);
// Writes data to <path>.tmp (0600) and renames it over path.
base::Status writeFile(const std::filesystem::path& path, std::string_view data);

// The OAuth error code of a token endpoint's refusal ("invalid_grant"), kept
// as the error's detail, with the HTTP status.
struct OAuthRefusal {
  int status = 0;
  std::string code;
};

// A standard token request at tokenURL (form fields, client id and secret
// among them); the answer's token with its expiry counted from now.
base::Result<OAuthToken> tokenRequest(const base::Context& ctx, const std::string& tokenURL,
                                      const std::vector<std::pair<std::string, std::string>>& form, SysTime now);

class StoreImpl : public Store {
 public:
  StoreImpl(const std::string& dataDir, const std::vector<std::string>& projects, Options opts);
  StoreImpl(const StoreImpl&) = delete;
  StoreImpl& operator=(const StoreImpl&) = delete;

  ClientInfo Client(const std::string& provider) override;
  base::Status DisconnectContext(const base::Context& ctx, const std::string& projectID, const std::string& provider,
                                 const std::string& account) override;
  std::vector<boost::json::value> List(const std::string& projectID) override;
  base::Result<std::vector<boost::json::value>> ManagedConnections(const base::Context& ctx,
                                                                   const std::string& projectID,
                                                                   const std::string& provider) override;
  base::Status RegisterManaged(const std::string& key, const std::string& name, const std::string& descZH,
                               const std::string& descEN, const std::vector<std::string>& scopes,
                               std::shared_ptr<ManagedBroker> broker) override;
  bool HasManagedConnections(const std::string& projectID) override;
  base::Result<boost::json::value> ManagedRequest(const base::Context& ctx, const std::string& projectID,
                                                  const std::string& provider,
                                                  const boost::json::object& request) override;
  void RenewDue(const base::Context& ctx) override;
  base::Status SetClient(const std::string& provider, const std::string& id, const std::string& secret) override;
  base::Result<std::string> StartContextReturn(const base::Context& ctx, const std::string& projectID,
                                               const std::string& provider, const std::string& callbackURL,
                                               const std::string& returnPath) override;
  std::pair<CallbackResult, base::Status> CallbackReturn(const base::Context& ctx, const std::string& state,
                                                         const std::string& code,
                                                         const std::string& errorParam) override;
  base::Status RemoveProject(const std::string& projectID) override;
  base::Result<std::string> Token(const base::Context& ctx, const std::string& projectID, const std::string& provider,
                                  const std::string& account) override;
  base::Result<std::vector<std::string>> Accounts(const std::string& projectID, const std::string& provider) override;

  // The store's folder, <data>/connections.
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path root(const std::string& project) const;
  std::filesystem::path file(const std::string& project, const std::string& provider, const std::string& account) const;
  // The connection records of the provider in the project, oldest first.
  std::vector<saved> accounts(const std::string& project, const std::string& provider) const;
  std::optional<saved> load(const std::string& project, const std::string& provider, const std::string& account) const;
  base::Status save(const std::string& project, const std::string& provider, const saved& rec) const;

  // The provider of key, or the "No connection named ..." error; a copy
  // taken under mu_.
  base::Result<Provider> provider(const std::string& key) const;

 private:
  struct pendingSignIn {
    std::string returnTo;
    std::string account;     // managed: the connection the callback made
    std::string storageKey;  // managed: where its grants live
    std::string binding;     // managed: the binding the sign-in started with
    std::string project;
    std::string provider;
    std::string verifier;
    std::string redirect;
    std::chrono::steady_clock::time_point at;
    bool finishing = false;
  };

  SysTime now() const { return clock_->Now(); }
  // Files a sign-in in progress under its state (started now), after
  // forgetting those older than 15 minutes.
  void addPending(const std::string& state, pendingSignIn ps);
  void loadClients();
  void migrateGlobal(const std::vector<std::string>& projects);
  base::Result<OAuthToken> refresh(const base::Context& ctx, const Provider& p, const std::string& project,
                                   const saved& rec);
  base::Result<OAuthToken> renewToken(const base::Context& ctx, const Provider& p, const std::string& project,
                                      const saved& rec);
  base::Result<OAuthToken> finishExchange(const base::Context& ctx, const Provider& p, const pendingSignIn& ps,
                                          const std::string& code);
  // Managed connections: where a provider's grants of a project live, and
  // the binding they go with (empty before the first sign-in).
  struct location {
    std::string storageKey;
    std::string binding;
  };
  std::unique_lock<std::mutex> managedLock(const std::string& project, const std::string& key);
  std::filesystem::path managedRoot(const std::string& project) const;
  base::Result<std::string> managedBinding(const base::Context& ctx, const std::string& project);
  base::Result<location> managedLocation(const base::Context& ctx, const std::string& project, const Provider& p,
                                         bool create);
  std::vector<ManagedGrant> managedGrants(const std::string& project, const std::string& storageKey) const;
  base::Status saveManaged(const std::string& project, const std::string& storageKey, const ManagedGrant& g) const;
  base::Result<Provider> managedProvider(const std::string& key) const;
  base::Result<std::vector<ManagedGrant>> managedList(const base::Context& ctx, const std::string& project,
                                                      const Provider& p);
  base::Result<ManagedGrant> inspectManaged(const base::Context& ctx, const location& loc, const std::string& project,
                                            const Provider& p, const ManagedGrant& stored);
  base::Result<std::string> startManaged(const base::Context& ctx, const std::string& project, const Provider& p,
                                         const std::string& callback, const std::string& returnTo);
  base::Status callbackManaged(const base::Context& ctx, const std::string& state, const std::string& code,
                               pendingSignIn& ps);
  base::Status disconnectManaged(const base::Context& ctx, const std::string& project, const Provider& p,
                                 const std::string& id);
  // The lock file locks/<name>.lock, its wait bounded by ctx.
  base::Result<platform::FileLock> lockFile(const base::Context& ctx, const std::string& name) const;

  const std::filesystem::path dir_;
  const Options opts_;
  base::Clock* const clock_;

  mutable std::mutex mu_;
  std::map<std::string, Provider> providers_;     // guarded by mu_
  std::map<std::string, pendingSignIn> pending_;  // guarded by mu_; by state

  // One mutex per project and managed provider, made on first need and kept.
  std::mutex managedLocksMu_;
  std::map<std::string, std::unique_ptr<std::mutex>> managedLocks_;  // guarded by managedLocksMu_
};

// The errors shared by several operations: "not connected", the cause of
// every reconnect message; no project; a managed provider's token asked for.
const base::Error& errNotConnected();
const base::Error& errNoProject();
const base::Error& errServiceHeld();

// A project id that may name a folder: not empty, and not only dots (which
// would name the projects folder itself or its parent).
bool usableProject(std::string_view project);

// How long a sign-in in progress lasts.
inline constexpr std::chrono::seconds kPendingLife{900};

}  // namespace pelmar::connect::store
