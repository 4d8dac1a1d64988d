/*
 * Checks that the assistant's presentation is built up in order from the built-in texts, the
 * project folder's settings files and the edition's value, and that kept results never outlive a
 * change. The first tests look at projectAssistant alone. Two later ones walk through tables of
 * steps, where each step makes one change and compares the kept status value or served answer with
 * a newly made one. The steps build on the folder, language and kept values left by the step
 * before, so their order matters. The interface language is process-wide state, which the tests
 * set and put back.
 */
#include "server/agent/assistant_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/json.h"
#include "i18n/i18n.h"
#include "platform/process.h"
#include "server/test_util.h"
#include "testkit/temp_dir.h"

namespace pelmar::server::agent {
namespace {

// Sets the interface language for the length of a test.
struct Language {
  explicit Language(std::string code) {
    // Captured by value, because i18n calls the function after this constructor has returned.
    i18n::SetLocale([code] { return code; });
  }
  // Goes back to no locale function, not to the one set before, so nested Languages do not restore
  // the outer one. The tests expect Chinese in that state.
  ~Language() { i18n::SetLocale(nullptr); }
};

std::string infoJSON(const assistantInfo& a) { return base::json::Write(base::json::ToValue(a)); }

// Takes the parsed value without checking for an error, so it is meant for literals known to be
// valid JSON.
boost::json::value parse(std::string_view s) { return base::json::Parse(s).value(); }

// Runs a shell script with the folder as $0, as another program changing the
// files would.
void runShell(const std::string& script, const std::string& dir) {
  auto r = platform::Run(base::Context::Background(), platform::RealLauncher(),
                         platform::Command("sh", {"-c", script, dir}));
  // ASSERT_TRUE returns from this helper only, which must therefore return void; the calling test
  // carries on after a failure.
  ASSERT_TRUE(r.ok() && r->status.Success());
}

TEST(Presentation, DefaultsFollowTheLanguage) {
  testkit::TempDir dir;
  {
    Language en("en");
    const assistantInfo a = projectAssistant(dir.str(), std::nullopt);
    EXPECT_EQ(a.Name, "");
    EXPECT_EQ(a.Intro.rfind("Tell me what tool you need", 0), 0u);
    ASSERT_EQ(a.Suggestions.size(), 3u);
    EXPECT_EQ(a.Suggestions[0], "What's in this project right now?");
  }
  // The Language above has ended with its block, so the same empty folder now gives the Chinese
  // defaults.
  const assistantInfo zh = projectAssistant(dir.str(), std::nullopt);
  EXPECT_EQ(zh.Intro.rfind("告诉我你想要什么工具", 0), 0u);
  EXPECT_EQ(zh.Suggestions[2], "每天早上 9 点，检查几个网站的 SSL 证书到期时间");
}

TEST(Presentation, ProjectThenEditionOverride) {
  Language en("en");
  testkit::TempDir dir;
  dir.Write("pelmar.json", R"({"name":"p"})");  // no assistant: velmont.json is read
  // The intro has no "en" entry, so under English the lookup en, zh, zh-CN ends at "你好".
  dir.Write("velmont.json", R"({"assistant":{"name":"Velma","intro":{"zh":"你好"},"suggestions":["a","b"]}})");
  EXPECT_EQ(infoJSON(projectAssistant(dir.str(), std::nullopt)),
            R"({"name":"Velma","intro":"你好","suggestions":["a","b"]})");

  // The edition wins field by field.
  EXPECT_EQ(infoJSON(projectAssistant(dir.str(), parse(R"({"name":"Ed"})"))),
            R"({"name":"Ed","intro":"你好","suggestions":["a","b"]})");
  // A JSON string is valid JSON but not an object, so applyAssistant returns early and the
  // project's values stay.
  EXPECT_EQ(projectAssistant(dir.str(), parse(R"("not an object")")).Name, "Velma");

  // pelmar.json with an assistant object stops the search, even when it gives nothing.
  dir.Write("pelmar.json", R"({"assistant":{"name":7}})");
  EXPECT_EQ(projectAssistant(dir.str(), std::nullopt).Name, "");
  dir.Write("pelmar.json", "not json");
  // A file that does not parse is skipped, unlike one with a useless assistant object, so the
  // search reaches velmont.json again.
  EXPECT_EQ(projectAssistant(dir.str(), std::nullopt).Name, "Velma");
  dir.Write("pelmar.json", R"({"assistant":{"intro":{"zh":"项目","en":"Project intro"}}})");
  const assistantInfo p = projectAssistant(dir.str(), std::nullopt);
  EXPECT_EQ(p.Intro, "Project intro");
  // The two files are not merged: pelmar.json gives only an intro, so the suggestions are the
  // built-in ones and not velmont.json's "a" and "b".
  EXPECT_EQ(p.Suggestions, defaultAssistant().Suggestions);
}

// The files are kept between answers: a change by another process, a removal
// and a folder made later are each seen by the next call.
TEST(Presentation, ChangesOfTheFilesAreSeenAtTheNextCall) {
  Language en("en");
  testkit::TempDir root;
  const std::string dir = root / "later";
  // The folder does not exist yet. Finding nothing here must not be kept past the folder's
  // creation.
  EXPECT_EQ(projectAssistant(dir, std::nullopt).Name, "");
  // currentMember names only pelmar.json when it calls Watch, so this step shows that a new
  // velmont.json is noticed too.
  root.Write("later/velmont.json", R"({"assistant":{"name":"Velma"}})");
  EXPECT_EQ(projectAssistant(dir, std::nullopt).Name, "Velma");
  auto r = platform::Run(
      base::Context::Background(), platform::RealLauncher(),
      platform::Command("sh", {"-c", R"(printf '{"assistant":{"name":"Pel"}}' > "$0"/pelmar.json)", dir}));
  ASSERT_TRUE(r.ok() && r->status.Success());
  EXPECT_EQ(projectAssistant(dir, std::nullopt).Name, "Pel");
  std::filesystem::remove(dir + "/pelmar.json");
  EXPECT_EQ(projectAssistant(dir, std::nullopt).Name, "Velma");
}

// The status answer's value is kept between answers, and each kind of change
// shows in the next one: the files edited by another process or removed, the
// interface language, another folder, the edition's value.
TEST(Presentation, TheStatusValueFollowsEveryChange) {
  testkit::TempDir root;
  const std::string a = root / "a", b = root / "b";
  root.Write("a/pelmar.json", R"({"assistant":{"name":"A"}})");
  root.Write("b/pelmar.json", R"({"assistant":{"name":"B","intro":"Bee"}})");
  // Optional so that a step can switch the language: emplace destroys the old Language before it
  // makes the new one. Assigning a temporary would end with its destructor clearing the locale.
  std::optional<Language> lang;
  lang.emplace("en");
  auto sh = runShell;
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string dir;
    std::optional<boost::json::value> edition;
    std::string wantName;
    std::string wantIntroStart;
  };
  const Step steps[] = {
      {"first", [] {}, a, std::nullopt, "A", "Tell me"},
      {"again, unchanged", [] {}, a, std::nullopt, "A", "Tell me"},
      {"edited by another process",
       [&] {
         // The rename puts a new file under the old name in one step, as many editors save,
         // instead of writing into the existing file.
         sh(R"(printf '{"assistant":{"name":"A2"}}' > "$0"/pelmar.json.tmp && mv "$0"/pelmar.json.tmp "$0"/pelmar.json)",
            a);
       },
       a, std::nullopt, "A2", "Tell me"},
      {"the language", [&] { lang.emplace("zh"); }, a, std::nullopt, "A2", "告诉我"},
      {"another folder", [] {}, b, std::nullopt, "B", "Bee"},
      {"the edition's value", [] {}, b, parse(R"({"name":"Ed"})"), "Ed", "Bee"},
      {"another edition value", [] {}, b, parse(R"({"name":"Ed2"})"), "Ed2", "Bee"},
      {"no edition value", [] {}, b, std::nullopt, "B", "Bee"},
      {"the file removed", [&] { std::filesystem::remove(b + "/pelmar.json"); }, b, std::nullopt, "", "告诉我"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const boost::json::value v = assistantStatus(step.dir, step.edition);
    ASSERT_TRUE(v.is_object());
    // The literal expectations are needed beside the comparison below: projectAssistant skips this
    // thread's kept value but shares the kept settings member, so a stale member would show in
    // both.
    EXPECT_EQ(v.at("name").as_string(), step.wantName);
    EXPECT_EQ(std::string(v.at("intro").as_string()).rfind(step.wantIntroStart, 0), 0u) << v.at("intro");
    // The same as the value made from scratch.
    EXPECT_EQ(base::json::Write(v), infoJSON(projectAssistant(step.dir, step.edition)));
  }
}

// The status answer keeps its last text: an edit of the assistant files by
// another process, their removal and the interface language each show in
// the next answer, which is the one made from scratch.
TEST(Presentation, TheKeptStatusAnswerFollowsTheAssistantFiles) {
  testing::TestServer ts(
      [](Registry& r) {
        registerCore(r);
        registerAssistantInfo(r);
      },
      [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "shop"; }); });
  const Server view = ts.readyProject("shop");
  const std::string dir = view.P().ws.Dir;
  // The shell's redirection creates the file but not its folder.
  std::filesystem::create_directories(dir);
  auto sh = [&](const std::string& script) { runShell(script, dir); };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string wantName;
  };
  const Step steps[] = {
      {"no file", [] {}, ""},
      {"written by another process", [&] { sh(R"(printf '{"assistant":{"name":"A"}}' > "$0"/pelmar.json)"); }, "A"},
      {"again, unchanged", [] {}, "A"},
      {"replaced by another process",
       [&] {
         sh(R"(printf '{"assistant":{"name":{"zh":"乙","en":"B"}}}' > "$0"/p.tmp && mv "$0"/p.tmp "$0"/pelmar.json)");
       },
       "B"},
      {"the interface language", [] { i18n::SetLocale([] { return std::string("zh"); }); }, "乙"},
      {"removed", [&] { std::filesystem::remove(dir + "/pelmar.json"); }, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::string served = ts.serve(testing::apiRequest("GET", "/_velmont/api/status")).body();
    http::Request r = testing::apiRequest("GET", "/_velmont/api/status");
    EXPECT_EQ(served, statusAnswer(view, r, false));
    // Nothing changed since the first request, so a kept answer has to be the same text.
    EXPECT_EQ(ts.serve(testing::apiRequest("GET", "/_velmont/api/status")).body(), served);
    auto v = base::json::Parse(served);
    ASSERT_TRUE(v.ok() && v->is_object()) << served;
    EXPECT_EQ(v->at("assistant").at("name").as_string(), step.wantName);
  }
  // The language step set the locale without a Language to undo it, so it is set again here for
  // the tests that follow.
  testing::useEnglish();
}

