#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "platform/file_lock.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::TempDir;

using testkit::Eventually;

bool groupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// No process of the group is alive (ended ones may stay zombies a while).
bool noneAlive(pid_t pgid) { return testkit::LiveInGroup(pgid) == 0; }

// Reads one line from a pipe (the child's sign that it is ready).
std::string readLine(base::Fd& fd) {
  std::string line;
  char c;
  while (true) {
    auto n = base::ReadSome(fd.get(), &c, 1);
    if (!n.ok() || *n == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

base::Result<Output> run(Command c, std::string input = "") {
  return Run(base::Context::WithTimeout(base::Context::Background(), 30s), RealLauncher(), std::move(c),
             std::move(input));
}

TEST(Process, PassesArgumentsEnvironmentAndFolderExactly) {
  TempDir d;
  struct Case {
    const char* name;
    Command cmd;
    std::string input;
    std::string out, err;
    int code;
  } cases[] = {
      // No shell: what would be special to one arrives as it stands.
      {"args", Command("printf", {"%s|", "a b", "$HOME", ";rm -rf x", "*"}), "", "a b|$HOME|;rm -rf x|*|", "", 0},
      {"env", Command("/usr/bin/env").WithEnv({"ONLY=1", "B=x y"}), "", "ONLY=1\nB=x y\n", "", 0},
      {"dir", Command("/bin/pwd").InDir(d.path().string()), "", d.path().string() + "\n", "", 0},
      {"stdin", Command("cat", {}), std::string(3 << 20, 'z'), std::string(3 << 20, 'z'), "", 0},
      {"shell", Command::Shell("echo out; echo err >&2; exit 3"), "", "out\n", "err\n", 3},
  };
  for (auto& c : cases) {
    auto r = run(c.cmd, c.input);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(r->out == c.out) << c.name << ": " << r->out.substr(0, 200);
    EXPECT_EQ(r->err, c.err) << c.name;
    EXPECT_EQ(r->status.code, c.code) << c.name;
  }
  auto three = run(Command::Shell("exit 3"));
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->status.String(), "exit status 3");
}

TEST(Process, StandardErrorCanShareTheOutputPipeInOrder) {
  Command c = Command::Shell("echo a; echo b >&2; echo c; echo d >&2");
  c.out = Stdio::kPipe;
  c.err = Stdio::kStdout;
  auto p = RealLauncher().Start(c);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_FALSE((*p)->Stderr().ok());
  auto all = base::ReadToEnd((*p)->Stdout().get());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "a\nb\nc\nd\n");
  auto st = (*p)->Wait(base::Context::WithTimeout(base::Context::Background(), 30s));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 0);
}

// A log file given as the descriptor of both output streams: the child
// appends to it, and the caller's copy stays open and its own.
TEST(Process, OutputStreamsCanGoToAGivenDescriptor) {
  testkit::TempDir d;
  const std::string log = d / "child.log";
  base::Fd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(::write(fd.get(), "before\n", 7), 7);
  Command c = Command::Shell("echo out; echo err >&2");
  c.out = Stdio::kFd;
  c.err = Stdio::kFd;
  c.fd = fd.get();
  auto p = RealLauncher().Start(c);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_FALSE((*p)->Stdout().ok());
  auto st = (*p)->Wait(base::Context::WithTimeout(base::Context::Background(), 30s));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open";
  EXPECT_EQ(base::ReadFile(log).value_or(""), "before\nout\nerr\n");

  Command none = Command::Shell("true");
  none.out = Stdio::kFd;
  EXPECT_FALSE(RealLauncher().Start(none).ok()) << "kFd without a descriptor";
}

