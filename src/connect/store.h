// The account-connection seam: per-project connections of outside accounts
// (Google, Facebook, Threads, managed Instagram) as the service core uses them.
//
// The core creates one store at start-up for the data folder and this
// computer's projects, registers the managed Instagram provider on a single
// computer and runs the renewal loop over it. Every operation may be called
// from any thread; the store guards its tables with its own lock.
//
// The program makes the store (connect/null.h is this build's) and gives it
// to the core; connect/fake.h is a recording store for tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "i18n/unavailable.h"

namespace pelmar::connect {

// One authorized asset of a managed connection: an outside account the
// connection may act on.
struct ManagedAsset {
  std::string id;
  std::string name;
  std::string kind;
  std::string status;  // empty or "active": usable
};
constexpr auto JSONMembers(const ManagedAsset*) {
  using namespace base::json;
  return Members(Member("id", &ManagedAsset::id), Member("name", &ManagedAsset::name),
                 Member("kind", &ManagedAsset::kind), Member("status", &ManagedAsset::status, kOmitEmpty));
}

// One managed connection as the service describes it (and as this computer
// keeps a copy of it); its credentials stay with the service.
struct ManagedGrant {
  std::string id;
  std::string grant_id;
  std::string login_method;
  std::string status;
  std::string label;
  std::vector<std::string> scopes;
  std::vector<ManagedAsset> assets;
  std::string connected_at;  // RFC 3339
  bool needs_reconnect = false;
};
constexpr auto JSONMembers(const ManagedGrant*) {
  using namespace base::json;
  return Members(Member("id", &ManagedGrant::id), Member("grant_id", &ManagedGrant::grant_id, kOmitEmpty),
                 Member("login_method", &ManagedGrant::login_method, kOmitEmpty),
                 Member("status", &ManagedGrant::status, kOmitEmpty), Member("label", &ManagedGrant::label),
                 Member("scopes", &ManagedGrant::scopes), Member("assets", &ManagedGrant::assets),
                 Member("connected_at", &ManagedGrant::connected_at),
                 Member("needs_reconnect", &ManagedGrant::needs_reconnect, kOmitEmpty));
}

// The start of a managed sign-in, and its return, as a broker receives them.
struct ManagedAuthorization {
  std::string Binding;
  std::string State;
  std::string Challenge;  // PKCE S256
  std::string ReturnTo;   // the loopback callback address
};
struct ManagedBinding {
  std::string Binding;
  std::string State;
  std::string Code;
  std::string Verifier;
  std::string ReturnTo;
};

// One operation of a function run on one asset of one connection.
struct ManagedRequest {
  std::string connection_id;
  std::string asset_id;
  std::string operation;
  std::string operation_id;  // the caller's id: the service recognises a repeat by it
  std::optional<boost::json::object> input;
};
constexpr auto JSONMembers(const ManagedRequest*) {
  using namespace base::json;
  return Members(Member("connection_id", &ManagedRequest::connection_id), Member("asset_id", &ManagedRequest::asset_id),
                 Member("operation", &ManagedRequest::operation), Member("operation_id", &ManagedRequest::operation_id),
                 Member("input", &ManagedRequest::input, kOmitEmpty));
}

// A managed-connection broker: the service that keeps a managed provider's
// credentials. Called with the provider's in-process lock held (one call at
// a time per project and provider); implementations must be safe for calls
// of different projects at once.
class ManagedBroker {
 public:
  virtual ~ManagedBroker() = default;
  // The address of the service's login page for a new connection.
  virtual base::Result<std::string> Authorize(const base::Context& ctx, const ManagedAuthorization& a) = 0;
  // The connection the login made, from the return's code.
  virtual base::Result<ManagedGrant> Bind(const base::Context& ctx, const ManagedBinding& b) = 0;
  virtual base::Status Disconnect(const base::Context& ctx, const std::string& binding, const std::string& id) = 0;
  // One connection as it stands now.
  virtual base::Result<ManagedGrant> Inspect(const base::Context& ctx, const std::string& binding,
                                             const std::string& id) = 0;
  // One validated operation; the answer as the service gave it.
  virtual base::Result<boost::json::value> Request(const base::Context& ctx, const std::string& binding,
                                                   const ManagedRequest& r) = 0;
};

// The second interface of a broker that keeps its own list of connections
// per binding and makes the bindings itself.
class ManagedService {
 public:
  virtual ~ManagedService() = default;
  virtual base::Result<std::vector<ManagedGrant>> List(const base::Context& ctx, const std::string& binding) = 0;
  virtual base::Result<std::string> NewBinding(const base::Context& ctx) = 0;
  // The identity of the account the service acts for (a platform host and user).
  virtual base::Result<std::string> Scope(const base::Context& ctx) = 0;
};

// What a finished (or refused) sign-in leaves for the OAuth return page: the
// provider's display name and key, the project, the page to return to and the
// connected account. All but Account are filled once the state was found.
struct CallbackResult {
  std::string Name;
  std::string Provider;
  std::string Project;
  std::string ReturnTo;
  std::string Account;
};

// The client id in use, whether it is the user's own, whether the provider exists.
struct ClientInfo {
  std::string id;
  bool own = false;
  bool exists = false;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual ClientInfo Client(const std::string& provider) = 0;
  // Removes one account's connection, or every account of the provider when
  // account is empty.
  virtual base::Status DisconnectContext(const base::Context& ctx, const std::string& projectID,
                                         const std::string& provider, const std::string& account) = 0;
  // Per-provider connection records (accounts, availability, pending sign-in).
  virtual std::vector<boost::json::value> List(const std::string& projectID) = 0;
  virtual base::Result<std::vector<boost::json::value>> ManagedConnections(const base::Context& ctx,
                                                                           const std::string& projectID,
                                                                           const std::string& provider) = 0;
  // Adds a managed provider; "invalid or duplicate managed provider" when the
  // key is malformed or used, the name empty or the service missing.
  virtual base::Status RegisterManaged(const std::string& key, const std::string& name, const std::string& descZH,
                                       const std::string& descEN, const std::vector<std::string>& scopes,
                                       std::shared_ptr<ManagedBroker> broker) = 0;
  // Renews every saved project connection whose token is due.
  virtual void RenewDue(const base::Context& ctx) = 0;
  virtual base::Status SetClient(const std::string& provider, const std::string& id, const std::string& secret) = 0;
  // Starts an OAuth connection; the result is the authorization address.
  virtual base::Result<std::string> StartContextReturn(const base::Context& ctx, const std::string& projectID,
                                                       const std::string& provider, const std::string& callbackURL,
                                                       const std::string& returnPath) = 0;
  // Finishes the sign-in of a "conn_" state with the return page's query
  // values state, code and error. A state is taken once, within 15 minutes
  // of its start; otherwise the error is the stale-link message ("This
  // authorization link was already used or has expired. ...").
  virtual std::pair<CallbackResult, base::Status> CallbackReturn(const base::Context&, const std::string& state,
                                                                 const std::string& code,
                                                                 const std::string& errorParam) {
    (void)state, (void)code, (void)errorParam;
    return {CallbackResult{}, i18n::Unavailable()};
  }
  // Whether any managed connection of the project is kept on this computer,
  // of a registered provider or not (a grant file of any content).
  virtual bool HasManagedConnections(const std::string& projectID) {
    (void)projectID;
    return false;
  }
  // Removes every connection of the project (before the project is deleted
  // or replaced); an empty id does nothing. Nothing to remove by default.
  virtual base::Status RemoveProject(const std::string& projectID) {
    (void)projectID;
    return base::Ok();
  }
  // A function's access to the project's connections (ctx.oauth and
  // ctx.connections). By default: not available.
  // The access token of the provider's account (empty: the only one).
  virtual base::Result<std::string> Token(const base::Context&, const std::string& projectID,
                                          const std::string& provider, const std::string& account) {
    (void)projectID, (void)provider, (void)account;
    return i18n::Unavailable();
  }
  // The connected accounts of the provider.
  virtual base::Result<std::vector<std::string>> Accounts(const std::string& projectID, const std::string& provider) {
    (void)projectID, (void)provider;
    return i18n::Unavailable();
  }
  // One request through a managed connection (connection_id, asset_id,
  // operation, operation_id, input).
  virtual base::Result<boost::json::value> ManagedRequest(const base::Context&, const std::string& projectID,
                                                          const std::string& provider,
                                                          const boost::json::object& request) {
    (void)projectID, (void)provider, (void)request;
    return i18n::Unavailable();
  }
};

// Whether a page address may be returned to after a sign-in: empty, or a
// relative path of at most 2048 bytes that begins with a single "/", with no
// scheme or host, no backslash or control character (raw, or anywhere in the
// decoded text, the query included), no "." or ".." segment, and not
// beginning with /_velmont or /_pelmar (a first segment such as /_pelmarx is
// refused too).
bool ValidReturnPath(std::string_view path);

}  // namespace pelmar::connect
