// The git address through the whole request chain of a core over a temporary
// data folder: who may fetch and push, which names reach git, and what git
// answers. Real clones and pushes against the built program are in the
// program's own tests.
#include "server/git/git.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "accounts/store.h"
#include "base/format.h"
#include "localcmd/localcmd.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"

namespace pelmar::server::git {
namespace {

using testing::TestServer;
using namespace std::chrono_literals;

// The expected texts are the English ones. They end in a newline that the handler does not pass to
// http::Error itself, so bodies can be compared whole.
constexpr const char* kPassword = "correct horse";
constexpr const char* kNotFound = "404 page not found\n";
constexpr const char* kTokenRequired = "An access token is required: run pelmar login first\n";
constexpr const char* kCantPush =
    "Your account can't change the back office, so it can't push code: ask an admin to turn on \"Can change the "
    "back office\" in Settings → Members\n";

// The parts of a response the tests compare: challenge is the WWW-Authenticate header, type the
// Content-Type. The type tells git's own answer from a refusal by the handler.
struct Answer {
  int status = 0;
  std::string text;
  std::string challenge;
  std::string type;
};

// A server with only the git family registered by the fixture, a project p1 with a real
// repository, and one access token for each kind of account the handler tells apart. Every test
// gets a fresh one through SetUp.
class GitRoute : public ::testing::Test {
 protected:
  // The flag ends up in cfg.Server, the first thing handleProjectGit checks.
  explicit GitRoute(bool server = true)
      : ts([](Registry& r) { registerGit(r); }, [server](config::Config& cfg) { cfg.Server = server; }) {}

  void SetUp() override {
    PELMAR_NEED_PART(testkit::GitMissing());
    ASSERT_TRUE(ts.s.CorePtr());
    // Project p1, open, whose folder is a repository with one commit.
    ts.readyProject("p1");
    std::filesystem::create_directories(ts.dir / "backends" / "p1" / "pages");
    testkit::WriteFile(ts.dir / "backends" / "p1" / "pages" / "index.tsx", "export default 1\n");
    ASSERT_TRUE(wsgit::Ensure((ts.dir / "backends" / "p1").string()).ok());
    // Without an account store there is nobody to create, and the token strings stay empty.
    if (!accountsOf(ts.s)) return;
    accounts::Store& store = *accountsOf(ts.s);
    auto root = store.Setup("root", kPassword);
    ASSERT_TRUE(root.ok()) << root.error().Message();
    // Root's browser session and access token are kept apart, because the same admin must be
    // refused with the first and let in with the second.
    adminSession = root->token;
    admin = tokenOf(root->user.id);
    viewer = tokenOf(account("vic", "viewer"));
    member = tokenOf(account("mia", "member"));
    // Pat has the same role as mia and differs only by SetBackend, so the push tests show that
    // this right decides and not the role.
    const std::string pusherID = account("pat", "member");
    ASSERT_TRUE(store.SetBackend(pusherID, true).ok());
    pusher = tokenOf(pusherID);
  }

  // Creates an account the way a person joins, by an invite that is then accepted, and returns its
  // id. It checks with EXPECT because gtest's ASSERT macros need a function returning void; a
  // failure is recorded and yields an empty id.
  std::string account(const std::string& name, const std::string& role) {
    accounts::Store& store = *accountsOf(ts.s);
    auto secret = store.CreateInvite(role, "");
    EXPECT_TRUE(secret.ok());
    auto in = store.AcceptInvite(*secret, name, kPassword);
    EXPECT_TRUE(in.ok()) << in.error().Message();
    return in.ok() ? in->user.id : "";
  }
  std::string tokenOf(const std::string& id) {
    auto made = accountsOf(ts.s)->CreateToken(id, "git", 0s);
    EXPECT_TRUE(made.ok());
    return made.ok() ? made->text : "";
  }

