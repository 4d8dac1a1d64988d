// Node choice: which connected node takes work that needs a real computer,
// decided afresh for each decision from a snapshot of the hub's connections
// and the registry's tokens. Work a user started goes to that user's own
// computer when one is connected; otherwise the caller falls back to the
// deployment's default node or the longest-connected one (the hub's Pick).
//
// Pure functions over the snapshot; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nodes/registry.h"

namespace pelmar::nodes {

// One connected node as the hub lists it.
struct Connected {
  std::string id;
  std::vector<std::string> capabilities;  // a node offers a capability it lists exactly
};

// What one decision looks at.
struct Snapshot {
  std::vector<Connected> nodes;  // oldest connection first
  // The token record of a node id (its owner); none when the token is gone.
  std::function<std::optional<Token>(std::string_view id)> get;
  std::string defaultNode;  // may be empty
  // The display name of an account id; empty for an empty or unknown one.
  std::function<std::string(std::string_view user)> name;
};

// The user's own node for cap: the default node when it is connected, offers
// cap and is the user's, else the oldest connection whose token the user owns
// and which offers cap. Empty for an empty user or when none qualifies.
std::string Mine(const Snapshot& s, std::string_view cap, std::string_view user);

// A node for cap whoever owns it: the default node when it is connected and
// offers cap, else the oldest connection offering it; else "There's no
// browser on the server: ..." (only browser choices ask).
base::Result<std::string> Fallback(const Snapshot& s, std::string_view cap);

// The node for a browser profile bound to node bound (empty: unbound), for
// user (may be empty), with a visible window when show. A visible window for
// a known user opens only on that user's own computer: the bound node when
// it is theirs, connected and offers "browser", else Mine; else "Your
// computer isn't connected to this server: ...". Otherwise the bound node
// whoever owns it (Fallback when unbound or its token is gone), or, when it
// is not connected or lacks "browser", "This browser's login lives on
// \"<name>\", which isn't connected: ..." naming it ("<node> (<owner>'s
// computer)" when its owner has a name).
base::Result<std::string> Browser(const Snapshot& s, std::string_view user, std::string_view bound, bool show);

// The first of those errors: no connected node serves browsers. Also what a
// browser call answers when its node has left before the call.
base::Error ErrNoBrowser();

}  // namespace pelmar::nodes
