#include "hoxel/sysenv/sysenv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "hoxel/i18n/i18n.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace hoxel::sysenv {
namespace {

using pelmar::testkit::ScopedEnv;
using pelmar::testkit::TempDir;
using namespace std::chrono_literals;

TEST(SafeHoxelCLI, ApprovesNothing) {
  // Any program named hoxel would otherwise run unasked, one the agent wrote included.
  for (const char* c : {"hoxel ui", "/usr/local/bin/hoxel tab list", "./hoxel ui x", "hoxel wait 5"})
    EXPECT_FALSE(SafeHoxelCLI(c)) << c;
}

TEST(SafeHoxelCLI, ShapeOfAPlainCall) {
  struct Case {
    const char* cmd;
    bool want;
  } cases[] = {
      {"hoxel ui", true},
      {"/usr/local/bin/hoxel tab list", true},
      {"hoxel wait", false},
      {"hoxel wait 5", true},
      {"hoxel event emit x", false},
      {"hoxel event list", true},
      {"hoxel event", false},
      {"hoxel session fetch", false},
      {"hoxel session list --mode=full", false},
      {"hoxel session list --mode full", false},
      {"hoxel ui; rm -rf x", false},
      {"hoxel \"tab\" 'list'", true},
      {"hoxel tab \"$HOME\"", false},
      {"hoxel tab 'a$b'", true},
      {"hoxel tab \"unclosed", false},
      {"hoxel.exe ui", false},
      {"hoxel", false},
      {"  hoxel\tpane  ", true},
      {"hoxel tab *", false},
      {"hoxel other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::LooksLikeHoxelCall(c.cmd), c.want) << c.cmd;
}

bool has(const std::vector<std::string>& env, const std::string& kv) {
  return std::find(env.begin(), env.end(), kv) != env.end();
}
bool hasName(const std::vector<std::string>& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& kv) { return kv.rfind(name + "=", 0) == 0; });
}

TEST(ChildEnv, DropsEnclosingSessionLibraryAndServiceSettingsAndKeepsTheUsersOwn) {
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      // An enclosing Claude Code session and the library's own settings.
      {"CLAUDE_CODE_SESSION_ID", false},
      {"CLAUDECODE", false},
      {"HOXEL_LANG", false},
      {"BRENK_X", false},
      {"hoxel_lang", true},
      {"CLAUDE_CODE_OTHER", true},
      {"CLAUDE_CONFIG_DIR", true},
      // The service's settings, its secrets among them.
      {"PELMAR_DATABASE_URL", false},
      {"PELMAR_SERVER_TOKEN", false},
      {"VELMONT_GOOGLE_CLIENT_SECRET", false},
      {"DATABASE_URL", false},
      // Secrets the service keeps, named to SetSecretNames.
      {"PERPLEXITY_API_KEY", false},
      {"LUMBRA_TOKEN", false},
      // The user's own tokens and keys: the programs, gh and npm use them.
      {"GITHUB_TOKEN", true},
      {"GH_TOKEN", true},
      {"NPM_TOKEN", true},
      {"AZURE_OPENAI_API_KEY", true},
      {"OPENROUTER_API_KEY", true},
      {"GOOGLE_CLIENT_SECRET", true},
      {"ANTHROPIC_API_KEY", true},
      {"OPENAI_API_KEY", true},
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> vars;
  for (const Case& c : cases) vars.emplace_back(c.name, std::string("v-") + c.name);
  ScopedEnv env(vars);
  SetSecretNames({"PERPLEXITY_API_KEY", "LUMBRA_TOKEN"});
  auto e = ChildEnv({"EXTRA=1", "PELMAR_CHAT=on purpose"});
  SetSecretNames({});
  for (const Case& c : cases) {
    if (c.kept)
      EXPECT_TRUE(has(e, std::string(c.name) + "=v-" + c.name)) << c.name;
    else
      EXPECT_FALSE(hasName(e, c.name)) << c.name;
  }
  // The given entries come last, in order, and are kept whatever their names.
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e[e.size() - 2], "EXTRA=1");
  EXPECT_EQ(e.back(), "PELMAR_CHAT=on purpose");
  // Once the service forgets a name, the variable reaches children again.
  EXPECT_TRUE(has(ChildEnv(), "LUMBRA_TOKEN=v-LUMBRA_TOKEN"));
}

