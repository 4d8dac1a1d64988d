// Plugin branches: first installs, upgrades, conflicts, removal and the ids
// that sources give.
#include "wsgit/plugins.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"
#include "wsgit/git_fixture.h"

namespace pelmar::wsgit {
namespace {

namespace fs = std::filesystem;
using testing::deadline;
using testing::errText;
using testing::read;
using testkit::Git;

// Each test gets a project repository with one page outside plugins/ and a source repository that
// publishes the seo plugin, so installs and merges run through real git.
class Plugins : public testing::GitTest {
 protected:
  Plugins() : GitTest("wsgit-plugins") {}
  void SetUp() override {
    GitTest::SetUp();
    // A skip or fatal failure inside the base SetUp ends only that function, so this one has to
    // stop for itself.
    if (!Ready()) return;
    repo = testkit::PluginRepo();
    dir.Write("p/pages/index.tsx", "export default 1;\n");
    ASSERT_TRUE(Ensure(project).ok());
  }

  // Every call names the same cache folder, so later installs in a test work on the folder an
  // earlier one filled.
  Template seo() { return {"git:" + repo->Bare() + "#seo", data.str("seo"), kPelmarAPI, ""}; }
};

// Version numbers pack three parts: 1000000 is v1.0.0, 1001000 is v1.1.0 and 5 is v0.0.5.
TEST_F(Plugins, InstallUpgradeAndUpToDate) {
  EXPECT_EQ(PluginBase(project, "seo"), 0);
  EXPECT_EQ(PluginSource(project, "seo"), "");

  auto first = UpgradePlugin(deadline(), project, "seo", 1000000, seo());
  ASSERT_TRUE(first.ok()) << errText(first);
  EXPECT_EQ(first->status, "merged");
  EXPECT_EQ(first->from, 0);
  EXPECT_EQ(first->to, 1000000);
  // An empty note: the first line names the version only.
  EXPECT_EQ(Git(project, {"log", "-1", "--format=%B", "refs/heads/plugin/seo"}),
            "插件 seo v1.0.0\n\n插件版本: 1000000\n插件来源: git:" + repo->Bare() + "#seo\n");
  // rev-list --parents prints the commit and then its parents, separated by spaces; no space means
  // no parent.
  EXPECT_EQ(Git(project, {"rev-list", "--parents", "-1", "refs/heads/plugin/seo"}).find(' '), std::string::npos);
  EXPECT_EQ(Git(project, {"ls-tree", "-r", "--name-only", "refs/heads/plugin/seo"}),
            "plugins/seo/README.md\nplugins/seo/plugin.json\nplugins/seo/tables/pages.json");
  EXPECT_EQ(subject(), "安装插件 seo v1.0.0");
  EXPECT_EQ(read(fs::path(project) / "plugins/seo/README.md"), "SEO\n");
  EXPECT_EQ(PluginBase(project, "seo"), 1000000);
  EXPECT_EQ(PluginSource(project, "seo"), seo().Site);
  // The scratch index used to move the tree under plugins/seo/ is gone after the install.
  EXPECT_FALSE(fs::exists(fs::path(project) / ".git/pelmar-plugin.index"));

  // The project's own edit of another plugin file survives the upgrade.
  dir.Write("p/plugins/seo/tables/pages.json", "{\"fields\":[\"mine\"]}\n");
  // Version 0 asks for the newest, here v1.1.0.
  auto up = UpgradePlugin(deadline(), project, "seo", 0, seo());
  ASSERT_TRUE(up.ok()) << errText(up);
  EXPECT_EQ(up->status, "merged");
  EXPECT_EQ(up->from, 1000000);
  EXPECT_EQ(up->to, 1001000);
  // pages.json is not listed: its edit was committed before the merge, and v1.1.0 left the file
  // alone.
  EXPECT_EQ(up->files, (std::vector<std::string>{"plugins/seo/README.md", "plugins/seo/functions/sitemap.ts"}));
  EXPECT_EQ(subject(), "升级插件 seo：v1.0.0 → v1.1.0");
  // The merge's first parent is the project's own side, where the pending edit was committed.
  EXPECT_EQ(subject("HEAD^1"), "装插件前的改动");
  EXPECT_EQ(Git(project, {"log", "-1", "--format=%B", "refs/heads/plugin/seo"}),
            "插件 seo v1.1.0：Faster sitemaps\n\n插件版本: 1001000\n插件来源: git:" + repo->Bare() + "#seo\n");
  EXPECT_EQ(read(fs::path(project) / "plugins/seo/tables/pages.json"), "{\"fields\":[\"mine\"]}\n");

  // The version already held: pending edits are committed, nothing merged.
  dir.Write("p/pages/index.tsx", "export default 2;\n");
  // Noted to show that an up-to-date run leaves the plugin branch where it was.
  const std::string tip = Git(project, {"rev-parse", "refs/heads/plugin/seo"});
  auto same = UpgradePlugin(deadline(), project, "seo", 1001000, seo());
  ASSERT_TRUE(same.ok()) << errText(same);
  EXPECT_EQ(same->status, "up_to_date");
  EXPECT_EQ(same->from, 1001000);
  EXPECT_EQ(same->to, 1001000);
  // The newest commit is the pending edit itself, with no merge on top of it.
  EXPECT_EQ(subject(), "装插件前的改动");
  EXPECT_EQ(Git(project, {"rev-parse", "refs/heads/plugin/seo"}), tip);
}

TEST_F(Plugins, Refusals) {
  struct Case {
    std::string id;
    int64_t no;
    std::string site;
    int api;
    std::string want;
  };
  const std::string bare = repo->Bare();
  // The cases share one project and run in order. The first three are refused, and the last one
  // really installs seo, which is why it is removed after the loop.
  const std::vector<Case> cases = {
      {"SEO", 0, "git:" + bare + "#seo", kPelmarAPI, "Invalid plugin id: \"SEO\""},
      {"seo", 5, "git:" + bare + "#seo", kPelmarAPI, "The plugin has no version v0.0.5"},
      {"none", 0, "git:" + bare + "#none", kPelmarAPI, ""},  // no tags of its own and no root ones
      {"seo", 0, "git:" + bare + "#seo", 0, ""},             // API 0: no capability check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.no));
    auto got = UpgradePlugin(deadline(), project, c.id, c.no, {c.site, data.str(c.id), c.api, ""});
    // Checked before the empty want, which for the other cases means success.
    if (c.id == "none") {
      EXPECT_EQ(errText(got), "The plugin has no published versions yet");
    } else if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << errText(got);
    } else {
      EXPECT_EQ(errText(got), c.want);
    }
  }
  // A version needing a newer capability than this one.
  ASSERT_TRUE(RemovePlugin(project, "seo").ok());
  // The folder's name in front of the tag makes it a version of that plugin alone, so seo gets
  // v1.2.0 and nometa a v1.0.0 without a plugin.json.
  repo->Write("seo/plugin.json", R"({"min_pelmar_api":70})");
  repo->Commit("needs more");
  repo->Tag("seo/v1.2.0");
  repo->Write("nometa/README.md", "x\n");
  repo->Commit("no meta");
  repo->Tag("nometa/v1.0.0");
  repo->Publish();
  // Asks for the newest version, v1.2.0, with a capability of 68 against the 70 it needs.
  EXPECT_EQ(errText(UpgradePlugin(deadline(), project, "seo", 0, {"git:" + bare + "#seo", data.str("hi"), 68, ""})),
            "Plugin seo v1.2.0 needs Pelmar capability version 70; this computer has 68. Update Pelmar first");
  // Calls the reader directly, so no project is involved and the error names the source and
  // version.
  auto meta = PluginVersionMeta(deadline(), {"git:" + bare + "#nometa", data.str("nm"), 68, ""}, "nometa", 1000000);
  EXPECT_EQ(errText(meta), "git:" + bare + "#nometa v1.0.0 has no plugin.json: it isn't a plugin");
}

TEST_F(Plugins, ConflictsAndRemoval) {
  ASSERT_TRUE(UpgradePlugin(deadline(), project, "seo", 1000000, seo()).ok());
  // v1.1.0 changes README.md too, so both sides differ from v1.0.0 in the same place and git can't
  // merge them.
  dir.Write("p/plugins/seo/README.md", "my own words\n");
  auto clash = UpgradePlugin(deadline(), project, "seo", 0, seo());
  // A conflict is a normal result with its own status, not an error.
  ASSERT_TRUE(clash.ok()) << errText(clash);
  EXPECT_EQ(clash->status, "conflict");
  EXPECT_EQ(clash->conflicts, std::vector<std::string>{"plugins/seo/README.md"});
  // MERGE_HEAD exists while a merge is open, and both upgrade and removal must refuse until it is
  // gone.
  EXPECT_TRUE(fs::exists(fs::path(project) / ".git/MERGE_HEAD"));
  EXPECT_EQ(errText(UpgradePlugin(deadline(), project, "seo", 0, seo())),
            "The last upgrade still has unresolved conflicts: have the assistant resolve them, then install the "
            "plugin");
  EXPECT_EQ(errText(RemovePlugin(project, "seo")),
            "An upgrade still has unresolved conflicts: resolve them before removing the plugin");
  // Ends the open merge, so that the removals below are no longer refused.
  Git(project, {"merge", "--abort"});

  // Two plugins: removing one keeps plugins/, removing the last takes it.
  dir.Write("p/plugins/own/plugin.json", "{}");
  // plugins/own was written by hand and is still uncommitted; the removal commits it with the
  // other pending changes before it deletes seo.
  ASSERT_TRUE(RemovePlugin(project, "seo").ok());
  EXPECT_EQ(subject(), "卸载插件 seo");
  EXPECT_FALSE(fs::exists(fs::path(project) / "plugins/seo"));
  EXPECT_TRUE(fs::exists(fs::path(project) / "plugins"));
  // With -q a missing ref shows only in the exit code.
  EXPECT_NE(testkit::RunGit(project, {"rev-parse", "--verify", "-q", "refs/heads/plugin/seo"}).code, 0);
  EXPECT_EQ(PluginBase(project, "seo"), 0);
  // This plugin never had a branch, and its removal succeeds all the same.
  ASSERT_TRUE(RemovePlugin(project, "own").ok());
  EXPECT_FALSE(fs::exists(fs::path(project) / "plugins"));
  // Refused before git sees it, where a leading "-" could be read as an option.
  EXPECT_EQ(errText(RemovePlugin(project, "-x")), "Invalid plugin id: \"-x\"");

  // After a removal a new install starts again from a parentless commit.
  auto again = UpgradePlugin(deadline(), project, "seo", 0, seo());
  ASSERT_TRUE(again.ok()) << errText(again);
  EXPECT_EQ(subject(), "安装插件 seo v1.1.0");
  // One commit in all: the new branch doesn't continue the history of the removed one.
  EXPECT_EQ(Git(project, {"rev-list", "--count", "refs/heads/plugin/seo"}), "1");
  // cat-file prints the raw commit, whose message starts after the first empty line.
  EXPECT_EQ(Git(project, {"cat-file", "commit", "refs/heads/plugin/seo"})
                .substr(Git(project, {"cat-file", "commit", "refs/heads/plugin/seo"}).find("\n\n") + 2),
            "插件 seo v1.1.0：Faster sitemaps\n\n插件版本: 1001000\n插件来源: git:" + repo->Bare() + "#seo");

  // Removed and installed again at once: the same parentless commit would be
  // made again (same tree, message and second), which merges nothing.
  ASSERT_TRUE(RemovePlugin(project, "seo").ok());
  auto third = UpgradePlugin(deadline(), project, "seo", 0, seo());
  ASSERT_TRUE(third.ok()) << errText(third);
  EXPECT_EQ(third->status, "merged");
  // The file decides this test. Merging a commit the project already contains succeeds without
  // doing anything, so the status alone would read "merged" while the plugin's files stayed
  // deleted.
  EXPECT_EQ(read(fs::path(project) / "plugins/seo/README.md"), "SEO, faster\n");
}

TEST(PluginIDs, FromSources) {
  // The refusals are compared in English; the reset at the end keeps this choice from reaching
  // other tests.
  i18n::SetLocale([] { return std::string("en"); });
  struct Case {
    std::string site, id, err;
  };
  const std::string refusal = "can't be a plugin id: lowercase letters and digits only, 2–20 characters";
  // The accepted sources cover a ".git" ending, a nested folder that wins over the repository's
  // name, an address cut at ":" and a folder written with slashes around it. The refused ones have
  // capitals, a hyphen, and 21 letters, one more than the limit.
  const std::vector<Case> cases = {
      {"git:https://example.com/org/seo.git", "seo", ""},
      {"git:https://example.com/org/all.git#plugins/seo", "seo", ""},
      {"git@example.com:seo.git", "seo", ""},
      {"git:/srv/repo#/seo/", "seo", ""},
      {"git:/srv/repo#SEO", "", "The plugin directory name \"SEO\" " + refusal},
      {"git:/srv/repo#a-b", "", "The plugin directory name \"a-b\" " + refusal},
      {"git:/srv/repo#" + std::string(21, 'a'), "",
       "The plugin directory name \"" + std::string(21, 'a') + "\" " + refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    auto got = PluginID(c.site);
    // An empty err marks a source that must give an id.
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << errText(got);
      EXPECT_EQ(*got, c.id);
    } else {
      EXPECT_EQ(errText(got), c.err);
    }
  }
  i18n::SetLocale(nullptr);
}

}  // namespace
}  // namespace pelmar::wsgit
