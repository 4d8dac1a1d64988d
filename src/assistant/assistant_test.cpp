#include "assistant/assistant.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "agenttool/tool.h"
#include "assistant/test_fixture.h"
#include "testkit/wait.h"

namespace pelmar::assistant {
namespace {

using namespace std::chrono_literals;

using Family = AssistantFixture;

agent::ToolList toolsNamed(std::initializer_list<const char*> names) {
  agent::ToolList out;
  for (const char* n : names) {
    auto t = std::make_shared<agenttool::Tool>();
    t->Name = n;
    out.push_back(t);
  }
  return out;
}

std::vector<std::string> names(const agent::ToolList& tools) {
  std::vector<std::string> out;
  for (auto& t : tools) out.push_back(t->Name);
  return out;
}

TEST_F(Family, ForksShareTheFamilyNotTheirTools) {
  auto a = root();
  a->SetMCPURL("http://127.0.0.1:1/_velmont/mcp");
  a->SetTools(toolsNamed({"db_query"}));
  auto f1 = std::static_pointer_cast<Assistant>(a->Fork("p", dir.str("p")));
  auto f2 = std::static_pointer_cast<Assistant>(a->Fork("p", dir.str("p")));
  a->SetTools(toolsNamed({"page_errors"}));
  EXPECT_EQ(names(f1->tools()), (std::vector<std::string>{"db_query"}));
  EXPECT_EQ(names(a->tools()), (std::vector<std::string>{"page_errors"}));
  EXPECT_EQ(f1->MCPURL(), "http://127.0.0.1:1/_velmont/mcp");
  EXPECT_EQ(f1->Workspace(), "p");

  std::regex token("^[0-9a-f]{48}$");
  EXPECT_TRUE(std::regex_match(f1->mcpToken(), token));
  EXPECT_NE(f1->mcpToken(), f2->mcpToken());
  EXPECT_EQ(a->fam()->byToken(f2->mcpToken()), f2);
  EXPECT_EQ(a->fam()->byToken(""), nullptr);
  EXPECT_EQ(a->fam()->all().size(), 3u);
  // A member that is gone no longer answers to its token.
  std::string gone = f2->mcpToken();
  f2.reset();
  EXPECT_EQ(a->fam()->byToken(gone), nullptr);
}

TEST_F(Family, TheRootMovesChatsOfTheOldFolderIntoItsProject) {
  std::filesystem::create_directories(std::filesystem::path(dir.str("data/chats")));
  std::ofstream(std::filesystem::path(dir.str("data/chats/c1.jsonl"))) << "{}\n";
  std::ofstream(std::filesystem::path(dir.str("data/chats/notes.txt"))) << "kept";
  std::filesystem::create_directories(dir.str("data/backend/.lumbra"));
  std::ofstream(dir.str("data/backend/.lumbra/state.json")) << R"({"site_id":"old1/x"})";
  auto a = root();
  std::filesystem::path moved = dir.str("data/workspaces/old1/chats/c1.jsonl");
  EXPECT_TRUE(std::filesystem::exists(moved)) << moved;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.str("data/chats/c1.jsonl"))));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.str("data/chats/notes.txt"))));  // only chat files move
  // A fork is no root: nothing moves again.
  std::ofstream(std::filesystem::path(dir.str("data/chats/c2.jsonl"))) << "{}\n";
  a->Fork("p", dir.str("p"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.str("data/chats/c2.jsonl"))));
}

