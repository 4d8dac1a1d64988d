// What keeps long conversations working: the system prompt with its
// instruction files and memory section, compaction, one-shot completion and
// session titles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "hoxel/native/compact.h"
#include "hoxel/native/complete.h"
#include "hoxel/native/context_fixture.h"
#include "hoxel/native/engine_fixture.h"
#include "hoxel/native/prompt.h"
#include "hoxel/native/session.h"
#include "hoxel/native/shown_texts.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace hoxel::native {
namespace {

namespace fs = std::filesystem;
namespace json = pelmar::base::json;
using pelmar::testkit::WriteFile;

using namespace context_testing;

// --- system prompt ---

TEST_F(Engine, SystemPromptNamesTheEnvironmentAndInstructionFilesRootFirst) {
  const std::string root = dir / "repo";
  const std::string cwd = root + "/a/b";
  fs::create_directories(root + "/.git");
  WriteFile(root + "/AGENTS.md", "root agents rules\n");
  // Longer than the prompt takes from one file: the check below expects 40000 characters and then
  // the truncation mark.
  WriteFile(root + "/CLAUDE.md", std::string(50000, 'c'));
  WriteFile(root + "/a/AGENTS.md", "middle rules");
  WriteFile(cwd + "/AGENTS.md", "  cwd rules  \n");
  WriteFile(cwd + "/CLAUDE.md", "  cwd rules  \n");  // the same text: taken once
  // Lies one folder above the repository root, where the search must not reach.
  WriteFile(dir / "AGENTS.md", "outside the repository");
  const std::string sid = newSession({}, cwd);
  auto r = client->Prompt(ctx, prompt(sid, "hi"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string sys = systemOf(reqs[0]);
  // rfind with position 0 can match only at the start, so this tests a prefix without searching
  // the whole prompt.
  EXPECT_EQ(sys.rfind("You are a coding agent running inside Hoxel", 0), 0u);
  at(sys, "\n\n# Environment\n- Working directory: " + cwd + "\n- Git repository root: " + root + "\n");
  at(sys, "- Platform: linux/amd64, shell: ");
  at(sys,
     "- You are the model \"test-model\" (shown to the user as \"test-model\"), called through the \"fake\" API "
     "provider\n");
  const size_t a = at(sys, "\n# Instructions from " + root + "/AGENTS.md\n\nroot agents rules\n");
  const size_t c =
      at(sys, "\n# Instructions from " + root + "/CLAUDE.md\n\n" + std::string(40000, 'c') + "\n[truncated]\n");
  const size_t m = at(sys, "\n# Instructions from " + root + "/a/AGENTS.md\n\nmiddle rules\n");
  const size_t w = at(sys, "\n# Instructions from " + cwd + "/AGENTS.md\n\ncwd rules\n");
  // The order runs from the root down to the working folder, with AGENTS.md before CLAUDE.md in
  // the same folder.
  EXPECT_LT(a, c);
  EXPECT_LT(c, m);
  EXPECT_LT(m, w);
  // Looks for the path and not the text: the text is rightly present once, under AGENTS.md, so
  // only the path shows whether the duplicate was added.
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
  WriteFile(plain + "/AGENTS.md", "plain rules");
  WriteFile(dir / "plain/AGENTS.md", "parent rules");
  // Clears the recorded requests, so that index 0 below is the request of the second session.
  fake.Reset();
  ASSERT_TRUE(client->Prompt(ctx, prompt(newSession({}, plain), "hi")).ok());
  const std::string sys2 = systemOf(fake.Requests().at(0));
  at(sys2, "- Working directory: " + plain + "\n- Not a git repository\n");
  at(sys2, "plain rules");
  EXPECT_EQ(sys2.find("parent rules"), std::string::npos);
}

TEST_F(Engine, RepositoryMadeOrRemovedDuringAChatIsSeenAtTheNextTurn) {
  const std::string top = dir / "work";
  const std::string cwd = top + "/app";
  WriteFile(top + "/AGENTS.md", "repository rules");
  WriteFile(cwd + "/AGENTS.md", "app rules");
  const std::string sid = newSession({}, cwd);
  auto turn = [&] {
    // Both the reset and the shared session id matter: index 0 is then this turn's request, and
    // any change in the prompt comes from the folder, not from a new session.
    fake.Reset();
    auto r = client->Prompt(ctx, prompt(sid, "hi"));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return systemOf(fake.Requests().at(0));
  };
  std::string sys = turn();
  at(sys, "- Not a git repository\n");
  // The parent's file exists from the start but is ignored while there is no repository to reach
  // up through.
  EXPECT_EQ(sys.find("repository rules"), std::string::npos);

  // `git init` one folder up, mid-chat: the root, the instruction files up
  // to it and the project memory named after it all follow.
  fs::create_directories(top + "/.git");
  sys = turn();
  at(sys, "- Git repository root: " + top + "\n");
  at(sys, "repository rules");
  at(sys, "- Project (about this project only): " + memoryFor(dir.str(), top, top).project + "\n");

  // Removing the folder has to undo the effect as well, which shows that the root is looked up
  // again and not remembered from the turn before.
  fs::remove_all(top + "/.git");
  sys = turn();
  at(sys, "- Not a git repository\n");
  EXPECT_EQ(sys.find("repository rules"), std::string::npos);
}

// Builds a session directly, with no client or stored file, for tests that only need the prompt
// text. The id "s-1" appears again in the text expected from the AppendPrompt hook.
std::shared_ptr<session> bare(Agent& a, const std::string& cwd) {
  sessionMeta m;
  m.Cwd = cwd;
  return std::make_shared<session>(&a, "s-1", std::vector<entry>{}, m);
}

TEST(SystemPrompt, HooksSkillsRoleAndSwitches) {
  pelmar::testkit::TempDir dir("native-prompt");
  WriteFile(dir / "w/AGENTS.md", "project rules");
  Options opt;
  opt.Dir = dir / "agent";
  opt.Prompt = "  You review code.  ";
  opt.SystemPrompt = [](const std::string& sid, const std::string&, const bj::object&) {
    // The zero-length substring adds nothing, so the hook returns only whitespace.
    return " \n\t" + sid.substr(0, 0);
  };
  opt.AppendPrompt = [](const std::string& sid, const std::string& cwd, const bj::object&) {
    return "  for " + sid + " in " + cwd + "  ";
  };
  opt.Skills = [](const std::string&, const bj::object&) {
    // The newline, the double space and the 400 filler letters check that a description is folded
    // to one line and then cut.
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
  const std::string desc = base::OneLine("Ship it to production " + std::string(400, 'x'), 300);
  const size_t k = at(sys, "\n# Skills\nSkills are packaged instructions for specific tasks.");
  at(sys, "- deploy: " + desc + " (/skills/deploy/SKILL.md)\n");
  // The text is ASCII, so 300 characters are 300 bytes, and the ellipsis adds its own UTF-8 bytes
  // on top.
  EXPECT_EQ(desc.size(), 300 + std::string("…").size());
  EXPECT_LT(i, k);
  // Both added texts lose their outer spaces and are separated by one blank line, Prompt first and
  // the hook's text after it.
  EXPECT_NE(sys.find("\nYou review code.\n\nfor s-1 in " + cwd + "\n"), std::string::npos) << sys;
  EXPECT_EQ(sys.substr(sys.size() - 1), "\n");

  opt.NoInstructionFiles = true;
  // With the hook removed, the built-in base text returns, which the "How to work" heading below
  // confirms.
  opt.SystemPrompt = nullptr;
  opt.NoMemory = false;
  // A second agent is made because the options are settled when an agent is created; the changes
  // above are meant for this one.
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
  // A folder deep inside the repository and its root must share one project memory, so both calls
  // have to end at the folder holding .git.
  const memoryDirs a = memoryFor(root, dir / "Repo One/sub/deeper");
  const memoryDirs b = memoryFor(root, dir / "Repo One");
  EXPECT_EQ(a.global, root + "/memory/global");
  EXPECT_EQ(a.project, b.project);
  EXPECT_TRUE(a.project.ends_with("-Repo-One")) << a.project;
  // The offset equals the length of root, so the projects folder sits directly under it.
  EXPECT_EQ(a.project.find("/memory/projects/"), root.size());

  // Slashes and spaces become dashes and the outer ones are dropped. A path with nothing left
  // after that is named "root".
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
  // 90 letters, one dash and 8 digits make 99 bytes.
  EXPECT_EQ(name.size(), 99u);
  EXPECT_EQ(name.substr(0, 91), std::string(90, 'x') + "-");
  // Starts at index 91, just past the letters and the dash, so only the digest part is checked for
  // being hexadecimal.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 91), std::string::npos);
  // Without a working directory there is no project to name, so the path stays empty.
  EXPECT_TRUE(memoryFor(root, "").project.empty());
}

TEST(Memory, SectionShowsBothIndexesCutAtACharacter) {
  pelmar::testkit::TempDir dir("native-memory");
  memoryDirs m{dir / "g", dir / "p"};
  std::string big;
  while (big.size() < 30000) big += "记忆";  // 3 bytes a character
  // The blank first line and the outer spaces must be gone in the section, where the entry follows
  // its heading directly.
  WriteFile(m.global + "/MEMORY.md", "\n  - [Tea](tea.md) — likes green tea  \n");
  WriteFile(m.project + "/MEMORY.md", big);
  const std::string s = memorySection(m);
  EXPECT_EQ(s.rfind("# Memory\nYou have a persistent, file-based memory", 0), 0u);
  at(s, "- Global (about the user, applies everywhere): " + m.global + "\n");
  at(s, "\n## Your global memory index (" + m.global + "/MEMORY.md)\n- [Tea](tea.md) — likes green tea\n");
  const size_t p = at(s, "\n## Your project memory index (" + m.project + "/MEMORY.md)\n");
  const std::string tail = "\n[index truncated: it is too long — merge or delete entries]\n";
  // Fatal on failure, because the length arithmetic below subtracts the tail and would wrap round
  // if it were missing.
  ASSERT_TRUE(s.ends_with(tail));
  const std::string kept = s.substr(p, s.size() - tail.size() - p);
  // Counts the bytes after the heading line; the 2 stands for the ")" and the newline that end it.
  const size_t body = kept.size() - kept.find(")\n") - 2;
  EXPECT_LE(body, 25000u);
  EXPECT_EQ(body % 3, 0u);  // whole characters
  // 25000 is not a multiple of 3, so the largest whole cut is 24999 bytes. The two bounds together
  // allow the cut to lose less than one character.
  EXPECT_GT(body, 25000u - 3);
  // A global folder without an index and no project folder: the section must still be built, with
  // the empty note for the first and no index for the second.
  const std::string none = memorySection(memoryDirs{dir / "g2", ""});
  at(none, "- Project (about this project only): (none: no working directory)\n");
  EXPECT_EQ(none.find("project memory index"), std::string::npos);
  at(none, "(empty — nothing saved yet)");
}

TEST(Memory, FilesAndCardTitles) {
  memoryDirs m{"/d/memory/global", "/d/memory/projects/p"};
  // The extension is compared without regard to case, while other extensions and the folder itself
  // do not count as memory files.
  EXPECT_TRUE(m.inMemory("/d/memory/global/Tea.MD"));
  EXPECT_FALSE(m.inMemory("/d/memory/global/tea.txt"));
  EXPECT_FALSE(m.inMemory("/d/memory/global"));
  // Empty folder paths must match nothing; treated as a prefix, an empty path would match every
  // file.
  EXPECT_FALSE(memoryDirs{}.inMemory("/d/memory/global/tea.md"));
  // The title shows the file name without its extension, and the index file has a title of its
  // own.
  EXPECT_EQ(memoryTitle(m, "/d/memory/global/green-tea.md"), base::Format(shown("Remember (global): %s"), "green-tea"));
  EXPECT_EQ(memoryTitle(m, "/d/memory/projects/p/MEMORY.md"), shown("Update project memory index"));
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
  // The arguments are written as JSON text first and then placed as a string in the step, so they
  // are encoded twice: the fake model sends them the way a model streams tool arguments.
  ASSERT_TRUE(
      fake
          .Queue(json::Write(bj::object{
              {"steps",
               bj::array{bj::object{
                   {"tool", bj::object{{"id", "c1"}, {"name", "write"}, {"args", bj::array{json::Write(args)}}}}}}}}))
          .ok());
  // Answers the second model call, the one made after the tool result has been returned.
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"saved"}]})").ok());
  auto r = client->Prompt(ctx, prompt(sid, "remember I like green tea"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // No permission request may have reached the client, although the tool writes a file.
  EXPECT_TRUE(rec.asked.empty());
  auto cards = rec.of("tool_call");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].update.Str("title"), base::Format(shown("Remember (global): %s"), "green-tea"));
  std::ifstream f(path);
  // Reads the file from disk, so the test covers the write itself and not only the card shown for
  // it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "likes green tea");

