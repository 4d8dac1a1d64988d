// Offline projects and pushes: the repository of a new local project, the
// local exclusions, and the push's steps against a scripted sync engine.
#include "wsgit/offline.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "i18n/i18n.h"
#include "lumbra/lumbra.h"
#include "lumbra/token.h"
#include "sitesync/sitesync.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"
#include "wsgit/git_fixture.h"

namespace pelmar::wsgit {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using testing::deadline;
using testing::errText;
using testing::read;
using testkit::Git;

constexpr char kMarked[] = "<<<<<<< local\nmine\n=======\ntheirs\n>>>>>>> remote\n";

// A sync engine answering scripted plans in turn (the last one again when
// they run out); its pull writes the files it is given.
class ScriptedEngine : public SyncEngine {
 public:
  base::Result<std::vector<PlanEntry>> Diff(const base::Context&, const std::string&) override {
    ++diffs;
    if (fail) return *fail;
    if (plans.empty()) return std::vector<PlanEntry>{};
    std::vector<PlanEntry> p = plans.front();
    if (plans.size() > 1) plans.erase(plans.begin());
    return p;
  }
  base::Result<std::vector<std::string>> PullRemote(const base::Context&, const std::string& dir,
                                                    const Progress&) override {
    ++pulls;
    for (const auto& [path, text] : pullWrites) {
      fs::create_directories((fs::path(dir) / path).parent_path());
      EXPECT_TRUE(base::WriteFileAtomic(fs::path(dir) / path, text).ok());
    }
    return pullConflicts;
  }
  base::Status PushRemote(const base::Context&, const std::string&, const Progress&, bool allowDelete,
                          bool force) override {
    ++pushes;
    deletes = allowDelete;
    EXPECT_FALSE(force);
    return base::Ok();
  }

  std::vector<std::vector<PlanEntry>> plans;
  std::map<std::string, std::string> pullWrites;
  std::vector<std::string> pullConflicts;
  std::optional<base::Error> fail;
  int diffs = 0, pulls = 0, pushes = 0;
  bool deletes = false;
};

class Offline : public testing::GitTest {
 protected:
  Offline() : GitTest("wsgit-offline") {}
  void write(const std::string& rel, const std::string& text) { dir.Write("p/" + rel, text); }
  base::Status push(bool git = true) {
    printed.clear();
    PushOptions opts;
    opts.git = git;
    opts.removeCloud = [this](const std::string&) { return cloudCopies; };
    return Push(deadline(), engine, project, "", opts, [this](std::string_view s) { printed += s; });
  }
  std::string head() { return Git(project, {"rev-parse", "HEAD"}); }

  ScriptedEngine engine;
  std::string printed;
  int cloudCopies = 0;
};

TEST_F(Offline, InitFromATemplateVersion) {
  write("pages/index.tsx", "export default 1;\n");
  write(".velmont/project.json", "{}");
  write("AGENTS.md", "generated\n");
  const Version v{1001000, "v1.1.0", "A new page", ""};
  ASSERT_TRUE(InitOffline(project, v, "git:/srv/t").ok());
  const std::string snapshot = Git(project, {"rev-parse", "refs/heads/template"});
  EXPECT_EQ(Git(project, {"log", "-1", "--format=%B", "refs/heads/template"}),
            "模板 v1.1.0：A new page\n\n模板版本: 1001000\n模板站点: git:/srv/t\n");
  EXPECT_EQ(Git(project, {"ls-tree", "-r", "--name-only", snapshot}), "pages/index.tsx");
  // The default .gitignore came after the snapshot, in a commit of its own.
  EXPECT_EQ(Git(project, {"rev-parse", "HEAD^"}), snapshot);
  EXPECT_EQ(Git(project, {"log", "-1", "--format=%s"}), "初始化：从模板 v1.1.0 新建的项目");
  EXPECT_EQ(read(fs::path(project) / ".git/info/exclude").find("/.pelmar/\n/.velmont/\n") != std::string::npos, true);
  EXPECT_EQ(Git(project, {"status", "--porcelain"}), "");
  EXPECT_EQ(Base(project), 1001000);

  // A template that ships its own .gitignore keeps it: branch and template
  // branch stand on the one snapshot.
  testkit::TempDir other("wsgit-offline-own");
  other.Write("p/.gitignore", "dist/\nAGENTS.md\n");
  other.Write("p/pages/index.tsx", "x\n");
  ASSERT_TRUE(InitOffline(other.str("p"), v, "git:/srv/t").ok());
  EXPECT_EQ(Git(other.str("p"), {"rev-parse", "HEAD"}), Git(other.str("p"), {"rev-parse", "refs/heads/template"}));
  EXPECT_EQ(read(other.path() / "p/.gitignore"), "dist/\nAGENTS.md\n");
}

TEST_F(Offline, ExclusionsOnce) {
  write("a.txt", "a\n");
  ASSERT_TRUE(Ensure(project).ok());
  const fs::path exclude = fs::path(project) / ".git/info/exclude";
  ASSERT_TRUE(base::WriteFileAtomic(exclude, "# mine\n/.pelmar/").ok());  // no final newline
  ASSERT_TRUE(ExcludeLocal(project).ok());
  const std::string once = read(exclude);
  EXPECT_EQ(once, "# mine\n/.pelmar/\n/.lumbra/\n/AGENTS.md\n/.velmont/\n");
  ASSERT_TRUE(ExcludeLocal(project).ok());
  EXPECT_EQ(read(exclude), once);
}

TEST_F(Offline, CommitWithoutCodeRemote) {
  write("a.txt", "a\n");
  ASSERT_TRUE(Ensure(project).ok());
  write("a.txt", "b\n");
  std::string out;
  ASSERT_TRUE(CommitOffline(project, "", [&](std::string_view s) { out += s; }).ok());
  EXPECT_EQ(Git(project, {"log", "-1", "--format=%s"}), "推送前的改动");
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "  · Committed local changes: 推送前的改动\n");
  out.clear();
  ASSERT_TRUE(CommitOffline(project, "mine", [&](std::string_view s) { out += s; }).ok());
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "  · Nothing to commit\n");
}

