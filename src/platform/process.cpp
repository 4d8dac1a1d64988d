#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/log.h"
#include "platform/platform.h"
#include "platform/proc_info.h"

namespace pelmar::platform {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

Command Command::Shell(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

Command Command::WithEnv(std::vector<std::string> e) const {
  Command c = *this;
  c.env = std::move(e);
  return c;
}

Command Command::InDir(std::string d) const {
  Command c = *this;
  c.dir = std::move(d);
  return c;
}

std::string ExitStatus::String() const {
  if (signal != 0) {
    std::string name = ::strsignal(signal);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return "signal: " + name;
  }
  return base::Format("exit status %d", code);
}

namespace {

// An eventfd that becomes readable when ctx ends, for poll loops. Holds no
// registration for a context that can never end.
class ctxWaker {
 public:
  explicit ctxWaker(const base::Context& ctx) : ctx_(ctx) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;  // poll then wakes on its timeout only
    fd_ = std::make_shared<base::Fd>(fd);
    std::shared_ptr<base::Fd> keep = fd_;
    token_ = ctx_.OnCancel([keep] {
      uint64_t one = 1;
      (void)base::WriteAllErrno(keep->get(), &one, sizeof one);
    });
  }
  ~ctxWaker() { ctx_.RemoveOnCancel(token_); }
  ctxWaker(const ctxWaker&) = delete;
  ctxWaker& operator=(const ctxWaker&) = delete;
  int fd() const { return fd_ ? fd_->get() : -1; }

 private:
  base::Context ctx_;
  std::shared_ptr<base::Fd> fd_;
  uint64_t token_ = 0;
};

ExitStatus fromWaitStatus(int st) {
  ExitStatus e;
  if (WIFEXITED(st)) {
    e.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    e.signal = WTERMSIG(st);
  }
  return e;
}

// True while a process of group pgid is alive. Zombies do not count: they
// have ended and only wait for their parent to collect them.
bool groupAlive(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  std::vector<ProcessEntry> table = ProcessTable();
  if (table.empty()) return true;  // the table could not be read
  for (const ProcessEntry& e : table)
    if (e.pgrp == pgid && !e.Ended()) return true;
  return false;
}

// A short pause that grows while waiting on something without a notice.
void backoff(std::chrono::milliseconds& step, Steady::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
  std::this_thread::sleep_for(std::max(0ms, std::min(step, left)));
  step = std::min(step * 2, std::chrono::milliseconds(50));
}

// The children started here and not yet collected: ReapAdopted leaves them
// to their Process. Taken after a child's mu, never before it. Both live
// for the whole process: children held by other static objects are ended
// while those objects are destroyed at exit.
std::mutex& spawnMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<pid_t>& spawned() {  // guarded by spawnMu
  static auto* pids = new std::set<pid_t>;
  return *pids;
}

void forget(pid_t pid) {
  std::lock_guard<std::mutex> lk(spawnMu());
  spawned().erase(pid);
}

// The child's shared state: Detach hands it to a background waiter.
struct child {
  pid_t pid = -1;
  base::Fd pidfd;  // -1 where the kernel has no pidfd_open
  std::mutex mu;
  std::optional<ExitStatus> exit;  // guarded by mu

  // Collects the child if it has ended. True once it is collected.
  bool reap() {
    std::lock_guard<std::mutex> lk(mu);
    if (exit) return true;
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid, &st, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid) {
      exit = fromWaitStatus(st);
    } else if (r < 0) {
      exit = ExitStatus{};  // collected elsewhere (ECHILD): gone, status unknown
    }
    if (exit) forget(pid);
    return exit.has_value();
  }

  // Waits until the child ends, ctx ends or until passes.
  base::Result<ExitStatus> wait(const base::Context& ctx, std::optional<Steady::time_point> until) {
    ctxWaker waker(ctx);
    for (;;) {
      if (reap()) {
        std::lock_guard<std::mutex> lk(mu);
        return *exit;
      }
      if (ctx.Done()) return ctx.Err().error();
      int timeout = -1;
      if (until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Steady::now());
        if (left <= 0ms) return base::Timeout();
        timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      // Without a pidfd there is no notice of the end: look again soon.
      if (!pidfd.ok()) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
      pollfd p[2] = {{pidfd.get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
      int n = ::poll(p, 2, timeout);
      if (n < 0 && errno != EINTR) return base::FromErrno(errno, "poll");
    }
  }

  base::Status signal(int sig) {
    std::lock_guard<std::mutex> lk(mu);
    if (exit) return base::Invalid("os: process already finished");
    int rc = pidfd.ok() ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0))
                        : ::kill(pid, sig);
    if (rc != 0) return base::FromErrno(errno, "signal");
    return {};
  }

  base::Status killTree(std::chrono::milliseconds grace) {
    const pid_t pgid = pid;  // the child leads its own session and group
    reap();
    {
      std::lock_guard<std::mutex> lk(mu);
      if (exit && !groupAlive(pgid)) return {};
    }
    // Ask the whole group to end, and give it the grace to do so.
    ::kill(-pgid, SIGTERM);
    auto until = Steady::now() + grace;
    auto step = 1ms;
    while (Steady::now() < until) {
      if (!reap()) {
        (void)wait(base::Context::Background(), std::min(until, Steady::now() + step));
        step = std::min(step * 2, std::chrono::milliseconds(50));
        continue;
      }
      if (!groupAlive(pgid)) return {};
      backoff(step, until);
    }
    // Whatever is left is killed.
    ::kill(-pgid, SIGKILL);
    (void)wait(base::Context::Background(), std::nullopt);
    auto last = Steady::now() + 10s;
    step = 1ms;
    while (groupAlive(pgid)) {
      if (Steady::now() > last) return base::IOError(base::Format("process group %d did not end", pgid));
      ::kill(-pgid, SIGKILL);
      backoff(step, last);
    }
    return {};
  }
};

class realProcess : public Process {
 public:
  realProcess(std::shared_ptr<child> c, base::Fd in, base::Fd out, base::Fd err) : c_(std::move(c)) {
    in_ = std::move(in);
    out_ = std::move(out);
    err_ = std::move(err);
  }
  ~realProcess() override {
    if (!c_) return;
    in_.reset();
    out_.reset();
    err_.reset();
    // A child that ended is left as it is: what it started on purpose (a
    // server started by a control program) goes on.
    if (c_->reap()) return;
    if (auto st = c_->killTree(kKillGrace); !st.ok())
      base::Logf("子进程 %d 未能结束：%s", c_->pid, st.error().Message());
  }

