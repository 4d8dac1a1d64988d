/*
 * Runs the site client against a fake platform server. Each test either scripts an answer with
 * Fault or seeds a site with putSite, then checks the client's result and, where it matters, the
 * request the fake recorded. Many error texts are compared in full, so rewording one in the client
 * breaks a test here.
 */
#include "sitesync/site/client.h"

#include <atomic>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "testkit/fake_lumbra.h"

namespace pelmar::sitesync::site {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Made anew for each call, so the 20 s count from that call and run out before the client's own 30
// s limit.
base::Context deadline() { return base::Context::WithTimeout(base::Context::Background(), 20s); }

// The test framework builds a new fixture for each test, so faults, sites and request counts do
// not carry over from one to the next.
class SiteClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a fake that did not start is
  // reported once with its own error.
  void SetUp() override { ASSERT_FALSE(fake.url().empty()) << fake.error(); }

  // The key "p/s" is the project and site that the calls below pass as "p" and "s".
  void putSite(bj::object site) { fake.State({{"sites", {{"p/s", std::move(site)}}}}); }

  testkit::FakeLumbra fake{"127.0.0.2"};
};

// Spelled out because sitePath is local to client.cpp; it must stay equal to what sitePath builds
// for "p" and "s".
constexpr const char* kListPath = "/api/u/project/p/site/s/file_list";

// Goes through the outcomes of do_ one by one: empty success, 401, another failing status,
// unreadable JSON and no answer at all.
TEST_F(SiteClientTest, StatusForms) {
  // The extra "/" has to be trimmed by the constructor, or the address would hold "//api".
  Client c(fake.url() + "/", "");
  // A 204 without a body is success and leaves the answer as it was.
  fake.Fault({{"path", kListPath}, {"status", 204}, {"body", ""}});
  // Starts with content, so an overwrite by do_ would show. do_ is called directly because the
  // public calls keep this value to themselves.
  bj::value out = {{"keep", 1}};
  auto st = c.do_(deadline(), "GET", kListPath, {}, nullptr, &out);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(bj::serialize(out), R"({"keep":1})");

  // 401 with a message: an AuthError that matches ErrUnauthorized.
  fake.Fault({{"path", kListPath}, {"status", 401}, {"body", R"({"message":"no"})"}});
  auto r = c.GetFileListAtVersion(deadline(), "p", "s", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "GET /api/u/project/p/site/s/file_list: no");
  EXPECT_TRUE(base::Is(r.error(), ErrUnauthorized()));
  const AuthError* ae = base::DetailOf<AuthError>(r.error());
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Message, "GET /api/u/project/p/site/s/file_list: no");

  // A hint is a line of its own.
  Client hinted(fake.url(), "");
  hinted.SetAuthHint("sign in again");
  fake.Fault({{"path", kListPath}, {"status", 401}, {"body", "x"}});
  r = hinted.GetFileListAtVersion(deadline(), "p", "s", "");
  ASSERT_FALSE(r.ok());
  // The body "x" is not JSON, so do_ falls back to the status form, and MakeAuthError then adds
  // the newline and the hint.
  EXPECT_EQ(r.error().Message(), "GET /api/u/project/p/site/s/file_list: status 401\nsign in again");

  // 403 without JSON: the status form, not a sign-in failure.
  fake.Fault({{"path", kListPath}, {"status", 403}, {"body", "<html>forbidden</html>"}});
  r = c.GetFileListAtVersion(deadline(), "p", "s", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "GET /api/u/project/p/site/s/file_list: status 403");
  EXPECT_FALSE(base::Is(r.error(), ErrUnauthorized()));

  // A 200 whose body is not JSON.
  fake.Fault({{"path", kListPath}, {"status", 200}, {"body", "not json"}});
  r = c.GetFileListAtVersion(deadline(), "p", "s", "");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the parser's own
  // wording after it is left open.
  EXPECT_EQ(r.error().Message().rfind("parse response: ", 0), 0u) << r.error().Message();

  // A peer that closes without answering: the method and path lead.
  fake.Fault({{"path", kListPath}, {"close", true}, {"times", 5}});
  r = c.GetFileListAtVersion(deadline(), "p", "s", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("GET /api/u/project/p/site/s/file_list: ", 0), 0u) << r.error().Message();
}

