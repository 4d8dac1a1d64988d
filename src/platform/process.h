// Child processes: every program the system starts (git, esbuild, the agent
// command-line programs, Chromium, MCP stdio servers, the shell tool, the
// opener of addresses) starts through a Launcher.
//
// A child gets exactly the argument list, environment and working folder of
// its Command, in a session and process group of its own (so that KillTree
// ends it together with everything it started), with the default disposition
// of every signal and an empty signal mask, and with no descriptor of ours
// beyond the three standard ones (and those it asks for by number). No shell is involved unless the Command is
// made with Command::Shell.
//
// RealLauncher() starts real children; FakeLauncher records the commands and
// hands out FakeProcesses that a test ends. A Process may be used from several
// threads at once (one may Wait while another calls KillTree); its pipes
// belong to whoever takes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace pelmar::platform {

// Where a standard stream of the child goes.
enum class Stdio {
  kNull,     // /dev/null
  kInherit,  // this program's own stream
  kPipe,     // a pipe whose other end the Process holds
  kStdout,   // standard error only: the same pipe or file as standard output,
             // so that the two keep their order
  kFd,       // Command::fd (a log file, say)
};

struct Command {
  Command() = default;
  Command(std::string program, std::vector<std::string> args = {})  // NOLINT
      : program(std::move(program)), args(std::move(args)) {}

  // The program: a path, or a name looked up on this program's PATH.
  std::string program;
  // The arguments after the program's name (argv[1], ...). argv[0] is program.
  std::vector<std::string> args;
  // The whole environment as "NAME=value"; nullopt gives this program's own
  // (base::Environ()).
  std::optional<std::vector<std::string>> env;
  // The working folder; empty keeps this program's.
  std::string dir;
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kNull;
  Stdio err = Stdio::kNull;
  // Descriptors the child gets as 3, 4, ... in this order (a browser's
  // DevTools pipe, say), and nothing else beyond the standard three. They
  // stay the caller's: close its copies once Start returned.
  std::vector<int> extraFds;
  // The descriptor of the streams set to Stdio::kFd. It stays the caller's:
  // close its copy once Start returned.
  int fd = -1;

  // The script run by /bin/sh -c, for the few places that ask for a shell.
  static Command Shell(std::string script);
  // The same command with another environment or working folder.
  Command WithEnv(std::vector<std::string> e) const;
  Command InDir(std::string d) const;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code; -1 when ended by a signal
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool Success() const { return code == 0; }
  // "exit status 3" or "signal: killed", as Go's ProcessState shows it.
  std::string String() const;
};

// The grace KillTree gives a tree between SIGTERM and SIGKILL by default.
inline constexpr std::chrono::milliseconds kKillGrace{3000};

class Process {
 public:
  virtual ~Process() = default;

  virtual int Pid() const = 0;
  // The pipes asked for in the Command; an empty Fd otherwise or once taken.
  base::Fd& Stdin() { return in_; }
  base::Fd& Stdout() { return out_; }
  base::Fd& Stderr() { return err_; }

  // Waits until the child ends and returns how. When ctx ends first, returns
  // its error and leaves the child running (KillTree ends it).
  virtual base::Result<ExitStatus> Wait(const base::Context& ctx) = 0;
  // The status once the child was waited for; nullopt before.
  virtual std::optional<ExitStatus> Exited() const = 0;
  // Sends sig to the child itself. Fails once it was waited for.
  virtual base::Status Signal(int sig) = 0;
  // Ends the child's whole process group: SIGTERM, then SIGKILL to whatever
  // of the group is left after grace. Returns once the child was waited for
  // and no process of the group is left.
  virtual base::Status KillTree(std::chrono::milliseconds grace = kKillGrace) = 0;
  // Gives up the child: it keeps running, and is waited for in the background
  // so that it leaves no zombie. The object is then of no further use.
  virtual void Detach() = 0;

 protected:
  base::Fd in_, out_, err_;
};

// Starts children. Thread-safe.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the command. Fails (with kNotExist for a missing program or
  // folder) when the child could not be started; nothing is left running.
  virtual base::Result<std::unique_ptr<Process>> Start(const Command& cmd) = 0;
};

// The launcher of real children. Destroying one of its Processes whose child
// still runs kills the child's tree, so a forgotten child never outlives its
// owner; once the child has ended, what it left running in its group stays
// (KillTree ends that too).
Launcher& RealLauncher();

// Makes this process the reaper of the orphans of its children's trees
// (Linux's child subreaper): a process that leaves its parent (setsid and a
// fork, a double fork) becomes a child of this process instead of init's, so
// a command's whole tree can still be found and ended. Idempotent.
base::Status AdoptOrphans();
// Collects every ended child that this process adopted, that is every one
// it did not start through RealLauncher. Whoever ends command trees calls
// it; it never collects a child a Process waits for.
void ReapAdopted();

