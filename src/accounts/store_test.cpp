/*
 * Drives the account store through its own calls and checks both what they return and what lands
 * in the JSON files of the data folder. Many tests start with setup() for the first admin, add
 * accounts with join(), and reopen the store over the same folder where a change must be read back
 * from disk. Time stands still until a test advances the fixture's manual clock, so a call that
 * has to wait runs on a second thread: the test lets it reach its wait, advances the clock or
 * cancels, and joins before reading the result. Sign-ins with no wait due are called directly. Two
 * tests use Throttle by itself to pin down its numbers.
 */
#include "accounts/store.h"

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/password.h"
#include "accounts/store_fixture_test.h"
#include "accounts/throttle.h"
#include "base/codec.h"
#include "base/format.h"
#include "testkit/capture.h"

namespace pelmar::accounts::testing {
namespace {

// Repeats whole strings, not bytes: repeat("名", 40) is 40 characters but 120 bytes in UTF-8. A
// count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// --- Names and passwords ------------------------------------------------------

TEST_F(StoreTest, NamesFollowTheirRules) {
  setup();
  struct Case {
    const char* what;
    std::string name;
    std::string stored;  // empty: refused with ErrName
  };
  // The limit counts characters, not bytes, so 40 characters of three bytes each pass. The NUL
  // case gives its length, 4, because the literal alone would end at the NUL and arrive as the
  // plain name "bo". The accepted names must differ from each other and from "root", since they
  // all end up in the same store.
  const Case cases[] = {
      {"40 Chinese characters", repeat("名", 40), repeat("名", 40)},
      {"41 Chinese characters", repeat("名", 41), ""},
      {"spaces around are trimmed", "  bob \t", "bob"},
      {"ideographic spaces around are trimmed", "\u3000张三\u3000", "张三"},
      {"a space inside", "bo b", ""},
      {"a tab inside", "bo\tb", ""},
      {"a line feed inside", "bo\nb", ""},
      {"a carriage return inside", "bo\rb", ""},
      {"a NUL inside", std::string("bo\0b", 4), ""},
      {"empty", "", ""},
      {"only spaces", "   ", ""},
      {"not UTF-8", "bo\xff\xfe", ""},
      {"1 MiB", std::string(1 << 20, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new invite for each case, because an accepted name uses its invite up.
    auto secret = store->CreateInvite(kMember, "");
    ASSERT_TRUE(secret.ok());
    auto r = store->AcceptInvite(*secret, c.name, kPassword);
    // An empty string can stand for a refusal because no accepted name is ever empty.
    if (c.stored.empty()) {
      EXPECT_TRUE(failsWith(r, ErrName()));
      // A refused name must leave the invite open, so that the person can try another name with
      // the same secret. value_or turns a missing invite into a plain mismatch instead of reading
      // an empty optional.
      EXPECT_EQ(store->InviteRole(*secret).value_or(""), "member") << "a refused name uses up the invite";
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->user.name, c.stored);
    }
  }
}

// Uniqueness is judged on the trimmed and case-folded name. Full folding turns "ß" into "ss", so
// "Straße" collides with both "STRASSE" and "strasse"; mere lower-casing would keep the "ß" and
// let them through.
TEST_F(StoreTest, NamesCollideUnderCaseFolding) {
  setup();
  join("Alice");
  join("Straße");
  for (const char* other : {"alice", "ALICE", " alice ", "STRASSE", "strasse"}) {
    SCOPED_TRACE(other);
    auto secret = store->CreateInvite(kMember, "");
    ASSERT_TRUE(secret.ok());
    EXPECT_TRUE(failsWith(store->AcceptInvite(*secret, other, kPassword), ErrNameTaken()));
    EXPECT_TRUE(store->InviteRole(*secret).has_value()) << "a failed acceptance leaves the invite usable";
  }
  // Sign-in finds the account the same way.
  auto r = store->Login(base::Context::Background(), "ALICE", kPassword);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The account keeps the spelling it was made with; the folded or typed form serves for finding
  // it and is not handed back.
  EXPECT_EQ(r->user.name, "Alice");
}

TEST_F(StoreTest, PasswordsFollowTheirRules) {
  struct Case {
    const char* what;
    std::string name;
    std::string password;
    const base::Error* want;  // null: accepted
  };
  // Both limits count bytes: three Chinese characters make 9 bytes and pass the minimum of 8. The
  // NUL password is 9 bytes long with its NUL, so its length is fine and the NUL rule alone can
  // refuse it. The last case breaks two rules at once to fix their order, name before password.
  const Case cases[] = {
      {"7 bytes", "a1", "1234567", &ErrPasswordShort()},
      {"8 bytes", "a2", "12345678", nullptr},
      {"3 Chinese characters (9 bytes)", "a3", "密码好", nullptr},
      {"72 bytes", "a4", std::string(72, 'p'), nullptr},
      {"73 bytes: bcrypt would ignore the last", "a5", std::string(73, 'p'), &ErrPasswordLong()},
      {"a NUL byte: bcrypt would ignore the rest", "a6", std::string("abcd\0efgh", 9), &ErrPasswordNul()},
      {"a bad name and a short password report the name", "a 7", "1234567", &ErrName()},
  };
  setup();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto secret = store->CreateInvite(kViewer, "");
    ASSERT_TRUE(secret.ok());
    auto r = store->AcceptInvite(*secret, c.name, c.password);
    if (c.want) {
      EXPECT_TRUE(failsWith(r, *c.want));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Login can be called on the test's own thread because the password is right and the name has
    // no failures. If a wait were due, the call would never return, as nobody would advance the
    // clock.
    EXPECT_TRUE(store->Login(base::Context::Background(), c.name, c.password).ok());
  }
  // The same rules hold for Setup's first account and for a new password.
  auto fresh = Store::Open(tmp.path() / "fresh", Options{&clock});
  // A second store in its own folder is needed, since Setup on the fixture's store would now
  // answer that an admin exists before these rules could show.
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(failsWith((*fresh)->Setup("x y", "short"), ErrName()));
  EXPECT_TRUE(failsWith((*fresh)->Setup("boss", "short"), ErrPasswordShort()));
  // The two refusals above must not leave a half-made account, or the real first Setup would be
  // refused later.
  EXPECT_TRUE((*fresh)->Empty());
  const auto root = store->Users().users.front();
  // The old password given here is the right one, so the length of the new one is what gets
  // refused.
  EXPECT_TRUE(failsWith(store->SetPassword(root.id, kPassword, std::string(73, 'x')), ErrPasswordLong()));
  EXPECT_TRUE(failsWith(store->SetPassword("u-unknown", kPassword, "short"), ErrPasswordShort()))
      << "a short new password is refused before anything else";
}

// --- Sign-in ------------------------------------------------------------------

TEST_F(StoreTest, SetupMakesTheFirstAdminOnly) {
  EXPECT_TRUE(store->Empty());
  const Store::Signin first = setup("root");
  EXPECT_FALSE(store->Empty());
  EXPECT_EQ(first.user.role, "admin");
  // regex_match has to cover the whole string, so these patterns also fix the lengths: "u" and 12
  // hex digits for an id, 64 hex digits for a session token, and UTC time in whole seconds.
  EXPECT_TRUE(std::regex_match(first.user.id, std::regex("u[0-9a-f]{12}"))) << first.user.id;
  EXPECT_TRUE(std::regex_match(first.token, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(first.user.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // Setup also signs the new admin in: its token is a working session at once, without a call to
  // Login.
  EXPECT_EQ(store->UserBySession(first.token)->id, first.user.id);
  EXPECT_TRUE(failsWith(store->Setup("other", kPassword), ErrAdminExists()));
}

// Setup looks for any account, not for an admin. A file that holds a single member already closes
// it, even though the error says that an admin exists.
TEST_F(StoreTest, SetupIsRefusedWhenOnlyNonAdminsExist) {
  testkit::WriteFile(dir / "users.json",
                     R"({"invites": null, "users": [{"id": "u000000000001", "name": "m", "role": "member",)"
                     R"( "created_at": "2026-01-01T00:00:00Z"}]})");
  // The fixture opened its store before the file was written, so the folder has to be read again.
  // The new store is opened before the assignment destroys the old one, so for a moment both exist
  // over the same folder.
  store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(failsWith(store->Setup("boss", kPassword), ErrAdminExists()));
}

TEST_F(StoreTest, ASetupCodeGuardsTheFirstAdminAndCountsTowardTheThrottle) {
  // The code is 16 hex digits; the file holds it with a line feed added, while the call returns it
  // without one.
  const std::string code = store->ArmSetupCode();
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{16}"))) << code;
  EXPECT_EQ(file("setup-code"), code + "\n");
  EXPECT_EQ(modeOf(dir / "setup-code"), 0600u);
  // The five wrong guesses below run on the test's own thread. A refused code comes back at once,
  // unlike a failed sign-in with its 300 ms; a wait here would block for good on a clock that
  // stands still.
  const base::Context bg = base::Context::Background();
  // Wrong or missing codes are refused and leave no account; five of them
  // from one address make that address's next sign-in wait.
  for (const std::string& wrong : std::vector<std::string>{"", "0000000000000000", code + "0", code.substr(1), "x"})
    EXPECT_TRUE(failsWith(store->SetupWithCode(bg, wrong, "root", kPassword, "203.0.113.5"), ErrSetupCode())) << wrong;
  EXPECT_TRUE(store->Empty());
  // The helper expects two waits in a row: 2 s of brake for the five refused codes, then the 300
  // ms of the failed sign-in itself.
  EXPECT_TRUE(failsWith(login("root", kPassword, true, 2s, "203.0.113.5"), ErrWrongLogin()));
  // The right code makes the admin and is used up with its file; every
  // guess at the one code counts, so it too waits after the five failures.
  std::optional<base::Result<Store::Signin>> out;
  // Done by hand because the login() helper calls Login. The address is a new one, so the 2 s
  // can't come from the address that guessed before.
  std::thread t([&] { out.emplace(store->SetupWithCode(bg, code, "root", kPassword, "198.51.100.7")); });
  // The clock may move only after the wait has begun. An advance made too early would not count
  // toward it, and the join below would then hang.
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(2s);
  t.join();
  // Reading the result is sound only after the join, which orders the other thread's write before
  // this read.
  auto& first = *out;
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->user.role, "admin");
  EXPECT_FALSE(fs::exists(dir / "setup-code"));
  // The code is used up by now, yet the answer is that an admin exists, not that the code is
  // wrong: the accounts are checked before the code.
  EXPECT_TRUE(failsWith(store->SetupWithCode(bg, code, "second", kPassword, ""), ErrAdminExists()));
  // Once an account exists there is nothing to arm.
  EXPECT_EQ(store->ArmSetupCode(), "");
  EXPECT_FALSE(fs::exists(dir / "setup-code"));
}

TEST_F(StoreTest, SetupWithoutACodeUsesUpAnArmedOne) {
  // The command line on the server machine sets up without the code.
  const std::string code = store->ArmSetupCode();
  setup("root");
  EXPECT_FALSE(fs::exists(dir / "setup-code"));
  // Even the code that was valid a moment ago opens nothing once the first account exists.
  EXPECT_TRUE(failsWith(store->SetupWithCode(base::Context::Background(), code, "x", kPassword, ""), ErrAdminExists()));
}

TEST_F(StoreTest, UnknownNameAndWrongPasswordFailAlikeAfterTheWait) {
  setup("root");
  // The count belongs to the process, not to the store. It is 0 when this test runs alone and may
  // be 1 when an earlier test in the same process signed in with an unknown name.
  const size_t dummies = DummyHashesMade();
  EXPECT_LE(dummies, 1u);
  // Each waits 300 ms on the clock (the helper checks it lasts exactly that).
  EXPECT_TRUE(failsWith(login("root", "wrong password", true), ErrWrongLogin()));
  EXPECT_TRUE(failsWith(login("nobody", kPassword, true), ErrWrongLogin()));
  EXPECT_TRUE(failsWith(login("nobody-else", kPassword, true, {}, "10.0.0.9"), ErrWrongLogin()));
  // The unknown names were compared with the one dummy hash, made once for
  // the process, also for another store.
  EXPECT_EQ(DummyHashesMade(), 1u);
  // This store has no accounts at all, so "ghost" is unknown here too; a dummy hash kept per store
  // would raise the count to 2.
  store = Store::Open(tmp.path() / "other", Options{&clock}).value();
  EXPECT_TRUE(failsWith(login("ghost", kPassword, true), ErrWrongLogin()));
  EXPECT_EQ(DummyHashesMade(), 1u);
  // The one shared message, in both languages.
  EXPECT_EQ(ErrWrongLogin().Message(), "Wrong name or password");
  EXPECT_EQ(ErrWrongLogin().text().zh, "名字或密码不对");
}

TEST_F(StoreTest, APasswordBcryptWouldCutIsAWrongPassword) {
  // 72 bytes is the longest password the store accepts and also all that bcrypt reads, so anything
  // added to it is invisible to bcrypt. The length must therefore be checked at sign-in too, not
  // just when a password is set.
  const std::string long72(72, 'L');
  auto first = store->Setup("root", long72);
  ASSERT_TRUE(first.ok());
  // Its first 72 bytes are right, and bcrypt alone would let it in.
  EXPECT_TRUE(failsWith(login("root", long72 + "extra", true), ErrWrongLogin()));
  EXPECT_TRUE(login("root", long72, false).ok());
  // bcrypt would stop reading at a NUL byte.
  join("nul");
  // The explicit length 5 keeps the NUL and what follows it. The password sent is 18 bytes, and
  // its first 13, up to the NUL, are exactly the right password.
  EXPECT_TRUE(failsWith(login("nul", std::string(kPassword) + std::string("\0tail", 5), true), ErrWrongLogin()));
}

TEST_F(StoreTest, RepeatedFailuresBrakeLaterAttemptsWithoutLockingOut) {
  // These sign-ins name no client address. An empty address is not counted as a shared one, which
  // is why "someone" at the end meets no brake after seven failures made without an address.
  setup("root");
  // Five failures cost only their own wait.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(failsWith(login("root", "guess" + std::to_string(i), true), ErrWrongLogin()));
  // The sixth first waits 2 s, the seventh 4 s; the right password still
  // signs in after its wait.
  EXPECT_TRUE(failsWith(login("root", "guess5", true, 2s), ErrWrongLogin()));
  // With fails set to false the helper expects the sign-in to end right after the 4 s brake. If a
  // success also waited 300 ms, the helper would report that it did not end.
  auto in = login("root", kPassword, false, 4s);
  ASSERT_TRUE(in.ok()) << in.error().Message();
  // The owner got in: the name's failures no longer count.
  EXPECT_TRUE(failsWith(login("root", "typo", true), ErrWrongLogin()));
  // Another name is never slowed by them.
  EXPECT_TRUE(failsWith(login("someone", "x", true), ErrWrongLogin()));
}

TEST_F(StoreTest, RepeatedFailuresFromOneAddressBrakeEveryName) {
  setup("root");
  // Five different names, so no name has more than one failure and only the address reaches five.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(failsWith(login("name" + std::to_string(i), "x", true, {}, "203.0.113.5"), ErrWrongLogin()));
  EXPECT_TRUE(failsWith(login("fresh-name", "x", true, 2s, "203.0.113.5"), ErrWrongLogin()));
  // Six failures stand against the address, hence 4 s, although the name "root" has none of its
  // own.
  EXPECT_TRUE(login("root", kPassword, false, 4s, "203.0.113.5").ok()) << "a right password still gets in";
  EXPECT_TRUE(login("root", kPassword, false, {}, "198.51.100.7").ok()) << "another address is not slowed";
  // Fifteen minutes later the failures are forgotten.
  clock.Advance(15min);
  // This address had a success from "root" and six failures before that. No brake is expected now,
  // so the 15 minutes must have cleared the failures, since a success does not clear an address.
  EXPECT_TRUE(failsWith(login("name9", "x", true, {}, "203.0.113.5"), ErrWrongLogin()));
}

TEST(Throttle, WaitsGrowByTwoSecondsUpToTen) {
  base::ManualClock clock;
  Throttle t(clock);
  const Throttle::Keys k{"alice", "192.0.2.1"};
  // Entry i is the wait after i failures: nothing up to four, then 2 s for each failure beyond the
  // fourth. After five that is 2 s and after nine 10 s; after ten it would be 12 s, but the cap
  // holds it at 10.
  const std::vector<int> want = {0, 0, 0, 0, 0, 2, 4, 6, 8, 10, 10, 10};
  for (size_t i = 0; i < want.size(); ++i) {
    // Begin only reports the wait and does not sleep, so no second thread or clock advance is
    // needed. Its partner End takes true for a failed attempt and false for a success.
    EXPECT_EQ(t.Begin(k), std::chrono::seconds(want[i])) << "attempt " << i + 1;
    t.End(k, true);
  }
}

TEST(Throttle, RunningAttemptsCountAndSuccessClearsOnlyTheName) {
  base::ManualClock clock;
  Throttle t(clock);
  const Throttle::Keys k{"alice", "192.0.2.1"};
  // Five attempts at once: the sixth, begun while they run, is braked.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.Begin(k), Throttle::Duration::zero());
  // Unfinished attempts weigh as much as failures: five are running, so the sixth gets 2 s.
  // Otherwise many guesses sent at once would all slip past the brake.
  EXPECT_EQ(t.Begin(k), 2s);
  for (int i = 0; i < 6; ++i) t.End(k, true);
  // A success clears the name; the address still remembers its six failures.
  (void)t.Begin(k);
  // A success takes all of alice's failures away but leaves the address its six.
  t.End(k, false);
  EXPECT_EQ(t.Begin({"alice", ""}), Throttle::Duration::zero());
  // Each Begin here is closed by its End, because an attempt left open would go on counting and
  // shift the waits that follow.
  t.End({"alice", ""}, false);
  // Six failures on the address give 2 × (6 − 4) = 4 s, though "bob" is a new name. The successful
  // seventh attempt added nothing.
  EXPECT_EQ(t.Begin({"bob", "192.0.2.1"}), 4s);
  t.End({"bob", "192.0.2.1"}, false);
  // A name and an address that read the same are different keys.
  EXPECT_EQ(t.Begin({"192.0.2.1", ""}), Throttle::Duration::zero());
  t.End({"192.0.2.1", ""}, false);
}

// The 300 ms wait must not be spent under a lock of the store. If it were, the lookups below would
// block, and since the clock is advanced only after them, the test would hang.
TEST_F(StoreTest, FailedSignInsDoNotHoldTheStore) {
  const Store::Signin root = setup("root");
  std::optional<base::Result<Store::Signin>> failed;
  std::thread t([&] { failed.emplace(store->Login(base::Context::Background(), "root", "wrong password")); });
  // One pending wait on the clock shows that Login has checked the password and is now waiting out
  // its failure.
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  // While it waits, the store answers others.
  EXPECT_EQ(store->UserBySession(root.token)->name, "root");
  EXPECT_EQ(store->Users().users.size(), 1u);
  clock.Advance(300ms);
  t.join();
  EXPECT_TRUE(failsWith(*failed, ErrWrongLogin()));
}

TEST_F(StoreTest, AWaitEndsWhenTheClientGoes) {
  setup("root");
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Result<Store::Signin>> failed;
  std::thread t([&] { failed.emplace(store->Login(ctx, "root", "wrong password")); });
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  // The clock is never advanced in this test, so only the cancellation can end the wait and let
  // the join return. The result is still the ordinary wrong-login error, not one about the
  // cancellation.
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(failsWith(*failed, ErrWrongLogin()));
}

// --- Sessions -----------------------------------------------------------------

TEST_F(StoreTest, SessionsSlideWithAtMostOneWriteADay) {
  // Renewal is seen through the file: it is deleted first, so it exists again only if the store
  // has written it. The session itself goes on working from memory.
  const Store::Signin root = setup("root");
  const fs::path sessions = dir / "sessions.json";
  // Used an hour after it was made: not written.
  ASSERT_TRUE(fs::remove(sessions));
  clock.Advance(1h);
  ASSERT_TRUE(store->UserBySession(root.token));
  EXPECT_FALSE(fs::exists(sessions)) << "renewed too early";
  // Used two days later: renewed for 30 days from now, and written.
  clock.Advance(47h);
  // This is 48 hours after sign-in, so the new end is day 32 instead of day 30.
  ASSERT_TRUE(store->UserBySession(root.token));
  ASSERT_TRUE(fs::exists(sessions));
  // A renewed session outlives the first 30 days, and ends 30 days after the renewal.
  clock.Advance(24h * 29);
  // Day 31 is before the new end on day 32. The last renewal was 29 days ago, so this lookup
  // renews again, to day 61, and the next advance goes one second beyond that.
  EXPECT_TRUE(store->UserBySession(root.token)) << "31 days after sign-in, 29 after renewal";
  clock.Advance(24h * 30 + 1s);
  EXPECT_FALSE(store->UserBySession(root.token));
}

TEST_F(StoreTest, SessionsPersistAndExpiredOnesLeaveAtTheNextWrite) {
  const Store::Signin first = setup("root");
  // One second past the 30 days, so that the check does not depend on how the exact end is
  // treated.
  clock.Advance(24h * 30 + 1s);
  EXPECT_FALSE(store->UserBySession(first.token)) << "expired";
  // An expired session is already refused on lookup while its entry may still be in the file; the
  // write made by this sign-in is what drops it.
  auto second = store->Login(base::Context::Background(), "root", kPassword);
  ASSERT_TRUE(second.ok());
  const std::string text = file("sessions.json");
  // The file is keyed by the SHA-256 of the token, so the digest is searched for; the token itself
  // would not be found even for a live session.
  EXPECT_EQ(text.find(base::SHA256Hex(first.token)), std::string::npos) << "the expired one is dropped";
  EXPECT_NE(text.find(base::SHA256Hex(second->token)), std::string::npos);
  EXPECT_NE(text.find("\"user\": \"" + first.user.id + "\""), std::string::npos) << text;
  // Another store over the same folder knows the session.
  store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->UserBySession(second->token)->id, first.user.id);
  // An empty or much too short token is simply no session: the lookup gives null and no error.
  EXPECT_FALSE(store->UserBySession(""));
  EXPECT_FALSE(store->UserBySession("0123"));
}

TEST_F(StoreTest, LogoutEndsOnlyThatSession) {
  const Store::Signin a = setup("root");
  auto b = store->Login(base::Context::Background(), "root", kPassword);
  ASSERT_TRUE(b.ok());
  // The empty lifetime is zero and means that the token never expires.
  auto tok = store->CreateToken(a.user.id, "laptop", {});
  ASSERT_TRUE(tok.ok());
  store->Logout(a.token);
  // Ending an unknown session does nothing, so signing out twice does no harm.
  store->Logout("not a session");
  EXPECT_FALSE(store->UserBySession(a.token));
  EXPECT_TRUE(store->UserBySession(b->token));
  EXPECT_TRUE(store->UserByToken(tok->text));
  store = open();
  EXPECT_FALSE(store->UserBySession(a.token)) << "the ended session is gone from the file";
}

// --- Invites ------------------------------------------------------------------

TEST_F(StoreTest, InvitesAreUsedOnceAndExpireAfterAWeek) {
  const Store::Signin root = setup("root");
  EXPECT_TRUE(failsWith(store->CreateInvite("owner", root.user.id), ErrRole()));
  auto used = store->CreateInvite(kViewer, root.user.id);
  auto stale = store->CreateInvite(kMember, root.user.id);
  ASSERT_TRUE(used.ok() && stale.ok());
  EXPECT_TRUE(std::regex_match(*used, std::regex("[0-9a-f]{40}")));
  EXPECT_EQ(store->InviteRole(*used).value_or(""), "viewer");
  EXPECT_FALSE(store->InviteRole("0000"));

  auto v = store->AcceptInvite(*used, "vic", kPassword);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->user.role, "viewer");
  EXPECT_EQ(store->UserBySession(v->token)->name, "vic");
  EXPECT_FALSE(store->InviteRole(*used));
  // "vic2" is a free name, so the refusal can come only from the spent invite.
  EXPECT_TRUE(failsWith(store->AcceptInvite(*used, "vic2", kPassword), ErrInvite()));

  // Taken before the clock moves and kept, because Users() hides the invite once it has expired
  // and its id is still needed to find and delete it. One invite is left, since the accepted one
  // is gone.
  auto listing = store->Users();
  ASSERT_EQ(listing.invites.size(), 1u);
  EXPECT_EQ(listing.invites[0].created_by, root.user.id);
  // The listing blanks the digest of the secret, as it does for password hashes.
  EXPECT_EQ(listing.invites[0].hash, "");
  clock.Advance(24h * 7 + 1s);
  EXPECT_FALSE(store->InviteRole(*stale));
  EXPECT_TRUE(failsWith(store->AcceptInvite(*stale, "late", kPassword), ErrInvite()));
  EXPECT_TRUE(store->Users().invites.empty()) << "an expired invite is hidden";
  EXPECT_NE(file("users.json").find(listing.invites[0].id), std::string::npos) << "and kept until deleted";
  EXPECT_TRUE(store->DeleteInvite(listing.invites[0].id).ok());
  EXPECT_EQ(file("users.json").find(listing.invites[0].id), std::string::npos);
  auto gone = store->DeleteInvite("i000000000000");
  // An unknown invite is answered with the same error as an unknown account.
  EXPECT_TRUE(failsWith(gone, ErrNoAccount()));
  EXPECT_EQ(gone.error().Message(), "No such account");
}

// --- Account management -------------------------------------------------------

TEST_F(StoreTest, TheLastAdminStays) {
  const Store::Signin root = setup("root");
  EXPECT_TRUE(failsWith(store->SetRole(root.user.id, kMember), ErrLastAdmin()));
  EXPECT_TRUE(failsWith(store->Delete(root.user.id), ErrLastAdmin()));
  EXPECT_TRUE(store->SetRole(root.user.id, kAdmin).ok()) << "an admin staying admin is no demotion";
  EXPECT_TRUE(failsWith(store->SetRole(root.user.id, "owner"), ErrRole()));
  EXPECT_TRUE(failsWith(store->SetRole("u-unknown", kMember), ErrNoAccount()));
  EXPECT_TRUE(failsWith(store->Delete("u-unknown"), ErrNoAccount()));

  // A second admin made through an invite lifts the protection from both accounts.
  const Store::Signin second = join("second", kAdmin);
  EXPECT_TRUE(store->SetRole(root.user.id, kViewer).ok()) << "two admins: either may go";
  // The rule counts admins, not accounts: root still exists but is a viewer now, so "second" is
  // the last admin. Root has to be promoted again before "second" can be deleted.
  EXPECT_TRUE(failsWith(store->Delete(second.user.id), ErrLastAdmin()));
  ASSERT_TRUE(store->SetRole(root.user.id, kAdmin).ok());
  EXPECT_TRUE(store->Delete(second.user.id).ok());
  EXPECT_EQ(store->Users().users.size(), 1u);
}

// The flag is stored apart from the role. It must outlive a change to viewer and back, and not be
// reset or worked out anew from the role.
TEST_F(StoreTest, SetRoleKeepsTheBackendFlag) {
  setup("root");
  const Store::Signin m = join("mia");
  ASSERT_TRUE(store->SetBackend(m.user.id, true).ok());
  ASSERT_TRUE(store->SetRole(m.user.id, kViewer).ok());
  ASSERT_TRUE(store->SetRole(m.user.id, kMember).ok());
  EXPECT_TRUE(store->User(m.user.id)->backend);
  store = open();
  EXPECT_TRUE(store->User(m.user.id)->backend) << "written to users.json";
}

// Sessions and tokens live in files of their own and refer to the account by its id, so deleting
// the account must clean those files too. One token never expires and one lasts six hours, since
// both kinds have to go.
TEST_F(StoreTest, DeletingAnAccountEndsItsSessionsAndTokens) {
  setup("root");
  const Store::Signin m = join("mia");
  const Store::Signin other = join("olga");
  auto t1 = store->CreateToken(m.user.id, "one", {});
  auto t2 = store->CreateToken(m.user.id, "two", std::chrono::hours(6));
  auto kept = store->CreateToken(other.user.id, "kept", {});
  ASSERT_TRUE(t1.ok() && t2.ok() && kept.ok());

  ASSERT_TRUE(store->Delete(m.user.id).ok());
  EXPECT_FALSE(store->UserBySession(m.token));
  EXPECT_FALSE(store->UserByToken(t1->text));
  EXPECT_FALSE(store->UserByToken(t2->text));
  EXPECT_FALSE(store->User(m.user.id));
  EXPECT_EQ(store->UserByToken(kept->text)->id, other.user.id);
  EXPECT_EQ(store->UserBySession(other.token)->id, other.user.id);
  // The account id is the text to look for, as the files hold only digests of the tokens.
  EXPECT_EQ(file("tokens.json").find(m.user.id), std::string::npos);
  EXPECT_EQ(file("sessions.json").find(m.user.id), std::string::npos);
}

// Lookups hand out snapshots of the account: each change below shows in the
// very next lookup of a session and a token that were in use just before,
// and a snapshot handed out earlier stays as it was.
TEST_F(StoreTest, EveryChangeShowsInTheNextLookup) {
  struct Case {
    const char* change;
    std::chrono::seconds tokenLife;  // zero: never expires
    // Makes the one change under test. An ASSERT that fails inside it leaves only this function,
    // and the case then goes on to its checks.
    std::function<void(Store&, base::ManualClock&, const Store::Signin&, const Store::NewToken&)> apply;
    // What must hold after the change. The role and the flag are compared only for lookups that
    // still find the account, so account removal does not use them.
    bool sessionLives, tokenLives;
    std::string_view role;
    bool backend;
  } cases[] = {
      {"sign-out", {}, [](Store& s, auto&, auto& in, auto&) { s.Logout(in.token); }, false, true, kMember, false},
      {"session expiry",
       {},
       [](Store&, auto& c, auto&, auto&) { c.Advance(24h * 30 + 1s); },
       false,
       true,
       kMember,
       false},
      {"token expiry", 2h, [](Store&, auto& c, auto&, auto&) { c.Advance(2h + 1s); }, true, false, kMember, false},
      {"token deletion",
       {},
       [](Store& s, auto&, auto& in, auto& tok) { ASSERT_TRUE(s.DeleteToken(in.user.id, tok.token.id).ok()); },
       true,
       false,
       kMember,
       false},
      {"role change",
       {},
       [](Store& s, auto&, auto& in, auto&) { ASSERT_TRUE(s.SetRole(in.user.id, kViewer).ok()); },
       true,
       true,
       kViewer,
       false},
      {"back-office flag",
       {},
       [](Store& s, auto&, auto& in, auto&) { ASSERT_TRUE(s.SetBackend(in.user.id, true).ok()); },
       true,
       true,
       kMember,
       true},
      {"account removal",
       {},
       [](Store& s, auto&, auto& in, auto&) { ASSERT_TRUE(s.Delete(in.user.id).ok()); },
       false,
       false,
       kMember,
       false},
  };
  setup("root");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // Each case gets an account of its own (mia0, mia1 and so on), because the cases before it
    // ended sessions, deleted an account and moved the clock by 30 days.
    const Store::Signin in = join("mia" + std::to_string(n++));
    auto tok = store->CreateToken(in.user.id, "laptop", c.tokenLife);
    ASSERT_TRUE(tok.ok());
    std::shared_ptr<const accounts::User> before;
    // Two rounds, so that the second lookup meets whatever the store kept from the first. A kept
    // answer that a change fails to replace would show up below.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(store->UserByToken(tok->text));
      before = store->UserBySession(in.token);
      ASSERT_TRUE(before);
    }
    c.apply(*store, clock, in, *tok);
    // The snapshot is still held while the account changes. The store must put a new object in its
    // place and not alter the shared one, which another thread could be reading.
    EXPECT_EQ(before->role, kMember) << "a snapshot handed out earlier changed";
    EXPECT_FALSE(before->backend);
    const auto bySession = store->UserBySession(in.token), byToken = store->UserByToken(tok->text);
    EXPECT_EQ(bool(bySession), c.sessionLives);
    EXPECT_EQ(bool(byToken), c.tokenLives);
    for (const auto& u : {bySession, byToken}) {
      if (!u) continue;
      EXPECT_EQ(u->id, in.user.id);
      EXPECT_EQ(u->role, c.role);
      EXPECT_EQ(u->backend, c.backend);
    }
  }
}

TEST_F(StoreTest, PasswordChangesKeepSessionsAndTokens) {
  const Store::Signin root = setup("root");
  auto tok = store->CreateToken(root.user.id, "ci", {});
  ASSERT_TRUE(tok.ok());
  // The calling thread gets this refusal at once; a wrong old password does not cost the 300 ms of
  // a failed sign-in.
  EXPECT_TRUE(failsWith(store->SetPassword(root.user.id, "not it at all", "brand new pw"), ErrOldPassword()));
  EXPECT_TRUE(failsWith(store->SetPassword("u-unknown", kPassword, "brand new pw"), ErrNoAccount()));
  ASSERT_TRUE(store->SetPassword(root.user.id, kPassword, "brand new pw").ok());
  EXPECT_TRUE(store->UserBySession(root.token));
  EXPECT_TRUE(store->UserByToken(tok->text));
  // Reopened so that the new password is checked against the hash in the file and not one left in
  // memory.
  store = open();
  EXPECT_TRUE(store->Login(base::Context::Background(), "root", "brand new pw").ok());
  EXPECT_TRUE(failsWith(login("root", kPassword, true), ErrWrongLogin()));
}

TEST_F(StoreTest, HashesNeverLeaveTheStore) {
  const Store::Signin root = setup("root");
  const Store::Signin m = join("mia");
  auto in = store->Login(base::Context::Background(), "mia", kPassword);
  auto tok = store->CreateToken(m.user.id, "t", {});
  ASSERT_TRUE(in.ok() && tok.ok());
  // One copy from each way an account comes out of the store: setup, accepted invite, sign-in, and
  // lookup by session, token and id. The listing is added below. A new call that returns accounts
  // belongs here too.
  std::vector<accounts::User> seen = {root.user,
                                      m.user,
                                      in->user,
                                      *store->UserBySession(m.token),
                                      *store->UserByToken(tok->text),
                                      *store->User(m.user.id)};
  for (const accounts::User& u : store->Users().users) seen.push_back(u);
  for (const accounts::User& u : seen) EXPECT_EQ(u.hash, "") << u.name;
  EXPECT_EQ(tok->token.hash, "");
  for (const Token& t : store->Tokens(m.user.id)) EXPECT_EQ(t.hash, "");
  // The prefix marks a bcrypt hash of cost 10. It shows that the store blanks the hash only in
  // what it returns, not in what it saves.
  EXPECT_NE(file("users.json").find("\"hash\": \"$2b$10$"), std::string::npos) << "the file keeps it";
}

// --- Files --------------------------------------------------------------------

TEST_F(StoreTest, FilesArePrivateAndHoldNoSecret) {
  const Store::Signin root = setup("root");
  auto invite = store->CreateInvite(kMember, root.user.id);
  auto tok = store->CreateToken(root.user.id, "laptop", {});
  ASSERT_TRUE(invite.ok() && tok.ok());
  // This call makes the cli-token file, so it has to come before the modes are checked.
  const std::string cli = CLIToken(dir);

  EXPECT_EQ(modeOf(dir), 0700u);
  for (const char* name : {"users.json", "sessions.json", "tokens.json", "cli-token"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(modeOf(dir / name), 0600u);
  }
  // A leftover ".tmp" name would mean that a write did not finish by replacing its target.
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
  // The sessions and tokens files hold digests only.
  for (const char* name : {"users.json", "sessions.json", "tokens.json"}) {
    SCOPED_TRACE(name);
    const std::string text = file(name);
    for (const std::string& secret : {root.token, tok->text, *invite, std::string(kPassword)})
      EXPECT_EQ(text.find(secret), std::string::npos);
  }
  // Fixes the layout of the file: an object keyed by digests, indented by two spaces, with the
  // user first in each entry.
  EXPECT_TRUE(std::regex_search(file("sessions.json"), std::regex(R"(^\{\n  "[0-9a-f]{64}": \{\n    "user": )")))
      << file("sessions.json");
  EXPECT_NE(file("tokens.json").find("\"hash\": \"" + base::SHA256Hex(tok->text) + "\""), std::string::npos);
  EXPECT_NE(file("users.json").find("\"hash\": \"" + base::SHA256Hex(*invite) + "\""), std::string::npos);
  // Unlike the other files, this one holds its secret as plain text, which is why it is missing
  // from the search above.
  EXPECT_EQ(file("cli-token"), cli);
}

TEST_F(StoreTest, AMalformedStoredHashNeverMatches) {
  testkit::WriteFile(dir / "users.json",
                     R"({"invites": [], "users": [)"
                     R"({"id": "u000000000001", "name": "short", "role": "admin", "hash": "$2b$10$short",)"
                     R"( "created_at": "2026-01-01T00:00:00Z"},)"
                     R"({"id": "u000000000002", "name": "nohash", "role": "member",)"
                     R"( "created_at": "2026-01-01T00:00:00Z"}]})");
  store = open();
  ASSERT_TRUE(store);
  // The stored text starts like a bcrypt hash but is far shorter than the 60 characters of a real
  // one. It must count as a wrong password, with the usual wait, and not as an error of its own.
  EXPECT_TRUE(failsWith(login("short", "anything goes", true), ErrWrongLogin()));
  EXPECT_TRUE(failsWith(login("nohash", "anything goes", true), ErrWrongLogin()));
  // A missing hash and an empty password would be equal as plain strings, so this sign-in must
  // fail as well.
  EXPECT_TRUE(failsWith(login("nohash", "", true), ErrWrongLogin()));
  // Offers the stored text itself as the old password, which a plain comparison of strings would
  // accept.
  EXPECT_TRUE(failsWith(store->SetPassword("u000000000001", "$2b$10$short", "new password"), ErrOldPassword()));
}

TEST_F(StoreTest, AnAccountsFileThatDoesNotParseStopsTheStoreAndStays) {
  const std::string torn = R"({"invites": [], "users": [{"id": "u000000000001", "na)";
  testkit::WriteFile(dir / "users.json", torn);
  // Opened directly because the fixture's open() reports a failure when the store does not open.
  auto s = Store::Open(dir, Options{&clock});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("users.json"), std::string::npos) << s.error().Message();
  // The damaged file must stay byte for byte, since it may be the only record of the accounts and
  // could still be repaired by hand.
  EXPECT_EQ(file("users.json"), torn);
  // A wrong type is refused the same way.
  testkit::WriteFile(dir / "users.json", R"({"users": {"id": 1}})");
  EXPECT_FALSE(Store::Open(dir, Options{&clock}).ok());
  // null lists read as empty.
  testkit::WriteFile(dir / "users.json", R"({"invites": null, "users": null})");
  auto empty = Store::Open(dir, Options{&clock});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->Empty());
}

