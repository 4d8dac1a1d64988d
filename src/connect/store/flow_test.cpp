// The connect flow against the fake Google: the start's address and state,
// the callback's exchange and account, sign-ins again, refusals, stale links
// and disconnects.
#include <sys/stat.h>

#include "connect/store/store_fixture_test.h"

namespace pelmar::connect::store::testing {
namespace {

// A macro because the return has to leave the test body itself: a fatal failure or a skip inside
// startGoogle() ends only that helper.
#define START_GOOGLE() \
  startGoogle();       \
  if (HasFatalFailure() || IsSkipped()) return

// The rows follow the order of the checks in StartContextReturn: return path, project, provider,
// client. Each row passes the checks before the one it is meant to fail.
TEST_F(StoreTest, StartRefusals) {
  auto s = makeStore();
  struct Case {
    std::string project, key, returnTo, want;
  } cases[] = {
      {"demo", "google", "//evil", "invalid project return path"},
      {"demo", "google", "/_pelmarx", "invalid project return path"},
      {"", "google", "", "Open a project first: connections are per project"},
      {"..", "google", "", "Open a project first: connections are per project"},
      {"demo", "nope", "", "No connection named \"nope\"; available: 'google'"},
      {"demo", "google", "", "This build of Pelmar has no Google authorization configured yet"},
  };
  for (const Case& c : cases) {
    auto url = s->StartContextReturn(deadline(), c.project, c.key, kCallback, c.returnTo);
    ASSERT_FALSE(url.ok()) << c.key << " " << c.returnTo;
    EXPECT_EQ(url.error().Message(), c.want);
  }
  // The sign-in is remembered as the last step of a start, so a refused one leaves no pending
  // mark.
  EXPECT_FALSE(s->List("demo")[0].at("pending").as_bool());
}

TEST_F(StoreTest, StartBuildsTheAuthorizationAddress) {
  // google() asks brand::Env for the name without the PELMAR_ prefix.
  env.Set("PELMAR_GOOGLE_CLIENT_ID", "cid");
  auto s = makeStore();
  auto url = s->StartContextReturn(deadline(), "demo", "google", kCallback, "/?view=x");
  ASSERT_TRUE(url.ok()) << url.error().Message();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(url->rfind("https://accounts.google.com/o/oauth2/v2/auth?", 0), 0u) << *url;
  http::Values q = queryOf(*url);
  EXPECT_EQ(q.Get("client_id"), "cid");
  EXPECT_EQ(q.Get("response_type"), "code");
  EXPECT_EQ(q.Get("redirect_uri"), kCallback);
  // The scopes must arrive in the order of the provider table, since the joined text is compared
  // as a whole.
  EXPECT_EQ(q.Get("scope"),
            "openid email https://www.googleapis.com/auth/webmasters.readonly "
            "https://www.googleapis.com/auth/analytics.readonly");
  EXPECT_EQ(q.Get("access_type"), "offline");
  EXPECT_EQ(q.Get("prompt"), "select_account consent");
  EXPECT_EQ(q.Get("code_challenge_method"), "S256");
  // An S256 challenge is a 32-byte SHA-256 hash in unpadded base64url: 256 bits at 6 per character
  // need 43 characters.
  EXPECT_EQ(q.Get("code_challenge").size(), 43u);
  const std::string state = q.Get("state");
  // "conn_" is 5 characters and the random part 24.
  EXPECT_EQ(state.size(), 29u);
  EXPECT_EQ(state.rfind("conn_", 0), 0u);
  EXPECT_TRUE(s->List("demo")[0].at("pending").as_bool());
  // The pending mark belongs to one project, not to the provider as a whole.
  EXPECT_FALSE(s->List("other")[0].at("pending").as_bool());
  // The mark lasts less than 15 minutes.
  clock.Advance(900s);
  // At exactly 900 seconds the mark is already off, although a callback of that age still goes
  // through, as ALinkLastsFifteenMinutes shows.
  EXPECT_FALSE(s->List("demo")[0].at("pending").as_bool());
}

TEST_F(StoreTest, SignInStoresTheAccount) {
  START_GOOGLE();
  auto s = makeStore();
  auto url = s->StartContextReturn(deadline(), "demo", "google", kCallback, "/?view=x");
  ASSERT_TRUE(url.ok()) << url.error().Message();
  // Stands in for the user's browser: it follows the address and hands back the state and code
  // that the return page would receive.
  http::Values back = followAuthorize(*url);
  auto [res, st] = s->CallbackReturn(deadline(), back.Get("state"), back.Get("code"), "");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(res.Name, "Google");
  EXPECT_EQ(res.Provider, "google");
  EXPECT_EQ(res.Project, "demo");
  EXPECT_EQ(res.ReturnTo, "/?view=x");
  EXPECT_EQ(res.Account, "u@example.com");
  // The exchange sent the verifier and the client as form fields.
  bj::value last = google->Last("/token");
  http::Values form = http::Values::Parse(std::string(last.at("body").as_string()));
  EXPECT_EQ(form.Get("grant_type"), "authorization_code");
  EXPECT_EQ(form.Get("redirect_uri"), kCallback);
  // The verifier is 43 characters as well, the unpadded base64url length of 32 bytes.
  EXPECT_EQ(form.Get("code_verifier").size(), 43u);
  EXPECT_EQ(form.Get("client_secret"), "fake-google-secret");

  const std::string rel = "projects/demo/google/u@example.com.json";
  struct stat sb {};
  ASSERT_EQ(::stat(data.str("connections/" + rel).c_str(), &sb), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone,
  // since the file holds tokens.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  bj::object f = readFile(rel);
  EXPECT_EQ(f.at("grant").as_string().size(), 16u);
  EXPECT_FALSE(f.at("token").at("refresh_token").as_string().empty());
  // One for each scope in google(), which has no inspect function to replace the list.
  EXPECT_EQ(f.at("scopes").as_array().size(), 4u);
  EXPECT_EQ(f.at("account").as_string(), "u@example.com");
  EXPECT_TRUE(f.contains("connected_at"));
  EXPECT_TRUE(f.contains("issued_at"));
  EXPECT_FALSE(s->List("demo")[0].at("pending").as_bool());
  // Comparing the serialized text pins the exact fields: an account entry shows the name and the
  // connection time and nothing of the token.
  EXPECT_EQ(bj::serialize(s->List("demo")[0].at("accounts")),
            R"([{"account":"u@example.com","connected_at":)" + bj::serialize(f.at("connected_at")) + "}]");

  // The same link again: stale.
  auto [again, st2] = s->CallbackReturn(deadline(), back.Get("state"), back.Get("code"), "");
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().Message(),
            "This authorization link was already used or has expired. Return to the page where you started to check "
            "its status or reconnect");
  // The stale check returns before the provider is looked up, so the result is still blank.
  EXPECT_TRUE(again.Provider.empty());
}

// Covers the branch in CallbackReturn that merges a new sign-in with the saved record of the same
// account.
TEST_F(StoreTest, SigningInAgainKeepsWhatTheFirstBegan) {
  START_GOOGLE();
  auto s = makeStore();
  ASSERT_TRUE(signIn(*s).second.ok());
  const bj::object first = readFile("projects/demo/google/u@example.com.json");
  // Moves the clock by an hour so that the two issued_at values must differ while connected_at
  // stays.
  clock.Advance(3600s);
  // Google gives no refresh token the second time.
  google->State({{"google_refresh_token", false}});
  ASSERT_TRUE(signIn(*s).second.ok());
  const bj::object second = readFile("projects/demo/google/u@example.com.json");
  EXPECT_EQ(second.at("connected_at"), first.at("connected_at"));
  EXPECT_NE(second.at("issued_at"), first.at("issued_at"));
  EXPECT_EQ(second.at("token").at("refresh_token"), first.at("token").at("refresh_token"));
  // The grant stays the same because the old refresh token was carried over; had Google sent a new
  // one, the new grant would have been kept.
  EXPECT_EQ(second.at("grant"), first.at("grant"));
  EXPECT_NE(second.at("token").at("access_token"), first.at("token").at("access_token"));
}

TEST_F(StoreTest, AnAccountThatCannotBeReadIsTheDefault) {
  START_GOOGLE();
  // The userinfo answer no longer yields an address, so the lookup gives an empty name while the
  // token exchange still works.
  google->State({{"google_userinfo", "garbage"}});
  auto s = makeStore();
  auto [res, st] = signIn(*s);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(res.Account, "");
  EXPECT_TRUE(fs::exists(data.str("connections/projects/demo/google/default.json")));
  // With no name the record leaves the account key out instead of storing an empty one.
  EXPECT_FALSE(readFile("projects/demo/google/default.json").contains("account"));
}

// The first two rows end at the error parameter, before any token request; the third reaches the
// token endpoint, whose refusal is wrapped in the exchange message.
TEST_F(StoreTest, RefusedAndFailedCallbacks) {
  START_GOOGLE();
  auto s = makeStore();
  struct Case {
    std::string code, error, want;
  } cases[] = {
      {"", "access_denied", "You chose Deny on the authorization page"},
      {"", "server_error", "server_error"},
      {"no-such-code", "",
       "Failed to exchange the authorization: oauth2: token endpoint answered HTTP 400 (invalid_grant)"},
  };
  for (const Case& c : cases) {
    auto url = s->StartContextReturn(deadline(), "demo", "google", kCallback, "/x");
    ASSERT_TRUE(url.ok());
    // The state is read straight from the address, without visiting the fake Google, because each
    // row supplies its own code or error.
    const std::string state = queryOf(*url).Get("state");
    auto [res, st] = s->CallbackReturn(deadline(), state, c.code, c.error);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(res.Provider, "google");
    // A failed callback still reports the return path, as the user has to be sent back somewhere.
    EXPECT_EQ(res.ReturnTo, "/x");
    // Whatever the outcome, the sign-in is gone.
    EXPECT_FALSE(s->CallbackReturn(deadline(), state, "c", "").second.ok());
  }
  // None of the three failures may leave a record behind.
  EXPECT_TRUE(s->accounts("demo", "google").empty());
  EXPECT_FALSE(s->List("demo")[0].at("pending").as_bool());
}

TEST_F(StoreTest, ALinkLastsFifteenMinutes) {
  START_GOOGLE();
  auto s = makeStore();
  // The age check uses "greater than", so 900 seconds still passes and 901 does not. Each round
  // starts its own sign-in, because a callback uses up its state.
  for (auto [wait, ok] : {std::pair{900s, true}, std::pair{901s, false}}) {
    auto url = s->StartContextReturn(deadline(), "demo", "google", kCallback, "");
    ASSERT_TRUE(url.ok());
    http::Values back = followAuthorize(*url);
    clock.Advance(wait);
    auto [res, st] = s->CallbackReturn(deadline(), back.Get("state"), back.Get("code"), "");
    EXPECT_EQ(st.ok(), ok) << wait.count() << (st.ok() ? "" : ": " + st.error().Message());
  }
}

// Needs no fake Google: the records are written straight to disk, and disconnecting here only
// deletes files.
TEST_F(StoreTest, Disconnecting) {
  auto s = makeStore();
  putFile("projects/demo/google/a@example.com.json", googleFile("a@example.com", "r", 3600s));
  putFile("projects/demo/google/b@example.com.json", googleFile("B@example.com", "r", 3600s));
  // A neighbouring provider's folder, there to show that removing all Google accounts goes no
  // further than the google folder.
  putFile("projects/demo/other/a.json", googleFile("a", "r", 3600s));
  // An account that is not connected counts as success, and the next line checks that nothing was
  // removed.
  EXPECT_TRUE(s->DisconnectContext(deadline(), "demo", "google", "nobody@example.com").ok());
  EXPECT_EQ(s->accounts("demo", "google").size(), 2u);
  EXPECT_TRUE(s->DisconnectContext(deadline(), "demo", "google", "b@EXAMPLE.com").ok());
  EXPECT_EQ(*s->Accounts("demo", "google"), std::vector<std::string>{"a@example.com"});
  // An empty account name means every account of the provider, so the folder itself goes.
  EXPECT_TRUE(s->DisconnectContext(deadline(), "demo", "google", "").ok());
  EXPECT_FALSE(fs::exists(data.str("connections/projects/demo/google")));
  EXPECT_TRUE(fs::exists(data.str("connections/projects/demo/other/a.json")));
  // The key is valid, so the provider lookup passes and the refusal comes from the project check.
  EXPECT_EQ(s->DisconnectContext(deadline(), "", "google", "").error().Message(),
            "Open a project first: connections are per project");
}

}  // namespace
}  // namespace pelmar::connect::store::testing