TEST(Process, ChildHasItsOwnSessionCleanSignalsAndNoInheritedDescriptors) {
  // A descriptor opened without close-on-exec, as a careless library would.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // The test ignores SIGPIPE and blocks SIGUSR1, as servers do; children
  // must not inherit either.
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  auto fdCheck = run(Command::Shell(
      base::Format("[ -e /proc/self/fd/%d ] && echo leaked; [ -e /proc/self/fd/1 ] && echo own", leaked)));
  auto status = run(Command("grep", {"-E", "^(SigIgn|SigBlk)", "/proc/self/status"}));
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::signal(SIGPIPE, oldPipe);
  ::close(leaked);

  ASSERT_TRUE(fdCheck.ok());
  EXPECT_EQ(fdCheck->out, "own\n");
  ASSERT_TRUE(status.ok());
  // Signals 1-31 (the environment may hand real-time ones down as it likes).
  auto lines = base::Split(base::TrimSpace(status->out), "\n");
  ASSERT_EQ(lines.size(), 2u) << status->out;
  for (const auto& l : lines) {
    uint64_t bits = std::stoull(l.substr(l.find('\t') + 1), nullptr, 16);
    EXPECT_EQ(bits & 0x7fffffffu, 0u) << l;
  }

  Command sleeper("sleep", {"1000"});
  auto p = RealLauncher().Start(sleeper);
  ASSERT_TRUE(p.ok());
  pid_t pid = (*p)->Pid();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  ASSERT_TRUE((*p)->KillTree().ok());
}

TEST(Process, NumberedDescriptorsReachTheChildInOrderAndNothingElse) {
  // Two pipes given as 3 (the child reads) and 4 (the child writes), passed
  // in the opposite order of their numbers here, as a browser's DevTools
  // pipe is; a third descriptor of ours must not reach the child.
  auto in = base::NewPipe();
  auto out = base::NewPipe();
  ASSERT_TRUE(in.ok() && out.ok());
  int other = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(other, 3);
  Command cmd =
      Command::Shell(base::Format("read line <&3; echo \"got $line\" >&4; [ -e /proc/self/fd/5 ] && echo five >&4; "
                                  "[ -e /proc/self/fd/%d ] && echo leaked >&4; exit 0",
                                  other));
  cmd.extraFds = {in->read.get(), out->write.get()};
  auto p = RealLauncher().Start(cmd);
  ::close(other);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  in->read.reset();
  out->write.reset();
  ASSERT_TRUE(WriteToChild(in->write.get(), "hello\n").ok());
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out->read.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "got hello\n");
  auto st = (*p)->Wait(base::Context::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->Success());
}

TEST(Process, AChildThatStopsReadingMidWriteFailsTheWriteWithoutASignal) {
  // The child reads one byte and ends while a write larger than the pipe
  // waits for room: the write returns short, and the kernel raises SIGPIPE.
  Command cmd("head", {"-c", "1"});
  cmd.in = Stdio::kPipe;
  auto p = RealLauncher().Start(cmd);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const std::string big(8 << 20, 'x');
  EXPECT_FALSE(WriteToChild((*p)->Stdin().get(), big).ok());
  // Still here: the signal did not end this process.
  EXPECT_TRUE((*p)->Wait(base::Context::Background()).ok());
}

TEST(Process, StartFailuresAreClearAndLeaveNothingRunning) {
  TempDir d;
  ASSERT_TRUE(base::WriteFileAtomic(d.path() / "plain", "#!/bin/sh\n", 0644).ok());
  struct Case {
    const char* name;
    Command cmd;
    base::Kind kind;
  } cases[] = {
      {"missing program", Command("no-such-program-here", {}), base::Kind::kNotExist},
      {"missing path", Command((d.path() / "nothing").string(), {}), base::Kind::kNotExist},
      {"not executable", Command((d.path() / "plain").string(), {}), base::Kind::kRefused},
      {"missing folder", Command("/bin/true").InDir((d.path() / "gone").string()), base::Kind::kNotExist},
      {"folder is a file", Command("/bin/true").InDir((d.path() / "plain").string()), base::Kind::kInvalid},
  };
  for (auto& c : cases) {
    auto r = RealLauncher().Start(c.cmd);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.kind)) << c.name << ": " << r.error().Message();
  }
}

TEST(Process, WaitHonoursTheContextAndSignalReachesTheChild) {
  auto p = RealLauncher().Start(Command("sleep", {"1000"}));
  ASSERT_TRUE(p.ok());
  auto w = (*p)->Wait(base::Context::WithTimeout(base::Context::Background(), 20ms));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(base::Is(w.error(), base::Kind::kTimeout));
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  auto waiting = std::async(std::launch::async, [&] { return (*p)->Wait(cancelled); });
  cancelled.Cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(base::Is(waiting.get().error(), base::Kind::kCanceled));
  EXPECT_FALSE((*p)->Exited());  // still running

  ASSERT_TRUE((*p)->Signal(SIGINT).ok());
  auto st = (*p)->Wait(base::Context::WithTimeout(base::Context::Background(), 10s));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->signal, SIGINT);
  EXPECT_EQ(st->String(), "signal: interrupt");
  EXPECT_FALSE((*p)->Signal(SIGTERM).ok());  // never a signal to a collected child
}

