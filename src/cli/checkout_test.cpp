// The steps of clone, pull and push against plain git repositories on this
// computer (a bare repository stands for the server's), and clone's choice
// of project against a loopback fake of a server.
#include "cli/checkout.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "cli/commands.h"
#include "cli/test_fixture.h"
#include "cli/testing.h"
#include "config/config.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/git.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::cli {
namespace {

namespace fs = std::filesystem;
using testing::InFolder;

// Success gives the empty string, so a single comparison checks both the outcome and the text of a
// failure.
std::string errorOf(const base::Status& st) { return st.ok() ? "" : st.error().Message(); }

// A bare repository "origin.git" holding one commit (pages/a.ts, AGENTS.md), the data
// folder of the command line, and clones of the origin made on demand.
class Clones : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::GitMissing());
    // Comes before config::Load, so that the settings are loaded with the test's own data folder
    // in place.
    testing::UseDataFolder(top, env);
    ASSERT_TRUE(config::Load().ok());
    testing::SeedOrigin(top, {{"pages/a.ts", "one\n"}, {"AGENTS.md", "our own notes\n"}});
  }
  // git runs in the temporary folder and gets a relative name, so the returned absolute path is
  // the same folder. Use each name once per test: git refuses a folder that already holds
  // something.
  std::string cloneOf(const std::string& name) {
    testkit::Git(top.str(), {"clone", "-q", top.str("origin.git"), name});
    return top.str(name);
  }
  // Subjects of the bare repository's main, newest first, so only commits that really were pushed
  // show up here.
  std::string originLog() { return testkit::Git(top.str("origin.git"), {"log", "--format=%s", "main"}); }

  // Members are destroyed in reverse order: the environment goes back first, then the folder goes,
  // and the sandbox ends last.
  testkit::GitSandbox sandbox;
  testkit::TempDir top{"cli-checkout"};
  testkit::ScopedEnv env;
};

// Lines are compared whole: `.mcp.json` is added although `x.mcp.json` and `.mcp.json.bak` both
// contain it. An unfinished last line is ended first, otherwise `# mine` would become `#
// mine.mcp.json`.
TEST_F(Clones, ExcludeLinesAddEachLineOnce) {
  const std::string dir = cloneOf("c");
  const fs::path exclude = fs::path(dir) / ".git" / "info" / "exclude";
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::vector<std::string> add;
    std::string after;
  } cases[] = {
      {"no file yet", std::nullopt, {".mcp.json", "/.claude/"}, ".mcp.json\n/.claude/\n"},
      {"a last line without its end", "# mine", {".mcp.json"}, "# mine\n.mcp.json\n"},
      {"lines already there",
       ".mcp.json\nAGENTS.md\n",
       {"AGENTS.md", ".mcp.json", "CLAUDE.md"},
       ".mcp.json\nAGENTS.md\nCLAUDE.md\n"},
      {"only part of a line", "x.mcp.json\n.mcp.json.bak\n", {".mcp.json"}, "x.mcp.json\n.mcp.json.bak\n.mcp.json\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the info folder itself and not just the file, so the first case also requires
    // ExcludeLines to create the folder.
    fs::remove_all(exclude.parent_path());
    if (c.before) testkit::WriteFile(exclude, *c.before);
    ExcludeLines(dir, c.add);
    EXPECT_EQ(testkit::ReadFile(exclude), c.after);
    ExcludeLines(dir, c.add);
    EXPECT_EQ(testkit::ReadFile(exclude), c.after) << "the second run added something";
  }
}

// AGENTS.md is part of the origin's commit and therefore tracked; CLAUDE.md is not. That alone
// decides which of the two is written.
TEST_F(Clones, AgentNotesLeaveTrackedFilesAlone) {
  const std::string dir = cloneOf("c");
  // Being there does not protect a file: this one is untracked, so the notes replace it.
  testkit::WriteFile(fs::path(dir) / "CLAUDE.md", "an untracked file\n");
  WriteAgentNotes(dir, "https://team.example", "Shop");
  EXPECT_EQ(testkit::ReadFile(fs::path(dir) / "AGENTS.md"), "our own notes\n");
  const std::string notes = testkit::ReadFile(fs::path(dir) / "CLAUDE.md");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(notes.rfind("# This is a local copy of the Pelmar project \"Shop\"\n", 0), 0u) << notes;
  EXPECT_NE(notes.find("on the server https://team.example;"), std::string::npos) << notes;
  EXPECT_EQ(testkit::ReadFile(fs::path(dir) / ".git" / "info" / "exclude").find("AGENTS.md"), std::string::npos);
  // An empty status also shows that the new CLAUDE.md was excluded; otherwise git would list it as
  // untracked.
  EXPECT_EQ(testkit::Git(dir, {"status", "--porcelain"}), "");
}

