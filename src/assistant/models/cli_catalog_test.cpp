#include "assistant/models/cli_catalog.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/env.h"
#include "base/file.h"
#include "i18n/i18n.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::assistant {
namespace {

// The catalogs of fake_child standing in for claude and codex, with the
// scenario file the test writes.
struct FakeAgents {
  // Declared first because `scenario` is built from it; members are initialised in this order.
  testkit::TempDir dir{"models-cli"};
  std::string scenario = dir / "scenario.json";
  // Read at each lookup, so clearing one makes that agent count as not installed.
  bool claude = true, codex = true;

  FakeAgents() { Scenario("{}"); }
  void Scenario(const std::string& json) const { dir.Write("scenario.json", json); }
  CLIHost Host() {
    CLIHost h;
    // Both functions hold `this`, and load threads call them, so the FakeAgents must outlive the
    // catalogs and their background loads.
    h.find = [this](const std::string& program) {
      if ((program == "claude" && claude) || (program == "codex" && codex)) return std::string(FAKE_CHILD);
      return std::string();
    };
    // Takes the place of the service's environment: the child gets these two variables and then
    // the entries passed in, nothing else.
    h.env = [this](const std::vector<std::string>& entries) {
      std::vector<std::string> env = {"FAKE_SCENARIO=" + scenario, "FAKE_LOG=" + (dir / "log.jsonl")};
      env.insert(env.end(), entries.begin(), entries.end());
      return env;
    };
    return h;
  }
};

// The fields of a model entry that these tests compare, with the operators gtest needs to compare
// rows and print them when they differ.
struct Row {
  std::string id, name, model;
  int window;
};
std::vector<Row> rows(const std::vector<config::LLM>& list) {
  std::vector<Row> out;
  for (const auto& m : list) out.push_back({m.ID, m.Name, m.Model, m.ContextWindow});
  return out;
}
bool operator==(const Row& a, const Row& b) {
  return a.id == b.id && a.name == b.name && a.model == b.model && a.window == b.window;
}
std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << r.id << " | " << r.name << " | " << r.model << " | " << r.window;
}

class CLICatalogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected names are in English, with " (x)" brackets; TearDown sets Chinese again so that the
    // choice does not leak into later tests.
    i18n::SetLocale([] { return std::string("en"); });
  }
  void TearDown() override {
    i18n::SetLocale([] { return std::string("zh"); });
  }
};

