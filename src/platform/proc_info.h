// What the system can tell about another process by its id: its program, its
// command line and when it started. Used before acting on a process id read
// from a file that may be stale (the id reused by an unrelated process).
// Any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar::platform {

struct ProcessInfo {
  std::string exe;                   // the program's path; empty when it cannot be read
  std::vector<std::string> cmdline;  // the command line's words
  std::chrono::system_clock::time_point started;
  int uid = -1;  // the user it runs as; -1 when unknown
};

// The process's details; kNotExist when there is no such process, or the
// error of reading them.
base::Result<ProcessInfo> InspectProcess(int pid);

// One process of the system's process table.
struct ProcessEntry {
  int pid = 0, ppid = 0, pgrp = 0;
  char state = 0;  // "R", "S", ...; "Z" and "X" for one that has ended
  bool Ended() const { return state == 'Z' || state == 'X'; }
};
// Every process of the table at one moment; empty when it cannot be read.
std::vector<ProcessEntry> ProcessTable();

// Sends sig to the process (not its group); kNotExist when there is none.
base::Status SignalProcess(int pid, int sig);
// The user this program runs as.
int CurrentUser();

// The processes below pid that have not ended: its children, theirs, and so
// on, parents before their children. Read from the process table at one
// moment; empty when it cannot be read.
std::vector<int> DescendantsOf(int pid);
// The processes whose parent is pid and that have not ended.
std::vector<int> ChildrenOf(int pid);
// The process's environment holds exactly the entry ("KEY=VALUE"); false
// when it cannot be read (another user's process, or it has ended).
bool EnvironHas(int pid, std::string_view entry);

}  // namespace pelmar::platform
