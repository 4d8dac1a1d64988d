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
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "i18n/unavailable.h"

namespace pelmar::connect {

// A managed provider's service (credentials kept by the platform).
class ManagedService {
 public:
  virtual ~ManagedService() = default;
};

// The client id in use, whether it is the user's own, whether the provider exists.
struct ClientInfo {
  std::string id;
  bool own = false;
  bool exists = false;
};

// What finishing a sign-in tells the return page: the provider's display
// name and key, the project, the page to return to and the account.
struct CallbackResult {
  std::string Name;
  std::string Provider;
  std::string Project;
  std::string ReturnTo;
  std::string Account;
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
                                       std::shared_ptr<ManagedService> service) = 0;
  // Renews every saved project connection whose token is due.
  virtual void RenewDue(const base::Context& ctx) = 0;
  virtual base::Status SetClient(const std::string& provider, const std::string& id, const std::string& secret) = 0;
  // Starts an OAuth connection; the result is the authorization address.
  virtual base::Result<std::string> StartContextReturn(const base::Context& ctx, const std::string& projectID,
                                                       const std::string& provider, const std::string& callbackURL,
                                                       const std::string& returnPath) = 0;
  // Finishes the sign-in that state names with the return page's code and
  // error parameter. The result names what is known of the sign-in also when
  // it failed (the page then tells the project page so); the error is the
  // failure. By default: not available.
  virtual std::pair<CallbackResult, base::Status> CallbackReturn(const base::Context&, const std::string& state,
                                                                 const std::string& code,
                                                                 const std::string& errorParam) {
    (void)state, (void)code, (void)errorParam;
    return {CallbackResult{}, base::Status(i18n::Unavailable())};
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
// relative path of at most 2048 characters that begins with a single "/",
// with no scheme or host, backslash, control character, "." or ".." segment,
// and not under /_velmont or /_pelmar.
bool ValidReturnPath(std::string_view path);

}  // namespace pelmar::connect
