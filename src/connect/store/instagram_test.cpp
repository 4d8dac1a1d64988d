// The managed Instagram service against the fake platform: bindings, the
// authorization address, the callback's grant file, listing in step, the
// reason table, operations and disconnects.
#include "base/codec.h"
#include "connect/store/store_fixture_test.h"

namespace pelmar::connect::store::testing {
namespace {

// A record that satisfies all of toGrant's rules, with one active asset. Each call builds a new
// object, so a test can spoil one field without touching the others' data.
bj::object connection(const std::string& id, const std::string& status = "active") {
  return bj::object{
      {"id", id},
      {"grant_id", "igg_1"},
      {"login_method", "unified_login"},
      {"status", status},
      {"scopes", bj::array{"instagram_basic"}},
      {"assets", bj::array{bj::object{{"id", "17841"}, {"username", "alice"}, {"kind", "ig"}, {"status", "active"}}}},
      {"created_at", "2026-01-01T00:00:00Z"}};
}

// Runs the real store and the real service against a local fake platform, so the tests see both
// what was sent over HTTP and what the store kept.
class InstagramTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    platform = std::make_unique<testkit::FakeLumbra>("127.0.0.11", "platform");
    ASSERT_FALSE(platform->url().empty()) << platform->error();
    platform->State({{"tokens", bj::array{bj::object{{"access", "at-ig"}}}},
                     {"self", bj::object{{"id", "u1"}}},
                     {"ig", bj::object{{"connections", bj::array{connection("igc_1")}}}}});
    InstagramOptions o;
    // The lambda reads the fixture's token at each call, so a test can sign the platform account
    // out midway by emptying it. It also refuses any host but the fake's own address.
    o.token = [this](const std::string& host) -> base::Result<std::string> {
      if (host != platform->url()) return base::Invalid("asked for " + host);
      if (token.empty()) return base::Error(base::Kind::kNotConnected, "lumbra: not connected");
      return token;
    };
    // The added slash has to be trimmed by the service; otherwise the host check in the lambda
    // above would fail every call.
    service = NewInstagramService(platform->url() + "/", o);
    store = makeStore();
    ASSERT_TRUE(store->RegisterManaged("instagram", "Instagram", "zh", "en", {}, service).ok());
  }
  // Goes through the whole authorization: start, take the state out of the returned address, and
  // call back with it. On success the store holds connection igc_1 for project "demo", which the
  // other tests build on.
  base::Status signIn() {
    auto url = store->StartContextReturn(deadline(), "demo", "instagram", kCallback, "");
    if (!url.ok()) return url.error();
    const std::string state = queryOf(*url).Get("state");
    return store->CallbackReturn(deadline(), state, "code-1", "").second;
  }
  // Changes only what the fake platform answers. The grants already kept by the store stay as they
  // are, so the two sides can be made to disagree.
  std::string ig(const bj::object& patch) {
    platform->State({{"ig", patch}});
    return "";
  }
  // Sends an operation with fixed ids and without an input, which leaves the service to fill in an
  // empty object.
  base::Result<bj::value> op(const std::string& operation) {
    return store->ManagedRequest(
        deadline(), "demo", "instagram",
        bj::object{
            {"connection_id", "igc_1"}, {"asset_id", "17841"}, {"operation", operation}, {"operation_id", "op-1"}});
  }

  // Members are destroyed in reverse order, so the store and the service go before the token they
  // read and the platform they call.
  std::unique_ptr<testkit::FakeLumbra> platform;
  std::string token = "at-ig";
  std::shared_ptr<ManagedBroker> service;
  std::shared_ptr<StoreImpl> store;
};