  int Pid() const override { return c_ ? c_->pid : -1; }
  base::Result<ExitStatus> Wait(const base::Context& ctx) override {
    if (!c_) return base::Invalid("process detached");
    return c_->wait(ctx, std::nullopt);
  }
  std::optional<ExitStatus> Exited() const override {
    if (!c_) return std::nullopt;
    std::lock_guard<std::mutex> lk(c_->mu);
    return c_->exit;
  }
  base::Status Signal(int sig) override {
    if (!c_) return base::Invalid("process detached");
    return c_->signal(sig);
  }
  base::Status KillTree(std::chrono::milliseconds grace) override {
    if (!c_) return base::Invalid("process detached");
    return c_->killTree(grace);
  }
  void Detach() override {
    if (!c_) return;
    std::thread([c = std::move(c_)] { (void)c->wait(base::Context::Background(), std::nullopt); }).detach();
  }

 private:
  std::shared_ptr<child> c_;
};

// Moves a descriptor above the standard three, so that putting it in place
// in the child is a real dup2 (which clears close-on-exec).
base::Status aboveStdio(base::Fd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::FromErrno(errno, "fcntl");
  fd.reset(moved);
  return {};
}

// What an exec call takes for cmd: the program's path, its arguments and
// environment. The program and the folder are checked here for clear errors.
struct execImage {
  std::string path;
  std::vector<std::string> argvText, envText;
  std::vector<char*> argv, envp;  // into argvText and envText, null-ended
};

base::Status prepareExec(const Command& cmd, execImage& img) {
  img.path = cmd.program;
  if (img.path.find('/') == std::string::npos) {
    PELMAR_ASSIGN(img.path, LookPath(cmd.program));
  } else if (::access(img.path.c_str(), X_OK) != 0) {
    return base::FromErrno(errno, "exec " + cmd.program);
  }
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return base::FromErrno(errno, "chdir " + cmd.dir);
    if (!S_ISDIR(st.st_mode)) return base::Invalid("chdir " + cmd.dir + ": not a directory");
  }
  img.argvText = {cmd.program};
  img.argvText.insert(img.argvText.end(), cmd.args.begin(), cmd.args.end());
  img.envText = cmd.env ? *cmd.env : base::Environ();
  for (auto& a : img.argvText) img.argv.push_back(a.data());
  img.argv.push_back(nullptr);
  for (auto& e : img.envText) img.envp.push_back(e.data());
  img.envp.push_back(nullptr);
  return base::Ok();
}

