// Project code over git end to end: the built service as a server deployment
// on loopback and the real git client, which gets its access token through
// its environment (http.extraHeader), never through an argument.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "lumbra/workspace.h"
#include "platform/process.h"
#include "testkit/file.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/service.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "wsgit/git.h"

namespace pelmar::cmd {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse";
constexpr const char* kAutoCommit = "服务器上的改动（推送前自动提交）";

bj::value jsonOf(const std::string& body) {
  auto v = base::json::Parse(body);
  return v.ok() ? *v : bj::value();
}

// The entries of a search path that hold no pelmar program (the tests'
// own may have one).
std::string withoutPelmar(const std::string& path) {
  std::string out;
  for (const std::string& dir : base::Split(path, ":")) {
    std::error_code ec;
    if (dir.empty() || fs::exists(fs::path(dir) / "pelmar", ec)) continue;
    out += (out.empty() ? "" : ":") + dir;
  }
  return out;
}

// A server deployment with project p1 and three accounts: the admin, a
// viewer and a member with the back-office right, each with an access token.
class GitServer : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::GitMissing());
    top.Write("data/config.json", R"({"language":"zh"})");
    top.Write("data/backends/p1/pages/index.tsx", "export default 1\n");
    top.Write("data/backends/p1/pages/about.tsx", "export default 2\n");
    top.Write("data/backends/p1/tables/orders.json", R"({"name":"O","json_schema":{"type":"object"}})");
    top.Write("data/backends/p1/local/a.ts", "export function f() { return 'pushed'; }\n");
    ASSERT_TRUE(lumbra::WriteProject(project(), "p1", "P1", "", "").ok());
    testkit::Service::Options opts;
    opts.program = PELMAR_PROGRAM;
    opts.dataDir = top.str("data");
    opts.server = true;
    svc = std::make_unique<testkit::Service>(opts);
    ASSERT_FALSE(svc->url().empty()) << svc->error();
    cli = std::string(base::TrimSpace(testkit::ReadFile(top.path() / "data" / "cli-token")));
    ASSERT_FALSE(cli.empty());

    auto [status, body] = api("POST", "auth/setup", R"({"name":"root","password":"correct horse"})");
    ASSERT_EQ(status, 200) << body;
    admin = token("root");
    invite("vic", "viewer");
    viewer = token("vic");
    const std::string memberID = invite("mia", "member");
    std::tie(status, body) = api("PATCH", "auth/users/" + memberID, R"({"backend":true})");
    ASSERT_EQ(status, 200) << body;
    member = token("mia");
  }

  std::string project() const { return top.str("data/backends/p1"); }
  std::string remote() const { return svc->url() + "/_pelmar/git/p1.git"; }

  // An API request as the command line on the server machine.
  std::pair<int, std::string> api(const std::string& method, const std::string& path, const std::string& body) const {
    return svc->Call(method + " /_velmont/api/" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc->port()) +
                     "\r\nX-Pelmar: 1\r\nX-Pelmar-Token: " + cli +
                     "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // An account of the role by invite; its id.
  std::string invite(const std::string& name, const std::string& role) const {
    auto [status, body] = api("POST", "auth/invites", R"({"role":")" + role + "\"}");
    EXPECT_EQ(status, 200) << body;
    const std::string url(jsonOf(body).at("url").as_string());
    std::tie(status, body) = api("POST", "auth/invite/accept",
                                 R"({"token":")" + url.substr(url.find("invite=") + 7) + R"(","name":")" + name +
                                     R"(","password":")" + kPassword + "\"}");
    EXPECT_EQ(status, 200) << body;
    return std::string(jsonOf(body).at("user").at("id").as_string());
  }
  std::string token(const std::string& name) const {
    auto [status, body] = api("POST", "auth/token", R"({"name":")" + name + R"(","password":")" + kPassword + "\"}");
    EXPECT_EQ(status, 200) << body;
    return std::string(jsonOf(body).at("token").as_string());
  }

  // git as a user would run it, the token in its environment.
  platform::Command gitCommand(const std::string& tokenText, const std::string& dir,
                               const std::vector<std::string>& args) const {
    std::vector<std::string> env;
    for (const std::string& e : base::Environ())
      if (e.rfind("GIT_", 0) != 0 && e.rfind("HOME=", 0) != 0) env.push_back(e);
    for (const std::string& e :
         {"HOME=" + top.str("home"), std::string("GIT_CONFIG_NOSYSTEM=1"), std::string("GIT_TERMINAL_PROMPT=0"),
          std::string("GIT_AUTHOR_NAME=Mia"), std::string("GIT_AUTHOR_EMAIL=mia@example.test"),
          std::string("GIT_COMMITTER_NAME=Mia"), std::string("GIT_COMMITTER_EMAIL=mia@example.test"),
          std::string("GIT_CONFIG_COUNT=1"), std::string("GIT_CONFIG_KEY_0=http.extraHeader"),
          "GIT_CONFIG_VALUE_0=Authorization: Bearer " + tokenText})
      env.push_back(e);
    platform::Command cmd("git", args);
    cmd.env = env;
    cmd.dir = dir;
    return cmd;
  }
  platform::Output git(const std::string& tokenText, const std::string& dir,
                       const std::vector<std::string>& args) const {
    auto out = platform::Run(base::Context::WithTimeout(base::Context::Background(), 120s), platform::RealLauncher(),
                             gitCommand(tokenText, dir, args));
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? *out : platform::Output{};
  }
  // Clones p1 into the test's folder `name`.
  std::string clone(const std::string& tokenText, const std::string& name) const {
    fs::create_directories(top.path() / "home");
    platform::Output out = git(tokenText, top.str(), {"clone", "-q", remote(), name});
    EXPECT_TRUE(out.status.Success()) << out.err;
    return top.str(name);
  }
  // Hooks in the server's repository that note each run in the file whose
  // path is returned.
  fs::path plantHooks() const {
    const fs::path marker = top.path() / "hook-ran";
    for (const char* hook : {"pre-receive", "update", "post-receive", "post-update", "push-to-checkout"}) {
      const fs::path h = fs::path(project()) / ".git" / "hooks" / hook;
      top.Write(fs::relative(h, top.path()).string(),
                "#!/bin/sh\necho " + std::string(hook) + " >> '" + marker.string() + "'\n");
      fs::permissions(h, fs::perms::owner_all);
    }
    return marker;
  }
  // The server repository's subjects, newest first.
  std::vector<std::string> serverLog() const {
    std::vector<std::string> out;
    std::string text = testkit::Git(project(), {"log", "--format=%s"});
    for (size_t at = 0; at <= text.size();) {
      size_t nl = text.find('\n', at);
      out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  }

  // The command line of `who`, as a user runs it: its own data folder
  // signed in to the server with tokenText, and a fake codex on the search
  // path that logs its arguments and knows no server yet.
  platform::Output pelmar(const std::string& who, const std::string& tokenText, const std::string& dir,
                          const std::vector<std::string>& args) const {
    const std::string data = "cli-" + who;
    if (!fs::exists(top.path() / data)) {
      top.Write(data + "/config.json", R"({"language":"en"})");
      top.Write(data + "/remote.json", base::json::Write(bj::object{{"servers", bj::object{{svc->url(), tokenText}}},
                                                                    {"default", svc->url()}}));
      top.Write(data + "/builtin-skills/pelmar/SKILL.md", "# pelmar\n");
      top.Write("bin/codex", "#!/bin/sh\necho \"$*\" >> '" + top.str("codex.log") + "'\n[ \"$2\" = add ]\n");
      fs::permissions(top.path() / "bin" / "codex", fs::perms::owner_all);
    }
    std::vector<std::string> env;
    for (const std::string& e : base::Environ())
      if (e.rfind("GIT_", 0) != 0 && e.rfind("HOME=", 0) != 0 && e.rfind("PATH=", 0) != 0 &&
          e.rfind("PELMAR_", 0) != 0 && e.rfind("VELMONT_", 0) != 0)
        env.push_back(e);
    for (const std::string& e :
         {"HOME=" + top.str("home"), "PELMAR_DIR=" + top.str(data),
          "PATH=" + top.str("bin") + ":" + withoutPelmar(base::Getenv("PATH")), std::string("GIT_CONFIG_NOSYSTEM=1"),
          std::string("GIT_AUTHOR_NAME=Mia"), std::string("GIT_AUTHOR_EMAIL=mia@example.test"),
          std::string("GIT_COMMITTER_NAME=Mia"), std::string("GIT_COMMITTER_EMAIL=mia@example.test")})
      env.push_back(e);
    platform::Command cmd(PELMAR_PROGRAM, args);
    cmd.env = env;
    cmd.dir = dir;
    auto out =
        platform::Run(base::Context::WithTimeout(base::Context::Background(), 120s), platform::RealLauncher(), cmd);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? *out : platform::Output{};
  }

  testkit::GitSandbox sandbox;
  testkit::TempDir top{"git-e2e"};
  std::unique_ptr<testkit::Service> svc;
  std::string cli, admin, viewer, member;
};