// Starts cmd once the process pid has ended, in a process of its own that
// has left this program's tree and session (a double fork and setsid), so
// that it outlives this program: it waits for pid (a pidfd, else a look at
// the process table every 100 ms) and then runs cmd with its environment and
// folder, its standard streams on /dev/null and no other descriptor of ours.
// Returns once that process waits; fails, starting nothing, when cmd's
// program cannot be run. A failure of the program itself is nobody's to see.
base::Status StartAfterExit(const Command& cmd, int pid);

// Writes all of data to a child's pipe. A child that stopped reading makes
// it fail (EPIPE) without raising SIGPIPE in this process.
base::Status WriteToChild(int fd, std::string_view data);

// What Run collects.
struct Output {
  ExitStatus status;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs cmd to its end, feeding it input on standard input and collecting its
// standard output and error (the Command's stdio settings are replaced).
// When ctx ends first the tree is killed and ctx's error returned.
base::Result<Output> Run(const base::Context& ctx, Launcher& l, Command cmd, std::string input = "");

// Limits of RunLimited: the bytes kept of each stream (what comes beyond is
// read and dropped), and how long the streams are still read once the child
// has ended, since a program it left running may hold them open (below 0:
// until they close).
// With wholeTree, ending the run on ctx ends every process the command
// started, also those that left its process group (setsid) or its tree (a
// double fork): this process adopts orphans (AdoptOrphans), and the command
// carries an environment entry of its own that its processes inherit.
struct RunLimits {
  size_t maxOut = static_cast<size_t>(-1);
  size_t maxErr = static_cast<size_t>(-1);
  std::chrono::milliseconds drain{-1};
  bool wholeTree = false;
};
// Run with those limits.
base::Result<Output> RunLimited(const base::Context& ctx, Launcher& l, Command cmd, std::string input,
                                const RunLimits& limits);
// Runs cmd to its end with input on standard input (nothing by default),
// passing each chunk it writes to standard output or error to sink, in arrival
// order (the Command's stdio settings are replaced). When ctx ends first the
// tree is killed and ctx's error returned; what arrived until then has reached
// sink.
base::Result<ExitStatus> RunInto(const base::Context& ctx, Launcher& l, Command cmd,
                                 const std::function<void(std::string_view)>& sink, std::string input = "");
// RunInto with the two streams apart: what the child writes to standard
// output goes to onOut, what it writes to standard error to onErr, each in
// arrival order, both read until they close, so a child never waits on a
// full pipe.
base::Result<ExitStatus> RunSplit(const base::Context& ctx, Launcher& l, Command cmd,
                                  const std::function<void(std::string_view)>& onOut,
                                  const std::function<void(std::string_view)>& onErr);

// A launcher for tests: records every command and starts nothing. Each Start
// gives a Process backed by a FakeChild, whose pipes are real pipes the test
// talks through and which ends when the test calls Exit or the code under
// test kills it.
class FakeChild {
 public:
  FakeChild(Command cmd, int pid);

  const Command& command() const { return cmd_; }
  int pid() const { return pid_; }
  // Ends the child with this status.
  void Exit(ExitStatus st);
  // Whether SIGTERM ends the child (the default) or is ignored, as by a
  // program that catches it.
  void IgnoreTerm(bool ignore);
  // The signals sent to it, in order; a KillTree shows as SIGTERM, then
  // SIGKILL when the child ignored SIGTERM.
  std::vector<int> Signals() const;
  std::optional<ExitStatus> Exited() const;
  // The test's ends of the pipes asked for: what the code under test writes
  // to the child's standard input is read from stdinRead; what the test
  // writes to stdoutWrite and stderrWrite is what the code reads.
  base::Fd stdinRead, stdoutWrite, stderrWrite;

 private:
  friend class FakeProcess;
  // Delivers sig; true when it ended the child.
  bool deliver(int sig);
  const Command cmd_;
  const int pid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ExitStatus> exit_;  // guarded by mu_
  std::vector<int> signals_;        // guarded by mu_
  bool ignoreTerm_ = false;         // guarded by mu_
};

class FakeLauncher : public Launcher {
 public:
  base::Result<std::unique_ptr<Process>> Start(const Command& cmd) override;

  // Makes the next Start fail with err.
  void FailNext(base::Error err);
  // How many starts there were.
  size_t Count() const;
  // The child of the n-th start (from 0); waits up to 10 s for that start to
  // happen, nullptr when it did not.
  std::shared_ptr<FakeChild> Nth(size_t n);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeChild>> children_;  // guarded by mu_
  std::deque<base::Error> failures_;                  // guarded by mu_
};

}  // namespace pelmar::platform
