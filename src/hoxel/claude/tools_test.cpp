#include "hoxel/claude/tools.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json_write.h"

namespace hoxel::claude {
namespace {

namespace base = pelmar::base;

// Comparing serialized text makes the order of keys and of list entries part of the expectation,
// so moving a field in the code under test fails here.
std::string j(const bj::value& v) { return base::json::Write(v); }

// Most tools appear both with input and without, since a card is first drawn before its input is
// known. Some rows guard less obvious rules: /work/project2 shares its leading characters with cwd
// but is not inside it, so its path stays whole; lower-case "read" matches no branch and ends as
// "other"; and "Whatever" gets no location although its input has a file_path.
TEST(ToolCards, DescribeToolTable) {
  const std::string cwd = "/work/proj";
  struct Case {
    std::string name;
    const char* input;  // JSON; "" for no input (a streamed block start)
    std::string title, kind;
    // A row that leaves out the lists still checks them: it expects both to be empty.
    std::string locations = "[]";
    std::string content = "[]";
  } cases[] = {
      {"Read", R"({"file_path":"/work/proj/src/a.go"})", "Read src/a.go", "read",
       R"([{"path":"/work/proj/src/a.go"}])"},
      {"Read", R"({"file_path":"/other/a.go"})", "Read /other/a.go", "read", R"([{"path":"/other/a.go"}])"},
      {"Read", R"({"file_path":"/work/project2/a.go"})", "Read /work/project2/a.go", "read",
       R"([{"path":"/work/project2/a.go"}])"},
      {"Read", R"({"file_path":"/work/proj"})", "Read .", "read", R"([{"path":"/work/proj"}])"},
      {"Read", R"({"file_path":"rel/a.go"})", "Read rel/a.go", "read", R"([{"path":"rel/a.go"}])"},
      {"Read", "", "Read", "read"},
      {"Read", R"({"file_path":7})", "Read", "read"},
      {"Write", R"({"file_path":"/work/proj/n.txt","content":"hi"})", "Write n.txt", "edit",
       R"([{"path":"/work/proj/n.txt"}])", R"([{"type":"diff","path":"/work/proj/n.txt","newText":"hi"}])"},
      {"Write", "", "Write", "edit"},
      {"Edit", R"({"file_path":"/work/proj/a","old_string":"x","new_string":"y"})", "Edit a", "edit",
       R"([{"path":"/work/proj/a"}])", R"([{"type":"diff","path":"/work/proj/a","oldText":"x","newText":"y"}])"},
      {"Edit", R"({"file_path":"/work/proj/a","new_string":"y"})", "Edit a", "edit", R"([{"path":"/work/proj/a"}])",
       R"([{"type":"diff","path":"/work/proj/a","oldText":"","newText":"y"}])"},
      {"Edit", R"({})", "Edit", "edit"},
      {"MultiEdit",
       R"({"file_path":"/work/proj/m","edits":[{"old_string":"a","new_string":"b"},{"new_string":"c"},3]})", "Edit m",
       "edit", R"([{"path":"/work/proj/m"}])",
       R"([{"type":"diff","path":"/work/proj/m","oldText":"a","newText":"b"},{"type":"diff","path":"/work/proj/m","oldText":"","newText":"c"},{"type":"diff","path":"/work/proj/m","oldText":"","newText":""}])"},
      {"MultiEdit", "", "MultiEdit", "edit"},
      {"NotebookEdit", R"({"notebook_path":"/work/proj/n.ipynb"})", "Edit notebook n.ipynb", "edit",
       R"([{"path":"/work/proj/n.ipynb"}])"},
      {"NotebookEdit", "", "NotebookEdit", "edit"},
      {"Bash", R"({"command":"npm test"})", "npm test", "execute"},
      {"Bash", R"({"description":"x"})", "Bash", "execute"},
      {"Bash", "", "Run command", "execute"},
      {"BashOutput", R"({"bash_id":"1"})", "BashOutput", "execute"},
      {"PowerShell", "", "Run command", "execute"},
      {"KillBash", R"({"shell_id":"1"})", "Stop background command", "execute"},
      {"KillShell", "", "Stop background command", "execute"},
      {"LS", R"({"path":"/work/proj/src"})", "List src", "search"},
      {"LS", "", "LS", "search"},
      {"Glob", R"({"pattern":"**/*.go"})", "Find **/*.go", "search"},
      {"Glob", R"({"pattern":"*.go","path":"/work/proj/pkg"})", "Find *.go in pkg", "search"},
      {"Glob", "", "Glob", "search"},
      {"Grep", R"({"pattern":"a\"b\\c\té"})", R"(Search "a\"b\\c\té")", "search"},
      {"Grep", R"({"pattern":"x","path":"/tmp"})", R"(Search "x" in /tmp)", "search"},
      {"Grep", "", R"(Search "")", "search"},
      {"WebFetch", R"({"url":"https://example.com"})", "Fetch https://example.com", "fetch"},
      {"WebFetch", "", "WebFetch", "fetch"},
      {"WebSearch", R"({"query":"acp"})", "Search the web: acp", "fetch"},
      {"WebSearch", "", "WebSearch", "fetch"},
      {"Task", R"({"description":"Survey"})", "Survey", "think"},
      {"Task", "", "Sub-agent", "think"},
      {"Agent", R"({"description":""})", "Sub-agent", "think"},
      {"Skill", R"({"skill":"pdf"})", "Skill pdf", "other"},
      {"Skill", "", "Skill", "other"},
      {"mcp__srv__a__b", "", "srv · a__b", "other"},
      {"mcp__plain", "", "mcp__plain", "other"},
      {"mcp__", "", "mcp__", "other"},
      {"read", "", "read", "other"},
      {"Whatever", R"({"file_path":"/work/proj/x"})", "Whatever", "other"},
  };
  for (const auto& c : cases) {
    // An empty string becomes a JSON null, which differs from the {} rows: Bash without input is
    // titled "Run command", but Bash with an object lacking a command is titled "Bash".
    bj::value input = *c.input ? bj::parse(c.input) : bj::value();
    toolDesc d = describeTool(c.name, input, cwd);
    // Names the row in a failure message, because every row fails at the same source lines.
    std::string what = c.name + " " + c.input;
    EXPECT_EQ(d.title, c.title) << what;
    EXPECT_EQ(d.kind, c.kind) << what;
    EXPECT_EQ(j(d.locations), c.locations) << what;
    EXPECT_EQ(j(d.content), c.content) << what;
  }
}

TEST(ToolCards, RelativePaths) {
  // Without a cwd nothing can be shortened.
  EXPECT_EQ(rel("/a/b/c", ""), "/a/b/c");
  EXPECT_EQ(rel("/a/b/c", "/a/b"), "c");
  // Both sides are normalized first, so the detour through ".." and the trailing slash of cwd make
  // no difference.
  EXPECT_EQ(rel("/a/b/../b/c", "/a/b/"), "c");
  EXPECT_EQ(rel("/a/c", "/a/b"), "/a/c");
  // A relative path cannot be measured against an absolute folder and is returned unchanged.
  EXPECT_EQ(rel("c", "/a/b"), "c");
}

TEST(ToolCards, TodoPlan) {
  // Six items give six entries: b takes its activeForm, c keeps its content because its activeForm
  // is empty, "blocked" and a missing status both turn into pending, and the bare string "odd"
  // becomes an entry with empty content.
  auto plan = todoPlan(bj::parse(
      R"({"todos":[{"content":"a","status":"completed"},{"content":"b","activeForm":"Doing b","status":"in_progress"},{"content":"c","activeForm":"","status":"in_progress"},{"content":"d","status":"blocked"},{"content":"e"},"odd"]})"));
  // Stops the test here on nullopt, since the next check dereferences the plan.
  ASSERT_TRUE(plan);
  EXPECT_EQ(
      j(*plan),
      R"([{"content":"a","priority":"medium","status":"completed"},{"content":"Doing b","priority":"medium","status":"in_progress"},{"content":"c","priority":"medium","status":"in_progress"},{"content":"d","priority":"medium","status":"pending"},{"content":"e","priority":"medium","status":"pending"},{"content":"","priority":"medium","status":"pending"}])");
  // An empty list is a valid plan with no entries, which a caller can tell apart from the nullopt
  // of the inputs below.
  auto empty = todoPlan(bj::parse(R"({"todos":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The three ways to have no list: the key is missing, its value is not an array, or the input is
  // not an object at all.
  EXPECT_FALSE(todoPlan(bj::parse(R"({})")));
  EXPECT_FALSE(todoPlan(bj::parse(R"({"todos":"x"})")));
  EXPECT_FALSE(todoPlan(bj::value()));
}

}  // namespace
}  // namespace hoxel::claude
