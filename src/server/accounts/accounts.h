// The accounts family: every API path under auth/ (first-admin setup,
// sign-in and sign-out with the session cookie, sign-in of a program for an
// access token, tokens, password change, invites and account management).
//
// Handlers run on their request's own thread and hold no lock of their own:
// every change goes through the core's account store under its lock. On a
// single computer every auth/ request answers {"server": false}.
#pragma once

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::accounts {

// Registers handleAuth.
void registerAccounts(Registry& r);

}  // namespace pelmar::server::accounts
