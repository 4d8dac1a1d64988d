// What the command-line engine adapters need from the operating system:
// finding the Claude Code and Codex programs (after taking over the PATH the
// user's login shell sets up), the environment of their child processes,
// whether a process id still runs and ending one, and the test for commands
// that may run without asking the user.
//
// The login shell's PATH is never written into the process environment: it is
// kept here, under one lock, and used for the program search and for the PATH
// of ChildEnv. All functions may be called from any thread; a finder that
// adopts the login PATH holds the lock for the whole shell run (up to 15 s),
// while SearchPath, LookPath and ChildEnv never wait for a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar::base {
class Clock;
}  // namespace pelmar::base

namespace hoxel::sysenv {

namespace base = pelmar::base;

// The detail carried by a look-up failure: the program name or path tried,
// and what to do, in the library's language.
struct NotFound {
  std::string Name;
  std::string Hint;
};
// An error of kind kNotExist whose text is Name + " not found: " + Hint.
base::Error NotFoundError(std::string name, std::string hint);
// The NotFound detail of err, nullptr when err is another error.
const NotFound* AsNotFound(const base::Error& err);

// Whether a process with this id runs (and is not a zombie).
bool PidAlive(int pid);
// Ends the process, best effort.
void TerminatePid(int pid);

// Takes over the login shell's PATH, at most once per 30 s until it succeeds;
// after a failure a background timer retries (30 s, doubling to 600 s).
base::Status AdoptLoginPath();
// Runs the login shell ($SHELL, else /bin/zsh) and reads its PATH.
base::Result<std::string> LoginShellPath();
// Folders always added to the search PATH.
std::vector<std::string> FallbackDirs();
// The PATH used for the program search and for children: the inherited PATH
// merged with the adopted login PATH and the fallback folders once an attempt
// was made, the process's PATH before.
std::string SearchPath();
// The first executable file named name in a folder of SearchPath.
std::optional<std::string> LookPath(const std::string& name);

// The environment of an agent program's child: this process's environment
// without the variables of an enclosing Claude Code session, the library's
// own (HOXEL_*, BRENK_*), the service's settings (PELMAR_*, VELMONT_*,
// DATABASE_URL) and the names given to SetSecretNames, with the search PATH,
// followed by extra in order. The rest of the user's environment, their own
// tokens and API keys included, is kept. Never fails.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra = {});
// Names the embedding service keeps secrets under (the provider keys and
// tokens of its store): ChildEnv leaves variables of these names out of every
// child started from now on. Replaces the names given before.
void SetSecretNames(std::vector<std::string> names);

base::Result<std::string> FindClaude();
base::Result<std::string> FindBin(std::string p);
base::Result<std::string> FindCodex();

// Whether a shell command is a plain call of the makers' `hoxel` tool that may
// run without asking. This system ships no such tool, so nothing qualifies.
bool SafeHoxelCLI(std::string_view command);

namespace internal {
// The shape test of SafeHoxelCLI, kept for the day a known installed binary
// exists: the command's words form a read-only `hoxel` call.
bool LooksLikeHoxelCall(std::string_view command);
std::string mergePath(std::string_view a, std::string_view b);
bool isBarePath(std::string_view p);
bool isExec(const std::string& path);
bool isScript(const std::string& path);
std::string nativeCodex(const std::string& path);
// Whether the variable of this name is left out of child environments.
bool dropped(std::string_view name);
// Test seam: forget the login-PATH state; time and the retry timer come from
// clock (the system clock when null).
void ResetLoginPath(base::Clock* clock = nullptr);
}  // namespace internal

}  // namespace hoxel::sysenv
