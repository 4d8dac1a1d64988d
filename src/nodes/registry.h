// The node registry of a server deployment: which nodes exist (the tokens
// that let users' computers join the node hub), their names, owners and
// creation times, the deployment's default node, and on which node the login
// of each project browser profile lives. Kept in <data folder>/nodes.json;
// a token's text is returned once, when it is made, and only its SHA-256 is
// stored. Pending rebindings of profiles live in memory only.
//
// The core opens one registry at start-up of a server deployment; the node
// hub checks tokens with Auth, request authentication maps a node token to
// its owner, the Nodes API, node choice, the remote browser and node turns
// read and change it. Thread safety: every method may be called from any
// thread; one mutex (mu_) covers everything and each method holds it for its
// whole run, the write of nodes.json included (random numbers, hashing and
// the name check are done before it). Nothing is handed out by reference.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_members.h"
#include "nodes/engine.h"

namespace pelmar::nodes {

// One node token.
struct Token {
  std::string id;          // "n" and 12 lowercase hexadecimal digits
  std::string name;        // trimmed, 1 to 40 characters
  std::string hash;        // SHA-256 of the token text, 64 lowercase hexadecimal digits
  std::string created_at;  // RFC 3339, whole seconds, local time with its offset
  std::string owner;       // the account that made it for their own computer; empty when an administrator did
};
constexpr auto JSONMembers(const Token*) {
  using namespace base::json;
  return Members(Member("id", &Token::id), Member("name", &Token::name), Member("hash", &Token::hash, kOmitEmpty),
                 Member("created_at", &Token::created_at), Member("owner", &Token::owner, kOmitEmpty));
}

// A token just made: its text (shown once, never stored) and its record.
struct Created {
  std::string token;  // "pelmar_node_" and 48 lowercase hexadecimal digits
  Token record;
};

// The tokens without their hashes, in creation order, and the default node.
struct Listing {
  std::vector<Token> tokens;
  std::string defaultNode;
};

// A rebinding of a profile waiting to be confirmed: the profile was just
// opened visibly on node by user.
struct Pending {
  std::string node;
  std::string user;
  bool login = false;         // the open asked for a login window: any run of the user takes it
  const void* run = nullptr;  // the run that opened it, compared by identity
};

struct Options {
  // The clock of creation times and of the pending rebindings' 10 minutes
  // (it outlives the registry); null for the system's.
  base::Clock* clock = nullptr;
};

class Registry {
 public:
  // Reads <dataDir>/nodes.json; never fails. A missing file is an empty
  // registry; one that cannot be read or does not parse is logged and moved
  // aside (nodes.json.broken-<unix nanoseconds>), so that the next write does
  // not replace it, and the registry starts empty.
  static std::unique_ptr<Registry> Open(const std::filesystem::path& dataDir, Options opts = {});

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The node id of a presented token; none for an empty or unknown one (the
  // stored hash itself is no token). Compared in constant time.
  std::optional<std::string> Auth(std::string_view token) const;
  // The record of a node, its hash included.
  std::optional<Token> Get(std::string_view id) const;
  // Makes a token named name (trimmed, 1 to 40 characters) for owner (an
  // account id, or empty) and saves. A bad name changes nothing. When the
  // save fails its error is returned and the new record stays in memory.
  base::Result<Created> CreateFor(std::string_view name, std::string_view owner);
  // Removes node id, clears the default when it was this node and drops the
  // profiles bound to it, then saves. "No such node" for an unknown id; a
  // failed save is returned and the change stays in memory.
  base::Status Remove(std::string_view id);
  Listing List() const;
  // Stores id as the default node as given (empty clears it) and saves.
  base::Status SetDefault(std::string_view id);

  // The node a project's browser profile is bound to; empty when none.
  std::string ProfileNode(std::string_view project, std::string_view profile) const;
  // Binds it to node and saves, unless it is bound to node already.
  base::Status BindProfile(std::string_view project, std::string_view profile, std::string_view node);
  // Records a pending rebinding of the profile (in place of an earlier one),
  // stamped now.
  void SetPending(std::string_view project, std::string_view profile, Pending p);
  // The node of the profile's pending rebinding, taken (removed), when user
  // is not empty and is its user, at most 10 minutes have passed, and it was
  // a login open or run is its run; empty otherwise, leaving it in place.
  std::string TakePending(std::string_view project, std::string_view profile, std::string_view user, const void* run);

  // SHA-256 of text, 64 lowercase hexadecimal digits.
  static std::string Sha(std::string_view text);

  // The accounts' engine choices for their chats, in engine-prefs.json of
  // the same data folder; they lock themselves, apart from the registry.
  EnginePrefs& Engines() const { return engines_; }

 private:
  struct file {
    std::optional<std::vector<Token>> tokens;  // null until a token was ever held
    std::string defaultNode;
    std::map<std::string, std::string> profiles;  // "<project>|<profile>" -> node id
  };
  friend constexpr auto JSONMembers(const file*) {
    using namespace base::json;
    return Members(Member("tokens", &file::tokens), Member("default", &file::defaultNode, kOmitEmpty),
                   Member("profiles", &file::profiles, kOmitEmpty));
  }
  struct pendingEntry {
    Pending p;
    std::chrono::steady_clock::time_point at;
  };

  Registry(std::filesystem::path path, base::Clock& clock)
      : path_(std::move(path)), clock_(clock), engines_(path_.parent_path() / "engine-prefs.json") {}
  base::Status saveLocked() const;

  const std::filesystem::path path_;
  base::Clock& clock_;
  mutable EnginePrefs engines_;

  mutable std::mutex mu_;
  file data_;                                    // guarded by mu_
  std::map<std::string, pendingEntry> pending_;  // guarded by mu_
};

}  // namespace pelmar::nodes
