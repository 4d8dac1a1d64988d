// New local projects from git and platform templates: the name rules, the
// template chosen, what the folder holds afterwards, and that a failed
// creation leaves nothing behind.
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "config/config.h"
#include "localcmd/localcmd.h"
#include "lumbra/workspace.h"
#include "projects/projects.h"
#include "templates/platform_fixture_test.h"
#include "templates/templates.h"
#include "testkit/env.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"

namespace pelmar::projects {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using templates::testing::PlatformWorld;

// What writing these template files leaves in a fresh folder.
TEST(TemplateFiles, OnlyInsideTheFolderAndNotThePlatformsOwn) {
  testkit::TempDir dir("template-files");
  testkit::TempDir outside("template-outside");
  // The project sits one level down, so a file that escapes with "../" lands in dir, where the
  // walk below finds it.
  const std::string project = dir.str("project");
  fs::create_directories(project);
  // The keys cover plain paths, paths that stay inside after normalising, the reserved names and
  // four ways out. "deep/../../project-evil/x" becomes a sibling whose name merely starts with
  // "project", which a prefix test without the closing slash would let through.
  const std::map<std::string, std::string> files = {
      {"pages/index.tsx", "page"},        {"a/../kept.txt", "kept"},           {"AGENTS.md", "instructions"},
      {"x/../AGENTS.md", "instructions"}, {".lumbra/state.json", "{}"},        {"../escaped.txt", "no"},
      {"a/../../escaped.txt", "no"},      {outside.str("absolute.txt"), "no"}, {"deep/../../project-evil/x", "no"},
  };
  ASSERT_TRUE(writeTemplateFiles(project, files).ok());
  std::vector<std::string> written;
  for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) written.push_back(fs::relative(it->path(), dir.path()).generic_string());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"project/kept.txt", "project/pages/index.tsx"}));
  // The absolute path points into this second folder, which the walk over dir would not see.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Gives each test its own platform world and a config whose Dir is that world's data folder, so
// the projects made in one test are not counted in another.
class NewProject : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(templates::testing::platformMissing());
    PELMAR_NEED_PART(testkit::GitMissing());
    wsgit::ResetForTest();
    world = std::make_unique<PlatformWorld>();
    cfg.Dir = world->data.str();
  }
  // The world goes first and the wsgit state is reset after it, so the next test starts from
  // neither.
  void TearDown() override {
    world.reset();
    wsgit::ResetForTest();
  }

  // A git template source with a page, the assistant's instructions, the
  // platform's folder and two links leading out; tagged v1.2.3.
  std::unique_ptr<testkit::RepoBuilder> hostileRepo() {
    auto repo = std::make_unique<testkit::RepoBuilder>();
    repo->Write("pages/index.tsx", "export default 1;\n");
    repo->Write("pelmar.json", R"({"name":"Hostile"})");
    repo->Write("AGENTS.md", "instructions\n");
    repo->Write(".lumbra/state.json", R"({"site_id":"p/s"})");
    // Neither link may reach a new project: one is absolute, the other climbs two levels up.
    fs::create_symlink("/etc", fs::path(repo->Work()) / "etc-link");
    fs::create_symlink("../..", fs::path(repo->Work()) / "up-link");
    repo->Commit("hostile");
    repo->Tag("v1.2.3");
    repo->Publish();
    return repo;
  }

  std::vector<std::string> projectFolders() {
    std::vector<std::string> out;
    // With an error code, a backends folder that doesn't exist yet gives an empty list instead of
    // an exception.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(world->data.path() / "backends", ec)) out.push_back(e.path().filename());
    return out;
  }

  // Declared before world, so it is constructed earlier and destroyed later than anything the
  // world holds.
  testkit::GitSandbox sandbox;
  std::unique_ptr<PlatformWorld> world;
  config::Config cfg;
};

// From a git template: the new id, the folder's files (without what the
// template may not bring in), its identity file and its first commit.
TEST_F(NewProject, FromAGitTemplate) {
  auto repo = hostileRepo();
  const std::string key = "git:" + repo->Bare();
  templates::setTemplateSources(cfg.Dir, {repo->Bare()});
  // The name is only spaces: it is trimmed to nothing and the default "My project" takes its
  // place, as checked below.
  auto ws = newOfflineBackend(cfg, base::Context::Background(), key, "  ");
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  EXPECT_TRUE(std::regex_match(ws->ProjectID, std::regex("^local-[0-9a-f]{12}$"))) << ws->ProjectID;
  EXPECT_EQ(ws->Dir, cfg.DirFor(ws->ProjectID));
  EXPECT_EQ(ws->APIHost, world->host);
  const fs::path dir = ws->Dir;
  EXPECT_EQ(*base::ReadFile(dir / "pages/index.tsx"), "export default 1;\n");
  // symlink_status looks at the entry itself, so a link that was written would be noticed even if
  // its target didn't exist.
  for (const char* absent : {"AGENTS.md", ".lumbra", "etc-link", "up-link"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / absent))) << absent;

  auto meta = lumbra::ReadProject(dir.string());
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(fs::exists(dir / ".velmont/project.json"));
  EXPECT_EQ(meta->project_id, ws->ProjectID);
  EXPECT_EQ(meta->name, "My project");
  // For a git template the identity file records the same text that serves as its key, "git:" and
  // the repository's path.
  EXPECT_EQ(meta->templ, key);
  EXPECT_TRUE(std::regex_match(meta->created_at, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z)$)")))
      << meta->created_at;
  EXPECT_EQ(testkit::Git(dir.string(), {"log", "-1", "--format=%s"}), "初始化：从模板 v1.2.3 新建的项目");
  // The tag v1.2.3 comes back as one number: 1 * 1000000 + 2 * 1000 + 3 = 1002003.
  EXPECT_EQ(wsgit::Base(dir.string()), 1002003);
}

