#include "wsgit/git.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/error.h"
#include "base/file.h"
#include "i18n/i18n.h"
#include "localcmd/localcmd.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "wsgit/internal.h"
#include "wsgit/template.h"

namespace pelmar::wsgit {
namespace {

namespace fs = std::filesystem;
using testkit::Git;
using testkit::RunGit;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string msg(const base::Status& s) { return s.ok() ? "" : s.error().Message(); }

std::string read(const fs::path& p) {
  auto body = base::ReadFile(p);
  return body.ok() ? *body : "";
}

void writeScript(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(p, "#!/bin/sh\n" + body, 0755).ok());
}

// --- The lookup -------------------------------------------------------------------

// PATH and the login path's folders pointed at an empty folder, and the
// lookups forgotten before and after.
class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
    ResetForTest();
    localcmd::ResetForTest();
  }
  void TearDown() override {
    i18n::SetLocale(nullptr);
    ResetForTest();
    localcmd::ResetForTest();
  }
  testkit::TempDir bin{"git-bin"};
  testkit::ScopedEnv env{{{"PATH", bin.str()}, {"HOME", bin.str()}, {"NPM_CONFIG_PREFIX", bin.str()}}};
};

// A missing git is remembered until Recheck; a git whose --version fails is
// not usable, with its output as the detail; a path once found stays.
TEST_F(Lookup, ProbeAndRecheck) {
  const std::string prefix =
      "No usable git on this machine: install git (https://git-scm.com/downloads), then click Check again: ";
  auto missing = gitBin();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::Kind::kNotExist));
  EXPECT_EQ(missing.error().Message(), prefix + "git not found");
  i18n::SetLocale([] { return std::string("zh"); });
  EXPECT_EQ(msg(Available()),
            "本机没有可用的 git：安装 git（https://git-scm.com/downloads）后点「重新检测」：git not found")
      << "the remembered failure speaks the language of the moment";
  i18n::SetLocale([] { return std::string("en"); });

  const fs::path git = bin.path() / "git";
  writeScript(git, "echo '  broken git  '\nexit 1\n");
  EXPECT_EQ(msg(Available()), prefix + "git not found") << "the failure is remembered";
  EXPECT_EQ(msg(Recheck()), prefix + "broken git");

  writeScript(git, "exit 0\n");
  ASSERT_TRUE(Recheck().ok());
  EXPECT_EQ(gitBin().value(), git.string());

  writeScript(git, "exit 1\n");
  EXPECT_TRUE(Recheck().ok()) << "a found git stays in use";
}

// --- Repositories -----------------------------------------------------------------

class Repo : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
    PELMAR_NEED_PART(testkit::GitMissing());
    ResetForTest();
    PELMAR_NEED_PART(Available().ok() ? "" : msg(Available()));
  }
  void TearDown() override { i18n::SetLocale(nullptr); }
  std::string log(const std::string& d, const std::string& format = "%s") {
    return Git(d, {"log", "--format=" + format});
  }
  testkit::TempDir dir{"wsgit"};
};