class realLauncher : public Launcher {
 public:
  base::Result<std::unique_ptr<Process>> Start(const Command& cmd) override {
    execImage img;
    PELMAR_TRY(prepareExec(cmd, img));
    const std::string& path = img.path;
    std::vector<char*>&argv = img.argv, &envp = img.envp;

    // The standard streams.
    base::Fd mine[3], theirs[3];
    const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == Stdio::kFd) {
        int copy = cmd.fd < 0 ? -1 : ::fcntl(cmd.fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return base::FromErrno(cmd.fd < 0 ? EBADF : errno, "fcntl");
        theirs[i].reset(copy);
        continue;
      }
      if (modes[i] != Stdio::kPipe) continue;
      PELMAR_ASSIGN(base::Pipe p, base::NewPipe());
      if (i == 0) {
        theirs[i] = std::move(p.read);
        mine[i] = std::move(p.write);
      } else {
        theirs[i] = std::move(p.write);
        mine[i] = std::move(p.read);
      }
      PELMAR_TRY(aboveStdio(theirs[i]));
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == Stdio::kPipe || modes[i] == Stdio::kFd) {
        posix_spawn_file_actions_adddup2(&fa, theirs[i].get(), i);
      } else if (modes[i] == Stdio::kNull) {
        posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
      } else if (modes[i] == Stdio::kStdout && i == 2) {
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
      }
    }
    // The numbered descriptors, first copied above every number they go to
    // (so that putting one in place cannot overwrite another), then put there.
    const int firstFree = 3 + static_cast<int>(cmd.extraFds.size());
    std::vector<base::Fd> extra;
    for (int fd : cmd.extraFds) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, firstFree);
      if (moved < 0) {
        int e = errno;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        return base::FromErrno(e, "fcntl");
      }
      extra.emplace_back(moved);
    }
    for (size_t i = 0; i < extra.size(); ++i)
      posix_spawn_file_actions_adddup2(&fa, extra[i].get(), 3 + static_cast<int>(i));
    // Nothing else of ours reaches the child, whether or not its opener
    // remembered close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa, firstFree);
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
    // Its own session (and so its own process group); default signal
    // handling, since ignored signals (SIGPIPE) would otherwise be inherited.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = 0;
    {
      // Registered before ReapAdopted can see it end.
      std::lock_guard<std::mutex> lk(spawnMu());
      rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
      if (rc == 0) spawned().insert(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return base::FromErrno(rc, "exec " + cmd.program);

    auto c = std::make_shared<child>();
    c->pid = pid;
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) {
      ::fcntl(pfd, F_SETFD, FD_CLOEXEC);  // pidfd_open sets it; said again for clarity of intent
      c->pidfd.reset(pfd);
    }
    return std::unique_ptr<Process>(
        std::make_unique<realProcess>(std::move(c), std::move(mine[0]), std::move(mine[1]), std::move(mine[2])));
  }
};

}  // namespace