TEST_F(GitServer, AViewerFetchesButCannotPush) {
  const std::string work = clone(viewer, "viewer");
  EXPECT_EQ(testkit::ReadFile(fs::path(work) / "pages" / "index.tsx"), "export default 1\n");
  ASSERT_TRUE(git(viewer, work, {"fetch", "-q"}).status.Success());

  testkit::WriteFile(fs::path(work) / "pages" / "index.tsx", "export default 'viewer'\n");
  ASSERT_TRUE(git(viewer, work, {"commit", "-qam", "viewer change"}).status.Success());
  platform::Output push = git(viewer, work, {"push", "-q"});
  EXPECT_FALSE(push.status.Success());
  EXPECT_NE(push.err.find("403"), std::string::npos) << push.err;
  EXPECT_EQ(serverLog().front().find("viewer"), std::string::npos);
  EXPECT_EQ(testkit::ReadFile(fs::path(project()) / "pages" / "index.tsx"), "export default 1\n");

  // The refusal comes already at the discovery request, in the server's words.
  auto [status, body] = svc->Call(
      "GET /_velmont/git/p1.git/info/refs?service=git-receive-pack HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
      viewer + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body, "你的账号不能改后台，推不了代码：找管理员在 设置 → 成员 里打开「能改后台」\n");
}

