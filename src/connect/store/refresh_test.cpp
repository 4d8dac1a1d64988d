// Tokens for runs: refresh against the fake Google (timing, copies of one
// grant, refusals, two processes, a held lock), the renewal rules, and
// renewal of a long-lived token through a provider of the test's own.
#include <atomic>

#include "base/reader.h"
#include "connect/store/store_fixture_test.h"
#include "platform/file_lock.h"
#include "platform/process.h"

namespace pelmar::connect::store::testing {
namespace {

// A macro because the return has to leave the test itself: a fatal failure or a skip inside
// startGoogle ends only that function. The last return has no semicolon, so the caller writes it.
#define START_GOOGLE() \
  startGoogle();       \
  if (HasFatalFailure() || IsSkipped()) return

class RefreshTest : public StoreTest {
 protected:
  // A Google token file of demo whose refresh token the fake knows.
  void seed(std::chrono::seconds left, const std::string& grant = "g-1234567890abcd", bool withExpiry = true) {
    // The fake must know the refresh token before the store sends it; the file written below
    // carries the same "rt-seed".
    google->State({{"tokens", bj::array{bj::object{{"refresh", "rt-seed"}}}}});
    bj::object f = googleFile("u@example.com", "rt-seed", left, grant);
    // The year-one time stands for "no expiry". freshFor needs an expiry, so such a token never
    // counts as fresh.
    if (!withExpiry) f["token"].as_object()["expiry"] = "0001-01-01T00:00:00Z";
    putFile("projects/demo/google/u@example.com.json", f);
  }
};

TEST_F(RefreshTest, RefreshedOnlyWhenLittleIsLeft) {
  START_GOOGLE();
  auto s = makeStore();
  // The limit is strict: with 61 seconds left the token is fresh, with exactly 60 it isn't. After
  // one refresh the second request finds the new token, hence 1 call; without an expiry both
  // requests refresh, hence 2.
  struct Case {
    std::chrono::seconds left;
    bool expiry;
    int calls;  // token calls of two requests
  } cases[] = {{61s, true, 0}, {60s, true, 1}, {-10s, true, 1}, {0s, false, 2}};
  for (const Case& c : cases) {
    // No grant: each request rewrites only this file, and a token without an
    // expiry is refreshed every time.
    seed(c.left, "", c.expiry);
    // Grants are counted for each case on its own, so the count starts again here.
    google->Reset();
    for (int i = 0; i < 2; i++) {
      auto t = s->Token(deadline(), "demo", "google", "");
      ASSERT_TRUE(t.ok()) << t.error().Message();
      if (c.calls == 0)
        EXPECT_EQ(*t, "old-access");
      else
        EXPECT_EQ(t->rfind("gat-", 0), 0u) << *t;
      if (!c.expiry) {  // the refreshed file has an expiry: take it away again
        bj::object f = readFile("projects/demo/google/u@example.com.json");
        f["token"].as_object()["expiry"] = "0001-01-01T00:00:00Z";
        putFile("projects/demo/google/u@example.com.json", f);
      }
    }
    EXPECT_EQ(google->Grants("refresh_token"), c.calls) << c.left.count() << " expiry=" << c.expiry;
    // The refresh token carries over; issued_at stays.
    bj::object f = readFile("projects/demo/google/u@example.com.json");
    // When the answer brings no refresh token, refresh() puts the old one into the new token
    // before saving. Without that the next refresh would have nothing to send.
    EXPECT_EQ(f.at("token").at("refresh_token").as_string(), "rt-seed");
  }
}

TEST_F(RefreshTest, EveryCopyOfTheGrantGetsTheNewToken) {
  START_GOOGLE();
  auto s = makeStore({"demo", "p2", "p3"});
  seed(10s, "g-shared");
  for (const std::string p : {"p2", "p3"}) {
    bj::object f = googleFile("u@example.com", "rt-seed", 10s, "g-shared");
    // The offset and the "note" key show how copies are written: replaceToken changes only "token"
    // in the parsed JSON. Going through the `saved` record could rewrite the time or drop a key it
    // doesn't know.
    f["connected_at"] = "2020-01-02T03:04:05+08:00";
    f["note"] = "kept";
    putFile("projects/" + p + "/google/u@example.com.json", f);
  }
  // Another grant of the same account is left alone.
  putFile("projects/p4/google/u@example.com.json", googleFile("u@example.com", "rt-other", 10s, "g-other"));
  // The search for copies walks the project folders on disk, not the store's project list, so the
  // file in p4 is read as well. It is skipped because its grant differs, although account and file
  // name are the same.
  auto t = s->Token(deadline(), "demo", "google", "u@example.com");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(google->Grants("refresh_token"), 1);
  for (const std::string p : {"demo", "p2", "p3"}) {
    bj::object f = readFile("projects/" + p + "/google/u@example.com.json");
    EXPECT_EQ(f.at("token").at("access_token").as_string(), *t) << p;
    EXPECT_EQ(f.at("token").at("refresh_token").as_string(), "rt-seed") << p;
    if (p != "demo") {
      EXPECT_EQ(f.at("note").as_string(), "kept");
      EXPECT_EQ(f.at("connected_at").as_string(), "2020-01-02T03:04:05+08:00");
    }
  }
  EXPECT_EQ(readFile("projects/p4/google/u@example.com.json").at("token").at("access_token").as_string(), "old-access");
  // The other copies read it as fresh now: no second call.
  ASSERT_TRUE(s->Token(deadline(), "p2", "google", "").ok());
  // The request for p2 finds more than 60 seconds left in its own file and returns before taking
  // the lock.
  EXPECT_EQ(google->Grants("refresh_token"), 1);
}

TEST_F(RefreshTest, RefusedAndFailedRefreshes) {
  START_GOOGLE();
  auto s = makeStore();
  const std::string reconnect =
      "Google u@example.com authorization has expired (revoked in the Google account, or unused for too long): "
      "reconnect in Pelmar → Settings → Connections (not connected)";
  // Token() asks for a reconnect when the code is "invalid_grant" or the status is 400, so the
  // first two modes read alike. A 500 may pass by itself and keeps the endpoint's error, without
  // the account's name.
  struct Case {
    std::string mode, want;
  } cases[] = {
      {"invalid_grant", reconnect},
      {"400", reconnect},
      {"500", "Failed to refresh Google authorization: oauth2: token endpoint answered HTTP 500"},
  };
  for (const Case& c : cases) {
    seed(10s);
    google->State({{"google_refresh", c.mode}});
    auto t = s->Token(deadline(), "demo", "google", "");
    ASSERT_FALSE(t.ok()) << c.mode;
    EXPECT_EQ(t.error().Message(), c.want);
    // Callers tell the two kinds apart by this wrapped error, not by the text: it is there when
    // the user has to reconnect and absent when trying again may help.
    EXPECT_EQ(base::Is(t.error(), errNotConnected()), c.mode != "500");
    // A refusal leaves the file as it was.
    EXPECT_EQ(readFile("projects/demo/google/u@example.com.json").at("token").at("access_token").as_string(),
              "old-access");
  }
}

TEST_F(RefreshTest, MissingConnections) {
  auto s = makeStore();
  // The token has an hour left and the cases ask for other accounts or projects, so nothing here
  // needs the fake Google.
  putFile("projects/demo/google/a@example.com.json", googleFile("a@example.com", "r", 3600s));
  // With an account named, the message lists the accounts the project does have, or "none". With
  // no account named, the shorter message is used.
  struct Case {
    std::string project, account, want;
  } cases[] = {
      {"demo", "b@example.com",
       "Google account b@example.com isn't connected (connected in this project: a@example.com): connect it in "
       "Pelmar → Settings → Connections (not connected)"},
      {"other", "b@example.com",
       "Google account b@example.com isn't connected (connected in this project: none): connect it in Pelmar → "
       "Settings → Connections (not connected)"},
      {"other", "",
       "Google isn't connected in this project: connect Google in Pelmar → Settings → Connections (not connected)"},
  };
  for (const Case& c : cases) {
    auto t = s->Token(deadline(), c.project, "google", c.account);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), c.want);
    EXPECT_TRUE(base::Is(t.error(), errNotConnected()));
  }
  // A file with a null token is never refreshed: it is no connection.
  bj::object f = googleFile("n@example.com", "r", 10s);
  f["token"] = nullptr;
  putFile("projects/other/google/n.json", f);
  EXPECT_FALSE(s->Token(deadline(), "other", "google", "").ok());
}