TEST_F(CLICatalogs, ModelsReadFromThePrograms) {
  FakeAgents fake;
  EngineCatalogs cats(fake.Host());
  // Before the first load each agent offers its default entry alone.
  auto first = cats.CLIModels();
  EXPECT_EQ(rows(first), (std::vector<Row>{{"cli:claude-code", "Claude Code", "claude-code", 200000},
                                           {"cli:codex", "Codex", "codex", 272000}}));
  cats.WaitIdle();
  // Shows both sources of the window: sonnet and gpt-5.4-mini fall back to their agent's 200000
  // and 272000, while opus[1m] and gpt-5.5 have their own.
  EXPECT_EQ(rows(cats.CLIModels()),
            (std::vector<Row>{
                {"cli:claude-code", "Claude Code · Default (Opus X)", "claude-code", 200000},
                {"cli:claude-code/sonnet", "Claude Code · Sonnet", "sonnet", 200000},
                {"cli:claude-code/opus[1m]", "Claude Code · Opus (1M context)", "opus[1m]", 1000000},
                {"cli:codex", "Codex", "codex", 272000},
                {"cli:codex/gpt-5.4-mini", "Codex · GPT-5.4 mini", "gpt-5.4-mini", 272000},
                {"cli:codex/gpt-5.5", "Codex · GPT-5.5", "gpt-5.5", 400000},
            }));
  i18n::SetLocale([] { return std::string("zh"); });
  // Names are put together at each call, so a change of language shows without a reload.
  EXPECT_EQ(cats.CLIModels()[0].Name, "Claude Code · 默认（Opus X）");

  // The programs were started as the catalogs ask.
  auto log = base::ReadFile(fake.dir / "log.jsonl");
  ASSERT_TRUE(log.ok());
  // The empty string after --tools must reach the program as an argument of its own.
  EXPECT_NE(log->find(R"("--tools","","--no-session-persistence","--settings","{\"disableAllHooks\":true}")"),
            std::string::npos);
  // The request went in on standard input; its quotes are escaped because the log holds it as a
  // JSON string.
  EXPECT_NE(log->find(R"("request_id\":\"velmont-models\")"), std::string::npos);
  EXPECT_NE(log->find(R"("debug","models","-c","features.plugins=false")"), std::string::npos);
  // The closing bracket pins this as the last argument.
  EXPECT_NE(log->find(R"("features.computer_use=false"])"), std::string::npos);
}

TEST_F(CLICatalogs, FailedReloadKeepsTheList) {
  FakeAgents fake;
  fake.codex = false;
  EngineCatalogs cats(fake.Host());
  cats.RefreshCLIModels();
  ASSERT_EQ(cats.EngineModels("claude-code")->size(), 2u);
  EXPECT_EQ(cats.EngineDefault("claude-code"), "Opus X");

  // Three ways to fail: a failing exit with no output, a clean exit whose output holds no answer,
  // and a program that does not end in time.
  for (const char* broken :
       {R"({"catalog_before":[{"exit":1}]})", R"({"catalog_before":[{"emit":"not the answer"},{"exit":0}]})",
        R"({"catalog_before":[{"sleep_ms":60000}]})"}) {
    SCOPED_TRACE(broken);
    fake.Scenario(broken);
    // LoadCatalog has its own limit of 30 s, so the hanging case calls ClaudeCatalog with 300 ms
    // instead and leaves the cache alone.
    if (std::string(broken).find("sleep") != std::string::npos) {
      // A program that hangs is stopped by the caller's time limit.
      auto got =
          cats.ClaudeCatalog(base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300)));
      EXPECT_FALSE(got);
      continue;
    }
    cats.LoadCatalog("claude-code");
    EXPECT_EQ(cats.EngineModels("claude-code")->size(), 2u);
    EXPECT_EQ(cats.EngineDefault("claude-code"), "Opus X");
  }
  // A good answer that lists nothing empties it.
  fake.Scenario(R"({"claude_models":[]})");
  // An empty models array is an answer and not a failure, so it replaces both the list and the
  // default name.
  cats.LoadCatalog("claude-code");
  EXPECT_TRUE(cats.EngineModels("claude-code")->empty());
  EXPECT_EQ(cats.EngineDefault("claude-code"), "");
}

// The catalogs' generation stays while nothing may change what CLIModels
// gives, moves when a catalog is stored, and moves at every call while a
// reload that CLIModels would start is due (600 s after the last load).
TEST_F(CLICatalogs, GenerationMovesWhileAReloadIsDue) {
  FakeAgents fake;
  base::ManualClock clock;
  CLIHost host = fake.Host();
  host.clock = &clock;
  // A constant, so any movement comes from the catalogs. Left out, every call would return a new
  // value and the equalities below would fail.
  host.findGeneration = [] { return uint64_t{1}; };
  EngineCatalogs cats(host);
  // The counter starts at 1 and the lookup adds 1, giving 2.
  const uint64_t none = cats.Generation();
  EXPECT_EQ(cats.Generation(), none);  // no catalog asked for yet
  (void)cats.CLIModels();
  cats.WaitIdle();
  // Two catalogs were stored, one per agent, so the counter is 3 and the value 4.
  const uint64_t loaded = cats.Generation();
  EXPECT_NE(loaded, none);
  EXPECT_EQ(cats.Generation(), loaded);
  clock.Advance(std::chrono::seconds(600));
  // Exactly 600 s is not yet past the limit; the extra second below makes the reload due.
  EXPECT_EQ(cats.Generation(), loaded);
  clock.Advance(std::chrono::seconds(1));
  // Asking is enough to move it while a reload is due: 5 here, 6 on the next call. Generation
  // starts no load itself.
  const uint64_t due = cats.Generation();
  EXPECT_NE(due, loaded);
  EXPECT_NE(cats.Generation(), due);
  (void)cats.CLIModels();  // the reload starts
  cats.WaitIdle();
  // Both catalogs are fresh again, so the value settles at 8.
  const uint64_t reloaded = cats.Generation();
  EXPECT_EQ(cats.Generation(), reloaded);
}

