/*
 * Sends GET and PUT requests for the project's instructions through a complete test server, then
 * checks the answer, the file on disk and the git history. The fixture lays down an open project
 * with a repository of its own. The put and get helpers go through the service, while file,
 * commits and Git look at the folder directly, so a wrong answer and a wrong write show up
 * separately. What wsgit and localcmd remember is shared by the whole process, so it is reset
 * around the tests and again when one changes the environment.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "localcmd/localcmd.h"
#include "server/test_util.h"
#include "server/versions/versions.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "wsgit/git.h"

namespace pelmar::server::versions {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::apiRequest;
using testing::TestServer;
using testkit::Git;

constexpr char kPath[] = "/_velmont/api/project/instructions";
// Must equal the commit message in apiInstructionsPut byte for byte, since it is compared with
// what git log prints.
constexpr char kMessage[] = "修改给助手的说明（INSTRUCTIONS.md）";

// n counts units, not bytes: 8000 times a three-byte character is 24000 bytes but still 8000
// characters, which is what the limit measures.
std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Gives "" for a body that is not JSON or has no error member, so the comparison fails with a
// readable difference.
std::string errorOf(const http::Recorder& w) {
  auto v = base::json::Parse(w.body());
  if (!v.ok() || !v->is_object() || !v->as_object().contains("error")) return "";
  return std::string(v->at("error").as_string());
}

// Adds the members in the handler's order, because the bodies are compared as text and a different
// order would fail.
std::string answerOf(const std::string& text) {
  bj::object o;
  o["text"] = text;
  o["file"] = "INSTRUCTIONS.md";
  o["max"] = 8000;
  return base::json::Write(o) + "\n";
}

// A service with the versions family and one open project "shop" whose folder
// is a repository.
class Instructions : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::GitMissing());
    wsgit::ResetForTest();
    PELMAR_NEED_PART(wsgit::Available().ok() ? "" : "git is not usable");
    ts.readyProject("shop");
    // readyProject only names the folder in its record; it has to exist before a repository can be
    // made in it.
    fs::create_directories(dir);
    // Finishes the first commit here, so that HEAD exists for commits() and later commits can be
    // counted from it.
    ASSERT_TRUE(wsgit::Ensure(dir.string()).ok());
  }
  void TearDown() override {
    wsgit::ResetForTest();
    localcmd::ResetForTest();
  }
  http::Recorder put(const std::string& body) { return ts.serve(apiRequest("PUT", kPath, body)); }
  http::Recorder get() { return ts.serve(apiRequest("GET", kPath)); }
  std::string file() {
    auto text = base::ReadFile(dir / "INSTRUCTIONS.md");
    return text.ok() ? *text : "<none>";
  }
  std::string commits() { return Git(dir.string(), {"rev-list", "--count", "HEAD"}); }

  // The order of these members matters: the git sandbox is set up before the server and outlives
  // it, and dir is computed from ts.dir, so it has to follow ts.
  testkit::GitSandbox sandbox;
  TestServer ts{
      [](Registry& r) {
        registerCore(r);
        registerVersions(r);
      },
      [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "shop"; }); }};
  // The same path that readyProject gives the record; the Backend setting "shop" makes it the
  // project the requests are about.
  fs::path dir = ts.dir / "backends" / "shop";
};

// The text is stored trimmed with one newline, committed, and read back; a
// text of blanks deletes the file.
TEST_F(Instructions, WriteReadDelete) {
  auto empty = get();
  EXPECT_EQ(empty.code(), 200);
  EXPECT_EQ(empty.body(), answerOf(""));

  auto w = put(R"({"text":"  hello  "})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"text":"hello\n","file":"INSTRUCTIONS.md","max":8000})"
                      "\n");
  EXPECT_EQ(file(), "hello\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "INSTRUCTIONS.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Git(dir.string(), {"log", "-1", "--format=%s"}), kMessage);
  EXPECT_EQ(Git(dir.string(), {"show", "--name-only", "--format=", "HEAD"}), "INSTRUCTIONS.md");
  EXPECT_EQ(get().body(), answerOf("hello\n"));

  // The upper-case key shows that members are matched regardless of case. The blanks trim to
  // nothing, so the file is deleted and the answer carries "" without a newline.
  auto blank = put(R"({"TEXT":" \n\t "})");
  ASSERT_EQ(blank.code(), 200) << blank.body();
  EXPECT_EQ(blank.body(), answerOf(""));
  EXPECT_EQ(file(), "<none>");
  EXPECT_EQ(Git(dir.string(), {"status", "--porcelain"}), "") << "the deletion is committed";
  EXPECT_EQ(put(R"({"text":""})").code(), 200) << "deleting a missing file is no error";
}

// Bodies the handler refuses change nothing.
TEST_F(Instructions, Refusals) {
  // Gives the refused cases a file to leave alone and the commit count a starting point.
  ASSERT_EQ(put(R"({"text":"keep"})").code(), 200);
  const std::string before = commits();
  const std::string cjk = repeat("说", 8000);
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string err;  // empty: accepted
  };
  // The accepted case comes first and replaces "keep"; the refused ones after it must leave its
  // text in place. The last body, 300 KiB against a limit of 256 KiB, loses its closing quote when
  // cut, so it fails as JSON before its length is checked.
  const std::vector<Case> cases = {
      {"8000 CJK characters", R"({"text":")" + cjk + R"("})", 200, ""},
      {"8001 characters", R"({"text":")" + cjk + "x" + R"("})", 400, "Too long: at most 8000 characters"},
      {"not JSON", "text=hi", 400, "The request body isn't valid JSON"},
      {"not an object", "null", 400, "The request body isn't valid JSON"},
      {"text not a string", R"({"text":5})", 400, "The request body isn't valid JSON"},
      {"cut at 256 KiB", R"({"text":")" + std::string(300 * 1024, 'a') + R"("})", 400,
       "The request body isn't valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string was = file();
    auto w = put(c.body);
    EXPECT_EQ(w.code(), c.status) << w.body().substr(0, 200);
    if (c.err.empty()) {
      EXPECT_EQ(file(), cjk + "\n");
      continue;
    }
    EXPECT_EQ(errorOf(w), c.err);
    EXPECT_EQ(file(), was);
  }
  EXPECT_EQ(commits(), std::to_string(std::stoi(before) + 1)) << "only the accepted text is committed";
}

// Without git the file is still written, and nothing is committed.
TEST_F(Instructions, WithoutGit) {
  const std::string before = commits();
  testkit::TempDir bin("no-git");
  {
    // An empty folder as PATH, home and npm prefix leaves no git to be found. The block ends
    // before the checks below, which need the real git again.
    testkit::ScopedEnv env({{"PATH", bin.str()}, {"HOME", bin.str()}, {"NPM_CONFIG_PREFIX", bin.str()}});
    wsgit::ResetForTest();
    localcmd::ResetForTest();
    ASSERT_FALSE(wsgit::Available().ok());
    auto w = put(R"({"text":"offline"})");
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(file(), "offline\n");
  }
  EXPECT_EQ(commits(), before);
  EXPECT_EQ(Git(dir.string(), {"status", "--porcelain"}), "?? INSTRUCTIONS.md");
}

// During a merge with marked files the file is written and the answer is
// the usual one; the refused commit is only logged.
TEST_F(Instructions, MergeInProgress) {
  ASSERT_NO_FATAL_FAILURE(testkit::StartMerge(dir.string(), {"a.txt"}));
  const std::string head = Git(dir.string(), {"rev-parse", "HEAD"});
  testing::LogCapture log;
  auto w = put(R"({"text":"during a merge"})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), answerOf("during a merge\n"));
  EXPECT_EQ(file(), "during a merge\n");
  // HEAD has not moved, so the merge is still the user's to finish.
  EXPECT_EQ(Git(dir.string(), {"rev-parse", "HEAD"}), head);
  EXPECT_NE(log.text().find("提交 INSTRUCTIONS.md 失败："), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("conflict markers (<<<<<<< / >>>>>>>): a.txt"), std::string::npos) << log.text();
}

// A link to a file outside the project is not read.
TEST_F(Instructions, LinkOutsideIsNotRead) {
  testkit::TempDir outside("outside");
  outside.Write("secret.txt", "secret\n");
  // The GET must fail without giving away the target's text.
  fs::create_symlink(outside.path() / "secret.txt", dir / "INSTRUCTIONS.md");
  auto w = get();
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(errorOf(w), "INSTRUCTIONS.md points outside the project folder");

  fs::remove(dir / "INSTRUCTIONS.md");
  ASSERT_TRUE(base::WriteFileAtomic(dir / "notes.md", "inside\n").ok());
  // A relative link resolves from the project folder and stays inside it, so it is followed.
  fs::create_symlink("notes.md", dir / "INSTRUCTIONS.md");
  EXPECT_EQ(get().body(), answerOf("inside\n"));
}

// A project opened just now, whose repository is still being made in the
// background: the change waits for that making and is committed on its own,
// after the first commit.
TEST_F(Instructions, WaitsForTheRepositoryBeingMade) {
  fs::remove_all(dir / ".git");
  fs::remove(dir / ".gitignore");
  testkit::Signal entered, release;
  // Holds the making of the repository at its start until the test lets go; the 60 seconds keep a
  // failed test from hanging.
  wsgit::SetEnsureHookForTest([&](const std::string&) {
    entered.Set();
    release.Wait(std::chrono::seconds(60));
  });
  // Marked before the thread starts, so the PUT finds a repository in the making however late that
  // thread gets to run.
  ASSERT_TRUE(wsgit::MarkEnsuring(dir.string()));
  std::thread making([&] { (void)wsgit::EnsureMarked(dir.string()); });
  EXPECT_TRUE(entered.Wait());
  http::Recorder w;
  std::thread change([&] { w = put(R"({"text":"be brief"})"); });
  // Releasing before the PUT is counted as a waiter could let the making finish first, and the
  // test would pass without any waiting.
  EXPECT_TRUE(testkit::Eventually([&] { return wsgit::EnsureWaitersForTest(dir.string()) == 1; }));
  release.Set();
  change.join();
  making.join();
  // The hook refers to local signals, so it is taken out before they go.
  wsgit::SetEnsureHookForTest(nullptr);

  EXPECT_EQ(w.code(), 200) << w.body();
  // git log lists the newest first: the instructions' own commit sits on top of the initial one.
  EXPECT_EQ(Git(dir.string(), {"log", "--format=%s"}), std::string(kMessage) + "\n初始化：从 lumbra 拉下来的运营后台");
  EXPECT_EQ(Git(dir.string(), {"show", "--name-only", "--format=", "HEAD"}), "INSTRUCTIONS.md");
}

}  // namespace
}  // namespace pelmar::server::versions
