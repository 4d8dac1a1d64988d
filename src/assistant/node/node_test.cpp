/*
 * Runs the node functions against real folders, a real git and scripted engines. The first tests
 * cover engine strings, model lists, skill files and the checkout's path. The GitServer fixture
 * then serves a bare repository over HTTP and records the Authorization header of each request,
 * while a wrapper logs the command lines of the git that the tested code runs. One test on it
 * takes a checkout through clone, push, conflict and paused rebase, each step resting on the state
 * left by the one before; the other drives ServeNodeACP from a client over an in-memory pair of
 * streams.
 */
#include "assistant/node/node.h"

#include <thread>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "assistant/testengine/testengine.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::assistant::node {
namespace {

namespace fs = std::filesystem;

TEST(NodeEngines, Strings) {
  struct Case {
    std::string s;
    bool ok;
    std::string node, engine, model, level;
  };
  // Everything after the engine's slash is the model, so a/b stays whole, and a blank model may
  // still carry a level, as in claude-code/#low. The #max after codex is dropped from the answer
  // while the string itself is still accepted. A node name must be there, and the engine must
  // match in full: codex-x is refused.
  const Case cases[] = {
      {"node:pc1/codex", true, "pc1", "codex", "", ""},
      {"node:pc1/codex/m1#high", true, "pc1", "codex", "m1", "high"},
      {"node:pc1/codex/a/b", true, "pc1", "codex", "a/b", ""},
      {"node:pc1/claude-code/#low", true, "pc1", "claude-code", "", "low"},
      {"node:pc1/codex#max", true, "pc1", "codex", "", ""},
      {"node:/codex", false, "", "", "", ""},
      {"node:pc1", false, "", "", "", ""},
      {"node:pc1/native", false, "", "", "", ""},
      {"claude-code", false, "", "", "", ""},
      {"node:pc1/codex-x", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    // A refused string must leave the caller's value alone; the marker shows it.
    NodeEngine n{"untouched", "", ""};
    ASSERT_EQ(ParseNodeEngine(c.s, &n), c.ok) << c.s;
    EXPECT_EQ(NodeEngineThinking(c.s), c.level) << c.s;
    if (!c.ok) {
      EXPECT_EQ(n.node, "untouched");
      continue;
    }
    EXPECT_EQ(n.node, c.node) << c.s;
    EXPECT_EQ(n.engine, c.engine) << c.s;
    EXPECT_EQ(n.model, c.model) << c.s;
  }
  // The model m/1 and the level max are both left out here, and so is m#1 below, whose # would
  // read back as the start of a level.
  EXPECT_EQ(NodeEngineString("pc1", "codex", "m/1", "max"), "node:pc1/codex");
  EXPECT_EQ(NodeEngineString("pc1", "codex", "m1", "high"), "node:pc1/codex/m1#high");
  EXPECT_EQ(NodeEngineString("pc1", "codex", "m#1", ""), "node:pc1/codex");
}

// The engines installed here, with their catalogs (fake_child plays claude).
TEST(NodeEngines, InstalledEnginesAndTheirModels) {
  testkit::TempDir dir("node-engines");
  dir.Write("scenario.json", "{}");
  CLIHost host;
  host.find = [](const std::string& p) { return p == "claude" ? std::string(FAKE_CHILD) : std::string(); };
  host.env = [&](const std::vector<std::string>& entries) {
    std::vector<std::string> env = {"FAKE_SCENARIO=" + dir.str("scenario.json"), "FAKE_LOG=" + dir.str("log.jsonl")};
    env.insert(env.end(), entries.begin(), entries.end());
    return env;
  };
  EXPECT_EQ(NodeEngines(host.find), (std::vector<std::string>{"claude-code"}));
  EngineCatalogs cats(host);
  int pauses = 0;
  // Takes the place of the 200 ms sleep. Waiting until the load has ended makes the count exact:
  // the second look finds the models, so there is one pause.
  auto list = NodeModelCatalog(cats, host.find, [&] {
    pauses++;
    cats.WaitIdle();
  });
  EXPECT_EQ(pauses, 1);  // the first look finds the catalog still loading
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(base::json::Write(base::json::ToValue(list[0])),
            R"j({"engine":"claude-code","name":"Claude Code","default":"Opus X","models":[)j"
            R"j({"id":"sonnet","name":"Sonnet"},{"id":"opus[1m]","name":"Opus (1M context)"}]})j");
  // An engine whose catalog never comes still reports, with no models.
  CLIHost none = host;
  // The program is reported as found but can't be started, so no catalog ever comes.
  none.find = [](const std::string& p) { return p == "codex" ? std::string("/nonexistent/codex") : std::string(); };
  EngineCatalogs empty(none);
  pauses = 0;
  list = NodeModelCatalog(empty, none.find, [&] { pauses++; });
  EXPECT_EQ(pauses, 25);
  ASSERT_EQ(list.size(), 1u);
  // A blank default is left out of the JSON, while an empty model list is written as [].
  EXPECT_EQ(base::json::Write(base::json::ToValue(list[0])), R"({"engine":"codex","name":"Codex","models":[]})");
  // Its loads run on threads of their own and call host.env, which refers
  // to this test's folder: they must end before the folder does.
  empty.WaitIdle();
}

std::string skillMD(const std::string& name) { return "---\nname: " + name + "\ndescription: D\n---\n"; }

// Only installed skills are shipped, each file at most 512 KiB.
TEST(NodeSkills, ShippedFiles) {
  testkit::TempDir dir("node-ship");
  dir.Write("data/skills/big/SKILL.md", skillMD("big"));
  // One byte over the limit of 524288; edge.bin below is exactly at it and must be shipped.
  dir.Write("data/skills/big/huge.bin", std::string(524289, 'x'));
  dir.Write("data/skills/big/edge.bin", std::string(524288, 'y'));
  dir.Write("data/skills/big/sub/a.md", std::string(262144, 'a'));
  dir.Write("data/skills/big/sub/b.md", std::string(262144, 'b'));
  dir.Write("project/skills/own/SKILL.md", skillMD("own"));
  std::vector<skills::Skill> session = {
      {"big", "D", dir / "data/skills/big/SKILL.md", dir / "data/skills/big"},
      {"own", "D", dir / "project/skills/own/SKILL.md", dir / "project/skills/own"},
  };
  std::map<std::string, std::string> shipped = ShippedSkills(dir / "data", session);
  std::vector<std::string> keys;
  size_t total = 0;
  for (const auto& [k, v] : shipped) {
    keys.push_back(k);
    total += v.size();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"big/SKILL.md", "big/edge.bin", "big/sub/a.md", "big/sub/b.md"}));
  // edge.bin, a.md and b.md add up to 1048576, exactly 1 MiB, and SKILL.md takes the sum just over
  // it.
  EXPECT_GT(total, size_t{1} << 20);
}