// Whether any process's argument list holds text.
bool onSomeCommandLine(const std::string& text) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: its list is then gone.
    auto args = base::ReadFile(e.path() / "cmdline");
    if (args.ok() && args->find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(GitServer, AMembersPushLandsAfterTheServersOwnChanges) {
  const std::string work = clone(member, "member");
  // Hooks planted in the server's repository, and edits made on the server.
  const fs::path marker = plantHooks();
  testkit::WriteFile(fs::path(project()) / "pages" / "about.tsx", "export default 'server'\n");
  testkit::WriteFile(fs::path(project()) / "pages" / "new.tsx", "export default 'new on the server'\n");

  // The member's change, pushed the way the command line does (commit,
  // rebase onto the server's code, push), watched for the token on any
  // command line.
  testkit::WriteFile(fs::path(work) / "pages" / "index.tsx", "export default 'member'\n");
  ASSERT_TRUE(git(member, work, {"commit", "-qam", "member change"}).status.Success());
  std::atomic<bool> done{false}, seen{false};
  std::thread watch([&] {
    while (!done) seen = seen || onSomeCommandLine(member);
  });
  ASSERT_TRUE(git(member, work, {"pull", "-q", "--rebase"}).status.Success());
  // The server's changes are committed at the push's discovery request: the
  // client sees the branch moved on and sends nothing; the server's files
  // stay as they are.
  platform::Output first = git(member, work, {"push"});
  EXPECT_FALSE(first.status.Success());
  EXPECT_NE(first.err.find("fetch first"), std::string::npos) << first.err;
  EXPECT_EQ(serverLog().front(), kAutoCommit);
  EXPECT_EQ(testkit::ReadFile(fs::path(project()) / "pages" / "index.tsx"), "export default 1\n");
  EXPECT_EQ(testkit::ReadFile(fs::path(project()) / "pages" / "new.tsx"), "export default 'new on the server'\n");
  // The next push, after a rebase, lands.
  ASSERT_TRUE(git(member, work, {"pull", "-q", "--rebase"}).status.Success());
  platform::Output push = git(member, work, {"push"});
  done = true;
  watch.join();
  ASSERT_TRUE(push.status.Success()) << push.err;
  EXPECT_FALSE(seen) << "the token was on a command line";

  std::vector<std::string> log = serverLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "member change");
  EXPECT_EQ(log[1], kAutoCommit);
  // The working files follow the push, and keep the server's own changes.
  const fs::path pages = fs::path(project()) / "pages";
  EXPECT_EQ(testkit::ReadFile(pages / "index.tsx"), "export default 'member'\n");
  EXPECT_EQ(testkit::ReadFile(pages / "about.tsx"), "export default 'server'\n");
  EXPECT_EQ(testkit::ReadFile(pages / "new.tsx"), "export default 'new on the server'\n");
  EXPECT_EQ(testkit::Git(project(), {"status", "--porcelain"}), "");
  EXPECT_FALSE(fs::exists(marker)) << testkit::ReadFile(marker);

  // A second push has nothing to do.
  platform::Output again = git(member, work, {"push"});
  EXPECT_TRUE(again.status.Success()) << again.err;
  EXPECT_NE(again.err.find("Everything up-to-date"), std::string::npos) << again.err;

  const std::string serviceLog = svc->log();
  EXPECT_NE(serviceLog.find("mia 推送了项目 p1 的代码"), std::string::npos) << serviceLog;
  EXPECT_EQ(serviceLog.find(member), std::string::npos) << "the token reached the log";
}

