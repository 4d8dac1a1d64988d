// Test fixture of the lumbra package: a data folder of its own, English
// texts, the package clock replaced by a manual one, and helpers that sign in
// to a fake platform the way the browser would (following the authorize
// redirect by hand).
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "brand/brand.h"
#include "http/http.h"
#include "httpc/client.h"
#include "i18n/i18n.h"
#include "lumbra/host.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::lumbra::testing {

namespace bj = boost::json;
using namespace std::chrono_literals;

inline base::Context deadline(std::chrono::seconds d = 20s) {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
    UseClockForTest(&clock);
    brand::ResetForTest();
  }
  void TearDown() override {
    UseClockForTest(nullptr);
    i18n::SetLocale([] { return std::string("zh"); });
    brand::ResetForTest();
  }

  // A fake platform on ip, or the test ends (skipped, or failed under CI,
  // when Node or the peers' packages are missing).
  std::unique_ptr<testkit::FakeLumbra> startFake(const std::string& ip = "127.0.0.2") {
    auto f = std::make_unique<testkit::FakeLumbra>(ip);
    EXPECT_FALSE(f->url().empty()) << f->error();
    return f;
  }

  // The authorize address followed as a browser would: the return address
  // the fake redirects to.
  static std::string followAuthorize(const std::string& authorizeURL) {
    httpc::ClientOptions o;
    o.followRedirects = false;
    o.timeout = 10s;
    auto resp = httpc::Client(o).Get(deadline(), authorizeURL);
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().Message());
    if (!resp.ok()) return "";
    EXPECT_EQ(resp->status, 302) << resp->body;
    return resp->header.Get("Location");
  }
  static http::Values queryOf(const std::string& url) {
    size_t q = url.find('?');
    return http::Values::Parse(q == std::string::npos ? "" : url.substr(q + 1));
  }

  // Signs in to host (a fake) with an http return address.
  void signIn(const std::string& host) {
    auto start = StartOAuth(deadline(), host, "http://127.0.0.1:7799/_velmont/oauth/callback");
    ASSERT_TRUE(start.ok()) << start.error().Message();
    http::Values back = queryOf(followAuthorize(start->URL));
    auto [h, st] = FinishOAuth(deadline(), back.Get("state"), back.Get("code"), back.Get("error"));
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_EQ(h, normHost(host));
  }

  // Writes a token file by hand, as another process would have.
  void putToken(const std::string& host, const bj::object& members) {
    bj::object o = members;
    o["host"] = normHost(host);
    if (!o.contains("client_id")) o["client_id"] = "c-seed";
    std::filesystem::create_directories(std::filesystem::path(oauthPath(host)).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(oauthPath(host), bj::serialize(o), 0600).ok());
  }
  // An expiry `left` from the package clock's now, as the file writes it.
  std::string expiryIn(std::chrono::seconds left) { return base::RFC3339Nano(clock.Now() + left, false); }

  testkit::TempDir data{"lumbra"};
  testkit::ScopedEnv env{testkit::ScopedEnv::Vars{
      {"PELMAR_DIR", data.str()}, {"PELMAR_EDITION", std::nullopt}, {"PELMAR_TEST_ENDPOINTS", std::nullopt}}};
  base::ManualClock clock;
};

}  // namespace pelmar::lumbra::testing