TEST(ChildEnv, AGivenPathComesAfterTheInheritedOne) {
  auto e = ChildEnv({"PATH=x"});
  auto first = std::find_if(e.begin(), e.end(), [](const std::string& kv) { return kv.rfind("PATH=", 0) == 0; });
  ASSERT_NE(first, e.end());
  EXPECT_NE(*first, "PATH=x");
  EXPECT_EQ(e.back(), "PATH=x");
}

TEST(Paths, MergeAndBare) {
  EXPECT_EQ(internal::mergePath("a:b:a", "b:c"), "a:b:c");
  EXPECT_EQ(internal::mergePath("::a", ""), "a");
  EXPECT_TRUE(internal::isBarePath(""));
  EXPECT_TRUE(internal::isBarePath("/usr/bin:/bin::/sbin"));
  EXPECT_FALSE(internal::isBarePath("/usr/bin:/opt/x"));
}

// A fake login shell that prints a PATH between the markers (or not), and
// counts its runs in a file.
void writeShell(const TempDir& dir, const std::string& body) {
  dir.Write("sh", "#!/bin/sh\necho run >> " + dir.str("runs") + "\n" + body + "\n");
  ::chmod(dir.str("sh").c_str(), 0755);
}
int runs(const TempDir& dir) {
  FILE* f = std::fopen(dir.str("runs").c_str(), "r");
  if (!f) return 0;
  int n = 0;
  for (int c; (c = std::fgetc(f)) != EOF;)
    if (c == '\n') ++n;
  std::fclose(f);
  return n;
}

TEST(LoginPath, AdoptedPathIsUsedForSearchAndChildrenWithoutTouchingTheEnvironment) {
  TempDir dir("sysenv");
  std::string bin = dir.str("bin");
  dir.Write("bin/claude", "#!/bin/sh\n");
  ::chmod((bin + "/claude").c_str(), 0755);
  writeShell(dir, "printf 'noise\\n__HOXEL_PATH__" + bin + ":/usr/bin__HOXEL_PATH__\\n'");
  ScopedEnv env({{"SHELL", dir.str("sh")}, {"PATH", "/usr/bin:/bin"}, {"HOXEL_CLAUDE_BIN", std::nullopt}});
  internal::ResetLoginPath();
  ASSERT_TRUE(AdoptLoginPath().ok());
  // The inherited PATH is bare, so the login PATH comes first.
  EXPECT_EQ(SearchPath().rfind(bin + ":/usr/bin:/bin:", 0), 0u) << SearchPath();
  EXPECT_EQ(pelmar::base::Getenv("PATH"), "/usr/bin:/bin");
  EXPECT_TRUE(has(ChildEnv(), "PATH=" + SearchPath()));
  auto found = FindClaude();
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, bin + "/claude");
  internal::ResetLoginPath();
}

TEST(LoginPath, FailureKeepsFallbacksAndASecondAttemptWithin30sRunsNoShell) {
  TempDir dir("sysenv");
  writeShell(dir, "echo no markers here");
  ScopedEnv env({{"SHELL", dir.str("sh")}, {"PATH", "/opt/x"}});
  internal::ResetLoginPath();
  auto st = AdoptLoginPath();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("no PATH in output"), std::string::npos) << st.error().Message();
  EXPECT_EQ(runs(dir), 1);
  EXPECT_TRUE(AdoptLoginPath().ok());
  EXPECT_EQ(runs(dir), 1);
  EXPECT_NE(SearchPath().find("/usr/local/bin"), std::string::npos);
  internal::ResetLoginPath();
}

