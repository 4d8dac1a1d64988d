// Signing in to a remote MCP server with OAuth 2.0: the saved sign-in file,
// a token source that reuses a token while it is valid and refreshes it
// otherwise (saving every new access token), and the authorization flow a
// server's 401 answer starts: discovery of the authorization server
// (protected-resource metadata, then the server's metadata), dynamic client
// registration, an authorization address with PKCE (S256) and a random state,
// the wait for the user, and the code exchange.
//
// Addresses named by the server's answers are accepted only over https, or
// over plain http on the server's own network: a loopback address when the
// MCP server itself is on loopback, an address on the server's private ranges
// (10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10) when the
// server's address lies on them, as a server on the local network does. For
// such a server the outbound-address policy lets its own ranges through and
// still refuses every other private address; for an MCP server on a public
// address it refuses them all, redirects included, so that a public server
// cannot make the service fetch private addresses.
//
// One Flow serves one connection attempt; its methods may be called from the
// attempt's requests on several threads (its lock `mu_` guards the client
// settings and the token; refreshes run while it is held, so one refresh
// serves all waiting requests).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/header.h"
#include "httpc/client.h"

namespace pelmar::mcphub::hub {

// A token as the token endpoint gave it; expiry is zero when it has none.
struct Token {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  std::chrono::system_clock::time_point expiry{};
  int64_t expires_in = 0;
};

// The saved sign-in of one server (mcp-auth/<name>.json, compact JSON).
struct SavedAuth {
  std::string client_id;
  std::string client_secret;
  std::string auth_url;
  std::string token_url;
  int auth_style = 0;  // 0 detect, 1 in the request body, 2 HTTP Basic
  std::optional<Token> token;
};

// The file's text, and the record of a file's text (none when it does not
// decode or has no token).
std::string EncodeAuth(const SavedAuth& a);
std::optional<SavedAuth> DecodeAuth(std::string_view text);

// The user's answer on the return page.
struct AuthResult {
  std::string code;
  std::string state;
  std::string issuer;
};

struct FlowOptions {
  std::string serverURL;    // the MCP server's address (expanded)
  std::string redirectURL;  // the service's OAuth return address
  std::string clientName;   // client_name of the registration
  base::Clock* clock = nullptr;
  bool allowPrivate = false;       // the service's FETCH_ALLOW_PRIVATE setting
  std::optional<SavedAuth> saved;  // a sign-in from before
  // Saves a new sign-in or a refreshed token.
  std::function<void(const SavedAuth&)> save;
  // Shows the address to the user and waits for the return page's answer.
  std::function<base::Result<AuthResult>(const base::Context&, const std::string& authURL)> waitForUser;
};

class Flow {
 public:
  explicit Flow(FlowOptions o);
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // Sets Authorization from the current token, refreshing it when due; with
  // no usable token (none yet, or the refresh refused) sends none, so that
  // the server's 401 starts a new sign-in.
  base::Status Decorate(const base::Context& ctx, base::Header& h);
  // Meets a 401 answer: signs in anew and says the request may be repeated.
  base::Result<bool> Challenge(const base::Context& ctx, const std::string& wwwAuthenticate);

 private:
  base::Result<Token> tokenRequest(const base::Context& ctx, const std::string& form, bool refresh);

  const FlowOptions o_;
  base::Clock& clock_;
  const bool serverLoopback_;
  // The private ranges of the MCP server's addresses; empty for a server on
  // loopback or a public address.
  const std::set<std::string> serverRanges_;
  // Every request of the flow: the outbound-address policy unless the MCP
  // server itself is on loopback.
  const httpc::Client fetch_;
  std::mutex mu_;
  std::optional<SavedAuth> auth_;  // guarded by mu_
};

// The state query parameter of an authorization address (empty when none).
std::string StateOf(const std::string& url);

}  // namespace pelmar::mcphub::hub