TEST(Process, KillTreeEndsTheWholeGroup) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds grace;
    int endedBy;
  } cases[] = {
      // Everyone ends on SIGTERM: the (long) grace is never used up.
      {"polite", "sleep 1000 & sleep 1000 & echo ready; wait", 600s, SIGTERM},
      // The shell and its children ignore SIGTERM: SIGKILL after the grace.
      {"stubborn", "trap '' TERM; sleep 1000 & (trap '' TERM; sleep 1000) & echo ready; wait", 100ms, SIGKILL},
  };
  for (auto& c : cases) {
    Command cmd = Command::Shell(c.script);
    cmd.out = Stdio::kPipe;
    auto p = RealLauncher().Start(cmd);
    ASSERT_TRUE(p.ok()) << c.name;
    ASSERT_EQ(readLine((*p)->Stdout()), "ready") << c.name;
    pid_t pgid = (*p)->Pid();
    ASSERT_FALSE(groupGone(pgid));
    ASSERT_TRUE((*p)->KillTree(c.grace).ok()) << c.name;
    auto st = (*p)->Exited();
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(st->signal, c.endedBy) << c.name;
    // The grandchildren went too, at once; their zombies are collected by
    // init in its own time.
    EXPECT_TRUE(noneAlive(pgid)) << c.name;
    EXPECT_TRUE(Eventually([&] { return groupGone(pgid); })) << c.name;
    EXPECT_TRUE((*p)->KillTree().ok()) << c.name;  // again: nothing left to do
  }
}

TEST(Process, ForgottenChildrenAreKilledAndDetachedOnesCollected) {
  pid_t pgid;
  {
    Command cmd = Command::Shell("sleep 1000 & echo ready; wait");
    cmd.out = Stdio::kPipe;
    auto p = RealLauncher().Start(cmd);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(readLine((*p)->Stdout()), "ready");
    pgid = (*p)->Pid();
  }
  EXPECT_TRUE(noneAlive(pgid));

  TempDir d;
  pid_t pid;
  {
    auto p = RealLauncher().Start(Command::Shell("echo done > " + (d.path() / "f").string()));
    ASSERT_TRUE(p.ok());
    pid = (*p)->Pid();
    (*p)->Detach();
  }
  EXPECT_TRUE(Eventually([&] { return fs::exists(d.path() / "f"); }));
  // Collected in the background: no zombie stays behind.
  EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

// With this process as the reaper of orphans, an orphan that ends is
// collected, while a child a Process waits for keeps its status.
TEST(Process, AdoptedOrphansAreCollectedAndOwnChildrenLeftToTheirProcess) {
  ASSERT_TRUE(AdoptOrphans().ok());
  TempDir d("adopt");
  auto sh = RealLauncher().Start(Command("/bin/sh", {"-c", "sleep 0.2 & echo $! > " + d.str("orphan")}));
  ASSERT_TRUE(sh.ok()) << sh.error().Message();
  ASSERT_TRUE((*sh)->Wait(base::Context::Background()).ok());
  auto text = base::ReadFile(d.str("orphan"));
  ASSERT_TRUE(text.ok());
  const std::string proc = "/proc/" + std::string(base::TrimSpace(*text));
  EXPECT_TRUE(Eventually([&] {
    ReapAdopted();
    return !fs::exists(proc);
  })) << proc
      << " was left a zombie";

  auto own = RealLauncher().Start(Command("/bin/sh", {"-c", "exit 3"}));
  ASSERT_TRUE(own.ok());
  const std::string stat = "/proc/" + std::to_string((*own)->Pid()) + "/stat";
  ASSERT_TRUE(Eventually([&] {
    auto st = base::ReadFile(stat);
    return st.ok() && st->find(") Z ") != std::string::npos;
  }));
  ReapAdopted();
  auto st = (*own)->Wait(base::Context::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 3);
}

TEST(Process, RunKillsTheChildWhenTheContextEnds) {
  TempDir d;
  fs::path pidFile = d.path() / "pid";
  auto r = platform::Run(base::Context::WithTimeout(base::Context::Background(), 200ms), RealLauncher(),
                         Command::Shell("echo $$ > " + pidFile.string() + "; sleep 1000 & wait"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kTimeout));
  auto text = base::ReadFile(pidFile);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(noneAlive(std::stoi(*text)));
}

// A child that ends without reading its input: the run answers with its
// exit status, and the process that fed it lives on (SIGPIPE is left at its
// default here, as in a program that never set it).
TEST(Process, ChildThatReadsNoInputEndsTheRunNotTheCaller) {
  std::string input(4 << 20, 'x');  // more than a pipe holds
  for (int i = 0; i < 5; ++i) {
    auto r = platform::Run(base::Context::WithTimeout(base::Context::Background(), 30s), RealLauncher(),
                           Command::Shell("exit 7"), input);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status.code, 7);
  }
}