TEST_F(StoreTest, ASessionsFileThatDoesNotParseIsKeptAside) {
  const Store::Signin root = setup("root");
  // The first 40 characters end inside the first key: 5 go to the brace, line feed, indent and
  // quote, and 35 to the 64 digits of the digest.
  const std::string torn = file("sessions.json").substr(0, 40);
  testkit::WriteFile(dir / "sessions.json", torn);
  // The capture must begin before the store opens, because the message is logged during opening.
  testkit::LogCapture log;
  store = open();
  ASSERT_TRUE(store) << "the accounts are whole: the store opens";
  EXPECT_FALSE(store->UserBySession(root.token)) << "everyone signs in again";
  // The name of the kept file has an ending that the test can't know, so it is found by its
  // prefix. Its full path must also be in the log, so that someone can find it.
  std::vector<fs::path> aside;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("sessions.json.broken-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testkit::ReadFile(aside[0]), torn);
  EXPECT_NE(log.text().find(aside[0].string()), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(root.token), std::string::npos);
  auto again = store->Login(base::Context::Background(), "root", kPassword);
  ASSERT_TRUE(again.ok());
  // Opening once more shows that the sign-in wrote a whole new sessions file in place of the torn
  // one.
  store = open();
  EXPECT_TRUE(store->UserBySession(again->token));
}

// --- The command-line secret --------------------------------------------------

TEST_F(StoreTest, CLITokenKeepsAGoodSecretAndReplacesAShortOne) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::string want;                    // empty: a new secret
  };
  const std::string forty = repeat("abcd", 10);
  // The length is judged after trimming: the third case is 35 bytes in the file but only 31
  // without its white space, one short of the 32 needed.
  const Case cases[] = {
      {"no file", std::nullopt, ""},
      {"31 characters", std::string(31, 'x'), ""},
      {"31 characters and white space", "  " + std::string(31, 'x') + " \n", ""},
      {"40 characters and a line feed", forty + "\n", forty},
      {"32 characters", std::string(32, 'k'), std::string(32, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder for each case, so that a secret made in one is not found as a good one by the next.
    const fs::path d = tmp.path() / testkit::Unique("cli");
    fs::create_directories(d);
    if (c.content) testkit::WriteFile(d / "cli-token", *c.content);
    const std::string got = CLIToken(d);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
      // The secret comes back trimmed, but the file keeps its line feed. Reading content is fine
      // here, as each case with a wanted secret also has a file.
      EXPECT_EQ(testkit::ReadFile(d / "cli-token"), *c.content) << "a good file is left as it is";
      continue;
    }
    EXPECT_TRUE(std::regex_match(got, std::regex("[0-9a-f]{64}"))) << got;
    EXPECT_EQ(testkit::ReadFile(d / "cli-token"), got) << "no line end";
    EXPECT_EQ(modeOf(d / "cli-token"), 0600u);
    // A second call must read the secret back and not make another, or programs that read it at
    // different times would disagree.
    EXPECT_EQ(CLIToken(d), got) << "and used from then on";
  }
}

}  // namespace
}  // namespace pelmar::accounts::testing