// ---- After this program's exit ---------------------------------------------

namespace {

// The waiting process, between fork and exec: system calls only, since the
// forking program has other threads whose locks it may hold.
[[noreturn]] void waitThenExec(int devnull, int ready, pid_t pid, const char* path, char* const* argv,
                               char* const* envp, const char* dir) {
  ::dup2(devnull, 0);
  ::dup2(devnull, 1);
  ::dup2(devnull, 2);
  // Nothing of the program stays open: a pipe held here (a child's input,
  // say) would keep its reader from seeing the end while this one waits.
  if (ready > 3) ::close_range(3, static_cast<unsigned>(ready - 1), 0);
  if (::close_range(static_cast<unsigned>(ready + 1), ~0u, 0) != 0)
    for (int fd = ready + 1; fd < 4096; ++fd) ::close(fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL and SIGSTOP refuse; so be it
  if (dir) (void)::chdir(dir);                                           // checked before the fork

  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const int openErr = errno;
  const char one = 1;
  (void)::write(ready, &one, 1);  // the starter reads it, or sees the end
  ::close(ready);
  if (pfd >= 0) {
    struct pollfd p {
      pfd, POLLIN, 0
    };
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(pfd);
  } else if (openErr != ESRCH) {  // no pidfds here: look every 100 ms
    const struct timespec step { 0, 100 * 1000 * 1000 };
    while (::kill(pid, 0) == 0 || errno == EPERM) ::nanosleep(&step, nullptr);
  }
  ::execve(path, argv, envp);
  ::_exit(127);
}

}  // namespace

base::Status StartAfterExit(const Command& cmd, int pid) {
  execImage img;
  PELMAR_TRY(prepareExec(cmd, img));
  const std::string& path = img.path;
  std::vector<char*>&argv = img.argv, &envp = img.envp;
  PELMAR_ASSIGN(base::Fd devnull, base::Open("/dev/null", O_RDWR | O_CLOEXEC));
  PELMAR_ASSIGN(base::Pipe ready, base::NewPipe());
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();

  pid_t first = -1;
  {
    // Registered before ReapAdopted can see it end.
    std::lock_guard<std::mutex> lk(spawnMu());
    first = ::fork();
    if (first == 0) {
      ::setsid();
      const pid_t second = ::fork();
      if (second != 0) ::_exit(second < 0 ? 1 : 0);
      waitThenExec(devnull.get(), ready.write.get(), pid, path.c_str(), argv.data(), envp.data(), dir);
    }
    if (first > 0) spawned().insert(first);
  }
  if (first < 0) return base::FromErrno(errno, "fork");
  ready.write.reset();
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  forget(first);

  // The waiting process says it waits, or its end (a failed fork) closes the pipe.
  struct pollfd p {
    ready.read.get(), POLLIN, 0
  };
  char got = 0;
  if (::poll(&p, 1, 10000) == 1 && ::read(ready.read.get(), &got, 1) == 1) return base::Ok();
  return base::Other("the process that waits for this program's end did not start");
}

// ---- Fake -------------------------------------------------------------------

class FakeProcess : public Process {
 public:
  explicit FakeProcess(std::shared_ptr<FakeChild> c) : c_(std::move(c)) {}