  fake.Reset();
  // The outer spaces show that the command is recognised and its argument trimmed before the
  // request is built.
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "  /memory forget tea ")).ok());
  EXPECT_EQ(lastUserText(fake.Requests().at(0)), memoryRequest("forget tea"));
}

// --- one-shot completion and titles ---

TEST(Titles, PromptAnswerAndCommandTest) {
  std::vector<std::string> ten;
  // Each text is 499 letters and a newline, 500 characters. Six make exactly the budget of 3000,
  // and a seventh would make 3500, so the texts of 'e' to 'j' remain.
  for (char c = 'a'; c < 'a' + 10; ++c) ten.push_back(std::string(499, c) + "\n");
  const std::string p = titlePrompt(ten);
  EXPECT_EQ(p.rfind("The <msgs> below are what the user said in a conversation with a coding agent, in order.", 0), 0u);
  const size_t open = at(p, "Output only the title, without quotes or a trailing period.\n\n<msgs>\n");
  std::string lines =
      p.substr(open + std::string("Output only the title, without quotes or a trailing period.\n\n<msgs>\n").size());
  std::string want;
  // The space before the newline is the message's own final newline, replaced by titlePrompt.
  for (char c = 'e'; c < 'a' + 10; ++c) want += "- " + std::string(499, c) + " \n";  // the newest six, oldest first
  EXPECT_EQ(lines, want + "</msgs>");
  // One long text is always taken, cut to 600 characters.
  std::string big;
  // 5000 characters are 15000 bytes here, so a cut made by bytes would give a different result
  // from the 600 characters expected.
  for (int i = 0; i < 5000; ++i) big += "题";
  std::string cut;
  for (int i = 0; i < 600; ++i) cut += "题";
  EXPECT_TRUE(titlePrompt({big}).ends_with("<msgs>\n- " + cut + "…\n</msgs>"));

  // Covers nested marks, an inner dot that must stay, answers refused for a line break or for
  // having nothing left, and the length limit from both sides: 80 characters pass and 81 do not.
  struct {
    std::string answer, title;
  } cleaned[] = {
      {"  “修复构建。”  ", "修复构建"},
      {"\"Fix the build.\"", "Fix the build"},
      {"「名前」", "名前"},
      {"'v1.2 release'", "v1.2 release"},
      {"two\nlines", ""},
      {"\"\"", ""},
      {std::string(81, 'x'), ""},
      {std::string(80, 'x'), std::string(80, 'x')},
  };
  for (const auto& c : cleaned) EXPECT_EQ(cleanTitle(c.answer), c.title) << c.answer;

  // The false cases are a path, a bare slash, a space right after the slash, a slash later in the
  // text and a newline inside the command word.
  struct {
    std::string text;
    bool command;
  } cmds[] = {{"/compact keep it", true}, {"  /clear ", true},    {"/tmp/x", false}, {"/", false}, {"/ x", false},
              {"hello /x", false},        {"/clear\nmore", false}};
  for (const auto& c : cmds) EXPECT_EQ(isCommand(c.text), c.command) << c.text;
}