// What Ensure makes of a folder, and what it leaves alone.
TEST_F(Repo, Ensure) {
  struct Case {
    std::string name;
    bool identity;  // a global user.email
    std::function<void(const testkit::TempDir&)> before;
    bool untouched = false;  // a repository already: Ensure does nothing
  };
  const std::vector<Case> cases = {
      {"fresh, no identity", false, nullptr},
      {"fresh, global identity", true, nullptr},
      {"own .gitignore", false, [](const testkit::TempDir& d) { d.Write(".gitignore", "node_modules/\n"); }},
      {".git folder", false, [](const testkit::TempDir& d) { fs::create_directory(d.path() / ".git"); }, true},
      {".git file", false, [](const testkit::TempDir& d) { d.Write(".git", "gitdir: /nowhere\n"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::GitSandbox sandbox(c.identity);
    testkit::TempDir d("ensure");
    d.Write("a.txt", "a\n");
    if (c.before) c.before(d);
    ASSERT_TRUE(Ensure(d.str()).ok());

    if (c.untouched) {  // left untouched: nothing written, not even the default .gitignore
      EXPECT_FALSE(present(d.path() / ".gitignore"));
      if (fs::is_directory(d.path() / ".git"))
        EXPECT_TRUE(fs::is_empty(d.path() / ".git"));
      else
        EXPECT_EQ(read(d.path() / ".git"), "gitdir: /nowhere\n");
      continue;
    }
    EXPECT_EQ(log(d.str()), "初始化：从 lumbra 拉下来的运营后台");
    EXPECT_EQ(Git(d.str(), {"ls-files"}), ".gitignore\na.txt");
    EXPECT_EQ(Git(d.str(), {"config", "core.autocrlf"}), "false");
    if (c.name == "own .gitignore") {
      EXPECT_EQ(read(d.path() / ".gitignore"), "node_modules/\n");
    } else {
      EXPECT_EQ(read(d.path() / ".gitignore"), ".lumbra/\nAGENTS.md\n");
      struct stat st {};
      ASSERT_EQ(::stat((d.path() / ".gitignore").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    testkit::GitResult local = RunGit(d.str(), {"config", "--local", "user.email"});
    if (c.identity) {
      EXPECT_NE(local.code, 0) << "no local identity over the user's own: " << local.out;
      EXPECT_EQ(log(d.str(), "%ae"), "test@example.com");
    } else {
      EXPECT_EQ(local.out, "pelmar@localhost\n");
      EXPECT_EQ(log(d.str(), "%an"), "Pelmar");
    }
    // A second Ensure changes nothing.
    ASSERT_TRUE(Ensure(d.str()).ok());
    EXPECT_EQ(Git(d.str(), {"rev-list", "--count", "HEAD"}), "1");
  }
}

// A change is committed with the message given; nothing changed commits
// nothing.
TEST_F(Repo, CommitsPendingChangesOnly) {
  testkit::GitSandbox sandbox;
  dir.Write("a.txt", "a");
  ASSERT_TRUE(Ensure(dir.str()).ok());
  auto none = Commit(dir.str(), "nothing");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(*none);
  EXPECT_EQ(Git(dir.str(), {"rev-list", "--count", "HEAD"}), "1");

  dir.Write("hello.txt", "hi");
  auto second = Commit(dir.str(), "助手：写文件");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(*second);
  EXPECT_EQ(Git(dir.str(), {"log", "-1", "--format=%s"}), "助手：写文件");
  EXPECT_EQ(Git(dir.str(), {"show", "--name-only", "--format=", "HEAD"}), "hello.txt");
}

constexpr char kMarked[] =
    "The template upgrade conflicts aren't fully resolved; these files still have conflict markers "
    "(<<<<<<< / >>>>>>>): ";

// The guard of the commit during a merge.
TEST_F(Repo, CommitGuard) {
  struct Case {
    std::string name;
    bool merge;
    std::function<void(const testkit::TempDir&)> act;  // after the merge started
    std::string err;                                   // empty: the commit succeeds
    bool committed = false;
  };
  const std::vector<Case> cases = {
      {"marked", true, nullptr, std::string(kMarked) + "a.txt"},
      {"marked and added by hand", true,
       [](const testkit::TempDir& d) {
         Git(d.str(), {"add", "a.txt"});
       },
       std::string(kMarked) + "a.txt"},
      {"seven signs without a blank", true, [](const testkit::TempDir& d) { d.Write("a.txt", "<<<<<<<\nmine\n"); }, "",
       true},
      {"marker past the first block", true,
       [](const testkit::TempDir& d) { d.Write("a.txt", std::string(64 * 1024 - 3, 'x') + "\n<<<<<<< ours\n"); },
       std::string(kMarked) + "a.txt"},
      {"resolved, nothing staged", true, [](const testkit::TempDir& d) { d.Write("a.txt", "ours\n"); }, "", true},
      // Only regular files are read: this one would never end.
      {"resolved as a link to /dev/zero", true,
       [](const testkit::TempDir& d) {
         fs::remove(d.path() / "a.txt");
         fs::create_symlink("/dev/zero", d.path() / "a.txt");
       },
       "", true},
      {"clean tree", false, nullptr, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::GitSandbox sandbox;
    testkit::TempDir d("guard");
    if (c.merge) {
      ASSERT_NO_FATAL_FAILURE(testkit::StartMerge(d.str(), {"a.txt"}));
    } else {
      d.Write("a.txt", "a\n");
      ASSERT_TRUE(Ensure(d.str()).ok());
    }
    if (c.act) c.act(d);
    if (!c.err.empty()) d.Write("other.txt", "x\n");
    const std::string head = Git(d.str(), {"rev-parse", "HEAD"});

    auto r = Commit(d.str(), "助手：改");
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_EQ(Git(d.str(), {"ls-files", "other.txt"}), "") << "nothing may be staged";
      EXPECT_TRUE(present(d.path() / ".git" / "MERGE_HEAD"));
      EXPECT_EQ(Git(d.str(), {"rev-parse", "HEAD"}), head);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.committed);
    EXPECT_FALSE(present(d.path() / ".git" / "MERGE_HEAD"));
    if (!c.committed) {
      EXPECT_EQ(Git(d.str(), {"rev-parse", "HEAD"}), head);
      continue;
    }
    // The merge is concluded: a commit with both parents.
    EXPECT_EQ(Git(d.str(), {"log", "-1", "--format=%s"}), "助手：改");
    EXPECT_EQ(Git(d.str(), {"rev-list", "--parents", "-n", "1", "HEAD"}).size(), 3 * 40 + 2u);
  }
}

// Whether there was anything to commit is read from git commit itself, also
// where git speaks Chinese.
TEST_F(Repo, NothingToCommitInAnyLanguage) {
  testkit::GitSandbox sandbox;
  dir.Write("a.txt", "a\n");
  ASSERT_TRUE(Ensure(dir.str()).ok());
  testkit::ScopedEnv chinese({{"LC_ALL", std::nullopt}, {"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}});
  testkit::GitResult spoken = RunGit(dir.str(), {"commit", "-q", "-m", "x"});
  EXPECT_NE(spoken.out.find("无文件要提交"), std::string::npos) << "git's zh_CN catalogue is missing: " << spoken.out;
  const std::string head = Git(dir.str(), {"rev-parse", "HEAD"});
  auto clean = Commit(dir.str(), "nothing");
  ASSERT_TRUE(clean.ok()) << msg(clean.ok() ? base::Ok() : base::Status(clean.error()));
  EXPECT_FALSE(*clean);
  EXPECT_EQ(Git(dir.str(), {"rev-parse", "HEAD"}), head);
  dir.Write("b.txt", "b\n");
  auto made = Commit(dir.str(), "b");
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(*made);
  EXPECT_EQ(Git(dir.str(), {"log", "-1", "--format=%s"}), "b");
}

// Taking the incoming side of conflicted files.
TEST_F(Repo, TakeIncoming) {
  struct Case {
    std::string name;
    std::vector<std::string> conflicts;  // none: no merge at all
    bool deleted;
    std::vector<std::string> take;
    std::string err;      // empty: no error
    bool concluded;       // the answer when there is no error
    std::string message;  // the commit's, when concluded
  };
  const std::vector<Case> cases = {
      {"no merge", {}, false, {}, "There's no merge in progress", false, ""},
      {"a path without conflict", {"a.txt"}, false, {"c.txt"}, "c.txt has no merge conflict", false, ""},
      {"one good path, one without conflict", {"a.txt"}, false, {"a.txt", "x"}, "x has no merge conflict", false, ""},
      {"every path", {"a.txt"}, true, {}, "", true, "Merge branch 'incoming'（冲突文件用新版：a.txt、d.txt）"},
      {"another marked file left", {"a.txt", "b.txt"}, false, {"a.txt"}, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::GitSandbox sandbox;
    testkit::TempDir d("take");
    if (c.conflicts.empty()) {
      d.Write("a.txt", "a\n");
      ASSERT_TRUE(Ensure(d.str()).ok());
    } else {
      ASSERT_NO_FATAL_FAILURE(testkit::StartMerge(d.str(), c.conflicts, c.deleted));
    }
    const std::string head = Git(d.str(), {"rev-parse", "HEAD"});
    const std::string before = read(d.path() / "a.txt");

    auto r = TakeIncoming(d.str(), c.take);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_EQ(read(d.path() / "a.txt"), before) << "nothing changes";
      EXPECT_EQ(Git(d.str(), {"rev-parse", "HEAD"}), head);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.concluded);
    EXPECT_EQ(read(d.path() / "a.txt"), "theirs\n");
    if (!c.concluded) {
      EXPECT_TRUE(present(d.path() / ".git" / "MERGE_HEAD")) << "the merge stays open";
      EXPECT_EQ(Git(d.str(), {"rev-parse", "HEAD"}), head);
      EXPECT_EQ(conflictMarked(d.str()), std::vector<std::string>{"b.txt"});
      continue;
    }
    EXPECT_FALSE(present(d.path() / ".git" / "MERGE_HEAD"));
    EXPECT_FALSE(present(d.path() / "d.txt")) << "deleted on the incoming side";
    EXPECT_EQ(Git(d.str(), {"log", "-1", "--format=%s"}), c.message);
    EXPECT_EQ(Git(d.str(), {"status", "--porcelain"}), "");
  }
}

TEST(Helpers, SummaryAndSplitZ) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> summaries = {
      {{}, ""}, {{"a"}, "a"}, {{"a", "b", "c"}, "a、b、c"}, {{"a", "b", "c", "d"}, "a、b、c 等 4 个文件"}};
  for (const auto& [paths, want] : summaries) EXPECT_EQ(summary(paths), want);

  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
      {"", {}}, {"\0\0"s, {}}, {"a"s, {"a"}}, {"a\0"s, {"a"}}, {"a b\0c\0\0"s, {"a b", "c"}}};
  for (const auto& [text, want] : lists) EXPECT_EQ(splitZ(text), want) << text;
}

// The runner: the caller's environment entries reach git; a failure names
// the subcommand and the trimmed output, with the output itself beside it.
TEST_F(Repo, GitEnv) {
  testkit::GitSandbox sandbox;
  Git(dir.str(), {"init", "-q"});
  dir.Write("a.txt", "a\n");
  testkit::TempDir other("index");
  const std::string index = other.str("tmp.index");
  // The caller's entry wins over one the service inherited.
  testkit::ScopedEnv inherited("GIT_INDEX_FILE", other.str("inherited.index"));
  Output added = gitEnv(dir.str(), {"GIT_INDEX_FILE=" + index}, {"add", "-A"});
  ASSERT_TRUE(added.err.ok()) << msg(added.err);
  EXPECT_TRUE(present(index));
  EXPECT_FALSE(present(other.str("inherited.index")));
  EXPECT_FALSE(present(dir.path() / ".git" / "index"));

  Output bad = gitEnv(dir.str(), {}, {"rev-parse", "--verify", "nosuch"});
  EXPECT_EQ(msg(bad.err), "git rev-parse failed: fatal: Needed a single revision");
  EXPECT_EQ(bad.text, "fatal: Needed a single revision\n");

  Output unset = gitEnv(dir.str(), {}, {"config", "no.such"});
  EXPECT_FALSE(unset.err.ok());
  EXPECT_EQ(unset.text, "");
}

// Hooks and a file-system monitor planted in the repository never run while
// the service works on it, though plain git runs them.
TEST_F(Repo, HooksNeverRun) {
  testkit::GitSandbox sandbox;
  testkit::TempDir marks("marks");
  const fs::path tpl = fs::path(sandbox.Home()) / "template";
  const std::vector<std::string> hooks = {"pre-commit",    "prepare-commit-msg", "commit-msg",  "post-commit",
                                          "post-checkout", "post-merge",         "post-rewrite"};
  for (const std::string& h : hooks) writeScript(tpl / "hooks" / h, "touch '" + marks.str(h) + "'\n");
  writeScript(tpl / "fsmonitor", "touch '" + marks.str("fsmonitor") + "'\n");
  // git init copies the template's hooks into every new repository.
  sandbox.Config("init.templateDir", tpl.string());
  sandbox.Config("core.fsmonitor", (tpl / "fsmonitor").string());
  auto ran = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(marks.path())) names.push_back(e.path().filename().string());
    return names;
  };

  dir.Write("a.txt", "a\n");
  ASSERT_TRUE(Ensure(dir.str()).ok());
  ASSERT_TRUE(present(dir.path() / ".git" / "hooks" / "post-commit"));
  dir.Write("a.txt", "b\n");
  ASSERT_TRUE(Commit(dir.str(), "change").value());
  EXPECT_EQ(ran(), std::vector<std::string>{}) << "Ensure and Commit";

  // The fixture is live: plain git runs them.
  Git(dir.str(), {"commit", "-q", "--no-verify", "--allow-empty", "-m", "by hand"});
  EXPECT_FALSE(ran().empty());

  testkit::TempDir d("hooks-merge");
  ASSERT_NO_FATAL_FAILURE(testkit::StartMerge(d.str(), {"a.txt"}));
  fs::remove_all(marks.path());
  fs::create_directory(marks.path());
  auto taken = TakeIncoming(d.str(), {});
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  EXPECT_TRUE(*taken);
  EXPECT_EQ(ran(), std::vector<std::string>{}) << "TakeIncoming";
}

// Programs that a configuration names never run for the service's own git
// work, whether the repository's configuration, the user's or a file either
// includes names them, while the work itself goes on: filters (a required
// one too) with the attributes that select them, signing with a failing
// program, signature checks of logs and merges, merge drivers, diff
// programs, ssh and askpass commands. The user's own git still runs them.
TEST_F(Repo, ConfiguredProgramsNeverRun) {
  testkit::TempDir marks("marks");
  testkit::TempDir scripts("scripts");
  auto ran = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(marks.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // A program that notes its start and fails.
  auto program = [&](const std::string& name) {
    const fs::path p = scripts.path() / name;
    writeScript(p, "touch '" + marks.str(name) + "'\nexit 1\n");
    return p.string();
  };
  auto repoConfig = [](const std::string& d, const std::string& key, const std::string& value) {
    Git(d, {"config", key, value});
  };
  struct Case {
    std::string name;
    // Sets the configuration of the sandbox and of project p (a repository
    // made from v1.0.0 of the template fixture, pages/index.tsx changed).
    std::function<void(const testkit::GitSandbox&, const std::string& p)> configure;
    std::string attributes;  // .gitattributes of the project
    // The work; a failure's text, "" when it went through.
    std::function<std::string(const std::string& p, const Template& t)> work;
  };
  auto commitChange = [](const std::string& p, const Template&) -> std::string {
    std::ofstream(fs::path(p) / "pages/a.tsx", std::ios::app) << "// changed\n";
    auto r = Commit(p, "change");
    if (!r.ok()) return r.error().Message();
    if (!*r) return std::string("nothing committed");
    // Stored byte for byte, no filter between.
    return read(fs::path(p) / "pages/a.tsx") == Git(p, {"show", "HEAD:pages/a.tsx"}) + "\n" ? "" : "filtered";
  };
  auto upgrade = [](const std::string& p, const Template& t) -> std::string {
    auto up = Upgrade(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)), p, 0, t);
    if (!up.ok()) return up.error().Message();
    if (up->status != "conflict" || up->conflicts != std::vector<std::string>{"pages/index.tsx"})
      return "status " + up->status;
    return read(fs::path(p) / "pages/index.tsx").find("<<<<<<< ") == 0 ? "" : "no markers";
  };
  const std::vector<Case> cases = {
      {"filters of the repository",
       [&](const testkit::GitSandbox&, const std::string& p) {
         repoConfig(p, "filter.x.clean", program("clean"));
         repoConfig(p, "filter.x.smudge", program("smudge"));
         repoConfig(p, "filter.x.required", "true");
       },
       "* filter=x\n", commitChange},
      {"a filter process from a file the user's configuration includes",
       [&](const testkit::GitSandbox& sb, const std::string&) {
         const fs::path inc = scripts.path() / "included.gitconfig";
         ASSERT_TRUE(base::WriteFileAtomic(inc, "[filter \"y\"]\n\tprocess = " + program("process") + "\n").ok());
         sb.Config("include.path", inc.string());
       },
       "*.tsx filter=y\n", commitChange},
      {"signing with a failing program, and signatures shown in logs",
       [&](const testkit::GitSandbox& sb, const std::string&) {
         sb.Config("commit.gpgSign", "true");
         sb.Config("gpg.program", program("gpg"));
         sb.Config("log.showSignature", "true");
         sb.Config("merge.verifySignatures", "true");
       },
       "", upgrade},
      {"a merge driver",
       [&](const testkit::GitSandbox&, const std::string& p) { repoConfig(p, "merge.m.driver", program("merge")); },
       "pages/* merge=m\n", upgrade},
      {"diff programs",
       [&](const testkit::GitSandbox& sb, const std::string& p) {
         repoConfig(p, "diff.d.textconv", program("textconv"));
         repoConfig(p, "diff.d.command", program("diffcmd"));
         sb.Config("diff.external", program("external"));
       },
       "* diff=d\n", upgrade},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::GitSandbox sandbox;
    auto repo = testkit::TemplateRepo();
    testkit::TempDir one("configured");
    const std::string p = one.str("p");
    for (const auto& [path, text] : testkit::TemplateFiles("1.0.0")) one.Write("p/" + path, text);
    ASSERT_TRUE(Ensure(p).ok());
    ASSERT_EQ(Upgrade(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)), p, 1000000,
                      {"git:" + repo->Bare(), one.str("v"), kPelmarAPI, ""})
                  ->status,
              "up_to_date");
    one.Write("p/pages/index.tsx", "mine\n");
    ASSERT_TRUE(Commit(p, "mine").ok());
    fs::remove_all(marks.path());
    fs::create_directory(marks.path());
    c.configure(sandbox, p);
    if (!c.attributes.empty()) one.Write("p/.gitattributes", c.attributes);
    EXPECT_EQ(c.work(p, {"git:" + repo->Bare(), one.str("v"), kPelmarAPI, ""}), "");
    EXPECT_EQ(ran(), std::vector<std::string>{});
  }

  // A name no "-c" option can carry is refused, not run.
  {
    testkit::GitSandbox sandbox;
    testkit::TempDir one("configured-odd");
    one.Write("p/a.txt", "a\n");
    ASSERT_TRUE(Ensure(one.str("p")).ok());
    Git(one.str("p"), {"config", "filter.a=b.clean", program("odd")});
    one.Write("p/a.txt", "b\n");
    auto r = Commit(one.str("p"), "odd");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "The program setting named \"a=b\" in the git configuration can't be set aside safely: rename it first");
    EXPECT_EQ(ran(), std::vector<std::string>{});
  }

  // ssh, askpass and proxy commands of the user's configuration, for the
  // sources' own git runs: an ssh address is reached with plain ssh, a git://
  // one without the proxy command.
  testkit::GitSandbox sandbox;
  fs::remove_all(marks.path());
  fs::create_directory(marks.path());
  sandbox.Config("core.sshCommand", program("ssh"));
  sandbox.Config("core.askPass", program("askpass"));
  sandbox.Config("core.gitProxy", program("proxy"));
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  EXPECT_FALSE(gitRun(ctx, "x", {"ls-remote", "ssh://nobody@127.0.0.1:1/t.git"}).ok());
  EXPECT_FALSE(gitRun(ctx, "x", {"ls-remote", "git://127.0.0.1:1/t.git"}).ok());
  EXPECT_EQ(ran(), std::vector<std::string>{});

  // Plain git, the user's own, runs what the configuration names.
  testkit::TempDir mine("configured-mine");
  mine.Write("a.txt", "a\n");
  Git(mine.str(), {"init", "-q"});
  Git(mine.str(), {"config", "filter.x.clean", program("clean")});
  mine.Write(".gitattributes", "* filter=x\n");
  (void)RunGit(mine.str(), {"add", "-A"});
  EXPECT_EQ(ran(), std::vector<std::string>{"clean"});
}

// Turns ending together in a folder that is not a repository yet: one
// makes the repository, and every commit goes in without meeting git's
// index lock.
TEST_F(Repo, FirstCommitsAtOnce) {
  testkit::GitSandbox sandbox;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    testkit::TempDir d("first");
    d.Write("a.txt", "a\n");
    constexpr int kThreads = 3;
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        d.Write("t" + std::to_string(i) + ".txt", "t\n");
        auto r = Commit(d.str(), "turn " + std::to_string(i));
        if (!r.ok()) errors[i] = r.error().Message();
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(errors, std::vector<std::string>(kThreads));
    EXPECT_EQ(Git(d.str(), {"status", "--porcelain"}), "");
    const std::string subjects = Git(d.str(), {"log", "--reverse", "--format=%s"});
    EXPECT_EQ(subjects.substr(0, subjects.find('\n')), "初始化：从 lumbra 拉下来的运营后台");
  }
}

