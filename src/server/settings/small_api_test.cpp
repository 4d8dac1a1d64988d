/*
 * Sends requests through an in-process server and compares status codes, headers and bodies with
 * fixed texts; the day-count parser is called directly instead. Each server test builds its own
 * TestServer with the core and settings handlers registered, so settings changed by one test stay
 * out of the next. The language tests look at both places a change must reach: config.json in the
 * server's folder and the settings held in memory. The last server test repeats such changes while
 * other threads read.
 */
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "lumbra/token.h"
#include "server/settings/settings.h"
#include "server/settings/small_api.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::server::settings {
namespace {

namespace bj = boost::json;
using testing::apiRequest;
using testing::TestServer;

// Registers only the core and settings handlers, and names as backend the same "shop" that callers
// ready as a project where they need one.
TestServer withProject() {
  return TestServer(
      [](Registry& reg) {
        registerCore(reg);
        registerSettings(reg);
      },
      [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "shop"; }); });
}

// What each endpoint answers while its neighbour is this build's null object:
// empty lists where nothing exists, the neighbour's own refusal otherwise, and
// never a success for work that was not done.
TEST(SmallAPI, AnswersOverThisBuildsNeighbours) {
  TestServer ts = withProject();
  ts.readyProject("shop");
  const std::string unavailable = "Not available in this build";
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    std::string answer;  // the whole body, or the error message for status >= 400
  };
  // Rows that share a status differ by message, which shows the check that answered. A PATCH of a
  // chat gets the same refusal for a good and an unreadable body, while the google client and
  // connect rows report a broken body before the neighbour's refusal.
  const Case cases[] = {
      {"GET", "agent/chats", "", 200, R"({"list":[]})"},
      {"GET", "agent/chats/c1", "", 404, "No such chat"},
      {"PATCH", "agent/chats/c1", R"({"title":"Orders"})", 400, unavailable},
      {"PATCH", "agent/chats/c1", "not json", 400, unavailable},
      {"DELETE", "agent/chats/c1", "", 400, unavailable},
      {"GET", "agent/running", "", 200, R"({"chats":{}})"},
      {"POST", "agent/abort", "", 200, R"({"ok":true})"},
      {"POST", "agent/abort", R"({"chat_id":"c1"})", 200, R"({"ok":true})"},
      {"POST", "agent/reset", "", 200, R"({"ok":true})"},
      {"GET", "usage?days=7", "", 500, unavailable},
      {"GET", "settings/llm", "", 500, unavailable},
      {"PUT", "settings/llm", R"({"thinking":"high"})", 500, unavailable},
      {"POST", "settings/llm/test", R"({"model":{"model":"m"}})", 500, unavailable},
      {"GET", "lumbra/credits", "", 401, "lumbra isn't connected: connect it in Settings → Connections"},
      {"GET", "settings/connections", "", 200, R"({"list":[]})"},
      {"GET", "settings/connections/google/assets", "", 400, unavailable},
      {"GET", "settings/connections/google/client", "", 404, "No such connection: google"},
      {"PUT", "settings/connections/google/client", R"({"client_id":"x","client_secret":"y"})", 400, unavailable},
      {"PUT", "settings/connections/google/client", "{", 400, "The request body isn't valid JSON"},
      {"POST", "settings/connections/google/connect", "", 400, unavailable},
      {"POST", "settings/connections/google/connect", "[1", 400, "The request body isn't valid JSON"},
      {"DELETE", "settings/connections/google?account=a", "", 400, unavailable},
      {"POST", "local/render/reset", "", 200, R"({"ok":true})"},
      {"GET", "settings/cli", "", 200, R"({"supported":false})"},
      {"POST", "settings/cli", "", 200, R"({"supported":false})"},
  };
  for (const Case& c : cases) {
    auto w = ts.serve(apiRequest(c.method, std::string("/_velmont/api/") + c.path, c.body));
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.path << ": " << w.body();
    if (c.status >= 400) {
      auto v = base::json::Parse(w.body());
      // Fatal, because the next line reads through the parsed value.
      ASSERT_TRUE(v.ok()) << w.body();
      EXPECT_EQ(v->at("error"), bj::value(c.answer)) << c.method << " " << c.path;
    } else {
      // Successes are compared as raw text, so member order, spacing and the closing newline all
      // count.
      EXPECT_EQ(w.body(), c.answer + "\n") << c.method << " " << c.path;
    }
    // Checked for refusals as well as successes.
    EXPECT_EQ(w.sentHeader().Get("Cache-Control"), "no-store") << c.path;
  }
}

// The credit of the account signed in on the configured platform host.
TEST(SmallAPI, CreditsFromThePlatform) {
  PELMAR_NEED_PART(testkit::NodePeersMissing());
  testkit::TempDir data("credits");
  // Set before the server starts and a token is stored. Being declared after the folder, the
  // variable is restored before the folder object is destroyed.
  testkit::ScopedEnv env("PELMAR_DIR", data.str());
  testkit::FakeLumbra fake;
  ASSERT_FALSE(fake.url().empty()) << fake.error();
  fake.State({{"tokens", bj::array{bj::object{{"access", "pat-c"}}}}, {"self", {{"id", "u"}, {"ai_credit", 1234}}}});
  TestServer ts(
      [](Registry& reg) {
        registerCore(reg);
        registerSettings(reg);
      },
      [&](config::Config& cfg) {
        testing::tweakSettings(cfg, [&](config::Settings& s) {
          s.Backend = "shop";
          s.Lumbra = fake.url();
        });
      });
  ts.readyProject("shop");
  // No token is stored yet, so the refusal must come without a request to the platform; the zero
  // count for /api/p/self proves it.
  auto w = ts.serve(apiRequest("GET", "/_velmont/api/lumbra/credits", ""));
  EXPECT_EQ(w.code(), 401) << w.body();
  EXPECT_EQ(fake.Count("/api/p/self"), 0);
  // The token is filed under the same URL that the settings name as the platform. The server
  // already running must pick it up for the next request.
  ASSERT_TRUE(pelmar::lumbra::StoreStaticToken(fake.url(), "pat-c").ok());
  w = ts.serve(apiRequest("GET", "/_velmont/api/lumbra/credits", ""));
  EXPECT_EQ(w.code(), 200) << w.body();
  // Only the credit is passed on; the id "u" from the platform's record stays out of the answer.
  EXPECT_EQ(w.body(), "{\"ai_credit\":1234}\n");
}

