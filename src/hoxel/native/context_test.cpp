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
  WriteFile(root + "/AGENTS.md", "root agents rules\n");
  WriteFile(root + "/CLAUDE.md", std::string(50000, 'c'));
  WriteFile(root + "/a/AGENTS.md", "middle rules");
  WriteFile(cwd + "/AGENTS.md", "  cwd rules  \n");
  WriteFile(cwd + "/CLAUDE.md", "  cwd rules  \n");  // the same text: taken once
  WriteFile(dir / "AGENTS.md", "outside the repository");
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
  WriteFile(plain + "/AGENTS.md", "plain rules");
  WriteFile(dir / "plain/AGENTS.md", "parent rules");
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
    fake.Reset();
    auto r = client->Prompt(ctx, prompt(sid, "hi"));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return systemOf(fake.Requests().at(0));
  };
  std::string sys = turn();
  at(sys, "- Not a git repository\n");
  EXPECT_EQ(sys.find("repository rules"), std::string::npos);

  // `git init` one folder up, mid-chat: the root, the instruction files up
  // to it and the project memory named after it all follow.
  fs::create_directories(top + "/.git");
  sys = turn();
  at(sys, "- Git repository root: " + top + "\n");
  at(sys, "repository rules");
  at(sys, "- Project (about this project only): " + memoryFor(dir.str(), top, top).project + "\n");

  fs::remove_all(top + "/.git");
  sys = turn();
  at(sys, "- Not a git repository\n");
  EXPECT_EQ(sys.find("repository rules"), std::string::npos);
}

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
  const std::string desc = base::OneLine("Ship it to production " + std::string(400, 'x'), 300);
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
  WriteFile(m.global + "/MEMORY.md", "\n  - [Tea](tea.md) — likes green tea  \n");
  WriteFile(m.project + "/MEMORY.md", big);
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
  EXPECT_EQ(cards[0].update.Str("title"), base::Format(shown("Remember (global): %s"), "green-tea"));
  std::ifstream f(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "likes green tea");

  fake.Reset();
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "  /memory forget tea ")).ok());
  EXPECT_EQ(lastUserText(fake.Requests().at(0)), memoryRequest("forget tea"));
}


// --- one-shot completion and titles ---

TEST(Titles, PromptAnswerAndCommandTest) {
  std::vector<std::string> ten;
  for (char c = 'a'; c < 'a' + 10; ++c) ten.push_back(std::string(499, c) + "\n");
  const std::string p = titlePrompt(ten);
  EXPECT_EQ(p.rfind("The <msgs> below are what the user said in a conversation with a coding agent, in order.", 0), 0u);
  const size_t open = at(p, "Output only the title, without quotes or a trailing period.\n\n<msgs>\n");
  std::string lines = p.substr(open + std::string("Output only the title, without quotes or a trailing period.\n\n<msgs>\n").size());
  std::string want;
  for (char c = 'e'; c < 'a' + 10; ++c) want += "- " + std::string(499, c) + " \n";  // the newest six, oldest first
  EXPECT_EQ(lines, want + "</msgs>");
  // One long text is always taken, cut to 600 characters.
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "题";
  std::string cut;
  for (int i = 0; i < 600; ++i) cut += "题";
  EXPECT_TRUE(titlePrompt({big}).ends_with("<msgs>\n- " + cut + "…\n</msgs>"));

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

  struct {
    std::string text;
    bool command;
  } cmds[] = {{"/compact keep it", true}, {"  /clear ", true}, {"/tmp/x", false}, {"/", false},
              {"/ x", false},            {"hello /x", false}, {"/clear\nmore", false}};
  for (const auto& c : cmds) EXPECT_EQ(isCommand(c.text), c.command) << c.text;
}

