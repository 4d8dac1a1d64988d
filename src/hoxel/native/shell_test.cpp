// The shell under the bash tool: shell choice and command line, the CLIXML
// filter, process trees, the output buffer, and the bash tool body run
// directly against real shells.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/codec.h"
#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "hoxel/native/bash.h"
#include "hoxel/native/engine_fixture.h"
#include "hoxel/native/image.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/shell.h"
#include "hoxel/native/tasks.h"
#include "hoxel/native/tools.h"
#include "hoxel/sysenv/sysenv.h"
#include "platform/proc_info.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace hoxel::native {
namespace {

namespace fs = std::filesystem;
namespace testkit = pelmar::testkit;
using namespace std::chrono_literals;

using testkit::Eventually;
using testkit::LiveInGroup;

void executable(const testkit::TempDir& d, const std::string& rel, const std::string& body) {
  d.Write(rel, body);
  ::chmod(d.str(rel).c_str(), 0755);
}

TEST(Shell, NamesAndAcceptedShells) {
  struct Case {
    const char* path;
    bool ok, ps;
  } cases[] = {
      {"C:\\Tools\\BASH.EXE", true, false},
      {"zsh", true, false},
      {"/usr/bin/dash", true, false},
      {"/bin/fish", false, false},
      {"cmd.exe", false, false},
      {"bash5", false, false},
      {"/opt/pwsh", true, true},
      {"PowerShell.exe", true, true},
      {"/x/sh.exe.exe", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winShellOK(c.path), c.ok) << c.path;
    EXPECT_EQ(isPowerShell(c.path), c.ps) << c.path;
  }
  EXPECT_EQ(exeName("C:\\Tools\\BASH.EXE"), "bash.exe");
  EXPECT_EQ(exeName("Zsh"), "zsh");
}

TEST(Shell, ChoiceFollowsShellThenTheSearchPath) {
  testkit::TempDir d("shell");
  executable(d, "zsh", "#!/bin/sh\n");
  executable(d, "cmd.exe", "#!/bin/sh\n");
  executable(d, "bin/bash", "#!/bin/sh\n");
  d.Write("nobin/.keep", "");
  sysenv::internal::ResetLoginPath();
  testkit::ScopedEnv path("PATH", d.str("bin"));
  struct Case {
    std::optional<std::string> shellVar;
    std::string want;
  } cases[] = {
      {d.str("zsh"), d.str("zsh")},           // an existing POSIX shell named by SHELL
      {"/no/such/bash", d.str("bin/bash")},   // named but missing: the search path's bash
      {d.str("cmd.exe"), d.str("bin/bash")},  // not a shell this tool speaks
      {std::nullopt, d.str("bin/bash")},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env("SHELL", c.shellVar);
    EXPECT_EQ(shell(), c.want) << c.shellVar.value_or("(unset)");
  }
  // No bash on the search path: the system's POSIX shell.
  testkit::ScopedEnv none({{"PATH", d.str("nobin")}, {"SHELL", std::nullopt}});
  EXPECT_EQ(shell(), "/bin/sh");
  EXPECT_EQ(shellName(), "/bin/sh");
}

TEST(Shell, CommandLines) {
  auto [prog, args] = shellCmd("/bin/bash", "echo 'a b' \"$X\"; ls");
  EXPECT_EQ(prog, "/bin/bash");
  EXPECT_EQ(args, (std::vector<std::string>{"-c", "echo 'a b' \"$X\"; ls"}));

  EXPECT_EQ(encodePS("abc"), pelmar::base::Base64Encode(std::string("a\0b\0c\0", 6)));
  // Outside the basic plane: a surrogate pair; a stray byte: U+FFFD.
  EXPECT_EQ(encodePS("\xF0\x9F\x98\x80\xFF"), pelmar::base::Base64Encode(std::string("\x3D\xD8\x00\xDE\xFD\xFF", 6)));

  auto [ps, psArgs] = shellCmd("/opt/pwsh", "Write-Output \"it's\"");
  EXPECT_EQ(ps, "/opt/pwsh");
  ASSERT_EQ(psArgs.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(psArgs.begin(), psArgs.begin() + 4),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand"}));
  EXPECT_EQ(psArgs[4], encodePS("$ProgressPreference = 'SilentlyContinue'; try { [Console]::OutputEncoding = "
                                "[System.Text.UTF8Encoding]::new($false); $OutputEncoding = [Console]::OutputEncoding "
                                "} catch {}; Write-Output \"it's\""));

  const std::string noBash = " (this computer has no bash: write PowerShell, not bash; Git for Windows would add bash)";
  EXPECT_EQ(shellName("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"),
            "Windows PowerShell 5.1 (no `&&` / `||`: use `a; if ($?) { b }`)" + noBash);
  EXPECT_EQ(shellName("/usr/bin/pwsh"), "PowerShell 7" + noBash);
  EXPECT_EQ(shellName("/usr/bin/bash"), "/usr/bin/bash");
}

// --- CLIXML ---

class collect : public byteSink {
 public:
  base::Status Write(std::string_view p) override {
    if (fail) return base::IOError("sink full");
    got.append(p);
    return base::Ok();
  }
  std::string got;
  bool fail = false;
};

std::string block(const std::string& records) {
  return "<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">" + records + "</Objs>";
}

TEST(CLIXML, BlocksBecomeLinesAndTheRestPassesUnchanged) {
  const std::string marker = "#< CLIXML";
  const std::string err = "<S S=\"Error\">oops_x000D__x000A_</S>";
  // What the sink holds after the writes, and after the flush.
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string written, flushed;
  } cases[] = {
      {"error record", {marker + "\r\n" + block(err) + "\r\n"}, "oops\r\n", "oops\r\n"},
      {"split marker", {marker.substr(0, 6), marker.substr(6) + "\n" + block(err) + "\n"}, "oops\r\n", "oops\r\n"},
      {"plain text", {"plain error\n", "more"}, "plain error\nmore", "plain error\nmore"},
      {"held back #<", {"abc#<"}, "abc", "abc#<"},
      {"warning",
       {marker + "\n" + block("<S S=\"Warning\">disk low</S>")},
       "WARNING: disk low\r\n",
       "WARNING: disk low\r\n"},
      {"streams",
       {marker + block("<S S=\"debug\">d</S><S S=\"Verbose\">v\n</S><S S=\"other\">o</S>")},
       "DEBUG: d\r\nVERBOSE: v\no\r\n",
       "DEBUG: d\r\nVERBOSE: v\no\r\n"},
      {"progress only",
       {marker + "\n" + block("<Obj S=\"progress\" RefId=\"0\"><TN><T>x</T></TN></Obj>") + "\n"},
       "",
       ""},
      {"references",
       {marker + block("<S S=\"Error\">&lt;a&gt; &amp; &#65;&#x42; _x0041_ _xD83D__xDE00_ _xD800_</S>")},
       "<a> & AB A \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "<a> & AB A \xF0\x9F\x98\x80 \xEF\xBF\xBD"},
      {"text around", {"before " + marker + block(err) + "\nafter"}, "before oops\r\nafter", "before oops\r\nafter"},
      {"unfinished block", {marker + "<Objs><S S=\"Error\">x"}, "", marker + "<Objs><S S=\"Error\">x"},
  };
  for (const auto& c : cases) {
    collect out;
    clixmlWriter w(&out);
    for (const auto& p : c.writes) EXPECT_TRUE(w.Write(p).ok()) << c.name;
    EXPECT_EQ(out.got, c.written) << c.name;
    w.flush();
    EXPECT_EQ(out.got, c.flushed) << c.name;
  }
}

TEST(CLIXML, ABlockPastOneMebibyteIsGivenUpRawAndAFailedSinkIsReported) {
  collect out;
  clixmlWriter w(&out);
  std::string open = "#< CLIXML<Objs>" + std::string(clixmlWriter::kMaxPend, 'x');
  EXPECT_TRUE(w.Write(open).ok());
  EXPECT_EQ(out.got, open);  // nothing lost, the marker included
  collect bad;
  bad.fail = true;
  clixmlWriter f(&bad);
  EXPECT_FALSE(f.Write("plain").ok());
}

// --- process trees and the output buffer ---

TEST(ProcTree, KillEndsEverythingTheCommandStartedAndCloseStopsIt) {
  for (bool closeFirst : {false, true}) {
    testkit::TempDir d("tree");
    platform::Command c("/bin/sh", {"-c", "sleep 60 & echo $! > " + d.str("child") + "; exec sleep 60"});
    auto p = platform::RealLauncher().Start(c);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    procTree tree(p->get());
    int pgid = tree.pid;
    ASSERT_TRUE(Eventually([&] { return LiveInGroup(pgid) == 2; }));
    if (closeFirst) {
      tree.close();
      tree.kill(true);  // after close: nothing
      EXPECT_EQ(LiveInGroup(pgid), 2);
      ASSERT_TRUE((*p)->KillTree(0ms).ok());
      continue;
    }
    tree.kill(false);
    EXPECT_EQ(LiveInGroup(pgid), 0);
  }
}

TEST(LockedBuf, PastTheBufferTheRealEndIsKept) {
  lockedBuf b;
  EXPECT_TRUE(b.Write("hello").ok());
  auto [text, grew] = b.snapshot();
  EXPECT_EQ(text, "hello");
  EXPECT_TRUE(grew);
  EXPECT_FALSE(b.snapshot().second);
  std::string chunk(1 << 20, 'a');
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(b.Write(chunk).ok());
  EXPECT_TRUE(b.Write("\nerror: the last line\n").ok());
  EXPECT_EQ(b.size(), 5u + (9u << 20) + 22);
  EXPECT_EQ(b.tail(22), "\nerror: the last line\n");
  std::string ht = b.headTail(30000);
  EXPECT_EQ(ht.substr(0, 5), "hello");
  EXPECT_EQ(ht.substr(ht.size() - 22), "\nerror: the last line\n");
  // The count is of everything written, not only of what was kept.
  EXPECT_NE(ht.find(pelmar::base::Format("… [%d characters omitted] …", static_cast<int64_t>(b.size() - 30000))),
            std::string::npos);
  // Just past the buffer the ring still follows it: a tail reaching back
  // into the buffer is whole.
  lockedBuf j;
  EXPECT_TRUE(j.Write(std::string(lockedBuf::kBufMax - 3, 'b') + "xyz123").ok());
  EXPECT_EQ(j.tail(6), "xyz123");
  EXPECT_EQ(j.snapshot().first.size(), lockedBuf::kBufMax + 3);
}

// --- the bash tool body ---

class Bash : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    opt.Dir = dir.str("agent");
    opt.Config = [] {
      Config c;
      Provider p;
      p.ID = "fake";
      p.APIKeyEnv = "FAKE_PROVIDER_KEY";
      c.Providers.push_back(p);
      return c;
    };
    agent = std::make_unique<Agent>(opt);
    sessionMeta meta;
    meta.Cwd = work;
    r.s = std::make_shared<session>(agent.get(), "s1", std::vector<entry>{}, meta);
  }
  void TearDown() override { agent->Close(); }
  toolResult bash(const bj::object& args, base::Context ctx = base::Context::Background()) {
    return runBash(toolInvocation{ctx, &r, "call1"}, args);
  }
  // Connects a client to the engine, for a test to see what the cards show.
  void connect() {
    auto [a, b] = jsonrpc::PipePair();
    agentConn = std::make_unique<acp::AgentSideConnection>(agent.get(), a);
    clientConn = std::make_unique<acp::ClientSideConnection>(&rec, b);
  }
  // Whether the card of call1 has shown text; the card shows what was read
  // of the command's output.
  bool cardShowed(const std::string& text) {
    for (auto& n : rec.of("tool_call_update")) {
      const bj::value* c = n.update.Raw().if_contains("content");
      if (c && c->is_array() && !c->as_array().empty() && c->as_array()[0].at("content").at("text") == bj::value(text))
        return true;
    }
    return false;
  }
  testkit::TempDir dir{"bash"};
  std::string work = dir.str("work");
  testkit::ScopedEnv env{testkit::ScopedEnv::Vars{{"SHELL", "/bin/bash"}, {"FAKE_PROVIDER_KEY", "sk-secret"}}};
  Options opt;
  std::unique_ptr<Agent> agent;
  run r;
  // Closed after the engine (TearDown), which sends nothing from then on.
  Recorder rec;
  std::unique_ptr<acp::AgentSideConnection> agentConn;
  std::unique_ptr<acp::ClientSideConnection> clientConn;
};

