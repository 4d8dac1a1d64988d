// The program `pelmar`.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/pelmar/entry.h"

int main(int argc, char** argv) {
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