TEST(Complete, ModelKeyAndEffort) {
  pelmar::base::SetEnv("NO_PROXY", "127.0.0.1,localhost");
  fakellm::Server fake;
  ASSERT_TRUE(fake.Start().ok());
  Config cfg;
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
  struct {
    std::string key, effort, model, sent;
  } cases[] = {
      {"", "", "b", "high"},        // the default model and its default effort
      {"p/a", "off", "a", "low"},   // "off" unlisted: the first listed effort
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
  EXPECT_NE(fake.Requests().at(0).body.find("be brief"), std::string::npos);
  auto [res, err] = ask("p/nope", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "no model \"p/nope\" in the configuration");
  auto none = Complete(ctx, Config{}, "", "", llm::Request{});
  ASSERT_TRUE(none.second);
  EXPECT_EQ(none.second->Message(), shown("No models available: add a model provider in Settings → Agent, under Engine → Native"));
}

TEST_F(Engine, RenameAsksTheModelForATitleAndCompleteUsesTheSmallModel) {
  {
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
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(sawText(shown("Nothing to name yet: say something first, or give the name: `/rename <name>`.")));

  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "fix the\nbuild", "m-1")).ok());
  fake.Reset();
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"“Fix the build。”"}]})").ok());
  auto r = client->Prompt(ctx, prompt(sid, "/rename"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  ASSERT_EQ(fake.Requests().size(), 1u);
  const std::string asked = lastUserText(fake.Requests()[0]);
  EXPECT_EQ(asked.rfind("The <msgs> below are what the user said", 0), 0u);
  EXPECT_TRUE(asked.ends_with("<msgs>\n- fix the build\n</msgs>")) << asked;
  EXPECT_EQ(systemOf(fake.Requests()[0]), "");
  auto renamed = rec.of("session_info_update", "renamed");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].update.Str("title"), "Fix the build");
  EXPECT_EQ(renamed[0].update.HoxelMeta()->at("renamed"), true);
  // A given name is made one line; the list shows the stored title.
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "/rename   Release\n  notes  ")).ok());
  auto listed = client->ListSessions(ctx, acp::ListSessionsRequest{});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->sessions.at(0).title, "Release notes");
  EXPECT_EQ(fileLines(sid).back().at("meta").at("title"), "Release notes");
  // A failed suggestion is the prompt's error.
  ASSERT_TRUE(fake.Queue(R"({"status":400,"body":{"error":{"message":"bad request"}}})").ok());
  auto failed = client->Prompt(ctx, prompt(sid, "/rename"));
  ASSERT_FALSE(failed.ok());
  const jsonrpc::RpcError* e = jsonrpc::AsRpcError(failed.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, -32603);
  EXPECT_EQ(std::string(e->data->at("message").as_string()).rfind("naming the session: model API 400", 0), 0u)
      << pelmar::base::json::Write(*e->data);

  // _hoxel/complete: the default model, then the small one once configured.
  fake.Reset();
  auto c = client->CallExtension(ctx, acpx::kComplete, bj::object{{"prompt", "x"}});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(*c, (bj::value{{"text", "echo: x"}}));
  {
    std::lock_guard l(cfgMu);
    cfgJSON = R"({"smallModel":"fake/small","providers":[{"id":"fake","baseUrl":")" + fake.URL() +
              R"(","models":[{"id":"test-model"},{"id":"small"}]}]})";
  }
  ASSERT_TRUE(client->CallExtension(ctx, acpx::kComplete, bj::object{{"prompt", "  y  "}}).ok());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::Parse(reqs[0].body)->at("model"), "test-model");
  EXPECT_EQ(json::Parse(reqs[1].body)->at("model"), "small");
  EXPECT_FALSE(json::Parse(reqs[1].body)->as_object().contains("tools"));
}