TEST_F(Family, RunningChatsAbortAndReset) {
  auto a = root({{"native", waitingTurn()}});
  auto fork = std::static_pointer_cast<Assistant>(a->Fork("p", dir.str("p")));
  auto fe = a->engine("native");
  ASSERT_TRUE(fe.ok());
  auto idle = openChat(*a, *fe, "idle");
  auto busy = openChat(*a, *fe, "busy");
  ASSERT_TRUE(busy->Send(ctx, {hoxel::acp::ContentBlock::Text("go")}, "", false).ok());
  ASSERT_TRUE(testkit::Eventually([&] { return a->Running("busy"); }));
  EXPECT_FALSE(a->Running("idle"));
  EXPECT_EQ(a->RunningChats(), (std::vector<std::string>{"busy"}));
  EXPECT_TRUE(a->Busy());
  EXPECT_EQ(a->ChatStatuses(), (std::map<std::string, std::string>{{"busy", "running"}}));
  // The root's view covers every member of the family.
  EXPECT_TRUE(fork->AllRunningChats() == std::vector<std::string>{"busy"});

  // An unknown id stops nothing; the stop of a known one runs beside the caller.
  a->Abort("nope");
  EXPECT_TRUE(a->Running("busy"));
  a->Abort("busy");
  ASSERT_TRUE(testkit::Eventually([&] { return !a->Running("busy"); }));

  // A chat in a turn survives a change of workspace; an idle one is closed.
  ASSERT_TRUE(busy->Send(ctx, {hoxel::acp::ContentBlock::Text("again")}, "", false).ok());
  ASSERT_TRUE(testkit::Eventually([&] { return a->Running("busy"); }));
  a->SetWorkspace("q", dir.str("q"));
  EXPECT_EQ(a->Workspace(), "q");
  EXPECT_EQ(a->ChatStatuses().size(), 1u);
  EXPECT_EQ((*fe)->route(busy->GetState().SessionID), busy);

  // Reset stops the turn, closes every chat and every engine.
  a->Reset();
  EXPECT_TRUE(a->RunningChats().empty());
  EXPECT_TRUE(madeOf("native")->closed());
  EXPECT_EQ((*fe)->route(busy->GetState().SessionID), nullptr);
  auto next = a->engine("native");
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next->get(), fe->get());
  a->Reset();  // with nothing open: returns at once
}

// Each thread keeps the running chats it read last: a turn's start and end
// in any member, and a member going away, are seen by the next read of a
// thread that read before.
TEST_F(Family, RunningChatsFollowEveryChangeOnAThreadThatReadThem) {
  using ids = std::vector<std::string>;
  auto a = root({{"native", waitingTurn()}});
  auto fork = std::static_pointer_cast<Assistant>(a->Fork("p", dir.str("p")));
  auto fe = fork->engine("native");
  ASSERT_TRUE(fe.ok());
  auto chat = openChat(*fork, *fe, "f1");
  EXPECT_EQ(a->AllRunningChats(), ids{});
  EXPECT_EQ(fork->RunningChats(), ids{});

  ASSERT_TRUE(chat->Send(ctx, {hoxel::acp::ContentBlock::Text("go")}, "", false).ok());
  ASSERT_TRUE(testkit::Eventually([&] { return fork->Running("f1"); }));
  EXPECT_EQ(fork->RunningChats(), ids{"f1"});
  EXPECT_EQ(a->RunningChats(), ids{});
  EXPECT_EQ(a->AllRunningChats(), ids{"f1"});

  fork->Abort("f1");
  ASSERT_TRUE(testkit::Eventually([&] { return !fork->Running("f1"); }));
  EXPECT_EQ(fork->RunningChats(), ids{});
  EXPECT_EQ(a->AllRunningChats(), ids{});

  // A member that goes away with a turn running leaves the family's list.
  ASSERT_TRUE(chat->Send(ctx, {hoxel::acp::ContentBlock::Text("again")}, "", false).ok());
  ASSERT_TRUE(testkit::Eventually([&] { return fork->Running("f1"); }));
  EXPECT_EQ(a->AllRunningChats(), ids{"f1"});
  std::weak_ptr<Assistant> gone = fork;
  chat.reset();
  fe = base::Result<std::shared_ptr<acpEngine>>(nullptr);
  fork.reset();
  ASSERT_TRUE(gone.expired());
  EXPECT_EQ(a->AllRunningChats(), ids{});
  a->Reset();
}

