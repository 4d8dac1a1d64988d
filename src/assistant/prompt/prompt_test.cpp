/*
 * Checks the composed prompts and their sections against real files in a temporary folder, mostly
 * by looking for headings and phrases that belong to one section. The first two tests go through
 * systemPrompt, one for each mode; the others call the section functions and replaceWord directly.
 * Several tests change one input or file at a time and compose again, so their later expectations
 * depend on the steps before them. The expected phrases are copied from the fixed texts, so
 * rewording those texts means changing them here too.
 */
#include "assistant/prompt/prompt.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace pelmar::assistant {
namespace {

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(SystemPrompt, ProjectPromptSections) {
  testkit::TempDir dir;
  dir.Write("proj/INSTRUCTIONS.md", "  answer in haiku  \n");
  dir.Write("proj/PELMAR.md", "pelmar notes");
  dir.Write("proj/VELMONT.md", "velmont notes");
  PromptInput in;
  in.DataDir = dir / "data";
  in.Locale = "en";
  in.ProjectDir = dir / "proj";
  in.WorkspaceID = "demo";
  in.WorkFilesDir = dir / "work";

  const std::string p = systemPrompt(in);
  // rfind with position 0 can match only at the start, so this checks that the prompt begins with
  // the phrase.
  EXPECT_EQ(p.rfind("你是 Pelmar 里的助手", 0), 0u);
  EXPECT_TRUE(has(p, "\n\n界面语言：English（用户在 Pelmar 设置里选的，或跟随系统）。"));
  EXPECT_TRUE(has(p, "## 你在用户的电脑上"));
  EXPECT_FALSE(has(p, "## 你在服务器上"));
  EXPECT_FALSE(has(p, "## lumbra"));
  EXPECT_FALSE(has(p, "对用户来说，这个程序叫"));
  EXPECT_TRUE(has(p, "## 工作文件放哪"));
  EXPECT_TRUE(has(p, "`" + in.WorkFilesDir + "`"));
  EXPECT_FALSE(has(p, "对象存储"));
  EXPECT_TRUE(has(p, "\n\n## 项目（PELMAR.md）\npelmar notes"));
  // Both notes files exist, so this shows that PELMAR.md is taken and VELMONT.md is not added to
  // it.
  EXPECT_FALSE(has(p, "velmont notes"));
  EXPECT_TRUE(has(p, "## 用户的要求（INSTRUCTIONS.md）\n"));
  // The heading text ends with a blank line, so finding the answer directly after two line breaks
  // proves that its leading spaces were trimmed.
  EXPECT_TRUE(has(p, "\n\nanswer in haiku"));
  EXPECT_TRUE(has(p, in.DataDir + "/builtin-skills/pelmar/"));
  EXPECT_TRUE(has(p, "request_user_input"));
  // The order of the sections.
  std::vector<size_t> at;
  // Each heading's first position is collected in the expected order. A heading that is not found
  // gives npos, the largest size_t, which breaks the sort when a found one follows it.
  for (std::string_view h : {"## 规则", "界面语言：", "## 你在用户的电脑上", "## 工作文件放哪", "## 项目（",
                             "## 用户的要求", "## Skill 目录"})
    at.push_back(p.find(h));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

  // The same input is reused with the server settings; "fr" shows that a locale other than "en"
  // falls back to Chinese.
  in.Locale = "fr";
  in.Server = true;
  in.PlatformConnected = true;
  in.EditionName = "Acme";
  in.EditionWorkspace = true;  // a server deployment never gets the workspace prompt
  in.StorageKind = "s3";
  in.StorageWhere = "s3://bucket/team";
  const std::string s = systemPrompt(in);
  EXPECT_TRUE(has(s, "界面语言：中文"));
  EXPECT_TRUE(has(s, "## 你在服务器上"));
  EXPECT_TRUE(has(s, "`" + in.DataDir + "/tools`"));
  EXPECT_FALSE(has(s, "## 你在用户的电脑上"));
  EXPECT_TRUE(has(s, "## lumbra\n用户登录了 Lumbra 账号"));
  EXPECT_TRUE(has(s, "对用户来说，这个程序叫 Acme，"));
  EXPECT_TRUE(has(s, "数据目录是 `" + in.DataDir + "`"));
  EXPECT_TRUE(has(s, "s3://bucket/team"));
}

TEST(SystemPrompt, WorkspacePrompt) {
  testkit::TempDir dir;
  dir.Write("proj/INSTRUCTIONS.md", "be brief");
  dir.Write("proj/PELMAR.md", "notes");
  PromptInput in;
  in.DataDir = dir / "data";
  in.ProjectDir = dir / "proj";
  in.WorkspaceID = "ws";
  in.WorkFilesDir = dir / "work";
  in.EditionName = "Acme";
  in.EditionWorkspace = true;
  in.MainViewURL = "https://site.example";
  in.PlatformConnected = true;
  // A task, a notes file and a work folder are all supplied, so their absence below comes from the
  // mode and not from missing input.
  in.Tasks = {{"周报", "tasks/weekly.md", "", ""}};

  const std::string p = systemPrompt(in);
  EXPECT_EQ(p, workspaceSystemPrompt(in));
  EXPECT_EQ(p.rfind("你是 Acme 里的助手。窗口左边是用户工作的站点（https://site.example）", 0), 0u);
  EXPECT_TRUE(has(p, "工作目录 `" + in.ProjectDir + "`"));
  // This heading and the next come from the tail of the base prompt, which the workspace opening
  // borrows.
  EXPECT_TRUE(has(p, "## 画图"));
  EXPECT_TRUE(has(p, "## 给用户看本机的图片、视频、音频、PDF"));
  EXPECT_TRUE(has(p, "界面语言：中文（用户在设置里选的，或跟随系统）。"));
  EXPECT_TRUE(has(p, "lumbra pull"));
  EXPECT_TRUE(has(p, "## 用户的要求（INSTRUCTIONS.md）"));
  EXPECT_TRUE(has(p, "git clone --depth 1"));
  for (std::string_view absent :
       {"## 你在用户的电脑上", "## 工作文件放哪", "## 项目（", "## 项目的任务", "## 规则\n- Pelmar"})
    EXPECT_FALSE(has(p, absent)) << absent;

  in.MainViewURL.clear();
  // With no address the brackets around it go too, so the comma follows the word for site
  // directly.
  EXPECT_EQ(workspacePrompt(in).rfind("你是 Acme 里的助手。窗口左边是用户工作的站点，", 0), 0u);
}

TEST(SystemPrompt, ProjectFiles) {
  testkit::TempDir dir;
  const std::string proj = dir / "p";
  EXPECT_EQ(instructions(""), "");
  EXPECT_EQ(instructions(proj), "");  // no file
  dir.Write("p/INSTRUCTIONS.md", " \n\t ");
  EXPECT_EQ(instructions(proj), "");
  // The file holds 8002 code points, but the two line breaks are trimmed first, which leaves
  // exactly 8000: the limit itself is not too long.
  dir.Write("p/INSTRUCTIONS.md", "\n" + std::string(7999, 'a') + "一\n");
  EXPECT_TRUE(has(instructions(proj), std::string(7999, 'a') + "一"));
  EXPECT_FALSE(has(instructions(proj), "太长"));
  // Now 8001 code points remain, so only "二" is dropped. The kept part is 8002 bytes long, which
  // shows that the limit counts characters and not bytes.
  dir.Write("p/INSTRUCTIONS.md", std::string(7999, 'a') + "一二");
  const std::string cutText = instructions(proj);
  EXPECT_TRUE(has(cutText, std::string(7999, 'a') + "一\n…（太长，后面截掉了，完整的看工作目录的 INSTRUCTIONS.md）"));
  EXPECT_FALSE(has(cutText, "二"));

  EXPECT_EQ(workspaceNotes(""), "");
  EXPECT_TRUE(has(workspaceNotes(proj), "## 项目\n这个项目还没有 VELMONT.md。"));
  dir.Write("p/VELMONT.md", "  old notes \n");
  EXPECT_EQ(workspaceNotes(proj), "\n\n## 项目（VELMONT.md）\nold notes");
  // An empty PELMAR.md still takes precedence over the VELMONT.md written above and gives a
  // heading with nothing under it.
  dir.Write("p/PELMAR.md", "");
  EXPECT_EQ(workspaceNotes(proj), "\n\n## 项目（PELMAR.md）\n");
  dir.Write("p/PELMAR.md", std::string(8001, 'n'));
  EXPECT_EQ(workspaceNotes(proj), "\n\n## 项目（PELMAR.md）\n" + std::string(8000, 'n') +
                                      "\n…（太长，后面截掉了，完整的看工作目录的 PELMAR.md）");
}

TEST(SystemPrompt, TasksAndPlugins) {
  testkit::TempDir dir;
  const std::string proj = dir / "p";
  EXPECT_EQ(projectTasks(proj, {}), "");
  EXPECT_EQ(projectTasks("", {{"a", "tasks/a.md", "", ""}}), "");
  // The first task has neither a writing file nor a description, so its line ends at the closing
  // bracket; the second shows both optional parts.
  const std::string tasks = projectTasks(
      proj, {{"日报", "tasks/daily.md", "", ""}, {"周报", "tasks/weekly.md", "prompts/weekly.md", "每周一汇总"}});
  EXPECT_TRUE(has(tasks, "## 项目的任务（tasks/）\n"));
  EXPECT_TRUE(
      has(tasks, "\n- 日报（tasks/daily.md）\n- 周报（tasks/weekly.md；写法 prompts/weekly.md）：每周一汇总\n"));

  EXPECT_EQ(projectPlugins(proj), "");
  // The name is given per language and the description as a plain string; both forms must reach
  // the list.
  dir.Write("p/plugins/crm/plugin.json", R"({"name":{"zh":"客户","en":"CRM"},"description":"Customers"})");
  dir.Write("p/plugins/bare/plugin.json", "{}");
  // Neither a folder name with a capital letter nor a folder without plugin.json is listed as a
  // plugin.
  dir.Write("p/plugins/Bad/plugin.json", "{}");
  dir.Write("p/plugins/nojson/x.txt", "");
  const std::string plugins = projectPlugins(proj);
  EXPECT_TRUE(has(plugins, "## 项目装的插件（plugins/）\n"));
  // The plugin whose plugin.json is an empty object is shown under its id, and the list is in id
  // order although crm was written first.
  EXPECT_TRUE(has(plugins, "\n- bare：bare\n- crm：客户。Customers\n"));
  EXPECT_FALSE(has(plugins, "Bad"));
  EXPECT_FALSE(has(plugins, "nojson"));
}

TEST(SystemPrompt, EditionAndWorkFiles) {
  EXPECT_EQ(editionPrompt("Pelmar", "/d"), "");
  EXPECT_EQ(editionPrompt("Acme", "/d").rfind("\n\n对用户来说，这个程序叫 Acme，", 0), 0u);
  EXPECT_TRUE(has(editionPrompt("Acme", "/d"), "数据目录是 `/d`"));

  PromptInput in;
  in.ProjectDir = "/p";
  in.DataDir = "/d";
  in.WorkFilesDir = "/w";
  // The section needs both the project id and the work folder; each is left empty in turn.
  EXPECT_EQ(workFilesPrompt(in), "");  // no workspace id
  in.WorkspaceID = "x";
  in.WorkFilesDir.clear();
  EXPECT_EQ(workFilesPrompt(in), "");
  in.WorkFilesDir = "/w";
  in.StorageKind = "disk";
  EXPECT_FALSE(has(workFilesPrompt(in), "对象存储"));
  in.StorageKind = "s3";
  in.StorageWhere = "s3://b/p";
  EXPECT_TRUE(has(workFilesPrompt(in), "**这个工作文件夹不在服务器的磁盘上，而在对象存储 `s3://b/p` 里"));
}

TEST(SystemPrompt, ReplaceWord) {
  struct Case {
    std::string in, want;
  };
  // Full-width brackets, backquotes and spaces are boundaries, while Chinese characters, "é",
  // digits and "_" are part of a word. So "用request_user_input" stays as it is and the spaced form
  // is replaced.
  const Case cases[] = {
      {"request_user_input", "ask_user"},
      {"用 request_user_input 问", "用 ask_user 问"},
      {"（request_user_input）。", "（ask_user）。"},
      {"`request_user_input`, request_user_input!", "`ask_user`, ask_user!"},
      {"request_user_input_x", "request_user_input_x"},
      {"xrequest_user_input", "xrequest_user_input"},
      {"request_user_input2", "request_user_input2"},
      {"用request_user_input", "用request_user_input"},
      {"request_user_input问", "request_user_input问"},
      {"érequest_user_input", "érequest_user_input"},
      {"request_user_input request_user_inputs request_user_input", "ask_user request_user_inputs ask_user"},
  };
  for (const Case& c : cases) EXPECT_EQ(replaceWord(c.in, "request_user_input", "ask_user"), c.want) << c.in;
  // The empty word must return the text unchanged instead of matching between the characters.
  EXPECT_EQ(replaceWord("a b", "", "x"), "a b");
  EXPECT_EQ(replaceWord("a b", "a", "a"), "a b");
}

}  // namespace
}  // namespace pelmar::assistant