TEST_F(RefreshTest, AHeldLockFailsWithTheCallsLimit) {
  START_GOOGLE();
  auto s = makeStore();
  seed(10s, "g-locked");
  // The test takes the lock before the store has had a reason to create the folder.
  fs::create_directories(data.str("connections/locks"));
  // The lock is named after the grant, not after project and account, so that copies in different
  // projects wait for each other. Holding "g-locked" therefore blocks this refresh.
  auto held = platform::FileLock::Lock(deadline(), data.str("connections/locks/g-locked.lock"));
  ASSERT_TRUE(held.ok());
  // The 300 ms limit the wait for the lock. The token request itself runs without the caller's
  // cancellation, so this is the step where the call's limit takes effect.
  auto t = s->Token(base::Context::WithTimeout(base::Context::Background(), 300ms), "demo", "google", "");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message().rfind("Failed to refresh Google authorization: ", 0), 0u) << t.error().Message();
  // The lock comes before the request, so a call that gives up waiting has not used the refresh
  // token.
  EXPECT_EQ(google->Grants("refresh_token"), 0);
  held->Unlock();
  EXPECT_TRUE(s->Token(deadline(), "demo", "google", "").ok());
}

TEST_F(RefreshTest, TwoProcessesRefreshOnce) {
  START_GOOGLE();
  seed(10s);
  // The token endpoint takes a second: both processes are in by then.
  google->Fault({{"path", "/token"}, {"delay_ms", 1000}, {"times", 2}});
  std::vector<std::unique_ptr<platform::Process>> probes;
  for (int i = 0; i < 2; i++) {
    // Four threads in each of two processes make eight requests for one grant, so the lock has to
    // hold between threads of a process as well as between processes.
    platform::Command cmd(TOKEN_PROBE, {data.str(), "demo", "google", "4"});
    cmd.out = platform::Stdio::kPipe;
    auto p = platform::RealLauncher().Start(cmd);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    probes.push_back(std::move(*p));
  }
  std::string first;
  for (auto& p : probes) {
    // The output is read to its end before Wait, because a child with a full pipe would never
    // exit. Both probes are already running, so reading one after the other doesn't put them in
    // sequence.
    base::FdReader r(std::move(p->Stdout()));
    auto out = base::ReadAllFrom(r);
    auto st = p->Wait(deadline());
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(st->code, 0) << *out;
    // Every thread of both processes got the one new token.
    const std::string line = out->substr(0, out->find('\n'));
    EXPECT_EQ(line.rfind("token gat-", 0), 0u) << *out;
    if (first.empty()) first = line;
    // The probe prints one line per thread. The four must be equal, and equal to those of the
    // other process through `first`.
    EXPECT_EQ(*out, line + "\n" + line + "\n" + line + "\n" + line + "\n");
    EXPECT_EQ(line, first);
  }
  // Whoever gets the lock later reads the file again, finds a fresh token and returns it. Without
  // that second look each waiting thread would send its own refresh.
  EXPECT_EQ(google->Grants("refresh_token"), 1);
}

