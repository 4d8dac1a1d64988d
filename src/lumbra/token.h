// Platform sign-in and the token store: OAuth 2.0 authorization code with
// PKCE against the platform's own authorization server (registering this
// program as a public client on first use), one token file per host under
// <data folder>/connections/lumbra/, personal access tokens ("static"), and
// the environment of the platform's command-line tool run by agents.
//
// Every process of the program on this computer shares the token files: a
// file is read again whenever its folder may have changed (by any process) or
// this process wrote one, so every ReadToken answers from the host's file as
// it is when the call begins. A refresh runs under a file lock beside it
// (<12 hex>.json.lock), so two processes never refresh the same token twice.
// The lock wait ends with ReadToken's 30 s limit.
// Pending sign-ins live in memory (one table under one lock, held only for the
// table's own operations), each with what its starter does when it returns.
// Every function is safe to call from any thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelmar::lumbra {

// A usable access token for the host: a static token as it is, an OAuth token
// with more than 60 s left, else one refreshed now (under the refresh lock).
// Fails with ErrNotConnected (no sign-in), ErrReconnectRequired (the platform
// refused the refresh token), a lock or file error, or the refresh's error.
// Its own limit is 30 s, the lock wait included.
base::Result<std::string> ReadToken(const std::string& host);
// Whether ReadToken(host) succeeds now (refreshing a token that is due, as it
// does), without copying the token. A token it gives is never empty.
bool HasToken(const std::string& host);

// True when the host's token file holds a refresh token, or a static token
// that is not empty. No network.
bool Connected(const std::string& host);

// Signs the host out on this computer: the tokens go, the registration
// (host, client id, registered return address) stays. A missing or unreadable
// file is success.
base::Status Disconnect(const std::string& host);

// Replaces the host's token file with a personal access token, never
// refreshed; the registration is gone afterwards.
base::Status StoreStaticToken(const std::string& host, const std::string& token);

struct OAuthStart {
  std::string URL;    // the authorize address to open in a browser
  std::string State;  // "lumbra." and 22 characters
};

// What the starter of a sign-in does when its return is taken: it is given
// the sign-in's state and FinishOAuth's outcome.
using OAuthFinish = std::function<void(const std::string& state, const base::Status& outcome)>;

// Starts a sign-in on host with redirect as the return address (registering
// the client first when needed); finish, when given, runs when the sign-in's
// return is taken.
base::Result<OAuthStart> StartOAuth(const base::Context& ctx, const std::string& host, const std::string& redirect,
                                    OAuthFinish finish = {});
// The same with the "connections" scope; only on the built-in main region.
base::Result<OAuthStart> StartConnectionsOAuth(const base::Context& ctx, const std::string& host,
                                               const std::string& redirect, OAuthFinish finish = {});

// Completes a sign-in from the return page's state, code and error values.
// Returns the host (empty when the state is unknown) and the outcome. A state
// can be used once, and only within 15 minutes of its start. The sign-in's
// finish runs once, on this thread before this returns, with the outcome
// (a refusal or an expired link included); a state no pending sign-in holds
// any more runs none.
std::pair<std::string, base::Status> FinishOAuth(const base::Context& ctx, const std::string& state,
                                                 const std::string& code, const std::string& errorText);

// "NAME=value" entries for the platform's command-line tool run by agents:
// LUMBRA_API_HOST, LUMBRA_NO_AUTO_UPDATE=1, and LUMBRA_TOKEN_COMMAND (this
// program, single-quoted, and "lumbra token") when the program's path is
// known. The token itself is never put into an agent's environment: the
// command prints a fresh one when the tool needs it.
std::vector<std::string> CLIEnv(const std::string& host);

// The token file of a host: <data folder>/connections/lumbra/<first 12 hex
// digits of SHA-256 of the normalised host>.json.
std::string oauthPath(const std::string& host);

}  // namespace pelmar::lumbra