TEST_F(InstagramTest, StartAndCallback) {
  ASSERT_TRUE(signIn().ok());
  bj::value bind = platform->Last("/api/u/pelmar/bindings");
  EXPECT_EQ(bind.at("method").as_string(), "POST");
  // The authorize request must already carry the binding, which shows that the binding was
  // obtained before it. The fake lists header names in lower case.
  bj::value auth = platform->Last("/api/u/pelmar/instagram/authorize");
  const std::string binding(auth.at("headers").at("x-pelmar-binding").as_string());
  EXPECT_EQ(binding.rfind("pmbn_", 0), 0u);
  EXPECT_EQ(auth.at("headers").at("authorization").as_string(), "Bearer at-ig");
  auto body = base::json::Parse(std::string(auth.at("body").as_string()));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->at("return_to").as_string(), kCallback);
  EXPECT_EQ(body->at("code_challenge_method").as_string(), "S256");
  // The grant file under the hashes of project, scope and id.
  const std::string scope = platform->url() + "/u1";
  const std::string file = data.str("connections/managed/" + base::SHA256Hex("demo") + "/instagram-" +
                                    base::SHA256Hex(scope) + "/" + base::SHA256Hex("igc_1") + ".json");
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text.ok()) << file;
  // The grant is stored as a single line, without even a newline at its end.
  EXPECT_EQ(text->find('\n'), std::string::npos);
  auto list = store->ManagedConnections(deadline(), "demo", "instagram");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].at("id").as_string(), "igc_1");
  EXPECT_EQ((*list)[0].at("label").as_string(), "@alice");

  // Authorization addresses the service may not give.
  for (const std::string bad :
       {"http://www.facebook.com/v26.0/dialog/oauth", "https://www.facebook.com:444/v26.0/dialog/oauth",
        "https://evil.example/v26.0/dialog/oauth", "https://www.facebook.com/v25.0/dialog/oauth",
        "https://u@www.facebook.com/v26.0/dialog/oauth", "https://www.facebook.com/v26.0/dialog/oauth#f"}) {
    // The addresses fail, in order, on the scheme, the port, the host, the version in the path,
    // the user name and the fragment. Each has its other parts in order, so each proves one
    // condition of the check.
    ig({{"connections", bj::array{connection("igc_1")}}, {"auth_url", bad}});
    auto url = store->StartContextReturn(deadline(), "demo", "instagram", kCallback, "");
    ASSERT_FALSE(url.ok()) << bad;
    EXPECT_EQ(url.error().Message(), "invalid Instagram authorization URL") << bad;
  }
}

TEST_F(InstagramTest, ListingAnswers) {
  ASSERT_TRUE(signIn().ok());
  // A list answer without its list deletes nothing.
  ig({{"list_raw", bj::object{}}});
  auto r = store->ManagedConnections(deadline(), "demo", "instagram");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid authorization service response");
  // The stored grant must outlive the failed listing, since an error says nothing about which
  // connections still exist.
  EXPECT_TRUE(store->HasManagedConnections("demo"));
  // Records out of the service's rules.
  struct Case {
    const char* name;
    bj::object conn;
    std::string want;
  } cases[] = {
      {"id without igc_", connection("igc1"), "invalid authorization service response"},
      {"another login",
       [] {
         auto c = connection("igc_1");
         c["login_method"] = "password";
         return c;
       }(),
       "invalid authorization service response"},
      {"unknown status", connection("igc_1", "paused"), "invalid authorization service response"},
      {"asset id with a letter",
       [] {
         auto c = connection("igc_1");
         c["assets"].as_array()[0].as_object()["id"] = "17a";
         return c;
       }(),
       "invalid authorization service asset"},
  };
  for (const Case& c : cases) {
    ig({{"connections", bj::array{c.conn}}});
    auto res = store->ManagedConnections(deadline(), "demo", "instagram");
    // The store must pass on the service's error and not quietly drop the bad record from the
    // list.
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().Message(), c.want) << c.name;
  }
  // Two assets: both names in the label; a superseded one needs reconnecting.
  bj::object two = connection("igc_1", "superseded");
  two["assets"].as_array().push_back(
      bj::object{{"id", "17842"}, {"username", "bob"}, {"kind", "ig"}, {"status", "missing"}});
  ig({{"connections", bj::array{two}}});
  auto res = store->ManagedConnections(deadline(), "demo", "instagram");
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ((*res)[0].at("label").as_string(), "@alice, @bob");
  EXPECT_TRUE((*res)[0].at("needs_reconnect").as_bool());
}