TEST_F(Bash, OutputExitCodesAndEmptyCommands) {
  struct Case {
    std::string command, want;
    bool err;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", "out\nerr\n\n[exit code 3]", true},
      {"true", "(no output)", false},
      {"   ", "empty command", true},
      {"pwd", work + "\n", false},
      {"kill -9 $$", "(no output)\n[exit code -1]", true},
  };
  for (const auto& c : cases) {
    toolResult res = bash(bj::object{{"command", c.command}});
    EXPECT_EQ(res.text, c.want) << c.command;
    EXPECT_EQ(res.isError, c.err) << c.command;
  }
  // The 100000 bytes of a long output: its first and last 15000 around the count.
  toolResult big = bash(bj::object{{"command", "yes | head -c 100000"}});
  std::string ys;
  for (int i = 0; i < 7500; ++i) ys += "y\n";
  EXPECT_EQ(big.text, ys + "\n\n… [70000 characters omitted] …\n\n" + ys);
  // Past the 8 MiB buffer the tail is still the output's real end.
  toolResult flood = bash(bj::object{{"command", "yes | head -c 9M; echo 'error: the last line'; exit 2"}});
  const std::string end = "y\nerror: the last line\n\n[exit code 2]";
  ASSERT_GT(flood.text.size(), end.size());
  EXPECT_EQ(flood.text.substr(flood.text.size() - end.size()), end);
  EXPECT_NE(flood.text.find(pelmar::base::Format("… [%d characters omitted] …", int64_t{(9 << 20) + 21 - 30000})),
            std::string::npos);
  EXPECT_FALSE(big.isError);
  ASSERT_TRUE(big.display.has_value());
  EXPECT_EQ(big.display->size(), 1u);
  EXPECT_TRUE(bash(bj::object{{"command", "true"}}).display->empty());
}