  // Sends one request through the server's whole chain and returns what was recorded. Headers are
  // applied with Set, so a name given twice keeps its last value.
  Answer call(const std::string& method, const std::string& target,
              std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
    http::Request r = http::NewRequest(method, target);
    r.host = "127.0.0.1:8080";
    r.remoteAddr = "127.0.0.1:40000";
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    http::Recorder w = ts.serve(std::move(r));
    return Answer{w.code(), w.body(), w.sentHeader().Get("WWW-Authenticate"), w.sentHeader().Get("Content-Type")};
  }
  static std::pair<const char*, std::string> bearer(const std::string& token) {
    return {"Authorization", "Bearer " + token};
  }

  // Declared before ts, so it is built before the server and destroyed after it.
  testkit::GitSandbox sandbox;
  TestServer ts;
  std::string adminSession, admin, viewer, member, pusher;
};

// The same fixture with cfg.Server off.
class GitOnADesktop : public GitRoute {
 protected:
  GitOnADesktop() : GitRoute(false) {}
};

// The requests carry no token, yet expect 404 and not 401: the deployment check comes before the
// one for the account.
TEST_F(GitOnADesktop, EveryRequestIsNotFound) {
  for (const char* target : {"/_velmont/git/p1.git/info/refs?service=git-upload-pack", "/_velmont/git/p1.git/HEAD",
                             "/_pelmar/git/p1.git/info/refs?service=git-receive-pack"}) {
    Answer a = call("GET", target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.text, kNotFound) << target;
  }
}

TEST_F(GitRoute, OnlyAccessTokensOpenIt) {
  const std::string refs = "/_velmont/git/p1.git/info/refs?service=git-upload-pack";
  // The command line's secret is read from the server's data folder; surrounding whitespace would
  // spoil the header value.
  const std::string cli(base::TrimSpace(testkit::ReadFile(ts.dir / "cli-token")));
  // Each case sends exactly one header, so "nobody" carries a meaningless one to fill the place.
  struct {
    const char* name;
    std::pair<const char*, std::string> header;
    int status;
  } cases[] = {
      {"nobody", {"X-Nothing", ""}, 401},
      {"a browser session", {"Cookie", "pelmar_session=" + adminSession}, 401},
      {"an unknown token", bearer("pelmar_pat_" + std::string(48, '0')), 401},
      {"a viewer's token", bearer(viewer), 200},
      {"a token in X-Pelmar-Token", {"X-Pelmar-Token", viewer}, 200},
      {"the command line's secret", {"X-Pelmar-Token", cli}, 200},
  };
  for (const auto& c : cases) {
    Answer a = call("GET", refs, {c.header});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.text;
    if (c.status == 401) {
      EXPECT_EQ(a.text, kTokenRequired) << c.name;
      EXPECT_EQ(a.challenge, "Bearer realm=\"pelmar\"") << c.name;
    } else {
      // This type comes from git's http-backend, so the request got past the handler and reached
      // git.
      EXPECT_EQ(a.type, "application/x-git-upload-pack-advertisement") << c.name;
    }
  }
}

// All requests use the admin's token, so a refusal comes from the name and not from missing
// rights. The texts show which check answered: P1 and p1.git.git fail as project ids and get the
// plain 404, while nope is a valid id and fails only when the project is looked up. In "..pack"
// the two dots are refused although they are no path segment of their own.
TEST_F(GitRoute, NamesOutsideAProjectsRepositoryNeverReachGit) {
  struct {
    const char* target;
    int status;
    const char* text;
  } cases[] = {
      {"/_velmont/git/p1", 404, kNotFound},
      {"/_velmont/git/p1/info/refs", 404, kNotFound},
      {"/_velmont/git/P1.git/info/refs", 404, kNotFound},
      {"/_velmont/git/.git/info/refs", 404, kNotFound},
      {"/_velmont/git/p1.git.git/info/refs", 404, kNotFound},
      {"/_velmont/git/nope.git/info/refs", 404, "The server has no project nope\n"},
      // Escaped dot segments are resolved by the multiplexer, which sends the
      // client to the resolved path instead.
      {"/_velmont/git/p1.git/%2e%2e/%2e%2e/config", 301, "<a href=\"/_velmont/config\">Moved Permanently</a>.\n\n"},
      {"/_velmont/git/p1.git/objects/%2E%2E%2fconfig", 301,
       "<a href=\"/_velmont/git/p1.git/config\">Moved Permanently</a>.\n\n"},
      {"/_velmont/git/p1.git/objects/..%5cconfig", 404, kNotFound},
      {"/_velmont/git/p1.git/objects/pack/..pack", 404, kNotFound},
      {"/_velmont/git/p1.git/objects%5c..%5cconfig", 404, kNotFound},
      {"/_velmont/git/p1.git/HEAD%00", 404, kNotFound},
      {"/_velmont/git/p1.git/info%00/refs", 404, kNotFound},
  };
  for (const auto& c : cases) {
    Answer a = call("GET", c.target, {bearer(admin)});
    EXPECT_EQ(a.status, c.status) << c.target << ": " << a.text;
    EXPECT_EQ(a.text, c.text) << c.target;
  }
  // A plain file of the repository is served.
  Answer head = call("GET", "/_velmont/git/p1.git/HEAD", {bearer(admin)});
  // The counterpart to the refusals: the same token and repository do work. Only the start is
  // compared, so the branch name does not matter.
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(base::HasPrefix(head.text, "ref: refs/heads/")) << head.text;
}

// The viewer's rows cover the ways isPush recognises a push: any of several service values, an
// escaped value, and git-receive-pack as the last path element at any depth. The POST rows need no
// body, since the 403 is sent before git is run.
TEST_F(GitRoute, PushingNeedsTheBackOfficeRight) {
  struct {
    const char* name;
    // Points at the fixture's member, which SetUp has filled by the time the table is built.
    const std::string* token;
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"viewer, discovery", &viewer, "GET", "info/refs?service=git-receive-pack", 403},
      {"viewer, hidden second value", &viewer, "GET", "info/refs?service=git-upload-pack&service=git-receive-pack",
       403},
      {"viewer, escaped value", &viewer, "GET", "info/refs?service=git%2Dreceive-pack", 403},
      {"viewer, the push itself", &viewer, "POST", "git-receive-pack", 403},
      {"viewer, a push below the repository", &viewer, "POST", "modules/x/git-receive-pack", 403},
      {"member without the right", &member, "GET", "info/refs?service=git-receive-pack", 403},
      {"member with the right", &pusher, "GET", "info/refs?service=git-receive-pack", 200},
      {"admin", &admin, "GET", "info/refs?service=git-receive-pack", 200},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, std::string("/_velmont/git/p1.git/") + c.target, {bearer(*c.token)});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.text;
    if (c.status == 403)
      EXPECT_EQ(a.text, kCantPush) << c.name;
    else
      EXPECT_EQ(a.type, "application/x-git-receive-pack-advertisement") << c.name;
  }
}

TEST_F(GitRoute, AServerWithoutGitSaysSo) {
  testkit::TempDir empty("no-git");
  {
    // The repository was already made in SetUp with the real git; only the lookups from here on
    // see the empty folder. The block ends before the resets below, so the old environment is back
    // when git is next looked for.
    testkit::ScopedEnv env{{{"PATH", empty.str()}, {"HOME", empty.str()}, {"NPM_CONFIG_PREFIX", empty.str()}}};
    wsgit::ResetForTest();
    localcmd::ResetForTest();
    // A fetch and a push. The admin passes the rights check, so both get as far as findGit, which
    // fails before anything is committed.
    for (const char* target :
         {"/_velmont/git/p1.git/info/refs?service=git-upload-pack", "/_velmont/git/p1.git/git-receive-pack"}) {
      Answer a = call(base::HasSuffix(target, "pack") ? "POST" : "GET", target, {bearer(admin)});
      EXPECT_EQ(a.status, 500) << target;
      EXPECT_EQ(a.text, "git isn't installed on the server\n") << target;
    }
  }
  // git again for the tests that follow.
  wsgit::ResetForTest();
  localcmd::ResetForTest();
}

}  // namespace
}  // namespace pelmar::server::git