TEST_F(InstagramTest, OperationsAndReasons) {
  ASSERT_TRUE(signIn().ok());
  // Expected wherever the answer gives no reason that the table knows. The tests compare the
  // English texts.
  const std::string generic = "The Instagram authorization service request failed; retry";
  // The cases cover each way out of call(): a known reason, the header used in place of an empty
  // body, the general message, a 401 that outranks its own reason, a redirect that is not
  // followed, a 200 that is not an object, and a lost connection.
  struct Case {
    const char* name;
    bj::object fault;
    std::string want;
  } cases[] = {
      {"rate limited",
       {{"status", 429}, {"body", R"({"reason":"rate_limited"})"}},
       "rate_limited: Instagram's rate limit was reached; try again later"},
      {"insufficient scope",
       {{"status", 403},
        {"body", ""},
        {"headers", bj::object{{"WWW-Authenticate", "Bearer error=\"insufficient_scope\""}}}},
       "insufficient_scope: authorize third-party connections in Lumbra first"},
      {"403 alone", {{"status", 403}, {"body", ""}}, generic},
      {"unknown reason", {{"status", 400}, {"body", R"({"reason":"what"})"}}, generic},
      {"not JSON", {{"status", 500}, {"body", "<html>"}}, generic},
      {"401 with a reason", {{"status", 401}, {"body", R"({"reason":"rate_limited"})"}}, "lumbra: reconnect required"},
      {"a redirect", {{"status", 302}, {"location", "https://elsewhere.example/"}}, generic},
      {"a list", {{"status", 200}, {"body", "[1,2]"}}, "invalid authorization service response"},
      {"dropped",
       {{"close", true}, {"times", 2}},  // a kept connection found closed is tried once more
       "upstream_unavailable: Instagram cannot be reached right now; retry later, and check the result first if this "
       "was a publish"},
  };
  for (const Case& c : cases) {
    bj::object f = c.fault;
    // Ties the fault to the operations address of igc_1, the one that op() posts to for everything
    // but "check".
    f["path"] = "/api/u/pelmar/instagram/connections/igc_1/operations";
    platform->Fault(f);
    auto r = op("media.publish");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // The six and "check"; anything else is refused without a call.
  platform->Reset();
  auto ok = op("media.publish");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The service's object comes back through the store without being reshaped.
  EXPECT_EQ(base::json::Write(*ok), R"({"ok":true})");
  auto sent = base::json::Parse(
      std::string(platform->Last("/api/u/pelmar/instagram/connections/igc_1/operations").at("body").as_string()));
  // Compared as text, so the order of the keys counts as well. The empty input is the one Request
  // adds.
  EXPECT_EQ(base::json::Write(*sent),
            R"({"operation":"media.publish","asset_id":"17841","operation_id":"op-1","input":{}})");
  auto check = op("check");
  ASSERT_TRUE(check.ok()) << check.error().Message();
  // "check" answers with a grant built from the connection record, and its id must be the one
  // asked for.
  EXPECT_EQ(check->at("id").as_string(), "igc_1");
  // Earlier operations went to this same address, so the count below proves that nothing was sent
  // only if it starts afresh.
  platform->Reset();
  EXPECT_EQ(op("media.delete").error().Message(),
            "operation_not_supported: the authorization service does not support this operation yet");
  EXPECT_EQ(platform->Count("/api/u/pelmar/instagram/connections/igc_1/operations"), 0);
  // Without the platform token nothing is sent.
  token = "";
  platform->Reset();
  // The token function's own error must reach the caller unchanged and not be turned into one of
  // the Instagram reasons.
  EXPECT_EQ(op("media.publish").error().Message(), "lumbra: not connected");
  EXPECT_EQ(platform->Count("/api/u/pelmar/instagram/connections/igc_1"), 0);
}

TEST_F(InstagramTest, Disconnects) {
  ASSERT_TRUE(signIn().ok());
  // The service answers with success but says false, which must count as a failure. The grant then
  // has to stay, or the project would lose a connection that still exists at the service.
  ig({{"connections", bj::array{connection("igc_1")}}, {"disconnected", false}});
  EXPECT_EQ(store->DisconnectContext(deadline(), "demo", "instagram", "igc_1").error().Message(),
            "disconnect was not confirmed");
  EXPECT_TRUE(store->HasManagedConnections("demo"));
  // Gone at the service already: fine.
  platform->Fault({{"path", "/api/u/pelmar/instagram/connections/igc_1"},
                   {"status", 404},
                   {"body", R"({"reason":"connection_not_found"})"}});
  ig({{"connections", bj::array{}}});
  // The 404's reason becomes the connection_not_found text, which Disconnect takes as done. The
  // store can then remove its own grant, as the next line checks.
  EXPECT_TRUE(store->DisconnectContext(deadline(), "demo", "instagram", "igc_1").ok());
  EXPECT_FALSE(store->HasManagedConnections("demo"));
}

}  // namespace
}  // namespace pelmar::connect::store::testing
