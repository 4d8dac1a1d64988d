// Background tasks as the tools see them: a running command handed to the
// task list (the bash tool's background start), the task_output and
// task_stop bodies, and the small helpers the task and sub-agent code share.
// The session operations behind them are declared in session.h.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hoxel/native/session.h"

namespace hoxel::native {

// A running command, as the background waiter drives it. Every function may
// be called from the waiter's thread while the command's own threads fill
// its output.
struct bgProc {
  // Everything the command wrote so far.
  std::function<std::string()> output;
  // Waits until the command ended by itself (true) or until stop ended
  // first (false; the command still runs).
  std::function<bool(const base::Context& stop)> wait;
  // Stops the command's whole process tree and waits for it to go.
  std::function<void()> kill;
  // The exit code to report, once the command ended.
  std::function<int()> exitCode;
  std::chrono::steady_clock::time_point start;
};

// Turns a running command into a background task of the call's session: it
// is listed, can be stopped, and its end is told to the model.
void bgBash(const toolInvocation& inv, bgProc p, const std::string& description);

toolResult taskOutput(const toolInvocation& inv, const bj::object& args);
toolResult taskStop(const toolInvocation& inv, const bj::object& args);

// The relay of one sub-agent: its updates go to the client inside the
// parent's tool card. `mu` guards only lastPush and text and is never held
// with the session lock.
struct subRun {
  explicit subRun(std::string call) : toolCall(std::move(call)) {}
  const std::string toolCall;  // the parent's task call id, also the task id
  std::mutex mu;
  std::chrono::steady_clock::time_point lastPush{};
  std::string text;  // all message text the sub-agent produced so far

  // Relays one update of the sub-agent's run r.
  void out(run& r, const acp::SessionUpdate& u);
};

// The task tool body.
toolResult runTask(const toolInvocation& inv, const bj::object& args);

// The text without surrounding white space, from after its last line feed.
std::string lastLine(const std::string& text);
// The index of the first of the signals to end (waits without limit; the
// caller puts a cancellable signal among them).
size_t waitFirst(const std::vector<base::Context>& signals);

}  // namespace hoxel::native
