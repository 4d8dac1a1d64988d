// The built-in engine's bash tool: one shell command in the session's working
// directory, its output shown on the tool card while it runs, and the output
// (head and tail when long), the exit code, a time-out or interruption note
// and the run time for the model.
//
// A running command is a `proc`, shared by the tool call that waits for it
// and, once moved or started there, by the session's background tasks
// (tasks.h), which take it over through bgBash: both
// may read its buffer, wait for it or kill it from any thread. Each command
// has one waiting task of its own, the only one that reaps the process and
// the only one that records its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hoxel/native/session.h"
#include "hoxel/native/shell.h"

namespace hoxel::native {

// How a command ended, as its waiting task saw it.
struct waitResult {
  std::optional<platform::ExitStatus> status;  // none when the wait itself failed
  // The shell exited but something it started held its output open past
  // the wait delay; that output is no longer read.
  bool leftRunning = false;
  std::optional<base::Error> err;  // the wait failed
};

// The exit code to report: 0 for a clean exit (something left running
// included), the status of any other exit, -1 otherwise (a signal).
int exitCode(const waitResult& w);
// Whether the shell exited cleanly but left something holding its output.
bool leftRunning(const waitResult& w);

// One running command.
struct proc {
  shellProc cmd;
  std::unique_ptr<procTree> tree;
  std::shared_ptr<lockedBuf> buf;
  std::chrono::steady_clock::time_point start;

  // The wait result once the process has ended and its output was copied;
  // waits up to d (nullopt when it has not come by then).
  std::optional<waitResult> waitFor(std::chrono::steady_clock::duration d);
  waitResult wait();
  // Ends the command's processes and returns its wait result: asked to end,
  // then, when the result has not come 2 s later, killed.
  waitResult kill();
  // Wakes whoever waits in waitChange: something they watch has changed.
  void poke();
  // Waits until the result came, poke was called since gen was read, or
  // until passes. Returns the current generation.
  uint64_t waitChange(uint64_t gen, std::chrono::steady_clock::time_point until);

  // --- set by startProc ---
  std::unique_ptr<platform::Process> process;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<waitResult> done;  // guarded by mu
  uint64_t gen = 0;                // guarded by mu
};

// "NO_COLOR=1", "PAGER=cat", "GIT_PAGER=cat" and, unless the shell is
// PowerShell, "TERM=dumb".
std::vector<std::string> plainOutputEnv();
std::vector<std::string> plainOutputEnv(const std::string& sh);

// The environment of the session's shell commands run by sh.
std::vector<std::string> commandEnv(session& s, const std::string& sh);

// Starts command for a call: in the session's working directory, with the
// session's shell environment, no input, and a waiting task that records
// its end. A start failure leaves nothing running.
base::Result<std::shared_ptr<proc>> startProc(const toolInvocation& inv, const std::string& command);
// The same with the parts given (tests and benchmarks).
base::Result<std::shared_ptr<proc>> startProc(const std::string& sh, const std::string& command, const std::string& dir,
                                              std::vector<std::string> env);

// A span with unit letters: 45s, 2m0s, 1h2m5s.
std::string span(std::chrono::seconds d);

// Replaces what the call's card shows with one text.
void progress(const toolInvocation& inv, const std::string& text);

// The time limit of a call: its "timeout" in seconds, 120 when missing or
// not above 0, at most 600.
std::chrono::seconds bashLimit(const bj::object& args);

// The bash tool body.
toolResult runBash(const toolInvocation& inv, const bj::object& args);

}  // namespace hoxel::native
