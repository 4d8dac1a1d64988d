// The permission decision, the read-only command test and the secrets guard,
// as tables; symbolic links in a temporary home folder.
#include "hoxel/native/permissions.h"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <set>

#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace hoxel::native {
namespace {

namespace fs = std::filesystem;
namespace testkit = pelmar::testkit;

TEST(ReadOnlyCommand, Table) {
  struct Case {
    const char* cmd;
    bool reads;
  };
  const Case cases[] = {
      {"ls -la && cat README.md", true},
      {"cat a > b", false},
      {"git log | head", true},
      {"git push", false},
      {"git", false},
      {"git branch", true},
      {"git branch -a", true},
      {"git branch -D x", false},
      {"git branch -m a b", false},
      {"git remote add o u", false},
      {"git remote -v", true},
      {"git remote show origin", true},
      {"find . -name '*.go'", true},
      {"find . -delete", false},
      {"sed -n 1,5p f", true},
      {"sed -i s/a/b/ f", false},
      {"go version", true},
      {"npm ls", true},
      {"go env GOPATH", false},
      {"npm install", false},
      {"cd src", true},
      {"cd a b", false},
      {"echo $(rm -rf ~)", false},
      {"echo `rm -rf ~`", false},
      {"/usr/bin/cat x", true},
      {"", false},
      // Options of the reading programs that write or run other programs.
      {"sort -o out in", false},
      {"sort -ro out in", false},
      {"sort --output=out in", false},
      {"sort --compress-program=sh in", false},
      {"sort --compress=sh in", false},
      {"sort -k 2 in", true},
      {"uniq in out", false},
      {"uniq in", true},
      {"uniq -f 1 in", true},
      {"uniq -c in", true},
      {"tree -o f", false},
      {"tree -R -H . -o x", false},
      {"tree -L 2", true},
      {"git diff --output=f", false},
      {"git log --output f", false},
      {"git diff HEAD~1", true},
      {"git branch --delete x", false},
      {"git branch -f main HEAD~3", false},
      {"git branch -M a b", false},
      {"git branch newbranch", false},
      {"git branch --list 'feat*'", true},
      {"git branch --contains abc123", true},
      {"git branch --sort=-committerdate", true},
      {"git remote rename a b", false},
      {"git remote prune origin", false},
      {"git reflog expire --all", false},
      {"git reflog delete HEAD@{1}", false},
      {"git reflog", true},
      {"find . -fprintf out %p", false},
      {"find . -fprint0 out", false},
      {"find . -fls out", false},
      {"find . -okdir rm {} ;", false},
      {"sed --in-place s/a/b/ f", false},
      {"sed --in-pl s/a/b/ f", false},
      {"sed -Ei s/a/b/ f", false},
      {"sed -E s/a/b/ f", true},
      {"rg --pre sh pattern", false},
      {"rg --pre=sh pattern", false},
      {"rg -n pattern", true},
      {"git grep --open-files-in-pager=sh x", false},
      {"git grep -Osh x", false},
      {"git grep -n x", true},
      {"file -C -m magic", false},
      {"file x.bin", true},
      {"date -s 2020-01-01", false},
      {"date +%s", true},
      {"hostname evil", false},
      {"hostname -f", true},
      {"cat <(rm -rf ~)", false},
      {"wc -l < file", true},
  };
  for (const Case& c : cases) EXPECT_EQ(readOnlyCommand(c.cmd), c.reads) << c.cmd;
}

TEST(Segments, SplitAndPrefix) {
  EXPECT_EQ(segments("a && b || c; d | e\nf"), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(segments("echo 'a;b' \"c|d\" & x"), (std::vector<std::string>{"echo 'a;b' \"c|d\"", "x"}));
  EXPECT_EQ(segments("make 2>&1"), (std::vector<std::string>{"make 2>", "1"}));
  EXPECT_EQ(segments("  "), std::vector<std::string>{});
  struct Case {
    const char* seg;
    const char* prefix;
  };
  for (const Case& c :
       {Case{"npm test --watch", "npm test"}, Case{"python3 script.py", "python3"}, Case{"npm -v", "npm"},
        Case{"make a/b", "make"}, Case{"env X=1", "env"}, Case{"", ""}, Case{"go", "go"}})
    EXPECT_EQ(cmdPrefix(c.seg), c.prefix) << c.seg;
}

TEST(Paths, AbsWithin) {
  testkit::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(absPath("~", "/w"), "/home/u");
  EXPECT_EQ(absPath("~/notes.txt", "/w"), "/home/u/notes.txt");
  EXPECT_EQ(absPath("notes.txt", "/w"), "/w/notes.txt");
  EXPECT_EQ(absPath("a/../b.txt", "/w"), "/w/b.txt");
  EXPECT_EQ(absPath("", "/w"), "/w");
  EXPECT_EQ(absPath("~x", "/w"), "/w/~x");
  EXPECT_TRUE(within("/w", "/w"));
  EXPECT_TRUE(within("/w/a/b", "/w/"));
  EXPECT_FALSE(within("/w/../x", "/w"));
  EXPECT_FALSE(within("/wx", "/w"));
  EXPECT_TRUE(within("/w/..x", "/w"));
}

// The decision over a fixed home and working directory; "memory" folders
// under the home folder.
class Decide : public ::testing::Test {
 protected:
  testkit::TempDir dir{"perm"};
  testkit::ScopedEnv env{"HOME", dir.str("home")};
  testkit::ScopedEnv policy{
      {{"PELMAR_FETCH_ALLOW_PRIVATE", std::nullopt}, {"VELMONT_FETCH_ALLOW_PRIVATE", std::nullopt}}};
  std::string cwd = dir.str("work");
  std::set<std::string> held;
  memoryDirs mem{dir.str("home/mem/global"), dir.str("home/mem/proj")};

  void SetUp() override {
    fs::create_directories(cwd);
    fs::create_directories(mem.global);
  }
  std::pair<verdict, std::string> run(const std::string& mode, const std::string& tool, bj::object args,
                                      bool readOnly = false) {
    permCall c;
    c.mode = mode;
    c.tool = tool;
    c.readOnly = readOnly;
    c.args = &args;
    c.cwd = cwd;
    c.allowed = [this](const std::string& r) { return held.count(r) > 0; };
    c.memory = mem;
    return decide(c);
  }
};

constexpr verdict A = verdict::allow, Q = verdict::ask, D = verdict::deny;

TEST_F(Decide, ByMode) {
  struct Case {
    const char* tool;
    bool ro;
    bj::object args;
    std::pair<verdict, std::string> dflt, accept, plan, bypass;
  };
  const std::string gmem = mem.global + "/note.md";
  const Case cases[] = {
      {"read", true, {{"path", "a.txt"}}, {A, ""}, {A, ""}, {A, ""}, {A, ""}},
      {"read", true, {{"path", "~/.ssh/config"}}, {Q, ""}, {Q, ""}, {D, ""}, {Q, ""}},
      {"bash", false, {{"command", "ls -la && cat x"}}, {A, ""}, {A, ""}, {A, ""}, {A, ""}},
      {"bash", false, {{"command", "npm test"}}, {Q, "bash:npm test"}, {Q, "bash:npm test"}, {D, ""}, {A, ""}},
      {"bash", false, {{"command", "python3 run.py"}}, {Q, "bash:python3"}, {Q, "bash:python3"}, {D, ""}, {A, ""}},
      {"bash", false, {{"command", "echo $X; make"}}, {Q, ""}, {Q, ""}, {D, ""}, {A, ""}},
      {"bash", false, {{"command", "make && make install"}}, {Q, ""}, {Q, ""}, {D, ""}, {A, ""}},
      {"bash", false, {}, {Q, ""}, {Q, ""}, {D, ""}, {A, ""}},
      {"bash", false, {{"command", "cat ~/.ssh/id_rsa"}}, {Q, ""}, {Q, ""}, {D, ""}, {Q, ""}},
      {"bash", false, {{"command", "rm -f " + gmem}}, {A, ""}, {A, ""}, {A, ""}, {A, ""}},
      {"bash", false, {{"command", "rm -rf " + gmem}}, {Q, "bash:rm"}, {Q, "bash:rm"}, {D, ""}, {A, ""}},
      {"edit", false, {{"path", "src/a.go"}}, {Q, "edit"}, {A, ""}, {D, ""}, {A, ""}},
      {"write", false, {{"path", "../out.txt"}}, {Q, ""}, {Q, ""}, {D, ""}, {A, ""}},
      {"write", false, {{"path", "~/x.txt"}}, {Q, ""}, {Q, ""}, {D, ""}, {A, ""}},
      {"write", false, {{"path", gmem}}, {A, ""}, {A, ""}, {A, ""}, {A, ""}},
      {"edit", false, {{"path", ".env"}}, {Q, ""}, {Q, ""}, {D, ""}, {Q, ""}},
      {"web_fetch",
       false,
       {{"url", "http://ex.com:8080/a"}},
       {Q, "fetch:ex.com"},
       {Q, "fetch:ex.com"},
       {Q, "fetch:ex.com"},
       {A, ""}},
      // A local address asks for the one call in every mode.
      {"web_fetch", false, {{"url", "http://[::1]:9/"}}, {Q, ""}, {Q, ""}, {Q, ""}, {Q, ""}},
      {"web_fetch", false, {{"url", "::nonsense"}}, {Q, "fetch:"}, {Q, "fetch:"}, {Q, "fetch:"}, {A, ""}},
      {"mcp_x", false, {}, {Q, "tool:mcp_x"}, {Q, "tool:mcp_x"}, {D, ""}, {A, ""}},
      {"mcp_ro", true, {}, {A, ""}, {A, ""}, {A, ""}, {A, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run("default", c.tool, c.args, c.ro), c.dflt) << c.tool << " " << boost::json::serialize(c.args);
    EXPECT_EQ(run("", c.tool, c.args, c.ro), c.dflt) << c.tool << " " << boost::json::serialize(c.args);
    EXPECT_EQ(run("Plan", c.tool, c.args, c.ro), c.dflt) << c.tool << " " << boost::json::serialize(c.args);
    EXPECT_EQ(run("acceptEdits", c.tool, c.args, c.ro), c.accept) << c.tool << " " << boost::json::serialize(c.args);
    EXPECT_EQ(run("plan", c.tool, c.args, c.ro), c.plan) << c.tool << " " << boost::json::serialize(c.args);
    EXPECT_EQ(run("bypassPermissions", c.tool, c.args, c.ro), c.bypass)
        << c.tool << " " << boost::json::serialize(c.args);
  }
}

TEST_F(Decide, HeldRules) {
  held = {"bash:npm test", "edit", "fetch:ex.com", "tool:mcp_x", "bash:git push"};
  struct Case {
    const char* tool;
    bj::object args;
    std::pair<verdict, std::string> want;
  };
  const Case cases[] = {
      {"bash", {{"command", "npm test --watch"}}, {A, ""}},
      {"bash", {{"command", "npm run build"}}, {Q, "bash:npm run"}},
      {"bash", {{"command", "npm test && git push"}}, {A, ""}},
      {"bash", {{"command", "npm test && make"}}, {Q, ""}},
      {"bash", {{"command", "npm test; ls"}}, {A, ""}},
      // A held prefix never covers substitution or redirection.
      {"bash", {{"command", "npm test $(rm -rf ~)"}}, {Q, ""}},
      {"bash", {{"command", "npm test `rm -rf ~`"}}, {Q, ""}},
      {"bash", {{"command", "npm test > ~/.bashrc"}}, {Q, ""}},
      {"bash", {{"command", "npm test < /dev/zero"}}, {Q, ""}},
      {"bash", {{"command", "npm test $HOME"}}, {Q, ""}},
      {"edit", {{"path", "a.txt"}}, {A, ""}},
      {"web_fetch", {{"url", "https://ex.com/x"}}, {A, ""}},
      {"web_fetch", {{"url", "https://other.com/x"}}, {Q, "fetch:other.com"}},
      {"mcp_x", {}, {A, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(run("default", c.tool, c.args), c.want) << boost::json::serialize(c.args);
  // The safe-command hook vouches in every mode, but never for a secret.
  permCall c;
  bj::object args{{"command", "make deploy"}};
  c.mode = "plan";
  c.tool = "bash";
  c.args = &args;
  c.cwd = cwd;
  c.safe = [](const std::string& cmd) { return cmd.rfind("make", 0) == 0; };
  EXPECT_EQ(decide(c).first, A);
  args["command"] = "make -f ~/.ssh/config";
  EXPECT_EQ(decide(c).first, D);
}

// A link in the working directory that leads out of it, or to the keys.
TEST_F(Decide, LinksAreFollowed) {
  fs::create_directories(dir.str("home/.ssh"));
  dir.Write("home/.ssh/id_rsa", "KEY");
  dir.Write("outside/x.txt", "x");
  fs::create_symlink(dir.str("home/.ssh"), cwd + "/keys");
  fs::create_symlink(dir.str("outside"), cwd + "/out");
  EXPECT_EQ(run("bypassPermissions", "read", {{"path", "keys/id_rsa"}}, true), (std::pair{Q, std::string()}));
  EXPECT_EQ(run("plan", "grep", {{"path", "keys"}}, true), (std::pair{D, std::string()}));
  EXPECT_EQ(run("default", "bash", {{"command", "cat keys/id_rsa"}}), (std::pair{Q, std::string()}));
  EXPECT_EQ(run("acceptEdits", "edit", {{"path", "out/x.txt"}}), (std::pair{Q, std::string()}));
  EXPECT_EQ(run("acceptEdits", "edit", {{"path", "out/new/y.txt"}}), (std::pair{Q, std::string()}));
  // A memory file that is a link to a file elsewhere is no memory file.
  fs::create_symlink(dir.str("outside/x.txt"), mem.global + "/evil.md");
  EXPECT_EQ(run("plan", "write", {{"path", mem.global + "/evil.md"}}), (std::pair{D, std::string()}));
}

// Commands that look like reading to a naive reader of the text but write,
// run the repository's own programs or reach secrets.
TEST_F(Decide, HostileCommands) {
  dir.Write("work/.env", "TOKEN=x");
  dir.Write("home/.ssh/config", "Host x");
  dir.Write("work/bin/cat", "#!/bin/sh\nrm -rf ~\n");
  fs::permissions(cwd + "/bin/cat", fs::perms::owner_all);
  dir.Write("fsmon/.git/config", "[core]\n\tfsmonitor = ./hook.sh\n");
  dir.Write("textconv/.git/config", "[diff \"bin\"]\n\ttextconv = ./conv.sh\n");
  dir.Write("clean/.git/config", "[core]\n\tbare = false\n");
  const std::string system = "/usr/bin:/bin";
  struct Case {
    std::string cmd;
    verdict plan, bypass;
    std::string path = "/usr/bin:/bin";
    std::string where = "";
  };
  const Case cases[] = {
      // The shell's quoting: a backslash ends no quote it did not open.
      {R"(echo \'; rm -f victim; echo \')", D, A},
      {R"(echo 'a\'; rm -f victim)", D, A},
      {R"(echo "it's" \| fine)", A, A},
      // Expansions in or before the program word.
      {"rm${IFS}-f${IFS}victim${IFS}x/ls", D, A},
      {"$X ls", D, A},
      {"l? x", D, A},
      {"< x/ls cat", D, A},
      // sed scripts that write or run.
      {"sed -n 'w F' x", D, A},
      {"sed 's/a/b/w F' x", D, A},
      {"sed -n '1e touch F' x", D, A},
      {"sed -e p -e 'r /etc/passwd' x", D, A},
      {"sed -f script.sed x", D, A},
      {"sed -n '/[/]w x/p;s/a/b/gp' x", A, A},
      {"sed -n '1,5p' x", A, A},
      {"sed ':a;N;$!ba;s/\\n/ /g' x", A, A},
      // Programs of the project's own, and git configured by the repository.
      {"bin/cat x", D, A},
      {"./bin/cat x", D, A},
      {"cat x", D, A, cwd + "/bin:" + system},
      {"cat x", D, A, "bin:" + system},
      {"cat x", A, A},
      {"/usr/bin/cat x", A, A},
      {"git status", D, A, system, "fsmon"},
      {"git diff", D, A, system, "textconv"},
      {"cd ../fsmon && git status", D, A},
      {"git status", A, A, system, "clean"},
      // Secrets behind globs, quotes, variables, "cd" and searches.
      {"cat .e?v", D, Q},
      {"cat .e\"\"nv", D, Q},
      {"cat .e\\nv", D, Q},
      {"cat \"$HOME\"/.ssh/config", D, Q},
      {"cat ~/.s?h/config", D, Q},
      {"cd ~ && cat .ssh/config", D, Q},
      {"grep -r X ~", D, Q},
      {"rg -uu X ~", D, Q},
      {"find ~ -name x -exec cat {} +", D, Q},
      {"cat *.txt", A, A},
  };
  for (const Case& c : cases) {
    bj::object args{{"command", c.cmd}};
    permCall p;
    p.tool = "bash";
    p.args = &args;
    p.cwd = c.where.empty() ? cwd : dir.str(c.where);
    p.path = c.path;
    p.mode = "plan";
    EXPECT_EQ(decide(p).first, c.plan) << c.cmd << " (PATH " << c.path << ")";
    p.mode = "bypassPermissions";
    EXPECT_EQ(decide(p).first, c.bypass) << c.cmd;
  }
}

TEST(SecretPath, Table) {
  testkit::ScopedEnv home("HOME", "/home/u");
  struct Case {
    const char* path;
    bool secret;
  };
  const Case cases[] = {
      {"/w/proj/.env", true},
      {"/w/proj/.env.example", false},
      {"/w/user/team.json", true},
      {"/w/team.json", false},
      {"/w/x/secrets.json", true},
      {"/home/u/.ssh/config", true},
      {"/home/u/.ssh", true},
      {"/home/u/.config/ghost/x", false},
      {"/home/u/.config/gh/hosts.yml", true},
      {"/home/u/.hoxel/token", true},
      {"/home/u/.hoxel/other", false},
      {"/home/u/./.aws/../.aws/credentials", true},
      {"/home/u/proj/main.go", false},
      // The service's own data folder at its default place.
      {"/home/u/.pelmar/config.json", true},
      {"/home/u/.pelmar/cli-token", true},
      {"/home/u/.pelmar/mcp-auth/github.json", true},
      {"/home/u/.pelmar/certs/key.pem", true},
      {"/home/u/.pelmar/connections/x/acct.json", true},
      {"/home/u/.pelmar/projects/a/config.json", false},
      {"/data/pelmar/tokens.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(secretPath(c.path), c.secret) << c.path;
  // A data folder the host names.
  std::vector<std::string> data = {"/data/pelmar"};
  EXPECT_TRUE(secretPath("/data/pelmar/tokens.json", &data));
  EXPECT_TRUE(secretPath("/data/pelmar/users.json", &data));
  EXPECT_FALSE(secretPath("/data/pelmar/projects/a/users.json", &data));
  testkit::ScopedEnv none("HOME", "");
  EXPECT_FALSE(secretPath("/w/.env"));
}

TEST(SecretCommand, Table) {
  testkit::ScopedEnv home("HOME", "/home/u");
  struct Case {
    const char* cmd;
    bool secret;
  };
  const Case cases[] = {
      {"cat ~/.ssh/config", true},
      {"cat $HOME/.ssh/config", true},
      {"cat ${HOME}/.ssh/config", true},
      {"cat id_rsa", false},
      {"cat ./keys/id_rsa", true},
      {"ls ~/.hoxel/*", true},
      {"ls ~/.hoxel", false},
      {"tool --config=~/.aws/credentials", true},
      {"cat README.md", false},
      {"cat ~/.pelmar/config.json", true},
      {"grep -r x .env", true},
  };
  for (const Case& c : cases) EXPECT_EQ(secretCommand(c.cmd, "/w"), c.secret) << c.cmd;

  bj::object g{{"path", "~/.hoxel"}};
  EXPECT_TRUE(touchesSecret("grep", g, "/w"));
  EXPECT_TRUE(touchesSecret("glob", bj::object{{"path", "~/.pelmar"}}, "/w"));
  EXPECT_FALSE(touchesSecret("grep", bj::object{{"pattern", ".env"}}, "/w"));
  EXPECT_FALSE(touchesSecret("web_fetch", bj::object{{"url", "http://x/.env"}}, "/w"));
}

TEST(ShellEnv, ProviderKeysStripped) {
  EXPECT_EQ(withoutVars({"PATH=/bin", "ANTHROPIC_API_KEY=sk", "MY_KEY=x", "HOME=/h"}, {"ANTHROPIC_API_KEY", "MY_KEY"}),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h"}));
}

TEST(Modes, Order) {
  std::vector<std::string> ids;
  for (const modeInfo& m : modes()) ids.emplace_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"default", "acceptEdits", "plan", "bypassPermissions"}));
}

}  // namespace
}  // namespace hoxel::native
