// The JavaScript engine of local functions (and of anything else that runs a
// project's scripts): SpiderMonkey, in worker processes of our own.
//
// A worker is this program started in its hidden worker mode (WorkerMain). It
// holds one engine context and runs one job at a time, each in a fresh global
// object, under an address-space limit and a CPU-time limit, so that a heap
// bomb, a crash in the engine or a kill ends only that worker. The service
// side (Engine) keeps a few warm workers, hands each job to an idle one,
// answers the job's host calls over the worker's pipes (one JSON line per call
// and per answer, so host members hand back promises that are already
// settled), stops a job when its context ends or its watchdog passes, and
// kills a worker that does not stop within a second.
//
// Nothing outside this package includes the engine's headers. Engine is safe
// for concurrent use: every Evaluate takes a worker of its own. The handlers
// of a job are called on the thread that called Evaluate, one at a time.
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

#include "base/context.h"
#include "base/error.h"

namespace pelmar::platform { class Launcher; }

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
  // caller's own globals, run before the script.
  std::string prelude;
  // When loading only: the exported lists whose texts are answered.
  std::vector<std::string> lists;
  // The job is stopped when it runs longer than this; none: no limit but the
  // context's.
  std::optional<std::chrono::milliseconds> watchdog;
};

// How a job ended.
struct Outcome {
  enum class End {
    kDone,       // value holds the result (made plain) or the exports
    kThrew,      // the script threw or its promise was rejected: message, stack
    kPending,    // the export's promise never settled
    kNoExport,   // the export is missing or not a function
    kStopped,    // the context ended
    kWatchdog,   // the watchdog passed
    kMemory,     // the script used more memory than the worker may
    kCrashed,    // the worker died (message: how)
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
  // The worker program and its arguments; empty: this program's own file
  // with the argument "js-worker".
  std::string program;
  std::vector<std::string> args;
  // Idle workers kept warm.
  size_t warm = 2;
  // The address-space limit of a worker, and the CPU time one job may use.
  uint64_t memoryBytes = 2ull << 30;
  std::chrono::seconds cpu{4000};
  // Jobs a worker runs before it is replaced by a fresh one.
  int jobsPerWorker = 500;
  platform::Launcher* launcher = nullptr;  // null: the real one
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Runs the job on a worker. Fails only when no worker could be started or
  // talked to; every way a job can end is an Outcome.
  virtual base::Result<Outcome> Evaluate(const base::Context& ctx, const Job& job, const HostCall& call,
                                         const HostEvent& event) = 0;
  // Workers started so far (for benchmarks and tests).
  virtual uint64_t Started() const = 0;
};

std::shared_ptr<Engine> NewEngine(EngineOptions opts = {});

// The worker mode: reads jobs from standard input and writes their lines to
// standard output until standard input ends. args are the arguments after
// "js-worker" ("--memory=<bytes>", "--cpu=<seconds>"). Returns the exit status.
int WorkerMain(const std::vector<std::string>& args);

}  // namespace pelmar::localfn::js