TEST_F(Engine, SteeredRenameRunsBesideTheTurn) {
  const std::string sid = newSession();
  acpx::SteerRequest st;
  st.sessionId = sid;
  st.messageId = "s-1";
  st.prompt = {acp::ContentBlock::Text("/rename Beside the turn")};
  auto idle = client->CallExtension(ctx, acpx::kSteering, acp::Encode(st));
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(idle->at("outcome"), "promptRequired");
  ASSERT_TRUE(fake.Queue(kStall).ok());
  auto running = std::async(std::launch::async, [&] { return client->Prompt(ctx, prompt(sid, "go", "m-1")); });
  ASSERT_TRUE(sawText("Hel"));
  auto sr = client->CallExtension(ctx, acpx::kSteering, acp::Encode(st));
  ASSERT_TRUE(sr.ok()) << sr.error().Message();
  EXPECT_EQ(sr->at("outcome"), "injected");
  EXPECT_TRUE(Eventually([&] {
    auto r = rec.of("session_info_update", "renamed");
    return !r.empty() && r[0].update.Str("title") == "Beside the turn";
  }));
  auto steer = rec.of("session_info_update", "steer");
  ASSERT_EQ(steer.size(), 1u);
  EXPECT_EQ(steer[0].update.HoxelMeta()->at("steer").at("state"), "started");
  ASSERT_TRUE(client->Cancel(acp::CancelNotification{{}, sid}).ok());
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");
}

// --- compaction ---

llm::Message msgOf(const std::string& role, const std::string& text) {
  llm::Message m;
  m.Role = role;
  if (role == "assistant") m.Text = text;
  else m.Content.push_back(llm::TextPart(text));
  return m;
}

TEST(Compaction, SizesAndShrinking) {
  llm::Message m = msgOf("assistant", std::string(10, 'a'));
  m.Content = {llm::Part{"image", "", "image/png", "data"}, llm::TextPart(std::string(20, 't'))};
  m.Reasoning.push_back(llm::Thought{"think", "id", "sig1234"});
  m.ToolCalls.push_back(llm::ToolCall{"c1", "read", "{\"a\":}"});
  EXPECT_EQ(msgSize(m), 10 + 5000 + 20 + 12 + 10);
  EXPECT_EQ(estimate("sys", {m}, 0), (3 + 5052) / 2);
  EXPECT_EQ(estimate("sys", {m}, 2), 2 * 5055);

  auto [shrunk, changed] = shrinkMsg(m);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(shrunk.Reasoning.empty());
  EXPECT_EQ(shrunk.Content[0].Type, "text");
  EXPECT_EQ(shrunk.Content[0].Text, "[image left out]");
  llm::Message tool = msgOf("tool", std::string(3000, 'r'));
  auto [t2, ch2] = shrinkMsg(tool);
  EXPECT_TRUE(ch2);
  EXPECT_NE(t2.Content[0].Text.find("characters omitted"), std::string::npos);
  EXPECT_LT(t2.Content[0].Text.size(), 2100u);
  llm::Message args = msgOf("assistant", "");
  args.ToolCalls.push_back(llm::ToolCall{"c2", "write", std::string(2500, 'x')});
  EXPECT_EQ(shrinkMsg(args).first.ToolCalls[0].Args, R"({"omitted":"2500 characters of arguments left out"})");
  EXPECT_FALSE(shrinkMsg(msgOf("user", std::string(8000, 'u'))).second);

  // The last four messages are never shrunk; fewer than three are never left out.
  std::vector<llm::Message> four(4, tool);
  EXPECT_FALSE(shrinkForSummary(four, 0, 1).second);
  std::vector<llm::Message> two{msgOf("user", std::string(5000, 'u')), msgOf("assistant", std::string(5000, 'a'))};
  EXPECT_FALSE(shrinkForSummary(two, 10, 1).second);

  struct {
    std::vector<std::string> roles;
    int64_t budget;
    size_t left;                       // messages left out after the first
    std::vector<std::string> kept;     // roles after the first
  } cases[] = {
      {{"user", "assistant", "tool", "assistant", "user"}, 500, 3, {"user"}},
      {{"user", "assistant", "tool", "assistant", "user"}, 1500, 2, {"assistant", "user"}},
      {{"user", "assistant", "tool", "tool", "user"}, 1500, 3, {"user"}},  // the tail never starts with a tool result
      {{"user", "assistant", "user"}, 100000, 0, {"assistant", "user"}},
  };
  for (const auto& c : cases) {
    std::vector<llm::Message> ms{msgOf(c.roles[0], std::string(100, 'q'))};
    for (size_t i = 1; i + 1 < c.roles.size(); ++i) ms.push_back(msgOf(c.roles[i], std::string(1000, 'm')));
    ms.push_back(msgOf(c.roles.back(), std::string(10, 'z')));
    auto [out, ch] = shrinkForSummary(ms, c.budget, 1);
    std::vector<std::string> kept;
    for (size_t i = 1; i < out.size(); ++i) kept.push_back(out[i].Role);
    EXPECT_EQ(kept, c.kept) << c.budget;
    EXPECT_EQ(ch, c.left > 0);
    if (c.left > 0) {
      EXPECT_EQ(out[0].Content.back().Text,
                base::Format("[%d messages after this one were left out here to keep this summary request within the "
                             "context window.]",
                             static_cast<int64_t>(c.left)));
      EXPECT_EQ(out[0].Content.front().Text, std::string(100, 'q'));
    }
  }
  // A first message that is not the user's gives way to a note of its own.
  std::vector<llm::Message> ms{msgOf("assistant", "a"), msgOf("assistant", std::string(1000, 'm')), msgOf("user", "z")};
  auto [out, ch] = shrinkForSummary(ms, 10, 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Role, "user");
  ASSERT_EQ(out[0].Content.size(), 1u);
  EXPECT_EQ(out[0].Content[0].Text.rfind("[1 messages after this one", 0), 0u);
}

