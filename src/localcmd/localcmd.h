// Program lookup: finds the programs the service starts (claude, codex, git,
// the commands of stdio MCP servers and of local functions) by name, first on
// the service's own PATH and then in the folders where such programs are
// usually installed (the login path), and builds the environment of child
// processes with the login path as PATH. A service started by the desktop
// shell often has a short PATH; the login path makes up for it.
//
// The login path is the service's PATH, then ~/.local/bin, the bin folder of
// npm's global prefix (NPM_CONFIG_PREFIX, else the prefix of ~/.npmrc) and
// /usr/local/bin, split and joined at ":" with empty and repeated folders
// left out; it is worked out once per process. Find keeps what it found, and
// what it did not find, for up to a minute: the whole cache is dropped when it
// is older than 60 s, so a program installed after a miss is found within a
// minute.
//
// Every function may be called from any thread: one package lock (`mu`)
// serialises Find, with its disk search, and Path; Generation takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmar::base {
class Clock;
}

namespace pelmar::localcmd {

// The full path of the program, or empty when it is not found. A name holding
// "/" is returned when it names an executable file.
std::string Find(const std::string& name);

// A value that moves whenever Find may answer otherwise than it did: at a
// Forget, when the kept lookups are dropped, and at every call once they are
// due to be dropped. Never 0.
uint64_t Generation();
// Drops what Find keeps for the name, so that the next Find searches again
// (a user's "check again" after installing the program).
void Forget(const std::string& name);

// Git's bash: the value of CLAUDE_CODE_GIT_BASH_PATH when it names an
// executable file, else empty (on Linux, bash is found like any program).
std::string GitBash();

// The bash program of the installed Git; on Linux the bash found on PATH.
// Empty when none is found. The search is kept (searched again when the
// program found is gone, or 30 s after none was found); any thread.
std::string InstalledGitBash();

// The login path (folders joined with ":").
std::string Path();

// The service's environment in its order without its PATH entry, then
// PATH=<login path>, then extra in order (an extra PATH= entry comes last).
std::vector<std::string> Env(const std::vector<std::string>& extra = {});

// Tests: forgets the login path and the cache, and takes the cache's time
// from clock (null: the system clock) from now on.
void ResetForTest(base::Clock* clock = nullptr);

}  // namespace pelmar::localcmd
