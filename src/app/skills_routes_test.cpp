/*
 * Sends requests to the skills settings routes in-process and checks both the JSON answers and the
 * files they leave in a temporary data folder. Each test first has root install the built-in
 * skill, then goes through call, which checks the status and hands back the parsed object; row and
 * rows shorten listed skills to strings that are easy to compare. The second test is one sequence:
 * every step starts from the skills the step before left on disk.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "app/routes_fixture.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_write.h"
#include "testkit/env.h"

namespace pelmar::server {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::apiRequest;

std::string skillMD(const std::string& name) {
  return "---\nname: " + name + "\ndescription: The " + name + " skill\n---\nBody\n";
}

// The checks in call are EXPECT because gtest's ASSERT macros return nothing and so can't stand in
// a function that gives a value. After a failure the test goes on with whatever came back.
class SkillRoutes : public WithAssistant {
 protected:
  bj::object call(const std::string& method, const std::string& path, const std::string& body, int status) {
    auto w = serve(apiRequest(method, "/_velmont/api/" + path, body));
    EXPECT_EQ(w.code(), status) << method << " " << path << ": " << w.body();
    auto v = base::json::Parse(w.body());
    EXPECT_TRUE(v.ok() && v->is_object()) << w.body();
    // An answer that is no object becomes an empty one, so a later at() on it throws and fails the
    // test.
    return v.ok() && v->is_object() ? v->as_object() : bj::object();
  }
  // name, enabled and the other members that are set, of one listed skill.
  static std::string row(const bj::value& v) {
    const bj::object& o = v.as_object();
    // For example "good installed off origin=/tmp/src linked"; the two optional parts appear only
    // when the member is present.
    std::string out = std::string(o.at("name").as_string()) + " " + std::string(o.at("source").as_string()) +
                      (o.at("enabled").as_bool() ? " on" : " off");
    if (o.contains("origin")) out += " origin=" + std::string(o.at("origin").as_string());
    if (o.contains("linked")) out += " linked";
    return out;
  }
  // Keeps the order of the answer, so comparing the result checks the order of the list too.
  static std::vector<std::string> rows(const bj::object& answer, const char* list) {
    std::vector<std::string> out;
    for (const bj::value& v : answer.at(list).as_array()) out.push_back(row(v));
    return out;
  }
  // Set while the fixture is constructed, before a test body runs, so the user's own
  // ~/.claude/skills can't show up in the lists.
  testkit::ScopedEnv home{"HOME", dir.str("home")};
};

// A fresh data folder lists the built-in skill first; a skill only in the
// user's ~/.claude/skills is listed under local, switched off.
TEST_F(SkillRoutes, FreshDataFolderListsTheBuiltinSkill) {
  dir.Write("home/.claude/skills/x/SKILL.md", skillMD("x"));
  ASSERT_TRUE(root->InstallSkills().ok());
  for (const char* f : {"SKILL.md", "functions.md", "browser.md", "pages.md", "tasks.md", "git.md", "extend.md"})
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "builtin-skills/pelmar" / f)) << f;
  bj::object list = call("GET", "settings/skills", "", 200);
  // Must stop the test here: indexing an empty array below would be undefined.
  ASSERT_FALSE(list.at("skills").as_array().empty());
  const bj::object& first = list.at("skills").as_array()[0].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.push_back(std::string(kv.key()));
  // Boost.JSON keeps members in the order they were parsed, so this fixes their order and also
  // that origin and linked are absent.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "source", "path", "enabled"}));
  EXPECT_EQ(row(first), "pelmar builtin on");
  EXPECT_EQ(first.at("path").as_string(), dir.str("builtin-skills/pelmar/SKILL.md"));
  EXPECT_EQ(rows(list, "local"), (std::vector<std::string>{"x local off"}));
}

TEST_F(SkillRoutes, InstallToggleAndRemove) {
  ASSERT_TRUE(root->InstallSkills().ok());
  std::string src = dir.str("src");
  dir.Write("src/good/SKILL.md", skillMD("good"));
  dir.Write("src/Bad/SKILL.md", skillMD("Bad"));
  bj::object got = call("POST", "settings/skills/install", base::json::Write(bj::object{{"source", src}}), 200);
  // The source holds two skill folders; Bad is left out of the answer while good is still
  // installed.
  EXPECT_EQ(rows(got, "installed"), (std::vector<std::string>{"good installed on origin=" + src}));
  EXPECT_EQ(*base::ReadFile(dir.path() / "skills/good/.velmont-origin"), src + "\n");

  bj::object list = call("POST", "settings/skills/toggle", R"({"name":"good","enabled":false})", 200);
  EXPECT_EQ(rows(list, "skills"), (std::vector<std::string>{"pelmar builtin on", "good installed off origin=" + src}));
  // Only switched-off names are stored, and the exact text is compared, indentation and final
  // newline included.
  EXPECT_EQ(*base::ReadFile(dir.path() / "skills.json"), "{\n  \"disabled\": [\n    \"good\"\n  ]\n}\n");
  EXPECT_FALSE(fs::exists(dir.path() / "skills.json.tmp"));

  // Linked: installing again switches it on; removing deletes the link only.
  got = call("POST", "settings/skills/install", base::json::Write(bj::object{{"source", src}, {"link", true}}), 200);
  EXPECT_EQ(rows(got, "installed"), (std::vector<std::string>{"good installed on origin=" + src + " linked"}));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "skills/good"));
  list = call("DELETE", "settings/skills?name=good", "", 200);
  EXPECT_EQ(rows(list, "skills"), (std::vector<std::string>{"pelmar builtin on"}));
  // symlink_status looks at the link itself; a plain exists would follow it and also report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "skills/good")));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "src/good/SKILL.md"));

  struct Case {
    const char* method;
    const char* path;
    std::string body;
    const char* error;
  };
  // The second case relies on good having been removed above. The install body with 16400 letters
  // is well-formed JSON of 16413 bytes, so its length alone gets it refused.
  const Case refused[] = {
      {"DELETE", "settings/skills?name=Bad_1", "", "Invalid skill name \"Bad_1\""},
      {"DELETE", "settings/skills?name=good", "", "good isn't installed"},
      {"DELETE", "settings/skills", "", "Invalid skill name \"\""},
      {"POST", "settings/skills/install", R"({"source":"   "})",
       "Enter the skill source: a GitHub link, git URL, SKILL.md link or local path"},
      {"POST", "settings/skills/install", R"({"source":)", "The request body isn't valid JSON"},
      {"POST", "settings/skills/install", R"({"source":")" + std::string(16400, 'a') + "\"}",
       "The request body isn't valid JSON"},
      {"POST", "settings/skills/toggle", R"({"enabled":true})", "name and enabled are required"},
      {"POST", "settings/skills/toggle", "not json", "name and enabled are required"},
      {"POST", "settings/skills/toggle", R"({"name":")" + std::string(5000, 'a') + "\"}",
       "name and enabled are required"},
  };
  for (const Case& c : refused) {
    bj::object answer = call(c.method, c.path, c.body, 400);
    // Compares the whole object, so an extra member beside error fails as well.
    EXPECT_EQ(answer, (bj::object{{"error", c.error}})) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace pelmar::server