TEST(Compaction, DropOldestKeepsTheNewestWithinBudget) {
  std::vector<llm::Message> ms{
      msgOf("user", std::string(kSummaryOpening) + "the old summary"),
      msgOf("assistant", std::string(100, 'a')),
      msgOf("tool", std::string(100, 't')),
      msgOf("user", "later ask"),
      msgOf("user", "<system-reminder>Context usage</system-reminder>"),
      msgOf("assistant", std::string(100, 'b')),
      msgOf("tool", std::string(100, 'u')),
      msgOf("assistant", std::string(50, 'c')),
  };
  auto [K, text] = dropOldest(ms, 160, "model API 400: bad", 1);
  EXPECT_EQ(K, 1);  // the tool result that would lead the tail is dropped too
  EXPECT_EQ(text.rfind("Summarizing the earlier part of this conversation failed (model API 400: bad), so its oldest 7 "
                       "messages were dropped without a summary.",
                       0),
            0u);
  at(text, "\n\nThe first message of the dropped part (the original request, or the summary of what came before it):\n"
           "the old summary\n\nThe last user message in the dropped part:\nlater ask");
  EXPECT_EQ(text.find("<system-reminder>"), std::string::npos);
  EXPECT_EQ(dropOldest(ms, 10, "e", 1).first, 0);  // smaller than the newest message
  EXPECT_EQ(dropOldest(ms, 100000, "e", 1).first, 7);  // the first message is never counted
  EXPECT_EQ(errText(base::Other("line one\n  line two " + std::string(400, 'x'))).size(), 300 + std::string("…").size());
}

class Compacting : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    std::lock_guard l(cfgMu);
    cfgJSON = R"({"providers":[{"id":"fake","baseUrl":")" + fake.URL() +
              R"(","models":[{"id":"test-model","window":200000}]}]})";
  }
  static std::string toolWithInput(int64_t input) {
    return base::Format(R"({"steps":[{"tool":{"id":"c1","name":"nosuch","args":["{}"]}},)"
                        R"({"usage":{"prompt_tokens":%d,"completion_tokens":5}}]})",
                        input);
  }
  // The compaction card's last update.
  std::optional<acp::SessionNotification> compactCard() {
    std::optional<acp::SessionNotification> last;
    for (auto& n : rec.of("tool_call_update"))
      if (n.update.ToolCallId().starts_with("compact-")) last = n;
    return last;
  }
  size_t compactLines(const std::string& sid) {
    size_t n = 0;
    for (auto& l : fileLines(sid)) n += l.at("t") == "compact";
    return n;
  }
  std::string notices() {
    std::string all;
    for (auto& n : rec.of("session_info_update", "notice")) all += std::string(n.update.HoxelMeta()->at("notice").as_string()) + "\n";
    return all;
  }
  const std::string kFail = R"({"status":400,"body":{"error":{"message":"bad request"}}})";
};