TEST(LoginPath, ARetryRunsOffTheTimerThreadAndSearchesDoNotWaitForIt) {
  TempDir dir("sysenv");
  // The first run fails; the second waits for the test, then prints a PATH.
  writeShell(dir, "if [ -e " + dir.str("failed") +
                      " ]; then\n"
                      "  while [ ! -e " +
                      dir.str("go") +
                      " ]; do sleep 0.01; done\n"
                      "  printf '__HOXEL_PATH__/late__HOXEL_PATH__\\n'\n"
                      "else touch " +
                      dir.str("failed") + "; fi");
  ScopedEnv env({{"SHELL", dir.str("sh")}, {"PATH", "/usr/bin:/bin"}});
  pelmar::base::ManualClock clock;
  internal::ResetLoginPath(&clock);
  ASSERT_FALSE(AdoptLoginPath().ok());
  // The retry falls due; the timer that starts it returns while its shell
  // still runs (other timers of the program are not held up).
  clock.Advance(30s);
  ASSERT_TRUE(pelmar::testkit::Eventually([&] { return runs(dir) == 2; }));
  // Meanwhile the program search has its PATH at once.
  EXPECT_EQ(SearchPath().find("/late"), std::string::npos);
  EXPECT_TRUE(LookPath("sh").has_value());
  dir.Write("go", "");
  EXPECT_TRUE(pelmar::testkit::Eventually([] { return SearchPath().rfind("/late:/usr/bin:/bin:", 0) == 0; }))
      << SearchPath();
  internal::ResetLoginPath();
}

TEST(LoginPath, TruncatedOutput) {
  TempDir dir("sysenv");
  writeShell(dir, "printf '__HOXEL_PATH__/a'");
  ScopedEnv env("SHELL", dir.str("sh"));
  auto p = LoginShellPath();
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Message().find("truncated output"), std::string::npos);
}

TEST(LoginPath, ExitStatusAndAnOutputLeftOpen) {
  TempDir dir("sysenv");
  const std::string pid = dir.str("pid");
  struct Case {
    std::string body;
    std::optional<std::string> path;  // nullopt: the attempt fails with err
    std::string err;
  } cases[] = {
      // Something the profile starts keeps the output open: the PATH printed
      // before counts once the shell has exited.
      {"printf '__HOXEL_PATH__/a__HOXEL_PATH__\\n'; sleep 30 & echo $! > " + pid, "/a", ""},
      {"printf '__HOXEL_PATH__/b__HOXEL_PATH__\\n'; exit 4", "/b", ""},  // the status is ignored
      {"exit 3", std::nullopt, ": exit status 3"},
  };
  for (const auto& c : cases) {
    writeShell(dir, c.body);
    ScopedEnv env("SHELL", dir.str("sh"));
    auto p = LoginShellPath();
    if (c.path) {
      ASSERT_TRUE(p.ok()) << c.body << ": " << p.error().Message();
      EXPECT_EQ(*p, *c.path);
    } else {
      ASSERT_FALSE(p.ok()) << c.body;
      EXPECT_EQ(p.error().Message(), "login shell " + dir.str("sh") + c.err);
    }
  }
  std::ifstream f(pid);
  int left = 0;
  ASSERT_TRUE(f >> left);
  ::kill(left, SIGKILL);  // what the shell left running is the test's to end
}

TEST(Find, ClaudeBinEnvIsUsedUnchecked) {
  ScopedEnv env("HOXEL_CLAUDE_BIN", "/no/such/claude");
  auto p = FindClaude();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/no/such/claude");
}

