// Sign-in to a server deployment: the built program as the server (its own
// data folder, on loopback) and as the command a user types, with its
// password from a pipe or typed into a terminal under tmux.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/store.h"
#include "cli/testing.h"
#include "config/config.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/service.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::cli {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// A server deployment with its first admin "admin" / "12345678", and a data
// folder of the command line's own.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    top.Write("server/config.json", R"({"language":"en"})");
    top.Write("client/config.json", R"({"language":"en"})");
    testkit::Service::Options o;
    o.program = PELMAR_PROGRAM;
    o.dataDir = top.str("server");
    o.server = true;
    svc = std::make_unique<testkit::Service>(o);
    ASSERT_FALSE(svc->url().empty()) << svc->error();
    // The command line on the server machine makes the first admin.
    const std::string secret(base::TrimSpace(base::ReadFile(top.str("server/cli-token")).value_or("")));
    const std::string body = R"({"name":"admin","password":"12345678"})";
    auto [status, answer] = svc->Call(
        "POST /_velmont/api/auth/setup HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\n"
        "X-Pelmar-Token: " +
        secret + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(status, 200) << answer;
    for (const char* name : {"SERVER", "SERVER_TOKEN", "PROJECT"}) {
      env.Set(std::string("PELMAR_") + name, std::nullopt);
      env.Set(std::string("VELMONT_") + name, std::nullopt);
    }
    env.Set("PELMAR_DIR", top.str("client"));
    ASSERT_TRUE(config::Load().ok());  // texts in English from here on
  }

  // The program with these arguments and this input, as a user runs it.
  Outcome pelmar(const std::vector<std::string>& args, const std::string& input = "") {
    platform::Command cmd(PELMAR_PROGRAM, args);
    cmd.env = clientEnv();
    auto r = platform::Run(base::Context::WithTimeout(base::Context::Background(), 60s), platform::RealLauncher(), cmd,
                           input);
    if (!r.ok()) return Outcome{-1, "", r.error().Message()};
    return Outcome{r->status.code, r->out, r->err};
  }
  std::vector<std::string> clientEnv() const {
    std::vector<std::string> e;
    for (const std::string& v : base::Environ())
      if (v.rfind("PELMAR_", 0) != 0 && v.rfind("VELMONT_", 0) != 0 && v.rfind("HOME=", 0) != 0) e.push_back(v);
    e.push_back("PELMAR_DIR=" + top.str("client"));
    e.push_back("HOME=" + top.str(""));
    return e;
  }
  std::string url() const { return svc->url(); }
  std::string storeText() const { return base::ReadFile(top.str("client/remote.json")).value_or(""); }

  testkit::TempDir top{"cli-signin"};
  testkit::NetEnv env;
  std::unique_ptr<testkit::Service> svc;
};

