/*
 * Runs Client against a fake platform and checks both ends of a call: the Status or JSON that
 * comes back and the request the fake recorded. Two tests call send with an explicit token, so the
 * stored sign-in plays no part in them. The third goes through Get, and so through Do and
 * ReadToken; its signed-out checks have to come before signIn stores a token.
 */
#include "lumbra/client.h"

#include <gtest/gtest.h>

#include "lumbra/lumbra.h"
#include "lumbra/platform_fixture_test.h"

namespace pelmar::lumbra {
namespace {

using namespace testing;  // the fixture, deadline, bj and the time literals

TEST_F(PlatformTest, AnswersOtherThan200AreErrors) {
  PELMAR_NEED_PART(testkit::NodePeersMissing());
  auto fake = startFake();
  const Client c = NewClient(fake->url());
  struct Case {
    const char* name;
    int status;
    bj::value body;
    std::string token;
    std::string want;
    int wantStatus;  // 0: not a StatusError
  };
  // The wanted texts follow MakeStatusError: the answer's message when there is one, else the
  // number, so 500 with "boom" ends in "boom" and 500 with HTML ends in "HTTP 500". 204 is an
  // error too, since send accepts 200 alone.
  const Case cases[] = {
      {"no content", 204, "", "tok", "lumbra /api/p/self: HTTP 204", 204},
      {"a message", 500, bj::object{{"message", "boom"}}, "tok", "lumbra /api/p/self: boom", 500},
      {"not JSON", 500, "<html>down</html>", "tok", "lumbra /api/p/self: HTTP 500", 500},
      {"401 with a token", 401, bj::object{{"message", "expired"}}, "tok",
       "lumbra isn't connected: connect it in Settings → Connections", 0},
      {"401 without one", 401, "", "", "lumbra isn't connected: connect it in Settings → Connections", 0},
  };
  for (const Case& k : cases) {
    fake->Fault({{"path", "/api/p/self"}, {"status", k.status}, {"body", k.body}});
    bj::value out;
    base::Status st = c.send(deadline(), "GET", "/api/p/self", {}, nullptr, &out, k.token);
    ASSERT_FALSE(st.ok()) << k.name;
    EXPECT_EQ(st.error().Message(), k.want) << k.name;
    const StatusError* se = AsStatusError(st.error());
    // send returns ErrNotConnected for a 401 before it parses the body, so "expired" is dropped
    // and no StatusError is attached.
    if (k.wantStatus == 0) {
      EXPECT_EQ(se, nullptr) << k.name;
      EXPECT_TRUE(base::Is(st.error(), ErrNotConnected())) << k.name;
    } else {
      ASSERT_NE(se, nullptr) << k.name;
      EXPECT_EQ(se->Status, k.wantStatus) << k.name;
      EXPECT_EQ(se->Path, "/api/p/self") << k.name;
    }
  }
  // A 200 that is not JSON fails when an answer is wanted, and not otherwise.
  fake->Fault({{"path", "/api/p/self"}, {"status", 200}, {"body", "nope"}, {"times", 2}});
  bj::value out;
  EXPECT_FALSE(c.send(deadline(), "GET", "/api/p/self", {}, nullptr, &out, "").ok());
  // Without out, send returns before parsing, so the same body passes.
  EXPECT_TRUE(c.send(deadline(), "GET", "/api/p/self", {}, nullptr, nullptr, "").ok());
}

TEST_F(PlatformTest, HeadersOnlyWhenTheirPartIsThere) {
  PELMAR_NEED_PART(testkit::NodePeersMissing());
  auto fake = startFake();
  const Client c = NewClient(fake->url() + "/ignored/path");
  // normHost cuts the path, so API paths are appended to the bare address.
  EXPECT_EQ(c.APIHost, fake->url());
  // No token, no body, no query.
  (void)c.send(deadline(), "GET", "/api/p/x", {}, nullptr, nullptr, "");  // answered 404; the request is what counts
  bj::value r = fake->Last("/api/p/x");
  ASSERT_TRUE(r.is_object());
  const bj::object& h = r.at("headers").as_object();
  EXPECT_FALSE(h.contains("authorization"));
  EXPECT_FALSE(h.contains("content-type"));
  EXPECT_EQ(h.at("accept"), "application/json");
  EXPECT_EQ(h.at("user-agent").as_string(), brand::UserAgent());
  EXPECT_EQ(r.at("has_query_mark"), false);

  // A token, a body and a query with its keys sorted.
  bj::value body = bj::object{{"b", 1}};
  (void)c.send(deadline(), "POST", "/api/p/x", {{"z", "last one"}, {"a", "1"}, {"z", "2"}}, &body, nullptr, "tok-1");
  // h refers into the old value of r and must not be used after this assignment; h2 is taken
  // afresh.
  r = fake->Last("/api/p/x");
  const bj::object& h2 = r.at("headers").as_object();
  EXPECT_EQ(h2.at("authorization"), "Bearer tok-1");
  EXPECT_EQ(h2.at("content-type"), "application/json");
  // Keys are sorted, but the two z values keep the order they were given in.
  EXPECT_EQ(r.at("query"), "a=1&z=last+one&z=2");
  EXPECT_EQ(r.at("body"), R"({"b":1})");
  EXPECT_EQ(r.at("method"), "POST");
}

TEST_F(PlatformTest, SignedInCallsNeedAToken) {
  PELMAR_NEED_PART(testkit::NodePeersMissing());
  auto fake = startFake();
  const Client c = NewClient(fake->url());
  bj::value out;
  // Signed out: nothing is sent.
  base::Status st = c.Get(deadline(), "/api/p/self", {}, &out);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrNotConnected()));
  // Do stops at ReadToken's error, so the fake sees no request.
  EXPECT_EQ(fake->Count("/api/p/self"), 0);
  EXPECT_EQ(c.token(), "");
  // Signed in: the stored token is sent.
  signIn(fake->url());
  st = c.Get(deadline(), "/api/p/self", {}, &out);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(out.at("username"), "fake-user");
  EXPECT_EQ(fake->Last("/api/p/self").at("headers").at("authorization").as_string(), "Bearer " + c.token());
}

}  // namespace
}  // namespace pelmar::lumbra
