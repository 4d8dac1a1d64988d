// The assistant's skills: what its sessions get and the links a command-line
// chat puts into the project folder.
#include <filesystem>

#include <gtest/gtest.h>

#include "assistant/test_fixture.h"
#include "base/file.h"
#include "testkit/env.h"

namespace pelmar::assistant {
namespace {

namespace fs = std::filesystem;
using testengine::Script;
using testengine::Step;

class AssistantSkills : public AssistantFixture {
 protected:
  void SetUp() override {
    AssistantFixture::SetUp();
    fs::create_directories(cfg->Dir);
    ASSERT_TRUE(cfg->Update([](config::Settings& s) -> base::Status {
                     s.Backend = "demo";
                     config::LLM m;
                     m.ID = "cli:claude-code";
                     m.Provider = "claude-code";
                     m.Model = "claude-code";
                     s.Models = {m};
                     s.Active = m.ID;
                     return {};
                   })
                    .ok());
    project = cfg->BackendDir();
  }
  std::string project;
  testkit::ScopedEnv home{"HOME", dir.str("home")};
};

// A Claude Code chat links the session skills into the project's
// .claude/skills and keeps the folder out of git; the user's own folder of a
// skill's name stays as it is.
TEST_F(AssistantSkills, ClaudeCodeChatLinksSessionSkills) {
  fs::create_directories(project + "/.git/info");
  dir.Write("data/backends/demo/skills/orders/SKILL.md", "---\nname: orders\ndescription: O\n---\n");
  dir.Write("data/backends/demo/.claude/skills/orders/SKILL.md", "mine");
  auto a = root({{"claude-code", Script{false, {{Step::kText, "ok"}}, nullptr, {}}}});
  ASSERT_TRUE(a->InstallSkills().ok());
  ASSERT_TRUE(a->SendChatContent(ctx, "c", "u1", false, {hoxel::acp::ContentBlock::Text("hi")}).ok());
  a->WaitTurn(ctx, "c");
  EXPECT_EQ(fs::read_symlink(project + "/.claude/skills/pelmar"), fs::path(cfg->Dir) / "builtin-skills/pelmar");
  EXPECT_EQ(*base::ReadFile(project + "/.claude/skills/orders/SKILL.md"), "mine");
  EXPECT_EQ(*base::ReadFile(project + "/.git/info/exclude"), "/.claude/\n");
  a->Reset();
}

// The built-in engine's sessions get the switched-on skills; a skill only in
// the user's own ~/.claude/skills is listed, never given.
TEST_F(AssistantSkills, SessionsGetTheSwitchedOnSkills) {
  dir.Write("data/skills/good/SKILL.md", "---\nname: good\ndescription: G\n---\n");
  dir.Write("home/.claude/skills/x/SKILL.md", "---\nname: x\ndescription: X\n---\n");
  auto a = root();
  ASSERT_TRUE(a->InstallSkills().ok());
  ASSERT_TRUE(a->SetSkillEnabled("good", false).ok());
  auto given = [&] {
    std::vector<std::string> out;
    for (const auto& s : a->nativeOptions().Skills("", {})) out.push_back(s.Name);
    return out;
  };
  EXPECT_EQ(given(), (std::vector<std::string>{"pelmar"}));
  ASSERT_TRUE(a->SetSkillEnabled("good", true).ok());
  EXPECT_EQ(given(), (std::vector<std::string>{"pelmar", "good"}));
  // Only the installed skill's files go to a node.
  node::NodeACPArgs shipped = a->NodeACPArgsFor("codex", "demo");
  EXPECT_EQ(shipped.Engine, "codex");
  EXPECT_EQ(shipped.Project, "demo");
  ASSERT_EQ(shipped.Skills.size(), 1u);
  EXPECT_EQ(shipped.Skills.begin()->first, "good/SKILL.md");
  agent::SkillLists lists = a->ListSkills();
  ASSERT_EQ(lists.local.size(), 1u);
  EXPECT_EQ(lists.local[0].name, "x");
  EXPECT_FALSE(lists.local[0].enabled);
}

}  // namespace
}  // namespace pelmar::assistant
