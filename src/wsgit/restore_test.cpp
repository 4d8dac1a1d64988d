// Template file restore: the changed template files, restores in and out of
// a merge, and their undo with the ids and paths it trusts.
#include "wsgit/restore.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "i18n/i18n.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"
#include "wsgit/git_fixture.h"
#include "wsgit/template.h"

namespace pelmar::wsgit {
namespace {

namespace fs = std::filesystem;
using testing::deadline;
using testing::errText;
using testing::read;
using testkit::Git;

// A project made from v1.0.0 of the template repository, its base recorded.
class Restores : public testing::GitTest {
 protected:
  Restores() : GitTest("wsgit-restore") {}
  void SetUp() override {
    GitTest::SetUp();
    if (!Ready()) return;
    repo = testkit::TemplateRepo();
    for (const auto& [path, text] : testkit::TemplateFiles("1.0.0")) dir.Write("p/" + path, text);
    ASSERT_TRUE(Ensure(project).ok());
  }

  Template root() { return {"git:" + repo->Bare(), data.str("root"), kPelmarAPI, ""}; }
  void recordBase() {
    auto up = Upgrade(deadline(), project, 1000000, root());
    ASSERT_TRUE(up.ok()) << errText(up);
  }
  void write(const std::string& rel, const std::string& text) { dir.Write("p/" + rel, text); }
  std::string head() { return Git(project, {"rev-parse", "HEAD"}); }
};

TEST_F(Restores, Modified) {
  // Without a template base nothing is a template file.
  auto none = Modified(project);
  ASSERT_TRUE(none.ok()) << errText(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(errText(Restore(project, {"pages/a.tsx"})), "pages/a.tsx matches the template or isn't a template file");

  recordBase();
  write("pages/a.tsx", "mine\n");
  fs::remove(fs::path(project) / "pages/b.tsx");
  fs::remove(fs::path(project) / "pelmar.json");
  fs::create_symlink("pages/a.tsx", fs::path(project) / "pelmar.json");
  write("pages/extra.tsx", "added\n");
  write(".gitignore", "other\n");
  write("types/x.d.ts", "declare const x: 1;\n");
  auto files = Modified(project);
  ASSERT_TRUE(files.ok()) << errText(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].path, "pages/a.tsx");
  EXPECT_FALSE((*files)[0].deleted);
  EXPECT_EQ((*files)[1].path, "pages/b.tsx");
  EXPECT_TRUE((*files)[1].deleted);
  EXPECT_EQ((*files)[2].path, "pelmar.json");  // a type change
  EXPECT_FALSE((*files)[2].deleted);
}

TEST_F(Restores, RestoreAndUndo) {
  recordBase();
  EXPECT_EQ(errText(Restore(project, {})), "No files selected to restore");
  fs::remove(fs::path(project) / "pages/a.tsx");
  EXPECT_EQ(errText(Restore(project, {"pages/a.tsx", "pages/b.tsx"})),
            "pages/b.tsx matches the template or isn't a template file");
  EXPECT_FALSE(fs::exists(fs::path(project) / "pages/a.tsx"));  // nothing changed

  auto id = Restore(project, {"pages/a.tsx"});
  ASSERT_TRUE(id.ok()) << errText(id);
  EXPECT_EQ(*id, head());
  EXPECT_EQ(subject(), "恢复模板文件：pages/a.tsx");
  EXPECT_EQ(subject("HEAD^"), "恢复模板文件前的改动");
  EXPECT_EQ(read(fs::path(project) / "pages/a.tsx"), testkit::TemplateFiles("1.0.0")["pages/a.tsx"]);

  auto undone = UndoRestore(project, *id);
  ASSERT_TRUE(undone.ok()) << errText(undone);
  EXPECT_EQ(*undone, (std::vector<std::string>{"pages/a.tsx"}));
  EXPECT_EQ(subject(), "撤销恢复模板文件：pages/a.tsx");
  EXPECT_FALSE(fs::exists(fs::path(project) / "pages/a.tsx"));

  // Undo takes only restores of the current history, and only ids.
  EXPECT_EQ(errText(UndoRestore(project, head())), "That commit isn't a template-file restore");
  Git(project, {"reset", "-q", "--hard", *id + "^"});
  EXPECT_EQ(errText(UndoRestore(project, *id)), "That restore isn't in the project's current history");
  const std::string written = dir.str("x");
  EXPECT_EQ(errText(UndoRestore(project, "--output=" + written)), "That commit isn't a template-file restore");
  EXPECT_EQ(errText(UndoRestore(project, "HEAD")), "That commit isn't a template-file restore");
  EXPECT_FALSE(fs::exists(written));
}

// The project's own edits are committed before a restore: files changed,
// added or only staged by hand each get a commit of their own first, and a
// clean project gets none.
TEST_F(Restores, PendingEditsFirst) {
  recordBase();
  struct Case {
    std::string name;
    std::function<void()> edit;
    bool pending;
  } cases[] = {
      {"clean", [] {}, false},
      {"changed", [&] { write("pages/index.tsx", "mine\n"); }, true},
      {"untracked", [&] { write("notes/new.md", "new\n"); }, true},
      {"staged only",
       [&] {
         write("pages/index.tsx", "staged\n");
         Git(project, {"add", "pages/index.tsx"});
       },
       true},
  };
  for (const Case& c : cases) {
    write("pages/a.tsx", "changed " + c.name + "\n");
    Git(project, {"commit", "-q", "-a", "-m", "change " + c.name});
    c.edit();
    const std::string before = head();
    auto id = Restore(project, {"pages/a.tsx"});
    ASSERT_TRUE(id.ok()) << c.name << ": " << errText(id);
    EXPECT_EQ(subject(), "恢复模板文件：pages/a.tsx") << c.name;
    EXPECT_EQ(Git(project, {"rev-parse", c.pending ? "HEAD^^" : "HEAD^"}), before) << c.name;
    if (c.pending) {
      EXPECT_EQ(subject("HEAD^"), "恢复模板文件前的改动") << c.name;
    }
    EXPECT_EQ(Git(project, {"status", "--porcelain"}), "") << c.name;
  }
}

// A restore outside a merge leaves what git checkout and git commit leave:
// the template's files back (their kind and mode too), one commit with its
// reflog line, an index that matches, and nothing of its own in .git. A
// folder replaced by a link becomes a folder again, never written through;
// an index another git holds locked fails the restore and changes nothing.
TEST_F(Restores, PutBack) {
  recordBase();
  const fs::path outside = dir.path() / "outside";
  const std::string tpl = testkit::TemplateFiles("1.0.0")["pages/a.tsx"];
  struct Case {
    std::string name;
    std::function<void()> change;  // committed before the restore
    std::vector<std::string> paths;
    std::string error;  // the restore's, or none
  } cases[] = {
      {"changed", [&] { write("pages/a.tsx", "mine\n"); }, {"pages/a.tsx"}, ""},
      {"deleted with its folder", [&] { fs::remove_all(fs::path(project) / "pages"); }, {"pages/a.tsx"}, ""},
      {"two, one deleted",
       [&] {
         write("pages/a.tsx", "mine\n");
         fs::remove(fs::path(project) / "pages/b.tsx");
       },
       {"pages/a.tsx", "pages/b.tsx"},
       ""},
      {"named twice", [&] { write("pages/a.tsx", "mine\n"); }, {"pages/a.tsx", "pages/a.tsx"}, ""},
      {"made executable",
       [&] { fs::permissions(fs::path(project) / "pages/a.tsx", fs::perms::owner_exec, fs::perm_options::add); },
       {"pages/a.tsx"},
       ""},
      {"replaced by a link",
       [&] {
         fs::remove(fs::path(project) / "pages/a.tsx");
         fs::create_symlink("b.tsx", fs::path(project) / "pages/a.tsx");
       },
       {"pages/a.tsx"},
       ""},
      {"folder replaced by a link",
       [&] {
         fs::remove_all(outside);
         fs::create_directories(outside);
         dir.Write("outside/a.tsx", "outside\n");
         fs::remove_all(fs::path(project) / "pages");
         fs::create_directory_symlink(outside, fs::path(project) / "pages");
       },
       {"pages/a.tsx"},
       ""},
      {"index locked",
       [&] {
         write("pages/a.tsx", "mine\n");
         Git(project, {"commit", "-q", "-a", "-m", "mine"});
         dir.Write("p/.git/index.lock", "");
       },
       {"pages/a.tsx"},
       "index.lock"},
  };
  for (const Case& c : cases) {
    Git(project, {"checkout", "-q", "-f", "HEAD", "--", "."});
    for (const auto& [path, text] : testkit::TemplateFiles("1.0.0"))
      if (path != ".gitignore") write(path, text);
    fs::permissions(fs::path(project) / "pages/a.tsx", fs::perms::owner_exec, fs::perm_options::remove);
    Git(project, {"add", "-A"});
    Git(project, {"commit", "-q", "--allow-empty", "-m", "template again " + c.name});
    c.change();
    if (c.error.empty()) {
      Git(project, {"add", "-A"});
      Git(project, {"commit", "-q", "-m", "change " + c.name});
    }
    const std::string before = head();
    auto id = Restore(project, c.paths);
    if (!c.error.empty()) {
      EXPECT_NE(errText(id).find(c.error), std::string::npos) << c.name << ": " << errText(id);
      EXPECT_EQ(head(), before) << c.name;
      EXPECT_EQ(read(fs::path(project) / "pages/a.tsx"), "mine\n") << c.name;
      fs::remove(fs::path(project) / ".git/index.lock");
      continue;
    }
    ASSERT_TRUE(id.ok()) << c.name << ": " << errText(id);
    EXPECT_EQ(*id, head()) << c.name;
    EXPECT_EQ(Git(project, {"rev-parse", "HEAD^"}), before) << c.name;
    const std::string message = "恢复模板文件：" + base::Join(c.paths, "、");
    EXPECT_EQ(Git(project, {"log", "-1", "--format=%B"}), message + "\n") << c.name;
    EXPECT_EQ(Git(project, {"reflog", "-1", "--format=%gs", "HEAD"}), "commit: " + message) << c.name;
    std::vector<std::string> diff = {"diff", "--name-only", "refs/heads/template", "--"};
    diff.insert(diff.end(), c.paths.begin(), c.paths.end());
    EXPECT_EQ(Git(project, diff), "") << c.name;
    EXPECT_EQ(Git(project, {"status", "--porcelain"}), "") << c.name;
    EXPECT_FALSE(fs::is_symlink(fs::path(project) / "pages")) << c.name;
    EXPECT_FALSE(fs::is_symlink(fs::path(project) / "pages/a.tsx")) << c.name;
    EXPECT_EQ(read(fs::path(project) / "pages/a.tsx"), tpl) << c.name;
    EXPECT_EQ(fs::status(fs::path(project) / "pages/a.tsx").permissions() & fs::perms::owner_exec, fs::perms::none)
        << c.name;
    for (const char* own : {"index.lock", "pelmar-restore", "pelmar-restore.index"})
      EXPECT_FALSE(fs::exists(fs::path(project) / ".git" / own)) << c.name << ": " << own;
  }
  EXPECT_EQ(read(outside / "a.tsx"), "outside\n");  // never written through the link
}

// During a merge a restore settles files with the template's side; the last
// marked file's restore concludes the merge and lists its paths, which the
// undo then uses.
TEST_F(Restores, DuringMerge) {
  recordBase();
  write("pages/index.tsx", "mine\n");
  write("pages/new.tsx", "my own new page\n");
  ASSERT_TRUE(Commit(project, "mine").ok());
  auto up = Upgrade(deadline(), project, 0, root());
  ASSERT_TRUE(up.ok()) << errText(up);
  ASSERT_EQ(up->status, "conflict");
  ASSERT_EQ(up->conflicts, (std::vector<std::string>{"pages/index.tsx", "pages/new.tsx"}));
  EXPECT_TRUE(Conflicts(project).merging);
  EXPECT_EQ(Conflicts(project).marked, up->conflicts);
  EXPECT_EQ(errText(UndoRestore(project, head())),
            "The template upgrade still has unresolved conflicts: resolve them before undoing");

  const std::string before = head();
  auto first = Restore(project, {"pages/index.tsx"});
  ASSERT_TRUE(first.ok()) << errText(first);
  EXPECT_EQ(*first, "");
  EXPECT_EQ(head(), before);
  EXPECT_TRUE(fs::exists(fs::path(project) / ".git/MERGE_HEAD"));
  EXPECT_EQ(Conflicts(project).marked, (std::vector<std::string>{"pages/new.tsx"}));

  auto last = Restore(project, {"pages/new.tsx"});
  ASSERT_TRUE(last.ok()) << errText(last);
  EXPECT_EQ(*last, head());
  EXPECT_FALSE(Conflicts(project).merging);
  EXPECT_EQ(Git(project, {"log", "-1", "--format=%B"}),
            "恢复模板文件：pages/new.tsx（模板升级的冲突文件用模板的，完成合并）\n\n恢复的文件：\npages/new.tsx\n");
  EXPECT_EQ(Git(project, {"rev-list", "--parents", "-n", "1", "HEAD"}).size(), 3 * 40 + 2u);  // a merge commit
  EXPECT_EQ(read(fs::path(project) / "pages/new.tsx"), testkit::TemplateFiles("1.1.0")["pages/new.tsx"]);

  auto undone = UndoRestore(project, *last);
  ASSERT_TRUE(undone.ok()) << errText(undone);
  EXPECT_EQ(*undone, (std::vector<std::string>{"pages/new.tsx"}));
  EXPECT_EQ(read(fs::path(project) / "pages/new.tsx"), "my own new page\n");
}

// A commit that only looks like a restore names no path outside what it
// changed: the project's neighbour survives.
TEST_F(Restores, ForgedRestore) {
  dir.Write("x", "outside\n");
  write("pages/a.tsx", "changed\n");
  ASSERT_TRUE(Commit(project, "恢复模板文件：x\n\n恢复的文件：\n../x\npages/../../x\n").ok());
  EXPECT_EQ(errText(UndoRestore(project, head())), "That commit isn't a template-file restore");
  EXPECT_EQ(read(dir.path() / "x"), "outside\n");
  EXPECT_EQ(read(fs::path(project) / "pages/a.tsx"), "changed\n");
}

}  // namespace
}  // namespace pelmar::wsgit