TEST(Complete, ModelKeyAndEffort) {
  // Keeps a proxy set in the environment from catching the requests to the fake server on this
  // computer.
  pelmar::base::SetEnv("NO_PROXY", "127.0.0.1,localhost");
  fakellm::Server fake;
  ASSERT_TRUE(fake.Start().ok());
  Config cfg;
  // The default is the second model, so a result of "b" cannot come from falling back to the
  // first. Only "b" has a default effort and an output limit.
  ASSERT_TRUE(json::Decode(R"({"defaultModel":"p/b","providers":[{"id":"p","baseUrl":")" + fake.URL() +
                               R"(","models":[{"id":"a","efforts":["low","medium","high"]},)"
                               R"({"id":"b","efforts":["low","high"],"defaultEffort":"high","maxOutput":777}]}]})",
                           cfg)
                  .ok());
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto ask = [&](const std::string& key, const std::string& effort) {
    llm::Request req;
    req.System = "be brief";
    req.Messages.push_back(llm::Message{});
    req.Messages.back().Role = "user";
    req.Messages.back().Content.push_back(llm::TextPart("hi"));
    return Complete(ctx, cfg, key, effort, req);
  };
  // The model and sent columns are what the request body must carry, read back from the fake
  // server, so the cases cover the choice of model and effort together.
  struct {
    std::string key, effort, model, sent;
  } cases[] = {
      {"", "", "b", "high"},       // the default model and its default effort
      {"p/a", "off", "a", "low"},  // "off" unlisted: the first listed effort
      {"p/a", "medium", "a", "medium"},
  };
  for (const auto& c : cases) {
    fake.Reset();
    auto [res, err] = ask(c.key, c.effort);
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(res.Message.Text, "echo: hi");
    auto body = json::Parse(fake.Requests().at(0).body);
    EXPECT_EQ(body->at("model"), c.model.c_str()) << c.key;
    EXPECT_EQ(body->at("reasoning_effort"), c.sent.c_str()) << c.key;
  }
  // The last pass of the loop left its request recorded. The system text must have come through,
  // since Complete changes only the model-related fields.
  EXPECT_NE(fake.Requests().at(0).body.find("be brief"), std::string::npos);
  // find would return the default model for this key; Complete has to report the key instead of
  // answering with another model.
  auto [res, err] = ask("p/nope", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "no model \"p/nope\" in the configuration");
  // With no providers the call ends before a client is made, so no server is needed.
  auto none = Complete(ctx, Config{}, "", "", llm::Request{});
  ASSERT_TRUE(none.second);
  EXPECT_EQ(none.second->Message(),
            shown("No models available: add a model provider in Settings → Agent, under Engine → Native"));
}