// Shipped skills are written beside the checkout and linked after this
// computer's own; a key that climbs out or a name outside the pattern writes
// nothing.
TEST(NodeSkills, WrittenBesideTheCheckout) {
  testkit::TempDir dir("node-links");
  std::string checkout = dir / "data/remote/h/demo";
  fs::create_directories(checkout);
  dir.Write("data/skills/mine/SKILL.md", skillMD("mine"));
  dir.Write("data/remote/h/.skills-demo/stale/x", "old");
  std::map<std::string, std::string> shipped = {
      {"good/SKILL.md", skillMD("good")}, {"good/ref/a.md", "A"},   {"../escape.md", "no"},
      {"good/../../x.md", "no"},          {"Bad_1/SKILL.md", "no"}, {"ok/..\\x", "no"},
  };
  auto links = nodeSkillLinks(dir / "data", dir / "home", checkout, shipped);
  std::vector<std::string> names;
  for (const auto& l : links) names.push_back(l.name);
  // The built-in skills are not in this fresh data folder; "mine" is the
  // computer's own installed skill and is never linked into a server's project.
  EXPECT_EQ(names, (std::vector<std::string>{"good"}));
  EXPECT_EQ(links.back().dir, dir / "data/remote/h/.skills-demo/good");
  EXPECT_EQ(*base::ReadFile(dir / "data/remote/h/.skills-demo/good/ref/a.md"), "A");
  EXPECT_FALSE(fs::exists(dir / "data/remote/h/.skills-demo/stale"));
  EXPECT_FALSE(fs::exists(dir / "data/remote/h/escape.md"));
  EXPECT_FALSE(fs::exists(dir / "data/remote/h/x.md"));
  EXPECT_FALSE(fs::exists(dir / "data/remote/h/.skills-demo/Bad_1"));
  EXPECT_FALSE(fs::exists(dir / "data/remote/h/.skills-demo/ok"));
}

