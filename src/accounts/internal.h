// Steps the account store's files share (store.cpp, tokens.cpp). Any thread;
// the callers hold the store's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/codec.h"
#include "base/error.h"
#include "base/file.h"

namespace pelmar::accounts {
struct User;
}  // namespace pelmar::accounts

namespace pelmar::accounts::internal {

// Writes a state file: JSON indented by two spaces, mode 0600, through a
// temporary file moved over the target.
base::Status SaveJSON(const std::filesystem::path& path, const boost::json::value& v);

// Moves a state file that cannot be used out of the way, so that the next
// write does not replace it: "<file>.broken-<unix nanoseconds>", logged.
// False when it could not be moved (logged only when logFailure is set).
bool MoveAside(const std::filesystem::path& file, std::chrono::system_clock::time_point now, const base::Error& why,
               bool logFailure = true);

// The digest written as 64 lowercase hexadecimal digits, as the files keep
// it; false for any other text (which no secret's digest is ever written as).
bool DigestFromHex(std::string_view hex, base::SHA256Sum* out);

// A generation no store has shown yet.
uint64_t NewGeneration();

// What the lookups of this thread found last, kept for the store's
// generation then. The kinds of secret are kept apart.
enum class SecretKind { kSession, kToken };
// The account kept for the secret at this generation while now is not past
// the time it was kept until; null otherwise. What it hands out is this
// thread's own handle of the snapshot, so that no count that other threads
// share is written.
std::shared_ptr<const User> KeptLookup(uint64_t generation, SecretKind kind, std::string_view secret,
                                       std::chrono::system_clock::time_point now);
// Keeps what a lookup under the store's lock found at that generation, for
// use through until.
void KeepLookup(uint64_t generation, SecretKind kind, std::string_view secret, std::shared_ptr<const User> user,
                std::chrono::system_clock::time_point until);

// A random id: the prefix and 12 hexadecimal digits, not yet taken.
template <typename Taken>
std::string NewID(char prefix, Taken taken) {
  for (;;) {
    std::string id = prefix + base::RandomHex(6);
    if (!taken(id)) return id;
  }
}

}  // namespace pelmar::accounts::internal
