// Facebook and Threads through the platform's OAuth broker, against the fake
// platform (the broker) and the fake Graph APIs: broker settings, the start
// addresses, code exchanges, expiries, accounts and permissions, the Threads
// identity check with its one retry, and renewal.
#include "connect/store/store_fixture_test.h"
#include "httpc/transport_class.h"
#include "testkit/capture.h"

namespace pelmar::connect::store::testing {
namespace {

// Holds the fakes for the life of a test. The hooks under test run against them through a real
// store, so a sign-in covers the start address, the broker, the exchange and the stored file.
class BrokerTest : public StoreTest {
 protected:
  // The three fakes, and the store's settings pointed at them.
  void startFakes() {
    // GTEST_SKIP and ASSERT leave only this helper, not the test that called it. Each caller
    // therefore checks HasFatalFailure() and IsSkipped() right afterwards.
    if (!brand::TestHooks()) GTEST_SKIP() << "needs a build with -DPELMAR_TEST_HOOKS=ON";
    platform = std::make_unique<testkit::FakeLumbra>("127.0.0.8", "platform");
    facebook = std::make_unique<testkit::FakeLumbra>("127.0.0.9", "facebook");
    threads = std::make_unique<testkit::FakeLumbra>("127.0.0.10", "threads");
    for (auto* f : {platform.get(), facebook.get(), threads.get()}) ASSERT_FALSE(f->url().empty()) << f->error();
    // The Facebook address includes its version, since the provider appends "/me" directly; the
    // Threads one does not, since its provider adds "/v1.0/me" itself.
    data.Write("endpoints.json", bj::serialize(bj::object{{"facebook_graph", facebook->url() + "/v26.0"},
                                                          {"facebook_app_id", "1234567890123456"},
                                                          {"threads_graph", threads->url()}}));
    // The tests call startFakes before makeStore, because brokerProviders reads the endpoints and
    // settings at the moment it builds the providers.
    env.Set("PELMAR_TEST_ENDPOINTS", data.str("endpoints.json"));
    broker = platform->url() + "/api/pelmar/oauth";
    // The slash at the end is deliberate input for brokerBase; the expected addresses are built
    // from broker, which has none.
    env.Set("PELMAR_FACEBOOK_OAUTH_BROKER_URL", broker + "/");
    env.Set("PELMAR_THREADS_OAUTH_BROKER_URL", broker);
  }
  // A sign-in through the broker; the callback's outcome.
  std::pair<CallbackResult, base::Status> brokerSignIn(Store& s, const std::string& key) {
    auto url = s.StartContextReturn(deadline(), "demo", key, kCallback, "");
    EXPECT_TRUE(url.ok()) << (url.ok() ? "" : url.error().Message());
    if (!url.ok()) return {{}, url.error()};
    http::Values back = followAuthorize(*url);
    return s.CallbackReturn(deadline(), back.Get("state"), back.Get("code"), back.Get("error"));
  }
  // A callback with a code of the test's own.
  base::Status callbackWith(Store& s, const std::string& key, const std::string& code) {
    auto url = s.StartContextReturn(deadline(), "demo", key, kCallback, "");
    EXPECT_TRUE(url.ok());
    return s.CallbackReturn(deadline(), queryOf(*url).Get("state"), code, "").second;
  }
  // The provider of key in the store's table (an empty Provider when absent).
  Provider providerOf(StoreImpl& s, const std::string& key) {
    auto p = s.provider(key);
    return p.ok() ? *p : Provider{};
  }
  // Turns success into "ok" so that a table can hold good and bad outcomes in one string column.
  std::string errorOf(const base::Status& st) { return st.ok() ? "ok" : st.error().Message(); }