TEST(NodeCheckout, Folder) {
  EXPECT_EQ(RemoteCheckout("/d", "http://127.0.0.1:8080/", "demo"), "/d/remote/127.0.0.1_8080/demo");
  EXPECT_EQ(RemoteCheckout("/d", "https://team.example.com", "demo"), "/d/remote/team.example.com/demo");
  EXPECT_EQ(RemoteCheckout("/d", "team:1/x", "demo"), "/d/remote/team_1_x/demo");
}

const char kToken[] = "pat-0123456789abcdef-secret";

// git http-backend behind a loopback server that wants the bearer token.
class GitServer : public ::testing::Test {
 protected:
  // The repository is made in steps: a working copy with one commit on main, a bare clone of it
  // that plays the server's side, and the setting that lets pushes in over HTTP. Texts are
  // compared in English, so the locale is set as well.
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
    PELMAR_NEED_PART(
        platform::LookPath("git").ok() && fs::exists(backend) ? "" : "git with git-http-backend is not installed");
    run(dir.str(), {"init", "-q", "-b", "main", dir / "seed"});
    dir.Write("seed/a.txt", "one\n");
    dir.Write("seed/b.txt", "one\n");
    run(dir / "seed", {"add", "-A"});
    run(dir / "seed", {"commit", "-q", "-m", "seed"});
    run(dir.str(), {"clone", "-q", "--bare", dir / "seed", dir / "repos/demo.git"});
    run(dir / "repos/demo.git", {"config", "http.receivepack", "true"});
    // git through a wrapper that logs its own command line as the kernel
    // shows it to every user of the machine.
    dir.Write("bin/git-logged", "#!/bin/sh\ntr '\\0' ' ' < /proc/$$/cmdline >> " + dir.str("cmdlines") + "\necho >> " +
                                    dir.str("cmdlines") + "\nexec git \"$@\"\n");
    // The script writes one line per call: tr turns the zero bytes between arguments into spaces
    // and echo ends the line. It then hands over to the real git with the same arguments. run and
    // git below call git directly, so the log holds only commands of the tested code.
    fs::permissions(dir / "bin/git-logged", fs::perms::owner_all);
    g.program = dir / "bin/git-logged";
  }

  // An ASSERT leaves only the function it stands in, so after a failure here the calling test goes
  // on, marked as failed.
  void run(const std::string& in, std::vector<std::string> args) {
    platform::Command cmd("git", std::move(args));
    cmd.dir = in;
    auto out = platform::Run(base::Context::Background(), platform::RealLauncher(), cmd);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    ASSERT_TRUE(out->status.Success()) << out->err;
  }
  std::string git(const std::string& in, std::vector<std::string> args) {
    platform::Command cmd("git", std::move(args));
    cmd.dir = in;
    auto out = platform::Run(base::Context::Background(), platform::RealLauncher(), cmd);
    return out.ok() ? base::TrimSpace(out->out) : "";
  }
  // Another computer's change, pushed straight into the server's repository.
  void pushFromElsewhere(const std::string& file, const std::string& content) {
    std::string other = dir / "other";
    // The second computer's clone is made on first use; later calls bring it up to date by the
    // pull, so its push isn't refused.
    if (!fs::exists(other)) run(dir.str(), {"clone", "-q", dir / "repos/demo.git", other});
    run(other, {"pull", "-q"});
    dir.Write("other/" + file, content);
    // -a stages changes to tracked files only, so file must be one the repository already has,
    // such as a.txt or b.txt.
    run(other, {"commit", "-q", "-am", "elsewhere"});
    run(other, {"push", "-q"});
  }

  // Plays the web server's part for git http-backend: checks the token, turns the request into CGI
  // variables, passes the body as standard input and splits the output into status, headers and
  // body.
  void serve(const testkit::TestRequest& req, testkit::TestConn& c) {
    {
      // Requests are recorded before the check, so one with a wrong or missing token would show up
      // in auths too.
      std::lock_guard<std::mutex> lock(mu);
      auths.push_back(req.header.count("authorization") ? req.header.at("authorization") : "");
    }
    auto auth = req.header.find("authorization");
    // On 403 git gives up; a 401 would make it look for other credentials.
    if (auth == req.header.end() || auth->second != std::string("Bearer ") + kToken) return c.Respond(403, {}, "no");
    std::string target = req.target, query;
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q + 1);
      target.resize(q);
    }
    const std::string prefix = "/_pelmar/git";
    if (!base::HasPrefix(target, prefix)) return c.Respond(404, {}, "no");
    // For /_pelmar/git/demo.git/info/refs PATH_INFO is /demo.git/info/refs, which http-backend
    // looks up below GIT_PROJECT_ROOT.
    std::vector<std::string> env = {"GIT_PROJECT_ROOT=" + dir.str("repos"),
                                    "GIT_HTTP_EXPORT_ALL=1",
                                    "REQUEST_METHOD=" + req.method,
                                    "PATH_INFO=" + target.substr(prefix.size()),
                                    "QUERY_STRING=" + query,
                                    "REMOTE_USER=u",
                                    "REMOTE_ADDR=127.0.0.1",
                                    "CONTENT_LENGTH=" + std::to_string(req.body.size()),
                                    "PATH=" + base::Getenv("PATH")};
    // git may compress a request body and names its protocol version in a header; http-backend
    // learns of both only through these variables.
    for (const auto& [k, v] : req.header) {
      if (k == "content-type") env.push_back("CONTENT_TYPE=" + v);
      if (k == "content-encoding") env.push_back("HTTP_CONTENT_ENCODING=" + v);
      if (k == "git-protocol") env.push_back("GIT_PROTOCOL=" + v);
    }
    platform::Command cmd(backend);
    cmd.env = env;
    auto out = platform::Run(base::Context::Background(), platform::RealLauncher(), cmd, req.body);
    if (!out.ok()) return c.Respond(500, {}, out.error().Message());
    std::string text = out->out;
    size_t end = text.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string::npos) {
      end = text.find("\n\n");
      skip = 2;
    }
    // A CGI answer without a Status line means 200. With Status: 404 Not Found, stoi reads the
    // leading 404 and stops at the space.
    int status = 200;
    std::vector<std::pair<std::string, std::string>> head;
    for (std::string line : base::Split(text.substr(0, end), "\n")) {
      line = base::TrimSpace(line);
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = line.substr(0, colon), v = base::TrimSpace(line.substr(colon + 1));
      if (base::EqualFold(k, "Status"))
        status = std::stoi(v);
      else
        head.push_back({k, v});
    }
    c.Respond(status, head, end == std::string::npos ? "" : text.substr(end + skip));
  }

  std::string log1(const std::string& in) { return git(in, {"log", "-1", "--format=%s"}); }

  testkit::TempDir dir{"node-git"};
  // A header configured through the environment already must not win over
  // the connection's token.
  testkit::ScopedEnv id{{{"GIT_AUTHOR_NAME", "T"},
                         {"GIT_AUTHOR_EMAIL", "t@example.com"},
                         {"GIT_COMMITTER_NAME", "T"},
                         {"GIT_COMMITTER_EMAIL", "t@example.com"},
                         {"GIT_CONFIG_COUNT", "1"},
                         {"GIT_CONFIG_KEY_0", "http.extraHeader"},
                         {"GIT_CONFIG_VALUE_0", "Authorization: Bearer stale"}}};
  const std::string backend = "/usr/lib/git-core/git-http-backend";
  std::mutex mu;
  std::vector<std::string> auths;  // guarded by mu
  // Comes after dir, mu and auths, which its handler uses: members are destroyed in reverse order,
  // so the server goes before them.
  testkit::TestServer peer{[this](const testkit::TestRequest& r, testkit::TestConn& c) { serve(r, c); }};
  Git g;
};

