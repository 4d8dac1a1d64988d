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
// loop.
//
// registerLumbra fills a registry once at start-up (one thread); the attach
// step and ensureLumbraMCP may run on any thread (they keep no state: each
// call recomputes the whole set from the sign-ins and hands it to the hub).
#pragma once

#include <string>

#include "server/server.h"

namespace pelmar::server {

struct Registry;

// Registers the attach step ensureLumbraMCP, the sign-in routes (login,
// login/logout, login/token, settings/lumbra/token), the region routes
// (settings/lumbra, settings/lumbra/custom), the return page's
// finishLumbraOAuth, the status hook currentUser, apiChatFeedback and the
// task retryFeedback.
void registerLumbra(Registry& r);
// Package-internal parts of registerLumbra: the sign-ins, the feedback.
void registerLogin(Registry& r);
void registerFeedback(Registry& r);

// Registers or removes the main server and every region's sibling as the
// sign-ins and the platforms' capabilities stand now; hub errors are logged.
void ensureLumbraMCP(const Server& s);

// The hub's name of a region's sibling server: the first two built-in
// regions by their host name with "-" for ".", the third "quendor", any other
// "lumbra-" and the host with "-" for "." and ":" (a name that would pass 32
// characters: "lumbra-" and 16 hex digits of the host's digest).
std::string lumbraMCPName(const std::string& host);

}  // namespace pelmar::server
