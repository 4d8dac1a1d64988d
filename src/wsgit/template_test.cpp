// The template branch: upgrades, switches, first bases, the cached tip, and
// version folders (their content, marker and platform-site versions).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "i18n/i18n.h"
#include "localcmd/localcmd.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"
#include "wsgit/git_fixture.h"
#include "wsgit/internal.h"
#include "wsgit/template.h"

namespace pelmar::wsgit {
namespace {

namespace fs = std::filesystem;
using testing::deadline;
using testing::errText;
using testing::read;
using testkit::Git;

class Branch : public testing::GitTest {
 protected:
  Branch() : GitTest("wsgit-project") {}
  void SetUp() override {
    GitTest::SetUp();
    if (!Ready()) return;
    repo = testkit::TemplateRepo();
    fs::create_directories(project);
  }

  Template root(int api = kPelmarAPI) { return {"git:" + repo->Bare(), data.str("root"), api, ""}; }
  Template shop() { return {"git:" + repo->Bare() + "#shop", data.str("shop"), kPelmarAPI, ""}; }

  // Writes files into the project, and commits them (making it a repository).
  void put(const std::map<std::string, std::string>& files) {
    for (const auto& [path, text] : files) {
      fs::create_directories((fs::path(project) / path).parent_path());
      ASSERT_TRUE(base::WriteFileAtomic(fs::path(project) / path, text).ok());
    }
    ASSERT_TRUE(Commit(project, "edit").ok());
  }
  void makeFrom(const std::string& version) { put(testkit::TemplateFiles(version)); }
};

TEST_F(Branch, UpgradeMerges) {
  makeFrom("1.0.0");
  put({{"pages/a.tsx", "export const a = 'mine';\n"}});
  auto up = Upgrade(deadline(), project, 0, root());
  ASSERT_TRUE(up.ok()) << errText(up);
  EXPECT_EQ(up->status, "merged");
  EXPECT_EQ(up->from, 1000000);
  EXPECT_EQ(up->to, 1001000);
  EXPECT_EQ(up->files, (std::vector<std::string>{"changelog.yaml", "pages/index.tsx", "pages/new.tsx"}));
  EXPECT_EQ(read(fs::path(project) / "pages/a.tsx"), "export const a = 'mine';\n");  // the local edit stays
  EXPECT_EQ(read(fs::path(project) / "pages/new.tsx"), testkit::TemplateFiles("1.1.0")["pages/new.tsx"]);
  EXPECT_EQ(Git(project, {"log", "-1", "--format=%B", "refs/heads/template"}),
            "模板 v1.1.0：A new page\n\n模板版本: 1001000\n模板站点: git:" + repo->Bare() + "\n");
  EXPECT_EQ(subject(), "升级模板：v1.0.0 → v1.1.0");
  EXPECT_EQ(Base(project), 1001000);
  EXPECT_EQ(TemplateSite(project), "git:" + repo->Bare());

  // At or above the target: up to date, never a downgrade.
  const std::string head = Git(project, {"rev-parse", "HEAD"});
  auto again = Upgrade(deadline(), project, 1000000, root());
  ASSERT_TRUE(again.ok()) << errText(again);
  EXPECT_EQ(again->status, "up_to_date");
  EXPECT_EQ(again->from, 1001000);
  EXPECT_EQ(again->to, 1000000);
  EXPECT_EQ(Git(project, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(read(fs::path(project) / "pages/new.tsx"), testkit::TemplateFiles("1.1.0")["pages/new.tsx"]);

  EXPECT_EQ(errText(Upgrade(deadline(), project, 5, root())), "The template has no version 5");
}

TEST_F(Branch, UpgradeConflicts) {
  makeFrom("1.0.0");
  put({{"pages/index.tsx", "mine\n"}});
  auto up = Upgrade(deadline(), project, 0, root());
  ASSERT_TRUE(up.ok()) << errText(up);
  EXPECT_EQ(up->status, "conflict");
  EXPECT_EQ(up->conflicts, (std::vector<std::string>{"pages/index.tsx"}));
  EXPECT_TRUE(fs::exists(fs::path(project) / ".git/MERGE_HEAD"));
  EXPECT_EQ(errText(Upgrade(deadline(), project, 0, root())),
            "The last template upgrade still has unresolved conflicts: have the assistant resolve them, then upgrade");
  EXPECT_EQ(errText(Switch(deadline(), project, 0, root(), shop())),
            "The last template merge still has unresolved conflicts: have the assistant resolve them first");
}

// A version asking for a newer service is refused before anything changes;
// API 0 reads no capability at all.
TEST_F(Branch, Capability) {
  testkit::RepoBuilder needy;
  for (const auto& [path, text] : testkit::TemplateFiles("1.0.0")) needy.Write(path, text);
  needy.Commit("one");
  needy.Tag("v1.0.0");
  needy.Write("pelmar.json", R"({"min_pelmar_api":70,"min_velmont_api":12})");
  needy.Commit("two");
  needy.Tag("v1.1.0");
  needy.Publish();
  makeFrom("1.0.0");
  const std::string head = Git(project, {"rev-parse", "HEAD"});
  Template t{"git:" + needy.Bare(), data.str("needy"), 68, ""};
  EXPECT_EQ(errText(Upgrade(deadline(), project, 0, t)),
            "Template v1.1.0 needs Pelmar capability version 70; this computer has 68. Update Pelmar first, then "
            "upgrade");
  EXPECT_EQ(Git(project, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(Base(project), 0);
  t.API = 0;
  auto up = Upgrade(deadline(), project, 0, t);
  ASSERT_TRUE(up.ok()) << errText(up);
  EXPECT_EQ(up->status, "merged");

  struct Case {
    std::string json;
    int want;
  } cases[] = {{R"({"min_pelmar_api":70})", 70},
               {R"({"min_velmont_api":71,"min_pelmar_api":3})", 71},
               {"{}", 0},
               {"not json", 0},
               {"[70]", 0}};
  for (const Case& c : cases) EXPECT_EQ(MinAPI(c.json), c.want) << c.json;
}

// A project without a template branch is given one: a root snapshot of the
// closest version (ties go to the newer), merged with "ours".
// A folder inside a project's repository without one of its own (a project
// made by hand under a folder that is a repository) has no template.
TEST_F(Branch, AFolderWithoutARepositoryOfItsOwnHasNoTemplate) {
  makeFrom("1.0.0");
  auto up = Upgrade(deadline(), project, 0, root());
  ASSERT_TRUE(up.ok()) << errText(up);
  ASSERT_EQ(Base(project), 1001000);
  const std::string inner = (fs::path(project) / "backends" / "by-hand").string();
  fs::create_directories(inner);
  EXPECT_EQ(Base(inner), 0);
  EXPECT_EQ(TemplateSite(inner), "");
}

TEST_F(Branch, FirstBase) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    int64_t base;
    std::string message;
  } cases[] = {
      {"closest to 1.0.0",
       [] {
         auto f = testkit::TemplateFiles("1.0.0");
         f["pages/a.tsx"] = "changed\n";
         return f;
       }(),
       1000000, "记录模板基准：v1.0.0"},
      {"a tie",
       [] {
         auto f = testkit::TemplateFiles("1.0.0");
         f["pages/index.tsx"] = "neither\n";
         f["pages/new.tsx"] = testkit::TemplateFiles("1.1.0")["pages/new.tsx"];
         return f;
       }(),
       1001000, "记录模板基准：v1.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir one("wsgit-first");
    const std::string p = one.str("p");
    for (const auto& [path, text] : c.files) one.Write("p/" + path, text);
    ASSERT_TRUE(Ensure(p).ok());
    auto up = Upgrade(deadline(), p, c.base, root());
    ASSERT_TRUE(up.ok()) << errText(up);
    EXPECT_EQ(up->status, "up_to_date");
    EXPECT_EQ(Git(p, {"log", "-1", "--format=%s"}), c.message);
    EXPECT_EQ(Git(p, {"rev-list", "--parents", "-n", "1", "refs/heads/template"}),
              Git(p, {"rev-parse", "refs/heads/template"}));  // no parent
    EXPECT_EQ(Base(p), c.base);
    // The merge changed no file.
    EXPECT_EQ(Git(p, {"diff", "--name-only", "HEAD^", "HEAD"}), "");
  }

  // A project already holding the next version exactly is recorded on it.
  makeFrom("1.0.0");
  ASSERT_EQ(Upgrade(deadline(), project, 1000000, root())->status, "up_to_date");
  put(testkit::TemplateFiles("1.1.0"));
  auto up = Upgrade(deadline(), project, 0, root());
  ASSERT_TRUE(up.ok()) << errText(up);
  EXPECT_EQ(up->status, "up_to_date");
  EXPECT_EQ(up->from, 1001000);
  EXPECT_EQ(subject(), "记录模板基准：v1.1.0（项目里已经有这一版的内容）");
  EXPECT_EQ(Base(project), 1001000);
}

// A folder attached empty (its first commit holds only .gitignore), then
// filled with v1.0.0 of a template whose v1.1.0 changes one page, beside a
// file of the project's own: the first base is v1.0.0, so the upgrade brings
// v1.1.0's page instead of recording v1.1.0 on the old text.
TEST_F(Branch, FirstBaseOfAFolderAttachedEmpty) {
  testkit::RepoBuilder two;
  const std::map<std::string, std::string> first = {
      {"pages/a.tsx", "export const a = 1;\n"}, {"pages/b.tsx", "export const b = 1;\n"}, {"pelmar.json", "{}"}};
  for (const auto& [path, text] : first) two.Write(path, text);
  two.Commit("one");
  two.Tag("v1.0.0");
  two.Write("pages/b.tsx", "export const b = 2;\n");
  two.Commit("two");
  two.Tag("v1.1.0");
  two.Publish();

  ASSERT_TRUE(Ensure(project).ok());
  auto own = first;
  own[".velmont/project.json"] = R"({"project_id":"p"})";
  put(own);
  auto up = Upgrade(deadline(), project, 0, {"git:" + two.Bare(), data.str("two"), kPelmarAPI, ""});
  ASSERT_TRUE(up.ok()) << errText(up);
  EXPECT_EQ(up->status, "merged");
  EXPECT_EQ(up->from, 1000000);
  EXPECT_EQ(up->files, std::vector<std::string>{"pages/b.tsx"});
  EXPECT_EQ(read(fs::path(project) / "pages/b.tsx"), "export const b = 2;\n");
  EXPECT_EQ(Git(project, {"log", "-1", "--format=%s", "HEAD^"}), "记录模板基准：v1.0.0");
  EXPECT_EQ(Base(project), 1001000);
}

TEST_F(Branch, NoCommits) {
  Template t = root();
  Git(project, {"init", "-q"});
  EXPECT_EQ(errText(Upgrade(deadline(), project, 0, t)), "The project's git has no commits yet");
}

// .gitignore, .lumbraignore and types/ never count as differences.
TEST_F(Branch, Same) {
  makeFrom("1.0.0");
  put({{".gitignore", "other\n"}, {".lumbraignore", "x\n"}, {"types/x.d.ts", "declare const x: 1;\n"}});
  auto tree = snapshotTree(deadline(), project, 1000000, root());
  ASSERT_TRUE(tree.ok()) << errText(tree);
  EXPECT_TRUE(same(project, *tree, {"HEAD"}));
  EXPECT_TRUE(changed(project, *tree, "HEAD").empty());
  EXPECT_FALSE(fs::exists(fs::path(project) / ".git/velmont-template.index"));
  put({{"pages/a.tsx", "changed\n"}});
  EXPECT_FALSE(same(project, *tree, {"HEAD"}));
  EXPECT_TRUE(same(project, *tree, {"HEAD", "HEAD^"}));
  EXPECT_EQ(changed(project, *tree, "HEAD"), (std::vector<std::string>{"pages/a.tsx"}));
}

// Base and TemplateSite read the cached tip message: no git runs while the
// tip stays (counted by a git on PATH that notes each start).
TEST_F(Branch, CachedTip) {
  makeFrom("1.0.0");
  ASSERT_TRUE(Upgrade(deadline(), project, 0, root()).ok());
  auto git = gitBin();
  ASSERT_TRUE(git.ok());
  testkit::TempDir shim("wsgit-shim");
  const fs::path starts = shim.path() / "starts";
  ASSERT_TRUE(base::WriteFileAtomic(shim.path() / "git",
                                    "#!/bin/sh\necho \"$*\" >> '" + starts.string() + "'\nexec '" + *git + "' \"$@\"\n",
                                    0755)
                  .ok());
  testkit::ScopedEnv path("PATH", shim.str() + ":" + base::Getenv("PATH"));
  ResetForTest();
  localcmd::ResetForTest();
  ASSERT_EQ(*gitBin(), (shim.path() / "git").string());
  EXPECT_EQ(Base(project), 1001000);  // may read the message once
  fs::remove(starts);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(Base(project), 1001000);
    ASSERT_EQ(TemplateSite(project), "git:" + repo->Bare());
  }
  EXPECT_FALSE(fs::exists(starts)) << read(starts);
  ResetForTest();
  localcmd::ResetForTest();
}

TEST_F(Branch, Switch) {
  makeFrom("1.0.0");
  // The same source fails before git is looked for.
  {
    testkit::TempDir empty("wsgit-nogit");
    testkit::ScopedEnv noGit({{"PATH", empty.str()}, {"HOME", empty.str()}});
    ResetForTest();
    localcmd::ResetForTest();
    EXPECT_EQ(errText(Switch(deadline(), project, 0, root(), root())), "The project already uses this template");
    EXPECT_FALSE(Available().ok());
  }
  ResetForTest();
  localcmd::ResetForTest();

  EXPECT_EQ(errText(Switch(deadline(), project, 3, root(), shop())), "The new template has no version 3");
  auto sw = Switch(deadline(), project, 0, root(), shop());
  ASSERT_TRUE(sw.ok()) << errText(sw);
  EXPECT_EQ(sw->status, "merged");
  EXPECT_EQ(sw->from, 1000000);
  EXPECT_EQ(sw->to, 2000000);
  EXPECT_EQ(subject(), "换模板：git:" + repo->Bare() + " v1.0.0 → git:" + repo->Bare() + "#shop v2.0.0");
  EXPECT_EQ(TemplateSite(project), "git:" + repo->Bare() + "#shop");
  EXPECT_EQ(Base(project), 2000000);
  EXPECT_EQ(read(fs::path(project) / "pages/index.tsx"), testkit::TemplateFiles("shop/2.0.0")["pages/index.tsx"]);
  EXPECT_FALSE(fs::exists(fs::path(project) / "pages/a.tsx"));
}

// A loose ref shorter than an id is no ref; packed refs are read when there
// is no loose file; a worktree's refs come from git.
TEST_F(Branch, RefSHA) {
  makeFrom("1.0.0");
  const std::string head = Git(project, {"rev-parse", "HEAD"});
  Git(project, {"update-ref", "refs/heads/template", head});
  EXPECT_EQ(refSHA(project, "refs/heads/template"), head);
  Git(project, {"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(fs::path(project) / ".git/refs/heads/template"));
  EXPECT_EQ(refSHA(project, "refs/heads/template"), head);
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(project) / ".git/refs/heads/template", "abc\n").ok());
  EXPECT_EQ(refSHA(project, "refs/heads/template"), "");
  fs::remove(fs::path(project) / ".git/refs/heads/template");

  const std::string wt = dir.str("wt");
  Git(project, {"worktree", "add", "-q", "--detach", wt});
  ASSERT_TRUE(fs::is_regular_file(fs::path(wt) / ".git"));
  EXPECT_EQ(refSHA(wt, "refs/heads/template"), head);
  EXPECT_EQ(refSHA(wt, "refs/heads/none"), "");
}

// --- version folders ------------------------------------------------------------------

TEST(VersionFolder, WriteSnapshot) {
  testkit::TempDir d("wsgit-folder");
  d.Write("v/.lumbra/keep", "k");
  d.Write("v/.hidden", "h");
  d.Write("v/old/x.txt", "x");
  const std::string v = d.str("v");
  ASSERT_TRUE(
      WriteSnapshot(v, "p/s", 3, {{"a.txt", "a"}, {"../x", "out"}, {"d/b.txt", "b"}, {"d/../../y", "out"}}).ok());
  EXPECT_EQ(read(d.path() / "v/.lumbra/keep"), "k");
  EXPECT_FALSE(fs::exists(d.path() / "v/.hidden"));
  EXPECT_FALSE(fs::exists(d.path() / "v/old"));
  EXPECT_EQ(read(d.path() / "v/a.txt"), "a");
  EXPECT_EQ(read(d.path() / "v/d/b.txt"), "b");
  EXPECT_FALSE(fs::exists(d.path() / "x"));
  EXPECT_FALSE(fs::exists(d.path() / "y"));
  EXPECT_EQ(read(d.path() / "v/.lumbra/state.json"), R"({"site_id":"p/s","snapshot":{"version_no":3}})");
  EXPECT_EQ(fs::status(d.path() / "v/.lumbra/state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(cachedVersion(v), 3);

  // A fill that fails midway (a file where a folder must go) leaves a folder
  // that names no version, not its old one.
  EXPECT_FALSE(WriteSnapshot(v, "p/s", 4, {{"a", "file"}, {"a/b", "under a file"}}).ok());
  EXPECT_EQ(cachedVersion(v), 0);
  EXPECT_EQ(cachedVersion(d.str("nowhere")), 0);
}

TEST(VersionFolder, Changelog) {
  const std::string log =
      "- version: v1.1.0\n  zh: 新\n  en: New\n"
      "- version: 1.0.0\n  zh: 第一版\n"
      "- version: 1.0.0\n  zh: 后来的\n  en: '  '\n"
      "- version: nope\n  en: dropped\n"
      "- version: 2.0.0\n  de: Deutsch\n  fr: Français\n";
  Changelog parsed = parseChangelog(log, SemverNo);
  ASSERT_EQ(parsed.size(), 3u);
  i18n::SetLocale([] { return std::string("en"); });
  EXPECT_EQ(pickNote(parsed[1001000]), "New");
  EXPECT_EQ(pickNote(parsed[1000000]), "后来的");  // the later entry wins; a blank en falls through
  EXPECT_EQ(pickNote(parsed[2000000]), "Deutsch");
  i18n::SetLocale([] { return std::string("zh"); });
  EXPECT_EQ(pickNote({{"zh", " "}, {"en", "English"}}), "English");
  i18n::SetLocale(nullptr);
  for (const char* broken : {"- version: 1.0.0\n  zh: [a, b]\n", "version: 1.0.0\n", "- [1, 2]\n", "{{"})
    EXPECT_TRUE(parseChangelog(broken, SemverNo).empty()) << broken;
}

// Platform sites, from the fake platform: versions in any order come out
// newest first, with change-log notes keyed by their tags' numbers.
TEST(VersionFolder, SiteVersions) {
  i18n::SetLocale([] { return std::string("en"); });
  testkit::TempDir d("wsgit-site");
  testkit::ScopedEnv env({{"PELMAR_DIR", d.str("data")}, {"PELMAR_EDITION", std::nullopt}});
  testkit::FakeLumbra fake;
  ASSERT_FALSE(fake.url().empty()) << fake.error();
  // Non-ASCII goes as escapes: the fake reads control bodies byte by byte.
  fake.Control("POST", "/_fake/state", R"({
    "publish": {"p/s": {"versions": [
      {"id": 1, "version_no": 2, "tag": "", "note": "two", "created_at": "2024-01-02T03:04:05.123456Z"},
      {"id": 2, "version_no": 5, "tag": "v3", "note": "platform five", "created_at": "2024-02-02T03:04:05+08:00"},
      {"id": 3, "version_no": 4, "tag": "beta", "note": "four", "created_at": "2024-01-05T00:00:00Z"}]}},
    "site_files": {"p/s/5": [
      {"path": "/changelog.yaml", "body": "- version: 3\n  en: three\n- version: 4\n  zh: \u56db\n- version: 5\n  en: five\n"},
      {"path": "/pages/index.tsx", "body": "five"},
      {"path": "/assets", "is_dir": true},
      {"path": "/readonly.txt", "body": "r", "readonly": true}]}
  })");
  Template t{"p/s", d.str("cache/p"), 0, fake.url()};
  auto versions = Versions(deadline(), t);
  ASSERT_TRUE(versions.ok()) << errText(versions);
  ASSERT_EQ(versions->size(), 3u);
  EXPECT_EQ((*versions)[0].no, 5);
  EXPECT_EQ((*versions)[0].label, "v3");
  EXPECT_EQ((*versions)[0].note, "three");  // the tag's number, not the version's
  EXPECT_EQ((*versions)[0].created_at, "2024-02-02T03:04:05+08:00");
  EXPECT_EQ((*versions)[1].no, 4);
  EXPECT_EQ((*versions)[1].note, "四");
  EXPECT_EQ((*versions)[2].no, 2);
  EXPECT_EQ((*versions)[2].note, "two");
  EXPECT_EQ((*versions)[2].created_at, "2024-01-02T03:04:05Z");

  auto folder = VersionDir(deadline(), t, 5);
  ASSERT_TRUE(folder.ok()) << errText(folder);
  EXPECT_EQ(read(fs::path(*folder) / "pages/index.tsx"), "five");
  EXPECT_FALSE(fs::exists(fs::path(*folder) / "readonly.txt"));
  EXPECT_EQ(cachedVersion(*folder), 5);
  EXPECT_FALSE(VersionDir(deadline(), t, 9).ok());  // a version without files
  i18n::SetLocale(nullptr);
}

}  // namespace
}  // namespace pelmar::wsgit