TEST_F(GitServer, CheckoutFollowsTheServerAroundEveryTurn) {
  std::string server = peer.URL("/");
  std::string checkout = RemoteCheckout(dir / "data", server, "demo");
  EXPECT_EQ(checkout, dir.str("data/remote/127.0.0.1_" + std::to_string(peer.port()) + "/demo"));

  // First sync clones; a local edit is committed before the pull and pushed
  // after the turn.
  auto note = syncCheckout(g, checkout, server, kToken, "demo");
  ASSERT_TRUE(note.ok()) << note.error().Message();
  EXPECT_EQ(*note, "");
  EXPECT_EQ(*base::ReadFile(checkout + "/a.txt"), "one\n");
  dir.Write("data/remote/127.0.0.1_" + std::to_string(peer.port()) + "/demo/local.txt", "edit\n");
  note = syncCheckout(g, checkout, server, kToken, "demo");
  ASSERT_TRUE(note.ok()) << note.error().Message();
  EXPECT_EQ(log1(checkout), "Unpushed changes on this computer");
  // Nothing changed since the sync, but the commit it made isn't on the server yet, so there is
  // something to push, and the subject found there is the sync's.
  EXPECT_EQ(pushCheckout(g, checkout, server, kToken, "s1", true),
            "The code changes were pushed to the server; the whole team has them now.");
  EXPECT_EQ(git(dir / "repos/demo.git", {"log", "-1", "--format=%s", "main"}), "Unpushed changes on this computer");
  // A turn that changes nothing pushes nothing and says nothing.
  EXPECT_EQ(pushCheckout(g, checkout, server, kToken, "s1", true), "");

  // Without the right to push, the change stays here and the user is told where.
  std::ofstream(checkout + "/b.txt") << "mine\n";
  // The change is committed all the same and stays one commit ahead; the push for s3 below takes
  // it along.
  std::string kept = pushCheckout(g, checkout, server, kToken, "s2", false);
  EXPECT_NE(kept.find("(" + checkout + ")"), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"Can change the back office\""), std::string::npos) << kept;
  EXPECT_EQ(log1(checkout), "Assistant changes (conversation s2)");

  // A push rejected because another computer pushed first: rebase, push again.
  pushFromElsewhere("a.txt", "two\n");
  EXPECT_EQ(pushCheckout(g, checkout, server, kToken, "s3", true),
            "The code changes were pushed to the server (after merging what others had just pushed).");
  EXPECT_EQ(*base::ReadFile(checkout + "/a.txt"), "two\n");

  // A conflicting change: the rebase is aborted and the user told; the next
  // prompt starts with the note naming the file, and the rebase stays paused.
  pushFromElsewhere("b.txt", "theirs\n");
  // Both sides now change the one line of b.txt, which git can't merge by itself.
  std::ofstream(checkout + "/b.txt") << "ours\n";
  std::string conflict = pushCheckout(g, checkout, server, kToken, "s4", true);
  EXPECT_EQ(
      conflict.rfind("The code changes couldn't be pushed (they conflict with what someone just pushed); "
                     "they stay on your computer and the next turn will resolve the conflict first: git push -q: ",
                     0),
      0u)
      << conflict;
  EXPECT_FALSE(fs::exists(checkout + "/.git/rebase-merge"));
  // The aborted rebase left the local commits as they were, so this pull runs into the same
  // conflict. This time it stays paused, and the file list comes from git's unmerged entries.
  note = syncCheckout(g, checkout, server, kToken, "demo");
  ASSERT_TRUE(note.ok()) << note.error().Message();
  EXPECT_EQ(*note,
            "Unpushed code changes on this computer conflict with the server's; the rebase is paused. First resolve "
            "these files, git add, git rebase --continue:\nb.txt");
  ASSERT_TRUE(fs::exists(checkout + "/.git/rebase-merge"));
  note = syncCheckout(g, checkout, server, kToken, "demo");
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(note->rfind("The project code on this computer is stuck in an unfinished rebase", 0), 0u) << *note;

  // The token reached the server and nothing else: no git command line, no
  // error text.
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(auths.empty());
    // Equality also shows that the stale header from the environment was never sent.
    for (const std::string& a : auths) EXPECT_EQ(a, std::string("Bearer ") + kToken);
  }
  std::vector<std::string> lines = base::Split(*base::ReadFile(dir / "cmdlines"), "\n");
  // The search for the token below would pass on an empty log, so the log must first be shown to
  // hold a fair number of commands.
  ASSERT_GT(lines.size(), 10u);
  EXPECT_NE(lines[0].find("clone -q -- " + server), std::string::npos) << lines[0];
  for (const std::string& l : lines) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
  // The length of the address only makes the two folder names differ; neither folder exists, so
  // each sync takes the clone path.
  for (const std::string& bad : {peer.URL("/nope/"), std::string("http://127.0.0.1:9/")}) {
    auto failed = syncCheckout(g, dir / "data/fresh-" + std::to_string(bad.size()), bad, kToken, "demo");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message().rfind("Failed to clone the project code from the server: git clone -q -- ", 0),
              0u)
        << failed.error().Message();
    EXPECT_EQ(failed.error().Message().find(kToken), std::string::npos);
  }
}