TEST_F(Bash, EnvironmentIsPlainAndWithoutProviderKeys) {
  toolResult res = bash(bj::object{{"command", "env"}});
  for (const char* want : {"NO_COLOR=1\n", "PAGER=cat\n", "GIT_PAGER=cat\n", "TERM=dumb\n"})
    EXPECT_NE(res.text.find(want), std::string::npos) << want;
  EXPECT_EQ(res.text.find("sk-secret"), std::string::npos);
}

TEST_F(Bash, CommandsGetTheLoginShellsPathOnceItWasTakenOver) {
  executable(dir, "login/sh", "#!/bin/sh\nprintf '__HOXEL_PATH__/login/bin:/usr/bin__HOXEL_PATH__\\n'\n");
  testkit::ScopedEnv inherited("PATH", "/usr/bin:/bin");
  sysenv::internal::ResetLoginPath();
  {
    testkit::ScopedEnv login("SHELL", dir.str("login/sh"));
    ASSERT_TRUE(sysenv::AdoptLoginPath().ok());
  }
  toolResult res = bash(bj::object{{"command", "echo \"$PATH\""}});
  EXPECT_EQ(res.text.rfind("/login/bin:/usr/bin:/bin:", 0), 0u) << res.text;
  // The process's own environment is left as it was.
  EXPECT_EQ(pelmar::base::Getenv("PATH"), "/usr/bin:/bin");
  sysenv::internal::ResetLoginPath();
}

