// The platform family of the service: signing in to the platform from the web
// application (OAuth start, poll and finish, sign-out, a personal access
// token, the token for local programs, the signed-in account), the platform
// regions (the region list, switching, self-hosted hosts), and the
// platform's MCP servers kept in step with the sign-ins as built-in servers
// of the MCP hub (the main server "lumbra" for the assistant, one sibling per
// signed-in region for local functions), and rated replies: a rating is
// stored in the chat, settled for a few seconds so that only the last of a
// quick series counts, sent to the platform as feedback, and queued in the
// data folder's "feedback-queue.jsonl" when it cannot be sent, for the retry
// loop; and the edition's main view: the page the desktop shell shows, the
// site's own MCP server with its cookies, and the site's platform account
// followed by the service's sign-in.
//
// registerLumbra fills a registry once at start-up (one thread); the attach
// step and ensureLumbraMCP may run on any thread (they keep no state: each
// call recomputes the whole set from the sign-ins and hands it to the hub).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lumbra/api_types.h"
#include "server/server.h"

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::lumbra {

// Registers the attach step ensureLumbraMCP, the sign-in routes (login,
// login/logout, login/token, settings/lumbra/token), the region routes
// (settings/lumbra, settings/lumbra/custom), the status hook currentUser,
// apiChatFeedback and the task retryFeedback, and the main view's route. A
// sign-in's return, taken by the core's OAuth return page, reaches the
// family through the sign-in it started (lumbra::StartOAuth's finish).
void registerLumbra(Registry& r);
// Package-internal parts of registerLumbra: the sign-ins, the feedback.
// (The main view's state has its own lock, never held across a network or
// hub call.)
void registerLogin(Registry& r);
void registerFeedback(Registry& r);
// The main view's report route and the status hook mainViewSwitchedTo.
void registerMainView(Registry& r);

// The Cookie header of the listed cookies that have a value: "name=value"
// pairs, sorted, joined with "; ".
std::string cookieHeader(const std::map<std::string, std::string>& cookies, const std::vector<std::string>& names);
// The site account the service last signed itself out for; empty when none.
std::string mainViewSwitchedTo(const Server& s);
// A new sign-in of the service forgets that account.
void mainViewSignedIn(const Server& s);

// Registers or removes the main server and every region's sibling as the
// sign-ins and the platforms' capabilities stand now; hub errors are logged.
void ensureLumbraMCP(const Server& s);

// The hub's name of a region's sibling server: the first two built-in
// regions by their host name with "-" for ".", the third "quendor", any other
// "lumbra-" and the host with "-" for "." and ":" (a name that would pass 32
// characters: "lumbra-" and 16 hex digits of the host's digest).
std::string lumbraMCPName(const std::string& host);

}  // namespace pelmar::server::lumbra
