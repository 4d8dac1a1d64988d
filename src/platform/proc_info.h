// What the system can tell about another process by its id: its program, its
// command line and when it started. Used before acting on a process id read
// from a file that may be stale (the id reused by an unrelated process).
// Any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelmar::platform {

struct ProcessInfo {
  std::string exe;                    // the program's path; empty when it cannot be read
  std::vector<std::string> cmdline;   // the command line's words
  std::chrono::system_clock::time_point started;
};

// The process's details; kNotExist when there is no such process, or the
// error of reading them.
base::Result<ProcessInfo> InspectProcess(int pid);

}  // namespace pelmar::platform
