/*
 * Runs the task functions against real files in a temporary project folder, comparing what comes
 * back field by field and what lands on disk byte by byte. A test writes its input with put, goes
 * through Load, List or a Task's own methods, then checks the returned record and reads the files
 * again. The records under test are copies: the save and reset calls are expected to update the
 * record they are called on, so many checks look at it without loading again. Error texts are
 * compared whole, which ties the tests to the English messages.
 */
#include "tasks/tasks.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "i18n/i18n.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::tasks {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so files put under root by one test are
// not there for the next.
class Tasks : public ::testing::Test {
 protected:
  // The locale is set for the whole process, not per fixture, and the message comparisons below
  // need English.
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  void put(const std::string& rel, const std::string& text) { root.Write(rel, text); }
  std::string read(const std::string& rel) { return testkit::ReadFile(root.path() / rel); }
  // A failed load is recorded but does not stop the test: the caller gets an empty Task, so its
  // comparisons fail in turn instead of reading a value that is not there.
  Task load(const std::string& id) {
    auto t = Load(root.str(), id);
    EXPECT_TRUE(t.ok()) << id << ": " << t.error().Message();
    return t.ok() ? *t : Task{};
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const Task& t : List(root.str())) ids.push_back(t.ID);
    return ids;
  }

  testkit::TempDir root{"pelmar-tasks"};
};

// How a task file is read: line ends, where the front matter ends, the
// quotes and the thinking level.
TEST_F(Tasks, FrontMatterAndBody) {
  // Where the expected name is "t", no name was taken from the file and the id stands in. The
  // quotes case loses the double pair and then the single pair, while the two spaces inside stay.
  // In the case with three keys, "bogus" does not clear the earlier "high", and "Name" with a
  // capital is not the name key.
  struct Case {
    const char* what;
    std::string text;
    std::string name, description, thinking, front, body;
  } cases[] = {
      {"CRLF line ends", "---\r\nname: Daily\r\n---\r\nstep one\r\nstep two\r\n", "Daily", "", "",
       "---\nname: Daily\n---", "step one\nstep two"},
      {"a --- line right after the opener is a front-matter line", "---\n---\nname: X\n---\nbody", "X", "", "",
       "---\n---\nname: X\n---", "body"},
      {"--- after the opener and no later marker: all body", "---\n---\nbody", "t", "", "", "", "---\n---\nbody"},
      {"no closing marker: all body", "---\nname: X\nbody", "t", "", "", "", "---\nname: X\nbody"},
      {"closing marker on the last line", "---\nname: X\n---", "X", "", "", "---\nname: X\n---", ""},
      {"text behind the closing marker is ignored", "---\nname: X\n--- ignored\n\n  body  \n", "X", "", "",
       "---\nname: X\n---", "body"},
      {"both kinds of quote stripped", "---\nname: \"'Weekly  report'\"\n---\nb", "Weekly  report", "", "",
       "---\nname: \"'Weekly  report'\"\n---", "b"},
      {"a colon in the description", "---\ndescription: Post at: 9:00 sharp\n---\nb", "t", "Post at: 9:00 sharp", "",
       "---\ndescription: Post at: 9:00 sharp\n---", "b"},
      {"thinking with a capital is ignored", "---\nthinking: Low\n---\nb", "t", "", "", "---\nthinking: Low\n---", "b"},
      {"thinking with a comment is ignored", "---\nthinking: low # x\n---\nb", "t", "", "",
       "---\nthinking: low # x\n---", "b"},
      {"thinking in quotes is taken", "---\nthinking: 'low'\n---\nb", "t", "", "low", "---\nthinking: 'low'\n---", "b"},
      {"the later valid thinking wins", "---\nthinking: high\nthinking: bogus\nName: no\n---\nb", "t", "", "high",
       "---\nthinking: high\nthinking: bogus\nName: no\n---", "b"},
      {"no front matter", "just do it\n", "t", "", "", "", "just do it"},
      {"three bytes only", "---", "t", "", "", "", "---"},
  };
  // Every case overwrites the same file and loads it again, so a result kept from the case before
  // would show up as a mismatch.
  for (const Case& c : cases) {
    put("tasks/t.md", c.text);
    Task t = load("t");
    EXPECT_EQ(t.Name, c.name) << c.what;
    EXPECT_EQ(t.Description, c.description) << c.what;
    EXPECT_EQ(t.Thinking, c.thinking) << c.what;
    EXPECT_EQ(t.Front, c.front) << c.what;
    EXPECT_EQ(t.Body, c.body) << c.what;
    EXPECT_EQ(t.File, "tasks/t.md") << c.what;
    EXPECT_EQ(t.Path, root.str("tasks/t.md")) << c.what;
  }
}

