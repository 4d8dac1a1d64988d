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
};

// The user's own node for cap: the default node when it is connected, offers
// cap and is the user's, else the oldest connection whose token the user owns
// and which offers cap. Empty for an empty user or when none qualifies.
std::string Mine(const Snapshot& s, std::string_view cap, std::string_view user);

}  // namespace pelmar::nodes
