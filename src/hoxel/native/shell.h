// The shell under the built-in engine's bash tool: which shell runs a command
// and with what command line, the command's output buffer, the filter that
// turns PowerShell's serialized error records into text, and the process
// tree that ends a command together with everything it started.
//
// Nothing here keeps state between commands: the shell is chosen afresh for
// each one from the environment and the programs installed. A lockedBuf and
// a clixmlWriter may be written and read from any thread (each has its own
// small lock, never held while a session lock is taken); a procTree's kill
// and close may come from different threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hoxel/childio/childio.h"
#include "platform/process.h"

namespace hoxel::native {

namespace base = pelmar::base;
namespace platform = pelmar::platform;

// Where a command's output goes. Write takes all of p (the count is always
// p's length) and reports a failure of the sink behind it.
class byteSink {
 public:
  virtual ~byteSink() = default;
  virtual base::Status Write(std::string_view p) = 0;
};

// Everything a command wrote to standard output and error. The first
// kBufMax bytes are kept whole; of what follows only the last kRingMax bytes
// are kept, so the end of a long output is always its real end.
class lockedBuf : public byteSink {
 public:
  static constexpr size_t kBufMax = 8388608;
  static constexpr size_t kRingMax = 65536;

  lockedBuf() = default;
  lockedBuf(const lockedBuf&) = delete;
  lockedBuf& operator=(const lockedBuf&) = delete;

  base::Status Write(std::string_view p) override;
  // The output kept (the whole output while it fits; the first kBufMax and
  // the last kRingMax bytes after that), and whether it grew since the last
  // snapshot.
  std::pair<std::string, bool> snapshot();
  // The same text, leaving the growth mark alone.
  std::string text() const;
  // tailStr and headTail of the whole output, without copying it.
  std::string tail(size_t n) const;
  std::string headTail(size_t n) const;
  // Whether it grew since the last snapshot or checkGrew, and marks it seen.
  bool checkGrew();
  // Bytes written in all.
  size_t size() const;

 private:
  mutable std::mutex mu;
  std::string b;                    // guarded by mu
  childio::RingBuf ring{kRingMax};  // what came after b was full
  size_t total = 0;                 // guarded by mu
  size_t seen = 0;                  // guarded by mu
};

// --- shell choice ---

// The file name part of a path, lower-cased.
std::string exeName(std::string_view path);
bool isPowerShell(std::string_view path);
// Whether SHELL may name the shell: PowerShell, or one of the POSIX shells
// sh, ash, ksh, zsh, bash, dash, mksh (letter case and one ".exe" aside).
bool winShellOK(std::string_view path);
// The path (links followed) exists and is not a folder.
bool isFile(const std::string& path);
// The shell for the next command: SHELL when it passes, else a bash on the
// program search path, else /bin/sh, else PowerShell.
std::string shell();
// The bash found on the program search path; empty when none is.
std::string gitBash();
// The PowerShell found on the program search path, else the bare "pwsh".
std::string powerShell();
// The program and its arguments that run command in the chosen shell.
std::pair<std::string, std::vector<std::string>> shellCmd(const std::string& command);
std::pair<std::string, std::vector<std::string>> shellCmd(const std::string& sh, const std::string& command);
// PowerShell's -EncodedCommand form: UTF-16LE, then base64.
std::string encodePS(std::string_view text);
// How the system prompt names the shell.
std::string shellName();
std::string shellName(const std::string& sh);

// --- process trees ---

// The processes of one command: its shell leads a process group of its own
// from its first instruction (the platform starts every child so), and
// everything it starts joins that group unless it leaves it (setsid, a
// double fork). kill ends the whole group and every other descendant of the
// shell: those still below it, and those the engine adopted (it is the
// reaper of orphans) that carry the command's mark, an environment entry
// only its processes inherit. After close, kill does nothing and what the
// command left running stays.
class procTree {
 public:
  explicit procTree(platform::Process* p, std::string mark = "") : pid(p->Pid()), mark(std::move(mark)), job(p) {}
  procTree(const procTree&) = delete;
  procTree& operator=(const procTree&) = delete;

  // Ends the command's processes: asked to end first, killed after a grace
  // of 2 s; with force, killed at once. Returns when none is left.
  void kill(bool force);
  void close();

  const int pid;
  const std::string mark;  // "KEY=VALUE" in the environment of the command's processes

 private:
  // The command's processes other than the shell, as they stand now.
  std::vector<int> members() const;

  std::mutex mu;
  platform::Process* job;  // guarded by mu; not owned; null once closed
  bool done = false;       // guarded by mu
};

// --- PowerShell's error stream ---

// Turns the "#< CLIXML" blocks PowerShell writes on a redirected error
// stream into plain lines, and passes everything else through unchanged.
class clixmlWriter : public byteSink {
 public:
  static constexpr std::string_view kMarker = "#< CLIXML";
  static constexpr std::string_view kEnd = "</Objs>";
  static constexpr size_t kMaxPend = 1048576;

  explicit clixmlWriter(byteSink* out) : w(out) {}
  clixmlWriter(const clixmlWriter&) = delete;
  clixmlWriter& operator=(const clixmlWriter&) = delete;

  base::Status Write(std::string_view p) override;
  // Passes on whatever is held back; once, after the process ended.
  void flush();

 private:
  std::mutex mu;
  byteSink* const w;
  std::string pend;     // guarded by mu
  bool inXML = false;   // guarded by mu
  bool skipNL = false;  // guarded by mu
};

// The records of one CLIXML block as text.
std::string clixmlText(std::string_view block);

// --- the process the bash tool starts ---

// A command's process before it starts: the command line with its standard
// output (and, for a POSIX shell, its standard error on the same pipe) going
// to out, and PowerShell's standard error going to err through the CLIXML
// filter. The caller sets the folder, environment and input.
struct shellProc {
  platform::Command cmd;
  byteSink* out = nullptr;
  byteSink* err = nullptr;  // null: standard error shares standard output's pipe
  std::shared_ptr<clixmlWriter> filter;
  bool powerShell = false;
};

// The process that runs command in the chosen shell, writing into sink, and
// the flush function to call once after the process ended and its output
// was copied. sink must outlive the process.
std::pair<shellProc, std::function<void()>> ShellCommand(const std::string& command, byteSink* sink);
std::pair<shellProc, std::function<void()>> ShellCommand(const std::string& sh, const std::string& command,
                                                         byteSink* sink);

}  // namespace hoxel::native
