// The work-folder commands and the folder sync end to end: the built program
// as the command a user types, against the built program serving a project on
// this computer or as a server deployment.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "http/http.h"
#include "platform/process.h"
#include "testkit/service.h"
#include "testkit/temp_dir.h"

namespace pelmar::cmd {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProject = "local-aaaaaaaaaaaa";

struct Outcome {
  int status = -1;
  std::string out, err;
};

// A service with one open project, and the command line beside it with a
// data folder and a home of its own.
class Fs : public ::testing::Test {
 protected:
  void start(bool server) {
    top.Write("svc/config.json", std::string(R"({"language":"en","backend":")") + kProject + "\"}");
    top.Write(std::string("svc/backends/") + kProject + "/.pelmar/project.json",
              std::string(R"({"project_id":")") + kProject + R"(","name":"Shop"})");
    top.Write("client/config.json", R"({"language":"en"})");
    fs::create_directories(top.path() / "work");
    testkit::Service::Options o;
    o.program = PELMAR_PROGRAM;
    o.dataDir = top.str("svc");
    o.server = server;
    svc = std::make_unique<testkit::Service>(o);
    ASSERT_FALSE(svc->url().empty()) << svc->error();
    if (!server) {
      // The command line of this computer: the service's data folder and port.
      env = {"PELMAR_DIR=" + top.str("svc"), "PELMAR_PORT=" + std::to_string(svc->port())};
      return;
    }
    const std::string secret(base::TrimSpace(base::ReadFile(top.str("svc/cli-token")).value_or("")));
    auto call = [&](const std::string& path, const std::string& body) {
      return svc->Call(
          "POST /_velmont/api/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\nX-Pelmar-Token: " + secret +
          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body);
    };
    auto [status, answer] = call("auth/setup", R"({"name":"admin","password":"12345678"})");
    ASSERT_EQ(status, 200) << answer;
    std::tie(status, answer) = call("auth/token", R"({"name":"admin","password":"12345678","label":"fs"})");
    ASSERT_EQ(status, 200) << answer;
    auto v = base::json::Parse(answer);
    ASSERT_TRUE(v.ok() && v->is_object()) << answer;
    token = base::json::StringAt(v->as_object(), "token");
    ASSERT_FALSE(token.empty()) << answer;
    env = {"PELMAR_DIR=" + top.str("client"), "PELMAR_SERVER=" + svc->url(), "PELMAR_SERVER_TOKEN=" + token,
           "PELMAR_PROJECT=" + std::string(kProject)};
  }

  // The program with these arguments in folder (under the test's "work").
  Outcome pelmar(const std::vector<std::string>& args, const std::string& folder = "",
                 const std::vector<std::string>& more = {}) {
    platform::Command cmd(PELMAR_PROGRAM, args);
    std::vector<std::string> e;
    for (const std::string& v : base::Environ())
      if (v.rfind("PELMAR_", 0) != 0 && v.rfind("VELMONT_", 0) != 0 && v.rfind("HOME=", 0) != 0) e.push_back(v);
    e.push_back("HOME=" + top.str(""));
    for (const std::string& v : env) e.push_back(v);
    for (const std::string& v : more) e.push_back(v);
    cmd.env = e;
    cmd.dir = top.str(folder.empty() ? "work" : "work/" + folder);
    auto r =
        platform::Run(base::Context::WithTimeout(base::Context::Background(), 120s), platform::RealLauncher(), cmd);
    if (!r.ok()) return Outcome{-1, "", r.error().Message()};
    return Outcome{r->status.code, r->out, r->err};
  }
  // A file of the project's work folder as the service reads it.
  std::string serverFile(const std::string& path) const {
    const std::string secret(base::TrimSpace(base::ReadFile(top.str("svc/cli-token")).value_or("")));
    auto [status, body] = svc->Call("GET /_velmont/api/work/file?path=" + http::QueryEscape(path) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\nX-Pelmar-Project: " + kProject +
                                    "\r\nX-Pelmar-Token: " + secret + "\r\nConnection: close\r\n\r\n");
    return status == 200 ? body : "<missing>";
  }
  void local(const std::string& rel, const std::string& text) const { top.Write("work/" + rel, text); }
  std::string localText(const std::string& rel) const {
    return base::ReadFile(top.path() / "work" / rel).value_or("<missing>");
  }

  // A server deployment whose work folder is in the fake object store (the
  // store stays up until the test ends); the store's port.
  int withObjectStorage() {
    platform::Command cmd("python3", {testkit::SourcePath("src/workfs/testdata/fake_s3.py"), "--access", "AK",
                                      "--secret", "SK", "--bucket", "b"});
    cmd.in = platform::Stdio::kPipe;
    cmd.out = platform::Stdio::kPipe;
    cmd.err = platform::Stdio::kInherit;
    auto started = platform::RealLauncher().Start(cmd);
    EXPECT_TRUE(started.ok()) << started.error().Message();
    if (!started.ok()) return 0;
    store = std::move(*started);
    std::string line;
    for (char c = 0;;) {
      auto n = base::ReadSome(store->Stdout().get(), &c, 1);
      if (!n.ok() || *n == 0 || c == '\n') break;
      line.push_back(c);
    }
    EXPECT_FALSE(line.empty()) << "the fake store did not start";
    if (line.empty()) return 0;
    const int port = std::stoi(line);

    start(true);
    if (HasFatalFailure()) return 0;
    const std::string secret(base::TrimSpace(base::ReadFile(top.str("svc/cli-token")).value_or("")));
    const std::string body = R"({"s3":{"endpoint":"http://127.0.0.1:)" + std::to_string(port) +
                             R"(","bucket":"b","prefix":"w","access_key":"AK","secret_key":"SK","path_style":true}})";
    auto [status, answer] = svc->Call(
        "PUT /_velmont/api/settings/storage HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\nX-Pelmar-Project: " +
        std::string(kProject) + "\r\nX-Pelmar-Token: " + secret +
        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body);
    EXPECT_EQ(status, 200) << answer;
    return port;
  }
  void TearDown() override {
    if (!store) return;
    store->Stdin().reset();  // its input closing tells it to leave
    if (!store->Wait(base::Context::WithTimeout(base::Context::Background(), 5s)).ok())
      (void)store->KillTree(std::chrono::milliseconds(100));
  }

  testkit::TempDir top{"fs-e2e"};
  std::unique_ptr<testkit::Service> svc;
  std::unique_ptr<platform::Process> store;
  std::vector<std::string> env;
  std::string token;
};

