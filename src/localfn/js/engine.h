// The JavaScript engine of local functions (and of anything else that runs a
// project's scripts): SpiderMonkey, in worker processes of our own.
//
// A worker is this program started in its hidden worker mode (WorkerMain),
// under an address-space limit and a CPU-time limit, so that a crash in the
// engine or a kill ends only the jobs of that worker and never the service.
// A worker holds several jobs at once, each on a thread with an engine
// context of its own and in a fresh global object; a job that waits for its
// host (a sleep, a fetch) costs a thread, not a process. Each job's engine
// heap has a cap of its own, so a heap bomb ends that job only.
//
// The service side (Engine) starts at most maxWorkers workers, each holding
// at most runsPerWorker jobs: jobs that wait for their host gather on few
// workers, while jobs at work spread over several (a few at work on one
// worker make the next job go to another, or to a new one while the cap
// allows); jobs beyond the places wait in a queue, in order,
// until a place frees up or queueWait passes (or their context ends). It
// answers a job's host calls over the worker's pipes (one JSON line per call
// and per answer, so host members hand back promises that are already
// settled), stops a job when its context ends or its watchdog passes, and
// gives up on a job that does not stop within a second (its worker is then
// killed once its other jobs are over). A worker with no job is asked to
// collect its garbage after a short while, and after a minute with no job it
// goes, beyond those the recent load needs and the warm ones (on the clock of
// EngineOptions). Workers end with the service however it ends, and Close
// ends them at once.
//
// Nothing outside this package includes the engine's headers. Engine is safe
// for concurrent use. The handlers of a job are called on the thread that
// called Evaluate, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmar::platform {
class Launcher;
}

namespace pelmar::localfn::js {

using Value = boost::json::value;

// One evaluation in a fresh global object.
struct Job {
  // The CommonJS script; it runs under the name "local.js" with the globals
  // module, exports and require (a require that throws a TypeError naming
  // the module, with requireMessage as its text; "%q" stands for the name).
  std::string script;
  std::string requireMessage;
  // With globals, the run's globals are installed before the script runs
  // (console, btoa, atob); without, the script has only module, exports
  // and require.
  bool globals = false;
  // Empty: load only, and answer the exports (below). Else the export called
  // with `this` undefined and the arguments input and the ctx object.
  std::string call;
  Value input;
  // The body of a function of one parameter, `host`, that returns the ctx
  // object; host.call(method, args) answers a host call or throws,
  // host.async(method, args) answers it as a settled promise,
  // host.emit(type, data) sends an event and host.data is `data`.
  std::string ctx;
  Value data;
  // With globals: the body of a function of `host` that installs the
  // caller's own globals, run before the script. It may run before the job
  // reaches the worker (a worker makes the next job's global ready while it
  // waits), so host.data is set only after it: read it from the members it
  // installs, when they are called.
  std::string prelude;
  // When loading only: the exported lists whose texts are answered.
  std::vector<std::string> lists;
  // The job is stopped when it runs longer than this; none: no limit but the
  // context's.
  std::optional<std::chrono::milliseconds> watchdog;
  // The time the script's Date shows. On a clock other than the system
  // clock (a test's ManualClock) the job and every answer to its host calls
  // carry the clock's time, and Date shows the last one; null or the system
  // clock: the worker's own time.
  base::Clock* clock = nullptr;
};

// How a job ended.
struct Outcome {
  enum class End {
    kDone,      // value holds the result (made plain) or the exports
    kThrew,     // the script threw or its promise was rejected: message, stack
    kPending,   // the export's promise never settled
    kNoExport,  // the export is missing or not a function
    kStopped,   // the context ended
    kWatchdog,  // the watchdog passed
    kMemory,    // the script used more memory than the worker may
    kCrashed,   // the worker died (message: how)
  };
  End end = End::kDone;
  // kDone: the result; when loading, {"functions": [names], "lists": {name:
  // [texts] or null}}.
  Value value;
  std::string message;
  std::string stack;
  bool isObject = false;  // kThrew: the thrown value was an object
  bool hasStack = false;  // kThrew: it had a stack property
};

// Answers one host call of a job: the value, or an error the script sees
// as an Error object with the error's text (and, when the error carries
// ErrorProps as its detail, those properties too).
struct ErrorProps {
  boost::json::object props;
};
// ctx is the job's context, also cancelled when the worker dies during the call.
using HostCall =
    std::function<base::Result<Value>(const base::Context& ctx, const std::string& method, const Value& args)>;
// Receives one event of a job (type "log" with {level, message}, or what the
// ctx object emits).
using HostEvent = std::function<void(const std::string& type, const Value& data)>;

struct EngineOptions {
  // The worker program and its arguments; both empty: WorkerProgram() when
  // there is one, else this program's own file with the argument
  // "js-worker" (also when only the arguments are given).
  std::string program;
  std::vector<std::string> args;
  // Workers kept started while no job runs.
  size_t warm = 1;
  // Workers at once; 0: one per core, as many as the computer's memory holds
  // at memoryBytes each (DefaultWorkers).
  int maxWorkers = 0;
  // Jobs a worker holds at once.
  int runsPerWorker = 64;
  // How long a job may wait in the queue for a place.
  std::chrono::milliseconds queueWait{std::chrono::minutes(10)};
  // The memory of a worker beyond its start (its address-space limit), the
  // engine heap one job may use (0: a quarter of memoryBytes), and the CPU
  // time one job may use.
  uint64_t memoryBytes = 2ull << 30;
  uint64_t heapBytes = 0;
  std::chrono::seconds cpu{4000};
  // Jobs a worker runs before it is replaced by a fresh one.
  int jobsPerWorker = 20000;
  platform::Launcher* launcher = nullptr;  // null: the real one
  // The clock of the workers' housekeeping (their idle time); null: the
  // system clock.
  base::Clock* clock = nullptr;
};

// The number of workers by default: one per core, at most as many as the
// computer's memory holds at memoryBytes each, at least one.
int DefaultWorkers(uint64_t memoryBytes);

class Engine {
 public:
  virtual ~Engine() = default;
  // Runs the job on a worker, after waiting in the queue when every place is
  // taken. Fails when no worker could be started or talked to, and with
  // kTimeout when the job waited queueWait; every way a started job can end
  // is an Outcome (a context that ends in the queue: kStopped).
  virtual base::Result<Outcome> Evaluate(const base::Context& ctx, const Job& job, const HostCall& call,
                                         const HostEvent& event) = 0;
  // Ends every worker now: running jobs end as kStopped, and so does every
  // later Evaluate.
  virtual void Close() = 0;
  // Workers started so far, alive now, and jobs waiting in the queue (for
  // benchmarks and tests).
  virtual uint64_t Started() const = 0;
  virtual int Workers() const = 0;
  virtual int Queued() const = 0;
};

std::shared_ptr<Engine> NewEngine(EngineOptions opts = {});

// The worker program beside this program's file (kWorkerProgram in the
// same folder), or empty when there is none. The service's program leaves
// the engine to that program, so that its own start does not load the
// engine's library.
inline constexpr const char* kWorkerProgram = "pelmar-js-worker";
std::string WorkerProgram();

// The worker mode: reads jobs from standard input and writes their lines to
// standard output until standard input ends. args are the arguments after
// "js-worker" ("--memory=<bytes>", "--heap=<bytes>", "--cpu=<seconds>",
// "--runs=<jobs at once>", "--parent=<the service's process id>": the
// worker ends when that process ends). Returns the exit status.
int WorkerMain(const std::vector<std::string>& args);

}  // namespace pelmar::localfn::js