TEST_F(Compacting, AutomaticallyAtTheCompactionPointBeforeTheNextCall) {
  const std::string sid = newSession();
  ASSERT_TRUE(fake.Queue(toolWithInput(180000)).ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"the summary"},{"usage":{"prompt_tokens":9,"completion_tokens":300}}]})").ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"done"}]})").ok());
  auto r = client->Prompt(ctx, prompt(sid, "go", "m-1"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(lastUserText(reqs[1]).rfind("Summarize the conversation so far", 0), 0u);
  EXPECT_EQ(systemOf(reqs[1]), systemOf(reqs[0]));
  // The next call starts from the summary alone.
  auto next = json::Parse(reqs[2].body);
  const std::string firstUser = pelmar::base::json::Write(next->at("messages").as_array().at(1));
  at(firstUser, "This session is being continued from an earlier conversation that ran out of context.");
  at(firstUser, "the summary");
  EXPECT_EQ(reqs[2].body.find("nosuch"), std::string::npos);
  ASSERT_EQ(compactLines(sid), 1u);
  EXPECT_EQ(fileLines(sid).back().at("msg").at("text"), "done");
  auto card = compactCard();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->update.Str("status"), "completed");
  const bj::object& c = card->update.HoxelMeta()->at("compact").as_object();
  EXPECT_EQ(c.at("preTokens"), 180000);
  EXPECT_EQ(c.at("postTokens"), 300);
  EXPECT_EQ(c.at("contextWindow"), 200000);
  bool opened = false;
  for (auto& n : rec.of("tool_call"))
    opened = opened || (n.update.Str("title") == "Compacting context" && n.update.Str("kind") == "think");
  EXPECT_TRUE(opened);

  // One token below the point: no compaction.
  const std::string other = newSession();
  fake.Reset();
  ASSERT_TRUE(fake.Queue(toolWithInput(179999)).ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"done"}]})").ok());
  ASSERT_TRUE(client->Prompt(ctx, prompt(other, "go")).ok());
  reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(lastUserText(reqs[1]).find("Summarize"), std::string::npos);
  EXPECT_EQ(compactLines(other), 0u);
}

TEST_F(Compacting, AutomaticFallsBackToDroppingTheOldestWhenBothAttemptsFail) {
  const std::string sid = newSession();
  ASSERT_TRUE(fake.Queue(toolWithInput(180000)).ok());
  ASSERT_TRUE(fake.Queue(kFail).ok());
  ASSERT_TRUE(fake.Queue(kFail).ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"done"}]})").ok());
  auto r = client->Prompt(ctx, prompt(sid, "go " + std::string(20000, 'x')));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The second attempt left the middle out and cut the first message.
  EXPECT_LT(reqs[2].body.size(), reqs[1].body.size());
  at(reqs[2].body, "messages after this one were left out here");
  auto card = compactCard();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->update.Str("status"), "failed");
  const std::string msg = base::Format(shown("Compacting the context failed (%s). Fell back to dropping the oldest %d "
                                            "messages without a summary, keeping the original request and the latest "
                                            "%d; carrying on."),
                                      "model API 400: bad request", 1, 2);
  at(pelmar::base::json::Write(card->update.Raw().at("content")), pelmar::base::json::Write(bj::value(msg)));
  EXPECT_EQ(card->update.HoxelMeta()->at("compact").at("preTokens"), 180000);
  EXPECT_FALSE(card->update.HoxelMeta()->at("compact").as_object().contains("postTokens"));
  at(notices(), msg);
  // The next call sees the fallback text as the summary, then the kept messages.
  auto next = json::Parse(reqs[3].body)->at("messages").as_array();
  ASSERT_EQ(next.size(), 1u + 1u + 2u);
  const std::string first = pelmar::base::json::Write(next.at(1));
  at(first, "Summarizing the earlier part of this conversation failed (model API 400: bad request), so its oldest 1 "
            "messages were dropped without a summary.");
  at(first, "The first message of the dropped part");
  EXPECT_EQ(next.at(2).at("role"), "assistant");
  EXPECT_EQ(next.at(3).at("role"), "tool");
  auto lines = fileLines(sid);
  ASSERT_EQ(compactLines(sid), 1u);
  for (auto& l : lines)
    if (l.at("t") == "compact") {
      EXPECT_EQ(l.at("keep"), 2);
    }
}