  std::unique_ptr<testkit::FakeLumbra> platform, facebook, threads;
  std::string broker;
};

// Nothing is contacted here: the table only asks whether a setting yields a provider, and the
// later part looks at addresses that have been built but not opened.
TEST_F(BrokerTest, BrokerSettings) {
  struct Case {
    std::string value;
    bool listed;
  } cases[] = {
      {"off", false},
      {"http://localhost:1/x", false},
      {"http://example.com/x", false},
      {"ftp://127.0.0.1/x", false},
      {"http://127.0.0.1:1/x?", false},
      {"http://127.0.0.1:1/x?a=1", false},
      {"http://127.0.0.1:1/x#f", false},
      {"http://u@127.0.0.1:1/x", false},
      {"http://127.0.0.1:4500/api/pelmar/oauth/", true},
      {"http://[::1]:4500/api/pelmar/oauth", true},
      {"https://broker.example/oauth", true},
      {"", true},  // the platform's main host
  };
  // Both settings get the same value and the store is built anew each time, since the setting
  // takes effect when the providers are made.
  for (const Case& c : cases) {
    env.Set("PELMAR_FACEBOOK_OAUTH_BROKER_URL", c.value);
    env.Set("PELMAR_THREADS_OAUTH_BROKER_URL", c.value);
    auto s = makeStore();
    std::vector<std::string> keys;
    for (const bj::value& row : s->List("demo")) keys.push_back(std::string(row.at("key").as_string()));
    // Google does not depend on the broker, so it stays listed in every case and shows that a
    // refused address removes just the two broker providers.
    const std::vector<std::string> want =
        c.listed ? std::vector<std::string>{"facebook", "google", "threads"} : std::vector<std::string>{"google"};
    EXPECT_EQ(keys, want) << c.value;
  }
  EXPECT_EQ(*brokerBase("http://127.0.0.1:4500/api/pelmar/oauth//"), "http://127.0.0.1:4500/api/pelmar/oauth");
  EXPECT_EQ(brokerBase("http://localhost:1/x").error().Message(), "Facebook OAuth broker must use HTTPS");
  EXPECT_EQ(brokerBase("http://127.0.0.1:1/x?").error().Message(), "invalid Facebook OAuth broker URL");

  // The start addresses, and no client to configure.
  env.Set("PELMAR_FACEBOOK_OAUTH_BROKER_URL", "http://127.0.0.1:4500/api/pelmar/oauth/");
  env.Set("PELMAR_THREADS_OAUTH_BROKER_URL", "http://127.0.0.1:4500/api/pelmar/oauth/");
  auto s = makeStore();
  auto th = s->StartContextReturn(deadline(), "demo", "threads", kCallback, "");
  ASSERT_TRUE(th.ok()) << th.error().Message();
  // rfind with position 0 looks only at the start of the string, so a result of 0 means "starts
  // with".
  EXPECT_EQ(th->rfind("http://127.0.0.1:4500/api/pelmar/oauth/threads/start?code_challenge=", 0), 0u) << *th;
  // The challenge differs from run to run, so the comparison resumes at the parameter after it.
  // The fixed order that follows comes from the sorted query.
  const std::string rest = th->substr(th->find("&code_challenge_method=S256&return_to="));
  EXPECT_EQ(rest.rfind("&code_challenge_method=S256&return_to=" + http::QueryEscape(kCallback) + "&state=conn_", 0), 0u)
      << *th;
  for (const std::string key : {"facebook", "threads"})
    EXPECT_EQ(errorOf(s->SetClient(key, "a", "b")), key + "'s client can't be configured here");
}

TEST_F(BrokerTest, FacebookStartAddress) {
  startFakes();
  // startFakes can only end itself; without this check the test would go on with fakes that are
  // missing.
  if (HasFatalFailure() || IsSkipped()) return;
  auto s = makeStore();
  auto url = s->StartContextReturn(deadline(), "demo", "facebook", kCallback, "");
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_EQ(url->rfind(broker + "/facebook/start?return_to=" + http::QueryEscape(kCallback) + "&state=conn_", 0), 0u)
      << *url;
  // The Facebook hook ignores the verifier, so no trace of PKCE may appear in its address.
  EXPECT_EQ(url->find("code_challenge"), std::string::npos);
  EXPECT_TRUE(s->List("demo")[0].at("available").as_bool());
}

// Covers both sources of an expiry: a nonzero expires_in decides by itself, and 0 sends the
// provider to the metadata. Each limit is tried on both sides, 300 against 301 and 31536000
// against 31536001.
TEST_F(BrokerTest, FacebookExpiry) {
  startFakes();
  if (HasFatalFailure() || IsSkipped()) return;
  auto s = makeStore();
  // Taken from the fixture's clock, the same one the expiry is compared with below, and cut to
  // whole seconds as the metadata has them.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  const std::string unusable =
      "Failed to exchange the authorization: Facebook did not return a usable long-lived token";
  // The debug member lists only the fields that differ from a valid answer; it stays empty where
  // expires_in already decides.
  struct Case {
    const char* name;
    bj::value expiresIn;
    bj::object debug;
    std::string want;               // the outcome
    std::optional<int64_t> expiry;  // seconds from now; none: no expiry
  } cases[] = {
      {"301", 301, {}, "ok", 301},
      {"300", 300, {}, unusable, {}},
      {"365 days", 31536000, {}, "ok", 31536000},
      {"365 days and 1 s", 31536001, {}, unusable, {}},
      {"metadata: no expiry", 0, {{"expires_at", 0}, {"data_access_expires_at", 0}}, "ok", std::nullopt},
      {"metadata: the earlier", 0, {{"expires_at", now + 90000}, {"data_access_expires_at", now + 80000}}, "ok", 80000},
      {"metadata: another app",
       0,
       {{"app_id", "999"}},
       "Failed to exchange the authorization: Facebook token metadata is invalid",
       {}},
      {"metadata: a page token",
       0,
       {{"type", "PAGE"}},
       "Failed to exchange the authorization: Facebook token metadata is invalid",
       {}},
  };
  for (const Case& c : cases) {
    // Valid metadata for a token that never expires. Each case overrides single fields, so a
    // refusal can be traced to the field it changed.
    bj::object debug{{"is_valid", true}, {"app_id", "1234567890123456"}, {"type", "USER"}, {"user_id", "1234"},
                     {"expires_at", 0},  {"data_access_expires_at", 0}};
    for (const auto& [k, v] : c.debug) debug[k] = v;
    facebook->State({{"fb_expires_in", c.expiresIn}, {"fb_debug", debug}});
    // Removes the connection of the case before, so the file read below can only come from this
    // sign-in.
    fs::remove_all(data.str("connections/projects"));
    auto [res, st] = brokerSignIn(*s, "facebook");
    const std::string got = errorOf(st);
    // Compares just the beginning, so a message may carry more text after the wanted part.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    if (!st.ok()) continue;
    bj::object f = readFile("projects/demo/facebook/1234.json");
    const std::string expiry(f.at("token").at("expiry").as_string());
    if (!c.expiry) {
      // The stored form of a token without an expiry is this zero time, not a missing field.
      EXPECT_EQ(expiry, "0001-01-01T00:00:00Z") << c.name;
    } else {
      auto t = base::ParseRFC3339(expiry);
      ASSERT_TRUE(t.ok()) << expiry;
      // One second of slack, because now was cut to whole seconds: a metadata expiry of now +
      // 80000 can lie up to a second less than 80000 ahead of the clock.
      EXPECT_NEAR(std::chrono::duration<double>(*t - clock.Now()).count(), double(*c.expiry), 1.0) << c.name;
    }
  }
  // Codes that cannot be sent are refused before any call.
  facebook->Reset();
  // One code is a single byte over the limit of 4096, the other has a line break in it. Both must
  // fail before the exchange request, which the count of 0 below confirms.
  for (const std::string& code : {std::string(4097, 'c'), std::string("ab\ncd")})
    EXPECT_EQ(errorOf(callbackWith(*s, "facebook", code)),
              "Failed to exchange the authorization: Facebook authorization code is missing or invalid");
  EXPECT_EQ(facebook->Count("/v26.0/oauth/access_token"), 0);
}

// Follows one account from sign-in to the point where it must be reconnected, then tries answers
// that must not produce an account.
TEST_F(BrokerTest, FacebookAccountAndPermissions) {
  startFakes();
  if (HasFatalFailure() || IsSkipped()) return;
  auto s = makeStore();
  // The 600 seconds matter further down, where the clock moves on by 300.
  facebook->State(
      {{"fb_expires_in", 600},
       {"fb_permissions", bj::array{bj::object{{"permission", "pages_show_list"}, {"status", "granted"}},
                                    bj::object{{"permission", "pages_manage_posts"}, {"status", "declined"}},
                                    bj::object{{"permission", "pages_read_engagement"}, {"status", "granted"}}}}});
  auto [res, st] = brokerSignIn(*s, "facebook");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(res.Account, "1234");
  // The declined permission is missing from the stored scopes, which keep the order of the answer.
  EXPECT_EQ(bj::serialize(readFile("projects/demo/facebook/1234.json").at("scopes")),
            R"(["pages_show_list","pages_read_engagement"])");
  // The exchange went to the broker's redirect address, with the app id and
  // no bearer.
  bj::value ex = facebook->Last("/v26.0/oauth/access_token");
  http::Values q = http::Values::Parse(std::string(ex.at("query").as_string()));
  EXPECT_EQ(q.Get("client_id"), "1234567890123456");
  EXPECT_EQ(q.Get("redirect_uri"), broker + "/facebook/callback");
  // The exchange passes an empty bearer, and that has to mean no header rather than an empty one.
  EXPECT_FALSE(ex.at("headers").as_object().contains("authorization"));
  bj::object row = s->List("demo")[0].at("accounts").at(0).as_object();
  // What the provider asks for less what was granted: three scopes were requested, two granted,
  // and pages_manage_posts remains.
  EXPECT_EQ(bj::serialize(row.at("missing_scopes")), R"(["pages_manage_posts"])");
  EXPECT_TRUE(row.contains("expires_at"));
  EXPECT_FALSE(row.contains("needs_reconnect"));
  EXPECT_TRUE(s->Token(deadline(), "demo", "facebook", "").ok());
  // Five minutes before its end it must be reconnected.
  clock.Advance(300s);
  EXPECT_TRUE(s->List("demo")[0].at("accounts").at(0).at("needs_reconnect").as_bool());
  EXPECT_EQ(errorOf(s->Token(deadline(), "demo", "facebook", "").error()),
            "Facebook authorization has expired: reconnect in Pelmar → Settings → Connections (not connected)");

  // Answers that are not an account.
  struct Case {
    const char* name;
    bj::object fault;
    std::string want;
  } cases[] = {
      {"2 MiB", {}, "invalid Facebook response"},
      {"error 190",
       {{"path", "/v26.0/me"}, {"status", 400}, {"body", R"({"error":{"code":190}})"}},
       "Facebook returned HTTP 400 (error 190)"},
      {"a redirect",
       {{"path", "/v26.0/me"}, {"status", 302}, {"location", facebook->url() + "/v26.0/me"}},
       "Facebook returned HTTP 302 (error 0)"},
  };
  for (const Case& c : cases) {
    facebook->Reset();
    // The large body is cut at 1 MiB by readCapped, so what is left does not decode and the
    // sign-in fails as an invalid response.
    facebook->State({{"fb_big", c.fault.empty()}});
    if (!c.fault.empty()) facebook->Fault(c.fault);
    EXPECT_EQ(errorOf(brokerSignIn(*s, "facebook").second), c.want) << c.name;
    // The redirect points back to the same path, so following it would raise this count above 1.
    EXPECT_EQ(facebook->Count("/v26.0/me"), 1) << c.name;  // a redirect is not followed
  }
}

// Runs a full exchange first, then the limits of threadsToken, and last a code that is refused
// before it is sent.
TEST_F(BrokerTest, ThreadsExchange) {
  startFakes();
  if (HasFatalFailure() || IsSkipped()) return;
  auto s = makeStore();
  auto [res, st] = brokerSignIn(*s, "threads");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(res.Account, "5678");
  // The broker saw the code and a verifier that matches the start's
  // challenge (it checks), and no callback address.
  http::Values form =
      http::Values::Parse(std::string(platform->Last("/api/pelmar/oauth/threads/token").at("body").as_string()));
  EXPECT_FALSE(form.Get("code").empty());
  // 43 characters is the shortest verifier that PKCE allows, and the length of 32 bytes in
  // base64url without padding.
  EXPECT_EQ(form.Get("code_verifier").size(), 43u);
  EXPECT_TRUE(form.Get("redirect_uri").empty());
  EXPECT_TRUE(form.Get("return_to").empty());
  bj::object f = readFile("projects/demo/threads/5678.json");
  // These are the scopes the provider requests, in its own order; the identity check reports them
  // without asking what was granted.
  EXPECT_EQ(bj::serialize(f.at("scopes")), R"(["threads_basic","threads_content_publish","threads_manage_insights"])");

  const std::string unusable = "Failed to exchange the authorization: Threads did not return a usable long-lived token";
  const std::string noToken = "Failed to exchange the authorization: Threads did not return an access token";
  // A null token leaves the fake's own token in use, so those rows test the lifetime alone. The
  // rows with a token use the accepted lifetime of 86401 seconds, so they test the token alone.
  struct Case {
    bj::value token;
    int64_t expiresIn;
    std::string want;
  } cases[] = {
      {nullptr, 86400, unusable},     {nullptr, 86401, "ok"},
      {nullptr, 7776000, "ok"},       {nullptr, 7776001, unusable},
      {nullptr, -5, unusable},        {bj::string(std::string(4097, 't')), 86401, noToken},
      {"with space", 86401, noToken}, {bj::string(std::string(4096, 't')), 86401, "ok"},
  };
  for (const Case& c : cases) {
    platform->State({{"broker_threads_token", c.token}, {"broker_threads_expires_in", c.expiresIn}});
    EXPECT_EQ(errorOf(brokerSignIn(*s, "threads").second), c.want) << c.expiresIn;
  }
  platform->Reset();
  // One byte over the 512 that a Threads code may have, a smaller limit than Facebook's 4096.
  EXPECT_EQ(errorOf(callbackWith(*s, "threads", std::string(513, 'c'))),
            "Failed to exchange the authorization: Threads authorization code is missing or invalid");
  EXPECT_EQ(platform->Count("/api/pelmar/oauth/threads/token"), 0);
}

TEST_F(BrokerTest, ThreadsIdentityCheck) {
  startFakes();
  if (HasFatalFailure() || IsSkipped()) return;
  auto s = makeStore();
  // The hook is taken out and called directly, so the messages below are its own, without the text
  // the store adds around a failed sign-in.
  Provider p = providerOf(*s, "threads");
  ASSERT_TRUE(p.inspect);
  OAuthToken tok;
  tok.access_token = "tht-1";
  // A first attempt dropped without an answer: logged, and tried once more.
  {
    testkit::LogCapture log;
    // The connection is closed without an answer, which is classed as an interruption and may be
    // retried. The fault hits the first request only, so the second succeeds.
    threads->Fault({{"path", "/v1.0/me"}, {"close", true}});
    auto in = p.inspect(deadline(), tok);
    ASSERT_TRUE(in.ok()) << in.error().Message();
    EXPECT_EQ(in->account, "5678");
    EXPECT_NE(log.text().find("Threads OAuth identity check: attempt=1 category=connection_interrupted"),
              std::string::npos)
        << log.text();
    // Two requests but a single log line are expected: only failed attempts are logged.
    EXPECT_EQ(threads->Count("/v1.0/me"), 2);
    auto reqs = threads->Requests("/v1.0/me");
    // Checks the second request, to show that the retry is built again with its token.
    EXPECT_EQ(reqs.at(1).at("headers").at("authorization").as_string(), "Bearer tht-1");
  }
  // Error answers: neither retried nor logged.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"error":"bad"})", "Threads returned HTTP 400 (bad)"},
      {R"({"error":{"code":17}})", "Threads returned HTTP 400 (error 17)"},
      {R"({"error":")" + std::string(64, 'e') + R"("})", "Threads returned HTTP 400 (error 0)"},
      {"not json", "Threads returned HTTP 400 (error 0)"},
  };
  for (const Case& c : cases) {
    threads->Reset();
    testkit::LogCapture log;
    threads->Fault({{"path", "/v1.0/me"}, {"status", 400}, {"body", c.body}});
    auto in = p.inspect(deadline(), tok);
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error().Message(), "Threads account verification failed: " + c.want);
    EXPECT_EQ(threads->Count("/v1.0/me"), 1);
    // An HTTP answer carries no network detail, so the loop returns before it reaches the log
    // line.
    EXPECT_EQ(log.text().find("identity check"), std::string::npos);
  }
  threads->State({{"threads_id", "12a"}});
  // This message lacks the "account verification failed" prefix, because the ID is checked after
  // the loop and outside its error wrapper.
  EXPECT_EQ(p.inspect(deadline(), tok).error().Message(), "Threads did not return an account ID");
  // A name that does not resolve is not tried again.
  testkit::NetEnv net;
  // The .invalid domain is reserved and never resolves, so the lookup fails for certain. A
  // provider of its own is built because the store's one points at the fake.
  std::optional<Provider> lost = newThreadsProvider(
      broker, "http://no-such-host.invalid", [this] { return clock.Now(); }, nullptr);
  ASSERT_TRUE(lost);
  testkit::LogCapture log;
  auto in = lost->inspect(deadline(), tok);
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error().Message(),
            "Threads account verification failed: Threads address lookup failed; check your network or DNS");
  EXPECT_NE(log.text().find("attempt=1 category=dns"), std::string::npos) << log.text();
  // A DNS failure is not retryable, so a first attempt is logged and no second one may follow.
  EXPECT_EQ(log.text().find("attempt=2"), std::string::npos) << log.text();
}

