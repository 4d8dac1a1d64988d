// The program `pelmar`.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/pelmar/entry.h"
#include "i18n/i18n.h"
#include "localfn/js/engine.h"
#include "platform/platform.h"

namespace {
// Requests run on many threads; more arenas than this keep more freed memory
// without making small requests faster.
constexpr int kMallocArenas = 4;
// Blocks up to 32 MiB (a node message's file chunk, its WebSocket buffer and
// its JSON text) come from the arenas, whose free tops go back to the system
// beyond 64 MiB: the allocator's own ceilings for both, fixed from the start.
// Left to rise as large blocks are freed, a chunk's blocks were mapped anew
// and their pages faulted in one by one, most of the time a file through a
// node took.
constexpr size_t kMallocTrimBytes = 64u << 20, kMallocMmapBytes = 32u << 20;

// Replaces this process with the worker program, with the arguments after
// the mode's name; answers 127 when it cannot.
int runWorker(int argc, char** argv) {
  std::string program = pelmar::localfn::js::WorkerProgram();
  if (!program.empty()) {
    std::vector<char*> args{program.data()};
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
  }
  std::string why = program.empty() ? "not found" : std::strerror(errno);
  std::string text = pelmar::i18n::T("无法启动 JavaScript 工作程序 ", "cannot start the JavaScript worker program ") +
                     pelmar::localfn::js::kWorkerProgram + ": " + why + "\n";
  std::fputs(text.c_str(), stderr);
  return 127;
}
}  // namespace

int main(int argc, char** argv) {
  // The hidden worker mode of the function runtime's JavaScript engine: the
  // worker program beside this one, in this process.
  if (argc > 1 && std::string(argv[1]) == "js-worker") return runWorker(argc, argv);
  pelmar::platform::BoundMallocArenas(kMallocArenas);
  pelmar::platform::FixMallocThresholds(kMallocTrimBytes, kMallocMmapBytes);
  // The logger keeps the standard error stream the process started with,
  // before app mode points descriptor 2 elsewhere.
  pelmar::base::InitLog();
  std::vector<std::string> args(argv, argv + argc);
  int code = pelmar::cmd::Main(args);
  pelmar::cmd::FinishOutput();
  std::fflush(nullptr);
  // Background tasks (serving, watchers) end with the process.
  ::_exit(code);
}