TEST_F(Bash, ATimeOutKillsTheWholeGroup) {
  toolResult res = bash(bj::object{{"command", "echo $$ > pgid; sleep 30 & sleep 30"}, {"timeout", 5}});
  EXPECT_TRUE(res.isError);
  const std::string note = "[command timed out after 5s; for long-running commands use run_in_background]";
  ASSERT_GE(res.text.size(), note.size());
  EXPECT_EQ(res.text.substr(res.text.size() - note.size()), note) << res.text;
  auto pgid = pelmar::base::ReadFile(work + "/pgid");
  ASSERT_TRUE(pgid.ok());
  EXPECT_EQ(LiveInGroup(std::stoi(*pgid)), 0);
}

// Processes of this machine whose command line is exactly these words.
int liveWith(const std::vector<std::string>& words) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto info = pelmar::platform::InspectProcess(std::stoi(name));
    if (info.ok() && info->cmdline == words) ++n;
  }
  return n;
}

TEST_F(Bash, ATimeOutKillsProcessesThatLeftTheGroup) {
  // A new session below the shell, and one whose parent ended at once.
  const std::vector<std::string> below{"sleep", "31.25"}, orphan{"sleep", "31.5"};
  toolResult res =
      bash(bj::object{{"command", "setsid sleep 31.25 & (setsid sleep 31.5 &); sleep 30"}, {"timeout", 2}});
  EXPECT_TRUE(res.isError);
  EXPECT_TRUE(Eventually([&] { return liveWith(below) + liveWith(orphan) == 0; }))
      << liveWith(below) << " " << liveWith(orphan);
}