TEST(RenewDue, Rules) {
  const SysTime now = std::chrono::system_clock::now();
  // Builds a record from its age and remaining life; std::nullopt leaves the expiry unset, which
  // tokenExpired treats as never running out.
  auto rec = [&](std::chrono::hours age, std::optional<std::chrono::seconds> expiresIn, std::string renewError = "") {
    saved r;
    r.token.access_token = "t";
    if (expiresIn) r.token.expiry.at = now + *expiresIn;
    r.issued_at.at = now - age;
    r.renew_error = std::move(renewError);
    return r;
  };
  const auto days = [](int n) { return std::chrono::hours(24 * n); };
  const auto inDays = [](int n) { return std::optional<std::chrono::seconds>(std::chrono::hours(24 * n)); };
  // The same form renewToken writes: a time, a space, the message. renewTriedAt reads up to the
  // first space. The pause is over at exactly 6 hours, so 5 hours still wait and 6 don't.
  const std::string failed5h = base::RFC3339(now - 5h, false) + " Threads returned HTTP 500 (error 0)";
  const std::string failed6h = base::RFC3339(now - 6h, false) + " Threads returned HTTP 500 (error 0)";
  // The order of the checks decides: 23 hours is under the 24-hour minimum even with one day left;
  // 7 days are enough with 50 days left; 300 seconds already count as expired. Between the two
  // ages the 14-day window decides, so 13 days are due and 20 aren't.
  struct Case {
    const char* name;
    saved r;
    bool due;
  } cases[] = {
      {"23 hours old", rec(23h, inDays(1)), false},
      {"2 days, expiry in 13 days", rec(days(2), inDays(13)), true},
      {"2 days, expiry in 20 days", rec(days(2), inDays(20)), false},
      {"7 days", rec(days(7), inDays(50)), true},
      {"7 days but expired", rec(days(7), std::chrono::seconds(300)), false},
      {"2 days, no expiry", rec(days(2), std::nullopt), true},
      {"failed 5 hours ago", rec(days(8), inDays(50), failed5h), false},
      {"failed 6 hours ago", rec(days(8), inDays(50), failed6h), true},
      {"an error without a time", rec(days(8), inDays(50), "broken"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(renewDue(c.r, now), c.due) << c.name;
  // Without issued_at the age counts from connected_at.
  saved old = rec(0h, inDays(50));
  // The record is 0 hours old by issued_at and would have to wait. With that field gone, the 8
  // days since connected_at count and pass the 7-day limit.
  old.issued_at.at.reset();
  old.connected_at.at = now - days(8);
  EXPECT_TRUE(renewDue(old, now));
  // There is no space in "broken", so the whole text is tried as a time and fails. No time means
  // no pause, which is why the last case above is due.
  EXPECT_FALSE(renewTriedAt(rec(0h, inDays(1), "broken")));
}

// A long-lived provider of the test's own: renew answers a new token, or
// fails while `fail` is set.
class RenewTest : public StoreTest {
 protected:
  std::shared_ptr<StoreImpl> makeRenewing() {
    auto p = std::make_shared<Provider>();
    p->Key = "longlived";
    p->Name = "Longlived";
    p->oauth.clientID = "x";
    // Sends Token() down the long-lived path, where the stored token is served until it expires
    // and `renew` is called only when renewDue says so.
    p->noRefresh = true;
    p->renew = [this](const base::Context&, const OAuthToken& old) -> base::Result<OAuthToken> {
      // Counted before the failure check, so failed attempts use up a number too: after one
      // failure the next token is "renewed-2".
      calls++;
      if (fail) return base::IOError("Longlived returned HTTP 500 (error 0)");
      OAuthToken t = old;
      t.access_token = "renewed-" + std::to_string(calls.load());
      // Sixty days lie well outside the 14-day window, so a token just renewed isn't due again
      // because of its expiry.
      t.expiry.at = clock.Now() + std::chrono::hours(24 * 60);
      return t;
    };
    Options o;
    o.extra.push_back(p);
    return makeStore({"demo"}, std::move(o));
  }
  void putLong(std::chrono::hours age, std::chrono::seconds left) {
    putFile("projects/demo/longlived/a.json",
            bj::object{{"token", bj::object{{"access_token", "stored"}, {"expiry", at(left)}}},
                       {"scopes", bj::array{}},
                       {"account", "a"},
                       {"connected_at", at(-std::chrono::duration_cast<std::chrono::seconds>(age))},
                       {"issued_at", at(-std::chrono::duration_cast<std::chrono::seconds>(age))}});
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
};

TEST_F(RenewTest, ExpiredTokensAreRefused) {
  auto s = makeRenewing();
  // Exactly 300 seconds left already count as expired, and an expired token is refused without
  // trying to renew it; 301 seconds below are enough to be served. At an age of one hour no
  // renewal is due, so `calls` stays 0.
  putLong(1h, 300s);
  auto t = s->Token(deadline(), "demo", "longlived", "");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(),
            "Longlived authorization has expired: reconnect in Pelmar → Settings → Connections (not connected)");
  EXPECT_TRUE(s->List("demo")[1].at("accounts").at(0).at("needs_reconnect").as_bool());
  putLong(1h, 301s);
  t = s->Token(deadline(), "demo", "longlived", "");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "stored");
  EXPECT_EQ(calls, 0);
  bj::object row = s->List("demo")[1].at("accounts").at(0).as_object();
  // The key is left out when no reconnect is needed, not set to false.
  EXPECT_FALSE(row.contains("needs_reconnect"));
  EXPECT_TRUE(row.contains("expires_at"));
}

TEST_F(RenewTest, RenewedWhenAskedAndInTheBackground) {
  auto s = makeRenewing();
  // A failed renewal still answers the stored token and marks the file.
  putLong(std::chrono::hours(24 * 8), std::chrono::hours(24 * 30));
  // At 8 days the token is due by age although 30 days remain. The failure must not reach the
  // caller, because the stored token still works.
  fail = true;
  auto t = s->Token(deadline(), "demo", "longlived", "");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "stored");
  const std::string mark = s->List("demo")[1].at("accounts").at(0).at("renew_error").as_string().c_str();
  EXPECT_NE(mark.find(" Longlived returned HTTP 500 (error 0)"), std::string::npos) << mark;
  ASSERT_TRUE(base::ParseRFC3339(mark.substr(0, mark.find(' '))).ok()) << mark;
  // Within the pause nothing is tried, in the background either.
  s->RenewDue(deadline());
  // The one call is the failed attempt made by Token(). The time it left in renew_error holds the
  // background pass back.
  EXPECT_EQ(calls, 1);
  // Six hours later the background pass renews it.
  clock.Advance(6h);
  fail = false;
  s->RenewDue(deadline());
  EXPECT_EQ(calls, 2);
  bj::object f = readFile("projects/demo/longlived/a.json");
  // The failed attempt was number 1, so the token carries a 2. The success also clears
  // renew_error, which would otherwise keep showing a failure that is over.
  EXPECT_EQ(f.at("token").at("access_token").as_string(), "renewed-2");
  EXPECT_FALSE(f.contains("renew_error"));
  // The age now counts from the renewal. At 0 hours it is under the 24-hour minimum, which is why
  // neither Token() nor the background pass calls the provider again.
  EXPECT_EQ(*base::ParseRFC3339(f.at("issued_at").as_string()), clock.Now());
  // Now young again: neither asks again.
  EXPECT_EQ(*s->Token(deadline(), "demo", "longlived", ""), "renewed-2");
  s->RenewDue(deadline());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pelmar::connect::store::testing