// The version an answer line names.
std::string versionIn(const std::string& line) {
  size_t at = line.find("(version ");
  if (at == std::string::npos) return "";
  size_t end = line.find(')', at);
  return line.substr(at + 9, end - at - 9);
}

TEST_F(Fs, PutGetListAndAStaleVersion) {
  start(false);
  local("a.txt", "first");
  Outcome r = pelmar({"fs", "put", "a.txt", "docs/"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string v1 = versionIn(r.err);
  EXPECT_EQ(r.err, "  ✓ a.txt → docs/a.txt (version " + v1 + ")\n");
  ASSERT_FALSE(v1.empty());
  EXPECT_EQ(serverFile("docs/a.txt"), "first");

  r = pelmar({"fs", "ls", "docs", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto list = base::json::Parse(r.out);
  ASSERT_TRUE(list.ok() && list->is_array() && list->as_array().size() == 1) << r.out;
  EXPECT_EQ(list->as_array()[0].at("etag"), bj::value(v1));
  r = pelmar({"fs", "ls", "docs"});
  EXPECT_EQ(r.out.substr(0, 18), "        5B a.txt  ") << r.out;
  r = pelmar({"fs", "ls", "empty", "--json"});
  // A folder that is not there is the server's error; an empty one lists [].
  ASSERT_EQ(pelmar({"fs", "mkdir", "empty"}).status, 0);
  EXPECT_EQ(pelmar({"fs", "ls", "empty", "--json"}).out, "[]\n");
  EXPECT_EQ(pelmar({"fs", "ls", "empty"}).out, "");

  // Someone else writes a new version; the old one no longer overwrites it.
  local("b.txt", "second");
  ASSERT_EQ(pelmar({"fs", "put", "b.txt", "docs/a.txt"}).status, 0);
  r = pelmar({"fs", "put", "a.txt", "docs/a.txt", "--if-match", v1});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "  ✗ docs/a.txt was already changed on the server (or already exists), so it wasn't overwritten\n");
  r = pelmar({"fs", "put", "a.txt", "docs/a.txt", "--new"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("was already changed on the server"), std::string::npos) << r.err;
  EXPECT_EQ(serverFile("docs/a.txt"), "second");

  fs::create_directories(top.path() / "work" / "out");
  r = pelmar({"fs", "get", "docs/a.txt", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(localText("out/a.txt"), "second");
  EXPECT_FALSE(fs::exists(top.path() / "work" / "out" / "a.txt.pelmar-part"));
  EXPECT_EQ(pelmar({"fs", "cat", "docs/a.txt"}).out, "second");
  r = pelmar({"fs", "get", "docs/none.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "  ✗ No such file: docs/none.txt\n");
  EXPECT_FALSE(fs::exists(top.path() / "work" / "none.txt"));

  // Moves, copies and the trash.
  ASSERT_EQ(pelmar({"fs", "cp", "docs/a.txt", "docs/c.txt"}).status, 0);
  ASSERT_EQ(pelmar({"fs", "mv", "docs/c.txt", "docs/d.txt"}).status, 0);
  ASSERT_EQ(pelmar({"fs", "rm", "docs/d.txt"}).status, 0);
  EXPECT_EQ(serverFile("docs/d.txt"), "<missing>");
  r = pelmar({"fs", "link", "docs/a.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The work folder is on disk"), std::string::npos) << r.err;
}

// A file of 9 MiB: to a server in two chunked pieces, to the service on this
// computer in one request; a failed upload reports nothing.
TEST_F(Fs, ProgressLinesToTheLocalService) {
  start(false);
  local("nine.bin", std::string(9u << 20, 'x'));
  local("empty.bin", "");
  Outcome r = pelmar({"fs", "put", "nine.bin", "x.bin"}, "", {"PELMAR_PROGRESS=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "@sent 9437184\n");
  EXPECT_EQ(serverFile("x.bin").size(), 9u << 20);
  struct Case {
    std::vector<std::string> args, env;
  } quiet[] = {
      {{"fs", "put", "nine.bin", "y.bin"}, {"PELMAR_PROGRESS=true"}},
      {{"fs", "put", "nine.bin", "y.bin"}, {"VELMONT_PROGRESS=1"}},
      {{"fs", "put", "empty.bin", "e.bin"}, {"PELMAR_PROGRESS=1"}},
      // Refused by the server (a folder is in the way): nothing was sent.
      {{"fs", "put", "nine.bin", "x.bin/inside"}, {"PELMAR_PROGRESS=1"}},
  };
  for (const Case& c : quiet) {
    r = pelmar(c.args, "", c.env);
    EXPECT_EQ(r.err.find("@sent"), std::string::npos) << c.args[3] << ": " << r.err;
  }
  EXPECT_EQ(r.status, 1);
}

TEST_F(Fs, ProgressLinesToAServer) {
  start(true);
  local("nine.bin", std::string(9u << 20, 'y'));
  Outcome r = pelmar({"fs", "put", "nine.bin", "x.bin"}, "", {"PELMAR_PROGRESS=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find("  ✓")), "@sent 8388608\n@sent 1048576\n");
  EXPECT_EQ(serverFile("x.bin").size(), 9u << 20);
  // The chunked form reports a refused write as a conflict too.
  r = pelmar({"fs", "put", "nine.bin", "x.bin", "--new"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  ✗ x.bin was changed by someone else"), std::string::npos) << r.err;
}

// Pull, change, push, delete: against a server deployment.
TEST_F(Fs, FolderSyncRoundTrip) {
  start(true);
  local("seed/one.txt", "one");
  local("seed/sub/two.txt", "two");
  ASSERT_EQ(pelmar({"fs", "put", "seed/one.txt", "reports/"}).status, 0);
  ASSERT_EQ(pelmar({"fs", "put", "seed/sub/two.txt", "reports/sub/"}).status, 0);

  Outcome r = pelmar({"fs", "pull", "reports"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "  ↓ one.txt\n  ↓ sub/two.txt\n  ✓ Pulled into reports: after changing it, run pelmar fs push inside it\n");
  EXPECT_EQ(localText("reports/sub/two.txt"), "two");
  auto state = base::json::Parse(localText("reports/.pelmar/sync.json"));
  ASSERT_TRUE(state.ok()) << localText("reports/.pelmar/sync.json");
  EXPECT_EQ(state->at("server"), bj::value(svc->url()));
  EXPECT_EQ(state->at("project"), bj::value(kProject));
  EXPECT_EQ(state->at("files").as_object().size(), 2u);
  EXPECT_FALSE(fs::exists(top.path() / "work" / "reports" / ".pelmar" / "sync.json.tmp"));

  local("reports/one.txt", "one, edited");
  r = pelmar({"fs", "status"}, "reports/sub");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "  ↑ one.txt\n");
  r = pelmar({"fs", "push"}, "reports");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "  ↑ one.txt\n");
  EXPECT_EQ(serverFile("reports/one.txt"), "one, edited");
  r = pelmar({"fs", "push"}, "reports/sub");
  EXPECT_EQ(r.err, "  · Already in sync\n");

  fs::remove(top.path() / "work" / "reports" / "sub" / "two.txt");
  r = pelmar({"fs", "status"}, "reports");
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "  × sub/two.txt (deleted locally)\n");
  // A pull leaves it deleted here; a push deletes it on the server.
  EXPECT_EQ(pelmar({"fs", "pull"}, "reports").err, "  · Already in sync\n");
  r = pelmar({"fs", "push"}, "reports");
  EXPECT_EQ(r.err, "  × sub/two.txt\n");
  EXPECT_EQ(serverFile("reports/sub/two.txt"), "<missing>");

  // Outside a pulled folder, and with one argument.
  r = pelmar({"fs", "push"});
  EXPECT_EQ(r.err, "  ✗ This isn't a pulled folder: run pelmar fs pull <path in the work folder> [local dir] first\n");
  r = pelmar({"fs", "push", "notes.txt"});
  EXPECT_EQ(
      r.err,
      "  ✗ Use pelmar fs push (inside a pulled folder) or pelmar fs push <local file or folder> <path in the work "
      "folder>\n");
}

// The deletion a push sends carries the version it deletes: a file changed on
// the server meanwhile is not deleted.
TEST_F(Fs, ADeleteCarriesTheVersion) {
  start(false);
  local("seed.txt", "v1");
  ASSERT_EQ(pelmar({"fs", "put", "seed.txt", "box/a.txt"}).status, 0);
  ASSERT_EQ(pelmar({"fs", "pull", "box"}).status, 0);
  fs::remove(top.path() / "work" / "box" / "a.txt");
  // Changed on the server by someone else: the pull brings it back instead.
  local("seed.txt", "v2, longer");
  ASSERT_EQ(pelmar({"fs", "put", "seed.txt", "box/a.txt"}).status, 0);
  Outcome r = pelmar({"fs", "push"}, "box");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "  ↓ a.txt\n");
  EXPECT_EQ(serverFile("box/a.txt"), "v2, longer");
  EXPECT_EQ(localText("box/a.txt"), "v2, longer");
}

TEST_F(Fs, BothSidesChanged) {
  start(false);
  local("seed/notes.txt", "base");
  ASSERT_EQ(pelmar({"fs", "put", "seed/notes.txt", "docs/"}).status, 0);
  ASSERT_EQ(pelmar({"fs", "pull", "docs"}).status, 0);
  local("docs/notes.txt", "mine, changed here");
  local("seed/notes.txt", "theirs, changed there");
  ASSERT_EQ(pelmar({"fs", "put", "seed/notes.txt", "docs/"}).status, 0);

  Outcome r = pelmar({"fs", "status"}, "docs");
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "  ! notes.txt (changed on both sides)\n");
  r = pelmar({"fs", "push"}, "docs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "  ↓ notes.txt\n  ↑ notes (local).txt\n  ! notes.txt changed on both sides: the server's copy keeps the "
            "name, yours is now notes (local).txt\n");
  EXPECT_EQ(serverFile("docs/notes.txt"), "theirs, changed there");
  EXPECT_EQ(serverFile("docs/notes (local).txt"), "mine, changed here");
  EXPECT_EQ(localText("docs/notes.txt"), "theirs, changed there");
  EXPECT_EQ(localText("docs/notes (local).txt"), "mine, changed here");
  EXPECT_EQ(pelmar({"fs", "push"}, "docs").err, "  · Already in sync\n");
}

// At a first pull a local file of the same size is compared byte for byte:
// the same bytes are adopted, different ones kept under a conflict name.
TEST_F(Fs, SameSizeOnFirstSightIsCompared) {
  start(false);
  local("seed/same.txt", "12345");
  local("seed/other.txt", "abcde");
  ASSERT_EQ(pelmar({"fs", "put", "seed/same.txt", "pics/"}).status, 0);
  ASSERT_EQ(pelmar({"fs", "put", "seed/other.txt", "pics/"}).status, 0);
  local("pics/same.txt", "12345");
  local("pics/other.txt", "ABCDE");

  Outcome r = pelmar({"fs", "pull", "pics"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "  ↓ other.txt\n  ! other.txt changed on both sides: the server's copy keeps the name, yours is now other "
            "(local).txt\n  ✓ Pulled into pics: after changing it, run pelmar fs push inside it\n");
  EXPECT_EQ(localText("pics/other.txt"), "abcde");
  EXPECT_EQ(localText("pics/other (local).txt"), "ABCDE");
  EXPECT_FALSE(fs::exists(top.path() / "work" / "pics" / "same.txt.pelmar-part"));
  EXPECT_FALSE(fs::exists(top.path() / "work" / "pics" / "other.txt.pelmar-part"));
  // The copy goes up as a new file with the next push.
  r = pelmar({"fs", "push"}, "pics");
  EXPECT_EQ(r.err, "  ↑ other (local).txt\n");
  EXPECT_EQ(serverFile("pics/other (local).txt"), "ABCDE");
  EXPECT_EQ(serverFile("pics/other.txt"), "abcde");
}

// The ignore file changed on both sides: the server's new lines join the
// local ones, and the same push sends the merged file up.
TEST_F(Fs, IgnoreFilesAreMerged) {
  start(false);
  local("seed/.pelmarignore", "*.tmp\n");
  local("seed/a.txt", "a");
  ASSERT_EQ(pelmar({"fs", "put", "seed/.pelmarignore", "art/.pelmarignore"}).status, 0);
  ASSERT_EQ(pelmar({"fs", "put", "seed/a.txt", "art/"}).status, 0);
  ASSERT_EQ(pelmar({"fs", "pull", "art"}).status, 0);
  EXPECT_EQ(localText("art/.pelmarignore"), "*.tmp\n");
  local("art/.pelmarignore", "*.tmp\nlocal/\n");
  local("art/scratch.tmp", "stays here");
  local("seed/.pelmarignore", "*.tmp\n*.bak\n");
  ASSERT_EQ(pelmar({"fs", "put", "seed/.pelmarignore", "art/.pelmarignore"}).status, 0);

  Outcome r = pelmar({"fs", "push"}, "art");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "  ↑ .pelmarignore\n");
  EXPECT_EQ(localText("art/.pelmarignore"), "*.tmp\nlocal/\n*.bak\n");
  EXPECT_EQ(serverFile("art/.pelmarignore"), "*.tmp\nlocal/\n*.bak\n");
  EXPECT_EQ(serverFile("art/scratch.tmp"), "<missing>");
  EXPECT_EQ(pelmar({"fs", "push"}, "art").err, "  · Already in sync\n");
}

// An entry of the local copy that cannot be read fails the sync before
// anything is deleted on the server.
TEST_F(Fs, AnUnreadableEntryStopsThePush) {
  start(false);
  local("seed/a.txt", "a");
  ASSERT_EQ(pelmar({"fs", "put", "seed/a.txt", "keep/"}).status, 0);
  ASSERT_EQ(pelmar({"fs", "put", "seed/a.txt", "keep/b.txt"}).status, 0);
  ASSERT_EQ(pelmar({"fs", "pull", "keep"}).status, 0);
  const std::string before = localText("keep/.pelmar/sync.json");
  fs::remove(top.path() / "work" / "keep" / "a.txt");
  // A link to nothing: its size and time cannot be read.
  fs::create_symlink(top.path() / "nowhere", top.path() / "work" / "keep" / "broken.txt");
  Outcome r = pelmar({"fs", "push"}, "keep");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  ✗ stat "), std::string::npos) << r.err;
  EXPECT_EQ(serverFile("keep/a.txt"), "a");
  EXPECT_EQ(localText("keep/.pelmar/sync.json"), before);
}

// A local folder pushed for the first time is registered and every file goes
// up as new; a second push with another path syncs the same folder.
TEST_F(Fs, FirstPushOfALocalFolder) {
  start(false);
  local("mine/a.txt", "a");
  local("mine/drafts/skip.txt", "draft");
  Outcome r = pelmar({"fs", "push", "mine", "docs/new"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id(base::TrimSpace(r.out));
  EXPECT_EQ(id.size(), 13u) << r.out;
  EXPECT_EQ(r.err, "  ↑ a.txt\n  ✓ Pushed to docs/new (folder id " + id +
                       "; store this id in tables): from now on run pelmar fs push / pull inside mine\n");
  EXPECT_EQ(serverFile("docs/new/a.txt"), "a");
  EXPECT_EQ(serverFile("docs/new/drafts/skip.txt"), "<missing>");
  r = pelmar({"fs", "push", "mine", "other/place"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(base::TrimSpace(r.out), id);
  EXPECT_EQ(serverFile("other/place/a.txt"), "<missing>");
  // The old names.
  r = pelmar({"folder", "list"});
  EXPECT_NE(r.out.find(id + "  docs/new"), std::string::npos) << r.out;
  r = pelmar({"folder", "status"}, "mine");
  EXPECT_EQ(r.out, "docs/new  " + id + "\n");
}

// A work folder in object storage: uploads go straight to the store at the
// address the service signs, reads follow the service's redirect there; the
// store sees neither the access token nor the project.
TEST_F(Fs, ObjectStorageSeesNoCredentials) {
  const int port = withObjectStorage();
  ASSERT_FALSE(HasFailure());

  local("a.txt", "in the store");
  Outcome r = pelmar({"fs", "put", "a.txt", "docs/"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string version = versionIn(r.err);
  EXPECT_FALSE(version.empty()) << r.err;
  r = pelmar({"fs", "get", "docs/a.txt", "back.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "  ✓ docs/a.txt → back.txt (version " + version + ")\n");
  EXPECT_EQ(localText("back.txt"), "in the store");

  auto [logStatus, log] =
      testkit::RawCall(port, "GET /_fake/log HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(logStatus, 200);
  int direct = 0;
  for (const std::string& entry : base::Split(log, "\n")) {
    if (entry.empty()) continue;
    auto v = base::json::Parse(entry);
    ASSERT_TRUE(v.ok() && v->is_object()) << entry;
    const bj::object& o = v->as_object();
    if (base::json::StringAt(o, "path").find("docs/a.txt") == std::string::npos) continue;
    const std::string method = base::json::StringAt(o, "method");
    if (method != "GET" && method != "PUT") continue;
    // Signed in the address, never with the service's credentials.
    if (base::json::StringAt(o, "query").find("X-Amz-Signature") != std::string::npos) ++direct;
    EXPECT_EQ(base::json::StringAt(o, "authorization").find("Bearer"), std::string::npos) << entry;
    EXPECT_EQ(o.count("x-pelmar-project"), 0u) << entry;
  }
  EXPECT_GE(direct, 2) << log;
}

// A temporary address of a file in object storage: anyone can read the file
// there without the service's credentials, for the days asked (at most a
// week, in whole hours, at least one).
TEST_F(Fs, LinksIntoObjectStorage) {
  const int port = withObjectStorage();
  ASSERT_FALSE(HasFailure());
  local("a.txt", "shared");
  ASSERT_EQ(pelmar({"fs", "put", "a.txt", "docs/"}).status, 0);

  struct Case {
    std::vector<std::string> days;
    std::string expires;  // seconds
  } cases[] = {
      {{}, "604800"},
      {{"--days", "0.5"}, "43200"},
      {{"--days", "0.01"}, "3600"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.days.empty() ? "default" : c.days[1];
    std::vector<std::string> args = {"fs", "link", "docs/a.txt"};
    args.insert(args.end(), c.days.begin(), c.days.end());
    Outcome r = pelmar(args);
    ASSERT_EQ(r.status, 0) << shown << ": " << r.err;
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << shown << ": one line: " << r.out;
    const std::string url = r.out.substr(0, r.out.size() - 1);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(url.rfind(origin + "/", 0), 0u) << shown << ": " << url;
    EXPECT_NE(url.find("X-Amz-Expires=" + c.expires + "&"), std::string::npos) << shown << ": " << url;
    auto [status, body] = testkit::RawCall(port, "GET " + url.substr(origin.size()) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                     std::to_string(port) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status, 200) << shown << ": " << body;
    EXPECT_EQ(body, "shared") << shown;
  }

  Outcome r = pelmar({"fs", "link", "docs/none.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "  ✗ No such file: docs/none.txt\n");
  EXPECT_EQ(r.out, "");
  r = pelmar({"fs", "link", "docs"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, "  ✗ docs is a directory\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace pelmar::cmd
