/*
 * Drives skill installation from end to end: source text goes into InstallSkill, and the checks
 * look at the returned infos, the exact English messages and the files left on disk. The fixture
 * keeps sources, the data folder and the temporary folder below one test directory, so a test can
 * show both what was installed and that no work folder remains. Tests tighten or loosen the shared
 * options before calling the install helper, and later calls in the same test see those changes
 * along with earlier installations. Git sources are repositories built on the spot, and downloads
 * come from a small HTTP server inside the test.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "assistant/skills/skills.h"
#include "base/file.h"
#include "httpc/policy.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::assistant::skills {
namespace {

namespace fs = std::filesystem;

// The values go into the header unquoted and unescaped, so pass plain words: a line break or a
// colon would change what is parsed.
std::string skillMD(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nBody\n";
}

// Repeated installs within one test share a data folder, so a later one can replace an earlier one
// of the same name.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // Messages are compared word for word below, so the language is pinned rather than taken from
    // the machine.
    i18n::SetLocale([] { return std::string("en"); });
    // Only a source whose host equals this one is treated as a GitHub link. Names under .test are
    // reserved and resolve to no real site.
    opts.githubWeb = "https://github.test";
    opts.githubRaw = "https://raw.github.test";
    opts.tempDir = dir / "tmp";
    // Created up front because fs::is_empty throws on a missing path, and a refusal of a blank
    // source returns before InstallSkill makes any folder.
    fs::create_directories(dir / "tmp");
  }
  base::Result<std::vector<agent::SkillInfo>> install(const std::string& source, bool link = false) {
    return InstallSkill(base::Context::Background(), dir / "data", source, link, opts);
  }
  // Runs git in a folder; fails the test when git fails.
  void git(const std::string& in, std::vector<std::string> args) {
    // The ASSERT macros return from the enclosing function without a value, which is why this
    // helper is void and gives no output back.
    platform::Command cmd("git", std::move(args));
    cmd.dir = in;
    auto out = platform::Run(base::Context::Background(), platform::RealLauncher(), cmd);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    ASSERT_TRUE(out->status.Success()) << out->err;
  }
  testkit::TempDir dir{"skill-install"};
  InstallOptions opts;
};

TEST_F(Install, LocalFolderCopiesOrLinksTheValidNames) {
  dir.Write("src/good/SKILL.md", skillMD("good", "G"));
  dir.Write("src/good/ref.md", "detail");
  // The capital letter fails ValidName, so this skill is skipped. The call still succeeds because
  // one valid skill remains.
  dir.Write("src/Bad/SKILL.md", skillMD("Bad", "B"));
  // The padding is trimmed before the source is classified; untrimmed, it would not start with '/'
  // and would go to git. The origin below shows the trimmed text.
  auto r = install("  " + dir.str("src") + "  ");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "good");
  EXPECT_EQ((*r)[0].origin, dir.str("src"));
  EXPECT_EQ((*r)[0].path, dir.str("data/skills/good/SKILL.md"));
  EXPECT_FALSE((*r)[0].linked);
  EXPECT_EQ(*base::ReadFile(dir / "data/skills/good/.velmont-origin"), dir.str("src") + "\n");
  EXPECT_EQ(*base::ReadFile(dir / "data/skills/good/ref.md"), "detail");
  EXPECT_FALSE(fs::exists(dir / "data/skills/Bad"));

  // Installing again switches the name on and, with link, replaces the copy
  // by a link that the listing shows with its target as origin.
  ASSERT_TRUE(SetSkillEnabled(dir / "data", "good", false).ok());
  // The earlier copy is removed first, since a symlink cannot be created where a folder already
  // stands.
  r = install(dir.str("src"), true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE((*r)[0].linked);
  EXPECT_EQ(fs::read_symlink(dir / "data/skills/good"), dir / "src/good");
  // InstallSkill ends by enabling the name, which undoes the switch-off above.
  EXPECT_TRUE(readDisabled(dir / "data").empty());
  agent::SkillLists lists = ListSkills({dir / "data", "", ""});
  ASSERT_EQ(lists.usable.size(), 1u);
  EXPECT_TRUE(lists.usable[0].linked);
  // The listing gives the skill's own folder here, while the info returned by InstallSkill carries
  // the source as entered, one level higher.
  EXPECT_EQ(lists.usable[0].origin, dir / "src/good");
  // Nothing is left in the temporary folder.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(Install, HomeFolderSources) {
  dir.Write("home/skills/x/SKILL.md", skillMD("x", "X"));
  testkit::ScopedEnv home("HOME", dir.str("home"));
  // The '~' and the slashes after it are cut and the rest is joined to the home folder, giving
  // home/skills/x, which is itself a skill folder.
  auto r = install("~/skills/x");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)[0].name, "x");
  // With nothing after '~' the home folder itself is searched, and the skill two levels down is
  // found. The origin keeps the text as typed, not the expanded path.
  r = install("~");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)[0].origin, "~");
}

TEST_F(Install, Refusals) {
  // A skill is found here but its name is rejected, so the answer is the invalid-name message and
  // not "No skill found".
  dir.Write("upper/Up/SKILL.md", skillMD("Up", "U"));
  dir.Write("file/SKILL.md", skillMD("f", "F"));
  struct Case {
    std::string source;
    std::string error;
  };
  // The blank source is refused after trimming. The path to a SKILL.md starts with '/', so it is
  // handled as a local folder before the .md link test is reached, and no download is tried.
  const Case cases[] = {
      {"   ", "Enter the skill source: a GitHub link, git URL, SKILL.md link or local path"},
      {dir.str("upper"), "The skill's name is invalid (use lowercase letters, digits and - only)"},
      {dir.str("file/SKILL.md"), "No skill found under " + dir.str("file/SKILL.md") +
                                     " (needs a folder with a SKILL.md that has name and description)"},
      {dir.str("missing"), "No skill found under " + dir.str("missing") +
                               " (needs a folder with a SKILL.md that has name and description)"},
  };
  for (const Case& c : cases) {
    auto r = install(c.source);
    ASSERT_FALSE(r.ok()) << c.source;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(GitSources, GitHubLinks) {
  InstallOptions o;
  o.githubWeb = "https://github.test";
  o.githubRaw = "https://raw.github.test";
  struct Case {
    std::string source, url, branch, folder;
  };
  // For /o/r/tree/dev/a/b the parts are o, r, tree, dev, a, b: the fourth is the branch and the
  // rest form the folder a/b. A trailing slash and .git are dropped before .git is added once. A
  // link with only an owner, another host, or the git@ form, which does not parse as a URI, comes
  // back unchanged.
  const Case cases[] = {
      {"https://github.test/o/r", "https://github.test/o/r.git", "", ""},
      {"https://github.test/o/r.git/", "https://github.test/o/r.git", "", ""},
      {"https://github.test/o/r/tree/dev/a/b", "https://github.test/o/r.git", "dev", "a/b"},
      {"https://github.test/o", "https://github.test/o", "", ""},
      {"https://other.test/o/r", "https://other.test/o/r", "", ""},
      {"git@github.test:o/r.git", "git@github.test:o/r.git", "", ""},
  };
  for (const Case& c : cases) {
    GitSource g = parseGitSource(c.source, o);
    EXPECT_EQ(g.url, c.url) << c.source;
    EXPECT_EQ(g.branch, c.branch) << c.source;
    EXPECT_EQ(g.folder, c.folder) << c.source;
  }
  // The "blob" part is left out, and the query disappears because only the URI's path is split.
  EXPECT_EQ(githubRaw("https://github.test/o/r/blob/main/x/SKILL.md?plain=1", o),
            "https://raw.github.test/o/r/main/x/SKILL.md");
  EXPECT_EQ(githubRaw("https://example.test/x/SKILL.md", o), "https://example.test/x/SKILL.md");
}

// A bare repository cloned over file://; an ext:: address is refused before
// git runs anything.
TEST_F(Install, GitAddresses) {
  PELMAR_NEED_PART(platform::LookPath("git").ok() ? "" : "git is not installed");
  // git commit needs an author and a committer; setting them here keeps the test independent of
  // the machine's git configuration.
  testkit::ScopedEnv id({{"GIT_AUTHOR_NAME", "T"},
                         {"GIT_AUTHOR_EMAIL", "t@example.com"},
                         {"GIT_COMMITTER_NAME", "T"},
                         {"GIT_COMMITTER_EMAIL", "t@example.com"}});
  dir.Write("work/skills/cloned/SKILL.md", skillMD("cloned", "C"));
  git(dir / "work", {"init", "-q", "-b", "main"});
  git(dir / "work", {"add", "-A"});
  git(dir / "work", {"commit", "-q", "-m", "skills"});
  git(dir.str(), {"clone", "-q", "--bare", dir / "work", dir / "repo.git"});
  auto r = install("file://" + dir.str("repo.git"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)[0].name, "cloned");
  EXPECT_FALSE((*r)[0].linked);
  EXPECT_TRUE(fs::is_regular_file(dir / "data/skills/cloned/SKILL.md"));
  // The clone's .git sits at the root of the repository, while only the skill's own folder is
  // copied.
  EXPECT_FALSE(fs::exists(dir / "data/skills/cloned/.git"));

  // The command inside the ext:: address would create this file, so its absence shows that the
  // command never ran. In that syntax "% " stands for a space within an argument.
  std::string marker = dir / "ext-ran";
  r = install("ext::sh -c touch% " + marker);
  ASSERT_FALSE(r.ok());
  // Only the prefix is checked, as the rest is git's own wording.
  EXPECT_EQ(r.error().Message().rfind("git clone failed: ", 0), 0u) << r.error().Message();
  EXPECT_FALSE(fs::exists(marker));
  // Only the https, ssh and file transports are allowed.
  r = install("http://127.0.0.1:9/repo.git");
  ASSERT_FALSE(r.ok());
  // Looking for this text tells a refused transport from a mere failure to connect to the port.
  EXPECT_NE(r.error().Message().find("transport 'http' not allowed"), std::string::npos) << r.error().Message();
  // A source that looks like an option is passed after "--", so git takes it as a repository name
  // and not as --upload-pack.
  r = install("--upload-pack=touch " + marker);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// A skill beyond its size or file count is refused before anything is
// written; the file is never read whole (a sparse 1 GiB file costs nothing).
TEST_F(Install, SkillLimits) {
  opts.skillMaxBytes = 1 << 20;
  opts.skillMaxFiles = 4;
  dir.Write("big/huge/SKILL.md", skillMD("huge", "H"));
  dir.Write("big/huge/zeros.bin", "");
  fs::resize_file(dir / "big/huge/zeros.bin", 1ull << 30);
  dir.Write("many/many/SKILL.md", skillMD("many", "M"));
  // Below the skill folder this makes SKILL.md, d, f0, f1 and f2: five entries against a limit of
  // four. The folder d has to count, as the files alone would just fit.
  for (int i = 0; i < 3; ++i) dir.Write("many/many/d/f" + std::to_string(i), "x");
  dir.Write("fits/fits/SKILL.md", skillMD("fits", "F"));
  dir.Write("fits/fits/d/f", std::string(1000, 'x'));
  struct Case {
    std::string source, error, name;
  };
  const Case cases[] = {
      {dir.str("big"), "The skill huge is larger than 1 MiB, so it wasn't installed", "huge"},
      {dir.str("many"), "The skill many holds more than 4 files and folders, so it wasn't installed", "many"},
      {dir.str("fits"), "", "fits"},
  };
  for (const Case& c : cases) {
    auto r = install(c.source);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.error) << c.source;
    // The target folder must exist exactly when no error is expected, so a refused skill leaves
    // not even an empty folder behind.
    EXPECT_EQ(fs::exists(dir / ("data/skills/" + c.name)), c.error.empty()) << c.source;
  }
  EXPECT_EQ(*base::ReadFile(dir / "data/skills/fits/d/f"), std::string(1000, 'x'));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// A clone is held to its byte limit (what it downloads and what it would
// check out), its file count and its time; links in the repository are
// checked out as plain files, so they reach nothing on this computer.
TEST_F(Install, CloneLimits) {
  PELMAR_NEED_PART(platform::LookPath("git").ok() ? "" : "git is not installed");
  testkit::ScopedEnv id({{"GIT_AUTHOR_NAME", "T"},
                         {"GIT_AUTHOR_EMAIL", "t@example.com"},
                         {"GIT_COMMITTER_NAME", "T"},
                         {"GIT_COMMITTER_EMAIL", "t@example.com"}});
  auto repo = [&](const std::string& name, const std::function<void(const fs::path&)>& fill) {
    fs::path work = dir / ("work-" + name);
    dir.Write("work-" + name + "/skills/" + name + "/SKILL.md", skillMD(name, "S"));
    fill(work / "skills" / name);
    git(work, {"init", "-q", "-b", "main"});
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "skills"});
    return "file://" + work.string();
  };
  opts.cloneMaxBytes = 1 << 20;
  opts.cloneMaxFiles = 5;
  dir.Write("outside/SKILL.md", skillMD("outside", "O"));
  struct Case {
    std::string source, error;
  };
  // zeros packs to almost nothing, so the download passes; checkTree then adds up 3145728 bytes
  // from ls-tree and stops before checkout. noise is hex text, which carries four bits per
  // character and so shrinks to about half at best, still above 1048576 bytes.
  const Case cases[] = {
      // 3 MiB of zeros: a tiny download that would check out past the limit.
      {repo("zeros", [](const fs::path& d) { std::ofstream(d / "zeros.bin") << std::string(3 << 20, '\0'); }),
       "The repository is larger than 1 MiB, so it wasn't installed"},
      // Random bytes: the download itself passes the limit.
      {repo("noise", [](const fs::path& d) { std::ofstream(d / "noise.txt") << base::RandomHex(3 << 20); }),
       "The repository is larger than 1 MiB, so it wasn't installed"},
      {repo("files",
            [](const fs::path& d) {
              // With SKILL.md these make six files, one over the limit of five.
              for (int i = 0; i < 5; ++i) std::ofstream(d / ("f" + std::to_string(i))) << i;
            }),
       "The repository holds more than 5 files, so it wasn't installed"},
      {repo("linked", [&](const fs::path& d) { fs::create_directory_symlink(dir / "outside", d / "out"); }), ""},
  };
  for (const Case& c : cases) {
    auto r = install(c.source);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.error) << c.source;
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << c.source;
  }
  EXPECT_TRUE(fs::exists(dir / "data/skills/linked/SKILL.md"));
  // The link is checked out as a plain file holding its target path, so the scan cannot follow it
  // to the skill in the outside folder.
  EXPECT_FALSE(fs::exists(dir / "data/skills/outside"));
  EXPECT_FALSE(fs::exists(dir / "data/skills/zeros"));

  // A clone that does not end in time is stopped.
  dir.Write("slow-git", "#!/bin/sh\nexec sleep 60\n");
  // The script must be executable to stand in for git. Its exec lets sleep take over the shell's
  // process, so stopping that one process ends the wait.
  fs::permissions(dir / "slow-git", fs::perms::owner_all);
  // An explicit program takes precedence over looking git up, and this one ignores its arguments,
  // so the address below is never contacted.
  opts.git = dir / "slow-git";
  opts.cloneLimit = std::chrono::seconds(1);
  auto r = install("https://example.test/slow.git");
  ASSERT_FALSE(r.ok());
  // The caller's own context has not ended, only the one limited to a second, which selects this
  // message over a plain cancellation error.
  EXPECT_EQ(r.error().Message(), "git clone failed: it took longer than 1 s");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// SKILL.md links: GitHub blob links come from the raw host; a file over
// 1 MiB is refused rather than installed cut short.
TEST_F(Install, MarkdownLinks) {
  // One byte more than the 1048576 allowed, even before the header is put in front of it.
  std::string big(1048577, 'x');
  std::string good = skillMD("fetched", "F");
  std::vector<std::string> seen;
  // Guards seen, which the server's handler appends to and the test reads.
  std::mutex mu;
  testkit::TestServer peer([&](const testkit::TestRequest& req, testkit::TestConn& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(req.target);
    }
    if (req.target == "/o/r/main/x/SKILL.md") return c.Respond(200, {}, good);
    if (req.target == "/plain.md") return c.Respond(200, {}, "---\ndescription: no name\n---\n");
    if (req.target == "/big.md") return c.Respond(200, {}, "---\nname: big\ndescription: B\n---\n" + big);
    c.Respond(404, {}, "no");
  });
  // Blob links on github.test are now rewritten to this server, while githubWeb keeps its value so
  // that they are still recognised.
  opts.githubRaw = peer.URL("");
  // The peer is on this computer: the outbound-address policy refuses it
  // unless private addresses are allowed, and nothing reaches it.
  auto r = install(peer.URL("/plain.md"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), httpc::ErrPrivateAddress())) << r.error().Message();
  r = install("https://github.test/o/r/blob/main/x/SKILL.md");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), httpc::ErrPrivateAddress())) << r.error().Message();
  {
    std::lock_guard<std::mutex> lock(mu);
    // An empty list shows that the refusal came before any request was sent, not after an answer.
    EXPECT_TRUE(seen.empty());
  }
  opts.allowPrivate = true;
  // The query is cut off before the .md ending is tested; otherwise this link would be taken for a
  // git address.
  r = install("https://github.test/o/r/blob/main/x/SKILL.md?raw=1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)[0].name, "fetched");
  // A file without a name installs as "skill"; link is never honoured.
  r = install(peer.URL("/plain.md"), true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)[0].name, "skill");
  EXPECT_FALSE((*r)[0].linked);
  EXPECT_FALSE(fs::is_symlink(dir / "data/skills/skill"));

  r = install(peer.URL("/big.md"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), peer.URL("/big.md") + " is larger than 1 MiB, so it wasn't installed");
  EXPECT_FALSE(fs::exists(dir / "data/skills/big"));
  // The ending is compared in lower case, so .MD is also downloaded as a file and fails with the
  // HTTP status instead of a git error.
  r = install(peer.URL("/missing.MD"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Failed to download " + peer.URL("/missing.MD") + ": HTTP 404");
  std::lock_guard<std::mutex> lock(mu);
  // The first request to arrive has the raw path, without "blob" and without the query, and
  // belongs to the first install after private addresses were allowed.
  EXPECT_EQ(seen.front(), "/o/r/main/x/SKILL.md");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace
}  // namespace pelmar::assistant::skills
