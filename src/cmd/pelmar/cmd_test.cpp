// The entry's dispatch and the app-mode log file. Nothing here starts the
// service: every case ends in the parser, a subcommand or the native host.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "cmd/pelmar/entry.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"
#include "version/version.h"

namespace pelmar::cmd {
namespace {

namespace fs = std::filesystem;

using Capture = testkit::OutputCapture;

// Drives the command-line entry inside the test process and checks its exit status, standard
// output and standard error together. The entry cases mostly go through run, which calls Main
// under two output captures and hands back an Outcome for the test to compare. Where settings
// matter, a temporary data folder and a NetEnv are set up first and stay in scope for the runs,
// and a fake HTTP server answers where the requests themselves are checked. The log cases call
// openAppLog directly on fresh temporary folders and inspect the file's text and permission bits.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Takes the list by value so that the program name can go in front: {"--version"} reaches Main as
// {"pelmar", "--version"}, the layout of a real argv.
Outcome run(std::vector<std::string> args) {
  args.insert(args.begin(), "pelmar");
  // Both captures must exist before Main runs, or its output would go to the test's own streams.
  // They hold descriptors 1 and 2.
  Capture out(1);
  Capture err(2);
  int status = Main(args);
  return Outcome{status, out.Text(), err.Text()};
}

// The first line break must also be the last character: "a\n" passes, while "", "a" and "a\nb\n"
// fail.
bool oneLine(const std::string& s) { return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1; }

TEST(Entry, VersionIsOneLine) {
  for (const char* flag : {"--version", "-v"}) {
    Outcome r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "pelmar version " + version::Version() + "\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

// Every failure is one mark line on standard error and status 1; the parser
// adds no usage text.
TEST(Entry, FailuresPrintOneMarkLine) {
  // A data folder signed in nowhere, and no service listening.
  testkit::TempDir data("entry-data");
  // The expected texts below are the English ones, so the language is fixed here.
  data.Write("config.json", R"({"language":"en"})");
  testkit::NetEnv env({{"PELMAR_DIR", data.str()},
                       {"PELMAR_PORT", std::to_string(testkit::FreePort())},
                       {"PELMAR_SERVER", std::nullopt},
                       {"VELMONT_SERVER", std::nullopt}});
  // args leaves out the program name, and mentions is a fragment the error line has to contain,
  // not the whole line. For parser errors it is usually the argument at fault: {"login", "a", "b"}
  // has one argument too many and must name "b".
  struct Case {
    std::vector<std::string> args;
    const char* mentions;
  } cases[] = {
      {{"run"}, "Can't reach Pelmar on this machine"},
      {{"upload", "no-such-file.png"}, "Failed to upload no-such-file.png: open no-such-file.png"},
      {{"mcp", "list", "--json"}, "--json"},
      {{"mcp", "add", "only-a-name"}, "name_and_target"},
      {{"mcp", "remove"}, "name"},
      {{"lumbra"}, "subcommand"},
      {{"lumbra", "token", "extra"}, "extra"},
      {{"login"}, "server"},
      {{"login", "ftp://x"}, "Invalid server address: ftp://x"},
      {{"login", "a", "b"}, "b"},
      {{"whoami", "extra"}, "extra"},
      {{"projects", "extra"}, "extra"},
      {{"upload"}, "files"},
      {{"template", "extra"}, "extra"},
      {{"template", "upgrade", "--to", "five"}, "--to"},
      {{"logs", "--limit", "many"}, "--limit"},
      {{"clone", "orders"}, "Not signed in to a server yet"},
      {{"clone", "orders", "dir"}, "Not signed in to a server yet"},
      {{"pull"}, "This isn't a project from pelmar clone"},
      {{"push", "--dir", "/"}, "pelmar push is only for the back office"},
      {{"run", "a.f", "--input", "{bad"}, "--input isn't valid JSON"},
      {{"fs", "push", "notes.txt"},
       "Use pelmar fs push (inside a pulled folder) or pelmar fs push <local file or folder>"},
      {{"fs"}, "subcommand"},
      {{"fs", "cat"}, "path"},
      {{"fs", "get", "a", "b", "c"}, "c"},
      {{"fs", "pull", "a", "b", "c"}, "c"},
      {{"fs", "link", "a", "--days", "soon"}, "--days"},
      {{"folder"}, "subcommand"},
      {{"folder", "push", "extra"}, "extra"},
      // Parser errors.
      {{"chrome-extension:"}, "chrome-extension:"},
      {{"no-such-command"}, "no-such-command"},
      {{"--bogus"}, "--bogus"},
      {{"clone"}, "project"},
      {{"clone", "a", "b", "c"}, "c"},
      {{"logout", "a", "b"}, "b"},
      {{"--web"}, "--web"},
  };
  for (const Case& c : cases) {
    std::string shown = base::Join(c.args, " ");
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << shown;
    // A failing command leaves standard output empty, so a script reading it never takes an error
    // for a result.
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_TRUE(base::HasPrefix(r.err, "  ✗ ")) << shown << ": " << r.err;
    EXPECT_TRUE(oneLine(r.err)) << shown << ": " << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << shown << ": " << r.err;
    EXPECT_EQ(r.err.find("Usage"), std::string::npos) << shown << ": " << r.err;
  }
}

TEST(Entry, ExtensionOriginRunsTheNativeHost) {
  // The origin is the only argument, as when a browser starts the host, so Main has to recognise
  // it before the parser would reject it as an unknown command.
  Outcome r = run({"chrome-extension://abcdef/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The host's error is printed bare, without the mark.
  EXPECT_TRUE(oneLine(r.err)) << r.err;
  EXPECT_FALSE(base::HasPrefix(r.err, "  ✗ ")) << r.err;
  // The expected text comes from calling the host function directly with the same origin. This
  // depends on that call failing, since error() is read from its status without a check.
  EXPECT_EQ(r.err, runBrowserHost("chrome-extension://abcdef/").error().Message() + "\n");
}

TEST(Entry, HelpListsTheSubcommandsInOrder) {
  Outcome r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Pelmar: build your own workbench."), std::string::npos);
  EXPECT_NE(r.out.find("Don't open the browser after starting"), std::string::npos);
  EXPECT_EQ(r.out.find("--app"), std::string::npos) << "--app is hidden";
  // Offset in the help text from which the next name is searched. It only grows, and that is what
  // turns a presence check into an order check.
  size_t at = 0;
  for (const char* name : {"run", "upload", "template", "push", "logs", "mcp", "lumbra", "login", "logout", "whoami",
                           "projects", "clone", "pull", "fs"}) {
    // Each one described, and every one in this build.
    std::smatch m;
    // The line break and two spaces tie the name to the start of an entry, the space after it
    // rules out longer names, and [^\n]* keeps the match on that one line.
    std::regex line("\n  " + std::string(name) + " +[^\n]*");
    // The match results point into the searched string, so the remainder needs a named variable
    // that lives as long as m is read.
    std::string rest = r.out.substr(at);
    ASSERT_TRUE(std::regex_search(rest, m, line)) << name << " after offset " << at << ":\n" << r.out;
    EXPECT_EQ(m.str(0).find("(not in this build yet"), std::string::npos) << m.str(0);
    // The position counts from the start of rest, hence the addition. The extra 1 steps over the
    // line break that opens the match: with at = 100 and a match at 40, the next search starts at
    // 141, inside this entry, and the break ending it is still there for the following name.
    at += static_cast<size_t>(m.position(0)) + 1;
  }
  // The older folder group keeps working but is not shown.
  EXPECT_EQ(r.out.find("\n  folder "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Show which Pelmar you're connected to, and as whom"), std::string::npos);
  EXPECT_NE(r.out.find("Manage the MCP servers Pelmar connects to (list / add / remove)\n"), std::string::npos);
  EXPECT_NE(r.out.find("lumbra connection (for the lumbra CLI)\n"), std::string::npos);
  // The settings and where the data folder is, after the subcommands.
  for (const char* setting :
       {"PELMAR_DIR", "PELMAR_PORT", "PELMAR_HOST", "PELMAR_SYSTEM_LANGUAGE", "PELMAR_FETCH_ALLOW_PRIVATE",
        "PELMAR_VERSION_MAX_MB", "PELMAR_VERSION_MAX_FILES", "PELMAR_ESBUILD", "PELMAR_TEMPLATES_REPO",
        "PELMAR_PLUGINS_REPO", "PELMAR_INBOX_MAX_EVENTS", "PELMAR_INBOX_MAX_MB", "PELMAR_INBOX_DISK_RESERVE_MB",
        "X-Pelmar: 1", "X-Pelmar-Project"}) {
    // Searching from at, now inside the fs entry, proves that a setting comes after the
    // subcommands. The offset stays put here, so the settings' order among themselves is not
    // checked.
    size_t where = r.out.find(setting, at);
    EXPECT_NE(where, std::string::npos) << setting << ":\n" << r.out;
  }
}

// A run of one subcommand builds only its part of the tree; what the parser
// accepts, prints and refuses is the same as with the whole tree, also where
// the parser could go on into a sibling command or print help.
TEST(Entry, OneCommandParsesAsTheWholeTree) {
  testkit::TempDir data("entry-lean");
  data.Write("config.json", R"({"language":"en"})");
  testkit::NetEnv env({{"PELMAR_DIR", data.str()},
                       {"PELMAR_PORT", std::to_string(testkit::FreePort())},
                       {"PELMAR_SERVER", std::nullopt},
                       {"VELMONT_SERVER", std::nullopt}});
  // Only agreement between the two runs is asserted, so a case need not say whether it succeeds.
  // Some put flags before the command, some use a sibling's name as an argument ("pull upload"),
  // and one differs only in letter case.
  const std::vector<std::string> cases[] = {
      {"upload"},
      {"upload", "--bogus", "a.png"},
      {"upload", "--help"},
      {"-v", "upload", "a.png"},
      {"--no-open", "logout", "a", "b"},
      {"-w", "upload", "logs", "--limit", "many"},
      {"--web=dir", "clone"},
      {"clone", "a", "b", "c"},
      {"pull", "extra"},
      {"pull", "upload"},
      {"whoami", "projects", "extra"},
      {"login", "a", "b"},
      {"template", "upgrade", "--to", "five"},
      {"template", "extra"},
      {"lumbra"},
      {"lumbra", "token", "extra"},
      {"mcp", "add", "only-a-name"},
      {"mcp", "remove"},
      {"fs"},
      {"fs", "cat"},
      {"fs", "get", "a", "b", "c"},
      {"fs", "link", "a", "--days", "soon"},
      {"fs", "put", "--help"},
      {"folder"},
      {"folder", "push", "extra"},
      {"Upload", "a.png"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), "pelmar");
    std::string shown = base::Join(args, " ");
    // Returns the status message, or "ok", together with what was printed. Errors come back in the
    // Status here, so capturing descriptor 1 is enough.
    auto once = [&](bool whole) {
      Capture out(1);
      base::Status st = RunCommandTree(argv, whole);
      return std::make_pair(st.ok() ? std::string("ok") : st.error().Message(), out.Text());
    };
    auto lean = once(false);
    auto whole = once(true);
    EXPECT_EQ(lean.first, whole.first) << shown;
    EXPECT_EQ(lean.second, whole.second) << shown;
  }
}

// The small commands as typed, against a fake of the local service that
// keeps what it was sent.
TEST(Entry, SmallCommandsSendWhatTheirFlagsSay) {
  // Guards seen, which the server's handler fills while the test reads it.
  std::mutex mu;
  std::vector<testkit::TestRequest> seen;
  testkit::TestServer fake([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    {
      // The request is recorded before any reply goes out, so seen.back() is up to date once the
      // command has its answer. The inner scope releases the lock before responding.
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r);
    }
    // The longer route has to be tested first: it also begins with the plain template prefix and
    // would otherwise get the from_template reply.
    if (r.target.rfind("/_velmont/api/template/upgrade", 0) == 0)
      return c.Respond(200, {}, R"({"result":{"status":"up_to_date"}})");
    if (r.target.rfind("/_velmont/api/template", 0) == 0) return c.Respond(200, {}, R"({"from_template":false})");
    if (r.target.rfind("/_velmont/api/local/logs", 0) == 0) return c.Respond(200, {}, R"({"list":[]})");
    // Any other route is unknown to this fake; the token command at the end of the test relies on
    // that.
    c.Respond(404, {}, "");
  });
  testkit::TempDir top("cmd-small");
  top.Write("data/config.json", R"({"language":"en"})");
  testkit::NetEnv env({{"PELMAR_DIR", top.str("data")},
                       {"PELMAR_PORT", std::to_string(fake.port())},
                       {"PELMAR_SERVER", std::nullopt},
                       {"VELMONT_SERVER", std::nullopt},
                       {"PELMAR_PROJECT", std::nullopt},
                       {"PELMAR_CHAT_ID", std::nullopt}});
  // target includes the query and body is compared as exact text, so key order counts. The cases
  // without flags pin the defaults: a limit of 20, and "to":0 when no version is named.
  struct Case {
    std::vector<std::string> args;
    std::string target, body, out;
  } cases[] = {
      {{"logs"}, "/_velmont/api/local/logs?fn=&id=&limit=20", "", "{\"list\":[]}"},
      {{"logs", "--fn", "social.publish", "--limit", "500", "ignored"},
       "/_velmont/api/local/logs?fn=social.publish&id=&limit=500",
       "",
       "{\"list\":[]}"},
      {{"template", "upgrade", "--to", "5"},
       "/_velmont/api/template/upgrade",
       R"({"to":5,"chat_id":""})",
       "Already up to date\n"},
      {{"template", "upgrade"}, "/_velmont/api/template/upgrade", R"({"to":0,"chat_id":""})", "Already up to date\n"},
      {{"template"},
       "/_velmont/api/template",
       "",
       "This project wasn't copied from a template, so there's no template to upgrade\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().body, c.body);
  }
  // A service too old to know the token route, and no host named.
  Outcome r = run({"lumbra", "token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "  ✗ Pelmar isn't running: pass --host\n");
}

TEST(AppLog, EachStartAddsAnEmptyLineAndAHeader) {
  std::string tmpl = (fs::temp_directory_path() / "cmd-log-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and the
  // resulting path is copied into data.
  std::string data = ::mkdtemp(tmpl.data());
  ASSERT_TRUE(base::MkdirAll(data + "/logs", 0755).ok());
  // Earlier content that must survive, which shows that opening appends and does not truncate.
  ASSERT_TRUE(base::WriteFileAtomic(data + "/logs/app.log", "earlier run\n", 0600).ok());
  for (int i = 0; i < 2; ++i) {
    // The caller owns the returned descriptor and closes it after each simulated start.
    int fd = openAppLog(data);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  std::string text = *base::ReadFile(data + "/logs/app.log");
  // The time ends in Z or a numeric offset. Dots in the version are escaped so that they match
  // only themselves: 1.2 becomes 1\.2.
  std::regex header("==== \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d) Pelmar " +
                    std::regex_replace(version::Version(), std::regex("[.]"), "\\.") + " ====");
  std::vector<std::string> lines = base::Split(text, "\n");
  // The text is "earlier run", then an empty line and a header for each of the two starts: 1 + 2 *
  // 2 = 5 lines, plus the empty piece after the final break.
  ASSERT_EQ(lines.size(), 6u) << text;  // the trailing "" after the last line break
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_EQ(lines[1], "");
  EXPECT_TRUE(std::regex_match(lines[2], header)) << lines[2];
  EXPECT_EQ(lines[3], "");
  EXPECT_TRUE(std::regex_match(lines[4], header)) << lines[4];

  struct stat st {};
  ASSERT_EQ(::stat((data + "/logs/app.log").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions. Reopening must not widen the 0600
  // the file was created with.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(data);
}

TEST(AppLog, NewFolderAndFileArePrivate) {
  std::string tmpl = (fs::temp_directory_path() / "cmd-log-XXXXXX").string();
  std::string data = ::mkdtemp(tmpl.data());
  // Neither fresh nor its logs folder exists yet, so openAppLog has to create both.
  int fd = openAppLog(data + "/fresh");
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat((data + "/fresh/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data + "/fresh/logs/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A data folder that cannot hold the logs folder: no log file, no failure.
  ASSERT_TRUE(base::WriteFileAtomic(data + "/file", "x").ok());
  // The path names a regular file, so no folder can be made beneath it. The result is -1, and
  // there is no descriptor to close.
  EXPECT_EQ(openAppLog(data + "/file"), -1);
  fs::remove_all(data);
}

}  // namespace
}  // namespace pelmar::cmd