TEST_F(CLICatalogs, CodexOutputForms) {
  struct Case {
    const char* out;
    std::vector<std::string> ids;  // empty with ok false: no list
    bool ok;
  };
  // In the first case a and c share priority 1 and keep their order ahead of b, while the hidden
  // model and the one without a slug are dropped.
  const Case cases[] = {
      {R"([{"slug":"b","visibility":"list","priority":2},{"slug":"a","visibility":"list","priority":1},
          {"slug":"c","visibility":"list","priority":1},{"slug":"h","visibility":"hide"},{"slug":"","visibility":"list"}])",
       {"a", "c", "b"},
       true},
      {R"({"models":[{"slug":"x","visibility":"list","display_name":"X"}]})", {"x"}, true},
      {R"({"models":[]})", {}, true},
      {R"("garbage")", {}, false},
      {R"({"data":[]})", {}, false},
      {"not json", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto got = ParseCodexCatalog(c.out);
    // Tells an empty list from no list: {"models":[]} is a valid answer, {"data":[]} is not.
    ASSERT_EQ(got.has_value(), c.ok);
    std::vector<std::string> ids;
    if (got)
      for (const auto& m : *got) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids);
  }
  // Out-of-range numbers from the program are cut, not converted blindly.
  auto big = ParseCodexCatalog(R"([{"slug":"a","visibility":"list","priority":1},
      {"slug":"b","visibility":"list","context_window":1e30,"priority":-1e30},
      {"slug":"c","visibility":"list","context_window":-5}])");
  ASSERT_TRUE(big);
  ASSERT_EQ(big->size(), 3u);
  // Its priority of -1e30 is cut to the lowest int, so b comes first; c, which gives no priority,
  // still sorts ahead of a with its 1.
  EXPECT_EQ((*big)[0].id, "b");
  EXPECT_EQ((*big)[0].window, INT32_MAX);
  EXPECT_EQ((*big)[1].id, "c");
  // A negative window becomes 0, the value for a window the program does not give.
  EXPECT_EQ((*big)[1].window, 0);
}