TEST_F(Offline, PushPlans) {
  write("a.txt", "a\n");
  ASSERT_TRUE(Ensure(project).ok());

  // Nothing planned.
  ASSERT_TRUE(push().ok());
  EXPECT_EQ(printed, "  ✓ Nothing to push\n");
  EXPECT_EQ(engine.pushes, 0);

  // Only local changes: committed, pushed without a pull, no deletions.
  write("a.txt", "changed\n");
  cloudCopies = 2;
  engine.plans = {{{"a.txt", "local-change", "file_update"}}};
  ASSERT_TRUE(push().ok());
  EXPECT_EQ(printed,
            "  · Removed 2 old cloud copies of local functions\n"
            "  · Committed local changes: 推送前的改动\n"
            "  ✓ Pushed 1 file(s) to the code remote\n");
  EXPECT_EQ(engine.pulls, 0);
  EXPECT_EQ(engine.pushes, 1);
  EXPECT_FALSE(engine.deletes);
  cloudCopies = 0;

  // A local deletion allows deletions; remote changes are pulled and
  // committed on their own first, and the second plan counts.
  engine.plans = {{{"b.txt", "remote-only", ""}, {"gone.txt", "local-change", "file_delete"}},
                  {{"gone.txt", "local-change", "file_delete"}, {"c.txt", "local-change", "file_update"}}};
  engine.pullWrites = {{"b.txt", "from elsewhere\n"}};
  ASSERT_TRUE(push().ok());
  EXPECT_EQ(printed,
            "  · The remote has changes from elsewhere (editor or another device); merging them first: b.txt\n"
            "  · Committed the remote changes separately\n"
            "  ✓ Pushed 2 file(s) to the code remote\n");
  EXPECT_EQ(Git(project, {"log", "-1", "--format=%s"}), "合入远端改动：b.txt");
  EXPECT_TRUE(engine.deletes);

  // The engine's unauthorized error is the platform's not-connected one.
  engine.fail = sitesync::ErrUnauthorized();
  auto refused = push();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), lumbra::ErrNotConnected()));
  EXPECT_EQ(refused.error().Message(), "lumbra isn't connected: connect it in Settings → Connections");
}

TEST_F(Offline, ConflictedPullStopsEveryPush) {
  write("a.txt", "a\n");
  ASSERT_TRUE(Ensure(project).ok());
  const std::string before = head();
  engine.plans = {{{"a.txt", "conflict", ""}}};
  engine.pullWrites = {{"a.txt", kMarked}};
  engine.pullConflicts = {"/a.txt"};
  const std::string refusal =
      "合并远端改动有冲突; these files have conflict markers (<<<<<<< local / >>>>>>> remote): a.txt. Fix them, "
      "then run pelmar push again";
  auto stopped = push();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Message(), refusal);
  EXPECT_TRUE(base::Is(stopped.error(), ErrRemoteConflict()));
  ASSERT_NE(base::DetailOf<PushConflict>(stopped.error()), nullptr);
  EXPECT_EQ(base::DetailOf<PushConflict>(stopped.error())->Files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(head(), before);
  EXPECT_EQ(read(fs::path(project) / "a.txt"), kMarked);

  // Still marked: the next push commits and pushes nothing.
  engine.plans = {{{"a.txt", "local-change", ""}}};
  const int diffs = engine.diffs;
  auto again = push();
  EXPECT_EQ(errText(again), refusal);
  EXPECT_EQ(engine.pushes, 0);
  EXPECT_EQ(engine.diffs, diffs);
  EXPECT_EQ(head(), before);

  // Fixed: pushed.
  write("a.txt", "settled\n");
  ASSERT_TRUE(push().ok()) << errText(push());
  EXPECT_EQ(engine.pushes, 1);
}

