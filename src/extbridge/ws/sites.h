// Which connection of the browser extension a page of the user's own Chrome
// goes to: the site patterns each profile allows (Chrome's match patterns,
// host and scheme only) and the choice among the connected profiles.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "extbridge/bridge.h"

namespace pelmar::extbridge {

// Whether one site pattern ("<scheme>://<host>/<path>") allows an address of
// that scheme and (lower-case) host: "*" takes any scheme, other schemes
// compare exactly; the host part "*" takes any host, "*.<name>" that name
// and every host under it, anything else must equal the host (so a pattern
// with a port takes none). The path part plays no part.
bool PatternAllows(const std::string& pattern, const std::string& scheme, const std::string& host);
// Whether one of the patterns allows the address; an address that does not
// parse or has no host name is allowed by none.
bool Allows(const std::vector<std::string>& sites, const std::string& url);

// Pick gives ErrNotConnected (extbridge/bridge.h) when none is connected.

// A connected profile as Pick sees it.
struct Candidate {
  std::string id;
  std::vector<std::string> sites;
  int64_t lastActive = 0;
};
struct Picked {
  size_t index = 0;         // into the candidates
  bool needsGrant = false;  // the profile has not allowed the address yet
};
// Chooses the connection for a page: the one named by id (needing a grant
// when it does not allow url); else, of those allowing url, the most recently
// active; else the most recently active of all, needing a grant (none when
// url is empty). Ties go to the first candidate.
base::Result<Picked> Pick(const std::vector<Candidate>& conns, const std::string& id, const std::string& url);

}  // namespace pelmar::extbridge