TEST_F(CLICatalogs, DefaultModelNames) {
  // Covers the name in brackets, spaces to trim inside them, the text before the separator, plain
  // text, and a bracket that is never closed.
  const std::pair<const char*, const char*> cases[] = {
      {"Use the default model (currently Opus 4.7) · $5/$25", "Opus 4.7"},
      {"(currently  Sonnet 4.6 )", "Sonnet 4.6"},
      {"Opus 4.7 · Most capable", "Opus 4.7"},
      {"Just a text", "Just a text"},
      {"(currently unclosed · x", "(currently unclosed"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DefaultModelName(in), want) << in;
  EXPECT_EQ(Paren("x"), " (x)");
}

// Readers answer from the cache while a load runs, start at most one load at
// a time, and reload after 600 s.
TEST_F(CLICatalogs, ReadersNeverWait) {
  platform::FakeLauncher launcher;
  base::ManualClock clock;
  CLIHost h;
  // Codex is not installed here, so each launch counted below belongs to Claude Code.
  h.find = [](const std::string& program) { return program == "claude" ? std::string("/bin/claude") : ""; };
  h.launcher = &launcher;
  h.clock = &clock;
  EngineCatalogs cats(h);

  // The first read starts the load and returns the empty list without waiting for it.
  EXPECT_TRUE(cats.EngineModels("claude-code")->empty());
  auto child = launcher.Nth(0);
  ASSERT_TRUE(child);
  // No tempDir was given, so the constructor filled in the system's folder.
  EXPECT_EQ(child->command().dir, std::filesystem::temp_directory_path().string());
  // The load is under way: readers get the cached list at once.
  EXPECT_TRUE(cats.EngineModels("claude-code")->empty());
  EXPECT_EQ(rows(cats.CLIModels()).size(), 1u);
  // Three reads so far, yet one launch: the loading flag holds back the others.
  EXPECT_EQ(launcher.Count(), 1u);

  std::string answer =
      R"({"type":"control_response","response":{"response":{"models":[{"value":"haiku","displayName":"Haiku"}]}}})"
      "\n";
  ASSERT_EQ(::write(child->stdoutWrite.get(), answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  // Both write ends are closed before the exit so that whoever reads the pipes meets their end.
  child->stdoutWrite.reset();
  child->stderrWrite.reset();
  child->Exit({0, 0});
  cats.WaitIdle();
  ASSERT_EQ(cats.EngineModels("claude-code")->size(), 1u);
  // The clock has not moved since the load ended, so reading again started nothing.
  EXPECT_EQ(launcher.Count(), 1u);

  clock.Advance(std::chrono::seconds(601));
  EXPECT_EQ(cats.EngineModels("claude-code")->size(), 1u);  // still the old list
  ASSERT_TRUE(launcher.Nth(1));
  launcher.Nth(1)->stdoutWrite.reset();
  launcher.Nth(1)->stderrWrite.reset();
  // Ends with status 1 and no output, which counts as a failed load.
  launcher.Nth(1)->Exit({1, 0});
  cats.WaitIdle();
  EXPECT_EQ(cats.EngineModels("claude-code")->size(), 1u);  // the failed load kept it
}

TEST_F(CLICatalogs, LocalAgentsAndEnvironment) {
  FakeAgents fake;
  fake.codex = false;
  CLIHost h = fake.Host();
  h.gitBash = [] { return std::string("/opt/git/bin/bash.exe"); };
  EngineCatalogs cats(h);
  cats.RefreshCLIModels();
  auto agents = cats.LocalAgents();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].Path, FAKE_CHILD);
  // The default row and the two catalog models.
  ASSERT_EQ(agents[0].Models.size(), 3u);
  EXPECT_EQ(agents[0].Models[0].ModelID, "cli:claude-code");
  EXPECT_EQ(agents[0].Models[0].Name, "Default (Opus X)");
  EXPECT_EQ(agents[0].Models[2].ModelID, "cli:claude-code/opus[1m]");
  EXPECT_EQ(agents[1].ID, "codex");
  // A missing program still has its row, with the install command but no path or models.
  EXPECT_EQ(agents[1].Path, "");
  EXPECT_TRUE(agents[1].Models.empty());
  EXPECT_EQ(agents[1].Install, "npm install -g @openai/codex");

  {
    // Unset for this block, so that the path from gitBash is used whatever the machine running the
    // test has set.
    testkit::ScopedEnv unset("CLAUDE_CODE_GIT_BASH_PATH", std::nullopt);
    auto env = cats.CLIEnv({"A=1"});
    auto at = std::find(env.begin(), env.end(), "CLAUDE_CODE_GIT_BASH_PATH=/opt/git/bin/bash.exe");
    ASSERT_NE(at, env.end());
    // The bash entry goes directly in front of the caller's own.
    EXPECT_EQ(*(at + 1), "A=1");
  }
  testkit::ScopedEnv set("CLAUDE_CODE_GIT_BASH_PATH", "/mine");
  auto env = cats.CLIEnv({"A=1"});
  // The fake environment passes on just the entries it is given, so a count of 0 shows that no
  // entry was added from gitBash.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("CLAUDE_CODE_GIT_BASH_PATH=", 0) == 0; }),
            0);
}

}  // namespace
}  // namespace pelmar::assistant