TEST_F(Engine, RenameAsksTheModelForATitleAndCompleteUsesTheSmallModel) {
  {
    // cfgMu guards cfgJSON, which is replaced here while the engine of the fixture exists. Neither
    // a default nor a small model is named, so the first one listed, "test-model", answers.
    std::lock_guard l(cfgMu);
    cfgJSON = R"({"providers":[{"id":"fake","baseUrl":")" + fake.URL() +
              R"(","models":[{"id":"test-model"},{"id":"small"}]}]})";
  }
  const std::string sid = newSession();
  // Nothing to name yet: only slash commands were sent.
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "/nosuch command", "m-0")).ok());
  fake.Reset();
  auto empty = client->Prompt(ctx, prompt(sid, "/rename"));
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(empty->stopReason, "end_turn");
  // With nothing to name, the command must finish without calling the model.
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(sawText(shown("Nothing to name yet: say something first, or give the name: `/rename <name>`.")));

  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "fix the\nbuild", "m-1")).ok());
  fake.Reset();
  // The answer carries curly quotes and a full-width stop, so the title checked below shows that
  // the cleaning is applied.
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"“Fix the build。”"}]})").ok());
  auto r = client->Prompt(ctx, prompt(sid, "/rename"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  ASSERT_EQ(fake.Requests().size(), 1u);
  const std::string asked = lastUserText(fake.Requests()[0]);
  EXPECT_EQ(asked.rfind("The <msgs> below are what the user said", 0), 0u);
  // Only the one real message is listed: the slash commands sent before it are left out, and its
  // newline has become a space.
  EXPECT_TRUE(asked.ends_with("<msgs>\n- fix the build\n</msgs>")) << asked;
  EXPECT_EQ(systemOf(fake.Requests()[0]), "");
  auto renamed = rec.of("session_info_update", "renamed");
  // Exactly one update also shows that the earlier /rename, which had nothing to name, did not
  // announce a title.
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].update.Str("title"), "Fix the build");
  EXPECT_EQ(renamed[0].update.HoxelMeta()->at("renamed"), true);
  // A given name is made one line; the list shows the stored title.
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "/rename   Release\n  notes  ")).ok());
  auto listed = client->ListSessions(ctx, acp::ListSessionsRequest{});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->sessions.at(0).title, "Release notes");
  // The last line of the session file holds the new metadata, so the title is stored as well as
  // listed.
  EXPECT_EQ(fileLines(sid).back().at("meta").at("title"), "Release notes");
  // A failed suggestion is the prompt's error.
  ASSERT_TRUE(fake.Queue(R"({"status":400,"body":{"error":{"message":"bad request"}}})").ok());
  auto failed = client->Prompt(ctx, prompt(sid, "/rename"));
  ASSERT_FALSE(failed.ok());
  const jsonrpc::RpcError* e = jsonrpc::AsRpcError(failed.error());
  ASSERT_TRUE(e);
  // The JSON-RPC code for an internal error, the one rename uses when the suggestion fails.
  EXPECT_EQ(e->code, -32603);
  // The prefix comes from rename and the rest from the model call, so the client learns which step
  // failed.
  EXPECT_EQ(std::string(e->data->at("message").as_string()).rfind("naming the session: model API 400", 0), 0u)
      << pelmar::base::json::Write(*e->data);

  // _hoxel/complete: the default model, then the small one once configured.
  fake.Reset();
  auto c = client->CallExtension(ctx, acpx::kComplete, bj::object{{"prompt", "x"}});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(*c, (bj::value{{"text", "echo: x"}}));
  {
    // The configuration changes while the engine runs, and the next call must already use it.
    std::lock_guard l(cfgMu);
    cfgJSON = R"({"smallModel":"fake/small","providers":[{"id":"fake","baseUrl":")" + fake.URL() +
              R"(","models":[{"id":"test-model"},{"id":"small"}]}]})";
  }
  ASSERT_TRUE(client->CallExtension(ctx, acpx::kComplete, bj::object{{"prompt", "  y  "}}).ok());
  auto reqs = fake.Requests();
  // There is no reset between the two calls, so both requests are recorded in order: the default
  // model first and the small one second.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::Parse(reqs[0].body)->at("model"), "test-model");
  EXPECT_EQ(json::Parse(reqs[1].body)->at("model"), "small");
  // A one-shot completion offers the model no tools, unlike a turn of the conversation.
  EXPECT_FALSE(json::Parse(reqs[1].body)->as_object().contains("tools"));
}

