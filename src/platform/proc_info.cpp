/*
 * Describes other processes from their files under /proc and signals them by id. ProcessTable
 * lists them all, and ChildrenOf and DescendantsOf filter that list, while InspectProcess and
 * EnvironHas read one process's files directly. Nothing is cached or locked, so a process may end,
 * or its id be reused, between an answer and its use.
 */
#include "platform/proc_info.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"

namespace pelmar::platform {

namespace {

// The boot time in seconds since 1970 (the btime line of /proc/stat).
bool bootTime(long long& out) {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("btime ", 0) == 0) {
      // Skips the six characters of "btime ": "btime 1700000000" gives 1700000000. When no such
      // line is found, out stays untouched.
      out = std::strtoll(line.c_str() + 6, nullptr, 10);
      return true;
    }
  return false;
}

}  // namespace

std::vector<ProcessEntry> ProcessTable() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  // With the error code forms a failure does not throw: it ends the loop, and the entries gathered
  // so far are returned.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto stat = base::ReadFile("/proc/" + name + "/stat");
    // The process may have ended since its folder was listed; it is then left out.
    if (!stat.ok()) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so the
    // fields are read from its closing parenthesis on.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    ProcessEntry e;
    e.pid = std::atoi(name.c_str());
    // For "42 (a) b) S 1 42" the text after the last parenthesis gives state S, parent 1 and group
    // 42.
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &e.state, &e.ppid, &e.pgrp) != 3) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<int> DescendantsOf(int pid) {
  std::vector<ProcessEntry> table = ProcessTable();
  std::vector<int> out;
  std::vector<int> parents{pid};
  // Goes down one generation per round over a single table. If 10 started 11 and 12, and 11
  // started 13, the rounds add 11 and 12, then 13, then nothing. Skipping pid and what out already
  // holds makes the loop end even if the parent ids form a ring.
  while (!parents.empty()) {
    std::vector<int> next;
    for (const ProcessEntry& e : table)
      if (!e.Ended() && std::find(parents.begin(), parents.end(), e.ppid) != parents.end() &&
          std::find(out.begin(), out.end(), e.pid) == out.end() && e.pid != pid)
        next.push_back(e.pid);
    out.insert(out.end(), next.begin(), next.end());
    parents = std::move(next);
  }
  return out;
}

std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  for (const ProcessEntry& e : ProcessTable())
    if (e.ppid == pid && !e.Ended()) out.push_back(e.pid);
  return out;
}

bool EnvironHas(int pid, std::string_view entry) {
  // The kernel shows the environment the program was started with; variables it sets itself later
  // generally do not appear.
  auto all = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!all.ok()) return false;
  for (size_t at = 0; at < all->size();) {
    size_t end = all->find('\0', at);
    if (end == std::string::npos) end = all->size();
    // Whole entries are compared, so "A=1" matches neither "A=12" nor "BA=1".
    if (std::string_view(*all).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

base::Status SignalProcess(int pid, int sig) {
  // To kill, 0 means the caller's own group and negative numbers mean a group or every process, so
  // such ids must not get through.
  if (pid <= 0) return base::NotExist("no process " + std::to_string(pid));
  if (::kill(pid, sig) != 0) return base::FromErrno(errno, "kill " + std::to_string(pid));
  return {};
}

int CurrentUser() { return static_cast<int>(::getuid()); }

base::Result<ProcessInfo> InspectProcess(int pid) {
  if (pid <= 0) return base::NotExist("no process " + std::to_string(pid));
  std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  // Without the stat line there is no answer at all, whereas the user, program path and command
  // line below keep their defaults when unreadable.
  if (!stat || !std::getline(stat, line)) return base::NotExist("no process " + std::to_string(pid));
  ProcessInfo info;
  if (struct stat st; ::stat(dir.c_str(), &st) == 0) info.uid = static_cast<int>(st.st_uid);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
  if (!ec) info.exe = exe.string();
  // A zero byte ends each word, so an empty argument survives: "sh", "-c" and "" come back as
  // three words.
  if (auto all = base::ReadFile(dir + "/cmdline"); all.ok())
    for (size_t at = 0; at < all->size();) {
      size_t end = all->find('\0', at);
      if (end == std::string::npos) end = all->size();
      info.cmdline.push_back(all->substr(at, end - at));
      at = end + 1;
    }
  // The start time is field 22, counted after the command name in
  // parentheses (which may itself hold blanks and parentheses).
  size_t close = line.rfind(')');
  if (close == std::string::npos) return base::IOError("unreadable " + dir + "/stat");
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  // Counting starts at 3 because the first field after the parenthesis is the state, the third of
  // the line.
  for (int n = 3; rest >> field; ++n)
    if (n == 22) {
      ticks = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  long long boot = 0;
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!bootTime(boot) || hz <= 0) return base::IOError("cannot read the boot time");
  // Ticks count from boot: 12345 ticks at 100 per second after boot 1700000000 give 1700000123.45.
  // The boot time has whole seconds only, so compare the result with some tolerance.
  info.started = std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::chrono::duration<double>(static_cast<double>(ticks) / static_cast<double>(hz)));
  return info;
}

}  // namespace pelmar::platform