TEST_F(GitServer, ServerChangesMadeDuringAPushAreKept) {
  const std::string work = clone(member, "member");
  const std::string before = testkit::Git(project(), {"rev-parse", "HEAD"});
  testkit::WriteFile(fs::path(work) / "pages" / "index.tsx", "export default 'member'\n");
  ASSERT_TRUE(git(member, work, {"commit", "-qam", "member change"}).status.Success());
  // The client's own pre-push hook runs between the discovery request and
  // the one that carries the objects: the server's files change just then.
  const fs::path hook = fs::path(work) / ".git" / "hooks" / "pre-push";
  top.Write(fs::relative(hook, top.path()).string(),
            "#!/bin/sh\necho \"export default 'late'\" > '" + project() + "/pages/about.tsx'\n");
  fs::permissions(hook, fs::perms::owner_all);

  platform::Output push = git(member, work, {"push"});
  EXPECT_FALSE(push.status.Success());
  // git refuses the branch and leaves the working files alone; the late
  // change is committed.
  const fs::path pages = fs::path(project()) / "pages";
  EXPECT_EQ(testkit::ReadFile(pages / "index.tsx"), "export default 1\n");
  EXPECT_EQ(testkit::ReadFile(pages / "about.tsx"), "export default 'late'\n");
  EXPECT_EQ(testkit::Git(project(), {"status", "--porcelain"}), "");
  EXPECT_EQ(testkit::Git(project(), {"rev-parse", "HEAD~1"}), before);
  EXPECT_EQ(serverLog().front(), kAutoCommit);

  fs::remove(hook);
  ASSERT_TRUE(git(member, work, {"pull", "-q", "--rebase"}).status.Success());
  push = git(member, work, {"push"});
  ASSERT_TRUE(push.status.Success()) << push.err;
  EXPECT_EQ(testkit::ReadFile(pages / "index.tsx"), "export default 'member'\n");
  EXPECT_EQ(testkit::ReadFile(pages / "about.tsx"), "export default 'late'\n");
}

// Runs f while watching every process's argument list for text; whether
// the text was seen.
template <typename F>
bool seenDuring(const std::string& text, F f) {
  std::atomic<bool> done{false}, seen{false};
  std::thread watch([&] {
    while (!done) seen = seen || onSomeCommandLine(text);
  });
  f();
  done = true;
  watch.join();
  return seen;
}