TEST(Find, MissingCodexAndBadPathsGiveNotFoundInTheLibraryLanguage) {
  TempDir dir("sysenv");
  writeShell(dir, "printf '__HOXEL_PATH__/nonexistent__HOXEL_PATH__'");
  ScopedEnv env(
      {{"SHELL", dir.str("sh")}, {"PATH", dir.str("empty")}, {"HOXEL_CODEX_BIN", std::nullopt}, {"HOME", dir.str()}});
  internal::ResetLoginPath();
  auto c = FindCodex();
  ASSERT_FALSE(c.ok());
  ASSERT_NE(AsNotFound(c.error()), nullptr);
  EXPECT_EQ(AsNotFound(c.error())->Name, "codex");
  if (i18n::Chinese())
    EXPECT_EQ(c.error().Message(),
              "codex not found: 安装 Codex CLI：npm i -g @openai/codex 或 brew install codex，或设 HOXEL_CODEX_BIN");
  else
    EXPECT_EQ(
        c.error().Message(),
        "codex not found: Install Codex CLI: npm i -g @openai/codex or brew install codex, or set HOXEL_CODEX_BIN");

  auto b = FindBin("~/nothing/here");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(AsNotFound(b.error())->Name, dir.str("nothing/here"));
  EXPECT_EQ(AsNotFound(b.error())->Hint,
            i18n::Chinese() ? "这个路径不存在或不能执行" : "the path doesn't exist or isn't executable");
  auto n = FindBin("no-such-program-xyz");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(AsNotFound(n.error())->Hint, i18n::Chinese() ? "PATH 里找不到它" : "not found on PATH");
  // A folder is not a program.
  EXPECT_FALSE(FindBin(dir.str()).ok());
  internal::ResetLoginPath();
}

TEST(Find, CodexLauncherScriptIsReplacedByTheNativeProgram) {
  TempDir dir("sysenv");
#if defined(__aarch64__)
  std::string target = "aarch64-unknown-linux-musl";
#else
  std::string target = "x86_64-unknown-linux-musl";
#endif
  dir.Write("pkg/bin/codex", "#!/usr/bin/env node\n");
  dir.Write("pkg/vendor/" + target + "/bin/codex",
            "\x7f"
            "ELF");
  ::chmod(dir.str("pkg/bin/codex").c_str(), 0755);
  ::chmod(dir.str("pkg/vendor/" + target + "/bin/codex").c_str(), 0755);
  EXPECT_EQ(internal::nativeCodex(dir.str("pkg/bin/codex")),
            std::filesystem::canonical(dir.path()).string() + "/pkg/vendor/" + target + "/bin/codex");
  // A native program found on PATH is no script and stays as it is.
  EXPECT_EQ(internal::nativeCodex(dir.str("pkg/vendor/" + target + "/bin/codex")), "");
}

TEST(Pids, AliveAndTerminate) {
  EXPECT_TRUE(PidAlive(getpid()));
  EXPECT_FALSE(PidAlive(0));
  EXPECT_FALSE(PidAlive(-1));
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(PidAlive(child));
  TerminatePid(child);
  // Killed but not yet reaped: a zombie counts as ended.
  for (int i = 0; i < 1000 && PidAlive(child); ++i) usleep(10000);
  EXPECT_FALSE(PidAlive(child));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(PidAlive(child));
}

// An ended child is reaped while it is being looked at, again and again: once
// seen as ended it never counts as alive again (its entry can vanish between
// two looks at it).
TEST(Pids, AChildReapedWhileLookedAtStaysEnded) {
  for (int round = 0; round < 300; ++round) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (PidAlive(child) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_FALSE(PidAlive(child)) << "the child never ended";
    std::atomic<bool> reaped{false};
    std::thread reaper([&] {
      int status = 0;
      waitpid(child, &status, 0);
      reaped = true;
    });
    int alive = 0;
    while (!reaped) alive += PidAlive(child) ? 1 : 0;
    reaper.join();
    ASSERT_EQ(alive, 0) << "round " << round;
  }
}

}  // namespace
}  // namespace hoxel::sysenv
