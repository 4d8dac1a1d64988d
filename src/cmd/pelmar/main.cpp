// The program `pelmar`.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/pelmar/entry.h"
#include "localfn/js/engine.h"
#include "platform/platform.h"

namespace {
// Requests run on many threads; more arenas than this keep more freed memory
// without making small requests faster.
constexpr int kMallocArenas = 4;
}  // namespace

int main(int argc, char** argv) {
  // The hidden worker mode of the function runtime's JavaScript engine.
  if (argc > 1 && std::string(argv[1]) == "js-worker")
    return pelmar::localfn::js::WorkerMain(std::vector<std::string>(argv + 2, argv + argc));
  pelmar::platform::BoundMallocArenas(kMallocArenas);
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
