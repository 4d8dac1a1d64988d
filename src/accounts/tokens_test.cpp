/*
 * Exercises personal access tokens through the store's calls: a token is created, looked up by its
 * text, listed, expired and deleted, and the outcome is checked both in the returned values and in
 * tokens.json. Time is moved by advancing the fixture's clock, so hours pass without waiting.
 * Reopening the store over the same directory shows what really reached the file. The store loads
 * its tokens at the first token call and then works from memory, so tests that touch the file
 * depend on when they do it. Backend rights by role and a run with several threads close the set.
 */
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/store.h"
#include "accounts/store_fixture_test.h"
#include "base/codec.h"
#include "testkit/capture.h"

namespace pelmar::accounts::testing {
namespace {

// CreateToken sets an expiry for lifetimes above zero; zero leaves expires_at empty.
constexpr std::chrono::seconds kNoExpiry{0};

// Turns an absent account into the null pointer that CanEditBackend takes for nobody.
bool canEdit(const std::optional<accounts::User>& u) { return CanEditBackend(u ? &*u : nullptr); }

TEST_F(StoreTest, ATokenIsShownOnceAndActsAsItsAccount) {
  const Store::Signin root = setup("root");
  auto made = store->CreateToken(root.user.id, "  My MacBook ", kNoExpiry);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_TRUE(std::regex_match(made->text, std::regex("pelmar_pat_[0-9a-f]{48}"))) << made->text;
  // 11 characters of prefix and 24 random bytes as 48 hex digits: 11 + 48 = 59.
  EXPECT_EQ(made->text.size(), 59u);
  EXPECT_TRUE(std::regex_match(made->token.id, std::regex("t[0-9a-f]{12}")));
  EXPECT_EQ(made->token.name, "My MacBook");
  EXPECT_EQ(made->token.user, root.user.id);
  // The stored token keeps the SHA-256 of the text; the copy handed out has it cleared.
  EXPECT_EQ(made->token.hash, "");
  EXPECT_EQ(made->token.expires_at, "") << "lifetime 0: never expires";
  EXPECT_EQ(file("tokens.json").find("expires_at"), std::string::npos);
  EXPECT_EQ(store->UserByToken(made->text)->id, root.user.id);

  // Read back by another store from the file.
  store = open();
  EXPECT_EQ(store->UserByToken(made->text)->name, "root");
  ASSERT_EQ(store->Tokens(root.user.id).size(), 1u);
  EXPECT_EQ(store->Tokens(root.user.id)[0].id, made->token.id);
  EXPECT_TRUE(store->Tokens("u-unknown").empty());
}

TEST_F(StoreTest, TextsThatAreNoTokenOfOursFindNothing) {
  const Store::Signin root = setup("root");
  auto made = store->CreateToken(root.user.id, "ci", kNoExpiry);
  ASSERT_TRUE(made.ok());
  std::string changed = made->text;
  // Changes the last digit to one that surely differs, so prefix and length stay right and the
  // miss comes from the digest lookup.
  changed.back() = changed.back() == '0' ? '1' : '0';
  // The bare prefix passes the prefix check and fails at the index. The text with another prefix
  // keeps its 48 digits but is turned away before hashing. The last case is the digest as
  // tokens.json stores it: reading the file does not give a usable token.
  for (const std::string& text :
       {std::string(), std::string("pelmar_pat"), std::string("pelmar_pat_"), changed, made->text.substr(0, 58),
        made->text + "0", "velmont_pat_" + made->text.substr(11), base::SHA256Hex(made->text)}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(store->UserByToken(text));
  }
}

TEST_F(StoreTest, TokenNamesFollowTheirRules) {
  const Store::Signin root = setup("root");
  struct Case {
    const char* what;
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"40 characters", std::string(40, 'n'), true},
      {"40 Chinese characters",
       [] {
         std::string s;
         // Three bytes in UTF-8, so this name is 120 bytes long: the limit of 40 counts
         // characters, not bytes.
         for (int i = 0; i < 40; ++i) s += "令";
         return s;
       }(),
       true},
      {"spaces inside are fine", "my work laptop", true},
      {"41 characters", std::string(41, 'n'), false},
      {"spaces only", "   ", false},
      {"empty", "", false},
      {"not UTF-8", "lap\xfftop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = store->CreateToken(root.user.id, c.name, kNoExpiry);
    if (c.ok)
      EXPECT_TRUE(r.ok());
    else
      EXPECT_TRUE(failsWith(r, ErrTokenName()));
  }
  // The name is valid here because names are checked before the account is looked up.
  EXPECT_TRUE(failsWith(store->CreateToken("u-unknown", "x", kNoExpiry), ErrNoAccount()));
  EXPECT_EQ(ErrTokenName().Message(), "Name the token (at most 40 characters), e.g. \"My MacBook\"");
}

TEST_F(StoreTest, LastUseIsWrittenAtMostHourly) {
  const Store::Signin root = setup("root");
  auto made = store->CreateToken(root.user.id, "busy client", kNoExpiry);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(file("tokens.json").find("last_used"), std::string::npos);
  // A token never used counts as last used at the earliest possible time, so its first use is
  // recorded at once.
  ASSERT_TRUE(store->UserByToken(made->text));
  const std::string first = store->Tokens(root.user.id)[0].last_used;
  EXPECT_FALSE(first.empty());
  EXPECT_NE(file("tokens.json").find("\"last_used\": \"" + first + "\""), std::string::npos);

  // 1,000 more uses within the hour write nothing.
  const fs::path tokens = dir / "tokens.json";
  // With the file gone, any save would bring it back, which makes a write visible. Lookups go on
  // from the tokens in memory.
  ASSERT_TRUE(fs::remove(tokens));
  // 1,000 steps of 3 s are 3,000 s, or 50 minutes, which stays inside the hour.
  for (int i = 0; i < 1000; ++i) {
    clock.Advance(3s);
    ASSERT_TRUE(store->UserByToken(made->text)) << i;
  }
  EXPECT_FALSE(fs::exists(tokens));
  EXPECT_EQ(store->Tokens(root.user.id)[0].last_used, first);
  // Once the recorded use is over an hour old, the next use is written.
  clock.Advance(601s);
  // Now 3,000 + 601 = 3,601 s after the recorded use. At exactly 3,600 s nothing would be written
  // yet, as the use must be more than an hour old.
  ASSERT_TRUE(store->UserByToken(made->text));
  ASSERT_TRUE(fs::exists(tokens));
  EXPECT_NE(store->Tokens(root.user.id)[0].last_used, first);
}

TEST_F(StoreTest, AnExpiredTokenStopsAtOnceAndLeavesAtTheNextWrite) {
  const Store::Signin root = setup("root");
  auto brief = store->CreateToken(root.user.id, "upload", std::chrono::hours(6));
  ASSERT_TRUE(brief.ok());
  EXPECT_FALSE(brief->token.expires_at.empty());
  EXPECT_TRUE(store->UserByToken(brief->text));
  // The extra second matters: a token still works at the very instant of its expiry.
  clock.Advance(6h + 1s);
  EXPECT_FALSE(store->UserByToken(brief->text));
  EXPECT_TRUE(store->Tokens(root.user.id).empty());
  EXPECT_NE(file("tokens.json").find(brief->token.id), std::string::npos) << "still in the file";
  // Lookups and listings skip expired tokens without writing. Any save first drops them, so
  // creating an unrelated token removes this one from the file.
  ASSERT_TRUE(store->CreateToken(root.user.id, "next", kNoExpiry).ok());
  EXPECT_EQ(file("tokens.json").find(brief->token.id), std::string::npos);
}

TEST_F(StoreTest, OnlyTheOwnerDeletesAToken) {
  const Store::Signin root = setup("root");
  const Store::Signin m = join("mia");
  auto mine = store->CreateToken(m.user.id, "mine", kNoExpiry);
  ASSERT_TRUE(mine.ok());
  // The id is right but the user is not, and both must match. The error equals that for an unknown
  // id, so it does not reveal that the token exists.
  auto r = store->DeleteToken(root.user.id, mine->token.id);
  EXPECT_TRUE(failsWith(r, ErrNoToken()));
  EXPECT_EQ(r.error().Message(), "No such token");
  EXPECT_TRUE(failsWith(store->DeleteToken(m.user.id, "t000000000000"), ErrNoToken()));
  EXPECT_TRUE(store->UserByToken(mine->text));
  ASSERT_TRUE(store->DeleteToken(m.user.id, mine->token.id).ok());
  EXPECT_FALSE(store->UserByToken(mine->text));
  EXPECT_EQ(file("tokens.json").find(mine->token.id), std::string::npos);
}

TEST_F(StoreTest, ATokensFileThatDoesNotParseIsKeptAside) {
  const Store::Signin root = setup("root");
  // Cut off inside a key, so decoding fails although the start looks like a proper token.
  const std::string torn = R"({"tokens": [{"id": "t000000000001", "user": ")" + root.user.id + R"(", "na)";
  // Must come before the first token call: once the tokens are loaded the file is not read again,
  // and the next save would replace it.
  testkit::WriteFile(dir / "tokens.json", torn);
  // Has to exist before Tokens below, since that call loads the file, moves it aside and logs it.
  testkit::LogCapture log;
  EXPECT_TRUE(store->Tokens(root.user.id).empty());
  auto made = store->CreateToken(root.user.id, "fresh", kNoExpiry);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_TRUE(store->UserByToken(made->text));
  std::vector<fs::path> aside;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("tokens.json.broken-")) aside.push_back(e.path());
  // One file, though several calls followed: after the move the store counts as loaded and starts
  // from an empty list.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testkit::ReadFile(aside[0]), torn) << "never silently emptied";
  EXPECT_NE(log.text().find("tokens.json.broken-"), std::string::npos) << log.text();
}

