/*
 * Checks bcrypt hashing and matching against real libcrypt output, including hashes made under
 * other prefixes and schemes by calling libcrypt directly. Accepted passwords go through
 * HashPassword and back into PasswordMatches, while malformed hashes and passwords bcrypt would
 * cut must be refused. The last test races threads on the process-wide dummy hash and its counter.
 */
#include "accounts/password.h"

#include <crypt.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelmar::accounts {
namespace {

// A hash of another scheme or prefix made by libcrypt itself.
std::string cryptWith(const char* prefix, unsigned long cost, const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting), nullptr) << prefix;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
  return out ? out : "";
}

TEST(Password, HashesWithBcryptOfCostTen) {
  auto h = HashPassword("secret password");
  ASSERT_TRUE(h.ok()) << h.error().Message();
  // After the 7-character "$2b$10$" come 22 characters of salt and 31 of digest, 53 in all.
  EXPECT_TRUE(std::regex_match(*h, std::regex(R"(\$2b\$10\$[./A-Za-z0-9]{53})"))) << *h;
  EXPECT_TRUE(PasswordMatches("secret password", *h));
  EXPECT_FALSE(PasswordMatches("secret passwore", *h));
  EXPECT_FALSE(PasswordMatches("", *h));
  EXPECT_NE(*HashPassword("secret password"), *h) << "a salt of its own each time";
}

TEST(Password, HashesOfOtherBcryptPrefixesStillMatch) {
  // Files written by other bcrypt implementations carry $2a$ or $2y$.
  for (const char* prefix : {"$2a$", "$2y$"}) {
    SCOPED_TRACE(prefix);
    const std::string h = cryptWith(prefix, 10, "older password");
    // An empty string from a failed cryptWith stops the test here, before any matching.
    ASSERT_EQ(h.substr(0, 4), prefix);
    EXPECT_TRUE(PasswordMatches("older password", h));
    EXPECT_FALSE(PasswordMatches("other password", h));
  }
}

TEST(Password, StoredHashesThatAreNotWholeBcryptNeverMatch) {
  const std::string pw = "the password";
  struct Case {
    const char* what;
    std::string hash;
  };
  // The explicit length 8 keeps the NUL in the string. For the MD5 and SHA-512 rows libcrypt
  // recomputes the identical string, so only the bcrypt prefix check refuses them.
  const Case cases[] = {
      {"cut short", "$2b$10$short"},
      {"empty", ""},
      {"a bare setting", "$2b$10$"},
      {"not a hash", "the password"},
      {"a valid hash with a NUL in it", std::string("$2b$10$\0", 8) + "abcdefghijklmnopqrstuvwxyz"},
      {"MD5-crypt of the same password", cryptWith("$1$", 0, pw)},
      {"SHA-512-crypt of the same password", cryptWith("$6$", 5000, pw)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(PasswordMatches(pw, c.hash));
  }
}

TEST(Password, PasswordsBcryptWouldCutAreRefusedAndNeverMatch) {
  const std::string p72(72, 'a');
  auto h = HashPassword(p72);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(PasswordMatches(p72, *h));
  // The first 72 of these 73 bytes hash to exactly *h, so only the length check makes this false.
  EXPECT_FALSE(PasswordMatches(p72 + "b", *h)) << "bcrypt alone reads only the first 72 bytes";
  EXPECT_FALSE(HashPassword(p72 + "b").ok());

  auto hn = HashPassword("abcdefgh");
  ASSERT_TRUE(hn.ok());
  // Length 12 is 8 letters, the NUL and 3 more; without it the literal would end at the NUL.
  EXPECT_FALSE(PasswordMatches(std::string("abcdefgh\0ijk", 12), *hn)) << "bcrypt alone stops at the NUL";
  EXPECT_FALSE(HashPassword(std::string("abcdefgh\0ijk", 12)).ok());
}

TEST(Password, TheDummyHashIsMadeOnceForAllThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  // Each thread writes only its own element of a vector already at full size, so no lock is
  // needed.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = DummyHash(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(DummyHashesMade(), 1u);
  for (const std::string& h : seen) EXPECT_EQ(h, seen[0]);
  EXPECT_EQ(seen[0].substr(0, 7), "$2b$10$");
}

}  // namespace
}  // namespace pelmar::accounts