// Maps made-up errors straight to texts, without a server. It uses no fixture and therefore sets
// the locale itself.
TEST(ThreadsNetworkErrors, Classes) {
  i18n::SetLocale([] { return std::string("en"); });
  // Attaches the class as a detail, the form in which threadsTransportError looks for it; the row
  // with IOError("other") has none and must get the general text.
  auto classed = [](httpc::TransportClass c) { return base::IOError("x").WithDetail(c); };
  struct Case {
    base::Error err;
    std::string text;
  } cases[] = {
      {base::Canceled(), "Threads request was cancelled"},
      {base::Timeout("t"), "Threads connection timed out; check your network and retry"},
      {classed(httpc::TransportClass::kDNS), "Threads address lookup failed; check your network or DNS"},
      {classed(httpc::TransportClass::kTLS),
       "Threads TLS verification failed; check your network or proxy certificate"},
      {classed(httpc::TransportClass::kReset), "Threads connection was interrupted; check your network and retry"},
      {classed(httpc::TransportClass::kInterrupted),
       "Threads connection was interrupted; check your network and retry"},
      {base::IOError("other"), "Threads network request failed; check your network and retry"},
  };
  for (const Case& c : cases) EXPECT_EQ(threadsTransportError(c.err).Message(), c.text);
  i18n::SetLocale([] { return std::string("zh"); });
  // One message is enough for the second language, since all of them are built as pairs in the
  // same function.
  EXPECT_EQ(threadsTransportError(base::Canceled()).Message(), "Threads 请求已取消");
}

