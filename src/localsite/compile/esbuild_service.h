// One esbuild process kept running in its service mode, the binary protocol
// its own JavaScript API speaks over standard input and output: every Build
// is one compile of its own (its own flags, input and outputs), sent as one
// request to the same process, so a page build pays for one process start
// instead of one per file. Outputs stay in memory; nothing is written.
//
// Safe for concurrent use: several Builds may be in flight at once, and the
// process compiles them in parallel. The process starts at the first Build;
// when it dies, answers garbage or misses a Build's deadline it is ended,
// every Build waiting on it fails, and the next Build starts a new one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelmar::platform {
class Launcher;
}

namespace pelmar::localsite::compile {

class EsbuildService {
 public:
  // program: the esbuild binary; version: its own ("0.28.2"), which the
  // service mode requires of its host.
  EsbuildService(std::string program, std::string version, platform::Launcher* launcher = nullptr);
  ~EsbuildService();
  EsbuildService(const EsbuildService&) = delete;
  EsbuildService& operator=(const EsbuildService&) = delete;

  struct Request {
    std::vector<std::string> flags;  // command-line flags, as the CLI takes them
    std::string input;               // compiled as standard input
    std::string resolveDir;          // the folder the input's imports are resolved from
    std::string workingDir;          // absolute; relative output paths start here
  };
  struct Message {
    std::string text;
    std::string file;  // empty: no location
    int line = 0;      // from 1
    int column = 0;    // bytes from 0
  };
  struct File {
    std::string path;  // absolute
    std::string contents;
  };
  struct Result {
    std::vector<Message> errors;  // not empty: the compile failed
    std::vector<File> outputs;
    std::string metafile;  // the metadata's JSON text, with --metafile
  };

  // Runs one compile. Fails when the service cannot be started, stops or
  // answers garbage, or when ctx ends first; the input's own faults are
  // Result::errors.
  base::Result<Result> Build(const base::Context& ctx, const Request& req);

  // Processes started so far.
  uint64_t starts() const { return starts_.load(); }

 private:
  class Session;
  // The running session, started when there is none or it has ended.
  base::Result<std::shared_ptr<Session>> session();
  // Ends s if it is still the current session.
  void retire(const std::shared_ptr<Session>& s);

  const std::string program_;
  const std::string version_;
  platform::Launcher* const launcher_;
  std::atomic<uint64_t> starts_{0};
  std::mutex mu_;
  std::shared_ptr<Session> current_;  // guarded by mu_
};

}  // namespace pelmar::localsite::compile