TEST(Process, RunIntoPassesBothStreamsToOneSink) {
  std::string got;
  auto r = platform::RunInto(base::Context::WithTimeout(base::Context::Background(), 30s), RealLauncher(),
                             Command::Shell("echo out; echo err >&2; exit 3"), [&](std::string_view b) { got += b; });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->code, 3);
  EXPECT_TRUE(got == "out\nerr\n" || got == "err\nout\n") << got;
}

// A child that leaves a program holding its streams: the output is read for
// the drain time after the child's end and no longer; each stream keeps at
// most its limit.
TEST(Process, RunLimitedStopsReadingAfterTheDrainAndCapsTheStreams) {
  TempDir d;
  fs::path pidFile = d.path() / "pid";
  RunLimits limits;
  limits.maxOut = 4;
  limits.drain = 200ms;
  auto r = platform::RunLimited(
      base::Context::WithTimeout(base::Context::Background(), 60s), RealLauncher(),
      Command::Shell("sleep 1000 & echo $! > " + pidFile.string() + "; echo answer; echo oops >&2; exit 1"), "",
      limits);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status.code, 1);
  EXPECT_EQ(r->out, "answ");
  EXPECT_EQ(r->err, "oops\n");
  auto text = base::ReadFile(pidFile);
  ASSERT_TRUE(text.ok());
  ::kill(std::stoi(*text), SIGKILL);  // the program this case left running
}

// The command waits for the process it names, with its own environment and
// folder, holding no descriptor of ours meanwhile.
TEST(StartAfterExit, RunsTheCommandOnceTheProcessHasEnded) {
  TempDir d;
  Command waitedCmd("cat");
  waitedCmd.in = Stdio::kPipe;
  auto waited = RealLauncher().Start(waitedCmd);
  ASSERT_TRUE(waited.ok()) << waited.error().Message();
  auto ours = base::NewPipe();
  ASSERT_TRUE(ours.ok());

  const std::string marker = d / "marker";
  Command cmd = Command::Shell("echo \"$MARK $(pwd) $1\" > " + marker + ".tmp && mv " + marker + ".tmp " + marker);
  cmd.args.push_back("sh");
  cmd.args.push_back("--silent");
  cmd.env = std::vector<std::string>{"MARK=ran", "PATH=/usr/bin:/bin"};
  cmd.dir = d.str();
  ASSERT_TRUE(StartAfterExit(cmd, (*waited)->Pid()).ok());
  EXPECT_FALSE(fs::exists(marker)) << "the process it waits for still runs";

  // Our pipe's end shows at once: the waiting process holds no copy of it.
  ours->write.reset();
  struct pollfd p {
    ours->read.get(), POLLIN, 0
  };
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char b;
  EXPECT_EQ(::read(ours->read.get(), &b, 1), 0);
  EXPECT_FALSE(fs::exists(marker));

  (*waited)->Stdin().reset();
  ASSERT_TRUE((*waited)->Wait(base::Context::Background()).ok());
  ASSERT_TRUE(Eventually([&] { return fs::exists(marker); }));
  EXPECT_EQ(base::ReadFile(marker).value_or(""), "ran " + d.str() + " --silent\n");
}

