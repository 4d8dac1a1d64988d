// The small operating-system layer: what the rest of the program would
// otherwise ask Windows for (opening an address with the default program,
// directory links, the system's version, folders, free space, program lookup),
// here in its Linux form. Nothing else in the program tests the operating
// system itself.
//
// Every function is safe to call from any thread; none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar::platform {

// Opens the address with the user's default program (xdg-open), started
// detached in its own session and process group. Returns an error only when
// the opener cannot be started; callers usually ignore it.
base::Status OpenURL(std::string_view url);

// Leaves a link at oldPath that leads to the folder target (a symbolic link to
// target's absolute form). Fails when something already exists at oldPath.
base::Status MakeDirLink(const std::string& oldPath, const std::string& target);

// The kernel's release text (uname -r), empty when the system gives none.
std::string OSVersion();

// The user's home folder: $HOME, else the account's home from the user
// database; empty when neither names one.
std::string HomeDir();

// The system's temporary folder as this program and its children see it:
// $TMPDIR when it names an absolute path, else /tmp.
std::string TempFolder();

// The running program's file, symbolic links resolved.
base::Result<std::string> ExecutablePath();

// Free bytes available to this user on the volume holding path; -1 on failure.
int64_t FreeDisk(const std::string& path);

// The program's file found on PATH (entries separated by ":"), or the name
// itself when it holds a "/" and names an executable file. Empty and relative
// PATH entries are skipped, so the current folder is never searched by
// accident. Fails with kNotExist when nothing is found.
base::Result<std::string> LookPath(std::string_view name);
// The same search over another PATH value, such as a child environment's.
base::Result<std::string> LookPath(std::string_view name, std::string_view path);

// Raises the soft limit of open descriptors to the hard limit (each open
// connection holds one). Returns the soft limit now in force.
uint64_t RaiseOpenFileLimit();

// Caps the memory allocator's arenas at n. By default the allocator gives
// threads up to eight arenas per core, and each keeps what its threads freed,
// so a server whose requests run on many threads grows by a large answer per
// arena. Call at start, before other threads run.
void BoundMallocArenas(int n);

// Fixes when the memory allocator gives the free memory at the top of a heap
// back to the system (once it is larger than trimBytes) and which blocks it
// maps on their own (of mmapBytes or more). By default both rise as large
// blocks are freed, up to tens of MiB, and a thread arena's free top is
// given back only beyond that: neither ReleaseFreeMemory nor the end of the
// work returns it. Call at start, before other threads run.
void FixMallocThresholds(size_t trimBytes, size_t mmapBytes);

// Hands the free memory that the allocator holds back to the system: after
// work that used much memory for a short time.
void ReleaseFreeMemory();

// The computer's memory in bytes; 0 when the system does not say.
uint64_t PhysicalMemory();

// Makes this process end (killed) when the process that started it ends,
// however that one ends; when it has ended already (its id is no longer this
// process's parent), ends this process now. Called first thing by a child
// that must never outlive its parent. The end comes when the starting thread
// of the parent ends, so such children are started from a thread that lives
// as long as the parent process.
void EndWithParent(int parentPid);

}  // namespace pelmar::platform
