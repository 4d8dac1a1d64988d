/*
 * Sends requests to the secrets endpoints through a test server, then checks the answers, the
 * secrets.json file in the server's folder and the captured log. Requests go through ts.serve, so
 * routing and body decoding are exercised along with the handlers. What one request stores is seen
 * by the next within a test, so their order matters. The last test writes function files into the
 * open project and expects the secret names they read.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "server/settings/settings.h"
#include "server/test_util.h"

namespace pelmar::server::settings {
namespace {

namespace bj = boost::json;
using testing::apiRequest;
using testing::LogCapture;
using testing::TestServer;

// Uses EXPECT because a gtest ASSERT can't be used in a function that returns a value; a body that
// does not parse is reported and yields a null value.
bj::value bodyOf(const http::Recorder& w) {
  auto v = base::json::Parse(w.body());
  EXPECT_TRUE(v.ok()) << w.body();
  return v.ok() ? *v : bj::value();
}

// local/secrets is a project path: the tests open a project.
class SecretsAPI : public ::testing::Test {
 protected:
  void SetUp() override { ts.readyProject("shop"); }
  // Gtest builds a new fixture for each test, so each gets its own server object. The backend set
  // here has to name the same project that SetUp makes ready.
  TestServer ts{
      [](Registry& reg) {
        registerCore(reg);
        registerSettings(reg);
      },
      [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "shop"; }); }};
};

TEST_F(SecretsAPI, PutStoresWithModeAndListsOnlyTheHint) {
  // Capturing starts before the first request, so the check at the end covers the log of all
  // three.
  LogCapture logs;
  auto put = ts.serve(
      apiRequest("PUT", "/_velmont/api/local/secrets", R"({"name":" PERPLEXITY_API_KEY ","value":"abcdefgh1234\n"})"));
  ASSERT_EQ(put.code(), 200) << put.body();
  EXPECT_EQ(put.body(), "{\"ok\":true}\n");

  std::filesystem::path file = ts.dir / "secrets.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Both members were trimmed before they were stored.
  EXPECT_EQ(*base::ReadFile(file.string()), "{\n  \"PERPLEXITY_API_KEY\": \"abcdefgh1234\"\n}\n");

  auto list = ts.serve(apiRequest("GET", "/_velmont/api/settings/secrets"));
  ASSERT_EQ(list.code(), 200);
  // The hint of the twelve-character value is its last four characters. No function file reads a
  // secret yet, so needed is empty.
  EXPECT_EQ(bodyOf(list),
            base::json::Parse(R"({"list":[{"name":"PERPLEXITY_API_KEY","hint":"…1234","source":"velmont"}],)"
                              R"("needed":[]})")
                .value());
  EXPECT_EQ(list.body().find("abcdefgh"), std::string::npos);

  // Splitting at the commas gives five items: the blank and the empty one are skipped, and the
  // repeated name writes the same member again, so two members remain.
  auto set = ts.serve(apiRequest("GET",
                                 "/_velmont/api/local/secrets?names=PERPLEXITY_API_KEY,%20,,NOPE_KEY,"
                                 "PERPLEXITY_API_KEY"));
  ASSERT_EQ(set.code(), 200);
  EXPECT_EQ(set.body(), "{\"set\":{\"PERPLEXITY_API_KEY\":true,\"NOPE_KEY\":false}}\n");
  EXPECT_EQ(logs.text().find("abcdefgh"), std::string::npos);
}

TEST_F(SecretsAPI, RefusalsKeepTheValueOutOfAnswersAndLog) {
  LogCapture logs;
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;
  };
  // The first name is refused for having a single letter, the second for its lower case; the value
  // of three spaces is empty once trimmed, and the fourth body breaks off before its value.
  const Case cases[] = {
      {"PUT", "local/secrets", R"({"name":"A","value":"s3cret-value-1"})", 400,
       "Use uppercase letters, digits and underscores, e.g. PERPLEXITY_API_KEY"},
      {"PUT", "settings/secrets", R"({"name":"lower_case","value":"s3cret-value-1"})", 400,
       "Use uppercase letters, digits and underscores, e.g. PERPLEXITY_API_KEY"},
      {"PUT", "local/secrets", R"({"name":"GOOD_NAME","value":"   "})", 400, "The value is empty"},
      {"PUT", "local/secrets", R"({"name":"GOOD_NAME","value":)", 400, "The request body isn't valid JSON"},
      {"DELETE", "settings/secrets/MISSING_KEY", "", 400, "No such key: MISSING_KEY"},
  };
  for (const Case& c : cases) {
    auto w = ts.serve(apiRequest(c.method, std::string("/_velmont/api/") + c.path, c.body));
    EXPECT_EQ(w.code(), c.status) << c.path << " " << c.body;
    EXPECT_EQ(bodyOf(w).at("error"), c.error) << c.path << " " << c.body;
  }
  // None of the refused requests, the delete included, may have created the file.
  EXPECT_FALSE(std::filesystem::exists(ts.dir / "secrets.json"));
  EXPECT_EQ(logs.text().find("s3cret-value"), std::string::npos) << logs.text();
}

TEST_F(SecretsAPI, SettingsPutAndDeleteAnswerTheList) {
  // The members are spelled Name and Value here and still bind, so their case does not matter.
  auto put = ts.serve(apiRequest("PUT", "/_velmont/api/settings/secrets", R"({"Name":"SHORT","Value":"1234567"})"));
  ASSERT_EQ(put.code(), 200) << put.body();
  // A value of seven characters gets a bare ellipsis, since showing its last four would give away
  // more than half of it.
  EXPECT_EQ(bodyOf(put), base::json::Parse(R"({"list":[{"name":"SHORT","hint":"…","source":"velmont"}]})").value());

  auto del = ts.serve(apiRequest("DELETE", "/_velmont/api/settings/secrets/SHORT"));
  ASSERT_EQ(del.code(), 200) << del.body();
  EXPECT_EQ(del.body(), "{\"list\":[]}\n");
  // Deleting the last secret leaves a file with an empty object, not a missing file.
  EXPECT_EQ(*base::ReadFile((ts.dir / "secrets.json").string()), "{}\n");
}

TEST_F(SecretsAPI, FailedSaveIsReportedAndNotKept) {
  // A folder in the file's place: every save fails at its rename.
  std::filesystem::create_directories(ts.dir / "secrets.json" / "x");
  auto put = ts.serve(apiRequest("PUT", "/_velmont/api/local/secrets", R"({"name":"KEPT_OUT","value":"abcdefgh"})"));
  EXPECT_EQ(put.code(), 400) << put.body();
  // Asks the running server, not the file: a value whose save failed must not stay readable in
  // memory either.
  auto set = ts.serve(apiRequest("GET", "/_velmont/api/local/secrets?names=KEPT_OUT"));
  EXPECT_EQ(set.body(), "{\"set\":{\"KEPT_OUT\":false}}\n");
}

// The names the project's function files ask for: each once, in the order
// they first appear (the project's files, then the plugins'), whatever the
// quotes; names that are not secret names are left out.
TEST_F(SecretsAPI, NeededNamesFromTheFunctionFiles) {
  // A failed ASSERT in here leaves only the lambda, so the test itself goes on.
  auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::path p = ts.dir / "backends" / "shop" / rel;
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(p, text, 0644).ok());
  };
  // API_KEY counts once despite the second call's other quotes and extra space. X is too short,
  // lower_key starts in lower case and name has no quote, while MIXED_QUOTE passes because the two
  // quotes need not match.
  write("local/a.ts",
        "const k = await ctx.secrets.get(\"API_KEY\");\n"
        "const again = ctx.secrets.get( 'API_KEY');\n"
        "ctx.secrets.get('X'); ctx.secrets.get('lower_key'); ctx.secrets.get(name);\n"
        "ctx.secrets.get(\"MIXED_QUOTE');\n");
  write("local/b.js", "ctx.secrets.get(\n  'OTHER_2')\n");
  // Only files directly in local/ are scanned, so this name must not appear.
  write("local/sub/c.ts", "ctx.secrets.get('IN_SUBFOLDER')\n");
  write("plugins/shipping/plugin.json", "{}");
  write("plugins/shipping/local/ship.ts", "ctx.secrets.get('API_KEY'); ctx.secrets.get('SHIP_TOKEN')\n");
  // Has a plugin.json like the other folder, yet the expected list leaves its secret out: a folder
  // with this name does not count as a plugin.
  write("plugins/Bad_Id/plugin.json", "{}");
  write("plugins/Bad_Id/local/x.ts", "ctx.secrets.get('NOT_A_PLUGIN')\n");

  auto list = ts.serve(apiRequest("GET", "/_velmont/api/settings/secrets"));
  ASSERT_EQ(list.code(), 200) << list.body();
  EXPECT_EQ(bodyOf(list).at("needed"),
            base::json::Parse(R"(["API_KEY","MIXED_QUOTE","OTHER_2","SHIP_TOKEN"])").value());
}

}  // namespace
}  // namespace pelmar::server::settings