  int Pid() const override { return c_->pid(); }
  base::Result<ExitStatus> Wait(const base::Context& ctx) override {
    uint64_t token = ctx.OnCancel([c = c_] {
      std::lock_guard<std::mutex> lk(c->mu_);
      c->cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(c_->mu_);
    c_->cv_.wait(lk, [&] { return c_->exit_.has_value() || ctx.Done(); });
    std::optional<ExitStatus> st = c_->exit_;
    lk.unlock();
    ctx.RemoveOnCancel(token);
    if (st) return *st;
    return ctx.Err().error();
  }
  std::optional<ExitStatus> Exited() const override { return c_->Exited(); }
  base::Status Signal(int sig) override {
    if (c_->Exited()) return base::Invalid("os: process already finished");
    c_->deliver(sig);
    return {};
  }
  base::Status KillTree(std::chrono::milliseconds) override {
    if (c_->Exited()) return {};
    if (!c_->deliver(SIGTERM)) c_->deliver(SIGKILL);
    return {};
  }
  void Detach() override {}

 private:
  std::shared_ptr<FakeChild> c_;
};

FakeChild::FakeChild(Command cmd, int pid) : cmd_(std::move(cmd)), pid_(pid) {}

void FakeChild::Exit(ExitStatus st) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!exit_) exit_ = st;
  cv_.notify_all();
}

void FakeChild::IgnoreTerm(bool ignore) {
  std::lock_guard<std::mutex> lk(mu_);
  ignoreTerm_ = ignore;
}

std::vector<int> FakeChild::Signals() const {
  std::lock_guard<std::mutex> lk(mu_);
  return signals_;
}

std::optional<ExitStatus> FakeChild::Exited() const {
  std::lock_guard<std::mutex> lk(mu_);
  return exit_;
}

bool FakeChild::deliver(int sig) {
  std::lock_guard<std::mutex> lk(mu_);
  signals_.push_back(sig);
  bool ends = sig == SIGKILL || sig == SIGINT || (sig == SIGTERM && !ignoreTerm_);
  if (ends && !exit_) {
    exit_ = ExitStatus{-1, sig};
    cv_.notify_all();
  }
  return ends;
}

base::Result<std::unique_ptr<Process>> FakeLauncher::Start(const Command& cmd) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!failures_.empty()) {
    base::Error e = failures_.front();
    failures_.pop_front();
    return e;
  }
  auto c = std::make_shared<FakeChild>(cmd, static_cast<int>(100000 + children_.size()));
  auto p = std::make_unique<FakeProcess>(c);
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  base::Fd* testEnds[3] = {&c->stdinRead, &c->stdoutWrite, &c->stderrWrite};
  base::Fd* codeEnds[3] = {&p->Stdin(), &p->Stdout(), &p->Stderr()};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::kPipe) continue;
    PELMAR_ASSIGN(base::Pipe pp, base::NewPipe());
    *testEnds[i] = std::move(i == 0 ? pp.read : pp.write);
    *codeEnds[i] = std::move(i == 0 ? pp.write : pp.read);
  }
  children_.push_back(std::move(c));
  cv_.notify_all();
  return std::unique_ptr<Process>(std::move(p));
}

void FakeLauncher::FailNext(base::Error err) {
  std::lock_guard<std::mutex> lk(mu_);
  failures_.push_back(std::move(err));
}

size_t FakeLauncher::Count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return children_.size();
}

std::shared_ptr<FakeChild> FakeLauncher::Nth(size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, 10s, [&] { return children_.size() > n; })) return nullptr;
  return children_[n];
}

Launcher& RealLauncher() {
  static realLauncher* l = new realLauncher();  // lives for the process
  return *l;
}

// ---- Run --------------------------------------------------------------------

namespace {

// Writes to the pipe of a child that may have stopped reading: the write
// then fails with EPIPE, and the SIGPIPE it raises on this thread is taken
// here instead of ending the process (whatever the process does with the
// signal elsewhere).
ssize_t writeToChild(int fd, std::string_view data) {
  sigset_t pipeSet, before;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &before);
  ssize_t k = ::write(fd, data.data(), data.size());
  int saved = errno;
  // The signal comes with EPIPE, and also with a partial count when the
  // child closed its end while the write waited for room.
  if (!sigismember(&before, SIGPIPE)) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
  return k;
}

}  // namespace