unsigned modeOf(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; }

TEST_F(GitServer, AMemberClonesAndPushesWithTheCommandLine) {
  fs::create_directories(top.path() / "home");
  platform::Output clone;
  EXPECT_FALSE(seenDuring(member, [&] {
    clone = pelmar("mia", member, top.str(), {"clone", "p1"});
  })) << "the token was on a command line";
  ASSERT_TRUE(clone.status.Success()) << clone.err;
  EXPECT_NE(clone.err.find("  ✓ Cloned into P1: pelmar run / fs / folder inside it go to \"P1\" on the server"),
            std::string::npos)
      << clone.err;
  const fs::path work = top.path() / "P1";
  EXPECT_EQ(testkit::ReadFile(work / "pages" / "index.tsx"), "export default 1\n");

  // The marker, the MCP configuration and the agents' files.
  EXPECT_EQ(jsonOf(testkit::ReadFile(work / ".pelmar" / "remote.json")),
            (bj::object{{"server", svc->url()}, {"project", "p1"}, {"name", "P1"}}));
  EXPECT_EQ(modeOf(work / ".mcp.json"), 0600u);
  EXPECT_EQ(testkit::ReadFile(work / ".mcp.json"),
            "{\n  \"mcpServers\": {\n    \"pelmar\": {\n      \"headers\": {\n        \"Authorization\": \"Bearer " +
                member +
                "\",\n        \"X-Pelmar-Project\": \"p1\"\n      },\n      \"type\": \"http\",\n      "
                "\"url\": \"" +
                svc->url() + "/_pelmar/mcp\"\n    }\n  }\n}\n");
  const std::string exclude = testkit::ReadFile(work / ".git" / "info" / "exclude");
  EXPECT_TRUE(
      base::HasSuffix(exclude, "\n.pelmar/remote.json\n.mcp.json\n/.agents/\n/.claude/\nAGENTS.md\nCLAUDE.md\n"))
      << exclude;
  EXPECT_NE(testkit::ReadFile(work / "AGENTS.md").find("# This is a local copy of the Pelmar project \"P1\""),
            std::string::npos);
  EXPECT_EQ(fs::read_symlink(work / ".claude" / "skills" / "pelmar"),
            top.path() / "cli-mia" / "builtin-skills" / "pelmar");
  EXPECT_EQ(testkit::Git(work.string(), {"status", "--porcelain"}), "") << "the clone's own files are excluded";
  // The token is kept for git outside .git/config, readable by its owner only.
  EXPECT_EQ(testkit::ReadFile(work / ".git" / "config").find(member), std::string::npos);
  EXPECT_EQ(modeOf(work / ".git" / "pelmar-auth.config"), 0600u);
  // Codex was asked, then given the bridge.
  EXPECT_EQ(testkit::ReadFile(top.path() / "codex.log"),
            "mcp get pelmar\nmcp add pelmar -- " + fs::canonical(PELMAR_PROGRAM).string() + " mcp stdio\n");

  // Hooks planted in the server's repository, and edits made on the server.
  const fs::path marker = plantHooks();
  testkit::WriteFile(fs::path(project()) / "pages" / "about.tsx", "export default 'server'\n");
  testkit::WriteFile(work / "pages" / "index.tsx", "export default 'member'\n");
  platform::Output push;
  EXPECT_FALSE(seenDuring(member, [&] {
    push = pelmar("mia", member, (work / "pages").string(), {"push", "-m", "member change"});
  })) << "the token was on a command line";
  ASSERT_TRUE(push.status.Success()) << push.err;
  EXPECT_NE(push.err.find("  ✓ Pushed to the server: its pages and local functions now run this version\n"),
            std::string::npos)
      << push.err;
  std::vector<std::string> log = serverLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "member change");
  EXPECT_EQ(log[1], kAutoCommit);
  EXPECT_EQ(testkit::ReadFile(fs::path(project()) / "pages" / "index.tsx"), "export default 'member'\n");
  EXPECT_EQ(testkit::ReadFile(work / "pages" / "about.tsx"), "export default 'server'\n");
  EXPECT_FALSE(fs::exists(marker)) << testkit::ReadFile(marker);

  platform::Output again = pelmar("mia", member, work.string(), {"push"});
  EXPECT_TRUE(again.status.Success()) << again.err;
  EXPECT_EQ(again.err, "  · Nothing to push; already the same as the server\n");
  EXPECT_EQ(serverLog().front(), "member change");
}

