// Test fixture of the connection store: a data folder of its own, English
// texts, a manual clock, the fake Google on its own loopback address (its
// endpoints put in place through the test-only address override) and
// helpers that sign in as a browser would.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "brand/endpoints.h"
#include "connect/store/internal.h"
#include "http/http.h"
#include "httpc/client.h"
#include "i18n/i18n.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/temp_dir.h"

namespace pelmar::connect::store::testing {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline base::Context deadline(std::chrono::seconds d = 20s) {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

inline const char* kCallback = "http://127.0.0.1:7799/_velmont/oauth/callback";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  void TearDown() override {
    i18n::SetLocale([] { return std::string("zh"); });
  }

  std::shared_ptr<StoreImpl> makeStore(const std::vector<std::string>& projects = {"demo"}, Options o = {}) {
    o.clock = &clock;
    return std::make_shared<StoreImpl>(data.str(), projects, std::move(o));
  }

  // The fake Google, with the store's Google endpoints and client pointed at
  // it; the test ends when it cannot start.
  void startGoogle() {
    if (!brand::TestHooks()) GTEST_SKIP() << "needs a build with -DPELMAR_TEST_HOOKS=ON";
    google = std::make_unique<testkit::FakeLumbra>("127.0.0.7", "google");
    ASSERT_FALSE(google->url().empty()) << google->error();
    const std::string u = google->url();
    data.Write("endpoints.json", bj::serialize(bj::object{{"google", bj::object{{"auth", u + "/o/oauth2/v2/auth"},
                                                                                {"token", u + "/token"},
                                                                                {"userinfo", u + "/v1/userinfo"}}}}));
    env.Set("PELMAR_TEST_ENDPOINTS", data.str("endpoints.json"));
    env.Set("PELMAR_GOOGLE_CLIENT_ID", "fake-google-id");
    env.Set("PELMAR_GOOGLE_CLIENT_SECRET", "fake-google-secret");
  }

  // The authorization address followed as a browser would: the query of the
  // address the provider sends the browser back to.
  static http::Values followAuthorize(const std::string& url) {
    httpc::ClientOptions o;
    o.followRedirects = false;
    o.timeout = 10s;
    auto resp = httpc::Client(o).Get(deadline(), url);
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().Message());
    if (!resp.ok()) return {};
    EXPECT_EQ(resp->status, 302) << resp->body;
    return queryOf(resp->header.Get("Location"));
  }
  static http::Values queryOf(const std::string& url) {
    size_t q = url.find('?');
    return http::Values::Parse(q == std::string::npos ? "" : url.substr(q + 1));
  }

  // A whole Google sign-in in the project; the callback's outcome.
  std::pair<CallbackResult, base::Status> signIn(Store& s, const std::string& project = "demo",
                                                 const std::string& returnTo = "") {
    auto url = s.StartContextReturn(deadline(), project, "google", kCallback, returnTo);
    EXPECT_TRUE(url.ok()) << (url.ok() ? "" : url.error().Message());
    if (!url.ok()) return {{}, url.error()};
    http::Values back = followAuthorize(*url);
    return s.CallbackReturn(deadline(), back.Get("state"), back.Get("code"), back.Get("error"));
  }

  // Writes a token file by hand, as another process or an older version
  // would have.
  void putFile(const std::string& rel, const bj::object& o) {
    fs::create_directories(fs::path(data.str("connections/" + rel)).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(data.str("connections/" + rel), bj::serialize(o), 0600).ok());
  }
  bj::object readFile(const std::string& rel) {
    auto text = base::ReadFile(data.str("connections/" + rel));
    if (!text.ok()) return {};
    auto v = base::json::Parse(*text);
    return v.ok() && v->is_object() ? v->as_object() : bj::object{};
  }
  // A time `d` from the clock's now, as the files write it.
  std::string at(std::chrono::seconds d) { return base::RFC3339Nano(clock.Now() + d, false); }
  // A token file's members: a Google token with `left` before its expiry.
  bj::object googleFile(const std::string& account, const std::string& refresh, std::chrono::seconds left,
                        const std::string& grant = "") {
    bj::object o{{"token", bj::object{{"access_token", "old-access"},
                                      {"token_type", "Bearer"},
                                      {"refresh_token", refresh},
                                      {"expiry", at(left)}}},
                 {"scopes", bj::array{"openid"}},
                 {"account", account},
                 {"connected_at", at(-3600s)},
                 {"issued_at", at(-3600s)}};
    if (!grant.empty()) o["grant"] = grant;
    return o;
  }

  testkit::TempDir data{"connect"};
  testkit::ScopedEnv env{testkit::ScopedEnv::Vars{{"PELMAR_TEST_ENDPOINTS", std::nullopt},
                                                  {"PELMAR_GOOGLE_CLIENT_ID", std::nullopt},
                                                  {"PELMAR_GOOGLE_CLIENT_SECRET", std::nullopt},
                                                  {"VELMONT_GOOGLE_CLIENT_ID", std::nullopt},
                                                  // The broker providers only where a test asks for them.
                                                  {"PELMAR_FACEBOOK_OAUTH_BROKER_URL", "off"},
                                                  {"PELMAR_THREADS_OAUTH_BROKER_URL", "off"}}};
  base::ManualClock clock;
  std::unique_ptr<testkit::FakeLumbra> google;
};

}  // namespace pelmar::connect::store::testing