TEST_F(Clones, SkillLinksTakeTheFirstSourceAndReplaceNothing) {
  const std::string dir = cloneOf("c");
  const fs::path root(dir);
  // Skill a exists as a built-in and in the clone, b in the clone and in plugin p. The links must
  // lead to the built-in a and to the clone's b.
  top.Write("data/builtin-skills/a/SKILL.md", "builtin a");
  for (const char* skill : {"skills/a", "skills/b", "plugins/p/skills/b", "plugins/p/skills/c", "plugins/q/skills/e"})
    testkit::WriteFile(root / skill / "SKILL.md", skill);
  // Without a SKILL.md inside, a folder is not a skill and gets no link.
  fs::create_directories(root / "skills" / "not-a-skill");
  // Only .claude has its own c, so .agents still gets a link for that name: the two folders are
  // decided separately.
  fs::create_directories(root / ".claude" / "skills" / "c");  // the user's own
  fs::create_directories(root / ".agents" / "skills");
  // The target does not exist, so a check that follows links would take the name as free and try
  // to replace the link.
  fs::create_symlink("/nowhere", root / ".agents" / "skills" / "e");  // a broken link stays too

  LinkCheckoutSkills(dir);
  const fs::path agents = root / ".agents" / "skills", claude = root / ".claude" / "skills";
  EXPECT_EQ(fs::read_symlink(agents / "a"), top.path() / "data" / "builtin-skills" / "a");
  EXPECT_EQ(fs::read_symlink(agents / "b"), root / "skills" / "b");
  EXPECT_EQ(fs::read_symlink(agents / "c"), root / "plugins" / "p" / "skills" / "c");
  EXPECT_EQ(fs::read_symlink(agents / "e"), "/nowhere");
  EXPECT_EQ(fs::read_symlink(claude / "e"), root / "plugins" / "q" / "skills" / "e");
  EXPECT_FALSE(fs::is_symlink(claude / "c"));
  // symlink_status looks at the entry itself; a plain exists would also be false for a link that
  // leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(agents / "not-a-skill")));

  // A skill added later is linked by the next run.
  testkit::WriteFile(root / "skills" / "d" / "SKILL.md", "d");
  // This run meets all the links of the first one and must succeed in adding d beside them.
  LinkCheckoutSkills(dir);
  EXPECT_EQ(fs::read_symlink(claude / "d"), root / "skills" / "d");
}