TEST_F(Engine, SteeredRenameRunsBesideTheTurn) {
  const std::string sid = newSession();
  acpx::SteerRequest st;
  st.sessionId = sid;
  st.messageId = "s-1";
  st.prompt = {acp::ContentBlock::Text("/rename Beside the turn")};
  // Sent while no turn is running: the engine declines and asks for an ordinary prompt instead.
  auto idle = client->CallExtension(ctx, acpx::kSteering, acp::Encode(st));
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(idle->at("outcome"), "promptRequired");
  // This reply does not finish by itself, so the turn stays open until the cancel below.
  ASSERT_TRUE(fake.Queue(kStall).ok());
  // Prompt returns only when its turn ends, so it runs on another thread while this one steers.
  auto running = std::async(std::launch::async, [&] { return client->Prompt(ctx, prompt(sid, "go", "m-1")); });
  // Waits until part of the answer has arrived. Steering before the turn is under way could get
  // the same "promptRequired" as above.
  ASSERT_TRUE(sawText("Hel"));
  auto sr = client->CallExtension(ctx, acpx::kSteering, acp::Encode(st));
  ASSERT_TRUE(sr.ok()) << sr.error().Message();
  EXPECT_EQ(sr->at("outcome"), "injected");
  // Polled, because the rename runs as a task of its own and may finish after the steering call
  // has returned.
  EXPECT_TRUE(Eventually([&] {
    auto r = rec.of("session_info_update", "renamed");
    return !r.empty() && r[0].update.Str("title") == "Beside the turn";
  }));
  auto steer = rec.of("session_info_update", "steer");
  ASSERT_EQ(steer.size(), 1u);
  EXPECT_EQ(steer[0].update.HoxelMeta()->at("steer").at("state"), "started");
  // By now the rename has been seen, so it did not have to wait for the turn to end.
  ASSERT_TRUE(client->Cancel(acp::CancelNotification{{}, sid}).ok());
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The turn ends because of this cancel and not because of the rename, which left it running.
  EXPECT_EQ(r->stopReason, "cancelled");
}

}  // namespace
}  // namespace hoxel::native
