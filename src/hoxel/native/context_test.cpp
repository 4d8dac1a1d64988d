// What keeps long conversations working: the system prompt with its
// instruction files and memory section, compaction, one-shot completion and
// session titles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "hoxel/native/engine_fixture.h"
#include "hoxel/native/prompt.h"
#include "hoxel/native/session.h"
#include "testkit/temp_dir.h"

namespace hoxel::native {
namespace {

namespace fs = std::filesystem;
namespace json = pelmar::base::json;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The system prompt of a recorded Chat Completions request.
std::string systemOf(const fakellm::Recorded& r) {
  auto v = json::Parse(r.body);
  if (!v.ok()) return "";
  for (const bj::value& m : v->at("messages").as_array())
    if (m.at("role") == "system") {
      if (m.at("content").is_string()) return std::string(m.at("content").as_string());
      std::string out;
      for (const bj::value& p : m.at("content").as_array()) out += std::string(p.at("text").as_string());
      return out;
    }
  return "";
}

// The text of the last user message of a recorded request.
std::string lastUserText(const fakellm::Recorded& r) {
  auto v = json::Parse(r.body);
  if (!v.ok()) return "";
  std::string out;
  for (const bj::value& m : v->at("messages").as_array()) {
    if (m.at("role") != "user") continue;
    if (m.at("content").is_string()) {
      out = std::string(m.at("content").as_string());
      continue;
    }
    out.clear();
    for (const bj::value& p : m.at("content").as_array())
      if (p.at("type") == "text") out += std::string(p.at("text").as_string());
  }
  return out;
}

size_t at(const std::string& hay, const std::string& needle) {
  size_t p = hay.find(needle);
  EXPECT_NE(p, std::string::npos) << "missing: " << needle.substr(0, 200);
  return p;
}

// --- system prompt ---

TEST_F(Engine, SystemPromptNamesTheEnvironmentAndInstructionFilesRootFirst) {
  const std::string root = dir / "repo";
  const std::string cwd = root + "/a/b";
  fs::create_directories(root + "/.git");
  put(root + "/AGENTS.md", "root agents rules\n");
  put(root + "/CLAUDE.md", std::string(50000, 'c'));
  put(root + "/a/AGENTS.md", "middle rules");
  put(cwd + "/AGENTS.md", "  cwd rules  \n");
  put(cwd + "/CLAUDE.md", "  cwd rules  \n");  // the same text: taken once
  put(dir / "AGENTS.md", "outside the repository");
  const std::string sid = newSession({}, cwd);
  auto r = client->Prompt(ctx, prompt(sid, "hi"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string sys = systemOf(reqs[0]);
  EXPECT_EQ(sys.rfind("You are a coding agent running inside Hoxel", 0), 0u);
  at(sys, "\n\n# Environment\n- Working directory: " + cwd + "\n- Git repository root: " + root + "\n");
  at(sys, "- Platform: linux/amd64, shell: ");
  at(sys, "- You are the model \"test-model\" (shown to the user as \"test-model\"), called through the \"fake\" API provider\n");
  const size_t a = at(sys, "\n# Instructions from " + root + "/AGENTS.md\n\nroot agents rules\n");
  const size_t c = at(sys, "\n# Instructions from " + root + "/CLAUDE.md\n\n" + std::string(40000, 'c') + "\n[truncated]\n");
  const size_t m = at(sys, "\n# Instructions from " + root + "/a/AGENTS.md\n\nmiddle rules\n");
  const size_t w = at(sys, "\n# Instructions from " + cwd + "/AGENTS.md\n\ncwd rules\n");
  EXPECT_LT(a, c);
  EXPECT_LT(c, m);
  EXPECT_LT(m, w);
  EXPECT_EQ(sys.find(cwd + "/CLAUDE.md"), std::string::npos);
  EXPECT_EQ(sys.find("outside the repository"), std::string::npos);
  // Memory and the chat-view note follow.
  const memoryDirs md = memoryFor(dir.str(), cwd);
  EXPECT_LT(w, at(sys, "\n# Memory\n"));
  at(sys, "- Project (about this project only): " + md.project + "\n");
  at(sys, "\n## Your project memory index (" + md.project + "/MEMORY.md)\n(empty — nothing saved yet)\n");
  at(sys, "a GUI for coding agents");

  // Outside any repository only the folder itself is searched.
  const std::string plain = dir / "plain/x";
  put(plain + "/AGENTS.md", "plain rules");
  put(dir / "plain/AGENTS.md", "parent rules");
  fake.Reset();
  ASSERT_TRUE(client->Prompt(ctx, prompt(newSession({}, plain), "hi")).ok());
  const std::string sys2 = systemOf(fake.Requests().at(0));
  at(sys2, "- Working directory: " + plain + "\n- Not a git repository\n");
  at(sys2, "plain rules");
  EXPECT_EQ(sys2.find("parent rules"), std::string::npos);
}

std::shared_ptr<session> bare(Agent& a, const std::string& cwd) {
  sessionMeta m;
  m.Cwd = cwd;
  return std::make_shared<session>(&a, "s-1", std::vector<entry>{}, m);
}

TEST(SystemPrompt, HooksSkillsRoleAndSwitches) {
  pelmar::testkit::TempDir dir("native-prompt");
  put(dir / "w/AGENTS.md", "project rules");
  Options opt;
  opt.Dir = dir / "agent";
  opt.Prompt = "  You review code.  ";
  opt.SystemPrompt = [](const std::string& sid, const std::string&, const bj::object&) { return " \n\t" + sid.substr(0, 0); };
  opt.AppendPrompt = [](const std::string& sid, const std::string& cwd, const bj::object&) {
    return "  for " + sid + " in " + cwd + "  ";
  };
  opt.Skills = [](const std::string&, const bj::object&) {
    return std::vector<Skill>{{"deploy", "Ship it\nto  production " + std::string(400, 'x'), "/skills/deploy"}};
  };
  opt.NoMemory = true;
  Agent a(opt);
  const std::string cwd = dir / "w";
  const std::string sys = a.systemPrompt(*bare(a, cwd), cwd, std::nullopt);
  // A blank base leaves the environment first; no chat-view note with a hook.
  EXPECT_EQ(sys.rfind("\n\n# Environment\n- Working directory: " + cwd + "\n", 0), 0u) << sys;
  EXPECT_EQ(sys.find("You are the model"), std::string::npos);
  EXPECT_EQ(sys.find("GUI for coding agents"), std::string::npos);
  EXPECT_EQ(sys.find("# Memory"), std::string::npos);
  const size_t i = at(sys, "project rules");
  const std::string desc = oneLine("Ship it to production " + std::string(400, 'x'), 300);
  const size_t k = at(sys, "\n# Skills\nSkills are packaged instructions for specific tasks.");
  at(sys, "- deploy: " + desc + " (/skills/deploy/SKILL.md)\n");
  EXPECT_EQ(desc.size(), 300 + std::string("…").size());
  EXPECT_LT(i, k);
  EXPECT_NE(sys.find("\nYou review code.\n\nfor s-1 in " + cwd + "\n"), std::string::npos) << sys;
  EXPECT_EQ(sys.substr(sys.size() - 1), "\n");

  opt.NoInstructionFiles = true;
  opt.SystemPrompt = nullptr;
  opt.NoMemory = false;
  Agent b(opt);
  const std::string sys2 = b.systemPrompt(*bare(b, cwd), cwd, std::nullopt);
  EXPECT_EQ(sys2.find("project rules"), std::string::npos);
  at(sys2, "# How to work\n");
  EXPECT_LT(at(sys2, "\n# Memory\n"), at(sys2, "GUI for coding agents"));
}

// --- memory ---

TEST(Memory, FoldersAreNamedAfterTheProject) {
  pelmar::testkit::TempDir dir("native-memory");
  fs::create_directories(dir / "Repo One/.git");
  fs::create_directories(dir / "Repo One/sub/deeper");
  const std::string root = dir / "memroot";
  const memoryDirs a = memoryFor(root, dir / "Repo One/sub/deeper");
  const memoryDirs b = memoryFor(root, dir / "Repo One");
  EXPECT_EQ(a.global, root + "/memory/global");
  EXPECT_EQ(a.project, b.project);
  EXPECT_TRUE(a.project.ends_with("-Repo-One")) << a.project;
  EXPECT_EQ(a.project.find("/memory/projects/"), root.size());

  struct {
    std::string base, slug;
  } cases[] = {
      {"/srv/my app", "srv-my-app"},
      {"/--//..", "root"},
      {"/", "root"},
  };
  for (const auto& c : cases) EXPECT_EQ(memoryFor(root, c.base).project, root + "/memory/projects/" + c.slug) << c.base;
  // A slug over 100 bytes: its last 90 bytes, "-" and 8 hex digits of the path's digest.
  const std::string longBase = "/" + std::string(149, 'x');
  const std::string name = fs::path(memoryFor(root, longBase).project).filename().string();
  EXPECT_EQ(name.size(), 99u);
  EXPECT_EQ(name.substr(0, 91), std::string(90, 'x') + "-");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 91), std::string::npos);
  EXPECT_TRUE(memoryFor(root, "").project.empty());
}

TEST(Memory, SectionShowsBothIndexesCutAtACharacter) {
  pelmar::testkit::TempDir dir("native-memory");
  memoryDirs m{dir / "g", dir / "p"};
  std::string big;
  while (big.size() < 30000) big += "记忆";  // 3 bytes a character
  put(m.global + "/MEMORY.md", "\n  - [Tea](tea.md) — likes green tea  \n");
  put(m.project + "/MEMORY.md", big);
  const std::string s = memorySection(m);
  EXPECT_EQ(s.rfind("# Memory\nYou have a persistent, file-based memory", 0), 0u);
  at(s, "- Global (about the user, applies everywhere): " + m.global + "\n");
  at(s, "\n## Your global memory index (" + m.global + "/MEMORY.md)\n- [Tea](tea.md) — likes green tea\n");
  const size_t p = at(s, "\n## Your project memory index (" + m.project + "/MEMORY.md)\n");
  const std::string tail = "\n[index truncated: it is too long — merge or delete entries]\n";
  ASSERT_TRUE(s.ends_with(tail));
  const std::string kept = s.substr(p, s.size() - tail.size() - p);
  const size_t body = kept.size() - kept.find(")\n") - 2;
  EXPECT_LE(body, 25000u);
  EXPECT_EQ(body % 3, 0u);  // whole characters
  EXPECT_GT(body, 25000u - 3);
  const std::string none = memorySection(memoryDirs{dir / "g2", ""});
  at(none, "- Project (about this project only): (none: no working directory)\n");
  EXPECT_EQ(none.find("project memory index"), std::string::npos);
  at(none, "(empty — nothing saved yet)");
}

TEST(Memory, FilesAndCardTitles) {
  memoryDirs m{"/d/memory/global", "/d/memory/projects/p"};
  EXPECT_TRUE(m.inMemory("/d/memory/global/Tea.MD"));
  EXPECT_FALSE(m.inMemory("/d/memory/global/tea.txt"));
  EXPECT_FALSE(m.inMemory("/d/memory/global"));
  EXPECT_FALSE(memoryDirs{}.inMemory("/d/memory/global/tea.md"));
  EXPECT_EQ(memoryTitle(m, "/d/memory/global/green-tea.md"), "Remember (global): green-tea");
  EXPECT_EQ(memoryTitle(m, "/d/memory/projects/p/MEMORY.md"), "Update project memory index");
  EXPECT_EQ(memoryRequest("").rfind("Show me what you remember across conversations", 0), 0u);
  EXPECT_EQ(memoryRequest("forget tea"),
            "About your long-term memory: forget tea\n\n(Act on this by reading / writing / deleting files in your "
            "memory directories as described in your instructions, then tell me what changed.)");
}

TEST_F(Engine, MemoryWritesRunUnaskedUnderTheirTitleAndMemoryCommandReachesTheModel) {
  const memoryDirs m = memoryFor(dir.str(), dir.str());
  const std::string path = m.global + "/green-tea.md";
  const std::string sid = newSession();
  bj::object args{{"path", path}, {"content", "likes green tea"}};
  ASSERT_TRUE(fake.Queue(json::Write(bj::object{
                  {"steps", bj::array{bj::object{{"tool", bj::object{{"id", "c1"}, {"name", "write"},
                                                                      {"args", bj::array{json::Write(args)}}}}}}}}))
                  .ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"saved"}]})").ok());
  auto r = client->Prompt(ctx, prompt(sid, "remember I like green tea"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(rec.asked.empty());
  auto cards = rec.of("tool_call");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].update.Str("title"), "Remember (global): green-tea");
  std::ifstream f(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "likes green tea");

  fake.Reset();
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "  /memory forget tea ")).ok());
  EXPECT_EQ(lastUserText(fake.Requests().at(0)), memoryRequest("forget tea"));
}

}  // namespace
}  // namespace hoxel::native