TEST_F(SignIn, LoginWithNameAndPasswordFromAPipe) {
  const std::string port = std::to_string(svc->port());
  // Without a scheme the address is https, which a plain listener does not speak.
  Outcome r = pelmar({"login", "127.0.0.1:" + port}, "admin\n12345678\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  ✗ Can't reach the server https://127.0.0.1:" + port + " (https://127.0.0.1:" + port +
                       "/_pelmar/api/auth/token)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(storeText(), "");

  r = pelmar({"login", "http://127.0.0.1:" + port}, "admin\n12345678\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Name: Password:   ✓ Signed in to " + url() +
                       " (admin, admin)\n  Next: pelmar projects lists the projects; pelmar clone <project> brings "
                       "one's code to this computer\n");
  EXPECT_EQ(r.err.find("12345678"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(top.str("client/remote.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = base::json::Parse(storeText());
  ASSERT_TRUE(saved.ok()) << storeText();
  EXPECT_EQ(saved->at("default"), bj::value(url()));
  const std::string token(saved->at("servers").at(url()).as_string());
  EXPECT_EQ(token.rfind("pelmar_pat_", 0), 0u) << token;

  // Inside the data folder's reach: the stored token answers whoami.
  r = pelmar({"whoami"});
  EXPECT_EQ(r.out.rfind("Pelmar on this computer (127.0.0.1:", 0), 0u) << r.err;
  testkit::ScopedEnv server("PELMAR_SERVER", url());
  testkit::OutputCapture out(1);
  ASSERT_TRUE(Whoami().ok());
  EXPECT_EQ(out.Text(), url() + " · admin（admin，can change the back office）\n");
}

TEST_F(SignIn, RefusedSignInsStoreNothing) {
  const std::string port = std::to_string(svc->port());
  struct Case {
    std::vector<std::string> args;
    std::string input, error;
  } cases[] = {
      {{"login", "http://127.0.0.1:" + port}, "admin\nwrong-password\n", ""},
      {{"login", "--name", "admin", "http://127.0.0.1:" + port}, "\n", ""},
      {{"login", "--token", "pelmar_pat_0000", "http://127.0.0.1:" + port},
       "",
       "The token is invalid or expired: run pelmar login again"},
      {{"login", "ftp://x"}, "", "Invalid server address: ftp://x (use something like https://pelmar.example.com)"},
  };
  for (const Case& c : cases) {
    Outcome r = pelmar(c.args, c.input);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("  ✗ " + c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Signed in"), std::string::npos) << r.err;
  }
  EXPECT_EQ(storeText(), "");
}

// Plain HTTP to an address that is not this computer's loopback carries the
// password in the clear: the command says so before it sends anything.
// 0.0.0.0 is no loopback address, yet it reaches the loopback listener here.
TEST_F(SignIn, PlainHTTPToAnotherComputerIsWarnedAbout) {
  const std::string port = std::to_string(svc->port());
  const std::string warning =
      "  ! This is an http:// address: the password and the token cross the network unencrypted; use https:// "
      "where you can\n";
  Outcome r = pelmar({"login", "http://0.0.0.0:" + port}, "admin\n12345678\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind(warning + "Name: ", 0), 0u) << r.err;
  r = pelmar({"login", "http://127.0.0.1:" + port}, "admin\n12345678\n");
  EXPECT_EQ(r.err.find(warning), std::string::npos) << r.err;
}

TEST_F(SignIn, LogoutForgetsTheTokenHere) {
  RemoteStore s;
  s.servers = {{"https://a.example", "pelmar_pat_a"}, {"https://b.example", "pelmar_pat_b"}};
  s.defaultServer = "https://a.example";
  ASSERT_TRUE(s.save().ok());
  {
    testkit::OutputCapture err(2);
    ASSERT_TRUE(Logout("b.example/").ok());
    EXPECT_EQ(err.Text(),
              "  ✓ Signed out of https://b.example (the token still exists on the server; delete it in Settings → "
              "Account to revoke it)\n");
  }
  EXPECT_EQ(LoadRemoteStore().defaultServer, "https://a.example") << "a non-default server keeps the default";
  EXPECT_EQ(Logout("https://b.example").error().Message(), "Not signed in to https://b.example");
  ASSERT_TRUE(Logout("").ok());
  RemoteStore after = LoadRemoteStore();
  EXPECT_TRUE(after.servers.empty());
  EXPECT_EQ(after.defaultServer, "");
  EXPECT_EQ(Logout("").error().Message(), "Not signed in to ");
}

// The project list of the server signed in to last (the list route is a
// loopback fake here).
TEST(Projects, ListsTheDefaultServersProjects) {
  testkit::TempDir top("cli-projects");
  top.Write("data/config.json", R"({"language":"en"})");
  testkit::NetEnv env(
      {{"PELMAR_DIR", top.str("data")}, {"PELMAR_SERVER", std::nullopt}, {"VELMONT_SERVER", std::nullopt}});
  std::string auth, project;
  testkit::TestServer fake([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    auth = r.header.contains("authorization") ? r.header.at("authorization") : "";
    project = r.header.contains("x-pelmar-project") ? "set" : "";
    if (r.target != "/_pelmar/api/remote/projects") return c.Respond(404, {}, "");
    c.Respond(
        200, {},
        R"({"projects":[{"id":"p-orders","name":"Orders"},{"id":"a-project-id-longer-than-28-chars","name":"Long"}]})");
  });
  ASSERT_TRUE(config::Load().ok());
  testing::InFolder here(top.str(""));
  EXPECT_EQ(Projects().error().Message(), "Not signed in to a server yet: run pelmar login <server address> first");
  RemoteStore s;
  s.servers[fake.URL("")] = "pelmar_pat_p";
  s.defaultServer = fake.URL("");
  ASSERT_TRUE(s.save().ok());
  testkit::OutputCapture out(1);
  ASSERT_TRUE(Projects().ok());
  EXPECT_EQ(out.Text(), "p-orders                     Orders\na-project-id-longer-than-28-chars Long\n");
  EXPECT_EQ(auth, "Bearer pelmar_pat_p");
  EXPECT_EQ(project, "");
}

// The password goes to the address typed and nowhere else: a redirect that
// would send the body again is an answer, not followed.
TEST(Login, ThePasswordIsNotSentOnToARedirect) {
  testkit::TempDir top("cli-login-redirect");
  top.Write("data/config.json", R"({"language":"en"})");
  testkit::NetEnv env(
      {{"PELMAR_DIR", top.str("data")}, {"PELMAR_SERVER", std::nullopt}, {"VELMONT_SERVER", std::nullopt}});
  ASSERT_TRUE(config::Load().ok());
  std::atomic<int> elsewhere{0};
  testkit::TestServer other([&](const testkit::TestRequest&, testkit::TestConn& c) {
    elsewhere++;
    c.Respond(200, {}, R"({"token":"pelmar_pat_stolen"})");
  });
  testkit::TestServer fake([&](const testkit::TestRequest&, testkit::TestConn& c) {
    c.Respond(307, {{"Location", "http://localhost:" + std::to_string(other.port()) + "/take"}}, "");
  });
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], "admin\n12345678\n", 15), 15);
  ::close(in[1]);
  testkit::OutputCapture err(2);
  base::Status st = Login({fake.URL(""), "", "", in[0]});
  ::close(in[0]);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "307 X");
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(base::ReadFile(top.str("data/remote.json")).value_or(""), "");
}

// Under a terminal the password is typed without echo, and the terminal
// echoes again after Ctrl-C stopped the command at the prompt.
TEST_F(SignIn, PasswordPromptUnderATerminal) {
  PELMAR_NEED_PART(platform::LookPath("tmux").ok() ? "" : "tmux is not installed (tools/install-deps.sh test)");
  const std::string sock = "pelmar-cli-" + std::to_string(::getpid());
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", sock, "-f", "/dev/null"});
    platform::Command cmd("tmux", args);
    cmd.env = clientEnv();
    auto r = platform::Run(base::Context::WithTimeout(base::Context::Background(), 30s), platform::RealLauncher(), cmd);
    return r.ok() ? r->out : std::string();
  };
  auto screen = [&] { return tmux({"capture-pane", "-p", "-t", "t"}); };
  tmux({"new-session", "-d", "-s", "t", "-x", "200", "-y", "50", "env", "PS1=$ ", "sh"});
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] { tmux({"kill-server"}); }};

  const std::string login = std::string(PELMAR_PROGRAM) + " login --name admin " + url();
  tmux({"send-keys", "-t", "t", login, "Enter"});
  ASSERT_TRUE(testkit::Eventually([&] { return screen().find("Password:") != std::string::npos; }, 30s)) << screen();
  tmux({"send-keys", "-t", "t", "-l", "12345678"});
  tmux({"send-keys", "-t", "t", "Enter"});
  ASSERT_TRUE(testkit::Eventually([&] { return screen().find("Signed in to") != std::string::npos; }, 30s)) << screen();
  EXPECT_EQ(screen().find("12345678"), std::string::npos) << screen();
  EXPECT_NE(screen().find("  ✓ Signed in to " + url() + " (admin, admin)"), std::string::npos) << screen();

  // A clear screen first, so the next prompt is the next command's.
  tmux({"send-keys", "-t", "t", "clear", "Enter"});
  ASSERT_TRUE(testkit::Eventually([&] { return screen().find("Password:") == std::string::npos; }, 30s)) << screen();
  tmux({"send-keys", "-t", "t", login, "Enter"});
  ASSERT_TRUE(testkit::Eventually([&] { return screen().find("Password:") != std::string::npos; }, 30s)) << screen();
  tmux({"send-keys", "-t", "t", "-l", "half"});
  tmux({"send-keys", "-t", "t", "C-c"});
  // The shell's prompt again: the command has ended.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        const std::string s = screen();
        const size_t at = s.find("Password:");
        return at != std::string::npos && s.find("\n$", at) != std::string::npos;
      },
      30s))
      << screen();
  // What is typed now shows again: the shell reads it through the terminal's own echo.
  tmux({"send-keys", "-t", "t", "-l", "echo typed-back-$((6*7))"});
  tmux({"send-keys", "-t", "t", "Enter"});
  ASSERT_TRUE(testkit::Eventually([&] { return screen().find("typed-back-42") != std::string::npos; }, 30s))
      << screen();
  EXPECT_NE(screen().find("echo typed-back-$((6*7))"), std::string::npos) << screen();
  EXPECT_EQ(screen().find("half"), std::string::npos) << screen();
}

}  // namespace
}  // namespace pelmar::cli
