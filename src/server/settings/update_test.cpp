/*
 * Checks version comparison on plain texts, then the release check against a local feed whose
 * answer each test sets. The fixture points the feed address at that server and empties the
 * process-wide release cache around each test, because a cached release or failure would otherwise
 * answer for the next one. Request counts tell a cached answer from a fresh one. The last test
 * calls the status hook directly and waits for its background check by polling.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/user.h"
#include "base/json.h"
#include "server/handler_names.h"
#include "server/settings/settings.h"
#include "server/settings/update.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/wait.h"
#include "version/version.h"

namespace pelmar::server::settings {
namespace {

namespace bj = boost::json;
using ScopedEnv = testkit::NetEnv;
using testing::apiRequest;
using testing::TestServer;

// One leading v is dropped and everything from the plus on is cut, so build.7 adds no part. Empty
// fields between separators are skipped, which makes "1..2--3" three numbers. In "vv1.2.3" the
// second v stays in the first field and spoils it, and a number too large for long long rejects
// the whole text.
TEST(Release, VersionParts) {
  struct Case {
    const char* text;
    std::optional<std::vector<long long>> parts;
  };
  const Case cases[] = {
      {"2026.11.26-1", std::vector<long long>{2026, 11, 26, 1}},
      {"v1.2.3+build.7", std::vector<long long>{1, 2, 3}},
      {"1..2--3", std::vector<long long>{1, 2, 3}},
      {"1.2", std::nullopt},
      {"1.2.x", std::nullopt},
      {"dev", std::nullopt},
      {"", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"1.2.99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(versionParts(c.text), c.parts) << c.text;
}

// Parts compare as numbers, so 1.10.0 beats 1.9.9. A missing part counts as 0: 2026.11.26 is read
// as 2026.11.26-0 and loses to 2026.11.26-1. With "1.2" or "dev" on either side the answer is
// false.
TEST(Release, NewerVersion) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"2026.11.26-2", "2026.11.26-1", true},
      {"2026.11.26", "2026.11.26-1", false},
      {"v2026.12.1", "2026.11.26-1", true},
      {"1.2.3.0", "1.2.3", false},
      {"1.2.3", "1.2.3.0", false},
      {"1.10.0", "1.9.9", true},
      {"9.9.9", "dev", false},
      {"1.2", "1.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// A release feed on the loopback address whose answer the test changes.
class Feed {
 public:
  Feed()
      : server_([this](const testkit::TestRequest&, testkit::TestConn& c) {
          // Status and body are read under one lock, so a request never sees the status of one
          // answer with the body of another.
          std::lock_guard<std::mutex> lock(mu_);
          c.Respond(status_, {{"Content-Type", "application/json"}}, body_);
        }) {}
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string URL() const { return server_.URL("/update.json"); }
  int requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  // Declared last so that it is built after the lock and the answer its handler uses, and
  // destroyed before them.
  testkit::TestServer server_;
};

class ReleaseCheck : public ::testing::Test {
 protected:
  // The feed comes before the environment because its URL is the variable's value.
  void SetUp() override {
    resetReleaseCache();
    feed = std::make_unique<Feed>();
    env = std::make_unique<ScopedEnv>(ScopedEnv::Vars{{"PELMAR_UPDATE_URL", feed->URL()}});
  }
  // The address is restored first, then the cache is emptied so that this test's release does not
  // outlive it.
  void TearDown() override {
    env.reset();
    resetReleaseCache();
  }

  // The query is appended as it stands and needs its own question mark. An unreadable body yields
  // an empty object, on which a later at() throws and fails the test.
  bj::object version(const TestServer& ts, const std::string& query = "") {
    auto w = ts.serve(apiRequest("GET", "/_velmont/api/settings/version" + query));
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = base::json::Parse(w.body());
    EXPECT_TRUE(v.ok()) << w.body();
    return v.ok() ? v->as_object() : bj::object{};
  }

  std::unique_ptr<Feed> feed;
  std::unique_ptr<ScopedEnv> env;
};

TEST_F(ReleaseCheck, NewerReleaseThenTheFeedStops) {
  TestServer ts([](Registry& reg) {
    registerCore(reg);
    registerSettings(reg);
  });
  // The unknown member "extra" must not disturb the reading, and the English notes must win over
  // the plain ones.
  feed->Answer(200, R"({"version":"9999.1.1","published_at":"2026-12-01","notes":"plain",)"
                    R"("notes_i18n":{"en":"English notes","zh":"中文说明"},"extra":1})");
  bj::object o = version(ts);
  EXPECT_EQ(o.at("current"), bj::value(version::Version()));
  EXPECT_EQ(o.at("latest"), "9999.1.1");
  EXPECT_EQ(o.at("published_at"), "2026-12-01");
  EXPECT_EQ(o.at("notes"), "English notes");
  EXPECT_EQ(o.at("error"), "");
  EXPECT_EQ(o.at("comparable"), versionParts(version::Version()).has_value());
  // A build whose own version cannot be compared never reports a newer release, so the expected
  // value depends on the build.
  EXPECT_EQ(o.at("newer"), versionParts(version::Version()).has_value());
  EXPECT_EQ(o.at("upgrade"),
            "cd pelmar && git pull\ndocker build -t pelmar/pelmar:latest .\ncd deploy && docker compose up -d");

  // The feed goes away: the cached answer stands until a forced check, which
  // keeps the release and reports the failure beside it.
  feed.reset();
  bj::object cached = version(ts);
  EXPECT_EQ(cached.at("latest"), "9999.1.1");
  EXPECT_EQ(cached.at("error"), "");
  // The variable still names the address of the stopped server, so this forced read fails. The
  // failure sets the error and leaves the cached release alone.
  bj::object forced = version(ts, "?refresh=1");
  EXPECT_EQ(forced.at("latest"), "9999.1.1");
  EXPECT_NE(forced.at("error"), "");
  EXPECT_EQ(forced.at("newer"), o.at("newer"));
}

TEST_F(ReleaseCheck, FailedAttemptWaitsUnlessForced) {
  TestServer ts([](Registry& reg) {
    registerCore(reg);
    registerSettings(reg);
  });
  feed->Answer(200, R"({"version":"1.0.0","notes":"plain","notes_i18n":{"zh":"中文说明"}})");
  bj::object first = version(ts);
  EXPECT_EQ(first.at("notes"), "plain");  // no English notes: the plain ones
  EXPECT_EQ(first.at("newer"), false);
  EXPECT_EQ(feed->requests(), 1);

  feed->Answer(404, "missing");
  bj::object forced = version(ts, "?refresh=1");
  EXPECT_EQ(forced.at("error"), "HTTP 404");
  EXPECT_EQ(forced.at("latest"), "1.0.0");
  EXPECT_EQ(feed->requests(), 2);

  // Only the value 1 forces a check; "true" is an ordinary request and gets the remembered
  // failure.
  bj::object unforced = version(ts, "?refresh=true");
  EXPECT_EQ(unforced.at("error"), "HTTP 404");
  EXPECT_EQ(feed->requests(), 2);  // within five minutes of the failure

  // Forcing ignores the waiting time after a failure, hence a third request.
  version(ts, "?refresh=1");
  EXPECT_EQ(feed->requests(), 3);
}

TEST_F(ReleaseCheck, FeedAnswers) {
  struct Case {
    int status;
    const char* body;
    const char* version;  // empty: no release
    const char* error;    // "*": any non-empty text
  };
  // Member names match in any case and text after the first JSON value is ignored. A null record
  // binds without error but leaves the version empty, so it gets the same message as an empty
  // version. With status 500 the body is not used, even though it holds a good release.
  const Case cases[] = {
      {200, R"({"VERSION":"1.2.3"} and more)", "1.2.3", ""},
      {200, R"({"version":""})", "", "The website's version info is empty"},
      {200, "null", "", "The website's version info is empty"},
      {200, "", "", "*"},
      {200, "<html>", "", "*"},
      {200, R"(["1.2.3"])", "", "*"},
      {200, R"({"version":7})", "", "*"},
      {500, R"({"version":"9.9.9"})", "", "HTTP 500"},
  };
  for (const Case& c : cases) {
    // Without this, a failing row would still return the 1.2.3 kept from the first row.
    resetReleaseCache();
    feed->Answer(c.status, c.body);
    auto [info, err] = latestRelease(base::Context::Background(), true);
    EXPECT_EQ(info ? info->version : "", c.version) << c.body;
    if (std::string(c.error) == "*")
      EXPECT_FALSE(err.empty()) << c.body;
    else
      EXPECT_EQ(err, c.error) << c.body;
  }
}

TEST_F(ReleaseCheck, UpdateNoticeForAdministratorsOfAServerDeployment) {
  if (!versionParts(version::Version())) GTEST_SKIP() << "a development build never gets a notice";
  TestServer ts([](Registry& reg) {
    registerCore(reg);
    registerSettings(reg);
  });
  const KeptStatusHook* hook = ts.reg.KeptStatus(kUpdateNotice);
  ASSERT_NE(hook, nullptr);
  feed->Answer(200, R"({"version":"9999.1.1"})");
  // The notice as JSON, "null" for none.
  auto notice = [&](const char* role) {
    http::Request r = apiRequest("GET", "/_velmont/api/status");
    if (role)
      r = r.WithContext(base::Context::WithValue(r.ctx, auth::kUserKey, auth::User{"u1", "ann", role, "", false}));
    // The returned pointer leads to a notice kept by this thread, which a later call may replace,
    // so it is written out at once.
    const KeptStatusValue v = (*hook)(ts.s, r);
    return v.value ? base::json::Write(*v.value) : std::string("null");
  };

  // A single computer never gets a notice and starts no check.
  EXPECT_EQ(notice("admin"), "null");
  ts.cfg->Server = true;
  EXPECT_EQ(notice("member"), "null");
  EXPECT_EQ(notice(nullptr), "null");
  // Role and deployment are checked before the cache, so the refused calls above started no check.
  EXPECT_EQ(feed->requests(), 0);

  // The first administrator's request starts the check without waiting for it.
  EXPECT_EQ(notice("admin"), "null");
  const std::string want = R"({"current":")" + version::Version() + R"(","latest":"9999.1.1"})";
  // Each poll calls the hook again, and the notice appears once the background check has changed
  // the cache.
  EXPECT_TRUE(testkit::Eventually([&] { return notice("admin") == want; }));
  // Calls made during the check find its flag set, and a check started just after it would find
  // the cache fresh and send nothing.
  EXPECT_EQ(feed->requests(), 1);  // one background check, however many requests came
  EXPECT_EQ(notice("member"), "null");

  // A notice kept by the thread goes with the release it came from.
  feed->Answer(200, R"({"version":"9999.2.0"})");
  // The new answer is set before the cache is emptied, because the next administrator's call
  // starts a check at once. Emptying moves the cache's generation, which makes this thread drop
  // its 9999.1.1 notice.
  resetReleaseCache();
  EXPECT_EQ(notice("admin"), "null");
  const std::string newer = R"({"current":")" + version::Version() + R"(","latest":"9999.2.0"})";
  EXPECT_TRUE(testkit::Eventually([&] { return notice("admin") == newer; }));
  ts.cfg->Server = false;
}

}  // namespace
}  // namespace pelmar::server::settings