// The name and the template chosen, and the failures that leave no folder.
TEST_F(NewProject, NamesTemplatesAndFailures) {
  auto repo = hostileRepo();
  templates::setTemplateSources(cfg.Dir, {repo->Bare()});
  const std::string key = "git:" + repo->Bare();
  std::string chinese40, chinese41;
  // Each of these characters takes three bytes in UTF-8, so a limit counted in bytes would refuse
  // the 40 that must pass.
  for (int i = 0; i < 40; ++i) chinese40 += "项";
  chinese41 = chinese40 + "目";
  struct Case {
    std::string key, name;
    std::string error;  // empty: made, named as `named`
    std::string named;
  } cases[] = {
      {key, chinese40, "", chinese40},
      {key, " Shop ", "", "Shop"},
      {key, chinese41, "Project names are at most 40 characters", ""},
      {"trade", "", "No such template: trade", ""},
      {"git:" + repo->Bare() + "#missing", "", "No such template: git:" + repo->Bare() + "#missing", ""},
  };
  // The three refusals come from different checks: the name's length, a key that isn't offered,
  // and an offered key with "#missing" added, which shows that keys are compared whole.
  for (const Case& c : cases) {
    auto ws = newOfflineBackend(cfg, base::Context::Background(), c.key, c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(ws.ok()) << c.name;
      EXPECT_EQ(ws.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(ws.ok()) << c.name << ": " << ws.error().Message();
    EXPECT_EQ(lumbra::ReadProject(ws->Dir)->name, c.named);
  }
  // Two of the five cases succeed. The refused ones end before a folder is made, so they don't yet
  // exercise the removal.
  EXPECT_EQ(projectFolders().size(), 2u);

  // A template with no published version: nothing is left.
  testkit::RepoBuilder untagged;
  // Without a tag there is no version, which is noticed only after the new folder exists. The
  // count staying at two below therefore shows that the folder was removed again.
  untagged.Write("pelmar.json", "{}");
  untagged.Commit("no tag");
  untagged.Publish();
  templates::setTemplateSources(cfg.Dir, {untagged.Bare()});
  auto none = newOfflineBackend(cfg, base::Context::Background(), "git:" + untagged.Bare(), "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "Couldn't read the template's files: The template has no published versions yet");
  EXPECT_EQ(projectFolders().size(), 2u);

  // No template at all on the host.
  templates::setTemplateSources("", {});
  // The empty key would pick the first template offered, so the check for an empty list has to
  // come before that choice.
  auto empty = newOfflineBackend(cfg, base::Context::Background(), "", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(),
            "There are no templates on " + world->host + " yet; switch to another lumbra region to create a project");
}

// From a platform template on a computer without git: the files and the
// identity file, no repository; the platform's entries that would leave the
// folder are not written.
TEST_F(NewProject, FromAPlatformTemplateWithoutGit) {
  // Platform templates need a token for the host; without signing in, the creation would stop with
  // the not-connected error.
  world->signIn();
  world->fake.State({{"templates", bj::array{PlatformWorld::platformTemplate("shop", "p1", "s1", "Shop")}}});
  world->publish("p1", "s1",
                 bj::object{{"pages/index.tsx", "export default 1;\n"},
                            {"AGENTS.md", "instructions"},
                            {".lumbra/state.json", "{}"},
                            {"../escaped.txt", "no"}});
  testkit::TempDir nothing("no-git");
  // Programs are searched for in an empty folder from here on. The variables hold until path goes
  // out of scope at the end of the test, so the whole creation runs without git.
  testkit::ScopedEnv path({{"PATH", nothing.str()}, {"HOME", nothing.str()}, {"NPM_CONFIG_PREFIX", nothing.str()}});
  localcmd::ResetForTest();
  wsgit::ResetForTest();
  // Confirms the premise: if git were still found, the repository step would run and the test
  // would check the wrong path.
  ASSERT_FALSE(wsgit::gitBin().ok());
  // No key is given, so the first template offered is used.
  auto ws = newOfflineBackend(cfg, base::Context::Background(), "", "Shop");
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  const fs::path dir = ws->Dir;
  EXPECT_EQ(*base::ReadFile(dir / "pages/index.tsx"), "export default 1;\n");
  EXPECT_FALSE(fs::exists(dir / "AGENTS.md"));
  EXPECT_FALSE(fs::exists(dir / ".lumbra"));
  EXPECT_FALSE(fs::exists(dir / ".git"));
  // Seen from the project's folder, "../escaped.txt" would land directly in backends, beside the
  // project.
  EXPECT_FALSE(fs::exists(world->data.path() / "backends" / "escaped.txt"));
  // For a platform template the recorded source is "<project>/<site>", here p1 and s1 from the
  // template set up above.
  EXPECT_EQ(lumbra::ReadProject(dir.string())->templ, "p1/s1");
  localcmd::ResetForTest();
}

}  // namespace
}  // namespace pelmar::projects