TEST_F(Clones, PushCommitsRebasesAndPushes) {
  const std::string mine = cloneOf("mine"), theirs = cloneOf("theirs");
  // The clone's own hooks do not stop its commits.
  testkit::WriteFile(fs::path(mine) / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexit 1\n");
  // git ignores a hook that is not executable, so without this the failing hook would prove
  // nothing.
  fs::permissions(fs::path(mine) / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  {
    testkit::OutputCapture err(2);
    EXPECT_TRUE(PushCheckout(mine, "").ok());
    EXPECT_EQ(err.Text(), "  · Nothing to push; already the same as the server\n");
  }
  EXPECT_EQ(originLog(), "start");
  // push --dir in a clone (marked as one) pushes it, wherever the data folder is.
  testkit::WriteFile(fs::path(mine) / ".pelmar" / "remote.json", R"({"server":"https://team.example","project":"p"})");
  // The marker is untracked, and `git add -A` would pick it up: the push below would then commit
  // it instead of finding nothing to push.
  ExcludeLines(mine, {".pelmar/remote.json"});
  {
    testkit::OutputCapture err(2);
    // The folder given is pages, below the clone's root, so Push has to find the marker by going
    // up.
    EXPECT_TRUE(Push({"", mine + "/pages"}).ok());
    EXPECT_EQ(err.Text(), "  · Nothing to push; already the same as the server\n");
  }

  // Someone else's change lands first; ours is rebased onto it.
  testkit::WriteFile(fs::path(theirs) / "pages" / "b.ts", "theirs\n");
  // From here mine is one commit behind the origin, and git would refuse its plain push as not a
  // fast-forward.
  ASSERT_TRUE(PushCheckout(theirs, "their change").ok());
  testkit::WriteFile(fs::path(mine) / "pages" / "c.ts", "mine\n");
  {
    testkit::OutputCapture err(2);
    // The empty message is replaced by "Local changes", which the origin's log then shows on top
    // of the other clone's commit.
    base::Status st = PushCheckout(mine, "");
    EXPECT_TRUE(st.ok()) << errorOf(st);
    EXPECT_EQ(err.Text(), "  ✓ Pushed to the server: its pages and local functions now run this version\n");
  }
  EXPECT_EQ(originLog(), "Local changes\ntheir change\nstart");

  // Both change the same line: the rebase stops and names the file.
  testkit::WriteFile(fs::path(theirs) / "pages" / "a.ts", "theirs\n");
  // theirs lacks the commit that added c.ts, so this push rebases too; it goes through because
  // a.ts and c.ts are different files.
  ASSERT_TRUE(PushCheckout(theirs, "").ok());
  testkit::WriteFile(fs::path(mine) / "pages" / "a.ts", "mine\n");
  EXPECT_EQ(errorOf(PushCheckout(mine, "mine")),
            "Conflicts with changes on the server; resolve them in these files, git add, git rebase --continue, "
            "then pelmar push:\npages/a.ts");
  // git keeps this folder while a rebase is in progress; without it, the `git rebase --continue`
  // that the message advises could not work.
  EXPECT_TRUE(fs::exists(fs::path(mine) / ".git" / "rebase-merge"));
  // Fourteen characters are "Local changes" and its newline. The newest commit is still the one
  // from theirs, so "mine" did not reach the origin.
  EXPECT_EQ(originLog().substr(0, 14), "Local changes\n");

  // A clone whose server is gone.
  const std::string lost = cloneOf("lost");
  // Removed only after the clone was made, so the clone itself is intact and just its contact with
  // the origin fails.
  fs::remove_all(top.path() / "origin.git");
  const std::string pull = errorOf(PullCheckout(lost));
  EXPECT_EQ(pull.rfind("Failed to pull code from the server: ", 0), 0u) << pull;
  EXPECT_NE(pull.find("git pull --rebase -q: "), std::string::npos) << pull;
}

// push outside a clone acts on a back-office project of the data folder only.
TEST_F(Clones, PushOutsideACloneTakesOnlyBackOfficeProjects) {
  top.Write("data/backends/p1/.velmont/project.json", R"({"project_id":"p1","name":"P1"})");
  top.Write("data/backends/p1/pages/index.tsx", "1");
  top.Write("data/backend/.lumbra/state.json", R"({"site_id":"old/site"})");
  // This folder has a project file as well, but lies outside the data folder: the place decides,
  // not the file.
  top.Write("elsewhere/.velmont/project.json", R"({"project_id":"x"})");
  top.Write("elsewhere/pages/a.tsx", "1");
  fs::create_directories(top.path() / "none");
  // The data folder reached by another path must be accepted too, and the result keeps the path as
  // it was given.
  fs::create_directory_symlink(top.path() / "data", top.path() / "linked");
  auto cfg = config::Load();
  ASSERT_TRUE(cfg.ok());
  const std::string refused = "pelmar push is only for the back office (projects under " + top.str("data/backends") +
                              "); push channel sites with their own workflow — lumbra sites use lumbra push";
  struct Case {
    std::string folder, project, error;
  } cases[] = {
      {"data/backends/p1/pages", "data/backends/p1", ""},
      {"linked/backends/p1", "linked/backends/p1", ""},
      {"data/backend", "data/backend", ""},
      {"elsewhere/pages", "", refused},
      {"none", "", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto got = BackendWorkspace(**cfg, top.str(c.folder));
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.error);
    if (got.ok()) {
      EXPECT_EQ(*got, top.str(c.project));
    }
  }

  // Without a code remote the project's changes are committed here.
  ASSERT_TRUE(Push({"", top.str("data/backends/p1")}).ok());  // (its repository made first)
  // The call above already made the repository, so this edit is the one change left for the next
  // Push to commit.
  top.Write("data/backends/p1/pages/index.tsx", "2");
  testkit::OutputCapture err(2);
  base::Status st = Push({"why it changed", top.str("data/backends/p1/pages")});
  ASSERT_TRUE(st.ok()) << errorOf(st);
  // Only the start is compared; what follows the commit line is left open.
  EXPECT_EQ(err.Text().rfind("  · Committed local changes: why it changed\n", 0), 0u);
  EXPECT_EQ(testkit::Git(top.str("data/backends/p1"), {"log", "-1", "--format=%s"}), "why it changed");
  EXPECT_EQ(errorOf(Push({"", top.str("elsewhere")})), refused);
}

// clone as typed, against a fake server that lists projects and has no git.
TEST_F(Clones, CloneTakesTheLastProjectThatMatches) {
  // Guards seen, which the fake server's handler fills while the test clears and reads it.
  std::mutex mu;
  std::vector<testkit::TestRequest> seen;
  testkit::TestServer fake([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r);
    }
    // Only the project list is answered. Whatever git asks for gets a 404, so each clone in the
    // table fails once git is reached.
    if (r.target == "/_pelmar/api/remote/projects")
      return c.Respond(200, {},
                       R"({"projects":[{"id":"p1","name":"Shop"},{"id":"p2","name":"shop"},{"id":"p3","name":"p1"},)"
                       R"({"id":"p4","name":"../escape"},{"id":"p5","name":"--template=x"},{"id":"..","name":""}]})");
    c.Respond(404, {}, "not here");
  });
  env.Set("PELMAR_SERVER", fake.URL(""));
  env.Set("PELMAR_SERVER_TOKEN", "pelmar_pat_x");
  InFolder here(top.str());
  top.Write("full/keep", "mine");
  // Names match without regard to case and the last match wins: SHOP fits p1 and p2 and gives p2,
  // while p1 is the id of one project and the name of p3 and gives p3. For full, git refuses the
  // filled folder before it sends a request.
  struct Case {
    std::string project, folder, id;  // id: what git asked for; empty: git asked nothing
  } cases[] = {{"SHOP", "", "p2"}, {"p1", "", "p3"}, {"p2", "full", ""}, {"p4", "", "p4"}, {"p5", "", "p5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.clear();
    }
    testkit::OutputCapture err(2);
    base::Status st = Clone({c.project, c.folder});
    EXPECT_EQ(errorOf(st).rfind("git clone failed: ", 0), 0u) << errorOf(st);
    std::lock_guard<std::mutex> lock(mu);
    // The first request is the command's own project list, the second git's first question to the
    // repository.
    ASSERT_EQ(seen.size(), c.id.empty() ? 1u : 2u);
    if (c.id.empty()) continue;
    EXPECT_EQ(seen[1].target, "/_pelmar/git/" + c.id + ".git/info/refs?service=git-upload-pack");
    EXPECT_EQ(seen[1].header["authorization"], "Bearer pelmar_pat_x");
  }
  // Nothing was written: git leaves no folder, an existing one keeps what it held.
  EXPECT_FALSE(fs::exists(top.path() / "shop"));
  // The folder would take its name from p3, which is called p1.
  EXPECT_FALSE(fs::exists(top.path() / "p1"));
  EXPECT_EQ(fs::directory_iterator(top.path() / "full")->path().filename(), "keep");
  EXPECT_FALSE(fs::exists(top.path() / "full" / ".pelmar"));
  // Joined to the working folder, the name ../escape would end up beside the temporary folder.
  EXPECT_FALSE(fs::exists(top.path().parent_path() / "escape"));
  // This project has an empty name, so its id would be the folder, and that means the parent
  // folder.
  EXPECT_EQ(errorOf(Clone({"..", ""})), "The project .. has no name usable as a folder: give a folder after it");

  EXPECT_EQ(errorOf(Clone({"p9", ""})), "The server has no project p9: run pelmar projects to see them");
}

}  // namespace
}  // namespace pelmar::cli