TEST_F(Bash, CancellingTheTurnInterrupts) {
  base::Context turn = base::Context::WithCancel(base::Context::Background());
  std::thread cancel([&] {
    Eventually([&] { return fs::exists(work + "/started"); });
    turn.Cancel();
  });
  toolResult res = bash(bj::object{{"command", "echo partial; touch started; sleep 30"}}, turn);
  cancel.join();
  EXPECT_EQ(res.text, "partial\n\n[command interrupted by the user]");
  EXPECT_TRUE(res.isError);
}

TEST_F(Bash, SomethingLeftRunningHoldingTheOutput) {
  toolResult res = bash(bj::object{{"command", "echo $$ > pgid; echo hi; sleep 30 &"}});
  EXPECT_EQ(res.text,
            "hi\n\n[something the command started is still running; its output from here on is not captured. For "
            "servers and watchers use run_in_background]");
  EXPECT_FALSE(res.isError);
  auto pgid = pelmar::base::ReadFile(work + "/pgid");
  ASSERT_TRUE(pgid.ok());
  ::kill(-std::stoi(*pgid), SIGKILL);  // what the command left running is the test's to end
}

TEST_F(Bash, PowerShellErrorsAreFilteredAndTermIsLeftAlone) {
  // A stand-in for pwsh: shows its arguments' shape and TERM, and writes an
  // error record the way PowerShell does on a redirected error stream.
  executable(
      dir, "ps/pwsh",
      "#!/bin/sh\necho \"$1 $2 $3 $4 term=${TERM:-none}\" > " + dir.str("ps/args") +
          "\n"
          "printf '#< CLIXML\\r\\n<Objs Version=\"1.1.0.1\"><S S=\"Error\">oops_x000D__x000A_</S></Objs>\\r\\n' >&2\n");
  testkit::ScopedEnv ps(testkit::ScopedEnv::Vars{{"SHELL", dir.str("ps/pwsh")}, {"TERM", "xterm"}});
  toolResult res = bash(bj::object{{"command", "Write-Output hi"}});
  EXPECT_EQ(res.text, "oops\r\n");
  auto args = pelmar::base::ReadFile(dir.str("ps/args"));
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, "-NoLogo -NoProfile -NonInteractive -EncodedCommand term=xterm\n");
}

// Through the engine: the card shows the output while the command runs, and
// the model gets the whole of it with the exit code.
TEST_F(Engine, BashShowsProgressAndAnswersTheModel) {
  pelmar::testkit::ScopedEnv sh("SHELL", "/bin/bash");
  std::string sid = newSession(bj::object{{"mode", "bypassPermissions"}});
  std::string gate = dir.str("go");
  bj::object args{{"command", "echo first; while [ ! -f " + gate + " ]; do sleep 0.02; done; echo second; exit 4"}};
  bj::object call{{"id", "b1"}, {"name", "bash"}, {"args", bj::array{pelmar::base::json::Write(args)}}};
  ASSERT_TRUE(fake.Queue(pelmar::base::json::Write(bj::object{{"steps", bj::array{bj::object{{"tool", call}}}}})).ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"done"}]})").ok());
  std::thread turn([&] { EXPECT_TRUE(client->Prompt(ctx, prompt(sid, "go")).ok()); });
  auto cardShows = [&](const std::string& text) {
    for (auto& n : rec.of("tool_call_update")) {
      const bj::value* c = n.update.Raw().if_contains("content");
      if (c && c->is_array() && !c->as_array().empty() && c->as_array()[0].at("content").at("text") == bj::value(text))
        return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually([&] { return cardShows("first\n"); }));
  dir.Write("go", "");
  turn.join();
  auto reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().body.find(R"("first\nsecond\n\n[exit code 4]")"), std::string::npos) << reqs.back().body;
  EXPECT_TRUE(cardShows("first\nsecond\n"));
}

// A command waiting for the test: it prints, marks that it started, and
// ends once the file go exists.
std::string gated(const std::string& work) {
  return "echo so far; touch " + work + "/started; while [ ! -f " + work + "/go ]; do sleep 0.02; done; echo end";
}

