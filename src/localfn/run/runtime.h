// The function runtime of this program: a project's functions found on
// disk, bundled with esbuild (bundles kept while every file they read is
// unchanged) and run in the JavaScript engine's worker processes, each run
// with its log file.
//
// Safe for concurrent use: every call bundles and evaluates on its own; only
// the bundle cache is shared, under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "localfn/js/engine.h"
#include "localfn/localfn.h"

namespace pelmar::localfn::run {

struct Options {
  js::EngineOptions engine;
  // How long a function file's top-level code may run while it is listed.
  std::chrono::milliseconds loadWatchdog{5000};
};

class FunctionRuntime : public Runtime {
 public:
  // esbuild processes started so far.
  virtual uint64_t BundlerSpawns() const = 0;
  // Engine workers started so far.
  virtual uint64_t WorkersStarted() const = 0;
  // Ends every engine worker: runs in progress end as stopped, and so does
  // every later run. Returns once the stopped runs have ended (their pages
  // closed or kept for the user), or after 5 s. For the service's shutdown.
  virtual void Close() = 0;
};

std::shared_ptr<FunctionRuntime> NewRuntime(Options opts = {});

}  // namespace pelmar::localfn::run