TEST_F(GitServer, AViewersPushIsRefusedAndStaysCommittedHere) {
  fs::create_directories(top.path() / "home");
  platform::Output clone = pelmar("vic", viewer, top.str(), {"clone", "P1", "mine"});
  ASSERT_TRUE(clone.status.Success()) << clone.err;
  const fs::path work = top.path() / "mine";
  testkit::WriteFile(work / "pages" / "index.tsx", "export default 'viewer'\n");
  platform::Output push = pelmar("vic", viewer, work.string(), {"push"});
  EXPECT_EQ(push.status.code, 1);
  EXPECT_EQ(push.err,
            "  ✗ Your account can't change the back office, so it can't push code: ask an admin to turn on \"Can "
            "change the back office\" in Settings → Members (your changes are committed on this computer)\n");
  EXPECT_EQ(testkit::Git(work.string(), {"log", "-1", "--format=%s"}), "Local changes");
  EXPECT_EQ(testkit::ReadFile(fs::path(project()) / "pages" / "index.tsx"), "export default 1\n");

  // Outside a clone, and with no project of that name.
  platform::Output none = pelmar("vic", viewer, top.str(), {"clone", "p2"});
  EXPECT_EQ(none.err, "  ✗ The server has no project p2: run pelmar projects to see them\n");
  platform::Output pull = pelmar("vic", viewer, top.str(), {"pull"});
  EXPECT_EQ(pull.err, "  ✗ This isn't a project from pelmar clone\n");
}

TEST_F(GitServer, AMemberTrialRunsUnpushedCodeFromAClone) {
  fs::create_directories(top.path() / "home");
  ASSERT_TRUE(pelmar("mia", member, top.str(), {"clone", "p1", "work"}).status.Success());
  const fs::path work = top.path() / "work";
  testkit::WriteFile(work / "local" / "a.ts",
                     "export async function f(input: any, ctx: any) {\n"
                     "  await ctx.db.insert('orders', { code: input.code });\n"
                     "  return 'changed';\n"
                     "}\n");
  auto orders = [&] {
    auto [status, body] =
        svc->Call("GET /_velmont/api/db/orders HTTP/1.1\r\nHost: x\r\nX-Pelmar: 1\r\nX-Pelmar-Token: " + cli +
                  "\r\nX-Pelmar-Project: p1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status, 200) << body;
    const bj::value v = jsonOf(body);
    return v.is_object() && v.at("list").is_array() ? v.at("list").as_array().size() : size_t(99);
  };

  platform::Output bad = pelmar("mia", member, work.string(), {"run", "a.f", "--input", "{bad"});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_EQ(bad.err.rfind("  ✗ --input isn't valid JSON: ", 0), 0u) << bad.err;

  // Rolled back: the report, and the table as it was.
  platform::Output trial =
      pelmar("mia", member, (work / "local").string(), {"run", "a.f", "--dev", "--input", R"({"code":"T1"})"});
  ASSERT_TRUE(trial.status.Success()) << trial.err;
  EXPECT_EQ(trial.out, "\"changed\"\n");
  EXPECT_EQ(trial.err.rfind("  · Trial-running with 1 changed files\n  ↺ Trial run rolled back; tables and the work "
                            "folder are untouched. It would have changed:\n    + orders ",
                            0),
            0u)
      << trial.err;
  EXPECT_EQ(orders(), 0u);

  // Written for real, then undone by the run id it printed.
  platform::Output real =
      pelmar("mia", member, work.string(), {"run", "a.f", "--dev", "--commit", "--input", R"({"code":"T2"})"});
  ASSERT_TRUE(real.status.Success()) << real.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(real.err, m, std::regex(R"(Written for real \(undo: pelmar run --undo (\S+)\):)")))
      << real.err;
  EXPECT_EQ(orders(), 1u);
  platform::Output undo = pelmar("mia", member, work.string(), {"run", "--undo", m.str(1)});
  ASSERT_TRUE(undo.status.Success()) << undo.err;
  EXPECT_EQ(undo.err, "  ✓ Reverted 1 rows\n");
  EXPECT_EQ(orders(), 0u);

  // Without --dev the server's pushed code runs.
  platform::Output plain = pelmar("mia", member, work.string(), {"run", "a.f"});
  ASSERT_TRUE(plain.status.Success()) << plain.err;
  EXPECT_EQ(plain.out, "\"pushed\"\n");
}