TEST_F(SiteClientTest, TokensAndQueries) {
  // The seeded file has no id, so the non-empty ID expected below has to come from the fake's
  // answer. The site accepts the token "t-1" only.
  putSite({{"token", "t-1"}, {"files", bj::array{bj::object{{"path", "/a.txt"}, {"body", "A"}}}}});
  // A fixed token, trimmed.
  Client fixed(fake.url(), "  t-1 \n");
  auto r = fixed.GetFileListAtVersion(deadline(), "p", "s", "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Path, "/a.txt");
  EXPECT_EQ((*r)[0].Body, "A");
  EXPECT_FALSE((*r)[0].ID.empty());
  bj::value last = fake.Last(kListPath);
  EXPECT_EQ(last.at("headers").at("authorization"), "Bearer t-1");
  // do_ adds "?" only when there are query pairs, and an empty version adds none.
  EXPECT_FALSE(last.at("has_query_mark").as_bool());
  EXPECT_EQ(last.at("headers").as_object().if_contains("user-agent"), nullptr);

  // The callback replaces the token on every request.
  Client cb(fake.url(), "ignored");
  std::atomic<int> asked{0};
  // The fixed token "ignored" would be refused by this site, so success shows that the callback's
  // answer was used, and with its blanks trimmed.
  cb.SetTokenFunc([&](const base::Context&) -> base::Result<std::string> {
    ++asked;
    return std::string(" t-1 ");
  });
  r = cb.GetFileListAtVersion(deadline(), "p", "s", "0");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(asked.load(), 1);
  last = fake.Last(kListPath);
  EXPECT_EQ(last.at("query"), "version=0");

  // A failing callback: nothing is sent.
  const int before = fake.Count(kListPath);
  Client failing(fake.url(), "");
  failing.SetTokenFunc(
      [](const base::Context&) -> base::Result<std::string> { return base::Errorf("no token stored"); });
  r = failing.GetFileListAtVersion(deadline(), "p", "s", "");
  ASSERT_FALSE(r.ok());
  // No method or path leads this text: the error of setAuth leaves do_ as it is, before the
  // exchange that would add them.
  EXPECT_EQ(r.error().Message(), "get token: no token stored");
  EXPECT_EQ(fake.Count(kListPath), before);

  // A wrong token is refused by the site: unauthorized.
  Client wrong(fake.url(), "t-2");
  r = wrong.GetFileListAtVersion(deadline(), "p", "s", "");
  ASSERT_FALSE(r.ok());
  // This 401 comes from the fake's own token check, not from a scripted fault as in StatusForms.
  EXPECT_TRUE(base::Is(r.error(), ErrUnauthorized()));
}

// Covers a batch that partly fails, then the exact JSON of a batch that succeeds.
TEST_F(SiteClientTest, SiteActions) {
  bj::array files;
  for (int i = 0; i < 10; ++i)
    files.push_back(bj::object{{"id", "f" + std::to_string(i)}, {"path", "/f" + std::to_string(i)}, {"body", "x"}});
  putSite({{"files", files}, {"fail_paths", bj::array{"/f3", "/f7"}}});
  Client c(fake.url(), "");
  std::vector<SiteActionChange> changes;
  // The changes name their files by id alone, while fail_paths lists paths: f3 and f7 are the two
  // that fail, which leaves 10 - 2 = 8 successes.
  for (int i = 0; i < 10; ++i)
    changes.push_back({"file_update", {"f" + std::to_string(i), std::nullopt, std::string("y")}});
  SiteActionResponse answer;
  auto st = c.DoSiteAction(deadline(), "p", "s", "lumbra-cli-1", changes, &answer);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "site action partially failed: 2/10");
  // The answer is filled although the call returned an error.
  EXPECT_EQ(answer.result.total, 10);
  EXPECT_EQ(answer.result.success, 8);
  EXPECT_EQ(answer.result.failed, 2);

  // An empty body is sent as "", an absent one not at all; an empty id is left out.
  changes = {{"file_create", {"", std::string("/empty.txt"), std::string("")}},
             {"file_delete", {"", std::string("/f1"), std::nullopt}}};
  st = c.DoSiteAction(deadline(), "p", "s", "lumbra-cli-2", changes, &answer);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(answer.ok);
  bj::value last = fake.Last("/api/u/project/p/site/s/site_action");
  EXPECT_EQ(last.at("headers").at("content-type"), "application/json");
  // The body is compared as text, so the order of the members counts too: client_id before
  // changes, action before file.
  EXPECT_EQ(last.at("body"),
            R"({"client_id":"lumbra-cli-2","changes":[{"action":"file_create","file":{"path":"/empty.txt","body":""}},)"
            R"({"action":"file_delete","file":{"path":"/f1"}}]})");
  // Reads the fake's stored site rather than the answer, which shows that the empty body arrived
  // as an empty file.
  bj::value site = fake.Site("p/s");
  bool found = false;
  for (const auto& f : site.at("files").as_array())
    if (f.at("path") == "/empty.txt") found = f.at("body") == "";
  EXPECT_TRUE(found);
}

TEST_F(SiteClientTest, PublishState) {
  // Ids 11 and 12 and numbers 3 and 4 do not overlap, so a lookup that compared the wrong field
  // would find nothing. The second version leaves out note and created_at, which must not make the
  // binding fail.
  putSite(
      {{"publish",
        {{"versions",
          bj::array{bj::object{{"id", 11}, {"version_no", 3}, {"note", "n"}, {"created_at", "2026-01-02T03:04:05Z"}},
                    bj::object{{"id", 12}, {"version_no", 4}}}},
         {"current_version_id", 12},
         {"current_version_no", 4},
         {"domains", bj::array{bj::object{{"id", 1}, {"domain", "a.example"}, {"system", true}}}}}}});
  Client c(fake.url(), "");
  auto st = c.GetSitePublishState(deadline(), "p", "s");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->current_version_no, 4);
  ASSERT_EQ(st->domains.size(), 1u);
  EXPECT_TRUE(st->domains[0].system);
  // Stops the test on nullptr before the next line dereferences the result.
  ASSERT_NE(st->FindVersionByNo(3), nullptr);
  EXPECT_EQ(st->FindVersionByNo(3)->note, "n");
  EXPECT_EQ(st->FindVersionByID(12)->version_no, 4);
  // 9 is neither a number nor an id here, so both lookups must run through the whole list and
  // return nullptr.
  EXPECT_EQ(st->FindVersionByNo(9), nullptr);
  EXPECT_EQ(st->FindVersionByID(9), nullptr);
}

}  // namespace
}  // namespace pelmar::sitesync::site