// The real sync engine against the fake platform: a pull of a push leaves
// a file marked, the end of an assistant's turn commits it, and every push
// after that still refuses (none sends the marked text to the site, also
// when only part of the markers is left), until the file is settled.
TEST_F(Offline, MarkedFilesStayRefusedAfterACommit) {
  testkit::ScopedEnv env({{"PELMAR_DIR", dir.str("data")}, {"PELMAR_EDITION", std::nullopt}});
  testkit::FakeLumbra fake;
  ASSERT_FALSE(fake.url().empty()) << fake.error();
  ASSERT_TRUE(lumbra::StoreStaticToken(fake.url(), "token").ok());
  auto putSite = [&](const std::string& body) {
    bj::object site{{"files", bj::array{bj::object{{"path", "/a.txt"}, {"body", body}}}}};
    fake.State({{"sites", bj::object{{"p/s", std::move(site)}}}});
  };
  auto siteText = [&] { return std::string(fake.Site("p/s").at("files").at(0).at("body").as_string()); };
  putSite("one\n");
  ASSERT_TRUE(PullSite(deadline(), fake.url(), "p/s", project, nullptr).ok());
  ASSERT_TRUE(Ensure(project).ok());
  ASSERT_TRUE(ExcludeLocal(project).ok());
  auto engine = NewSyncEngine();
  auto pushReal = [&] {
    PushOptions opts;
    opts.git = true;
    return Push(deadline(), *engine, project, "", opts, nullptr);
  };
  auto refused = [&](const base::Status& st) {
    if (st.ok()) return std::string("pushed");
    const PushConflict* c = base::DetailOf<PushConflict>(st.error());
    return c == nullptr ? st.error().Message() : base::Join(c->Files, ",");
  };

  write("a.txt", "mine\n");
  putSite("theirs\n");
  EXPECT_EQ(refused(pushReal()), "a.txt");
  ASSERT_NE(read(fs::path(project) / "a.txt").find("<<<<<<< local"), std::string::npos);
  ASSERT_TRUE(Commit(project, "助手：改了").value());
  EXPECT_EQ(Git(project, {"status", "--porcelain"}), "");
  EXPECT_EQ(conflictFiles(project, true), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(refused(pushReal()), "a.txt");
  // Half settled: the engine sees no conflict block any more, but the marker
  // line is still there.
  write("a.txt", "<<<<<<< local\nmine\ntheirs\n");
  ASSERT_TRUE(Commit(project, "助手：改了一半").value());
  EXPECT_EQ(refused(pushReal()), "a.txt");
  EXPECT_EQ(siteText(), "theirs\n");

  write("a.txt", "mine and theirs\n");
  ASSERT_TRUE(Commit(project, "助手：改好了").value());
  EXPECT_EQ(refused(pushReal()), "pushed");
  EXPECT_EQ(siteText(), "mine and theirs\n");
  EXPECT_EQ(conflictFiles(project, true), std::vector<std::string>{});
}

TEST_F(Offline, PushWithoutGit) {
  // No repository: conflicts are found by walking the folder, hidden folders
  // skipped, and the pull's own paths stand in when no file is marked.
  write("a.txt", "a\n");
  write(".lumbra/base/a.txt", kMarked);
  engine.plans = {{{"a.txt", "no-base", ""}}};
  engine.pullConflicts = {"/a.txt"};
  EXPECT_EQ(errText(push(false)),
            "合并远端改动有冲突; these files have conflict markers (<<<<<<< local / >>>>>>> remote): a.txt. Fix them, "
            "then run pelmar push again");
  EXPECT_FALSE(fs::exists(fs::path(project) / ".git"));
  write("sub/b.txt", kMarked);
  EXPECT_EQ(conflictFiles(project, false), std::vector<std::string>{"sub/b.txt"});
}

TEST(PullSite, MalformedSitesFailFirst) {
  i18n::SetLocale([] { return std::string("en"); });
  testkit::TempDir d("wsgit-pull");
  for (const std::string site : {"abc", "/x", "p/", "p/s/t"}) {
    auto st = PullSite(deadline(), "http://127.0.0.1:1", site, d.str(), nullptr);
    ASSERT_FALSE(st.ok()) << site;
    EXPECT_EQ(st.error().Message(), "invalid site \"" + site + "\"; expected <project_id>/<site_id>") << site;
  }
  i18n::SetLocale(nullptr);
}

}  // namespace
}  // namespace pelmar::wsgit