// A making held back in the background: waiters wait for it (up to their
// limit) and find the first commit when it is over, and a commit asked for
// meanwhile waits too, then finds that commit; a making that fails ends the
// wait too, with its error; a mark is taken once until its making ends.
TEST_F(Repo, BackgroundMakingIsWaitedFor) {
  testkit::GitSandbox sandbox;
  struct Case {
    std::string name;
    bool folder;        // the project folder exists
    std::string error;  // a part of EnsureMarked's error; empty: it succeeds
  };
  const std::vector<Case> cases = {
      {"a folder", true, ""},
      {"a folder that is gone", false, "git init failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir d("background");
    const std::string folder = (d.path() / "p").string();
    if (c.folder) d.Write("p/a.txt", "a\n");
    testkit::Signal entered, release;
    SetEnsureHookForTest([&](const std::string& dir) {
      if (dir != folder) return;
      entered.Set();
      release.Wait(std::chrono::seconds(60));
    });
    ASSERT_TRUE(MarkEnsuring(folder));
    EXPECT_FALSE(MarkEnsuring(folder)) << "one making at a time";
    base::Status made;
    std::thread making([&] { made = EnsureMarked(folder); });
    EXPECT_TRUE(entered.Wait());

    EXPECT_FALSE(WaitEnsured(folder, std::chrono::milliseconds(0))) << "the limit passes while it is held";
    EXPECT_TRUE(WaitEnsured(d.str(), std::chrono::milliseconds(0))) << "a folder without a making waits for none";
    bool ended = false;
    bool repository = false;
    std::thread waiter([&] {
      ended = WaitEnsured(folder, std::chrono::seconds(60));
      repository = present(fs::path(folder) / ".git");
    });
    base::Result<bool> edit = false;
    std::thread committer([&] { edit = Commit(folder, "edit"); });
    EXPECT_TRUE(testkit::Eventually([&] { return EnsureWaitersForTest(folder) == 2; }));
    release.Set();
    waiter.join();
    committer.join();
    making.join();
    SetEnsureHookForTest(nullptr);

    EXPECT_TRUE(ended);
    if (c.error.empty()) {
      EXPECT_TRUE(made.ok()) << msg(made);
      EXPECT_TRUE(repository) << "the waiter went on only once the repository was there";
      ASSERT_TRUE(edit.ok()) << edit.error().Message();
      EXPECT_FALSE(*edit) << "the first commit holds everything";
      EXPECT_EQ(log(folder), "初始化：从 lumbra 拉下来的运营后台");
    } else {
      EXPECT_NE(msg(made).find(c.error), std::string::npos) << msg(made);
      EXPECT_FALSE(edit.ok());
    }
    EXPECT_EQ(EnsureWaitersForTest(folder), 0);
    ASSERT_TRUE(MarkEnsuring(folder)) << "the mark ended with its making";
    (void)EnsureMarked(folder);
  }
}

// Two threads and another process commit to one repository at once: the
// repository lock keeps git's own index lock from ever being met.
TEST_F(Repo, LockOrdersThreadsAndProcesses) {
  constexpr int kRounds = 50;
  auto commits = [](const std::string& d, const std::string& who) {
    std::vector<std::string> errors;
    for (int i = 0; i < kRounds; ++i) {
      std::string f = who + "-" + std::to_string(i) + ".txt";
      // Written in place: a temporary file renamed away under a running
      // `git add -A` makes it fail ("unable to stat"), whatever the lock.
      if (!(std::ofstream(fs::path(d) / f) << f)) errors.push_back("write " + f);
      auto r = Commit(d, who + " " + std::to_string(i));
      if (!r.ok()) errors.push_back(r.error().Message());
    }
    return errors;
  };
  // As the child: commit into the parent's repository and report.
  if (std::string d = base::Getenv("PELMAR_WSGIT_LOCK_CHILD"); !d.empty()) {
    for (const std::string& e : commits(d, "child")) ADD_FAILURE() << e;
    return;
  }

  testkit::GitSandbox sandbox;
  dir.Write("a.txt", "a\n");
  ASSERT_TRUE(Ensure(dir.str()).ok());
  platform::Command child(fs::read_symlink("/proc/self/exe").string(),
                          {"--gtest_filter=Repo.LockOrdersThreadsAndProcesses"});
  std::vector<std::string> env = base::Environ();
  env.push_back("PELMAR_WSGIT_LOCK_CHILD=" + dir.str());
  child.env = env;
  std::optional<base::Result<platform::Output>> childOut;
  std::thread proc([&] { childOut = platform::Run(base::Context::Background(), platform::RealLauncher(), child); });
  std::vector<std::string> errA, errB;
  std::thread a([&] { errA = commits(dir.str(), "a"); });
  std::thread b([&] { errB = commits(dir.str(), "b"); });
  a.join();
  b.join();
  proc.join();
  EXPECT_EQ(errA, std::vector<std::string>{});
  EXPECT_EQ(errB, std::vector<std::string>{});
  ASSERT_TRUE(childOut->ok()) << childOut->error().Message();
  EXPECT_TRUE((*childOut)->status.Success()) << (*childOut)->out << (*childOut)->err;
  EXPECT_EQ(Git(dir.str(), {"status", "--porcelain"}), "");
  const std::string files = Git(dir.str(), {"ls-files"});
  for (const std::string who : {"a", "b", "child"})
    for (int i = 0; i < kRounds; ++i)
      EXPECT_NE(files.find(who + "-" + std::to_string(i) + ".txt"), std::string::npos) << who << i;
}

}  // namespace
}  // namespace pelmar::wsgit