base::Status WriteToChild(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t k = writeToChild(fd, data);
    if (k < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "write to child");
    }
    data.remove_prefix(static_cast<size_t>(k));
  }
  return base::Ok();
}

namespace {

// Ends a command's whole tree: its process group, what is still below the
// child, and what left the tree for this process (the reaper of orphans)
// carrying the command's mark, each with its own tree. Looks again until
// none is left or 5 s have passed.
void killMarkedTree(Process& p, const std::string& mark) {
  const int self = static_cast<int>(::getpid());
  auto members = [&] {
    std::vector<int> out;
    if (!p.Exited() && p.Pid() > 0) out = DescendantsOf(p.Pid());
    for (int c : ChildrenOf(self)) {
      if (c == p.Pid() || !EnvironHas(c, mark)) continue;
      out.push_back(c);
      for (int d : DescendantsOf(c)) out.push_back(d);
    }
    return out;
  };
  // The tree as it stands, before the child's end orphans any of it.
  for (int pid : members()) ::kill(pid, SIGKILL);
  (void)p.KillTree(std::chrono::milliseconds(0));  // fails only when the group outlives SIGKILL
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    std::vector<int> left = members();
    for (int pid : left) ::kill(pid, SIGKILL);
    ReapAdopted();
    if (left.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

// Runs cmd to its end, feeding it input and passing what it writes to
// standard output and error to out and err as it arrives.
// With drain at 0 or above, the streams are read for at most that long once
// the child has ended (what it left running may hold them open); below 0,
// until they close. With a mark, an end by ctx ends the command's whole tree
// (killMarkedTree), not only its group.
base::Result<ExitStatus> runLoop(const base::Context& ctx, Launcher& l, Command cmd, std::string_view input,
                                 const std::function<void(std::string_view)>& onOut,
                                 const std::function<void(std::string_view)>& onErr,
                                 std::chrono::milliseconds drain = std::chrono::milliseconds(-1),
                                 const std::string& mark = "") {
  auto endTree = [&mark](Process& p) {
    if (mark.empty())
      (void)p.KillTree();  // the context's error is the answer
    else
      killMarkedTree(p, mark);
  };
  cmd.in = input.empty() ? Stdio::kNull : Stdio::kPipe;
  cmd.out = Stdio::kPipe;
  cmd.err = Stdio::kPipe;
  PELMAR_ASSIGN(std::unique_ptr<Process> p, l.Start(cmd));
  base::Fd in = std::move(p->Stdin()), out = std::move(p->Stdout()), err = std::move(p->Stderr());
  for (base::Fd* f : {&in, &out, &err})
    if (f->ok()) ::fcntl(f->get(), F_SETFL, ::fcntl(f->get(), F_GETFL) | O_NONBLOCK);
  // The notice of the child's end, for the drain limit (none for fakes or
  // kernels without pidfd_open: the streams are then read until they close).
  base::Fd ended;
  if (drain.count() >= 0 && p->Pid() > 0) ended.reset(static_cast<int>(::syscall(SYS_pidfd_open, p->Pid(), 0)));
  std::optional<std::chrono::steady_clock::time_point> drainUntil;

  std::string_view toSend = input;
  ctxWaker waker(ctx);
  while (out.ok() || err.ok()) {
    if (ctx.Done()) {
      endTree(*p);
      return ctx.Err().error();
    }
    int timeout = -1;
    if (drainUntil) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;  // the child ended long enough ago: what it left holds the streams
      timeout = static_cast<int>(left.count()) + 1;
    }
    pollfd fds[5] = {{in.get(), POLLOUT, 0},
                     {out.get(), POLLIN, 0},
                     {err.get(), POLLIN, 0},
                     {waker.fd(), POLLIN, 0},
                     {ended.get(), POLLIN, 0}};
    int n = ::poll(fds, 5, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "poll");
    }
    if (ended.ok() && (fds[4].revents & POLLIN)) {
      ended.reset();
      drainUntil = std::chrono::steady_clock::now() + drain;
    }
    if (in.ok() && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = writeToChild(in.get(), toSend);
      if (k > 0) toSend.remove_prefix(static_cast<size_t>(k));
      // A child that stops reading early (EPIPE) just gets no more input.
      if (toSend.empty() || (k < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
    }
    std::pair<base::Fd*, const std::function<void(std::string_view)>*> outs[2] = {{&out, &onOut}, {&err, &onErr}};
    for (int i = 0; i < 2; ++i) {
      if (!outs[i].first->ok() || !(fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t k = ::read(outs[i].first->get(), buf, sizeof buf);
      if (k > 0) {
        (*outs[i].second)(std::string_view(buf, static_cast<size_t>(k)));
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        outs[i].first->reset();
      }
    }
  }
  in.reset();
  auto st = p->Wait(ctx);
  if (!st.ok()) {
    endTree(*p);
    return st.error();
  }
  return *st;
}

}  // namespace

base::Result<Output> Run(const base::Context& ctx, Launcher& l, Command cmd, std::string input) {
  Output res;
  PELMAR_ASSIGN(res.status, runLoop(
                                ctx, l, std::move(cmd), input, [&](std::string_view b) { res.out.append(b); },
                                [&](std::string_view b) { res.err.append(b); }));
  return res;
}

base::Result<Output> RunLimited(const base::Context& ctx, Launcher& l, Command cmd, std::string input,
                                const RunLimits& limits) {
  Output res;
  auto keep = [](std::string& to, size_t max, std::string_view b) {
    if (to.size() < max) to.append(b.substr(0, max - to.size()));  // the rest is read and dropped
  };
  std::string mark;
  if (limits.wholeTree) {
    static std::once_flag adopt;
    std::call_once(adopt, [] {
      if (auto st = AdoptOrphans(); !st.ok()) base::Logf("无法收养命令留下的子进程：%s", st.error().Message());
    });
    ReapAdopted();
    static std::atomic<uint64_t> serial{0};
    mark = base::Format("PELMAR_COMMAND_TREE=%d-%d", static_cast<int64_t>(::getpid()), static_cast<int64_t>(++serial));
    std::vector<std::string> env = cmd.env ? *cmd.env : base::Environ();
    env.push_back(mark);
    cmd.env = std::move(env);
  }
  PELMAR_ASSIGN(res.status,
                runLoop(
                    ctx, l, std::move(cmd), input, [&](std::string_view b) { keep(res.out, limits.maxOut, b); },
                    [&](std::string_view b) { keep(res.err, limits.maxErr, b); }, limits.drain, mark));
  if (limits.wholeTree) ReapAdopted();
  return res;
}

base::Result<ExitStatus> RunInto(const base::Context& ctx, Launcher& l, Command cmd,
                                 const std::function<void(std::string_view)>& sink, std::string input) {
  return runLoop(ctx, l, std::move(cmd), input, sink, sink);
}

base::Result<ExitStatus> RunSplit(const base::Context& ctx, Launcher& l, Command cmd,
                                  const std::function<void(std::string_view)>& onOut,
                                  const std::function<void(std::string_view)>& onErr) {
  return runLoop(ctx, l, std::move(cmd), "", onOut, onErr);
}

base::Status AdoptOrphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return base::FromErrno(errno, "prctl");
  return {};
}

void ReapAdopted() {
  const int self = static_cast<int>(::getpid());
  std::vector<ProcessEntry> table = ProcessTable();
  std::lock_guard<std::mutex> lk(spawnMu());
  for (const ProcessEntry& e : table) {
    if (e.ppid != self || e.state != 'Z' || spawned().count(e.pid)) continue;
    int st = 0;
    (void)::waitpid(e.pid, &st, WNOHANG);  // an adopted orphan: its status is nobody's
  }
}

}  // namespace pelmar::platform