TEST(SmallAPI, LanguageIsCheckedSavedAndAnswered) {
  TestServer ts = withProject();
  // Readable JSON with a language outside the list. The refusal has to come before the save, so no
  // config.json may appear.
  auto fr = ts.serve(apiRequest("PUT", "/_velmont/api/settings/language", R"({"language":"fr"})"));
  EXPECT_EQ(fr.code(), 400);
  EXPECT_EQ(fr.body(), "{\"error\":\"Language must be auto / zh / en\"}\n");
  EXPECT_FALSE(std::filesystem::exists(ts.dir / "config.json"));

  auto bad = ts.serve(apiRequest("PUT", "/_velmont/api/settings/language", "language=en"));
  EXPECT_EQ(bad.code(), 400);

  // The capital L is deliberate input: member names of the request match without regard to case,
  // while the file and the answer use the lower-case name.
  auto en = ts.serve(apiRequest("PUT", "/_velmont/api/settings/language", R"({"Language":"en"})"));
  ASSERT_EQ(en.code(), 200) << en.body();
  EXPECT_EQ(en.body(), "{\"language\":\"en\",\"locale\":\"en\"}\n");
  auto saved = base::json::Parse(*base::ReadFile((ts.dir / "config.json").string()));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->at("language"), "en");

  auto autoLang = ts.serve(apiRequest("PUT", "/_velmont/api/settings/language", R"({"language":"auto"})"));
  ASSERT_EQ(autoLang.code(), 200);
  auto v = base::json::Parse(autoLang.body());
  EXPECT_EQ(v->at("language"), "auto");
  EXPECT_EQ(v->at("locale"), bj::value(config::SystemLocale()));
  // "auto" is held in memory as an empty Language, although the answer spells it out and gives the
  // system's locale beside it.
  EXPECT_EQ(ts.cfg->Current()->Language, "");
}

TEST(SmallAPI, LanguageStaysWhenTheSaveFails) {
  TestServer ts = withProject();
  // Gives memory a known value that differs from the one requested below.
  testing::tweakSettings(*ts.cfg, [](config::Settings& s) { s.Language = "zh"; });
  // A folder in config.json's place: the save fails at its rename.
  std::filesystem::create_directories(ts.dir / "config.json" / "x");
  auto w = ts.serve(apiRequest("PUT", "/_velmont/api/settings/language", R"({"language":"en"})"));
  EXPECT_EQ(w.code(), 500) << w.body();
  // A change that could not be saved must not show in memory either, so the preference is still zh
  // after the 500.
  EXPECT_EQ(ts.cfg->Current()->LanguagePref(), "zh");
}

// Status answers on many threads while one writer changes the language:
// run under ThreadSanitizer (make tsan) to check the publication.
TEST(SmallAPI, LanguageChangesWhileStatusAnswers) {
  TestServer ts = withProject();
  std::atomic<bool> stop{false};
  // Readers only count bad answers; the main thread judges the total after joining them.
  std::atomic<int> failed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++)
    readers.emplace_back([&] {
      while (!stop)
        if (ts.serve(apiRequest("GET", "/_velmont/api/status")).code() != 200) failed++;
    });
  // Even rounds write zh and odd rounds en. The last round is 19, so en is what must remain at the
  // end.
  for (int i = 0; i < 20; i++) {
    auto w = ts.serve(
        apiRequest("PUT", "/_velmont/api/settings/language", i % 2 ? R"({"language":"en"})" : R"({"language":"zh"})"));
    // Non-fatal on purpose: a fatal check would leave the function with joinable threads, and
    // destroying those ends the process.
    EXPECT_EQ(w.code(), 200) << w.body();
  }
  // Must precede the joins, since the readers loop until they see it. The joins in turn must
  // finish before the server they use is destroyed.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ts.cfg->Current()->Language, "en");
}

TEST(SmallAPI, UsageDays) {
  struct Case {
    const char* text;
    int days;
  };
  // The whole text must be a number: "7x" and " 7" fall back to 30, yet a leading plus is
  // accepted. 400 is readable and is cut to 365, whereas the twenty-digit value does not fit an
  // integer, counts as unreadable and gives 30.
  const Case cases[] = {{"", 30},
                        {"0", 30},
                        {"-3", 30},
                        {"abc", 30},
                        {"7x", 30},
                        {" 7", 30},
                        {"1", 1},
                        {"+12", 12},
                        {"365", 365},
                        {"400", 365},
                        {"99999999999999999999", 30}};
  for (const Case& c : cases) EXPECT_EQ(parseDays(c.text), c.days) << c.text;
}

}  // namespace
}  // namespace pelmar::server::settings