TEST_F(Family, AbortOfAllStopsEveryChat) {
  auto a = root({{"native", waitingTurn()}});
  auto e = a->engine("native");
  ASSERT_TRUE(e.ok());
  std::vector<std::shared_ptr<hoxel::chatlog::Session>> recs;
  for (const char* id : {"a", "b", "c"}) {
    recs.push_back(openChat(*a, *e, id));
    ASSERT_TRUE(recs.back()->Send(ctx, {hoxel::acp::ContentBlock::Text("go")}, "", false).ok());
  }
  ASSERT_TRUE(testkit::Eventually([&] { return a->RunningChats().size() == 3; }));
  auto before = std::chrono::steady_clock::now();
  a->Abort("");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  ASSERT_TRUE(testkit::Eventually([&] { return a->RunningChats().empty(); }));
  a->Reset();
}

// The assistant's model answers come from the model registry and catalog:
// the active command-line model, its thinking levels (which the status route
// shows) and the built-in engine's configuration of the active model.
using Models = AssistantFixture;

TEST_F(Models, AnswersComeFromTheModelRegistry) {
  std::filesystem::create_directories(cfg->Dir);
  ASSERT_TRUE(cfg->Update([](config::Settings& s) -> base::Status {
                   config::LLM m;
                   m.ID = "m1";
                   m.Model = "deepseek-v4-pro";
                   m.Api = "openai-completions";
                   m.BaseURL = "http://127.0.0.1:9";
                   m.APIKey = "k";
                   m.Reasoning = true;
                   s.Models = {m};
                   s.Active = "cli:codex/gpt-5";
                   return {};
                 })
                  .ok());
  auto a = root();
  config::Resolved r = a->LLM();
  EXPECT_EQ(r.Model.ID, "cli:codex/gpt-5");
  EXPECT_EQ(r.Model.Provider, "codex");
  EXPECT_EQ(r.Model.Model, "gpt-5");

  // Through the seam, as GET status asks.
  agent::Agent& seam = *a;
  config::LLM deepseek = cfg->Current()->Models[0];
  EXPECT_EQ(seam.ModelThinking(deepseek).levels, (std::vector<std::string>{"off", "high", "max"}));
  EXPECT_EQ(seam.EffectiveThinking("medium", deepseek), "high");
  // A command-line agent's model is nothing the built-in engine can run.
  hoxel::native::Config nc = a->nativeOptions().Config();
  EXPECT_TRUE(nc.Providers.empty());
  EXPECT_EQ(nc.DefaultModel, "");

  ASSERT_TRUE(cfg->Update([](config::Settings& s) -> base::Status {
                   s.Active = "m1";
                   return {};
                 })
                  .ok());
  EXPECT_EQ(a->LLM().Model.ID, "m1");
  nc = a->nativeOptions().Config();
  EXPECT_EQ(nc.DefaultModel, "pelmar/deepseek-v4-pro");
  ASSERT_EQ(nc.Providers.size(), 1u);
  EXPECT_EQ(nc.Providers[0].BaseURL, "http://127.0.0.1:9");

  // Active models that do not resolve leave the engine without any.
  for (auto change : std::vector<std::function<void(config::Settings&)>>{
           [](config::Settings& s) { s.Models[0].Provider = "p9"; },  // a provider that is not there
           [](config::Settings& s) { s.Models.clear(); }}) {
    ASSERT_TRUE(cfg->Update([&](config::Settings& s) -> base::Status {
                     change(s);
                     return {};
                   })
                    .ok());
    ASSERT_FALSE(a->LLM().Err.ok());
    nc = a->nativeOptions().Config();
    EXPECT_TRUE(nc.Providers.empty());
    EXPECT_EQ(nc.DefaultModel, "");
  }
}

// Without a prompt seam of its own, the engines get the project's system
// prompt: the project folder's instructions and the interface language, then
// the engine's section.
TEST_F(Models, EnginesGetTheProjectsSystemPrompt) {
  std::filesystem::create_directories(dir.str("p"));
  std::ofstream(dir.str("p") + "/INSTRUCTIONS.md") << "Always answer in haiku.";
  auto a = root();
  auto fork = std::static_pointer_cast<Assistant>(a->Fork("p", dir.str("p")));
  std::string prompt = fork->acpPrompt("native");
  EXPECT_NE(prompt.find("Always answer in haiku."), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("English"), std::string::npos);
  EXPECT_NE(prompt.find("## 运行环境"), std::string::npos);
}

}  // namespace
}  // namespace pelmar::assistant