std::string taskStatus(session& s, const std::string& id) {
  std::lock_guard l(s.mu);
  auto it = s.tasks.find(id);
  return it == s.tasks.end() ? "" : it->second.status;
}

TEST_F(Bash, TheUserMovesACommandToTheBackground) {
  connect();
  toolResult res;
  std::thread call([&] { res = bash(bj::object{{"command", gated(work)}}); });
  // Output the command wrote may not have been read yet when it marks that it
  // started; once the card shows it, it is in the buffer.
  ASSERT_TRUE(Eventually([&] { return cardShowed("so far\n"); }));
  ASSERT_TRUE(Eventually([&] { return r.s->detach("call1"); }));
  call.join();
  EXPECT_EQ(res.text,
            "The user moved this command to the background (task id call1); it is still running. You will be notified "
            "when it finishes. Output so far:\nso far\n");
  EXPECT_FALSE(res.isError);
  EXPECT_EQ(taskStatus(*r.s, "call1"), "running");
  dir.Write("work/go", "");
  EXPECT_TRUE(Eventually([&] { return taskStatus(*r.s, "call1") == "completed"; }));
  // A finished call can no longer be moved.
  EXPECT_FALSE(r.s->detach("call1"));
}

TEST_F(Bash, AnUrgentMessageMovesTheCommandUnlessItIsWithdrawnOrASubAgentRunsIt) {
  auto turn = r.s->begin();
  ASSERT_TRUE(turn.ok());
  enum { withdrawn, subAgent, moved };
  for (int c : {withdrawn, subAgent, moved}) {
    fs::remove(work + "/started");
    fs::remove(work + "/go");
    r.sub = c == subAgent ? std::make_shared<subRun>("t1") : nullptr;
    // Not moved: a command that outlasts the grace of 1.5 s by itself still
    // ends with its call.
    std::string command = c != moved ? "echo so far; touch " + work + "/started; sleep 2.5; echo end" : gated(work);
    toolResult res;
    std::thread call([&] { res = bash(bj::object{{"command", command}}); });
    ASSERT_TRUE(Eventually([&] { return fs::exists(work + "/started"); }));
    ASSERT_TRUE(r.s->enqueue("m1", {acp::ContentBlock::Text("wait")}, true));
    if (c == withdrawn) r.s->withdraw({"m1"});
    call.join();
    if (c != moved) {
      EXPECT_EQ(res.text, "so far\nend\n") << c;
      r.s->withdraw({"m1"});
      continue;
    }
    EXPECT_EQ(res.text.rfind("Moved to the background because the user sent a message mid-turn (task id call1); it is "
                             "still running. You will be notified when it finishes. Output so far:\nso far\n",
                             0),
              0u)
        << res.text;
    dir.Write("work/go", "");
    EXPECT_TRUE(Eventually([&] { return taskStatus(*r.s, "call1") == "completed"; }));
  }
  r.sub = nullptr;
  turn->second();
}

TEST(BashLimit, ZeroNegativeOrNoNumberIsTheDefaultAndTheMaximumCaps) {
  struct Case {
    bj::value timeout;
    int want;
  } cases[] = {{0, 120}, {-5, 120}, {"abc", 120}, {nullptr, 120}, {1000, 600}, {"30", 30}, {5.7, 5}};
  for (const auto& c : cases)
    EXPECT_EQ(bashLimit(bj::object{{"timeout", c.timeout}}).count(), c.want) << pelmar::base::json::Write(c.timeout);
  EXPECT_EQ(bashLimit(bj::object{}).count(), 120);
}

TEST_F(Bash, AShellThatCannotStartIsAFailedCall) {
  dir.Write("noexec/bash", "#!/bin/sh\n");  // a shell by name, but not executable
  testkit::ScopedEnv sh("SHELL", dir.str("noexec/bash"));
  toolResult res = bash(bj::object{{"command", "echo hi"}});
  EXPECT_TRUE(res.isError);
  EXPECT_NE(res.text.find(dir.str("noexec/bash")), std::string::npos) << res.text;
}

TEST(Span, UnitLetters) {
  struct Case {
    int s;
    const char* want;
  } cases[] = {{0, "0s"}, {45, "45s"}, {120, "2m0s"}, {600, "10m0s"}, {3725, "1h2m5s"}};
  for (const auto& c : cases) EXPECT_EQ(span(std::chrono::seconds(c.s)), c.want);
}

}  // namespace
}  // namespace hoxel::native
