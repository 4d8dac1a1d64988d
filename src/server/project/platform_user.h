// The platform account the service is signed in with, as the status answer,
// the platform family's sign-in routes and the inbox relay see it: the
// account of loginHost's sign-in, read from the platform's self endpoint and
// kept for a while, so that frequent questions cost one read.
//
// The account is state of the core. Its lock is held across the self read (at
// most 5 s), so concurrent callers wait for one read and share its result.
// Any thread.
#pragma once

#include <optional>

#include "base/context.h"
#include "lumbra/api_types.h"
#include "server/server.h"

namespace pelmar::server {

// The account signed in at loginHost(s): the kept one when it was read for
// that host less than 300 s ago (by the core's clock), else read again
// within 5 s of ctx and kept. None when the read fails; a failure is not
// kept.
std::optional<pelmar::lumbra::User> currentUser(const Server& s, const base::Context& ctx);

// Forgets the kept account and every remembered failure (after a sign-out or
// a new personal access token).
void forgetUser(const Server& s);

// Whether the user is signed in to the platform at loginHost(s): a usable
// token for that host and a readable account. A failed account read counts
// as signed out for 60 s: no new read of that host until then.
bool signedIn(const Server& s, const base::Context& ctx);

}  // namespace pelmar::server
