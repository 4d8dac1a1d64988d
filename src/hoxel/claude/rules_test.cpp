/*
 * Checks the rule strings with tables of inputs and expected lists, and the settings file by
 * comparing its exact bytes and mode in a temporary folder. The file tests go through
 * addAllowRules alone and then read the result back from disk, so they also pin the key order,
 * indentation and escaping of the JSON writer. The last test runs many additions at once to
 * exercise the lock for each file.
 */
#include "hoxel/claude/rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace hoxel::claude {
namespace {

namespace bj = boost::json;
using pelmar::testkit::ReadFile;

// Returns the permission bits. If stat fails, the expectation reports the path and the zeroed
// struct gives 0. EXPECT is used because ASSERT needs a function that returns void.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Vectors compare element by element, so each row fixes the order of the parts as well as their
// text. The backslashes are doubled for C++: the row "echo a\\;b; c" is the shell text echo a\;b;
// c, which splits only at the second semicolon.
TEST(SplitShell, Table) {
  struct Case {
    std::string cmd;
    std::vector<std::string> want;
  } cases[] = {
      {"npm test", {"npm test"}},
      {"a && b", {"a", "b"}},
      {"a || b", {"a", "b"}},
      {"a | b", {"a", "b"}},
      {"a; b", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a & b", {"a & b"}},  // a single & does not split
      {"a && a", {"a"}},     // a repeated part gives one
      {"echo 'x; y' && echo \"p | q\"", {"echo 'x; y'", "echo \"p | q\""}},
      {"echo \"a\\\"; b\"", {"echo \"a\\\"; b\""}},  // an escaped quote inside quotes ends nothing
      {"echo a\\;b; c", {"echo a\\;b", "c"}},        // an escaped ; outside quotes is kept
      {"echo $(date); ls", {"echo $(date); ls"}},    // command substitution: whole
      {"echo `date`; ls", {"echo `date`; ls"}},
      {"cat <<EOF; ls", {"cat <<EOF; ls"}},
      {"echo 'unclosed; ls", {"echo 'unclosed; ls"}},  // an unclosed quote: whole
      {";; ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitShell(c.cmd), c.want) << c.cmd;
}

// An empty list means that the call gives no rule. The two WebFetch rows without a rule fail at
// different points: "not a url" does not parse because of its blanks, while "/just/a/path" parses
// as a relative reference but has no host. A command that is a number, such as 7, is treated like
// a missing one.
TEST(AllowRules, Table) {
  struct Case {
    std::string tool;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"Bash", R"({"command":"  npm test  "})", {"Bash(npm test)"}},
      {"Bash", R"({"command":"npm ci && npm test"})", {"Bash(npm ci)", "Bash(npm test)"}},
      {"Bash", R"({"command":"echo $(id) | sh"})", {"Bash(echo $(id) | sh)"}},
      {"Bash", R"({"command":"   "})", {}},
      {"Bash", R"({"command":7})", {}},
      {"Edit", R"({"file_path":"/home/ann/a.txt"})", {"Edit(//home/ann/a.txt)"}},
      {"Write", R"({"file_path":"src/a.txt"})", {}},  // relative: none
      {"MultiEdit", R"({"file_path":"/x"})", {"Edit(//x)"}},
      {"NotebookEdit", R"({"file_path":"","notebook_path":"/n.ipynb"})", {"Edit(//n.ipynb)"}},
      {"WebFetch", R"({"url":"https://example.com:8443/docs?q=1"})", {"WebFetch(domain:example.com)"}},
      {"WebFetch", R"({"url":"http://[::1]:8080/"})", {"WebFetch(domain:::1)"}},
      {"WebFetch", R"({"url":"not a url"})", {}},
      {"WebFetch", R"({"url":"/just/a/path"})", {}},
      {"mcp__pelmar__open", R"({})", {"mcp__pelmar__open"}},
      {"Read", R"({"file_path":"/etc/passwd"})", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowRules(c.tool, bj::parse(c.input).as_object()), c.want) << c.tool << " " << c.input;
}

// The exact bytes of a settings file that holds just this one rule. Several tests compare against
// it, so a change in the writer's format shows up in all of them.
constexpr const char* kOneRule =
    "{\n"
    "  \"permissions\": {\n"
    "    \"allow\": [\n"
    "      \"Bash(npm test)\"\n"
    "    ]\n"
    "  }\n"
    "}\n";

TEST(AddAllowRules, CreatesAPrivateFileAndASecondCallChangesNoByte) {
  pelmar::testkit::TempDir dir("allow");
  std::string file = dir.str(".claude/settings.local.json");
  ASSERT_TRUE(addAllowRules(dir.str(), {"Bash(npm test)"}).ok());
  EXPECT_EQ(ReadFile(file), kOneRule);
  EXPECT_EQ(modeOf(file), 0600u);

  // The rule is already in the list, so the file is written again from an equal document and comes
  // out identical.
  ASSERT_TRUE(addAllowRules(dir.str(), {"Bash(npm test)"}).ok());
  EXPECT_EQ(ReadFile(file), kOneRule);
}

TEST(AddAllowRules, KeepsWhatIsThereSortsKeysAndKeepsTheFilesMode) {
  pelmar::testkit::TempDir dir("allow");
  std::string file = dir.str(".claude/settings.local.json");
  dir.Write(".claude/settings.local.json",
            R"j({"env":{"KEY":"s<e>&cret"},"permissions":{"deny":["Read(x)"],"allow":[1,"Bash(ls)"]},"a":1.5})j");
  // Sets the mode explicitly, so the umask plays no part. 0640 differs from the 0600 of a new
  // file, so finding it afterwards shows that the old mode was kept.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // One of the three rules is already there and the other is given twice, so the list grows by a
  // single entry. The number 1 stays, although it is no rule string.
  ASSERT_TRUE(addAllowRules(dir.str(), {"Bash(ls)", "WebFetch(domain:a.b)", "WebFetch(domain:a.b)"}).ok());
  EXPECT_EQ(ReadFile(file),
            "{\n"
            "  \"a\": 1.5,\n"
            "  \"env\": {\n"
            "    \"KEY\": \"s\\u003ce\\u003e\\u0026cret\"\n"
            "  },\n"
            "  \"permissions\": {\n"
            "    \"allow\": [\n"
            "      1,\n"
            "      \"Bash(ls)\",\n"
            "      \"WebFetch(domain:a.b)\"\n"
            "    ],\n"
            "    \"deny\": [\n"
            "      \"Read(x)\"\n"
            "    ]\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(modeOf(file), 0640u);
}

TEST(AddAllowRules, ReplacesAPermissionsMemberOfTheWrongShape) {
  pelmar::testkit::TempDir dir("allow");
  dir.Write(".claude/settings.local.json", R"({"permissions":"all"})");
  ASSERT_TRUE(addAllowRules(dir.str(), {"Bash(npm test)"}).ok());
  EXPECT_EQ(ReadFile(dir.str(".claude/settings.local.json")), kOneRule);
  // The same repair one level down: permissions is an object here, but allow is not an array.
  dir.Write(".claude/settings.local.json", R"({"permissions":{"allow":{}}})");
  ASSERT_TRUE(addAllowRules(dir.str(), {"Bash(npm test)"}).ok());
  EXPECT_EQ(ReadFile(dir.str(".claude/settings.local.json")), kOneRule);
}

TEST(AddAllowRules, LeavesAFileThatIsNotAJSONObjectAsItWas) {
  // Covers text that does not parse and valid JSON of other types. The empty string stands for a
  // file that exists without content, which is an error and not the same as a missing file.
  for (std::string content : {"{broken", "", "[1,2]", "\"text\"", "3", "null"}) {
    pelmar::testkit::TempDir dir("allow");
    std::string file = dir.str(".claude/settings.local.json");
    dir.Write(".claude/settings.local.json", content);
    auto st = addAllowRules(dir.str(), {"Bash(npm test)"});
    ASSERT_FALSE(st.ok()) << content;
    // Only the fixed part is compared, in both languages; the parser's own reason follows it.
    EXPECT_NE(st.error().text().en.find(file + " isn't valid JSON, so it was left unchanged: "), std::string::npos)
        << st.error().text().en;
    EXPECT_NE(st.error().text().zh.find(file + " 不是合法的 JSON，没敢改："), std::string::npos);
    EXPECT_EQ(ReadFile(file), content);
  }
}

TEST(AddAllowRules, RefusesEmptyInput) {
  EXPECT_EQ(addAllowRules("", {"x"}).error().Message(), "no cwd or rules");
  // The call is refused before any file access, so nothing is created under /tmp.
  EXPECT_EQ(addAllowRules("/tmp", {}).error().Message(), "no cwd or rules");
}

TEST(AddAllowRules, ConcurrentAdditionsLoseNoRule) {
  pelmar::testkit::TempDir dir("allow");
  // 8 threads with 10 different rules each must leave 80 entries. As each call rewrites the whole
  // file, an addition made from an outdated read would lower that count.
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(addAllowRules(dir.str(), {"Bash(r" + std::to_string(t) + "-" + std::to_string(i) + ")"}).ok());
    });
  // The file is read only after all writers have ended.
  for (auto& t : ts) t.join();
  auto doc = bj::parse(ReadFile(dir.str(".claude/settings.local.json")));
  EXPECT_EQ(doc.at("permissions").at("allow").as_array().size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace hoxel::claude