TEST(StartAfterExit, AProgramThatCannotRunStartsNothing) {
  TempDir d;
  d.Write("not-executable", "#!/bin/sh\n");
  for (const std::string& program : {d / "missing", d / "not-executable"})
    EXPECT_FALSE(StartAfterExit(Command(program), ::getpid()).ok()) << program;
  EXPECT_FALSE(StartAfterExit(Command("/bin/true").InDir(d / "missing"), ::getpid()).ok());
}

TEST(FakeLauncher, RecordsCommandsAndPlaysTheChild) {
  FakeLauncher fake;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
  auto running = std::async(std::launch::async,
                            [&] { return platform::Run(ctx, fake, Command("git", {"status"}).InDir("/work"), "in"); });
  auto child = fake.Nth(0);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->command().program, "git");
  EXPECT_EQ(child->command().args, std::vector<std::string>{"status"});
  EXPECT_EQ(child->command().dir, "/work");
  char buf[2];
  auto got = base::ReadFull(child->stdinRead.get(), buf, 2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "in");
  ASSERT_TRUE(base::WriteAll(child->stdoutWrite.get(), "clean\n").ok());
  child->stdoutWrite.reset();
  child->stderrWrite.reset();
  child->Exit(ExitStatus{0, 0});
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->out, "clean\n");
  EXPECT_TRUE(r->status.Success());

  // A child that ignores SIGTERM is killed.
  auto p = fake.Start(Command("claude", {}));
  ASSERT_TRUE(p.ok());
  auto stubborn = fake.Nth(1);
  stubborn->IgnoreTerm(true);
  ASSERT_TRUE((*p)->KillTree().ok());
  EXPECT_EQ(stubborn->Signals(), (std::vector<int>{SIGTERM, SIGKILL}));
  EXPECT_EQ((*p)->Exited()->signal, SIGKILL);

  fake.FailNext(base::NotExist("no codex"));
  auto failed = fake.Start(Command("codex", {}));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Is(failed.error(), base::Kind::kNotExist));
  EXPECT_EQ(fake.Count(), 2u);
}

// ---- FileLock ----------------------------------------------------------------

TEST(FileLock, ExcludesAnotherProcess) {
  TempDir d;
  const std::string path = (d.path() / "tokens.lock").string();
  auto probe = [&] {  // 0: the other process got the lock; 1: it was held
    auto r = run(Command("flock", {"-n", path, "true"}));
    return r.ok() ? r->status.code : -1;
  };

  {
    auto held = FileLock::Lock(base::Context::Background(), path);
    ASSERT_TRUE(held.ok()) << held.error().Message();
    EXPECT_EQ(probe(), 1);
    held->Unlock();
    EXPECT_EQ(probe(), 0);
  }

  // The other process holds it until its standard input closes.
  Command holder("flock", {path, "sh", "-c", "echo locked; cat >/dev/null"});
  holder.in = Stdio::kPipe;
  holder.out = Stdio::kPipe;
  auto p = RealLauncher().Start(holder);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(readLine((*p)->Stdout()), "locked");

  auto busy = FileLock::TryLock(path);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(base::Is(busy.error(), base::Kind::kExist));
  auto timedOut = FileLock::Lock(base::Context::WithTimeout(base::Context::Background(), 30ms), path);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(base::Is(timedOut.error(), base::Kind::kTimeout));

  auto waiting = std::async(std::launch::async, [&] { return FileLock::Lock(base::Context::Background(), path); });
  (*p)->Stdin().reset();  // the holder ends and its lock with it
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(probe(), 1);
  auto st = (*p)->Wait(base::Context::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 0);
}

TEST(FileLock, SharedHoldersExcludeOnlyAnExclusiveOne) {
  TempDir d;
  const std::string path = (d.path() / "state.lock").string();
  auto a = FileLock::TryLock(path, FileLock::Mode::kShared);
  auto b = FileLock::TryLock(path, FileLock::Mode::kShared);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(FileLock::TryLock(path).ok());
  a->Unlock();
  EXPECT_FALSE(FileLock::TryLock(path).ok());
  b->Unlock();
  auto x = FileLock::TryLock(path);
  ASSERT_TRUE(x.ok());
  EXPECT_FALSE(FileLock::TryLock(path, FileLock::Mode::kShared).ok());
}

}  // namespace
}  // namespace pelmar::platform