TEST_F(Compacting, CompactCommandFailsWithoutAnEntryOrSucceedsOnTheSecondAttempt) {
  const std::string sid = newSession();
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"ok"},{"usage":{"prompt_tokens":150000,"completion_tokens":5}}]})").ok());
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "go " + std::string(20000, 'x'))).ok());
  fake.Reset();
  ASSERT_TRUE(fake.Queue(kFail).ok());
  ASSERT_TRUE(fake.Queue(kFail).ok());
  auto r = client->Prompt(ctx, prompt(sid, "/compact", "m-c"));
  ASSERT_FALSE(r.ok());
  const jsonrpc::RpcError* e = jsonrpc::AsRpcError(r.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, -32603);
  EXPECT_EQ(pelmar::base::json::Write(*e->data), R"({"message":"compact context: model API 400: bad request"})");
  EXPECT_EQ(fake.Requests().size(), 2u);
  EXPECT_EQ(compactLines(sid), 0u);
  EXPECT_EQ(compactCard()->update.Str("status"), "failed");

  // The first attempt fails, the smaller second one works; a configured
  // small model summarizes.
  {
    std::lock_guard l(cfgMu);
    cfgJSON = R"({"smallModel":"fake/small","providers":[{"id":"fake","baseUrl":")" + fake.URL() +
              R"(","models":[{"id":"test-model","window":200000},{"id":"small","window":200000}]}]})";
  }
  fake.Reset();
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":" \n "}]})").ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"short summary"}]})").ok());
  auto ok = client->Prompt(ctx, prompt(sid, "/compact keep the test names", "m-d"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->stopReason, "end_turn");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(lastUserText(reqs[1]).ends_with("\n\nAdditional instructions from the user: keep the test names"));
  at(notices(), base::Format(shown("Compacting the context: the first summary attempt failed (%s); it worked after "
                                  "leaving out large tool results and images."),
                            "compaction returned an empty summary"));
  for (const auto& q : reqs) EXPECT_EQ(json::Parse(q.body)->at("model"), "small");
  EXPECT_EQ(compactCard()->update.Str("status"), "completed");
  auto lines = fileLines(sid);
  ASSERT_EQ(compactLines(sid), 1u);
  EXPECT_EQ(lines.back().at("t"), "compact");
  EXPECT_EQ(lines.back().at("summary"), "short summary");
  EXPECT_EQ(lines[lines.size() - 2].at("id"), "m-d");
}

TEST_F(Compacting, CancelledWhileSummarizingAppendsNothing) {
  const std::string sid = newSession();
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "go")).ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"par"},{"stall":true}]})").ok());
  auto running = std::async(std::launch::async, [&] { return client->Prompt(ctx, prompt(sid, "/compact")); });
  ASSERT_TRUE(Eventually([&] { return fake.Requests().size() == 2; }));
  ASSERT_TRUE(client->Cancel(acp::CancelNotification{{}, sid}).ok());
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");
  EXPECT_EQ(compactCard()->update.Str("status"), "failed");
  EXPECT_EQ(compactLines(sid), 0u);
}

}  // namespace
}  // namespace hoxel::native