// Goes through a renewal three times, each from the same stored file: one that fails, one by the
// background pass, and one by a call to Token.
TEST_F(BrokerTest, ThreadsRenewal) {
  startFakes();
  if (HasFatalFailure() || IsSkipped()) return;
  auto s = makeStore();
  // Writes a connection issued eight days ago whose token lasts another 50 days. Calling it again
  // also wipes what the step before left in the file, the recorded error included.
  auto put = [&] {
    putFile("projects/demo/threads/5678.json",
            bj::object{{"grant", "g-threads"},
                       {"token",
                        bj::object{{"access_token", "tht-old"}, {"token_type", "Bearer"}, {"expiry", at(50 * 86400s)}}},
                       {"scopes", bj::array{"threads_basic"}},
                       {"account", "5678"},
                       {"connected_at", at(-8 * 86400s)},
                       {"issued_at", at(-8 * 86400s)}});
  };
  // A failing renewal: recorded, the old token still answers, the pass logs it.
  put();
  threads->Fault({{"path", "/refresh_access_token"}, {"status", 500}, {"times", 2}});
  {
    testkit::LogCapture log;
    s->RenewDue(deadline());
    EXPECT_NE(log.text().find("renew Threads connection in demo: Threads returned HTTP 500 (error 0)"),
              std::string::npos)
        << log.text();
  }
  // The mark is a time, a space and the message, so the part before the first space must parse as
  // a time.
  const std::string mark(readFile("projects/demo/threads/5678.json").at("renew_error").as_string());
  EXPECT_NE(mark.find(" Threads returned HTTP 500 (error 0)"), std::string::npos) << mark;
  EXPECT_TRUE(base::ParseRFC3339(mark.substr(0, mark.find(' '))).ok()) << mark;
  EXPECT_EQ(*s->Token(deadline(), "demo", "threads", ""), "tht-old");  // within the pause: not tried
  // Renewed by the background pass.
  put();
  // Ends the injected fault. Together with the fresh file, which has no renew_error and so no
  // pause, it lets the next pass try again.
  threads->Reset();
  s->RenewDue(deadline());
  bj::value last = threads->Last("/refresh_access_token");
  ASSERT_TRUE(last.is_object());
  // The exact text can be compared because the query is sorted by key.
  EXPECT_EQ(std::string(last.at("query").as_string()), "access_token=tht-old&grant_type=th_refresh_token");
  EXPECT_FALSE(last.at("headers").as_object().contains("authorization"));
  bj::object f = readFile("projects/demo/threads/5678.json");
  // The fake hands out renewed tokens that begin with "thr-", which tells them from the "tht-old"
  // in the file.
  EXPECT_EQ(f.at("token").at("access_token").as_string().subview().substr(0, 4), "thr-");
  // The time of issue moves to the moment of renewal, and the error mark must not survive a
  // success.
  EXPECT_EQ(*base::ParseRFC3339(f.at("issued_at").as_string()), clock.Now());
  EXPECT_FALSE(f.contains("renew_error"));
  // And by Token.
  put();
  threads->Reset();
  // No background pass runs here: Token finds the connection due, renews it within the call and
  // returns the new token, with a single request.
  auto t = s->Token(deadline(), "demo", "threads", "");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->substr(0, 4), "thr-");
  EXPECT_EQ(threads->Count("/refresh_access_token"), 1);
}

}  // namespace
}  // namespace pelmar::connect::store::testing
