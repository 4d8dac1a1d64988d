// Password hashes: bcrypt of cost 10 through libcrypt, and the comparison of
// a password with a stored hash. Used by the account store only. Any thread;
// each call works on buffers of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar::accounts {

// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kPasswordMaxBytes = 72;

// The bcrypt hash ("$2b$10$...") of a password, or the hashing failure.
base::Result<std::string> HashPassword(std::string_view password);

// Whether the password matches the stored hash. A hash that is not a whole
// bcrypt hash never matches (libcrypt refuses it, or would compute another
// scheme), nor does a password that bcrypt would cut short (over 72 bytes,
// or holding a NUL byte); the comparison costs the same work either way.
bool PasswordMatches(std::string_view password, std::string_view hash);

// The hash an unknown name's password is compared with, so that it costs as
// much as a wrong password: of 16 random hexadecimal digits, made once on
// first use and kept for the process.
const std::string& DummyHash();
// How many times the dummy hash was made (tests: once per process).
size_t DummyHashesMade();

}  // namespace pelmar::accounts
