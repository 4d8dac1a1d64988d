// The connection settings routes over the program's connection store, with a
// ready project "demo": the listing, the return paths a sign-in may carry,
// the start's address, custom clients and disconnects.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/routes_fixture.h"
#include "base/file.h"
#include "base/json.h"
#include "connect/store/store.h"
#include "http/http.h"
#include "server/builtin/builtin.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace pelmar::server {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Requests go straight to the server's handler and into a recorder, so no port is opened. The
// configuration, the connection store and the project all sit under one temporary directory, which
// lets a test compare a route's answer with the files on disk and plant files for the routes to
// find.
class ConnectionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = routesConfig(dir.str());
    registerHandlers(reg);
    Services sv = testing::nullServices(cfg);
    store = connect::store::NewStore(dir.str(), {"demo"});
    // The store has to be in place before the services are moved into the core. The fixture keeps
    // its own shared pointer to the same store.
    sv.conns = store;
    auto made = newCore(cfg, nullptr, std::nullopt, std::move(sv), &reg);
    // A failed assertion returns from SetUp here, so the result is not dereferenced without a
    // core, and gtest then skips the test body.
    ASSERT_TRUE(made.ok()) << made.error().Message();
    s = *made;
    putReadyProject(s, "demo", dir.str("backends/demo"), s.C().root);
  }
  // Replacing the server with an empty one drops the fixture's handle while the registry,
  // configuration and directory it was built from still exist.
  void TearDown() override { s = Server(); }

  struct Answer {
    int code;
    bj::value body;
  };
  // Sends one request as project "demo" and parses what the handler recorded. A body that is not
  // JSON comes back as a plain string value, so a failing check can still print it.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Recorder w;
    auto r = testing::apiRequest(method, "/_velmont/api/" + path, body);
    r.header.Set("X-Pelmar-Project", "demo");
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    s.Handler()(w, r);
    auto v = base::json::Parse(w.body());
    return {w.code(), v.ok() ? *v : bj::value(w.body())};
  }
  // Falls back to the whole body as JSON when there is no "error" member, so a failed comparison
  // shows what the route really answered.
  std::string errorOf(const Answer& a) {
    return a.body.is_object() && a.body.as_object().contains("error") ? std::string(a.body.at("error").as_string())
                                                                      : base::json::Write(a.body);
  }

  testkit::TempDir dir{"conn-routes"};
  // Set before SetUp builds the core. The Google id given here is what the client route must
  // report again once a custom client is removed.
  testkit::ScopedEnv env{testkit::ScopedEnv::Vars{{"PELMAR_GOOGLE_CLIENT_ID", "fake-google-id"},
                                                  {"PELMAR_GOOGLE_CLIENT_SECRET", "fake-google-secret"},
                                                  {"PELMAR_FACEBOOK_OAUTH_BROKER_URL", "off"},
                                                  {"PELMAR_THREADS_OAUTH_BROKER_URL", "off"}}};
  std::shared_ptr<config::Config> cfg;
  // The core receives this registry by address, so it must outlive the server. Members are
  // destroyed in reverse order, hence its place above it.
  Registry reg;
  Server s;
  std::shared_ptr<connect::Store> store;
};

TEST_F(ConnectionRoutes, ListingAndReturnPaths) {
  Answer list = call("GET", "settings/connections");
  ASSERT_EQ(list.code, 200) << base::json::Write(list.body);
  const bj::object& row = list.body.at("list").at(0).as_object();
  EXPECT_EQ(row.at("key").as_string(), "google");
  EXPECT_EQ(row.at("name").as_string(), "Google");
  EXPECT_TRUE(row.at("available").as_bool());
  EXPECT_FALSE(row.at("connected").as_bool());
  // Compared as text so that a project without accounts must give an empty array, not null.
  EXPECT_EQ(base::json::Write(row.at("accounts")), "[]");
  EXPECT_FALSE(row.at("pending").as_bool());

  // Refused paths include a second leading slash and percent-encoded dots, backslash and newline.
  // The length limit counts the leading slash: "/" plus 2047 letters makes 2048 and passes, one
  // letter more makes 2049 and fails. An empty path is accepted.
  struct Case {
    std::string returnTo;
    bool ok;
  } cases[] = {
      {"//evil", false}, {"/_pelmarx", false}, {"/%2e%2e/x", false},
      {"/a%5cb", false}, {"/x?q=%0a", false},  {"/" + std::string(2048, 'a'), false},
      {"", true},        {"/?view=x", true},   {"/" + std::string(2047, 'a'), true},
  };
  for (const Case& c : cases) {
    Answer a =
        call("POST", "settings/connections/google/connect", base::json::Write(bj::object{{"return_to", c.returnTo}}));
    if (!c.ok) {
      // Cut to 40 characters so that the 2 KB paths don't flood the failure message.
      EXPECT_EQ(a.code, 400) << c.returnTo.substr(0, 40);
      EXPECT_EQ(errorOf(a), "invalid project return path") << c.returnTo.substr(0, 40);
      continue;
    }
    ASSERT_EQ(a.code, 200) << c.returnTo.substr(0, 40) << " " << errorOf(a);
    const std::string url(a.body.at("auth_url").as_string());
    const http::Values q = http::Values::Parse(url.substr(url.find('?') + 1));
    EXPECT_EQ(q.Get("code_challenge_method"), "S256");
    EXPECT_EQ(q.Get("access_type"), "offline");
    EXPECT_EQ(q.Get("prompt"), "select_account consent");
    EXPECT_EQ(q.Get("redirect_uri"), "http://127.0.0.1:7799/_velmont/oauth/callback");
    // The prefix "conn_" takes 5 of the 29 characters, leaving 24 for the part that follows.
    EXPECT_EQ(q.Get("state").size(), 29u);
    EXPECT_EQ(q.Get("state").rfind("conn_", 0), 0u);
  }
  // The accepted starts above leave the sign-in pending, where the first listing had it false.
  EXPECT_TRUE(call("GET", "settings/connections").body.at("list").at(0).at("pending").as_bool());
  // A connection that is no provider.
  Answer none = call("POST", "settings/connections/nope/connect");
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(errorOf(none), "No connection named \"nope\"; available: 'google'");
}