// The chat record's side of a node connection: it keeps the session updates.
class recordingClient : public hoxel::acp::Client {
 public:
  // Updates come in from the connection while the test reads through all(), hence the lock. They
  // are kept as JSON text, so a test can search them as one string.
  void SessionUpdate(const hoxel::acp::SessionNotification& n) override {
    std::lock_guard<std::mutex> lock(mu);
    updates.push_back(base::json::Write(hoxel::acp::ToJSON(n.update)));
  }
  base::Result<hoxel::acp::RequestPermissionResponse> RequestPermission(
      const base::Context&, const hoxel::acp::RequestPermissionRequest&) override {
    return base::Unsupported("no permissions here");
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mu);
    return base::Join(updates, "\n");
  }
  std::mutex mu;
  std::vector<std::string> updates;  // guarded by mu
};

// ServeNodeACP over an in-memory stream with a scripted inner engine: the
// session runs in the checkout with the server's tool server, every prompt
// syncs first and pushes after, and serving ends with the caller's context.
TEST_F(GitServer, ServesTheEngineInTheCheckout) {
  using testengine::Script;
  using testengine::Step;
  namespace acp = hoxel::acp;
  auto rec = std::make_shared<testengine::Record>();
  std::vector<std::string> envSeen;
  ServeOptions o;
  o.data = dir / "data";
  o.home = dir / "home";
  o.git = g;
  o.found = [](const std::string& program) { return program == "codex"; };
  // Stands in for the command-line engine and calls both hooks at once with made-up meta objects:
  // the prompt hook must hand back pelmarPrompt as it is, and the environment is kept for the
  // index checks below.
  o.newEngine = [&](const std::string& engine, auto prompt, auto env) -> std::unique_ptr<acp::Agent> {
    EXPECT_EQ(engine, "codex");
    EXPECT_EQ(prompt(boost::json::object{{"pelmarPrompt", "P"}}), "P");
    envSeen = env(boost::json::object{{"chatId", "c1"}});
    return std::make_unique<testengine::Engine>(Script{false, {{Step::kText, "done"}}, nullptr, {}}, rec);
  };
  NodeACPArgs args{"codex", "demo", peer.URL("/"), kToken, true, {{"good/SKILL.md", skillMD("good")}}};

  // Refusals come before anything is cloned.
  NodeACPArgs noToken = args;
  noToken.Token = "";
  NodeACPArgs claude = args;
  claude.Engine = "claude-code";
  auto [a1, c1] = hoxel::jsonrpc::PipePair();
  EXPECT_EQ(ServeNodeACP(base::Context::Background(), o, a1, claude).error().Message(),
            "claude-code wasn't found on this computer: install and sign in to it, then try again");
  EXPECT_EQ(ServeNodeACP(base::Context::Background(), o, a1, noToken).error().Message(),
            "The server didn't send the project and token");
  std::string checkout = RemoteCheckout(o.data, args.Server, "demo");
  EXPECT_FALSE(fs::exists(checkout));

  auto [agentEnd, clientEnd] = hoxel::jsonrpc::PipePair();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // ServeNodeACP blocks, so it runs on its own thread; served stays empty until it returns and is
  // read only after the join.
  std::optional<base::Status> served;
  std::thread serving([&] { served = ServeNodeACP(ctx, o, agentEnd, args); });
  recordingClient client;
  acp::ClientSideConnection conn(&client, clientEnd);
  auto call = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  acp::InitializeRequest init;
  init.protocolVersion = 1;
  ASSERT_TRUE(conn.Initialize(call, init).ok());
  acp::NewSessionRequest nreq;
  // The client's folder doesn't count on the node; the session must start in the checkout instead.
  nreq.cwd = "/somewhere/else";
  nreq.MutableMeta()["mcpToken"] = "mcp-1";
  auto session = conn.NewSession(call, nreq);
  ASSERT_TRUE(session.ok()) << session.error().Message();
  boost::json::value sent = rec->sessions().at(0);
  EXPECT_EQ(sent.at("cwd").as_string(), checkout);
  EXPECT_EQ(sent.at("mcpServers"),
            *base::json::Parse(R"([{"type":"http","name":"pelmar","url":")" + peer.URL("") +
                               R"(/_pelmar/mcp?ask=0","headers":[{"name":"Authorization","value":"Bearer mcp-1"}]}])"));
  EXPECT_EQ(fs::read_symlink(checkout + "/.agents/skills/good"),
            fs::path(checkout).parent_path() / ".skills-demo/good");
  EXPECT_EQ(envSeen[3], std::string("PELMAR_SERVER_TOKEN=") + kToken);
  EXPECT_EQ(envSeen[5], "PELMAR_CHAT_ID=c1");

  // A local edit is pushed after the turn and the user hears of it.
  std::ofstream(checkout + "/turn.txt") << "x\n";
  acp::PromptRequest p;
  p.sessionId = session->sessionId;
  p.prompt = {acp::ContentBlock::Text("hi")};
  ASSERT_TRUE(conn.Prompt(call, p).ok());
  // The note travels as a session update and may arrive after Prompt has returned, hence the wait.
  // The raw string matches JSON text, where the line breaks and the > of the quote are escaped.
  EXPECT_TRUE(testkit::Eventually([&] {
    return client.all().find(R"(\n\n\u003e The code changes were pushed to the server)") != std::string::npos;
  })) << client.all();
  EXPECT_EQ(git(dir / "repos/demo.git", {"show", "main:turn.txt"}), "x");

  // A stuck rebase: the next prompt starts with the note.
  fs::create_directories(checkout + "/.git/rebase-merge");
  ASSERT_TRUE(conn.Prompt(call, p).ok());
  std::vector<std::string> prompts = rec->prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0], "hi");
  EXPECT_EQ(prompts[1].rfind("The project code on this computer is stuck in an unfinished rebase", 0), 0u);
  // The last 9 characters are the separator's 7 and the prompt's 2, so the user's text follows the
  // note unchanged.
  EXPECT_EQ(prompts[1].substr(prompts[1].size() - 9), "\n\n---\n\nhi");

  // Cancelling the context is a normal end, so the status is ok and the engine is closed. The join
  // has to come before served is read, as the other thread writes it.
  ctx.Cancel();
  serving.join();
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->ok());
  EXPECT_TRUE(rec->closed());
}

}  // namespace
}  // namespace pelmar::assistant::node