TEST_F(StoreTest, BackendRightsFollowTheRole) {
  const Store::Signin root = setup("root");
  const Store::Signin m = join("mia", kMember);
  const Store::Signin v = join("vic", kViewer);
  EXPECT_TRUE(failsWith(store->SetBackend("u-unknown", true), ErrNoAccount()));
  EXPECT_FALSE(canEdit(store->User(m.user.id)));
  ASSERT_TRUE(store->SetBackend(m.user.id, true).ok());
  // Setting the flag on a viewer succeeds; the role is weighed later, when the right is asked for.
  ASSERT_TRUE(store->SetBackend(v.user.id, true).ok());
  EXPECT_TRUE(canEdit(store->User(m.user.id)));
  EXPECT_FALSE(canEdit(store->User(v.user.id))) << "a viewer never, flag or not";
  EXPECT_TRUE(canEdit(store->User(root.user.id))) << "an admin always, flag or not";
  EXPECT_FALSE(CanEditBackend(nullptr));
  // A role that is none of the known ones gets no right from the flag.
  accounts::User odd;
  odd.role = "owner";
  odd.backend = true;
  EXPECT_FALSE(CanEditBackend(&odd));
  EXPECT_FALSE(store->User("cli")) << "the command-line account is never stored";
}

// Token look-ups, creations and account changes from several threads at once
// (run under ThreadSanitizer with the package's tsan label).
TEST_F(StoreTest, TokenOperationsFromManyThreads) {
  const Store::Signin root = setup("root");
  auto shared = store->CreateToken(root.user.id, "shared", kNoExpiry);
  ASSERT_TRUE(shared.ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        EXPECT_TRUE(store->UserByToken(shared->text));
        auto mine = store->CreateToken(root.user.id, "t" + std::to_string(i), kNoExpiry);
        // On failure this leaves the lambda, ending this thread's loop but not the test.
        ASSERT_TRUE(mine.ok());
        EXPECT_TRUE(store->UserBySession(root.token));
        EXPECT_TRUE(store->DeleteToken(root.user.id, mine->token.id).ok());
      }
    });
  // All threads must be done before the count, and before the store they use is replaced below.
  for (std::thread& t : threads) t.join();
  // Each thread deletes what it created, so of the 81 tokens made just the shared one remains.
  ASSERT_EQ(store->Tokens(root.user.id).size(), 1u);
  store = open();
  EXPECT_TRUE(store->UserByToken(shared->text));
}

}  // namespace
}  // namespace pelmar::accounts::testing