TEST_F(ConnectionRoutes, ClientsAndDisconnects) {
  const std::string clients = dir.str("connections/clients.json");
  // With no client stored yet there is no earlier secret to fall back on, so an empty one is
  // refused and the file is not even created.
  Answer refused = call("PUT", "settings/connections/google/client", R"({"client_id":"abc","client_secret":""})");
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(errorOf(refused), "The client secret is required too");
  EXPECT_FALSE(fs::exists(clients));
  // Member names match without regard to case.
  Answer set = call("PUT", "settings/connections/google/client", R"({"Client_ID":"abc","CLIENT_SECRET":"s"})");
  ASSERT_EQ(set.code, 200) << errorOf(set);
  EXPECT_EQ(set.body.at("client_id").as_string(), "abc");
  EXPECT_TRUE(set.body.at("custom").as_bool());
  EXPECT_EQ(set.body.at("redirect_uri").as_string(), "http://127.0.0.1:7799/_velmont/oauth/callback");
  // The same empty secret is accepted now because one is stored: the id changes to "abd" and the
  // secret "s" stays, as the file shows.
  Answer kept = call("PUT", "settings/connections/google/client", R"({"client_id":"abd","client_secret":""})");
  ASSERT_EQ(kept.code, 200);
  EXPECT_EQ(*base::ReadFile(clients),
            "{\n  \"google\": {\n    \"client_id\": \"abd\",\n    \"client_secret\": \"s\"\n  }\n}");
  // Emptying both fields drops the custom client, and the one from the environment takes over
  // again.
  Answer removed = call("PUT", "settings/connections/google/client", R"({"client_id":"","client_secret":""})");
  ASSERT_EQ(removed.code, 200);
  EXPECT_EQ(removed.body.at("client_id").as_string(), "fake-google-id");
  EXPECT_FALSE(removed.body.at("custom").as_bool());
  EXPECT_EQ(call("GET", "settings/connections/nope/client").code, 404);

  // DELETE removes the project's google/ folder only.
  for (const std::string rel :
       {"projects/demo/google/a.json", "projects/demo/other/a.json", "projects/p2/google/a.json"}) {
    // The account files are planted directly in the store's folders, which stands in for a
    // completed sign-in. The folders must exist before the write.
    fs::create_directories(fs::path(dir.str("connections/" + rel)).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(
                    dir.str("connections/" + rel),
                    R"({"token":{"access_token":"t"},"account":"a","connected_at":"2026-01-01T00:00:00Z"})", 0600)
                    .ok());
  }
  // Three files were planted, but only the one under both this project and google counts.
  EXPECT_EQ(call("GET", "settings/connections").body.at("list").at(0).at("accounts").as_array().size(), 1u);
  Answer del = call("DELETE", "settings/connections/google");
  ASSERT_EQ(del.code, 200) << errorOf(del);
  // The answer to the disconnect is itself a fresh listing, so no second request is needed.
  EXPECT_FALSE(del.body.at("list").at(0).at("connected").as_bool());
  EXPECT_FALSE(fs::exists(dir.str("connections/projects/demo/google")));
  EXPECT_TRUE(fs::exists(dir.str("connections/projects/demo/other/a.json")));
  EXPECT_TRUE(fs::exists(dir.str("connections/projects/p2/google/a.json")));
}

}  // namespace
}  // namespace pelmar::server