TEST(Presentation, LocalizedValues) {
  struct TextCase {
    const char* json;
    const char* zh;
    const char* en;
  };
  const TextCase texts[] = {
      {R"("Hi")", "Hi", "Hi"},
      {R"({"en":"Hi"})", "Hi", "Hi"},
      {R"({"zh-CN":"你好"})", "你好", "你好"},
      {R"({"zh":"中","en":"En"})", "中", "En"},
      {R"({"zh":"","en":"En"})", "En", "En"},
      {R"(7)", "", ""},
      {R"({"zh":1})", "", ""},
      {R"(null)", "", ""},
  };
  for (const TextCase& c : texts) {
    EXPECT_EQ(localizedText(parse(c.json)), c.zh) << c.json;
    // Lives until the end of this pass of the loop, so the next case starts in Chinese again.
    Language en("en");
    EXPECT_EQ(localizedText(parse(c.json)), c.en) << c.json;
  }

  assistantInfo a = defaultAssistant();
  // Copied before the overrides below, which all act on the same object, so each expectation
  // depends on the calls before it.
  const auto defaults = a.Suggestions;
  applyAssistant(a, parse(R"({"suggestions":[]})"));
  EXPECT_EQ(a.Suggestions, defaults);
  // The empty "zh" list counts as missing, so even in Chinese the "en" list is used.
  applyAssistant(a, parse(R"({"suggestions":{"zh":[],"en":["a"]}})"));
  EXPECT_EQ(a.Suggestions, std::vector<std::string>{"a"});
  // Lists have no "zh-CN" fallback, unlike texts, so "a" stays.
  applyAssistant(a, parse(R"({"suggestions":{"zh-CN":["x"]}})"));
  EXPECT_EQ(a.Suggestions, std::vector<std::string>{"a"});
  // One item that is not a string rejects the whole array; "x" is not taken alone.
  applyAssistant(a, parse(R"({"suggestions":["x",1]})"));
  EXPECT_EQ(a.Suggestions, std::vector<std::string>{"a"});
  {
    Language en("en");
    applyAssistant(a, parse(R"({"suggestions":{"zh":["z"],"en":["e"]}})"));
    EXPECT_EQ(a.Suggestions, std::vector<std::string>{"e"});
  }
}

}  // namespace
}  // namespace pelmar::server::agent