// The resident size of a process, in bytes; -1 when unknown.
int64_t residentBytes(int pid) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) return -1;
  for (const std::string& l : base::Split(*status, "\n"))
    if (l.rfind("VmRSS:", 0) == 0) return std::stoll(l.substr(6)) * 1024;
  return -1;
}

TEST_F(GitServer, AHugeBodyThatGitGivesUpOnIsNeitherHeldNorWaitedFor) {
  // 2 GiB of garbage in one chunked body to the push service, sent while the
  // answer is read: git gives up on it after a few megabytes, and the
  // service answers and closes the connection instead of holding or reading
  // the rest. (The CGI runner's own tests stream 2 GiB through a program
  // that reads it all.)
  const int pid = svc->pid();
  const int64_t before = residentBytes(pid);
  ASSERT_GT(before, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(svc->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string head = "POST /_velmont/git/p1.git/git-receive-pack HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                           member +
                           "\r\nContent-Type: application/x-git-receive-pack-request\r\n"
                           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::atomic<int64_t> peak{before};
  std::thread sender([&] {
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    for (int i = 0; i < 2048; ++i) {
      for (size_t at = 0; at < chunk.size();) {
        ssize_t k = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
        if (k <= 0) return;  // the service closed the connection
        at += static_cast<size_t>(k);
      }
      if (i % 32 == 0) peak = std::max(peak.load(), residentBytes(pid));
    }
    (void)::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
  });
  std::string answer;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
  EXPECT_LT(peak - before, int64_t(256) << 20) << "the body was held in memory";
  // The service goes on serving.
  EXPECT_EQ(api("GET", "status", "").first, 200);
}

TEST_F(GitServer, APushWaitsForTheRepositoryLock) {
  const std::string work = clone(member, "member");
  const std::string before = testkit::Git(project(), {"rev-parse", "HEAD"});
  testkit::WriteFile(fs::path(work) / "pages" / "index.tsx", "export default 'member'\n");
  ASSERT_TRUE(git(member, work, {"commit", "-qam", "member change"}).status.Success());

  // An assistant's commit holds the lock while the push comes in.
  auto held = wsgit::Lock(project());
  ASSERT_TRUE(held.ok()) << held.error().Message();
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (fs::path(project()) / ".git" / "velmont.lock").c_str(), IN_OPEN), 0);
  auto pushing = std::async(std::launch::async, [&] { return git(member, work, {"push", "-q"}); });
  // The service tries for the lock: the push waits for it.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        char buf[4096];
        return ::read(watch, buf, sizeof buf) > 0;
      },
      60s));
  ::close(watch);
  EXPECT_EQ(testkit::Git(project(), {"rev-parse", "HEAD"}), before);
  EXPECT_EQ(testkit::ReadFile(fs::path(project()) / "pages" / "index.tsx"), "export default 1\n");
  EXPECT_EQ(pushing.wait_for(0s), std::future_status::timeout) << "the push ended while the lock was held";

  held->Release();
  platform::Output push = pushing.get();
  ASSERT_TRUE(push.status.Success()) << push.err;
  EXPECT_EQ(serverLog().front(), "member change");
  EXPECT_EQ(testkit::ReadFile(fs::path(project()) / "pages" / "index.tsx"), "export default 'member'\n");
}

}  // namespace
}  // namespace pelmar::cmd