TEST_F(Tasks, IdsAndMissingFiles) {
  put("plugins/social/tasks/write-x.md", "---\nname: Write X\n---\npost");
  Task t = load("social/write-x");  // loads without plugin.json
  EXPECT_EQ(t.Name, "Write X");
  EXPECT_EQ(t.File, "plugins/social/tasks/write-x.md");
  EXPECT_EQ(PromptPath(root.str(), "social/write-x"), root.str("plugins/social/prompts/write-x.md"));
  EXPECT_EQ(UserPromptPath(root.str(), "social/write-x"), root.str("user/plugins/social/prompts/write-x.md"));
  put("tasks/" + std::string(32, 'a') + ".md", "ok");
  // Exactly 32 characters is the longest name accepted; the check is the expectation inside load,
  // so the result is not needed. The list below has the 33-character counterpart, alone and behind
  // a plugin id.
  load(std::string(32, 'a'));

  // The part before the slash follows stricter rules than a task name: one letter, a capital or a
  // leading digit is refused there, though a task name may have capitals.
  for (const std::string& id :
       std::vector<std::string>{"s/x", "Social/x", "1ab/x", "a/b/c", "social/", "social/x.y", "x y", "",
                                std::string(33, 'a'), "social/" + std::string(33, 'a')}) {
    auto r = Load(root.str(), id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().kind(), base::Kind::kInvalid) << id;
    EXPECT_EQ(r.error().Message(), "Invalid task id: " + id +
                                       " (letters, digits, - and _ only; a plugin's task is plugin/task, e.g. "
                                       "social/write-x)");
  }
  // A well-formed id without a file is a different kind of error from a malformed one, and its
  // message names the relative path that was looked for.
  auto missing = Load(root.str(), "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), base::Kind::kNotExist);
  EXPECT_EQ(missing.error().Message(), "No such task in the project: tasks/nope.md");
  auto plugin = Load(root.str(), "social/nope");
  ASSERT_FALSE(plugin.ok());
  EXPECT_EQ(plugin.error().Message(), "No such task in the project: plugins/social/tasks/nope.md");
}

TEST_F(Tasks, PromptInForce) {
  put("tasks/daily.md", "do it");
  Task t = load("daily");
  EXPECT_EQ(t.Prompt, "");
  EXPECT_EQ(t.PromptFile, "");
  EXPECT_FALSE(t.HasDefault);
  // "prompt" is written even when empty, while the empty description, thinking and prompt file and
  // the two false flags are left out.
  EXPECT_EQ(base::json::Write(base::json::ToValue(t)),
            R"({"id":"daily","name":"daily","file":"tasks/daily.md","body":"do it","prompt":""})");

  put("prompts/daily.md", "\r\n  short lines\r\nplain words  \r\n");
  t = load("daily");
  // Trimming touches only the outer ends; the CRLF between the two lines becomes a plain line
  // feed.
  EXPECT_EQ(t.Prompt, "short lines\nplain words");
  EXPECT_EQ(t.PromptFile, "prompts/daily.md");
  EXPECT_TRUE(t.HasDefault);
  EXPECT_FALSE(t.PromptCustom);

  put("user/prompts/daily.md", "mine");
  t = load("daily");
  EXPECT_EQ(t.Prompt, "mine");
  EXPECT_EQ(t.PromptFile, "user/prompts/daily.md");
  EXPECT_TRUE(t.PromptCustom);
  // The default is still noted while an override hides it, so a caller can tell that a reset has
  // something to fall back to.
  EXPECT_TRUE(t.HasDefault);

  // The same record is checked afterwards without a load, since ResetPrompt has to refresh the
  // prompt fields itself.
  ASSERT_TRUE(t.ResetPrompt().ok());
  EXPECT_EQ(t.Prompt, "short lines\nplain words");
  EXPECT_FALSE(fs::exists(root.path() / "user/prompts/daily.md"));
  EXPECT_EQ(base::json::Write(base::json::ToValue(t)).find("prompt_custom"), std::string::npos);
  ASSERT_TRUE(t.ResetPrompt().ok());  // nothing left to remove

  // An empty override is in force all the same.
  ASSERT_TRUE(t.SavePrompt("   ").ok());
  // Three spaces trim to nothing and the line break is added, leaving a one-byte file. That the
  // file exists, not what it holds, puts the override in force.
  EXPECT_EQ(read("user/prompts/daily.md"), "\n");
  EXPECT_EQ(t.Prompt, "");
  EXPECT_TRUE(t.PromptCustom);
  ASSERT_TRUE(t.SavePrompt("  be brief \n").ok());
  EXPECT_EQ(read("user/prompts/daily.md"), "be brief\n");
  EXPECT_EQ(t.Prompt, "be brief");

  // A plugin task's override lives under user/plugins.
  put("plugins/social/tasks/write-x.md", "post");
  Task p = load("social/write-x");
  ASSERT_TRUE(p.SavePrompt("casual").ok());
  EXPECT_EQ(read("user/plugins/social/prompts/write-x.md"), "casual\n");
  EXPECT_EQ(p.PromptFile, "user/plugins/social/prompts/write-x.md");
}

TEST_F(Tasks, SaveBodyKeepsTheFrontMatter) {
  put("tasks/a.md", "---\nname: A\n--- trailing\nold body\n");
  Task t = load("a");
  ASSERT_TRUE(t.SaveBody("  new body\n\n").ok());
  // The kept block "---\nname: A\n---" is followed by a blank line, the trimmed body and one line
  // break; " trailing" behind the closing marker is gone.
  EXPECT_EQ(read("tasks/a.md"), "---\nname: A\n---\n\nnew body\n");
  EXPECT_EQ(t.Body, "new body");
  struct stat st;
  ASSERT_EQ(::stat((root.path() / "tasks/a.md").c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(load("a").Name, "A");

  put("tasks/b.md", "plain");
  Task b = load("b");
  ASSERT_TRUE(b.SaveBody("other").ok());
  // Without front matter there is no leading blank line either, only the body and its line break.
  EXPECT_EQ(read("tasks/b.md"), "other\n");
}

TEST_F(Tasks, ListOrder) {
  EXPECT_TRUE(listed().empty());
  put("tasks/b.md", "b");
  put("tasks/a.md", "a");
  // Sorting goes by character code, so capitals come before small letters and "UPPER" precedes
  // "a".
  put("tasks/UPPER.md", "u");
  // The next four entries must all be skipped: another extension, a space in the id, an extension
  // in capitals, and a folder whose name ends in .md.
  put("tasks/notes.txt", "no");
  put("tasks/has space.md", "no");
  put("tasks/shout.MD", "no");
  put("tasks/dir.md/x", "no");
  put("plugins/social/plugin.json", "{}");
  put("plugins/social/tasks/write-x.md", "x");
  put("plugins/blog/plugin.json", "{}");
  put("plugins/blog/tasks/draft.md", "d");
  // Without a plugin.json the plugin does not count as installed and its task is not listed,
  // although Load by id does not ask for that file.
  put("plugins/bare/tasks/hidden.md", "not installed");
  EXPECT_EQ(listed(), (std::vector<std::string>{"UPPER", "a", "b", "blog/draft", "social/write-x"}));
}

// Task and prompt files are project input: a link out of the project is
// neither read nor written through.
TEST_F(Tasks, LinksOutOfTheProject) {
  testkit::TempDir elsewhere{"pelmar-tasks-out"};
  elsewhere.Write("secret.md", "---\nname: secret\n---\nkeep out");
  elsewhere.Write("prompt.md", "outside prompt");
  // Creating a symlink does not create its parent folder, so the folder has to be there first.
  fs::create_directories(root.path() / "tasks");
  fs::create_symlink(elsewhere.path() / "secret.md", root.path() / "tasks/leak.md");
  auto leak = Load(root.str(), "leak");
  ASSERT_FALSE(leak.ok());
  EXPECT_EQ(leak.error().Message(), "tasks/leak.md points outside the project folder");
  EXPECT_TRUE(listed().empty());

  put("tasks/ok.md", "fine");
  fs::create_directories(root.path() / "prompts");
  fs::create_symlink(elsewhere.path() / "prompt.md", root.path() / "prompts/ok.md");
  Task t = load("ok");
  // A default prompt that leads outside is treated as absent; the task itself still loads.
  EXPECT_FALSE(t.HasDefault);
  EXPECT_EQ(t.Prompt, "");

  // A link inside the project is followed.
  put("shared/task.md", "shared body");
  fs::create_symlink(root.path() / "shared/task.md", root.path() / "tasks/linked.md");
  EXPECT_EQ(load("linked").Body, "shared body");

  // The override folder leading out is refused, and nothing is written there.
  fs::create_symlink(elsewhere.path(), root.path() / "user");
  auto saved = t.SavePrompt("x");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind(), base::Kind::kRefused);
  // Saving makes missing folders, so this shows that the refusal came before any folder was made
  // behind the link.
  EXPECT_FALSE(fs::exists(elsewhere.path() / "prompts"));
}

}  // namespace
}  // namespace pelmar::tasks
